// Kelvo terminal simulator: the terminal side of the TCP link, for the
// integration tests, the load generator and the kelvo-sim command. This
// header brings in every part:
//   frames.h        the envelope, frame types, action characters, reassembly
//   fields.h        event time, direction, event classes, item tags
//   terminal.h      Terminal and Fleet: the connections and the responders
//   badges.h        the badge message "V" and the access reply "Y"
//   reports.h       "W", "I", "O", "}" and the acknowledgements "Z", "J"
//   decisions.h     what a terminal makes of a reply
//   road.h          whole passages on one terminal
//   statuses.h      the emergency alarm "E" and the input states "F"
//   lists.h         pending lists "l" and the list messages "7", "8", "G", "H"
//   benefits.h      the reply of a benefit terminal
//   fingerprints.h  fingerprint samples and the template messages
//   smartcards.h    card passages, card reports and the cards a terminal keeps
// The multi-frame commands are in transfers.h.
#pragma once
#include "sim/badges.h"
#include "sim/benefits.h"
#include "sim/decisions.h"
#include "sim/fields.h"
#include "sim/fingerprints.h"
#include "sim/frames.h"
#include "sim/lists.h"
#include "sim/reports.h"
#include "sim/road.h"
#include "sim/smartcards.h"
#include "sim/statuses.h"
#include "sim/terminal.h"
