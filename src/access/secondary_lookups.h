// The small lookups of a decision: function-key permission, vehicle, plate,
// daily message, validity per plant, and the group, holiday and per-terminal
// window lookups. Each runs its stored function through the wrapper pattern;
// a failure answers as "not found" for its own check and never stops a reply.
#pragma once
#include <cstdint>

namespace tarvo {

// Function-key permission 0-3; -1 when no context (two attempts) or on error.
int ver_fncmat(int nt, const char* matricula, int function_key);
// Vehicle of the person: 0 none; other values with validity (DDMMYYHHMM) and
// blocked ('1') copied when neither is NULL; -1 on failure.
int proc_mat_veic(int nt, const char* matricula, const char* vehicle_id, char* validity11, char* blocked);
// Plate registration: its date-time (DDMMYYHHMM) and plate; 0 when none.
int sqlver_matplaca(int nt, const char* matricula, char* registered11, char* plate16);
// The person's daily message at the event time HHMM (up to 40 characters).
int sqlver_matbmens(int nt, const char* matricula, const char* hhmm, char* message41);
// Validity limit of the person at the plant (DDMMYYHHMM, copied when above 0);
// 0 when no context or NULL, -1 when refused or on error.
int sqlcons_contplanta(int nt, const char* matricula, const char* plant3, char* limit11);
// Group window at the terminal: the sector (0 or more) with its seven
// intervals as 28 bytes; -1 none (or failure), -2 the terminal has no sector.
int ver_grp_set(int nt, const char* group3, uint8_t* window28);
// ver_grp_set and sqlcons_contplanta of one decision in one round trip: the
// group check's result, *plant_count the plant count's; the same calls,
// results, log lines and failure counting as made one after the other.
int ver_grp_set_with_contplanta(int nt, const char* group3, uint8_t* window28, const char* matricula,
                                const char* plant3, char* limit11, int* plant_count);
// Holiday at the plant on the date (DDMMYY): non-zero when it is; 0 also when
// no context; -1 on error.
int ver_feriado(int nt, const char* date6, const char* plant3);
// Per-terminal window of the person for the day characters: above 0 found,
// with the intervals and the 3-character code; -1 on failure.
int sqlver_matkelvo_tcp(int nt, const char* matricula, const char* day2, uint8_t* window28, char* laces4);

}  // namespace tarvo
