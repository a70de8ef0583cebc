/*
 * Turns one terminal data message body into a DecodedMessage. decode_message resets the output and
 * dispatches on byte 0 to a per-kind decoder. That decoder rejects a body shorter than its fixed
 * fields, reads the matricula, flags, BCD time or event class and sub-code, and then calls
 * scan_items on the tagged items that follow. scan_items sizes each item with fixed_item_length,
 * or from its own length field for FDh, and stores it through take_item or take_template. On any
 * rejection the output is reset again, so a false return always leaves only defaults.
 */
#include "core/decode.h"

#include <cstring>

#include "core/codecs.h"

namespace tarvo {

namespace {

// N is returned by event_table_value both for table cells holding it and for indexes outside the
// table; event_code and take_event then turn it into kEventUnknown.
constexpr uint8_t N = 0xFF;  // no event for this pair

// Internal event code by event class (rows 0-54) and sub-code (columns 0-15).
constexpr uint8_t kEventTable[55][16] = {
    /*  0 */ {N, 8, 12, 10, 11, N, 20, 1, 1, 2, N, N, N, N, N, N},
    /*  1 */ {46, N, N, N, N, 18, 46, 46, 46, 46, N, N, N, N, N, N},
    /*  2 */ {N, N, N, N, N, N, N, N, N, N, N, N, N, N, N, N},
    /*  3 */ {47, N, N, N, N, 18, 47, 47, 47, 47, N, N, N, N, N, N},
    /*  4 */ {22, N, N, N, N, 18, 22, 22, 22, 22, N, N, N, N, N, N},
    /*  5 */ {27, N, N, N, N, 18, 27, 27, 27, 27, N, N, N, N, N, N},
    /*  6 */ {24, N, N, N, N, 18, 24, 24, 24, 24, N, N, N, N, N, N},
    /*  7 */ {24, N, N, N, N, 18, 24, 24, 24, 24, N, N, N, N, N, N},
    /*  8 */ {26, N, N, N, N, 18, 26, 26, 26, 26, N, N, N, N, N, N},
    /*  9 */ {28, N, N, N, N, 18, 28, 28, 28, 28, N, N, N, N, N, N},
    /* 10 */ {49, N, N, N, N, 18, 49, 49, 49, 49, N, N, N, N, N, N},
    /* 11 */ {48, N, N, N, N, 18, 48, 48, 48, 48, N, N, N, N, N, N},
    /* 12 */ {45, N, N, N, N, 18, 45, 45, 45, 45, N, N, N, N, N, N},
    /* 13 */ {29, N, N, N, N, 18, 29, 29, 29, 29, N, N, N, N, N, N},
    /* 14 */ {21, 21, N, N, N, 18, 21, 21, 21, 21, 21, 21, 21, 21, N, N},
    /* 15 */ {20, 20, N, N, N, 18, 20, 20, 20, 20, 20, 20, 20, 20, N, N},
    /* 16 */ {1, 3, N, N, N, 18, N, 1, 1, 2, 4, 5, 6, 7, N, N},
    /* 17 */ {15, N, N, N, N, 18, 15, 15, 15, 15, N, N, N, N, N, N},
    /* 18 */ {9, N, N, N, N, 18, 9, 9, 9, 9, N, N, N, N, N, N},
    /* 19 */ {16, N, N, N, N, 18, 16, 16, 16, 16, N, N, N, N, N, N},
    /* 20 */ {17, N, N, N, N, 18, 17, 17, 17, 17, N, N, N, N, N, N},
    /* 21 */ {51, N, N, N, N, N, N, N, N, N, N, N, N, N, N, N},
    /* 22 */ {99, N, N, N, N, N, N, N, N, N, N, N, N, N, N, N},
    /* 23 */ {65, N, N, N, N, N, N, N, N, N, N, N, N, N, N, N},
    /* 24 */ {N, N, N, N, N, N, N, N, N, N, N, N, N, N, N, N},
    /* 25 */ {66, N, N, N, N, 18, 66, 66, 66, 66, N, N, N, N, N, N},
    /* 26 */ {67, N, N, N, N, 18, 67, 67, 67, 67, N, N, N, N, N, N},
    /* 27 */ {68, N, N, N, N, 18, 68, 68, 68, 68, N, N, N, N, N, N},
    /* 28 */ {70, N, N, N, N, 18, 70, 70, 70, 70, N, N, N, N, N, N},
    /* 29 */ {71, N, N, N, N, 18, 71, 71, 71, 71, N, N, N, N, N, N},
    /* 30 */ {63, N, N, N, N, N, N, N, N, N, N, N, N, N, N, N},
    /* 31 */ {72, 3, N, N, N, 18, N, 72, 72, 2, 4, 5, 6, 7, N, N},
    /* 32 */ {73, N, N, N, N, 18, 73, 73, 73, 73, 73, 73, 73, 7, N, N},
    /* 33 */ {53, N, N, N, N, 18, 53, 53, 53, 53, N, N, N, N, N, N},
    /* 34 */ {52, N, N, N, N, 18, 52, 52, 52, 52, N, N, N, N, N, N},
    /* 35 */ {74, N, N, N, N, N, N, N, N, N, N, N, N, N, N, N},
    /* 36 */ {75, N, N, N, N, N, N, N, N, N, N, N, N, N, N, N},
    /* 37 */ {76, N, N, N, N, N, N, N, N, N, N, N, N, N, N, N},
    /* 38 */ {77, N, N, N, N, N, N, N, N, N, N, N, N, N, N, N},
    /* 39 */ {78, N, N, N, N, N, N, N, N, N, N, N, N, N, N, N},
    /* 40 */ {N, N, N, N, N, N, N, N, N, N, N, N, N, N, N, N},
    /* 41 */ {N, N, N, N, N, N, N, N, N, N, N, N, N, N, N, N},
    /* 42 */ {N, N, N, N, N, N, N, N, N, N, N, N, N, N, N, N},
    /* 43 */ {N, N, N, N, N, N, N, N, N, N, N, N, N, N, N, N},
    /* 44 */ {83, N, N, N, N, N, N, N, N, N, N, N, N, N, N, N},
    /* 45 */ {31, N, N, N, N, N, N, N, N, N, N, N, N, N, N, N},
    /* 46 */ {32, N, N, N, N, N, N, N, N, N, N, N, N, N, N, N},
    /* 47 */ {33, N, N, N, N, N, N, N, N, N, N, N, N, N, N, N},
    /* 48 */ {34, N, N, N, N, N, N, N, N, N, N, N, N, N, N, N},
    /* 49 */ {35, N, N, N, N, N, N, N, N, N, N, N, N, N, N, N},
    /* 50 */ {N, N, N, N, N, N, N, N, N, N, N, N, N, N, N, N},
    /* 51 */ {N, N, N, N, N, N, N, N, N, N, N, N, N, N, N, N},
    /* 52 */ {N, N, N, N, N, N, N, N, N, N, N, N, N, N, N, N},
    /* 53 */ {N, N, N, N, N, N, N, N, N, N, N, N, N, N, N, N},
    /* 54 */ {N, N, N, N, N, N, N, N, N, N, N, N, N, N, N, N},
};

// 30 appears nowhere in kEventTable, so an event_code of 30 can only mean an unknown pair.
constexpr uint8_t kEventUnknown = 30;

// Whole length (tag included) of a fixed-size item that message `kind`
// recognises; 0 when the kind does not know the tag. FDh is sized separately.
size_t fixed_item_length(char kind, uint8_t tag) {
    // Each length counts the tag plus the bytes take_item copies: FBh is 7 (tag plus 6 vehicle
    // bytes), A5h is 26 (tag plus the 25 card_data bytes) and A6h is 11 (tag plus the 10
    // extra_data bytes). In "K", FAh gives 0, so it ends the scan there.
    switch (tag) {
    case 0xA2:
        return 2;
    case 0xA4:
        return kind == 'V' || kind == 'O' ? 2 : 0;
    case 0xA5:
        return kind == 'V' || kind == 'O' ? 26 : 0;
    case 0xA6:
        return kind == 'V' || kind == 'O' ? 11 : 0;
    case 0xFA:
        return kind == 'K' ? 0 : 2;
    case 0xFB:
        return 7;
    case 0xFE:
        return kind == 'V' ? 2 : 0;
    default:
        return 0;
    }
}

// FDh: 2-byte template length n, then the n template bytes.
void take_template(const uint8_t* tmpl, size_t n, DecodedMessage& out) {
    // This clears the fingerprint flag that take_flags set from bit 7 earlier in "V". The sum of
    // up to 1021 bytes fits an int, and only its low 16 bits go into the buffer header: the bytes
    // 01h FFh sum to 256, giving 01 00 01 FF. The memcpy fits because scan_items has already
    // checked n against kTemplateCapacity.
    out.fingerprint = 0;
    out.searchtempl = static_cast<int>(n);
    int sum = 0;
    for (size_t i = 0; i < n; ++i) {
        sum += tmpl[i];
    }
    out.template_sum = sum;
    out.template_buf[0] = static_cast<uint8_t>((sum >> 8) & 0xFF);
    out.template_buf[1] = static_cast<uint8_t>(sum & 0xFF);
    std::memcpy(out.template_buf + 2, tmpl, n);
}

// Stores a fixed-size item; `v` points at the byte after the tag. "O" only
// notes the presence of A5h and A6h: their data is read again when the
// passage is recorded.
void take_item(char kind, uint8_t tag, const uint8_t* v, DecodedMessage& out) {
    // The caller has checked that the item's full length fits, so v holds every byte read here.
    // FBh turns its 6 bytes into 12 hex characters and then writes the NUL itself.
    switch (tag) {
    case 0xA2:
        out.tag_a2 = 1;
        break;
    case 0xA4:
        out.lookup_key = v[0];
        break;
    case 0xA5:
        out.card_present = 1;
        if (kind != 'O') {
            std::memcpy(out.card_data, v, sizeof out.card_data);
        }
        break;
    case 0xA6:
        out.extra_present = 1;
        if (kind != 'O') {
            std::memcpy(out.extra_data, v, sizeof out.extra_data);
        }
        break;
    case 0xFA:
        out.tag_fa = v[0];
        break;
    case 0xFB:
        out.vehicle_present = 1;
        bytes_to_hex(v, 6, out.vehicle_id);
        out.vehicle_id[12] = 0;
        break;
    case 0xFE:
        out.tag_fe = v[0];
        break;
    default:
        break;
    }
}

// Walks the tagged items from `pos` to the end of the body. FFh, the end of
// the body, or an item that would run past it ends the scan (that item is not
// taken). In "V" a tag it does not know is a function key, one byte long, and
// the last one wins; in the other kinds it ends the scan.
void scan_items(const uint8_t* body, size_t len, size_t pos, char kind, DecodedMessage& out) {
    // pos only moves forward, by a whole item or by one function-key byte, so the loop always
    // ends.
    while (pos < len) {
        const uint8_t tag = body[pos];
        if (tag == 0xFF) {
            break;
        }
        const size_t room = len - pos;
        if (tag == 0xFD && kind == 'V') {
            if (room < 3) {
                break;
            }
            // The length is big-endian. For FD 00 05 followed by five bytes, room must be at least
            // 8, and pos advances by 8.
            const size_t n = static_cast<size_t>(body[pos + 1]) << 8 | body[pos + 2];
            // Testing room - 3 < n instead of pos + 3 + n > len cannot wrap, because room is
            // already at least 3 here.
            if (n > kTemplateCapacity || room - 3 < n) {
                break;
            }
            take_template(body + pos + 3, n, out);
            pos += 3 + n;
            continue;
        }
        const size_t item = fixed_item_length(kind, tag);
        // In "V" every unknown byte overwrites function_key, so with two such bytes the later one
        // stays.
        if (item == 0) {
            if (kind != 'V') {
                break;
            }
            out.function_key = tag;
            ++pos;
            continue;
        }
        if (room < item) {
            break;
        }
        take_item(kind, tag, body + pos + 1, out);
        pos += item;
    }
    // When the fixed fields fill the whole body, pos is unchanged and scan_stop is the start
    // offset, such as 13 for a 13-byte "V".
    out.scan_stop = pos;
}

// Reads bytes 1 to 6 of the body, and fills matricula_log as well as matricula_orig.
void take_matricula_and_copies(const uint8_t* packed, DecodedMessage& out) {
    decode_matricula(packed, out.matricula);
    std::memcpy(out.matricula_orig, out.matricula, sizeof out.matricula);
    std::memcpy(out.matricula_log, out.matricula, sizeof out.matricula);
}

// Flag bits shared by "V" and flags A of "I"; bit 5 differs and is left to
// the caller.
void take_flags(uint8_t flags, DecodedMessage& out) {
    // Bits 0-2 give the weekday, bit 3 the password, bit 4 the break check, bit 6 the direction
    // and bit 7 the fingerprint. For example, 0xC9 gives weekday 1, password 1, break check 0,
    // direction 1 and fingerprint 1.
    out.weekday = flags & 0x07;
    out.wants_password = (flags >> 3) & 1;
    out.break_check = (flags >> 4) & 1;
    out.direction = (flags >> 6) & 1;
    out.fingerprint = (flags >> 7) & 1;
}

// The sixth byte comes from out.weekday, so take_flags must run first, or the time would carry 0.
void take_event_time(const uint8_t* bcd, DecodedMessage& out) {
    std::memcpy(out.event_time, bcd, 5);
    out.event_time[5] = out.weekday;
}

// event_sub keeps only the low six bits here, while "I" stores the whole byte.
void take_event(uint8_t cls, uint8_t sub, DecodedMessage& out) {
    out.event_raw = event_table_value(cls, sub);
    out.event_code = out.event_raw == N ? kEventUnknown : out.event_raw;
    out.event_sub = sub & 0x3F;
}

// The layout is the identifier, matricula bytes 1-6, flags byte 7, BCD time bytes 8-12, and items
// from byte 13. Bit 5 of the flags is the template flag.
bool decode_v(const uint8_t* body, size_t len, DecodedMessage& out) {
    if (len < 13) {
        return false;
    }
    out.last_ident = 'V';
    take_matricula_and_copies(body + 1, out);
    take_flags(body[7], out);
    out.template_flag = (body[7] >> 5) & 1;
    take_event_time(body + 8, out);
    scan_items(body, len, 13, 'V', out);
    return true;
}

// Bit 3 of byte 7 is the password flag. When it is set, bytes 17-19 hold the password, so the body
// needs 20 bytes and the items start there. These three bytes fill all six characters of
// typed_password, with no NUL.
bool decode_i(const uint8_t* body, size_t len, DecodedMessage& out) {
    if (len < 17 || (len < 20 && (body[7] & 0x08) != 0)) {
        return false;
    }
    out.last_ident = 'I';
    take_matricula_and_copies(body + 1, out);
    take_flags(body[7], out);
    out.function_check = (body[7] >> 5) & 1;
    for (int bit = 0; bit < 8; ++bit) {
        out.applied_checks[bit] = (body[8] >> bit) & 1;
    }
    take_event_time(body + 9, out);
    out.function_key = body[14];
    out.terminal_level = body[15];
    out.event_sub = body[16];
    size_t items = 17;
    if (out.wants_password) {
        bytes_to_hex(body + 17, 3, out.typed_password);
        items = 20;
    }
    scan_items(body, len, items, 'I', out);
    return true;
}

// The class byte is 12 and its bit 7 is the direction, which the table lookup drops with the
// low-seven-bit mask. The sub-code is byte 13, and bytes 7-11 and 14 are not read.
bool decode_o(const uint8_t* body, size_t len, DecodedMessage& out) {
    if (len < 15) {
        return false;
    }
    out.last_ident = 'O';
    take_matricula_and_copies(body + 1, out);
    take_event(body[12], body[13], out);
    out.direction = (body[12] >> 7) & 1;
    scan_items(body, len, 15, 'O', out);
    return true;
}

// The class is byte 1, with the direction in bit 7, and the sub-code is byte 9. The matricula sits
// at bytes 11-16. matricula_log is not set here and stays blank.
bool decode_k(const uint8_t* body, size_t len, DecodedMessage& out) {
    if (len < 21) {
        return false;
    }
    out.last_ident = 'K';
    take_event(body[1], body[9], out);
    out.direction = (body[1] >> 7) & 1;
    decode_matricula(body + 11, out.matricula);
    std::memcpy(out.matricula_orig, out.matricula, sizeof out.matricula);
    out.tag_fa = body[4];
    out.lookup_first = body[19] == 1 ? 1 : 0;
    // Class/sub-code pairs that map to 31 go to the smartcard handling as
    // they are: no items and no terminal type from the message.
    if (out.event_raw == 31) {
        return true;
    }
    scan_items(body, len, 21, 'K', out);
    // '5' is the benefit terminal_type value, kTypeBenefit.
    out.terminal_type = body[17] == 0x99 ? '5' : '0';
    return true;
}

}  // namespace

uint8_t event_table_value(uint8_t cls, uint8_t sub) {
    // The direction bit of a class byte is dropped. For example, class 90h with sub-code 01h reads
    // row 16, column 1, which gives 3.
    const unsigned row = cls & 0x7F;
    const unsigned col = sub & 0x3F;
    if (row >= 55 || col >= 16) {
        return N;
    }
    return kEventTable[row][col];
}

uint8_t event_code(uint8_t cls, uint8_t sub) {
    const uint8_t v = event_table_value(cls, sub);
    return v == N ? kEventUnknown : v;
}

bool is_access_event(uint8_t code) {
    switch (code) {
    case 1: case 2: case 3: case 4: case 5: case 6: case 7: case 18: case 21: case 72:
        return true;
    default:
        return false;
    }
}

// out13 must hold 13 characters. The 12 digits are uppercase, coming from nibble_to_hex.
void decode_matricula(const uint8_t* packed, char* out13) {
    bytes_to_hex(packed, 6, out13);
    out13[12] = 0;
}

bool decode_message(const uint8_t* body, size_t len, DecodedMessage& out) {
    // Resetting first means fields that the body's kind does not set keep their documented
    // defaults.
    out = DecodedMessage{};
    if (body == nullptr || len == 0) {
        return false;
    }
    bool ok = false;
    switch (body[0]) {
    case 'V':
        ok = decode_v(body, len, out);
        break;
    case 'I':
        ok = decode_i(body, len, out);
        break;
    case 'O':
        ok = decode_o(body, len, out);
        break;
    case 'K':
        ok = decode_k(body, len, out);
        break;
    case 'T':
    case 'y':
    case '8':
        // 7 bytes are the identifier plus the six packed matricula bytes.
        if (len >= 7) {
            decode_matricula(body + 1, out.matricula);
            ok = true;
        }
        break;
    case 'E':
    case 'F':
    case '7':
    case 'G':
    case 'L':
        // These kinds are accepted at any length, and nothing past byte 0 is read.
        ok = true;
        break;
    default:
        break;
    }
    if (!ok) {
        // The per-kind decoders reject short bodies before writing anything. This reset still
        // guarantees defaults on every failing path, including an unknown identifier.
        out = DecodedMessage{};
    }
    return ok;
}

}  // namespace tarvo
