// Where the template loads get a person's fingerprint templates: the lookup
// the fingerprint-template module provides.
#pragma once
#include <cstdint>

namespace tarvo {

// Bytes of room every set argument must have.
constexpr int kTemplateSetRoom = 413;

// The templates of the person `matricula` (12 hexadecimal characters) for the
// terminal's template technology ('1'-'8'): 1 both templates (set1 and set2),
// 2 the first only, 3 the second only, 0 none, negative on failure. *level
// gets the person's biometric level digit; when *duress is non-zero set3
// holds an extra template that goes out in a second frame.
int procura_template(int nt, const char* matricula, char* level, uint8_t* set1, uint8_t* set2, char template_tech,
                     uint8_t* set3, uint8_t* duress);

// The automatic fingerprint load list of terminal nt: up to kAutoListEntries
// matriculas of 12 characters, one after another, into list (room for
// kAutoListEntries * 12 characters); *count entries. 0 list read, 1 nothing to
// load (or no free context), -1 failure.
constexpr int kAutoListEntries = 108;
int olha_list_digital(int nt, char* list, int* count);
// Marks one entry of the list loaded, or failed. 0, 1 (no context) or -1.
int sqlload_listadig(int nt, const char* matricula, bool failed);
// Closes the terminal's automatic load. 0, 1 (no context) or -1.
int sqlfim_Ldig(int nt, bool failed);

}  // namespace tarvo
