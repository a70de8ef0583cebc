// Smartcard records as plain data: date-time texts and their order with the
// two-digit year, the card passage comparison in both forms, the card record
// and the cleaning report.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/decode.h"
#include "services/smartcard_records.h"
#include "sim/kelvo_sim.h"

using namespace tarvo;

namespace {

// A "K" body of 21 bytes: packed time and date, the event byte with exit bit,
// counter, extra, meal band, value 18, status, value 20.
std::string k_body(uint8_t hh, uint8_t mi, uint8_t dd, uint8_t mo, uint8_t yy, bool exit = false,
                   uint8_t band = 0, uint8_t status = 1) {
    // The body starts all zero, so the bytes not set here (9 and 11 to 16) stay zero. The time,
    // date and counter arguments are packed decimal digits: 0x17 reads as 17 and 0x26 as year 26.
    std::string b(21, '\0');
    b[0] = 'K';
    // The top bit of the event byte marks an exit.
    b[1] = static_cast<char>(0x10 | (exit ? 0x80 : 0));
    b[2] = static_cast<char>(hh);
    b[3] = static_cast<char>(mi);
    // This byte holds the seconds, packed as 0x30, and reads back as "30" in work-day marks and
    // passage records.
    b[4] = 0x30;
    b[5] = static_cast<char>(dd);
    b[6] = static_cast<char>(mo);
    b[7] = static_cast<char>(yy);
    b[8] = 0x07;
    // This byte reappears as the text "3C" in the passage log record.
    b[10] = 0x3C;
    b[17] = static_cast<char>(band);
    // Value 18 is stored as plain binary 42 and reads back as the text "42".
    b[18] = 42;
    b[19] = static_cast<char>(status);
    b[20] = 7;
    return b;
}

CardPassage parse(const std::string& b) {
    CardPassage k;
    // The check sits inside the helper, so a failed parse is reported but the test goes on with a
    // default CardPassage.
    EXPECT_TRUE(parse_card_passage(reinterpret_cast<const uint8_t*>(b.data()), b.size(), k));
    return k;
}

CardData card(const char* control, const char* meal, char status = '1') {
    CardData c;
    // strcpy needs each text to fit its field, terminator included, such as the ten-digit
    // date-time texts used here.
    std::strcpy(c.control, control);
    std::strcpy(c.meal, meal);
    c.status = status;
    c.present = true;
    return c;
}

// RegisHA's first 60 characters with the entry mark at 36 and the exit at 48.
std::string work_day(const char* start12, const char* end12) {
    // The three 12-character pieces take 36 characters, so start12 lands at 36 and end12 at 48,
    // giving 60 characters in all.
    std::string w = "000000007001" + std::string("010106000000") + "010106000000" + start12 + end12;
    return w;
}

}  // namespace

// As the cases show, years 50 to 99 read as 19xx and 00 to 49 as 20xx. A blank text is earlier
// than any date, and the text with a non-digit compares before the valid one.
TEST(CardDateTime, TwoDigitYearsSplitAtFifty) {
    struct Case { const char* a; const char* b; int sign; } cases[] = {
        {"3112492359", "0101510000", 1},   // 2049 after 1951
        {"0101500000", "3112990000", 1},   // 2050 after 1999
        {"0101510000", "3112500000", -1},  // 1951 before 2050
        {"0201260800", "0201260759", 1},
        {"0201260800", "0201260800", 0},
        {"0101000000", "          ", 1},   // no date held: any date is later
        {"01A1260800", "0101000000", -1},
    };
    for (const Case& c : cases) {
        int r = compare_card_date_time(c.a, c.b);
        // Only the sign of the result is checked, not its magnitude.
        EXPECT_EQ(r > 0 ? 1 : r < 0 ? -1 : 0, c.sign) << c.a << " vs " << c.b;
    }
}

