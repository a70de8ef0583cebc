/*
 * Turns one smartcard collection frame into the text records the database stores. A frame starts
 * with its action byte; passage and backup tags begin at byte 1, field tags at byte 2, and
 * scanning stops at 0xFF or at the frame's end. Each converter fills a space-padded Record from
 * tags and writes it out, with its length byte, when the record's closing tag arrives (F4 for
 * passages, DC for backups, D3 for fields). A record left open when the frame ends, an unknown or
 * cut-short tag, or a full output buffer makes the whole frame fail with -1.
 */
#include "commands/collection_records.h"

#include <cstring>
#include <string>

#include "core/codecs.h"
#include "core/decode.h"
#include "services/field_table.h"

namespace tarvo {

namespace {

constexpr uint8_t kFrameEnd = 0xFF;

// A record under construction, characters numbered from 1.
struct Record {
    // Index 0 is never written out: emit copies from c + 1, so records use characters 1..83 at
    // most.
    char c[84];
    void clear() { std::memset(c, ' ', sizeof c); }
    void hex(int at, const uint8_t* b, int n) { bytes_to_hex(b, n, c + at); }
    // Only the last two decimal digits are kept: 123 is written as "23".
    void two(int at, int v) { int_to_two_digits(v % 100, c + at); }
};

// True only when every byte is printable ASCII, 0x20 to 0x7E.
bool printable(const uint8_t* b, int n) {
    for (int i = 0; i < n; ++i)
        if (b[i] < 0x20 || b[i] > 0x7E) return false;
    return true;
}

// Appends a length byte and the characters 1..n of the record.
bool emit(char* out, int cap, int* w, uint8_t length_byte, const Record& r, int n) {
    // Room is needed for the length byte plus n characters; when it is missing nothing is written
    // and the caller fails the frame.
    if (*w + 1 + n > cap) return false;
    out[(*w)++] = static_cast<char>(length_byte);
    std::memcpy(out + *w, r.c + 1, static_cast<size_t>(n));
    *w += n;
    return true;
}

void put_address(Record& r, const char* address15) {
    // Up to 15 characters of the address, starting at character 28; no terminator is added.
    std::memcpy(r.c + 28, address15, strnlen(address15, 15));
}

// Data bytes of each tag (0 for a tag that carries its own length).
int passage_tag_size(uint8_t tag) {
    // -1 marks an unknown tag and rejects the frame; 0 is for F5, whose size comes in the byte
    // after the tag.
    switch (tag) {
        case 0xF0: case 0xF4: case 0xF9: case 0xFA: return 1;
        case 0xF1: return 3;
        case 0xF2: return 2;
        case 0xF3: return 7;
        case 0xF6: return 5;
        case 0xF7: case 0xF8: case 0xFB: case 0xFC: return 6;
        case 0xF5: return 0;
        default: return -1;
    }
}

int passages(const uint8_t* f, int len, const char* address15, char* out, int cap, int* records) {
    Record r;
    int w = 0;
    // counter grows with the optional tags (F3 +12, F6 +6, F7 and F8 +7 each, F9 +2) and sets the
    // record's length: with only F3 before F4 it reaches 59, so 60 characters go out under length
    // byte 60.
    int counter = 47;
    uint8_t cls = 0;
    bool open = false;
    auto fresh = [&] {
        r.clear();
        put_address(r, address15);
        // Defaults kept unless a tag overwrites them: FA writes at 23, and F5, FB or FC write from
        // 46.
        r.c[23] = r.c[24] = '9';
        r.c[45] = '0';
        counter = 47;
        open = false;
    };
    fresh();
    int i = 1;
    while (i < len && f[i] != kFrameEnd) {
        const uint8_t tag = f[i++];
        int size = passage_tag_size(tag);
        if (size < 0) return -1;
        if (tag == 0xF5) {
            if (i >= len) return -1;
            // F5's own size byte follows the tag and may be at most 18.
            size = f[i++];
            if (size > 18) return -1;
        }
        // All the tag's data bytes must lie inside the frame.
        if (i + size > len) return -1;
        const uint8_t* d = f + i;
        i += size;
        // Any tag opens a record and only F4 closes it through fresh, so tags after the last F4
        // make the frame fail.
        open = true;
        switch (tag) {
            // The top bit becomes '0' or '1' at character 27 and the low seven bits are kept for
            // event_code in F3: 0x83 gives '1' and class 3.
            case 0xF0: r.c[27] = static_cast<char>('0' + (d[0] >> 7)); cls = d[0] & 0x7F; break;
            case 0xF1: r.hex(13, d, 3); break;
            case 0xF2: r.hex(19, d, 2); break;
            // cls is not reset by fresh, so an F3 without its own F0 uses the class of the
            // previous F0 in the frame.
            case 0xF3: r.two(25, event_code(cls, d[0])); r.hex(1, d + 1, 6); counter += 12; break;
            case 0xF5: std::memset(r.c + 46, ' ', 15); r.hex(46, d, size); break;
            case 0xF6:
                if (!printable(d, 5)) return -1;
                // Five printable bytes "12345" become "12.345" at characters 61..66.
                std::memcpy(r.c + 61, d, 2); r.c[63] = '.'; std::memcpy(r.c + 64, d + 2, 3); counter += 6;
                break;
            case 0xF7:
                if (!printable(d, 6)) return -1;
                std::memcpy(r.c + 67, d, 4); r.c[71] = '.'; std::memcpy(r.c + 72, d + 4, 2); counter += 7;
                break;
            case 0xF8:
                if (!printable(d, 6)) return -1;
                std::memcpy(r.c + 74, d, 4); r.c[78] = '.'; std::memcpy(r.c + 79, d + 4, 2); counter += 7;
                break;
            case 0xF9: r.two(81, d[0]); counter += 2; break;
            case 0xFA: r.hex(23, d, 1); break;
            case 0xFB: case 0xFC: r.hex(46, d, 6); break;
            case 0xF4:
                r.hex(43, d, 1);
                // Repeating the counted tags can push counter past 81; such a record would not fit
                // in characters 1..82 and fails the frame.
                if (counter + 1 > 82 || !emit(out, cap, &w, static_cast<uint8_t>(counter + 1), r, counter + 1))
                    return -1;
                ++*records;
                fresh();
                break;
            default: return -1;
        }
    }
    return open ? -1 : w;
}

int backups(const uint8_t* f, int len, const char* address15, char* out, int cap, int* records) {
    Record r;
    int w = 0;
    uint8_t cls = 0;
    bool open = false;
    auto fresh = [&] {
        r.clear();
        put_address(r, address15);
        open = false;
    };
    fresh();
    int i = 1;
    while (i < len && f[i] != kFrameEnd) {
        const uint8_t tag = f[i++];
        // Data sizes of tags D5h to DDh in order; tags outside that range fail the frame, so the
        // switch needs no default.
        static const int kSize[] = {1, 3, 3, 1, 2, 6, 3, 1, 6};  // D5h-DDh
        if (tag < 0xD5 || tag > 0xDD) return -1;
        const int size = kSize[tag - 0xD5];
        if (i + size > len) return -1;
        const uint8_t* d = f + i;
        i += size;
        open = true;
        switch (tag) {
            case 0xD5: r.c[27] = static_cast<char>('0' + (d[0] >> 7)); cls = d[0] & 0x7F; break;
            case 0xD6: r.hex(19, d, 3); break;
            case 0xD7: r.hex(13, d, 3); break;
            case 0xD8: r.hex(45, d, 1); break;
            case 0xD9: r.two(25, event_code(cls, d[0])); r.hex(43, d + 1, 1); break;
            case 0xDA: r.hex(1, d, 6); break;
            case 0xDB:
                r.two(47, d[0]); r.two(49, d[1]); r.two(51, d[2]);
                // A third value of 15 is written "15" and then "05", because a '1' at character 51
                // is turned into '0'.
                if (r.c[51] == '1') r.c[51] = '0';
                break;
            case 0xDD: r.hex(55, d, 6); break;
            case 0xDC:
                // 0xFF means no value and leaves characters 53..54 as spaces; every backup record
                // is 69 characters under length byte 69.
                if (d[0] != 0xFF) r.two(53, d[0]);
                if (!emit(out, cap, &w, 69, r, 69)) return -1;
                ++*records;
                fresh();
                break;
        }
    }
    return open ? -1 : w;
}

int fields(const uint8_t* f, int len, char* out, int cap, int* records) {
    Record r;
    int w = 0;
    int field = -1;
    bool open = false;
    r.clear();
    // Byte 1 is the '0' or '1' that collection_kind read, so tags start at byte 2.
    int i = 2;
    while (i < len && f[i] != kFrameEnd) {
        const uint8_t tag = f[i++];
        static const int kSize[] = {7, 4, 1, 5};  // D0h-D3h
        if (tag < 0xD0 || tag > 0xD3) return -1;
        const int size = kSize[tag - 0xD0];
        if (i + size > len) return -1;
        const uint8_t* d = f + i;
        i += size;
        open = true;
        switch (tag) {
            case 0xD0: r.hex(11, d, 7); break;
            case 0xD1: {
                // Big-endian and written in decimal as 10 zero-padded characters at 1..10: 00 00
                // 01 00 gives "0000000256".
                const uint32_t v = static_cast<uint32_t>(d[0]) << 24 | d[1] << 16 | d[2] << 8 | d[3];
                std::string s = std::to_string(v);
                s.insert(0, 10 - s.size(), '0');
                std::memcpy(r.c + 1, s.data(), 10);
                break;
            }
            case 0xD2: field = d[0]; r.two(25, d[0]); break;
            case 0xD3: {
                std::string text;
                // D3 is decoded with the field number of the last D2, so a D3 with no D2 before it
                // since the previous record fails the frame.
                if (field < 0 || decode_field(field, d, 5, text) < 0) return -1;
                std::memcpy(r.c + 27, text.data(), text.size() < 56 ? text.size() : 56);
                // The length byte is 83 for 82 characters, one more than the text;
                // grava_bloco_pend_smart subtracts that one.
                if (!emit(out, cap, &w, 83, r, 82)) return -1;
                ++*records;
                r.clear();
                field = -1;
                open = false;
                break;
            }
        }
    }
    return open ? -1 : w;
}

}  // namespace

CollectionKind collection_kind(char action, const uint8_t* f, int len) {
    if (action == '4') {
        // For action '4', byte 1 chooses type 0 or 1 and byte 2, the first tag, must have all the
        // bits of 0xD0 set.
        if (len < 3 || (f[2] & 0xD0) != 0xD0) return CollectionKind::none;
        if (f[1] == '0') return CollectionKind::field0;
        if (f[1] == '1') return CollectionKind::field1;
        return CollectionKind::none;
    }
    if (len < 2) return CollectionKind::none;
    // A first tag with all the bits of 0xD5 set and below 0xF0 means backup: D5 qualifies, D6 does
    // not (0xD6 & 0xD5 is 0xD4); 0xF0 and above means passage.
    if ((f[1] & 0xD5) == 0xD5 && f[1] < 0xF0) return CollectionKind::backup;
    if (f[1] >= 0xF0) return CollectionKind::passage;
    return CollectionKind::none;
}

// records is zeroed here and counts each record written, including those written before a later
// failure.
int convert_collection_frame(CollectionKind kind, const uint8_t* frame, int len, const char* address15, char* out,
                             int cap, int* records) {
    *records = 0;
    switch (kind) {
        case CollectionKind::passage: return passages(frame, len, address15, out, cap, records);
        case CollectionKind::backup: return backups(frame, len, address15, out, cap, records);
        case CollectionKind::field0:
        case CollectionKind::field1: return fields(frame, len, out, cap, records);
        default: return -1;
    }
}

}  // namespace tarvo
