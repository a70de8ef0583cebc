/*
 * Turns the text lines of a work-file block into the packed bytes of a data block, builds the
 * template load frames "t" and the level frame "k", and sums block bytes for the closing checksum.
 * convert_block checks the layout of each line and hands every item to convert_item. The byte
 * count convert_item returns must equal item_size for the kind, or the block is refused. Nothing
 * keeps state between calls.
 */
#include "commands/block_frames.h"

#include <cstring>

#include "core/codecs.h"

namespace tarvo {

namespace {

bool is_decimal(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return hex_digit_value(c) != 255; }

// Reads n characters as a decimal value without checking them, so each caller checks the digits
// first.
int number(const char* s, int n) {
    int v = 0;
    for (int i = 0; i < n; ++i) v = v * 10 + (s[i] - '0');
    return v;
}

bool all(const char* s, int n, bool (*pred)(char)) {
    for (int i = 0; i < n; ++i)
        if (!pred(s[i])) return false;
    return true;
}

// One item of `width` characters into its bytes; -1 when its characters do
// not fit the kind.
int convert_item(char sub, bool block_lists, char* s, int width, uint8_t* out) {
    // Each case checks its characters, writes the item's bytes and returns how many it wrote. Sub
    // 0 is handled like "1".
    switch (sub) {
        case '1': case '2': case '5': case 'F': case 'G': case 0:
            if (!all(s, 12, is_hex)) return -1;
            hex_to_bytes(s, 12, out);
            return 6;
        case 'A':
            if (!all(s, 24, is_hex)) return -1;
            hex_to_bytes(s, 24, out);
            return 12;
        case '4':
            // Undoes the sub "4" offset in place before the hex check: a character stored at
            // position 14 as '0' + 10h + 2 becomes '0' again.
            for (int i = 0; i < 6; ++i) s[12 + i] = static_cast<char>(s[12 + i] - kSub4Offset - i);
            if (!all(s, 18, is_hex)) return -1;
            hex_to_bytes(s, 18, out);
            return 9;
        case '7': case 'D': {
            if (!all(s, 3, is_decimal)) return -1;
            // The three digits become a big-endian 16-bit value, so "300" gives 01h 2Ch.
            int v = number(s, 3);
            out[0] = static_cast<uint8_t>(v >> 8);
            out[1] = static_cast<uint8_t>(v);
            return 2;
        }
        case 'B':
            if (!all(s, 6, is_decimal)) return -1;
            digits_to_bcd(s, 3, out);
            return 3;
        case 'C': {
            // All 59 characters must be digits: a 3-digit number, then seven groups of start and
            // end time written as hhmm hhmm.
            if (!all(s, 59, is_decimal)) return -1;
            int v = number(s, 3);
            out[0] = static_cast<uint8_t>(v >> 8);
            out[1] = static_cast<uint8_t>(v);
            for (int g = 0; g < 7; ++g) {
                const char* t = s + 3 + g * 8;
                int h1 = number(t, 2), m1 = number(t + 2, 2), h2 = number(t + 4, 2), m2 = number(t + 6, 2);
                if (h1 > 24 || m1 > 59 || h2 > 24 || m2 > 59) return -1;
                // Each time becomes minutes. 08:00-17:30 gives a = 480 (01E0h) and b = 1050
                // (041Ah), which pack into E0h, 14h, 1Ah. The high bits of a take 3 bits and those
                // of b take 4, and 24:59 (1499) still fits.
                int a = h1 * 60 + m1, b = h2 * 60 + m2;
                uint8_t* o = out + 2 + g * 3;
                o[0] = static_cast<uint8_t>(a);
                o[1] = static_cast<uint8_t>(((a >> 8) & 0x07) * 16 + ((b >> 8) & 0x0F));
                o[2] = static_cast<uint8_t>(b);
            }
            return 23;
        }
        case 'E':
            // In block-list mode an item is one digit. Otherwise it is 12 hex characters and 2
            // decimal digits, giving 7 bytes.
            if (block_lists) {
                if (!is_decimal(s[0])) return -1;
                out[0] = static_cast<uint8_t>(s[0] - '0');
                return 1;
            }
            if (!all(s, 12, is_hex) || !all(s + 12, 2, is_decimal)) return -1;
            hex_to_bytes(s, 12, out);
            out[6] = static_cast<uint8_t>(number(s + 12, 2));
            return 7;
        default:
            (void)width;
            return -1;
    }
}

}  // namespace

// These sizes must match what convert_item returns for the same kind.
int item_size(const WorkFileKind& kind) {
    switch (kind.sub) {
        case 0: case '1': case '2': case '5': case 'F': case 'G': return 6;
        case 'A': return 12;
        case '4': return 9;
        case '7': case 'D': return 2;
        case 'B': return 3;
        case 'C': return 23;
        case 'E': return kind.item == 1 ? 1 : 7;
        default: return 0;
    }
}

int convert_block(const WorkFileKind& kind, const uint8_t* in, int n, uint8_t* out, int cap, int* items, int* at,
                  bool letters_first) {
    *items = 0;
    *at = 0;
    if (kind.line == 0) {
        if (n > cap) return -1;
        std::memcpy(out, in, static_cast<size_t>(n));
        *items = n > 0 ? 1 : 0;
        return n;
    }
    const int width = kind.item;
    const int size = item_size(kind);
    const bool block_lists = kind.sub == 'E' && kind.item == 1;
    int w = 0;
    bool line_has_item = false;
    int i = 0;
    while (i < n) {
        *at = i;
        const char ch = static_cast<char>(in[i]);
        // The 1Ah mark ends the block, so any bytes after it are ignored.
        if (ch == 0x1A) break;
        if (ch == ' ') {
            ++i;
            continue;
        }
        if (ch == '\r') {
            // A CR is valid only after an item and only when an LF follows it, so a blank line
            // makes the block invalid.
            if (!line_has_item || i + 1 >= n || in[i + 1] != '\n') return -1;
            line_has_item = false;
            i += 2;
            continue;
        }
        // A second item on the same line, or an item that would run past n, makes the block
        // invalid.
        if (line_has_item || i + width > n) return -1;
        const bool first_ok = is_decimal(ch) || (letters_first && ch >= 'A' && ch <= 'F');
        if (!first_ok) return -1;
        // Exactly the width: what follows must end the item.
        if (i + width < n) {
            const char next = static_cast<char>(in[i + width]);
            if (next != '\r' && next != ' ' && next != 0x1A) return -1;
        }
        if (w + size > cap) return -1;
        char text[64];
        // The item is copied out so that the in-place edit for sub "4" leaves the input block
        // unchanged.
        std::memcpy(text, in + i, static_cast<size_t>(width));
        if (convert_item(kind.sub, block_lists, text, width, out + w) != size) return -1;
        w += size;
        ++*items;
        line_has_item = true;
        i += width;
    }
    return w;
}

namespace {

int put_set(uint8_t* frame, int at, uint8_t index, const uint8_t* set, int size) {
    frame[at++] = index;
    std::memcpy(frame + at, set, static_cast<size_t>(size));
    return at + size;
}

}  // namespace

int build_template_frame(uint8_t* frame, uint8_t sub, const char* matricula12, int result, char tech,
                         const uint8_t* set1, const uint8_t* set2, HeldTemplate* held) {
    *held = HeldTemplate{};
    // The header takes 8 bytes: 't', the sub and the 6 bytes of the matricula. Each template that
    // follows is preceded by its index byte, 0 for titular and 1 for alternate. For handkey with
    // both sets the frame is 8 + 10 + 10 = 28 bytes.
    frame[0] = 't';
    frame[1] = sub;
    hex_to_bytes(matricula12, 12, frame + 2);
    int at = 8;
    // One template as the lookup gives it: 9 bytes for handkey, 348 for
    // veri, 413 for the others.
    const int size = tech == '1' ? 9 : (tech == '2' || tech == '3') ? 348 : 413;
    // "5" and "7" take one template per frame: the alternate goes first and
    // the titular waits for the terminal to ask for it.
    const bool one_per_frame = tech == '5' || tech == '7';
    switch (result) {
        case 1:
            // For technology "3" with both sets, only the alternate is sent and nothing is held
            // back.
            if (tech == '3') return put_set(frame, at, 1, set2, size);
            if (one_per_frame) {
                *held = HeldTemplate{true, 0, size, set1};
                return put_set(frame, at, 1, set2, size);
            }
            at = put_set(frame, at, 0, set1, size);
            return put_set(frame, at, 1, set2, size);
        case 2:
            if (one_per_frame) {
                *held = HeldTemplate{true, 0, size, set1};
                // With one template per frame and only the titular set, this frame carries just
                // the index byte 0, and the titular follows in the second frame.
                frame[at] = 0;
                return at + 1;
            }
            return put_set(frame, at, 0, set1, size);
        case 3:
            return put_set(frame, at, 1, set2, size);
        default:
            return at;
    }
}

int build_second_template_frame(uint8_t* frame, uint8_t sub, const char* matricula12, uint8_t index,
                                const uint8_t* data) {
    frame[0] = 't';
    frame[1] = sub;
    hex_to_bytes(matricula12, 12, frame + 2);
    if (!data) return 8;
    // The second frame always carries 413 bytes, whatever the technology.
    return put_set(frame, 8, index, data, 413);
}

int build_level_frame(uint8_t* frame, uint8_t level) {
    frame[0] = 'k';
    frame[1] = 0x02;
    std::memset(frame + 2, 0, 6);
    frame[8] = level;
    return 9;
}

uint16_t block_sum(const uint8_t* data, int n, uint16_t start) {
    uint16_t s = start;
    // The sum wraps modulo 65536. Passing the previous result as start chains the sum across
    // blocks.
    for (int i = 0; i < n; ++i) s = static_cast<uint16_t>(s + data[i]);
    return s;
}

}  // namespace tarvo