// The cases check that February 29 holds in year 24 but not in 25, that April has no 31st, and
// that day 0, month 13, hour 24, minute 60 and a non-decimal nibble are all refused.
TEST(CardDateTime, OnlyRealDatesAndTimes) {
    struct Case { uint8_t d[3]; uint8_t t[2]; bool ok; const char* text; } cases[] = {
        {{0x31, 0x12, 0x49}, {0x23, 0x59}, true, "3112492359"},
        {{0x29, 0x02, 0x24}, {0x00, 0x00}, true, "2902240000"},
        {{0x29, 0x02, 0x25}, {0x00, 0x00}, false, "2902250000"},
        {{0x31, 0x04, 0x26}, {0x08, 0x00}, false, "3104260800"},
        {{0x00, 0x01, 0x26}, {0x08, 0x00}, false, "0001260800"},
        {{0x01, 0x13, 0x26}, {0x08, 0x00}, false, "0113260800"},
        {{0x01, 0x01, 0x26}, {0x24, 0x00}, false, "0101262400"},
        {{0x01, 0x01, 0x26}, {0x08, 0x60}, false, "0101260860"},
        {{0x1A, 0x01, 0x26}, {0x08, 0x00}, false, "1A01260800"},
    };
    for (const Case& c : cases) {
        // Eleven bytes fit the ten digits plus the terminator.
        char out[11];
        EXPECT_EQ(card_date_time(c.d, c.t, out), c.ok) << c.text;
        // The text is written out even when the date is refused, so out holds the raw digits in
        // every case.
        EXPECT_STREQ(out, c.text);
    }
}

TEST(CardPassageNormal, OneMinuteLaterMovesOnlyTheControlData) {
    CardData c = card("0201260800", "0101260800");
    std::string w = work_day("010126080000", "010126170000");
    // 08:01 is one minute after the held control time 08:00. With no meal band and work-day
    // control off, only the control date-time moves.
    CardUpdate u = card_passage_normal(parse(k_body(0x08, 0x01, 0x02, 0x01, 0x26)), c, w.data(), false,
                                       "010.000.000.030", "001");
    EXPECT_EQ(u.flags, kFlagControl);
    EXPECT_STREQ(c.control, "0201260801");
    // The address and the counter, value 18 and value 20 fields are copied from the call and the
    // passage as they are.
    EXPECT_STREQ(c.address, "010.000.000.030");
    EXPECT_STREQ(c.counter, "07");
    EXPECT_STREQ(c.value18, "42");
    EXPECT_STREQ(c.value20, "07");
    EXPECT_EQ(c.status, '1');
    EXPECT_STREQ(c.meal, "0101260800");
    EXPECT_EQ(w, work_day("010126080000", "010126170000"));
    ASSERT_EQ(u.notes.size(), 3u);
    // The notes record the comparison step by step: both date-times, the branch taken and the new
    // value.
    EXPECT_EQ(u.notes[0], "Data passagem 0201260801, data controle 0201260800");
    EXPECT_EQ(u.notes[1], "data passagem >= data controle");
    EXPECT_EQ(u.notes[2], "data nova = 0201260801");
}

TEST(CardPassageNormal, NewerPassageWithMealAndWorkDayControl) {
    CardData c = card("0201260800", "0101260800");
    std::string w = work_day("010126080000", "010126170000");
    // An exit: the work-day end moves; status 10 counts as 0.
    CardUpdate u = card_passage_normal(parse(k_body(0x17, 0x30, 0x02, 0x01, 0x26, true, 3, 10)), c, w.data(),
                                       true, "010.000.000.030", "001");
    EXPECT_EQ(u.flags, kFlagControl | kFlagMeal | kFlagWorkDay);
    EXPECT_STREQ(c.meal, "0201261730");
    EXPECT_EQ(c.meal_band, 3);
    EXPECT_EQ(c.status, '0');
    // The end mark becomes the passage's date and time with its seconds, "020126173030". The start
    // mark is left alone because the passage is an exit.
    EXPECT_EQ(w, work_day("010126080000", "020126173030"));
}

