#include "commands/command_db.h"

#include <cstring>
#include <string>

#include "link/codecs.h"
#include "oratcp/db.h"

namespace tarvo {

int get_dh(int nt, uint8_t bcd[7]) {
    std::string data;
    short ind = 0;
    DbArg args[] = {DbArg::out(data, 14, &ind)};
    DbCall call{"sqlget_dh", false, args, 1};
    bool no_context = false;
    char digits[14];
    std::memset(digits, '0', sizeof digits);
    int rc = run_wrapper(nt, "get_dh", 10, call, &no_context, " >>> ERRO em sqlget_dh nt = %d");
    if (no_context) {
        // Answer from the copy the collector-status pass keeps, undoing its
        // rearrangement (time, date, weekday back to date, time, weekday).
        char last[14];
        last_db_clock(last);
        std::memcpy(digits, last + 6, 6);
        std::memcpy(digits + 6, last, 6);
        std::memcpy(digits + 12, last + 12, 2);
        digits_to_bcd(digits, 7, bcd);
        db_fail_count = 0;
        return 0;
    }
    if (rc < 0) return -1;
    if (ind == 0) std::memcpy(digits, data.data(), data.size() < 14 ? data.size() : 14);
    digits_to_bcd(digits, 7, bcd);
    return 0;
}

}  // namespace tarvo
