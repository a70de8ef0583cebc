/*
 * Carries the data process through the states that follow a badge's person lookup.
 * post_lookup_dispatch reads the situation code into lookup_status and moves on to the decision,
 * the substitute lookup or an error reply; block-list mode goes through block_list_dispatch
 * instead. The not-found path runs list_check and list_check_step, which retries the list lookup
 * until kRetryLimit. The short replies fill the start of the terminal's data frame and send it.
 * ProcessaRegCadastrado collects inputs from the TerminalRecord, makes the lookups in
 * registered_lookups, builds the reply with build_registered_reply and copies its results back, so
 * every step shares state only through g_terminals[nt].
 */
#include "access/decision.h"

#include <cstring>
#include <string>

#include "access/access_query.h"
#include "access/action_analysis.h"
#include "access/data_messages.h"
#include "access/decision_reply.h"
#include "core/person_record.h"
#include "core/status_codes.h"
#include "session/rules.h"
#include "access/secondary_lookups.h"
#include "biometrics/templates.h"
#include "commands/command_states.h"
#include "core/log.h"
#include "core/params.h"
#include "core/codecs.h"
#include "link/slots.h"
#include "link/worker.h"
#include "services/benefits.h"
#include "services/block_lists.h"

namespace tarvo {

using namespace person_at;

namespace {

// Terminal configuration positions.
char terminal_type(const TerminalRecord& r) { return r.config[config_at::kType]; }
char template_tech(const TerminalRecord& r) { return r.config[config_at::kTemplateTech]; }
const char* plant_b(const TerminalRecord& r) { return r.config + config_at::kPlantB; }
char extra_rule(const TerminalRecord& r) { return r.config[config_at::kExtra]; }
char plate_rule(const TerminalRecord& r) { return r.config[config_at::kPlate]; }
char message_rule(const TerminalRecord& r) { return r.config[config_at::kMessage]; }

// True when validity_compare returns 0 for the event time against the person's stored limit, which
// the callers treat as the validity having passed.
bool validity_passed(int nt) {
    TerminalRecord& r = g_terminals[nt];
    return validity_compare(nt, r.msg.event_time, r.person + kValidity) == 0;
}

// The first 20 bytes cleared, "Y" and the three status bytes of a short reply.
void short_reply(int nt, uint8_t status1, uint8_t status2, uint8_t byte3) {
    TerminalRecord& r = g_terminals[nt];
    // Clears 20 bytes though only 7 are sent, so bytes 4 to 9 start at zero for callers that
    // lengthen the frame.
    std::memset(r.data_frame, 0, 20);
    r.data_frame[0] = 'Y';
    r.data_frame[1] = status1;
    r.data_frame[2] = status2;
    r.data_frame[3] = byte3;
    // Seven bytes: "Y", the three status bytes and three zero bytes.
    r.data_frame_len = 7;
}

// The event time as DDMMYYHHMM.
void event_text(const uint8_t* t, char* out11) {
    // event_time is packed hour, minute, day, month, year: bytes 2 to 4 give DDMMYY and bytes 0
    // and 1 give HHMM, so 14h 30h 25h 12h 23h becomes "2512231430".
    bytes_to_hex(t + 2, 3, out11);
    bytes_to_hex(t, 2, out11 + 6);
    out11[10] = 0;
}

// The group check for one group code (day and auxiliary groups), with the
// validity check's plant count when `plant` is given.
int group_code_check(int nt, const char* code, PlantCount* plant = nullptr) {
    TerminalRecord& r = g_terminals[nt];
    log_line(nt, "Grupo = %c%c%c", code[0], code[1], code[2]);
    uint8_t window[28] = {};
    int sector = 0;
    // With a plant count to fill, the group lookup also counts the plant for the matricula and
    // marks the count as made, so validity_check does not query again.
    if (plant) {
        char plant3[4] = {};
        std::memcpy(plant3, plant_b(r), 3);
        sector = ver_grp_set_with_contplanta(nt, code, window, r.msg.matricula, plant3, plant->limit, &plant->k);
        plant->made = true;
    } else {
        sector = ver_grp_set(nt, code, window);
    }
    // The lookup's sector and 28-byte window are judged against the event time by
    // group_window_result.
    return group_window_result(r.person, sector, window, r.msg.event_time);
}

int terminal_group_check(int nt) {
    TerminalRecord& r = g_terminals[nt];
    log_line(nt, "**************** VERIFICA (MATRICULA X KELVO) ******************");
    char date6[7];
    // Only the date part, DDMMYY, goes to the holiday lookup at the terminal's plant.
    bytes_to_hex(r.msg.event_time + 2, 3, date6);
    date6[6] = 0;
    char plant[4] = {};
    std::memcpy(plant, plant_b(r), 3);
    int holiday = ver_feriado(nt, date6, plant);
    char day[3];
    // When no day code comes from the weekday and the holiday answer, the terminal group result is
    // 0.
    if (!terminal_group_day(holiday, r.msg.weekday, day)) return 0;
    uint8_t window[28] = {};
    char laces[4] = "   ";
    int found = sqlver_matkelvo_tcp(nt, r.msg.matricula, day, window, laces);
    return terminal_group_result(r.person, found, window, laces, r.msg.event_time);
}

}  // namespace

void unscramble_password(const char* stored6, uint8_t* packed3) {
    // Forwards to the offset form using the site's password offset from g_settings.
    unscramble_password(stored6, g_settings.password_offset, packed3);
}

int group_checks(int nt, bool with_terminal_group, const char* aux_log, PlantCount* plant) {
    TerminalRecord& r = g_terminals[nt];
    // The day group code depends on the weekday and on whether today is a holiday.
    const char* code = day_group_code(r.person, r.msg.weekday, r.holiday_today != 0);
    // Only the first group check carries the plant count; the auxiliary groups are checked without
    // it.
    int result = group_code_check(nt, code, plant);
    if (result == 0) {
        log_line(nt, "%s", aux_log);
        result = auxiliary_group_check(nt, r.person, r.msg.event_time,
                                       [nt](const char* c) { return group_code_check(nt, c); });
    }
    // Each later check runs only while the earlier ones found nothing (0), so a 2 from the day
    // group ends the chain.
    if (result == 0 && with_terminal_group) result = terminal_group_check(nt);
    return result;
}

int validity_check(int nt, char* limit_used11, const PlantCount* plant_count) {
    TerminalRecord& r = g_terminals[nt];
    // Starts from the person's own limit, which is replaced only when the plant count k is at
    // least 1.
    std::memcpy(limit_used11, r.person + kValidity, 10);
    limit_used11[10] = 0;
    char plant[4] = {};
    std::memcpy(plant, plant_b(r), 3);
    char limit[11] = "          ";
    int k = 0;
    // A count already made in the first group check is reused instead of a second database round
    // trip.
    if (plant_count && plant_count->made) {
        k = plant_count->k;
        std::memcpy(limit, plant_count->limit, 10);
    } else {
        k = sqlcons_contplanta(nt, r.msg.matricula, plant, limit);
    }
    const uint8_t* t = r.msg.event_time;
    log_line(nt, "k = %d, datahora = %.10s, dta_hra_aux = %02X %02X %02X %02X %02X", k, r.person + kValidity, t[0],
             t[1], t[2], t[3], t[4]);
    // A plant count of 1 or more means the plant's limit governs, so that limit is compared and
    // returned to the caller.
    if (k >= 1) std::memcpy(limit_used11, limit, 10);
    return validity_compare(nt, t, limit_used11);
}

// ---- Post-lookup dispatch and the substitute ----

void post_lookup_dispatch(int nt) {
    TerminalRecord& r = g_terminals[nt];
    DecodedMessage& m = r.msg;
    // Low nibble of the situation character, which for '0' to '9' is the digit, e.g. '4' (34h)
    // gives 4.
    r.lookup_status = static_cast<uint8_t>(r.person[kSituation] & 0x0F);
    // A card badge without a lookup key whose Regisnovo refuses becomes status 1 whatever its
    // situation.
    if (m.lookup_key == 0 && m.card_present == 1 && regisnovo_refuses(r.regisnovo)) r.lookup_status = 1;
    // In block-list mode the situation is judged by block_list_dispatch, and the switch below is
    // not reached.
    if (block_list_mode()) {
        block_list_dispatch(nt);
        return;
    }
    switch (r.lookup_status) {
        case 0: case 1: case 6:
            go(nt, ProcessaRegCadastrado);
            break;
        case 2: case 8:
            // Situations 2 and 8 pass only at a fingerprint terminal that matched the fingerprint
            // itself (Regisnovo rule '2'); situation_status later turns them to 0.
            if (template_tech(r) != '0' && r.regisnovo[regisnovo_at::kFingerprintRule] == '2') {
                go(nt, ProcessaRegCadastrado);
            } else {
                r.lookup_status = 1;
                go(nt, error_reply);
            }
            break;
        case 3:
            r.lookup_status = 1;
            go(nt, error_reply);
            break;
        case 4:
            go(nt, substitute_step);
            break;
        case 7:
            // Situation 7 is accepted as status 0.
            r.lookup_status = 0;
            r.data_retry = 0;
            go(nt, ProcessaRegCadastrado);
            break;
        // Any other code, 5 and 9 to 15 included, is an error with status 1.
        default:
            r.lookup_status = 1;
            r.data_retry = 0;
            go(nt, error_reply);
            break;
    }
}

namespace {

// The substitute's lookup, from the main lookup's found state.
void look_substitute_up(int nt) {
    TerminalRecord& r = g_terminals[nt];
    DecodedMessage& m = r.msg;
    // The substitute's 12-character matricula replaces the badge's, so the lookup and the reply
    // work on the substitute; matricula_orig keeps the badge's for the matricula_changed test.
    std::memcpy(m.matricula, r.person + kSubstitute, 12);
    m.matricula[12] = 0;
    // These slots decide where person_lookup continues: found to substitute_found, not found to
    // the list check, failure to the error reply.
    r.found_slot = substitute_found;
    r.not_found_slot = list_check;
    r.error_slot = error_reply;
    r.data_retry = 0;
    go(nt, person_lookup);
}

}  // namespace

// Block-list mode: the block-list chain, except where the SAD digits of the
// badge decide otherwise (1 and 3 refuse situations above 1, 5 is the
// substitute's badge).
void block_list_dispatch(int nt) {
    TerminalRecord& r = g_terminals[nt];
    // Every badge goes to sad_check unless a case below moves it to another state.
    go(nt, sad_check);
    switch (r.sad_digit) {
        case 1: case 3:
            // SAD digits 1 and 3 refuse any situation above 1.
            if (r.lookup_status > 1) {
                r.lookup_status = 1;
                go(nt, error_reply);
            }
            break;
        case 5:
            r.substitute_valid = 0;
            if (validity_passed(nt)) {
                r.lookup_status = 0;
                go(nt, ProcessaRegCadastrado);
            } else if (r.lookup_status == 4) {
                look_substitute_up(nt);
                // The SAD digits are recomputed from the substitute's matricula that
                // look_substitute_up has just copied in.
                r.sad_digit = sad_digits(r.msg.matricula, sad_place());
            } else {
                r.lookup_status = 1;
                go(nt, error_reply);
            }
            break;
        default:
            break;
    }
}

void substitute_step(int nt) {
    TerminalRecord& r = g_terminals[nt];
    DecodedMessage& m = r.msg;
    // Cleared before the test, so a passed validity leaves no substitute flag set.
    r.substitute_valid = 0;
    if (validity_passed(nt)) {
        r.lookup_status = 0;
        r.data_retry = 0;
        go(nt, expired_substitute_reply);
        return;
    }
    // Records whether the validity limit's day has begun; the reply sets final flag 20h from it on
    // an exit with a changed matricula.
    r.substitute_valid = static_cast<uint8_t>(validity_day_begun(nt, m.event_time, r.person + kValidity));
    m.lookup_key = 0;
    look_substitute_up(nt);
}

void substitute_found(int nt) {
    TerminalRecord& r = g_terminals[nt];
    // The substitute's own situation, now in r.person after the lookup.
    uint8_t s = static_cast<uint8_t>(r.person[kSituation] & 0x0F);
    r.lookup_status = s;
    const bool blocks = block_list_mode();
    if (s == 2 || s == 3 || s == 6) {
        // Situations 2 and 3 become 0 and 1; 6 stays 6 except in block-list mode, where it becomes
        // 4.
        if (s != 6 || blocks) r.lookup_status = static_cast<uint8_t>(s - 2);
        go(nt, blocks ? sad_check : ProcessaRegCadastrado);
    } else if (s == 7 || s == 8) {
        r.lookup_status = 0;
        go(nt, blocks ? sad_check : ProcessaRegCadastrado);
    } else {
        r.lookup_status = 1;
        go(nt, error_reply);
    }
}

// ---- List check ----

void list_check(int nt) {
    TerminalRecord& r = g_terminals[nt];
    // The block-list chain answers with a "Y": only for a badge, never for a
    // registration notice, which must still be acknowledged and recorded.
    if (block_list_mode() && r.msg.last_ident == 'V') {
        r.data_retry = 0;
        go(nt, sad_check);
        return;
    }
    go(nt, list_check_step);
}

void list_check_step(int nt) {
    TerminalRecord& r = g_terminals[nt];
    // An "I" notice continues to its own not-registered state; any other message gets the short
    // not-registered reply.
    void (*next)(int) = r.msg.last_ident == 'I' ? notice_not_registered : not_registered_reply;
    // After kRetryLimit failed attempts the status code is set, and AvisaCpbb is given the
    // list-check-failed notice with warm_start as the state that follows.
    if (r.data_retry >= kRetryLimit) {
        r.data_retry = 0;
        r.status_code = status::kListCheckFailed;
        AvisaCpbb(notice::kListCheckFailed, warm_start, nt, true);
        return;
    }
    // rc 0 means the matricula is on the list; otherwise kNotFound is taken as absence, and any
    // other result is counted in data_retry for another attempt.
    int rc = cons_lista_branca(nt, r.msg.matricula);
    if (rc == 0) {
        r.list_flag = 1;
        r.data_retry = 0;
        go(nt, next);
    } else if (r.lookup_result == lookup::kNotFound) {
        r.data_retry = 0;
        go(nt, next);
    } else {
        ++r.data_retry;
    }
}

// ---- Short replies ----

void not_registered_reply(int nt) {
    TerminalRecord& r = g_terminals[nt];
    // The first byte is 30h + 8 × flag + status: 38h for a listed person, 32h otherwise.
    r.lookup_status = r.list_flag ? 0 : 2;
    short_reply(nt, static_cast<uint8_t>(r.list_flag * 8 + 0x30 + r.lookup_status), 0, 0x99);
    send_reply(nt, PrepRecAcaoKelvo);
}

void error_reply(int nt) {
    TerminalRecord& r = g_terminals[nt];
    // Status byte 1 is the bare lookup status, e.g. 1 for the refusals above.
    short_reply(nt, r.lookup_status, 0, 0);
    send_reply(nt, PrepRecAcaoKelvo);
}

void fingerprint_not_recognised(int nt) {
    TerminalRecord& r = g_terminals[nt];
    const DecodedMessage& m = r.msg;
    log_line(nt, "em processa_reg_dignaorec, pg->searchtempl = %d", m.searchtempl);
    // Status 32h; byte 2 is 08h when a template search was made (searchtempl ≥ 0), while a
    // negative searchtempl sets byte 6 to 80h instead.
    short_reply(nt, 0x32, m.searchtempl >= 0 ? 0x08 : 0x00, 0);
    if (m.searchtempl < 0) {
        r.data_frame[6] = 0x80;
        log_line(nt, "byte S4= %02X", r.data_frame[6]);
    }
    if (m.wants_password) {
        // A password request sets bit 0 of byte 4 and adds three bytes, which are zero from
        // short_reply's clearing.
        r.data_frame[4] |= 0x01;
        r.data_frame_len += 3;
    }
    send_reply(nt, PrepRecAcaoKelvo);
}

void expired_substitute_reply(int nt) {
    // Status 10h alone marks a substitute whose validity has passed.
    short_reply(nt, 0x10, 0, 0);
    send_reply(nt, PrepRecAcaoKelvo);
}

// ---- The decision ----

namespace {

// The reply's inputs: the terminal's records, the decoded badge, the settings.
RegisteredInput registered_input(int nt) {
    TerminalRecord& r = g_terminals[nt];
    const DecodedMessage& m = r.msg;
    RegisteredInput in;
    in.person = r.person;
    in.regisnovo = r.regisnovo;
    in.regisha = r.regisha;
    in.config = r.config;
    in.event_time = m.event_time;
    in.weekday = m.weekday;
    in.direction = m.direction;
    in.break_check = m.break_check != 0;
    in.wants_password = m.wants_password != 0;
    in.fingerprint = m.fingerprint != 0;
    in.template_flag = m.template_flag;
    // The matricula differs from the badge's original after look_substitute_up has copied a
    // substitute's in.
    in.matricula_changed = std::memcmp(m.matricula, m.matricula_orig, 12) != 0;
    in.substitute_valid = r.substitute_valid != 0;
    in.lookup_status = r.lookup_status;
    in.list_flag = r.list_flag;
    in.lookup_result = r.lookup_result;
    in.template_set_size = template_set_size(template_tech(r));
    in.block_list_mode = block_list_mode();
    in.sad_blocked = r.sad_blocked;
    in.sad_exception = r.sad_exception;
    in.type_blocked = r.type_blocked;
    in.type_exception = r.type_exception;
    in.password_offset = g_settings.password_offset;
    in.tempoantid = g_settings.tempoantid;
    in.temposecuros = g_settings.temposecuros;
    return in;
}

// The lookups of the decision, in their order, each made only where the
// reply reads its answer; with them the rules that write log lines (the rest
// between work days, the validity dates), so that the lines keep their order.
RegisteredAnswers registered_lookups(int nt, const RegisteredInput& in) {
    TerminalRecord& r = g_terminals[nt];
    const DecodedMessage& m = r.msg;
    const char* person = r.person;
    const uint8_t* t = in.event_time;
    RegisteredAnswers a;
    char when[11];
    event_text(t, when);

    // Time window (the rest rule logs), or the restaurant's minimum meal time.
    r.matched = MatchedWindow{};
    if (terminal_type(r) != kTypeRestaurant) {
        a.window_violation = time_window_violation(nt, r.person, r.regisnovo, r.regisha, t, in.direction,
                                                   terminal_type(r), extra_rule(r), &r.matched);
    } else if (restaurant_rules(in).ask_minimum_time) {
        // The meal minimum holds when lim_min_tempo answers 0, which the reply turns into flag
        // 80h.
        a.meal_minimum = lim_min_tempo(nt, m.matricula, when, 0) == 0;
    }

    // Groups. When the validity is checked too, its plant count goes to the
    // database with the first group check: both are lookups that need only
    // the person record and the terminal's configuration.
    PlantCount plant_count;
    // Read before the group checks so the plant count can travel with the first of them.
    const bool validity_checked = person[kValidityCheck] != '0';
    if (person[kGroupCheck] != '0')
        a.group = group_checks(nt, true, "  *********  VOU PARA VER_GRUPOS_AUX ********",
                               validity_checked ? &plant_count : nullptr);

    // Validity, and for kind "3" on exit whether its limit's day has begun.
    char limit[11];
    std::memcpy(limit, person + kValidity, 10);
    limit[10] = 0;
    // Without the validity check a.valid stays 1 and limit stays the person's own.
    if (validity_checked) a.valid = validity_check(nt, limit, &plant_count);
    // ends_today uses the limit that validity_check actually compared, which may be the plant's.
    if (person[kPersonKind] == '3' && a.valid && in.direction == 1)
        a.ends_today = validity_day_begun(nt, t, limit) != 0;

    // Template level, function key.
    if (m.fingerprint && r.lookup_result != 4) {
        a.template_level = ident_nivel_templ(nt, template_tech(r));
        log_line(nt, "vai enviar templates");
    }
    // 0xFF marks a badge without a function key.
    if (m.function_key != 0xFF) a.function_key = ver_fncmat(nt, m.matricula, m.function_key);

    // Vehicle, plate and daily message, each while the status stays 0.
    uint8_t status = situation_status(in);
    // status starts as situation_status and is updated after each answer, so a non-zero status
    // skips the later lookups.
    if (m.vehicle_present && status == 0) {
        // Start values of the limit and the block flag handed to proc_mat_veic.
        char validity[11] = "          ";
        char blocked = '0';
        VehicleAnswer v;
        v.found = proc_mat_veic(nt, m.matricula, m.vehicle_id, validity, &blocked) >= 1;
        if (v.found) {
            // validity_compare 0 means the vehicle's limit has passed at the event.
            v.expired = validity_compare(nt, t, validity) == 0;
            v.blocked = blocked == '1';
        }
        status = status_after_vehicle(status, v);
        a.vehicle = v;
    }
    if (direction_rule_applies(plate_rule(r), in.direction) && status == 0) {
        PlateAnswer p;
        char plate[16] = {};
        p.found = sqlver_matplaca(nt, m.matricula, p.registered, plate) >= 1;
        status = status_after_plate(status, p, in);
        a.plate = p;
    }
    if (direction_rule_applies(message_rule(r), in.direction) && status == 0) {
        char message[41] = {};
        // when + 6 is the HHMM part of the event text; only the first 32 of the 41 bytes become
        // the message.
        if (sqlver_matbmens(nt, m.matricula, when + 6, message) > 0) a.daily_message = std::string(message, 32);
    }
    return a;
}

}  // namespace

// The inputs are captured before the lookups and the lookups made before the build, and the record
// is updated only once the reply is built.
void ProcessaRegCadastrado(int nt) {
    TerminalRecord& r = g_terminals[nt];
    log_line(nt, "ProcessaRegCadastrado");
    const RegisteredInput in = registered_input(nt);
    const RegisteredAnswers answers = registered_lookups(nt, in);
    const RegisteredReply reply = build_registered_reply(in, answers);
    r.lookup_status = reply.lookup_status;
    r.msg.break_check = reply.break_check;
    r.message_count = reply.message_count;
    r.message_shown = reply.message_shown;
    r.meal_first = reply.meal_first;
    if (reply.restaurant) {
        // Meal window and count are written only at a restaurant terminal; elsewhere the record
        // keeps its values.
        r.meal_window = reply.meal_window;
        r.meals_allowed = reply.meals_allowed;
    }
    r.meal_interval = reply.meal_interval;
    // The substitute flag is used by this reply and cleared for the next badge.
    r.substitute_valid = 0;

    // The frame, sent with the reply timer running.
    std::memset(r.data_frame, 0, 8);
    std::memcpy(r.data_frame, reply.bytes.data(), reply.bytes.size());
    r.data_frame_len = static_cast<int>(reply.bytes.size());
    send_reply(nt, PrepRecAcaoKelvo);
    log_line(nt, "processa_reg_cadastrado......Num Reg %d", r.lookup_result);
}

}  // namespace tarvo
