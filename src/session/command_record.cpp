/*
 * Holds the per-terminal command states and date/time-due flags, and fills the 12-character notice
 * date-time field either from the database clock or from the last data frame.
 */
#include "session/command_record.h"

#include <cstring>

#include "core/codecs.h"
#include "core/terminal.h"
#include "session/command_db.h"

namespace tarvo {

std::unique_ptr<CommandState[]> g_commands;
std::unique_ptr<std::atomic<uint8_t>[]> g_date_time_due;

void fill_notice_datetime(int nt, bool database_time) {
    CommandState& c = g_commands[nt];
    if (database_time) {
        char hex[13] = {};
        terminal_clock_hex(nt, hex);
        std::memcpy(c.datetime, hex, 12);
        return;
    }
    // Day, month, year, hour and minute of the last terminal message.
    const TerminalRecord& r = g_terminals[nt];
    uint8_t bytes[5] = {};
    // Frame bytes 4-6, then 2-3, give the hex; a frame under 7 bytes leaves zeros, and the last
    // two characters are always '0'.
    if (r.data_frame_len >= 7) {
        std::memcpy(bytes, r.data_frame + 4, 3);
        std::memcpy(bytes + 3, r.data_frame + 2, 2);
    }
    bytes_to_hex(bytes, 5, c.datetime);
    c.datetime[10] = c.datetime[11] = '0';
}

}  // namespace tarvo
