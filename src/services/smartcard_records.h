// Smartcards as plain data: the card data held for a person, the fields of a
// card registration "K" and its date-time texts, what a card passage changes
// in the card data and the work-day record, the card record stored for the
// person, the passage log record of a "K" and the cleaning report of an "L".
//
// Nothing here touches the database, the terminal table or the log; the
// card states (services/smartcards.cpp) gather their inputs and pass them in.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "session/passage_records.h"
#include "core/decode.h"

namespace tarvo {

// Where the person lookup puts the card data in the person access record
// (the 81 characters at 519 that the template sets overlay; a "K" looks the
// person up without templates).
namespace card_at {
constexpr int kCounter = 519;        // 2  card counter
constexpr int kControl = 521;        // 10 control date-time DDMMYYhhmm
constexpr int kAddress = 531;        // 15 terminal of the last control update
constexpr int kValue20 = 546;        // 2  value from "K" byte 20
constexpr int kValue18 = 548;        // 2  value from "K" byte 18
constexpr int kMealBand = 550;       // 3  meal band, decimal
constexpr int kMeal = 553;           // 10 meal date-time
constexpr int kStatus = 563;         // 1  status character
constexpr int kGroup = 564;          // 3  terminal group code
constexpr int kWorkDay = 567;        // 1  "1": work-day control for the person
constexpr int kSettings = 568;       // 2  the person's card settings
constexpr int kPresent = 570;        // 1  "1": the person has card data
constexpr int kEnd = 571;
}  // namespace card_at

// Work-day record: the first 60 characters of RegisHA, five 12-character
// fields; the fourth (36) is the start and the fifth (48) the end of the work
// day, each starting with a date-time text.
constexpr int kWorkDayStart = 36;
constexpr int kWorkDayEnd = 48;
constexpr int kWorkDaySize = 60;

constexpr int kCardRecordSize = 62;     // cRegistro
constexpr int kCleaningRecordSize = 53; // cReg of "L"
constexpr int kKMinimum = 21;           // "K" fixed fields
constexpr int kLMinimum = 17;           // "L" fields up to the time

// Update flags.
constexpr int kFlagControl = 1;
constexpr int kFlagMeal = 2;
constexpr int kFlagWorkDay = 4;

// The card data held for a person, as the lookup gives it.
struct CardData {
    char counter[3] = "00";
    char control[11] = "0000000000";
    char address[16] = "               ";
    char value20[3] = "00";
    char value18[3] = "00";
    int meal_band = 0;
    char meal[11] = "0000000000";
    char status = '0';
    char group[4] = "000";
    char work_day = '0';
    char settings[3] = "00";
    bool present = false;
};

// Reads the card data from the person access record (at least card_at::kEnd
// characters).
CardData card_data_from_person(const char* person);

// The fields of a "K" that the card states read (body at least kKMinimum bytes).
struct CardPassage {
    uint8_t exit = 0;          // byte 1 bit 7
    uint8_t time[3] = {};      // bytes 2-4: hour, minute, second, packed
    uint8_t date[3] = {};      // bytes 5-7: day, month, year, packed
    uint8_t counter = 0;       // byte 8, packed
    uint8_t extra = 0;         // byte 10
    uint8_t meal_band = 0;     // byte 17
    uint8_t value18 = 0;
    uint8_t status = 0;        // byte 19; 10 counts as 0
    uint8_t value20 = 0;
};
bool parse_card_passage(const uint8_t* body, size_t len, CardPassage& out);

// DDMMYYhhmm of packed day, month, year and hour, minute; false (out still
// written) when the bytes are not packed digits of a real date and time.
bool card_date_time(const uint8_t date[3], const uint8_t hm[2], char out[11]);
// Chronological order of two DDMMYYhhmm texts: year 50 or less is 20xx,
// above 50 is 19xx. A text that is not ten digits comes before any date.
// Negative, 0 or positive.
int compare_card_date_time(const char* a, const char* b);

// What a card passage changes: the update flags (0: nothing) and, by kind of
// change, the log lines the state writes, in order.
struct CardUpdate {
    int flags = 0;
    char passage[11] = {};      // D
    std::vector<std::string> notes;
};

// The normal form: compares the passage with the card data and work-day
// record and brings them forward. `address` is the terminal's, `group` its
// group code (3 characters: its plant B), `work_day_control` the terminal's setting and
// the person's flag both "1".
CardUpdate card_passage_normal(const CardPassage& k, CardData& card, char* work_day60, bool work_day_control,
                               const char* address, const char* group);
// The status form: only the status character, when the passage is not older
// than the control date-time.
CardUpdate card_passage_status(const CardPassage& k, CardData& card);

// The 62-character card record of at_cont_smartc (and a NUL).
void build_card_record(const char* matricula12, const CardData& card, char out[kCardRecordSize + 1]);

// The cleaning report of an "L" (body at least kLMinimum bytes): the record,
// the expiry flag and the free count.
struct CleaningReport {
    char record[kCleaningRecordSize + 1] = {};
    bool expired = false;
    int free_count = 1;
};
bool parse_cleaning_report(const uint8_t* body, size_t len, const char* address, CleaningReport& out);

// The passage log record of a card passage: the passage record of the
// "K" (the badge's matricula, event code and vehicle from the decoded
// message; time, date, direction and extra byte from the "K"; at `address`,
// online) marked "T", with the seconds in its time (hhmmss at 19).
PassageRecord build_card_passage_record(const CardPassage& k, const DecodedMessage& m, const char* address);

}  // namespace tarvo
