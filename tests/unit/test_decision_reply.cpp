// The "Y" reply to a registered person built from the records and the
// lookups' answers: the exact bytes, case by case, from one person at one
// terminal on Wednesday 16/12/2026 10:00, entry.
#include "access/decision_reply.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "core/person_record.h"

namespace tarvo {
namespace {

using namespace person_at;

std::string message32(const std::string& text) { return text + std::string(32 - text.size(), ' '); }

void put(char* record, int at, const char* text) { std::memcpy(record + at, text, std::strlen(text)); }

// A person of kind 1, situation 0, without area control, restriction, break
// rule or leave check, with no message to show (date 000000, count 00), at a
// type 1 terminal with plants 002 and 001 and every rule off.
struct Fixture {
    char person[1760];
    char regisnovo[30];
    char regisha[73];
    char config[21] = "10020001000000000000";
    uint8_t time[6] = {0x10, 0x00, 0x16, 0x12, 0x26, 4};
    RegisteredInput in;
    RegisteredAnswers answers;

    Fixture() {
        std::memset(person, ' ', sizeof person - 1);
        person[sizeof person - 1] = 0;
        put(person, 0, "000000001001");
        put(person, kPersonKind, "10");       // kind, situation
        put(person, kAreaLevel, "05");
        put(person, kBreakRule, "0");
        put(person, 349, "000000");           // message date
        put(person, kMessageText, "BEM-VINDA, ANA");
        put(person, kMessageCount, "00");
        put(person, kAreaControl, "00");      // area control, restriction
        put(person, kLeaveCheck, "0");
        std::memset(regisnovo, '0', sizeof regisnovo - 1);
        regisnovo[sizeof regisnovo - 1] = 0;
        std::memset(regisha, '0', sizeof regisha - 1);
        regisha[sizeof regisha - 1] = 0;
        in.person = person;
        in.regisnovo = regisnovo;
        in.regisha = regisha;
        in.config = config;
        in.event_time = time;
        in.weekday = 4;
        answers.group = 1;
    }
};

// A plate registered at 09:00 on the event's day, with TEMPOSECUROS.
void plate_at_nine(Fixture& f, int temposecuros) {
    PlateAnswer p;
    p.found = true;
    std::memcpy(p.registered, "1612260900", 10);
    f.answers.plate = p;
    f.in.temposecuros = temposecuros;
}

struct Case {
    const char* name;
    std::function<void(Fixture&)> setup;
    std::string reply;
    uint8_t lookup_status;
};

// Status 1 30h: valid 20h | group allowed 10h. Byte 3: area level 99h (no
// area control releases it). Then block flags, block flags 2, final flags.
const Case kCases[] = {
    {"Allowed", [](Fixture&) {}, std::string("Y\x30\x00\x99\x00\x00\x00", 7), 0},
    // Message date 999999: every day, whatever the count: block flags bit 1
    // and the 32 characters before block flags 2.
    {"PersonMessageEveryDay", [](Fixture& f) { put(f.person, 349, "999999"); },
     std::string("Y\x30\x00\x99\x02", 5) + message32("BEM-VINDA, ANA") + std::string("\x00\x00", 2), 0},
    // The event's date with a count left: shown.
    {"PersonMessageOfTheDay", [](Fixture& f) { put(f.person, 349, "161226"); put(f.person, kMessageCount, "01"); },
     std::string("Y\x30\x00\x99\x02", 5) + message32("BEM-VINDA, ANA") + std::string("\x00\x00", 2), 0},
    {"OutsideTheWindow", [](Fixture& f) { f.answers.window_violation = 1; },
     std::string("Y\x34\x00\x99\x00\x00\x00", 7), 0},
    {"Expired", [](Fixture& f) { f.answers.valid = 0; }, std::string("Y\x10\x00\x99\x00\x00\x00", 7), 0},
    // No group: group bit clear, and the area level is not released.
    {"NoGroup", [](Fixture& f) { f.answers.group = 0; }, std::string("Y\x20\x00\x05\x00\x00\x00", 7), 0},
    // A group outside its window counts as allowed, with status 2 bit 5.
    {"GroupOutsideItsWindow", [](Fixture& f) { f.answers.group = 2; },
     std::string("Y\x30\x20\x99\x00\x00\x00", 7), 0},
    {"GroupsNotChecked", [](Fixture& f) { f.answers.group.reset(); },
     std::string("Y\x30\x00\x99\x00\x00\x00", 7), 0},
    // Area control "1" without TEMPOANTID: the stored level 05.
    {"AreaLevelKept", [](Fixture& f) { put(f.person, kAreaControl, "1"); },
     std::string("Y\x30\x00\x05\x00\x00\x00", 7), 0},
    // Area control "1", TEMPOANTID 10 and the last area passage long ago.
    {"AreaLevelReleased",
     [](Fixture& f) {
         put(f.person, kAreaControl, "1");
         put(f.regisha, 60, "010126080000");
         f.in.tempoantid = 10;
     },
     std::string("Y\x30\x00\x99\x00\x00\x00", 7), 0},
    // Kind "4" 40h, restriction 10h.
    {"KindFourWithRestriction", [](Fixture& f) { put(f.person, kPersonKind, "4"); put(f.person, kRestriction, "1"); },
     std::string("Y\x30\x50\x99\x00\x00\x00", 7), 0},
    // Leave 01/01/2025-31/12/2049 holds the event date: 40h.
    {"OnLeave", [](Fixture& f) { put(f.person, kLeaveCheck, "1"); put(f.person, 305, "010125311249"); },
     std::string("Y\x70\x00\x99\x00\x00\x00", 7), 0},
    // "123456" stored with each digit raised by its place (offset 0): sent
    // packed after block flags bit 0.
    {"Password", [](Fixture& f) { put(f.person, kPassword, "13579;"); f.in.wants_password = true; },
     std::string("Y\x30\x00\x99\x01\x12\x34\x56\x00\x00", 10), 0},
    {"PasswordWithOffset",
     [](Fixture& f) {
         put(f.person, kPassword, "3579;=");
         f.in.password_offset = 2;
         f.in.wants_password = true;
     },
     std::string("Y\x30\x00\x99\x01\x12\x34\x56\x00\x00", 10), 0},
    // Function key permission 2: block flags bits 4-5; a failed lookup is 0.
    {"FunctionKey", [](Fixture& f) { f.answers.function_key = 2; }, std::string("Y\x30\x00\x99\x20\x00\x00", 7), 0},
    {"FunctionKeyFailed", [](Fixture& f) { f.answers.function_key = -1; },
     std::string("Y\x30\x00\x99\x00\x00\x00", 7), 0},
    // Fingerprint matched by the terminal (Regisnovo 14 "2": final flags
    // 04h), duress 08h; the first set (9 bytes at technology 1), then the
    // level as a number.
    {"TemplatesFirstSetWithDuress",
     [](Fixture& f) {
         put(f.person, kTemplateSet1, "ABCDEFGHI");
         f.regisnovo[14] = '2';
         f.in.fingerprint = true;
         f.in.template_flag = 2;
         f.in.lookup_result = 2;
         f.in.template_set_size = 9;
         f.answers.template_level = '3';
     },
     std::string("Y\x30\x00\x99\x04", 5) + "ABCDEFGHI" + std::string("\x03\x00\x0C", 3), 0},
    {"TemplatesBothSets",
     [](Fixture& f) {
         put(f.person, kTemplateSet1, "ABCDEFGHI");
         put(f.person, kTemplateSet2, "abcdefghi");
         f.in.fingerprint = true;
         f.in.lookup_result = 1;
         f.in.template_set_size = 9;
         f.answers.template_level = '1';
     },
     std::string("Y\x30\x00\x99\x0C", 5) + "ABCDEFGHI" "abcdefghi" + std::string("\x01\x00\x00", 3), 0},
    // Situation 8 matched by fingerprint at a fingerprint terminal: status 0.
    {"FingerprintSituation",
     [](Fixture& f) {
         f.config[4] = '1';
         f.person[kSituation] = '8';
         f.regisnovo[14] = '2';
         f.in.lookup_status = 8;
     },
     std::string("Y\x30\x00\x99\x00\x00\x04", 7), 0},
    {"RegisnovoRefuses", [](Fixture& f) { f.regisnovo[13] = '1'; }, std::string("Y\x31\x00\x99\x00\x00\x00", 7), 1},
    // No vehicle of the person: status 2, block flags bit 6.
    {"VehicleNotFound", [](Fixture& f) { f.answers.vehicle = VehicleAnswer{}; },
     std::string("Y\x32\x00\x99\x40\x00\x00", 7), 2},
    // Its validity passed: valid bit cleared, bit 6; blocked: bit 5.
    {"VehicleExpiredAndBlocked", [](Fixture& f) { f.answers.vehicle = VehicleAnswer{true, true, true}; },
     std::string("Y\x10\x00\x99\x60\x00\x00", 7), 0},
    {"VehicleValid", [](Fixture& f) { f.answers.vehicle = VehicleAnswer{true, false, false}; },
     std::string("Y\x30\x00\x99\x00\x00\x00", 7), 0},
    {"PlateNotFound", [](Fixture& f) { f.answers.plate = PlateAnswer{}; },
     std::string("Y\x32\x00\x99\x00\x00\x00", 7), 2},
    // Registered more than TEMPOSECUROS minutes before the event: status 1.
    {"PlateRegisteredTooLongAgo", [](Fixture& f) { plate_at_nine(f, 30); },
     std::string("Y\x31\x00\x99\x00\x00\x00", 7), 1},
    {"PlateRegisteredRecently", [](Fixture& f) { plate_at_nine(f, 90); },
     std::string("Y\x30\x00\x99\x00\x00\x00", 7), 0},
    // The daily message: block flags 2 bit 0, then its 32 characters.
    {"DailyMessage", [](Fixture& f) { f.answers.daily_message = message32("BOM DIA"); },
     std::string("Y\x30\x00\x99\x00\x01", 6) + message32("BOM DIA") + std::string("\x00", 1), 0},
    {"MealMinimum", [](Fixture& f) { f.answers.meal_minimum = true; }, std::string("Y\x30\x00\x99\x80\x00\x00", 7), 0},
    // Block-list mode: SAD blocked without exception 02h, type blocked with
    // its exception 0.
    {"BlockLists",
     [](Fixture& f) {
         f.in.block_list_mode = true;
         f.in.sad_blocked = 1;
         f.in.type_blocked = 1;
         f.in.type_exception = 1;
     },
     std::string("Y\x30\x02\x99\x00\x00\x00", 7), 0},
    // Kind "3", exit, the validity limit's day has begun: final flags 20h.
    {"ValidityEndsToday", [](Fixture& f) { f.in.direction = 1; f.answers.ends_today = true; },
     std::string("Y\x30\x00\x99\x00\x00\x20", 7), 0},
    // A substitute's badge on exit with the substitute's day begun.
    {"SubstituteOnExit",
     [](Fixture& f) {
         f.in.direction = 1;
         f.in.matricula_changed = true;
         f.in.substitute_valid = true;
     },
     std::string("Y\x30\x00\x99\x00\x00\x20", 7), 0},
    // The meal-interval rule on entry with the last exit at 07:00, minimum
    // 30 minutes, maximum 5 hours: respected, final flags 10h.
    {"MealIntervalRespected",
     [](Fixture& f) {
         f.config[11] = '1';
         f.regisnovo[21] = '1';
         put(f.regisnovo, 15, "005030");
         put(f.regisha, 48, "161226070000");
     },
     std::string("Y\x30\x00\x99\x00\x00\x10", 7), 0},
    // A restaurant terminal with no meal window at the event: window and
    // meal violation.
    {"RestaurantWithoutMealWindow", [](Fixture& f) { f.config[0] = '2'; },
     std::string("Y\x34\x01\x99\x00\x00\x00", 7), 0},
};

TEST(RegisteredReply, ExactBytes) {
    for (const Case& c : kCases) {
        Fixture f;
        c.setup(f);
        const RegisteredReply reply = build_registered_reply(f.in, f.answers);
        EXPECT_EQ(reply.bytes, c.reply) << c.name;
        EXPECT_EQ(reply.lookup_status, c.lookup_status) << c.name;
    }
}

// What the reply writes into the person record: the terminal's plants when
// groups are not checked, the released area level, the template level.
TEST(RegisteredReply, PersonRecordWrites) {
    Fixture f;
    f.answers.group.reset();
    f.in.fingerprint = true;
    f.in.lookup_result = 3;
    f.answers.template_level = '5';
    build_registered_reply(f.in, f.answers);
    EXPECT_EQ(std::string(f.person + 23, 8), "99" "002" "001");
    EXPECT_EQ(f.person[kTemplateLevel], '5');

    // An unknown terminal ("~") gives no plants; no group: level kept.
    Fixture g;
    g.config[0] = '~';
    g.answers.group.reset();
    build_registered_reply(g.in, g.answers);
    EXPECT_EQ(std::string(g.person + 23, 8), "99" "      ");
    Fixture h;
    h.answers.group = 0;
    build_registered_reply(h.in, h.answers);
    EXPECT_EQ(std::string(h.person + 23, 2), "05");
}

}  // namespace
}  // namespace tarvo
