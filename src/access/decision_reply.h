// The "Y" reply to a registered person as plain data: the rules at the event
// time applied to the person's records and the terminal's configuration,
// with the answers of the lookups (and of the rules that write log lines)
// given as parameters. ProcessaRegCadastrado (access/decision.cpp) makes the
// lookups, builds the reply here and sends it.
//
// Nothing here touches the database, the terminal table, the settings or the
// log.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace tarvo {

// Regisnovo position 13 refuses: "1" from the database, 1 from a card lookup.
bool regisnovo_refuses(const char* regisnovo);
// Whether a direction rule ("1" entry, "2" exit, "3" both) covers the direction.
bool direction_rule_applies(char rule, int direction);
// The stored password unscrambled into six digits' three packed bytes:
// digit k less k and the site's offset (PASSWORD offset setting).
void unscramble_password(const char* stored6, int offset, uint8_t* packed3);

// The records and the badge the reply is built from.
struct RegisteredInput {
    // The person access record. The reply writes into it what the decision
    // fixes: the terminal's plants at 25 and 28 when groups are not checked,
    // area level "99" (at 23) when it is released, and the template level.
    char* person = nullptr;
    const char* regisnovo = nullptr;
    const char* regisha = nullptr;
    const char* config = nullptr;          // the terminal's configuration string
    const uint8_t* event_time = nullptr;   // packed hour, minute, day, month, year
    int weekday = 0;                       // 1 Sunday .. 7; 0 none
    int direction = 0;                     // 0 entry, 1 exit
    bool break_check = false;              // the badge asks for the break check
    bool wants_password = false;
    bool fingerprint = false;
    uint8_t template_flag = 0;             // 2: the duress template matched
    bool matricula_changed = false;        // a substitute's badge
    bool substitute_valid = false;         // the substitute's validity day has begun
    uint8_t lookup_status = 0;             // from the situation code
    uint8_t list_flag = 0;
    int lookup_result = 0;                 // template sets: 1 both, 2 first, 3 second, 4 none
    int template_set_size = 0;             // bytes of one set for the terminal's technology
    // Block-list mode, with the SAD and type answers of the block lists.
    bool block_list_mode = false;
    uint8_t sad_blocked = 0, sad_exception = 0, type_blocked = 0, type_exception = 0;
    // Settings.
    int password_offset = 0;
    int tempoantid = 0;      // area-level release, minutes
    int temposecuros = 0;    // plate age, minutes
};

// The restaurant terminal's meal windows at the event: the window index
// (kNoMealWindow for none) and what the meal control mode decides.
struct RestaurantRules {
    int window = 0;
    int violation = 0;
    int first_meal = 0;
    int meals_allowed = 0;
    int ask_minimum_time = 0;   // lim_min_tempo is asked
};
RestaurantRules restaurant_rules(const RegisteredInput& in);

// The lookup status once the person's situation is read: a fingerprint
// situation (2, 7, 8) with the fingerprint matched at a fingerprint terminal
// is 0; Regisnovo refusing is 1.
uint8_t situation_status(const RegisteredInput& in);

// proc_mat_veic's answer: the vehicle is the person's, its validity at the
// event (validity_compare on its limit) and its block.
struct VehicleAnswer {
    bool found = false;      // result at least 1
    bool expired = false;    // its validity has passed at the event
    bool blocked = false;    // blocked "1"
};
// sqlver_matplaca's answer: a plate registered for the person, and when.
struct PlateAnswer {
    bool found = false;      // result at least 1
    char registered[11] = "          ";   // DDMMYYHHMM
};
// The lookup status after each answer: no vehicle or no plate 2, a plate
// registered more than TEMPOSECUROS minutes before the event 1, otherwise as
// it was.
uint8_t status_after_vehicle(uint8_t status, const VehicleAnswer& v);
uint8_t status_after_plate(uint8_t status, const PlateAnswer& p, const RegisteredInput& in);

// What the lookups answered (and the rules that write log lines decided).
// An optional answer is absent when the lookup was not made.
struct RegisteredAnswers {
    // At a terminal that is not a restaurant: time_window_violation.
    int window_violation = 0;
    // At a restaurant terminal, when asked: lim_min_tempo answered 0.
    bool meal_minimum = false;
    // group_checks, when the person's groups are checked: 0 none, 1
    // allowed, 2 found but outside its window.
    std::optional<int> group;
    // validity_check, when the person's validity is checked: 1 valid.
    int valid = 1;
    // Person kind "3", valid, on exit: the validity limit's day has begun.
    bool ends_today = false;
    // ident_nivel_templ, when the templates go out (fingerprint, some set).
    std::optional<char> template_level;
    // ver_fncmat, when the badge has a function key.
    std::optional<int> function_key;
    // When the badge has a vehicle and the status is 0.
    std::optional<VehicleAnswer> vehicle;
    // When the plate rule covers the direction and the status is 0.
    std::optional<PlateAnswer> plate;
    // When the message rule covers the direction and the status is 0:
    // sqlver_matbmens found a message (its 32 characters).
    std::optional<std::string> daily_message;
};

// The "Y" reply and what the decision leaves in the terminal's record.
struct RegisteredReply {
    std::string bytes;               // the whole "Y" body
    uint8_t lookup_status = 0;
    uint8_t break_check = 0;         // the break evaluation bits
    uint8_t message_count = 0;
    uint8_t message_shown = 0;
    uint8_t meal_first = 0;
    bool restaurant = false;         // meal_window and meals_allowed were decided
    uint8_t meal_window = 0;
    uint8_t meals_allowed = 0;
    uint8_t meal_interval = 0;       // 0 when the rule does not apply
};

// The reply: status byte 1 (break violation 80h, leave 40h, valid 20h, group
// 10h, list 08h, window 04h, lookup status), status byte 2 (kind "4" 40h,
// group outside its window 20h, restriction 10h, block bits, meal violation),
// the area level packed, block flags, then as flagged the password (3), the
// person message (32), the template sets and level, block flags 2 with the
// daily message (32), and the final flags.
RegisteredReply build_registered_reply(const RegisteredInput& in, const RegisteredAnswers& a);

}  // namespace tarvo
