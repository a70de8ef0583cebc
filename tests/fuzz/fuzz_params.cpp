// "Param.txt" and "user.cfg": any file read as either. Properties: the
// settings stay within their bounds, the address of IPSCA is 15 characters,
// and a password scrambled as "user.cfg" keeps it reads back unchanged.
#include <unistd.h>

#include <string>

#include "core/params.h"
#include "fuzz_support.h"

using namespace tarvo;

namespace {

std::string scratch_file() {
    char name[] = "/tmp/tarvo-fuzz-params-XXXXXX";
    const int fd = mkstemp(name);
    FUZZ_CHECK(fd >= 0);
    close(fd);
    return name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = scratch_file();
    FILE* f = std::fopen(path.c_str(), "wb");
    FUZZ_CHECK(f != nullptr);
    FUZZ_CHECK(std::fwrite(data, 1, size, f) == size);
    std::fclose(f);

    reset_settings();
    const int bloqst = read_parameters(path);
    const Settings& s = g_settings;
    FUZZ_CHECK(bloqst >= 0 && bloqst == s.bloqst);
    FUZZ_CHECK(s.nkelvos >= 1 && s.nkelvos <= 1000 && s.nconbd >= 1 && s.nconbd <= 1000);
    FUZZ_CHECK(s.nsemaf <= 20 && s.cmdhora <= 18 && s.tempoportat >= 30 && s.tempoportat <= 90);
    FUZZ_CHECK(s.table_size >= s.max_terminals && s.context_count >= 1);
    FUZZ_CHECK(s.ipsca.empty() || s.ipsca.size() == 15);

    reset_settings();
    FUZZ_CHECK(read_credentials(path) == 0);

    // A password as tarvo-passwd writes it reads back (up to its first NUL).
    const std::string key = descrambler_key();
    const std::string password(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
    const uint8_t start = size ? data[size - 1] : 0;
    FUZZ_CHECK(descramble(scramble(password, key, start), key) == password);
    return 0;
}
