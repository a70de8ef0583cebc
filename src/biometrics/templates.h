// Fingerprint templates between the terminals and the database: the template
// lookups, the template and biometric levels, registration ("T") and request
// ("y") states, and the automatic fingerprint load lists.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace tarvo {

// Template technology number of a template_tech character: "1" 1 handkey,
// "2" "3" 2 veri, "4" "5" 3 omok, "6" "7" 4 sagem, "8" 5 tsi1, else 0.
int template_technology(char template_tech);
// Bytes of a template as a "T" registration carries it (9, 348, 413, 320,
// 384; 0 for none) and the position of the key-type tag in the "T" body.
int registration_size(char template_tech);
int key_tag_position(char template_tech);
// Bytes of one template as the lookup gives it: 9 for handkey, 348 for veri,
// 413 for the others, 0 for none.
int lookup_size(int technology);

// The automatic load list of a terminal: matriculas of 12 characters one
// after the other, and their count.
constexpr int kAutoLoadListChars = 1300;
constexpr int kAutoLoadListEntries = 108;
struct AutoLoadList {
    char text[kAutoLoadListChars + 1] = {};
    uint8_t count = 0;
    // The entry's 12 characters, NUL-terminated, into dst (13 bytes).
    void entry(int k, char* dst) const;
};

// Per-terminal fingerprint state, indexed by nt.
struct FingerprintState {
    uint8_t key_type = 0;              // of the last "T"
    AutoLoadList list;                 // filled by olha_list_digital
    // Closes since the last generation; 250 from start-up. Cleared by the
    // generation (supervisor thread), counted by sqlfim_Ldig (worker thread).
    std::atomic<uint8_t> attempts{250};
};
extern std::unique_ptr<FingerprintState[]> g_fingerprints;
// Sizes the table for the slots (start-up, next to the command tables).
void init_fingerprint_tables(int slots);
AutoLoadList& auto_load_list(int nt);

// The automatic fingerprint load generation (timer "TimerLoadDig", DIGAUTO
// minutes), on the fingerprint start-up connection.
void automatic_fingerprint_tick();

// The texts of a person's templates: titular (set 1), alternate (set 2),
// duress (set 3) as hexadecimal text, the level text and the duress result.
struct TemplateTexts {
    std::string set1, set2, set3, level;
    int duress = 0;
};
// The template lookup on the context ctx taken by the caller; it gives ctx
// back on every path. RetSql (0 both, 1 titular only, 2 alternate only,
// other non-negative none, negative refused), or -1 on a database error or
// while the database fails.
int sqlcon_digital(int nt, int ctx, int technology, bool duress, const char* matricula, TemplateTexts& out);

// Templates as bytes for the template load commands: 1 both, 2 titular only
// (set2 all FFh), 3 alternate only, 0 none, negative on failure (also for a
// template the database holds that is not a template of the technology).
// set1, set2 and set3 take 413 bytes each; level one character; duress the
// duress result's low byte (1: set3 holds a duress template).
int procura_template(int nt, const char* matricula, char* level, uint8_t* set1, uint8_t* set2, char template_tech,
                     uint8_t* set3, uint8_t* duress);

// Templates for the "y" reply: selection -1 none, 0 alternate, 1 titular,
// 2 both; sets to dst (titular) and dst + 413 (alternate); with with_message
// the person's message (32 characters, blank-padded) to message. 1 templates
// read, 3 nothing read, 0 the template lookup failed, the message query's
// answer when it is negative or there is no message, -1 no context or a
// database error.
int cons_template(int nt, const char* matricula, int selection, char template_tech, uint8_t* dst, bool with_message,
                  char* message);

// The person's template level character for the terminal's technology:
// Retorno, or -1 (level left as it was).
int ident_nivel_templ(int nt, const char* matricula, char* level, char template_tech);
// The terminal's biometric level: Retorno, or -1.
int sqlnivel_geomoksag(int nt, const char* terminal_address, char* level);
// Stores a template a terminal enrolled: nRetorno, or -1.
int cad_digital_tab(int nt, const char* matricula, const uint8_t* templ, const char* finger, int template_type,
                    char template_tech, int key_type);

// The automatic load list calls of the command side:
// olha_list_digital reads the terminal's list into list: 0 read, 1 nothing to
// load or no context, -1 failure.
int olha_list_digital(int nt, const char* terminal_address, AutoLoadList& list);
// Marks one list entry loaded ("0") or failed ("2"): 0, 1 no context, -1.
int sqlload_listadig(int nt, const char* matricula, const char* terminal_address, bool failed);
// Closes the terminal's load ("0", "3" failed, "1" still pending while the
// terminal's attempt counter is below DIGAUTO): 0, 1 no context, -1.
int sqlfim_Ldig(int nt, const char* terminal_address, bool failed);

// The person's template sets for the online reply (technology number of the
// terminal, the person's 12-character matricula): 1 both sets, 2 only set 1,
// 3 only set 2, 4 none loaded; negative on failure. Sets go to the person
// access record at 519, 932 and 1346; template_flag becomes 2 with a duress
// set, else 0.
int load_person_templates(int nt, int technology, const char* matricula);

// The person's template level character for the online reply ('0' when it
// cannot be read).
char ident_nivel_templ(int nt, char template_tech);

// Bytes of one template set in a reply for the technology: "1" 9, "2" 348,
// "4" "6" "8" 413, others 0.
int template_set_size(char template_tech);

// Data-process states: "T" registration, "y" request and its reply.
void template_registration(int nt);
void template_request(int nt);
void template_reply(int nt);

}  // namespace tarvo
