#include "host/startup.h"

int main(int argc, char** argv) { return tarvo::tarvo_main(argc, argv); }