TEST(CardPassageNormal, BlockedStatusStays) {
    CardData c = card("0201260800", "0101260800", '4');
    std::string w = work_day("010126080000", "010126170000");
    // The passage status 2 does not replace a held '4'.
    card_passage_normal(parse(k_body(0x09, 0x00, 0x02, 0x01, 0x26, false, 0, 2)), c, w.data(), false, "x", "001");
    EXPECT_EQ(c.status, '4');
}

// The passage is never later than the control date, so the control date-time stays. The meal moves
// only when the held meal is earlier than the passage and a band is given. The entry mark moves
// only with work-day control on and a held start earlier than the passage. The exit case's held
// end is later, so it stays.
TEST(CardPassageNormal, OlderPassageMovesOnlyWhatIsOlderStill) {
    // The passage is 02/01/26 06:30:30, before the control date-time 08:00.
    struct Case {
        const char* name;
        uint8_t band;
        bool exit;
        bool control;
        const char* held_meal;
        std::string work_in;
        int flags;
        const char* meal;
        std::string work;
    } cases[] = {
        {"before control and meal", 2, false, false, "0201260700", work_day("010126080000", "010126170000"), 0,
         "0201260700", work_day("010126080000", "010126170000")},
        {"after the meal", 2, false, false, "0201260600", work_day("010126080000", "010126170000"), kFlagMeal,
         "0201260630", work_day("010126080000", "010126170000")},
        {"entry after the start", 0, false, true, "0201260700", work_day("010126080000", "010126170000"),
         kFlagWorkDay, "0201260700", work_day("020126063030", "010126170000")},
        {"exit before the end", 0, true, true, "0201260700", work_day("010126080000", "030126170000"), 0,
         "0201260700", work_day("010126080000", "030126170000")},
        {"work day off", 0, false, false, "0201260700", work_day("010126080000", "010126170000"), 0,
         "0201260700", work_day("010126080000", "010126170000")},
    };
    for (Case& k : cases) {
        CardData c = card("0201260800", k.held_meal);
        std::string w = k.work_in;
        CardUpdate u = card_passage_normal(parse(k_body(0x06, 0x30, 0x02, 0x01, 0x26, k.exit, k.band)), c, w.data(),
                                           k.control, "010.000.000.030", "001");
        EXPECT_EQ(u.flags, k.flags) << k.name;
        EXPECT_STREQ(c.control, "0201260800") << k.name;
        EXPECT_STREQ(c.meal, k.meal) << k.name;
        EXPECT_EQ(w, k.work) << k.name;
        // notes[1] names the branch, which is the older-passage one in every case.
        EXPECT_EQ(u.notes[1], "data passagem < data controle") << k.name;
    }
}

TEST(CardPassageStatus, ChangesOnlyTheStatus) {
    CardData c = card("0201260800", "0101260800", '4');
    // Only the status changes here: a held '4' becomes '3' and the control date-time is left as it
    // was.
    CardUpdate u = card_passage_status(parse(k_body(0x08, 0x00, 0x02, 0x01, 0x26, false, 0, 2)), c);
    EXPECT_EQ(u.flags, kFlagControl);
    EXPECT_EQ(c.status, '3');
    EXPECT_STREQ(c.control, "0201260800");
    c.status = '1';
    EXPECT_EQ(card_passage_status(parse(k_body(0x08, 0x00, 0x02, 0x01, 0x26, false, 0, 2)), c).flags, kFlagControl);
    // A held '1' with the same passage becomes '2'.
    EXPECT_EQ(c.status, '2');
    // At 07:59 the passage is earlier than the control time 08:00, so nothing changes and no flag
    // is set.
    EXPECT_EQ(card_passage_status(parse(k_body(0x07, 0x59, 0x02, 0x01, 0x26, false, 0, 5)), c).flags, 0);
    EXPECT_EQ(c.status, '2');
}

