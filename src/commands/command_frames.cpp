#include "commands/command_frames.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "commands/work_files.h"
#include "core/log.h"
#include "core/params.h"
#include "core/codecs.h"

namespace tarvo {

const CommandTableEntry kCommandTable[100] = {
    {0, 'z', ' '},  {1, 'a', ' '},  {1, 'b', ' '},   {1, 'c', ' '},   {1, 'd', ' '},    // 0-4
    {1, 'f', ' '},  {2, 'g', '0'},  {2, 'g', '1'},   {2, 'g', '2'},   {2, 'g', 'G'},    // 5-9
    {1, 'e', ' '},  {1, '!', ' '},  {1, '"', ' '},   {1, '#', ' '},   {1, '$', ' '},    // 10-14
    {1, '+', ' '},  {2, '&', '1'},  {2, '&', '2'},   {1, '5', ' '},   {8, 'A', ' '},    // 15-19
    {4, 'B', '0'},  {4, 'B', '1'},  {4, 'B', '2'},   {1, '1', ' '},   {1, '%', ' '},    // 20-24
    {0, 'z', ' '},  {1, 'f', ' '},  {1, '\'', ' '},  {1, '(', ' '},   {1, ')', ' '},    // 25-29
    {1, ',', ' '},  {1, '2', ' '},  {1, '0', ' '},   {1, 'h', ' '},   {1, ',', ' '},    // 30-34
    {2, '&', '0'},  {1, '3', ' '},  {4, 'B', 'D'},   {8, 't', 0x00},  {8, 't', 0x01},   // 35-39
    {2, 'g', '3'},  {2, 'g', '6'},  {1, 'j', ' '},   {4, 'B', '5'},   {2, 'g', '5'},    // 40-44
    {2, '&', '5'},  {4, 'B', '4'},  {2, 'g', '4'},   {2, '&', '4'},   {8, '{', 0x01},   // 45-49
    {2, '{', 0x00}, {1, 'p', ' '},  {1, 's', ' '},   {2, 'n', 0x00},  {2, 'n', 0x01},   // 50-54
    {2, '&', '3'},  {8, 'k', 0x00}, {8, 'k', 0x01},  {2, 'q', 0x00},  {2, 'r', 0x00},   // 55-59
    {2, 'P', 0x00}, {2, 'S', 0x00}, {2, 'Q', 0x00},  {2, '4', '1'},   {1, 'c', ' '},    // 60-64
    {7, 'U', 0x00}, {2, 'u', ' '},  {8, 'o', ' '},   {4, 'B', '7'},   {2, 'g', '7'},    // 65-69
    {2, '&', '7'},  {4, 'B', 'E'},  {1, 'M', ' '},   {1, 'N', ' '},   {2, 'm', '2'},    // 70-74
    {2, '-', '0'},  {1, 'l', '0'},  {4, 'B', 'F'},   {4, 'B', 'G'},   {4, 'B', '9'},    // 75-79
    {2, 'g', '9'},  {4, 'B', 'A'},  {2, 'g', 'A'},   {2, '&', 'A'},   {2, '4', '0'},    // 80-84
    {4, 'B', 'B'},  {2, 'g', 'B'},  {2, '&', 'B'},   {2, '4', '1'},   {4, 'B', 'C'},    // 85-89
    {2, 'g', 'C'},  {2, '&', 'C'},  {2, '&', 'D'},   {2, '&', 'E'},   {2, '&', 'F'},    // 90-94
    {2, '&', 'G'},  {2, 'g', 'D'},  {2, 'g', 'E'},   {2, 'g', 'F'},   {0, 'X', ' '},    // 95-99
};

namespace {

constexpr int kParamWidth = 15;
constexpr int kDataStart = 18;   // first position of the notice data field
constexpr int kNoticeSize = 48;
constexpr char kNotImplemented[] = "NAO IMPLEMENTADO";
constexpr int kNotImplementedLen = 16;

// Length of the parameter: its characters up to the first space (a NUL also
// ends it, should the structure be shorter).
int parameter_length(const char* param15) {
    int n = 0;
    while (n < kParamWidth && param15[n] != ' ' && param15[n] != '\0') ++n;
    return n;
}

// The parameter as 15 digit characters for BCD packing: what follows the cut
// counts as '0', so a short parameter packs as if zero-filled on the right.
void parameter_digits(const char* param15, char out[kParamWidth]) {
    const int n = parameter_length(param15);
    for (int i = 0; i < kParamWidth; ++i) out[i] = i < n ? param15[i] : '0';
}

// Decimal value of the parameter's leading digits as one frame byte. Values
// above 255 are sent as 255 rather than wrapping to an unrelated small value.
uint8_t parameter_byte(const char* param15) {
    const int n = parameter_length(param15);
    int value = 0;
    for (int i = 0; i < n && param15[i] >= '0' && param15[i] <= '9'; ++i) {
        value = value * 10 + (param15[i] - '0');
        if (value > 255) return 255;
    }
    return static_cast<uint8_t>(value);
}

char plus_30h(uint8_t b) { return static_cast<char>(static_cast<uint8_t>(b + 0x30)); }

// Hexadecimal of answer bytes [from, to) (cut at answer_len) written at
// position `at`, as many whole bytes as fit before `limit`. Returns the
// position after the last character written.
int put_hex(const uint8_t* answer, int answer_len, int from, int to, char* aviso, int at,
            int limit = kNoticeSize) {
    if (to > answer_len) to = answer_len;
    int count = to - from;
    const int room = (limit - at) / 2;
    if (count > room) count = room;
    if (count <= 0) return at;
    bytes_to_hex(answer + from, count, aviso + at);
    return at + 2 * count;
}

// Answer bytes from, from + 1 as a big-endian number in four decimal digits
// at position `at`; left blank when the answer lacks either byte. A count
// above 9999 is written as 9999 so it keeps to its four characters.
void put_count4(const uint8_t* answer, int answer_len, int from, char* aviso, int at) {
    if (from + 1 >= answer_len) return;
    int value = (answer[from] << 8) | answer[from + 1];
    if (value > 9999) value = 9999;
    char text[8];
    std::snprintf(text, sizeof text, "%04d", value);
    std::memcpy(aviso + at, text, 4);
}

// Parking answer: byte 1 selects the layout.
void fill_parking_answer(const uint8_t* a, int len, char* aviso) {
    if (len < 2) return;
    const uint8_t c = a[1];
    if (c == '1' || c == '2') {
        aviso[19] = static_cast<char>(c);
        if (len > 2) aviso[20] = plus_30h(a[2]);
        put_hex(a, len, 3, 5, aviso, 21);
    } else if (c == '3') {
        aviso[19] = '3';
        if (len > 2) aviso[20] = plus_30h(a[2]);
        put_hex(a, len, 2, 4, aviso, 21);
        put_hex(a, len, 4, 6, aviso, 25);
    } else {
        aviso[19] = plus_30h(c);
        std::memset(aviso + 20, '9', 20);
    }
}

// Lowest application version that each terminal model (by model byte 1-9)
// can be compared with, most significant byte first.
constexpr uint8_t kMinimumVersion[9][3] = {
    {0x08, 0x16, 0x00}, {0x09, 0x14, 0x00}, {0x01, 0x24, 0x00}, {0x08, 0x10, 0x1C}, {0x05, 0x1C, 0x00},
    {0x05, 0x1D, 0x1C}, {0x09, 0x13, 0x1C}, {0x06, 0x00, 0x03}, {0x00, 0x00, 0x01},
};

uint32_t version_number(const uint8_t v[3]) {
    return (static_cast<uint32_t>(v[0]) << 16) | (static_cast<uint32_t>(v[1]) << 8) | v[2];
}

// Application version answer: the terminal's version against the local
// image's. Result 1: no image version; 2: the terminal qualifies and differs
// from the image; 0 otherwise. Only a 13-byte answer carries the model byte
// (11) and the third version byte (12).
void fill_version_answer(int nt, const uint8_t* a, int len, const char* param15, char* aviso) {
    uint8_t f[3];
    read_image_version(param15, f);
    log_line(nt, "versao_apl.v1 = %d, v2 = %d, v3 = %d", f[0], f[1], f[2]);

    const bool with_model = len == 13;
    const uint8_t t[3] = {len > 2 ? a[2] : uint8_t{0}, len > 3 ? a[3] : uint8_t{0},
                          with_model ? a[12] : uint8_t{0}};
    int result = 0;
    if (f[0] + f[1] + f[2] == 0) {
        result = 1;
    } else if (with_model) {
        const uint8_t model = a[11];
        if (model >= 1 && model <= 9 && version_number(t) >= version_number(kMinimumVersion[model - 1])) {
            result = t[2] != f[1] ? 2 : 0;
        }
    }

    aviso[18] = 'i';
    if (with_model) {
        int_to_two_digits(a[11], aviso + 19);
    } else {
        aviso[19] = '0';
        aviso[20] = '0';
    }
    bytes_to_hex(t, 3, aviso + 21);
    bytes_to_hex(f, 3, aviso + 27);
    int_to_two_digits(result, aviso + 33);
}

}  // namespace

int build_generic_frame(int code, uint8_t* frame) {
    if (code < 0 || code > 99) return 0;
    const CommandTableEntry& e = kCommandTable[code];
    for (int i = 0; i < e.length; ++i) frame[i] = i == 0 ? e.action : i == 1 ? e.sub : 0;
    return e.length;
}

int build_fixed24_frame(uint8_t* frame) {
    frame[0] = '%';
    return 1;
}

int build_parameter_frame(int code, const char* param15, uint8_t* frame, uint8_t forced_date[6]) {
    char digits[kParamWidth];
    parameter_digits(param15, digits);
    switch (code) {
        case 18:
            frame[0] = '5';
            if (digits[0] == '1' || digits[0] == '2') {
                frame[1] = static_cast<uint8_t>(digits[0]);
                digits_to_bcd(digits + 1, 2, frame + 2);
                return 4;
            }
            frame[1] = digits[0] == '3' ? '3' : ' ';
            return 2;
        case 49:
            frame[0] = '{';
            frame[1] = 0x01;
            digits_to_bcd(digits, 6, frame + 2);
            if (forced_date) std::memcpy(forced_date, frame + 2, 6);
            return 8;
        case 65:
            frame[0] = 'U';
            digits_to_bcd(digits, 6, frame + 1);
            return 7;
        case 58:
        case 59:
        case 60:
        case 61:
        case 62:
            frame[0] = kCommandTable[code].action;
            frame[1] = parameter_byte(param15);
            return 2;
        default:
            return -1;
    }
}

int build_datetime_frame(const char* text, size_t len, uint8_t* frame) {
    if (text == nullptr || len < 21) return -1;
    // Positions (from 0) of hour, minute, second, day, month, year, day of week.
    int pairs[7] = {11, 14, 17, 0, 3, 8, 19};
    // The day of week directly follows the seconds; a text that puts a blank
    // in between ("... HH:MI:SS WW") has it one position later.
    if (text[19] == ' ' && len >= 22) pairs[6] = 20;
    frame[0] = 'A';
    for (int i = 0; i < 7; ++i) digits_to_bcd(text + pairs[i], 1, frame + 1 + i);
    return 8;
}

AnswerState fill_answer_data(int nt, char expected_action, int code, const uint8_t* answer, int answer_len,
                             const char* param15, char* aviso48) {
    const uint8_t* a = answer;
    const int len = a == nullptr || answer_len < 0 ? 0 : answer_len;
    char* aviso = aviso48;
    std::memset(aviso + kDataStart, ' ', kNoticeSize - kDataStart);
    if (len > 0) aviso[kDataStart] = static_cast<char>(a[0]);

    switch (expected_action) {
        case '&':
        case 'g':
            if (len > 1) aviso[19] = static_cast<char>(a[1]);
            put_hex(a, len, 2, len, aviso, 20);
            return code == 35 ? AnswerState::GravaRespComandoAplLPOn : AnswerState::GravaRespComando;
        case '-':
            put_hex(a, len, 1, len, aviso, 19);
            return AnswerState::GravaRespExclusaoPend;
        case '5':
            log_line(nt, "Recebeu resposta de comandos CONTROLE ESTACIONAMENTO  !!!!!!!!!!!!!!");
            fill_parking_answer(a, len, aviso);
            return AnswerState::GravaRespComando;
        case 'c':
            if (code == 64) {
                fill_version_answer(nt, a, len, param15, aviso);
                return AnswerState::GravaRespComando;
            }
            if (code == 3) {
                // The server's version follows the hexadecimal, which gives up
                // bytes so that both characters fit.
                const int at = put_hex(a, len, 1, len, aviso, 19, kNoticeSize - 2);
                aviso[at] = static_cast<char>(0x30 + kVersionMajor);
                aviso[at + 1] = static_cast<char>(0x30 + kVersionMinor);
                return AnswerState::GravaRespComando;
            }
            break;
        case 'k':
        case 't':
            log_line(nt, "Recebeu resposta de carga de TEMPLATE !!!!!!!!!!!!!!!!!!");
            return AnswerState::TemplateLoad;
        case 'n':
            return AnswerState::TemplateDelete;
        case 'm': {
            if (len > 1) aviso[19] = static_cast<char>(a[1]);
            put_count4(a, len, 2, aviso, 20);
            if (code == 74 && len > 1 && a[1] == '2') {
                put_count4(a, len, 4, aviso, 24);
                return AnswerState::GravaRespComandoQtdPend;
            }
            return AnswerState::GravaRespComando;
        }
        case '{':
            if (len > 1) aviso[19] = plus_30h(a[1]);
            put_hex(a, len, 2, 3, aviso, 20);
            return AnswerState::GravaRespAtualizacaoForcada;
        default:
            break;
    }
    put_hex(a, len, 1, len, aviso, 19);
    return AnswerState::GravaRespComando;
}

void fill_not_implemented_data(char* aviso48) {
    std::memset(aviso48 + kDataStart, ' ', kNoticeSize - kDataStart);
    std::memcpy(aviso48 + kDataStart, kNotImplemented, kNotImplementedLen);
}

bool read_image_version(const char* param15, uint8_t f[3]) {
    f[0] = f[1] = f[2] = 0;
    long long size = 0;
    std::string cause;
    const int fd = open_local_file(work_file_name(param15), &size, &cause);
    if (fd < 0) return false;
    char text[6];
    const bool ok = size >= 6 && pread(fd, text, sizeof text, static_cast<off_t>(size - 6)) == static_cast<ssize_t>(sizeof text);
    ::close(fd);
    if (!ok) return false;
    hex_to_bytes(text, 6, f);
    return true;
}

bool is_not_implemented(const uint8_t* answer, int answer_len) {
    return answer != nullptr && answer_len >= kNotImplementedLen &&
           std::memcmp(answer, kNotImplemented, kNotImplementedLen) == 0;
}

}  // namespace tarvo
