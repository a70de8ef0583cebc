// Where the template loads get a person's fingerprint templates and the
// automatic load list: the fingerprint-template module's lookups, in the form
// the transfer states keep them (matriculas of 12 characters one after the
// other).
#pragma once
#include <cstdint>

#include "biometrics/templates.h"

namespace tarvo {

// Bytes of room every set argument of procura_template must have.
constexpr int kTemplateSetRoom = 413;

// The automatic fingerprint load list of terminal nt: up to kAutoListEntries
// matriculas of 12 characters, one after another, into list (room for
// kAutoListEntries * 12 characters); *count entries. 0 list read, 1 nothing to
// load (or no free context), -1 failure.
constexpr int kAutoListEntries = kAutoLoadListEntries;
int olha_list_digital(int nt, char* list, int* count);
// Marks one entry of the list loaded, or failed. 0, 1 (no context) or -1.
int sqlload_listadig(int nt, const char* matricula, bool failed);
// Closes the terminal's automatic load. 0, 1 (no context) or -1.
int sqlfim_Ldig(int nt, bool failed);

}  // namespace tarvo
