// The command manager: the server-wide list poller that finds terminals with
// work waiting, and the 3-second tick of each terminal's manager process that
// picks the work and hands it to the command process.
#pragma once
#include <string>

namespace tarvo {

// One pass of the list poller (every 2 s on the database supervisor).
void list_poll();
// The poll-complete flag and the poller's watchdog (timer 608).
void command_poll_tick();
// Marks the date/time command due on every slot (timer 606).
void mark_date_time_due();
// True when a wall-clock time that is a whole multiple of `hours` hours after
// local midnight lies in (prev, now]; both are local times in seconds (epoch
// seconds plus the UTC offset). The date/time command follows the wall clock
// this way, so a server that restarts more often than every `hours` hours
// still sends it.
bool date_time_due(long long prev, long long now, unsigned hours);

// The manager process's tick.
void command_manager_tick(int nt);

// Wrappers of the manager.
int olha_o_alarme(int nt, std::string& structure);
int olha_overwrite(int nt, int comdig, std::string& structure);

// Reads the terminal's automatic fingerprint load list (olha_list_digital).
int read_auto_load_list(int nt);

}  // namespace tarvo
