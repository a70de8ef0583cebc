// Every data message body the router hands on: the decoder of its kind, and
// for "W", "O" and "I" the passage (and document) records built from it.
// Properties: the result does not depend on bytes past the body; the fields
// re-encode to the body's own bytes (matricula, flags, time, password, the
// template); records are one text of their fixed size.
#include <string>

#include "session/passage_records.h"
#include "core/codecs.h"
#include "core/decode.h"
#include "fuzz_support.h"

using namespace tarvo;

namespace {

// Appends the object bytes of v. Comparing two decodes then takes one string equality, and padding
// bytes, which hold no set value, never enter it.
template <typename T>
void put(std::string& s, const T& v) {
    s.append(reinterpret_cast<const char*>(&v), sizeof v);
}

// Every field, in order (padding left out).
std::string fields_of(const DecodedMessage& m) {
    std::string s;
    put(s, m.last_ident); put(s, m.matricula); put(s, m.matricula_orig); put(s, m.matricula_log);
    put(s, m.weekday); put(s, m.wants_password); put(s, m.break_check); put(s, m.template_flag);
    put(s, m.direction); put(s, m.fingerprint); put(s, m.event_code); put(s, m.event_raw);
    put(s, m.event_sub); put(s, m.event_time); put(s, m.function_key); put(s, m.function_check);
    put(s, m.applied_checks); put(s, m.terminal_level); put(s, m.typed_password); put(s, m.tag_fa);
    put(s, m.vehicle_present); put(s, m.vehicle_id); put(s, m.tag_fe); put(s, m.tag_a2);
    put(s, m.lookup_key); put(s, m.card_present); put(s, m.card_data); put(s, m.extra_present);
    put(s, m.extra_data); put(s, m.searchtempl); put(s, m.template_sum);
    // Only the two sum bytes plus searchtempl template bytes are compared; bytes of template_buf
    // beyond them may differ between decodes without failing a check.
    s.append(reinterpret_cast<const char*>(m.template_buf), 2 + static_cast<size_t>(m.searchtempl));
    put(s, m.terminal_type); put(s, m.lookup_first); put(s, m.scan_stop);
    return s;
}

std::string fields_of(const ActionReport& w) {
    std::string s;
    put(s, w.event_class); put(s, w.exit); put(s, w.time); put(s, w.area_level); put(s, w.event_sub);
    put(s, w.extra_present); put(s, w.extra); put(s, w.field4_present); put(s, w.field4);
    put(s, w.vehicle_present); put(s, w.vehicle_id); put(s, w.position_present); put(s, w.position);
    return s;
}

// A record must hold 85 non-zero characters, then a zero at index 85, and start with 'T' or 'V'.
void check_record(const PassageRecord& r) {
    FUZZ_CHECK(r[85] == 0);
    for (int k = 0; k < 85; ++k) FUZZ_CHECK(r[k] != 0);
    FUZZ_CHECK(r[0] == 'T' || r[0] == 'V');
}

// The 12 hex characters re-encode to the 6 packed bytes.
void check_matricula(const char* text, const uint8_t* packed) {
    // The text must be exactly 12 characters; converting it back must give the 6 body bytes at
    // packed.
    FUZZ_CHECK(std::strlen(text) == 12);
    uint8_t back[6];
    hex_to_bytes(text, 12, back);
    FUZZ_CHECK(std::memcmp(back, packed, 6) == 0);
}

// One fixed 15-character address, already zero-padded per part, is handed to every record builder.
const char kAddress[] = "010.000.000.015";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kMaxMessageBody) return 0;  // the link delivers no more
    DecodedMessage m;
    // The first decode is the reference. Each padded copy below gets the same length but 40 extra
    // bytes of 0x00, 0xFD (the template item tag) or 0xA5, so any read past size changes the
    // verdict or a field.
    const bool ok = decode_message(data, size, m);
    const std::string got = fields_of(m);
    for (uint8_t fill : {uint8_t{0x00}, uint8_t{0xFD}, uint8_t{0xA5}}) {
        std::vector<uint8_t> p = fuzz::padded(data, size, 40, fill);
        DecodedMessage m2;
        FUZZ_CHECK(decode_message(p.data(), size, m2) == ok);
        FUZZ_CHECK(fields_of(m2) == got);
    }
    if (!ok) {
        // A failed decode must leave every field exactly as a default-constructed message has it.
        FUZZ_CHECK(got == fields_of(DecodedMessage{}));
    } else {
        FUZZ_CHECK(m.scan_stop <= size);
        FUZZ_CHECK(m.searchtempl >= 0 && static_cast<size_t>(m.searchtempl) <= kTemplateCapacity);
        const char id = static_cast<char>(data[0]);
        // For these kinds the packed matricula is body bytes 1 to 6; for 'K' it is bytes 11 to 16.
        if (id == 'V' || id == 'I' || id == 'O' || id == 'T' || id == 'y' || id == '8') {
            check_matricula(m.matricula, data + 1);
        }
        if (id == 'K') check_matricula(m.matricula, data + 11);
        if (id == 'V' || id == 'I') {
            // Flags byte 7: bits 0-2 weekday, bit 3 password wanted, bit 4 break check, bit 6
            // direction. For example, 0x4B gives weekday 3, password 1, break check 0, direction
            // 1.
            const uint8_t flags = data[7];
            FUZZ_CHECK(m.weekday == (flags & 7) && m.wants_password == ((flags >> 3) & 1) &&
                       m.break_check == ((flags >> 4) & 1) && m.direction == ((flags >> 6) & 1));
            // The 5 time bytes start at body offset 8 for 'V' and 9 for 'I'; the sixth time byte
            // repeats the weekday.
            FUZZ_CHECK(std::memcmp(m.event_time, data + (id == 'V' ? 8 : 9), 5) == 0);
            FUZZ_CHECK(m.event_time[5] == m.weekday);
        }
        if (id == 'I' && m.wants_password) {
            uint8_t back[3];
            // The 6 typed hex characters must pack back to body bytes 17 to 19.
            hex_to_bytes(m.typed_password, 6, back);
            FUZZ_CHECK(std::memcmp(back, data + 17, 3) == 0);
        }
        if (m.searchtempl > 0) {
            // The template is a slice of the body, after an FDh item header
            // that gives its length, and its sum is the sum of those bytes.
            int sum = 0;
            for (int k = 0; k < m.searchtempl; ++k) sum += m.template_buf[2 + k];
            FUZZ_CHECK(sum == m.template_sum);
            // The two leading bytes hold the low 16 bits of the sum, high byte first: a sum of
            // 0x1234 gives 0x12 then 0x34.
            FUZZ_CHECK(m.template_buf[0] == ((sum >> 8) & 0xFF) && m.template_buf[1] == (sum & 0xFF));
            bool found = false;
            // Scans from offset 13 for an 0xFD tag whose big-endian 16-bit length equals
            // searchtempl and whose following bytes match the template. The bound keeps tag,
            // length and template inside size.
            for (size_t at = 13; !found && at + 3 + static_cast<size_t>(m.searchtempl) <= size; ++at) {
                found = data[at] == 0xFD && ((data[at + 1] << 8) | data[at + 2]) == m.searchtempl &&
                        std::memcmp(data + at + 3, m.template_buf + 2, static_cast<size_t>(m.searchtempl)) == 0;
            }
            FUZZ_CHECK(found);
        }
        if (m.vehicle_present) {
            bool found = false;
            uint8_t back[6];
            hex_to_bytes(m.vehicle_id, 12, back);
            // The vehicle id must appear somewhere from offset 1 as an 0xFB tag followed by its 6
            // packed bytes.
            for (size_t at = 1; !found && at + 7 <= size; ++at)
                found = data[at] == 0xFB && std::memcmp(data + at + 1, back, 6) == 0;
            FUZZ_CHECK(found);
        }
        if (id == 'I') check_record(build_passage_record(registration_passage_fields(m, kAddress)));
        if (id == 'O') {
            OfflinePassage o;
            // The offline record checks run only when the fields can be built. The 0xA5-padded
            // copy must then give the same record, card data and extra data.
            if (offline_passage_fields(data, size, m, kAddress, o)) {
                check_record(build_passage_record(o.fields));
                const DocumentRecord d = build_document_record(m.matricula, o.card_data, o.extra_present,
                                                               o.extra_data);
                FUZZ_CHECK(d[kDocumentRecordSize] == 0);
                std::vector<uint8_t> p = fuzz::padded(data, size, 40, 0xA5);
                OfflinePassage o2;
                FUZZ_CHECK(offline_passage_fields(p.data(), size, m, kAddress, o2));
                FUZZ_CHECK(build_passage_record(o2.fields) == build_passage_record(o.fields));
                FUZZ_CHECK(std::memcmp(o.card_data, o2.card_data, sizeof o.card_data) == 0 &&
                           std::memcmp(o.extra_data, o2.extra_data, sizeof o.extra_data) == 0);
            }
        }
    }
    // Action reports are parsed whatever decode_message returned for the same body.
    if (size > 0 && data[0] == 'W') {
        // The action report comes after the terminal's query: pair it with a badge.
        ActionReport w;
        if (parse_action_report(data, size, w)) {
            const std::string wf = fields_of(w);
            std::vector<uint8_t> p = fuzz::padded(data, size, 40, 0xFC);
            ActionReport w2;
            FUZZ_CHECK(parse_action_report(p.data(), size, w2));
            FUZZ_CHECK(fields_of(w2) == wf);
            // The report's time is the 5 body bytes from offset 2.
            FUZZ_CHECK(std::memcmp(w.time, data + 2, 5) == 0);
            DecodedMessage badge;
            // A fixed 'V' badge that must decode. Its flags byte 0x02 gives weekday 2 with no
            // password, break-check or direction bit.
            const uint8_t v[] = {'V', 0, 0, 0, 0, 0x10, 0x01, 0x02, 0x14, 0x35, 0x27, 0x06, 0x24};
            FUZZ_CHECK(decode_message(v, sizeof v, badge));
            check_record(build_passage_record(action_passage_fields(w, badge, kAddress)));
        } else {
            // A rejected report must leave every field at its default.
            FUZZ_CHECK(fields_of(w) == fields_of(ActionReport{}));
        }
    }
    return 0;
}
