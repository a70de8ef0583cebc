// The event messages the router hands to the services: the alarm "E", the
// input states "F", the smartcard passage "K" and the cleaning report "L".
// Properties: records are their fixed size of text with the body's bytes in
// hexadecimal where the layout puts them, nothing past the body is read (the
// same body with other bytes after it gives the same records).
#include <string>

#include "core/codecs.h"
#include "fuzz_support.h"
#include "services/alarm_records.h"
#include "services/smartcard_records.h"

using namespace tarvo;

namespace {

const char kAddress[] = "010.000.000.015";

std::string records_of(const uint8_t* body, size_t len) {
    std::string s;
    if (len >= kAlarmBodyMin && body[0] == 'E') {
        char alarm[kAlarmRecordSize + 1] = {};
        build_alarm_record(kAddress, body, alarm);
        for (size_t k = 0; k < kAlarmRecordSize; ++k) FUZZ_CHECK(alarm[k] != 0);
        const int code = alarm_code(body[6]);
        FUZZ_CHECK(code >= 55 && code <= 59);
        uint8_t back[3];
        hex_to_bytes(alarm + 18, 6, back);
        FUZZ_CHECK(std::memcmp(back, body + 10, 3) == 0);
        s.append(alarm, kAlarmRecordSize);
    }
    if (len > 0 && body[0] == 'F' && input_form(len) >= 0) {
        char input[kInputRecordSize + 1] = {};
        char states[24];
        build_input_record(kAddress, body, len, input, states);
        for (size_t k = 0; k < kInputRecordSize; ++k) FUZZ_CHECK(input[k] != 0);
        for (char c : states) FUZZ_CHECK(c >= '0' && c <= '7');
        const InputItems items = scan_input_items(body, len);
        FUZZ_CHECK(items.unknown_tags >= 0 && static_cast<size_t>(items.unknown_tags) <= len);
        s.append(input, kInputRecordSize);
        s += static_cast<char>(items.extension);
        s += static_cast<char>(items.extension_byte);
        s += static_cast<char>(items.truncated);
    }
    CardPassage k;
    if (parse_card_passage(body, len, k)) {
        FUZZ_CHECK(len >= static_cast<size_t>(kKMinimum));
        char when[11];
        s += card_date_time(k.date, k.time, when) ? '1' : '0';
        FUZZ_CHECK(std::strlen(when) == 10);
        s.append(when, 10);
    }
    CleaningReport l;
    if (parse_cleaning_report(body, len, kAddress, l)) {
        FUZZ_CHECK(std::strlen(l.record) == kCleaningRecordSize);
        s.append(l.record, kCleaningRecordSize);
        s += static_cast<char>(l.expired);
        s += std::to_string(l.free_count);
    } else if (len >= static_cast<size_t>(kLMinimum) && body[0] == 'L') {
        FUZZ_CHECK(std::strlen(l.record) == kCleaningRecordSize);  // written, but the date is not one
    }
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1024) return 0;
    const std::string got = records_of(data, size);
    for (uint8_t fill : {uint8_t{0x00}, uint8_t{0xC0}}) {
        std::vector<uint8_t> p = fuzz::padded(data, size, 32, fill);
        FUZZ_CHECK(records_of(p.data(), size) == got);
    }
    return 0;
}
