// What follows a reply: the wait for the terminal's action report and its
// analysis, and the registration notice "I" (the terminal acted on its own;
// the server evaluates the checks it applied and records the passage).
#pragma once

namespace tarvo {

// After-send state of every "Y": waits for the action report.
void PrepRecAcaoKelvo(int nt);
// The message that arrived while an action report was awaited.
void AnaliseAcaoKelvo(int nt);

// Registration notice states.
void registration_notice_dispatch(int nt);
void notice_substitute_found(int nt);
void notice_not_registered(int nt);
void ProcessaRegS_Ret(int nt);
void PreparaGravaLog(int nt);

}  // namespace tarvo
