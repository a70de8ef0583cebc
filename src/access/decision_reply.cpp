/*
 * Pure rules that turn a registered person's records, the terminal's configuration and the lookup
 * answers into the "Y" reply bytes. The helpers for refusal, direction rules, situation status and
 * the vehicle and plate status are also used by decision.cpp, so the lookups there and the reply
 * here agree on when the status stays 0. build_registered_reply walks its numbered steps in order,
 * building status bytes 1 and 2 and the three flag bytes while it appends the optional fields, and
 * writes the flag bytes into their reserved places last. It also writes some decided values, such
 * as plants, area level and template level, back into the person record.
 */
#include "access/decision_reply.h"

#include <cstring>

#include "core/person_record.h"
#include "session/rules.h"
#include "core/codecs.h"

namespace tarvo {

using namespace person_at;

namespace {

// Two decimal digits as one packed byte ("99" is 99h).
uint8_t packed_digits(const char* two) {
    // The low nibble of each character, so '2' and '3' give 23h.
    return static_cast<uint8_t>(((two[0] - '0') & 0x0F) << 4 | ((two[1] - '0') & 0x0F));
}

bool fingerprint_terminal(const RegisteredInput& in) { return in.config[config_at::kTemplateTech] != '0'; }

// Regisnovo position 14: how the fingerprint was matched ("2" by the terminal).
char fingerprint_match(const RegisteredInput& in) { return in.regisnovo[regisnovo_at::kFingerprintRule]; }

}  // namespace

// Accepts both the character '1' and the byte value 1.
bool regisnovo_refuses(const char* regisnovo) { return regisnovo[regisnovo_at::kRefuses] == 1 || regisnovo[regisnovo_at::kRefuses] == '1'; }

bool direction_rule_applies(char rule, int direction) {
    // E.g. rule '1' with direction 1, an exit, does not apply, while '3' covers both directions.
    return rule == '3' || (rule == '1' && direction == 0) || (rule == '2' && direction == 1);
}

void unscramble_password(const char* stored6, int offset, uint8_t* packed3) {
    for (int k = 0; k < 3; ++k) {
        // Each stored character is raised by its position and the offset: with offset 3 and "47…",
        // '4' − 0 − 3 − '0' = 1 and '7' − 1 − 3 − '0' = 3, so the first byte is 13h.
        int hi = static_cast<unsigned char>(stored6[2 * k]) - 2 * k - offset - '0';
        int lo = static_cast<unsigned char>(stored6[2 * k + 1]) - (2 * k + 1) - offset - '0';
        packed3[k] = static_cast<uint8_t>((hi & 0x0F) << 4 | (lo & 0x0F));
    }
}

RestaurantRules restaurant_rules(const RegisteredInput& in) {
    RestaurantRules out;
    // The meal window is chosen from the event's minute of the day.
    out.window = meal_window_index(in.person, event_minute_of_day(in.event_time));
    MealDecision d = meal_mode_rule(in.person, in.event_time, out.window, in.direction);
    out.violation = d.violation;
    out.first_meal = d.first_meal;
    out.meals_allowed = d.meals_allowed;
    out.ask_minimum_time = d.ask_minimum_time;
    return out;
}

uint8_t situation_status(const RegisteredInput& in) {
    uint8_t status = in.lookup_status;
    const char s = in.person[kSituation];
    // The refusal test comes last, so a refusing Regisnovo gives 1 even for a matched fingerprint
    // situation.
    if (fingerprint_terminal(in) && fingerprint_match(in) == '2' && (s == '2' || s == '7' || s == '8')) status = 0;
    if (regisnovo_refuses(in.regisnovo)) status = 1;
    return status;
}

// A missing vehicle gives 2; a found one keeps the status, because expiry and block go into flags
// instead.
uint8_t status_after_vehicle(uint8_t status, const VehicleAnswer& v) { return v.found ? status : 2; }

uint8_t status_after_plate(uint8_t status, const PlateAnswer& p, const RegisteredInput& in) {
    if (!p.found) return 2;
    return plate_age_rule(p.registered, in.event_time, in.temposecuros) ? 1 : status;
}

RegisteredReply build_registered_reply(const RegisteredInput& in, const RegisteredAnswers& a) {
    RegisteredReply out;
    char* person = in.person;
    const char* config = in.config;
    const uint8_t* t = in.event_time;
    const int direction = in.direction;
    const char type = config[config_at::kType];
    const char break_entry = config[config_at::kBreakEntry];
    const char break_exit = config[config_at::kBreakExit];
    // Two-digit count of remaining person messages, read from the record.
    out.message_count = static_cast<uint8_t>(two_digits_to_int(person + kMessageCount));
    const bool kind_special = person[kPersonKind] == '4';

    // 1. Break interval.
    uint8_t brk = 0;
    // The break is evaluated only with person rule '1', a badge that asks for it, a weekday, and
    // terminal break rules that cover the direction.
    if (person[kBreakRule] == '1' && in.break_check && in.weekday != 0 &&
        break_rules_apply(break_entry, break_exit, direction))
        brk = break_evaluation(person, in.regisha, t, direction, break_entry, break_exit);
    out.break_check = brk;
    // A violation needs all four bits 02h to 10h, e.g. 1Eh or 1Fh but not 0Eh.
    const bool break_violation = (brk & 0x1E) == 0x1E;

    // 2-4. Time window, or the meal windows at a restaurant terminal.
    int window_violation = a.window_violation, meal_violation = 0;
    if (type == kTypeRestaurant) {
        RestaurantRules meal = restaurant_rules(in);
        out.restaurant = true;
        out.meal_window = static_cast<uint8_t>(meal.window);
        out.meal_first = static_cast<uint8_t>(meal.first_meal);
        out.meals_allowed = static_cast<uint8_t>(meal.meals_allowed);
        // At a restaurant the window bit means no meal window at the event, replacing the
        // time-window answer.
        window_violation = meal.window == kNoMealWindow ? 1 : 0;
        meal_violation = meal.violation;
    }

    // 5. Leave.
    int on_leave = person[kLeaveCheck] != '0' ? leave_check(person, t) : 0;

    // 6. Groups: without the check, the terminal's plants.
    int group_ok = 1, group_outside = 0;
    // Without a group check group_ok stays 1, and the terminal's plant codes are written into the
    // person's passage group and plant unless the terminal type is unknown.
    if (!a.group) {
        if (type != kTypeUnknown) {
            std::memcpy(person + kPassageGroup, config + config_at::kPlantA, kGroupSize);
            std::memcpy(person + kPassagePlant, config + config_at::kPlantB, kGroupSize);
        }
    } else if (*a.group == 2) {
        group_outside = 1;
    } else {
        group_ok = *a.group;
    }

    // 7. Validity.
    const int valid = a.valid;

    // 8. Area level.
    if (group_ok) {
        if (person[kAreaControl] == '0') {
            std::memcpy(person + kAreaLevel, "99", 2);
        } else if (person[kAreaControl] == '1' && in.tempoantid != 0 &&
                   area_level_release(in.regisha, t, in.tempoantid)) {
            std::memcpy(person + kAreaLevel, "99", 2);
        }
    }

    // 9-10. Restriction; fingerprint situations; refusal.
    const int restriction = person[kRestriction] == '1';
    uint8_t status = situation_status(in);

    // 11-13. Status bytes and the area level.
    uint8_t status1 = static_cast<uint8_t>((break_violation ? 0x80 : 0) | on_leave << 6 | valid << 5 |
                                           (group_ok & 1) << 4 | in.list_flag << 3 | window_violation << 2 |
                                           status);
    int block_bits = 0;
    if (in.block_list_mode)
        block_bits = (in.sad_blocked ^ in.sad_exception) << 1 | (in.type_blocked ^ in.type_exception) << 2;
    uint8_t status2 = static_cast<uint8_t>((kind_special ? 0x40 : 0) | group_outside << 5 | restriction << 4 |
                                           block_bits | meal_violation);
    std::string& f = out.bytes;
    f.assign(5, '\0');
    f[0] = 'Y';
    f[3] = static_cast<char>(packed_digits(person + kAreaLevel));
    uint8_t flags = 0;

    // 14. Password.
    if (in.wants_password) {
        flags |= 0x01;
        uint8_t packed[3];
        unscramble_password(person + kPassword, in.password_offset, packed);
        f.append(reinterpret_cast<const char*>(packed), 3);
    }

    // 15. Person message.
    int c = message_date_rule(person, t);
    // message_date_rule 0 or 2 shows the person message only while the count is above 0; 3 shows
    // it without marking it shown.
    if (((c == 0 || c == 2) && out.message_count > 0) || c == 3) {
        if (c != 3) out.message_shown = 1;
        flags |= 0x02;
        f.append(person + kMessageText, 32);
    }

    // 16. Templates.
    if (a.template_level) {
        person[kTemplateLevel] = *a.template_level;
        const size_t n = static_cast<size_t>(in.template_set_size);
        // lookup_result 1 sends both sets, 2 only the first, 3 only the second.
        if (in.lookup_result == 1 || in.lookup_result == 2) {
            flags |= 0x04;
            f.append(person + kTemplateSet1, n);
        }
        if (in.lookup_result == 1 || in.lookup_result == 3) {
            flags |= 0x08;
            f.append(person + kTemplateSet2, n);
        }
        // The template level follows the sets as a binary digit, '2' becoming 2.
        f += static_cast<char>(person[kTemplateLevel] - '0');
    }

    // 17. Function key.
    if (a.function_key) {
        // Negative ver_fncmat answers count as 0, and bits 4 and 5 carry the low two bits.
        int p = *a.function_key < 0 ? 0 : *a.function_key;
        flags |= static_cast<uint8_t>((p & 3) << 4);
    }

    // 18. Vehicle.
    if (a.vehicle) {
        // The vehicle answer, taken only while the status was 0, updates it the same way as during
        // the lookups.
        status = status_after_vehicle(status, *a.vehicle);
        if (!a.vehicle->found) {
            // A missing vehicle sets status bit 2 directly, since status1's low bits are already
            // filled.
            status1 |= 2;
            flags |= 0x40;
        } else {
            if (a.vehicle->expired) {
                // An expired vehicle clears the valid bit 20h.
                status1 &= static_cast<uint8_t>(~0x20);
                flags |= 0x40;
            }
            if (a.vehicle->blocked) flags |= 0x20;
        }
    }

    // 19. Plate.
    if (a.plate) {
        // Asked only while the status is 0: its bits are what it became.
        status = status_after_plate(status, *a.plate, in);
        status1 |= status;
    }

    // 20-21. Meal minimum; the daily message after block flags 2.
    if (a.meal_minimum) flags |= 0x80;
    uint8_t flags2 = 0;
    const size_t flags2_at = f.size();
    // Block flags 2 gets a reserved byte now and its value at the end.
    f += '\0';
    if (a.daily_message) {
        flags2 |= 0x01;
        std::string text = *a.daily_message;
        // Padded with zeros or cut to exactly 32 bytes.
        text.resize(32, '\0');
        f += text;
    }

    // 22. Final flags.
    uint8_t final_flags = static_cast<uint8_t>(((fingerprint_match(in) - '0') & 3) << 1);
    if (in.fingerprint && in.template_flag == 2) final_flags |= 0x08;
    if (meal_interval_rule_applies(config[config_at::kRest], in.regisnovo)) {
        out.meal_interval = meal_interval_rule(in.regisnovo, in.regisha, t, direction);
        // Flag 10h is set only when the low three bits of the meal interval result are all set.
        if ((out.meal_interval & 7) == 7) final_flags |= 0x10;
    }
    if (a.ends_today || (direction == 1 && in.matricula_changed && in.substitute_valid)) final_flags |= 0x20;

    // 23. The frame.
    f[1] = static_cast<char>(status1);
    f[2] = static_cast<char>(status2);
    f[4] = static_cast<char>(flags);
    f[flags2_at] = static_cast<char>(flags2);
    f += static_cast<char>(final_flags);
    // The returned status includes the vehicle and plate updates.
    out.lookup_status = status;
    return out;
}

}  // namespace tarvo
