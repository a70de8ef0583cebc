// Thread bodies, fatal signals and the launcher (systemd notify protocol).
#pragma once
#include <functional>
#include <string>

namespace tarvo::platform {

// The name a thread logs when it fails ("ConexaoKelvo", "SupervisionaCausu", ...).
void set_thread_name(const char* name);
const char* thread_name();

// Where a failing thread's name is reported (the error form of the message
// log), set once at start-up.
void set_failure_reporter(void (*reporter)(const char* name));

// Runs body; any exception reports the given name as a failure and ends the
// process with exit code 1.
void run_guarded(const char* name, const std::function<void()>& body);

// Crash signals report the current thread's name and end the process.
void install_fatal_signal_handlers();

// systemd notify: READY=1 / WATCHDOG=1 when NOTIFY_SOCKET is set. Returns false
// when there is no notify socket or the datagram could not be sent.
bool notify_launcher(const char* state);
bool launcher_present();

}  // namespace tarvo::platform