TEST(CardRecord, SixtyTwoCharactersAtTheirPlaces) {
    char person[600];
    // The person buffer is all spaces except the registration at the start and the card block at
    // card_at::kCounter.
    std::memset(person, ' ', sizeof person);
    std::memcpy(person, "000000007001", 12);
    const char block[] = "05010126080001" "0.000.000.030" "0708003" "0201261200" "1001" "1AB1";
    std::memcpy(person + card_at::kCounter, block, std::strlen(block));
    CardData c = card_data_from_person(person);
    EXPECT_TRUE(c.present);
    EXPECT_EQ(c.meal_band, 3);
    EXPECT_EQ(c.work_day, '1');
    // The record has kCardRecordSize characters plus the terminator written by build_card_record.
    char rec[kCardRecordSize + 1];
    build_card_record(person, c, rec);
    EXPECT_STREQ(rec, "000000007001" "05" "000" "010126" "0800" "010.000.000.030" "07" "08" "0201261200" "1"
                      "001" "AB");
    // Blanking the present mark is enough for the card to count as absent.
    person[card_at::kPresent] = ' ';
    EXPECT_FALSE(card_data_from_person(person).present);
}

TEST(CleaningReport, FieldsExpiryAndFreeCount) {
    std::string b = "L";
    b += std::string("\x20\x01\x00\x00\x00\x00\x01", 7);
    b += std::string("\x00\x4C\x5A\x11", 4);   // 5003793
    b += std::string("\x15\x03\x26\x10\x30", 5);
    CleaningReport r;
    ASSERT_TRUE(parse_cleaning_report(reinterpret_cast<const uint8_t*>(b.data()), b.size(), "010.000.000.030", r));
    // The record holds the 14 identifier digits, the serial padded to 10 digits, the date, the
    // time, the address given to the call and "0000".
    EXPECT_STREQ(r.record, "20010000000001" "0005003793" "150326" "1030" "010.000.000.030" "0000");
    EXPECT_FALSE(r.expired);
    // With no count bytes the free count is 1.
    EXPECT_EQ(r.free_count, 1);
    std::string b19 = b + std::string("\x00\x02", 2);   // byte 18 alone: no free count
    ASSERT_TRUE(parse_cleaning_report(reinterpret_cast<const uint8_t*>(b19.data()), b19.size(), "x", r));
    EXPECT_FALSE(r.expired);
    EXPECT_EQ(r.free_count, 1);
    // The third extra byte completes the count: 01h then 2Ch read big-endian give 300, and this
    // body is marked expired.
    std::string b20 = b + std::string("\x01\x01\x2C", 3);
    ASSERT_TRUE(parse_cleaning_report(reinterpret_cast<const uint8_t*>(b20.data()), b20.size(), "x", r));
    EXPECT_TRUE(r.expired);
    EXPECT_EQ(r.free_count, 300);
    std::string bad = b;
    bad[12] = 0x32;   // day 32
    EXPECT_FALSE(parse_cleaning_report(reinterpret_cast<const uint8_t*>(bad.data()), bad.size(), "x", r));
    // The report takes 1 + 7 + 4 + 5 = 17 bytes, so a length of 16 cuts the last time byte and is
    // refused.
    EXPECT_FALSE(parse_cleaning_report(reinterpret_cast<const uint8_t*>(b.data()), 16, "x", r));
}

