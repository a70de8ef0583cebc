// Benefits and meal credits.
#pragma once

namespace tarvo {

// Minimum time between meals: 0 when it is not reached yet for the person at
// the date-time (DDMMYYHHMM); -1 on failure.
int lim_min_tempo(int nt, const char* matricula, const char* date_time10, int kind);

// The meal-credit bookkeeping of an online passage and the debtor record of
// an offline one (status '3' in a meal window, '4' outside every window).
// Benefit lists are not kept yet: both do nothing.
void benefit_bookkeeping(int nt);
void offline_debtor_record(int nt, char status);

}  // namespace tarvo
