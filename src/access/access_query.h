// The online access query: the person lookup and its database call.
#pragma once

namespace tarvo {

struct WrappedCall;

// The tables of the person lookups made ahead, one per terminal.
void init_access_tables(int slots);
// The person lookup of the terminal's current message, to go to the
// database with its configuration lookup in one round trip: made with the
// terminal type that the last configuration lookup gave. nullptr where it
// cannot be made ahead (type unknown, a benefit terminal, a fingerprint to
// be recognised first). The call is held: cons_tab_acesso accounts for it.
WrappedCall* person_lookup_ahead(int nt);
// After every configuration lookup of a badge or notice: remembers the type
// it gave, and drops the lookup made ahead unless it was made with that type.
void settle_person_lookup_ahead(int nt, bool config_found);
// Drops the lookup made ahead: each data message starts without one, so that
// none is used for another message than its own.
void drop_person_lookup_ahead(int nt);

// Looks the person of the terminal's current message up (by matricula, CPF,
// card serial number or extended card data) and fills the person access
// record. 1 when found, the function's negative answer (-2 not found), or -1.
// The lookup made ahead is used when it is the one asked for now.
int cons_tab_acesso(int nt, int technology);

// The data-process state of the lookup: found, not found, retried, or the
// terminal ended after five failures (notice 28).
void person_lookup(int nt);

}  // namespace tarvo