// The passage log record of a "K": the passage record marked "T" with the
// seconds over positions 23-24, the event code with tag A2h, the direction
// and the vehicle of the decoded message.
TEST(CardPassageRecord, ExactBytes) {
    const std::string addr = "010.000.000.030";
    // The vehicle field is 15 spaces, followed by 22 spaces and "00".
    const std::string blank = std::string(15, ' ') + std::string(22, ' ') + "00";
    struct Case {
        const char* name;
        bool exit;
        uint8_t event_code;
        bool tag_a2;
        const char* vehicle;  // nullptr: none
        std::string record;
    } cases[] = {
        {"Entry", false, 1, false, nullptr,
         "T" "000000007001" "020126" "091530" "01" "0" + addr + "3C" "1" + blank},
        {"ExitWithTagA2", true, 1, true, nullptr,
         "T" "000000007001" "020126" "091530" "19" "1" + addr + "3C" "1" + blank},
        {"Vehicle", false, 7, false, "ABC123000000",
         "T" "000000007001" "020126" "091530" "07" "0" + addr + "3C" "1" "ABC123000000   " + std::string(22, ' ') +
             "00"},
    };
    for (const Case& c : cases) {
        DecodedMessage m;
        std::strcpy(m.matricula_orig, "000000007001");
        std::strcpy(m.matricula, "000000009999");  // a substitute's: not the one logged
        m.event_code = c.event_code;
        m.tag_a2 = c.tag_a2;
        if (c.vehicle) {
            m.vehicle_present = 1;
            std::strcpy(m.vehicle_id, c.vehicle);
        }
        const PassageRecord r =
            build_card_passage_record(parse(k_body(0x09, 0x15, 0x02, 0x01, 0x26, c.exit)), m, addr.c_str());
        // data() is used as a terminated C string, and the comparison covers the whole record.
        EXPECT_EQ(std::string(r.data()), c.record) << c.name;
    }
}

// The simulator's "K" and "L" read back by the server's decoders.
TEST(SimulatorCardBodies, ReadBackByTheServer) {
    tarvo::sim::CardPassageOptions o;
    o.matricula = 7001;
    o.direction = tarvo::sim::Direction::exit;
    o.time = tarvo::sim::EventTime{9, 15, 2, 1, 26};
    o.second = 30;
    o.counter = 12;
    o.meal_band = 2;
    o.status = 1;
    // The two item bytes carry the A2 tag, which the decoder reports as tag_a2.
    o.items = std::string("\xA2\x00", 2);
    std::string k = tarvo::sim::card_passage_body(o);
    // The 21 fixed bytes plus the two item bytes give 23.
    ASSERT_EQ(k.size(), 23u);
    const auto* kb = reinterpret_cast<const uint8_t*>(k.data());
    DecodedMessage m;
    ASSERT_TRUE(decode_message(kb, k.size(), m));
    EXPECT_STREQ(m.matricula, "000000007001");
    EXPECT_EQ(m.event_code, 1);
    // The decoder reads the simulator's body as event 1 and sets lookup_first.
    EXPECT_EQ(m.lookup_first, 1);
    EXPECT_EQ(m.tag_a2, 1);
    CardPassage p = parse(k);
    EXPECT_EQ(p.exit, 1);
    char d[11];
    EXPECT_TRUE(card_date_time(p.date, p.time, d));
    EXPECT_STREQ(d, "0201260915");
    // The seconds 30 and the counter 12 are stored packed, as 0x30 and 0x12.
    EXPECT_EQ(p.time[2], 0x30);
    EXPECT_EQ(p.counter, 0x12);
    EXPECT_EQ(p.meal_band, 2);

    tarvo::sim::CardReportOptions r;
    r.identifier = "20010000000001";
    r.serial = 5002001;
    r.time = tarvo::sim::EventTime{10, 30, 15, 3, 26};
    r.free = 480;
    std::string l = tarvo::sim::card_report_body(r);
    CleaningReport c;
    ASSERT_TRUE(parse_cleaning_report(reinterpret_cast<const uint8_t*>(l.data()), l.size(), "010.000.000.030", c));
    // The serial 5002001 is padded to ten digits, and the time matches the options.
    EXPECT_STREQ(c.record, "20010000000001" "0005002001" "150326" "1030" "010.000.000.030" "0000");
    EXPECT_FALSE(c.expired);
    // A free count of 480 survives the round trip through the server's parser.
    EXPECT_EQ(c.free_count, 480);
}
