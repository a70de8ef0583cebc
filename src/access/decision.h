// The online decision: what follows the person lookup of a "V", the list
// check, the short replies and ProcessaRegCadastrado, which makes the
// lookups of a registered person and sends the "Y" reply built from them in
// access/decision_reply.
#pragma once
#include <cstdint>

namespace tarvo {

// Found slot of "V": by the situation code to the decision, the substitute
// lookup or the error reply.
void post_lookup_dispatch(int nt);
// Block-list mode's found slot: the block-list chain, or the SAD digits' path.
void block_list_dispatch(int nt);
// Situation 4: looks the substitute up.
void substitute_step(int nt);
void substitute_found(int nt);
// Not-found slot of "V" and "I": the list of people accepted without
// registration, then the not-registered reply (or, for "I", its state).
void list_check(int nt);
void list_check_step(int nt);
// The four short replies.
void not_registered_reply(int nt);
void error_reply(int nt);
void fingerprint_not_recognised(int nt);
void expired_substitute_reply(int nt);
// The decision and the "Y" reply.
void ProcessaRegCadastrado(int nt);

// Rule steps shared with the registration notice.
// Day group, then (when none) auxiliary groups, then (when asked) the
// terminal group: 0 none, 1 allowed, 2 found but outside its window.
// With `plant` given, the validity check's plant count is made in the same
// round trip as the first group check and kept there.
struct PlantCount {
    bool made = false;
    int k = 0;
    char limit[11] = "          ";
};
int group_checks(int nt, bool with_terminal_group, const char* aux_log, PlantCount* plant = nullptr);
// Validity of the person at the event: 1 valid. `limit_used` gets the limit
// that was compared (the plant's or position 227). A plant count already
// made (group_checks) is used rather than made again.
int validity_check(int nt, char* limit_used11, const PlantCount* plant = nullptr);
// The stored password unscrambled with the site's offset (decision_reply.h).
void unscramble_password(const char* stored6, uint8_t* packed3);

}  // namespace tarvo
