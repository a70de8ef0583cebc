// Thread bodies, fatal signals and the launcher (systemd notify protocol).
#pragma once
#include <functional>
#include <string>

namespace tarvo::platform {

// The name a thread logs when it fails ("ConexaoKelvo", "SupervisionaCausu", ...).
void set_thread_name(const char* name);
const char* thread_name();

// Runs body; any exception is logged with the error form of the message log
// (the given name) and ends the process with exit code 1.
void run_guarded(const char* name, const std::function<void()>& body);

// Crash signals log the current thread's name and end the process.
void install_fatal_signal_handlers();

// systemd notify: READY=1 / WATCHDOG=1 when NOTIFY_SOCKET is set. Returns false
// when there is no notify socket or the datagram could not be sent.
bool notify_launcher(const char* state);
bool launcher_present();

}  // namespace tarvo::platform
