#include "services/block_lists.h"

#include "oratcp/db.h"

namespace tarvo {

int ler_info_bloq(int nt, const char* name, std::string& contents, short* ind) {
    short null_ind = 0;
    DbArg args[] = {DbArg::in(std::string_view(name)), DbArg::out(contents, 10, ind ? ind : &null_ind)};
    DbCall call{"sqlle_info_bloq", true, args, 2};
    return run_wrapper(nt, "ler_info_bloq", 2, call);
}

}  // namespace tarvo
