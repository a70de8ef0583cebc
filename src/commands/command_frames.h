// Command frames and answer data: the command table, the builders of the
// one-frame commands, and the filling of the notice data field from a
// terminal's answer. Nothing here keeps state; the command states call these.
#pragma once
#include <cstddef>
#include <cstdint>

namespace tarvo {

// One command code: frame length, action character (first frame byte) and
// sub-code (second frame byte when the length is 2 or more).
struct CommandTableEntry {
    uint8_t length;
    uint8_t action;
    uint8_t sub;
};

// Every command code 0-99. Codes 0, 25 and 99 have length 0 and are never sent.
extern const CommandTableEntry kCommandTable[100];

// Generic one-frame command: the first `length` bytes of (action, sub); bytes
// past the second (codes whose frames are built elsewhere) are zero. Returns
// the length: 0 for codes 0, 25, 99 and for a code outside 0-99.
int build_generic_frame(int code, uint8_t* frame);

// The fixed command 24: "%" (length 1).
int build_fixed24_frame(uint8_t* frame);

// Commands with a parameter (18, 49, 58-62, 65). param15 is the 15-character
// parameter of the command structure; the parameter is cut at its first
// space. For 49 the 6 BCD bytes are also written to forced_date (when not
// null). Returns the frame length, or -1 for a code that takes no parameter.
int build_parameter_frame(int code, const char* param15, uint8_t* frame, uint8_t forced_date[6]);

// The date/time frame "A" + 7 BCD bytes from the time-zone text
// "DD/MM/YYYY HH:MI:SSWW" (or "DD/MM/YYYY HH:MI:SS WW", with a blank before the
// day of week): hour, minute, second, day, month, two-digit year, day of week.
// Returns 8, or -1 when the text is shorter than 21 characters.
int build_datetime_frame(const char* text, size_t len, uint8_t* frame);

// Where the answer goes after its data field is filled.
enum class AnswerState {
    GravaRespComando,
    GravaRespComandoAplLPOn,
    GravaRespExclusaoPend,
    GravaRespComandoQtdPend,
    GravaRespAtualizacaoForcada,
    TemplateLoad,
    TemplateDelete,
};

// Fills positions 18-47 of the 48-character notice record from an answer
// whose first byte is the expected action, and returns the next state.
// Position 18 is the answer's action byte ("i" for the application version
// answer of code 64); what follows depends on the expected action. Answer
// bytes that are missing leave their fields blank; nothing past answer_len is
// read. Hexadecimal fields take as many whole bytes as fit before position 48.
AnswerState fill_answer_data(int nt, char expected_action, int code, const uint8_t* answer, int answer_len,
                             const char* param15, char* aviso48);

// Data field of an answer "NAO IMPLEMENTADO": spaces, with the 16 characters at 18-33.
void fill_not_implemented_data(char* aviso48);

// The application image named by the parameter (cut at its first space), read
// as LOCALFILE + name: its last 6 bytes are 6 hexadecimal characters f1 f2 f3.
// False, with 0, 0, 0, when it cannot be read, when LOCALFILE is empty, or
// when the name could leave the LOCALFILE directory (absolute, ".", "..", or
// holding a path separator).
bool read_image_version(const char* param15, uint8_t f[3]);

// "NAO IMPLEMENTADO" at the start of the answer.
bool is_not_implemented(const uint8_t* answer, int answer_len);

}  // namespace tarvo
