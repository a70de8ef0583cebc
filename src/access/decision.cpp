#include "access/decision.h"

#include <cstring>

#include "access/access_query.h"
#include "access/action_analysis.h"
#include "access/data_messages.h"
#include "access/person_record.h"
#include "access/rules.h"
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
char terminal_type(const TerminalRecord& r) { return r.config[0]; }
const char* plant_a(const TerminalRecord& r) { return r.config + 1; }
char template_tech(const TerminalRecord& r) { return r.config[4]; }
const char* plant_b(const TerminalRecord& r) { return r.config + 5; }
char break_rule_entry(const TerminalRecord& r) { return r.config[9]; }
char break_rule_exit(const TerminalRecord& r) { return r.config[10]; }
char rest_rule(const TerminalRecord& r) { return r.config[11]; }
char extra_rule(const TerminalRecord& r) { return r.config[12]; }
char plate_rule(const TerminalRecord& r) { return r.config[18]; }
char message_rule(const TerminalRecord& r) { return r.config[19]; }

Worker& worker(int nt) { return g_workers[nt]; }

// Regisnovo position 13 refuses: "1" from the database, 1 from a card lookup.
bool regisnovo_refuses(const TerminalRecord& r) { return r.regisnovo[13] == 1 || r.regisnovo[13] == '1'; }

bool validity_passed(int nt) {
    TerminalRecord& r = g_terminals[nt];
    return validity_compare(nt, r.msg.event_time, r.person + kValidity) == 0;
}

void go(int nt, void (*state)(int)) { worker(nt).data.handler = state; }

// The first 20 bytes cleared, "Y" and the three status bytes of a short reply.
void short_reply(int nt, uint8_t status1, uint8_t status2, uint8_t byte3) {
    TerminalRecord& r = g_terminals[nt];
    std::memset(r.data_frame, 0, 20);
    r.data_frame[0] = 'Y';
    r.data_frame[1] = status1;
    r.data_frame[2] = status2;
    r.data_frame[3] = byte3;
    r.data_frame_len = 7;
}

// The event time as DDMMYYHHMM.
void event_text(const uint8_t* t, char* out11) {
    bytes_to_hex(t + 2, 3, out11);
    bytes_to_hex(t, 2, out11 + 6);
    out11[10] = 0;
}

// Two decimal digits as one packed byte ("99" is 99h).
uint8_t packed_digits(const char* two) {
    return static_cast<uint8_t>(((two[0] - '0') & 0x0F) << 4 | ((two[1] - '0') & 0x0F));
}

// The group check for one group code (day and auxiliary groups), with the
// validity check's plant count when `plant` is given.
int group_code_check(int nt, const char* code, PlantCount* plant = nullptr) {
    TerminalRecord& r = g_terminals[nt];
    log_line(nt, "Grupo = %c%c%c", code[0], code[1], code[2]);
    uint8_t window[28] = {};
    int sector = 0;
    if (plant) {
        char plant3[4] = {};
        std::memcpy(plant3, plant_b(r), 3);
        sector = ver_grp_set_with_contplanta(nt, code, window, r.msg.matricula, plant3, plant->limit, &plant->k);
        plant->made = true;
    } else {
        sector = ver_grp_set(nt, code, window);
    }
    return group_window_result(r.person, sector, window, r.msg.event_time);
}

int terminal_group_check(int nt) {
    TerminalRecord& r = g_terminals[nt];
    log_line(nt, "**************** VERIFICA (MATRICULA X KELVO) ******************");
    char date6[7];
    bytes_to_hex(r.msg.event_time + 2, 3, date6);
    date6[6] = 0;
    char plant[4] = {};
    std::memcpy(plant, plant_b(r), 3);
    int holiday = ver_feriado(nt, date6, plant);
    char day[3];
    if (!terminal_group_day(holiday, r.msg.weekday, day)) return 0;
    uint8_t window[28] = {};
    char laces[4] = "   ";
    int found = sqlver_matkelvo_tcp(nt, r.msg.matricula, day, window, laces);
    return terminal_group_result(r.person, found, window, laces, r.msg.event_time);
}

}  // namespace

bool direction_rule_applies(char rule, int direction) {
    return rule == '3' || (rule == '1' && direction == 0) || (rule == '2' && direction == 1);
}

void unscramble_password(const char* stored6, uint8_t* packed3) {
    int offset = g_settings.password_offset;
    for (int k = 0; k < 3; ++k) {
        int hi = static_cast<unsigned char>(stored6[2 * k]) - 2 * k - offset - '0';
        int lo = static_cast<unsigned char>(stored6[2 * k + 1]) - (2 * k + 1) - offset - '0';
        packed3[k] = static_cast<uint8_t>((hi & 0x0F) << 4 | (lo & 0x0F));
    }
}

void start_reply_timer(int nt, int seconds) {
    if (seconds <= 0) seconds = g_commands[nt].command_timeout;
    start_timeout(nt, nt, seconds, reply_timeout);
}

void send_reply(int nt, void (*after)(int nt)) {
    g_terminals[nt].after_send = after;
    start_reply_timer(nt);
    go(nt, send_data_frame);
}

int group_checks(int nt, bool with_terminal_group, const char* aux_log, PlantCount* plant) {
    TerminalRecord& r = g_terminals[nt];
    const char* code = day_group_code(r.person, r.msg.weekday, r.holiday_today != 0);
    int result = group_code_check(nt, code, plant);
    if (result == 0) {
        log_line(nt, "%s", aux_log);
        result = auxiliary_group_check(nt, r.person, r.msg.event_time,
                                       [nt](const char* c) { return group_code_check(nt, c); });
    }
    if (result == 0 && with_terminal_group) result = terminal_group_check(nt);
    return result;
}

int validity_check(int nt, char* limit_used11, const PlantCount* plant_count) {
    TerminalRecord& r = g_terminals[nt];
    std::memcpy(limit_used11, r.person + kValidity, 10);
    limit_used11[10] = 0;
    char plant[4] = {};
    std::memcpy(plant, plant_b(r), 3);
    char limit[11] = "          ";
    int k = 0;
    if (plant_count && plant_count->made) {
        k = plant_count->k;
        std::memcpy(limit, plant_count->limit, 10);
    } else {
        k = sqlcons_contplanta(nt, r.msg.matricula, plant, limit);
    }
    const uint8_t* t = r.msg.event_time;
    log_line(nt, "k = %d, datahora = %.10s, dta_hra_aux = %02X %02X %02X %02X %02X", k, r.person + kValidity, t[0],
             t[1], t[2], t[3], t[4]);
    if (k >= 1) std::memcpy(limit_used11, limit, 10);
    return validity_compare(nt, t, limit_used11);
}

// ---- Post-lookup dispatch and the substitute ----

void post_lookup_dispatch(int nt) {
    TerminalRecord& r = g_terminals[nt];
    DecodedMessage& m = r.msg;
    r.lookup_status = static_cast<uint8_t>(r.person[kSituation] & 0x0F);
    if (m.lookup_key == 0 && m.card_present == 1 && regisnovo_refuses(r)) r.lookup_status = 1;
    if (block_list_mode()) {
        block_list_dispatch(nt);
        return;
    }
    switch (r.lookup_status) {
        case 0: case 1: case 6:
            go(nt, ProcessaRegCadastrado);
            break;
        case 2: case 8:
            if (template_tech(r) != '0' && r.regisnovo[14] == '2') {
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
            r.lookup_status = 0;
            r.data_retry = 0;
            go(nt, ProcessaRegCadastrado);
            break;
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
    std::memcpy(m.matricula, r.person + kSubstitute, 12);
    m.matricula[12] = 0;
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
    go(nt, sad_check);
    switch (r.sad_digit) {
        case 1: case 3:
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
    r.substitute_valid = 0;
    if (validity_passed(nt)) {
        r.lookup_status = 0;
        r.data_retry = 0;
        go(nt, expired_substitute_reply);
        return;
    }
    r.substitute_valid = static_cast<uint8_t>(validity_day_begun(nt, m.event_time, r.person + kValidity));
    m.lookup_key = 0;
    look_substitute_up(nt);
}

void substitute_found(int nt) {
    TerminalRecord& r = g_terminals[nt];
    uint8_t s = static_cast<uint8_t>(r.person[kSituation] & 0x0F);
    r.lookup_status = s;
    const bool blocks = block_list_mode();
    if (s == 2 || s == 3 || s == 6) {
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
    void (*next)(int) = r.msg.last_ident == 'I' ? notice_not_registered : not_registered_reply;
    if (r.data_retry >= 5) {
        r.data_retry = 0;
        r.status_code = 0x81;
        AvisaCpbb(29, warm_start, nt, true);
        return;
    }
    int rc = cons_lista_branca(nt, r.msg.matricula);
    if (rc == 0) {
        r.list_flag = 1;
        r.data_retry = 0;
        go(nt, next);
    } else if (r.lookup_result == -2) {
        r.data_retry = 0;
        go(nt, next);
    } else {
        ++r.data_retry;
    }
}

// ---- Short replies ----

void not_registered_reply(int nt) {
    TerminalRecord& r = g_terminals[nt];
    r.lookup_status = r.list_flag ? 0 : 2;
    short_reply(nt, static_cast<uint8_t>(r.list_flag * 8 + 0x30 + r.lookup_status), 0, 0x99);
    send_reply(nt, PrepRecAcaoKelvo);
}

void error_reply(int nt) {
    TerminalRecord& r = g_terminals[nt];
    short_reply(nt, r.lookup_status, 0, 0);
    send_reply(nt, PrepRecAcaoKelvo);
}

void fingerprint_not_recognised(int nt) {
    TerminalRecord& r = g_terminals[nt];
    const DecodedMessage& m = r.msg;
    log_line(nt, "em processa_reg_dignaorec, pg->searchtempl = %d", m.searchtempl);
    short_reply(nt, 0x32, m.searchtempl >= 0 ? 0x08 : 0x00, 0);
    if (m.searchtempl < 0) {
        r.data_frame[6] = 0x80;
        log_line(nt, "byte S4= %02X", r.data_frame[6]);
    }
    if (m.wants_password) {
        r.data_frame[4] |= 0x01;
        r.data_frame_len += 3;
    }
    send_reply(nt, PrepRecAcaoKelvo);
}

void expired_substitute_reply(int nt) {
    short_reply(nt, 0x10, 0, 0);
    send_reply(nt, PrepRecAcaoKelvo);
}

// ---- The decision ----

void ProcessaRegCadastrado(int nt) {
    TerminalRecord& r = g_terminals[nt];
    DecodedMessage& m = r.msg;
    char* person = r.person;
    const uint8_t* t = m.event_time;
    const int direction = m.direction;
    const char type = terminal_type(r);
    log_line(nt, "ProcessaRegCadastrado");
    r.message_shown = 0;
    r.meal_first = 0;
    r.message_count = static_cast<uint8_t>(two_digits_to_int(person + kMessageCount));
    char when[11];
    event_text(t, when);
    const bool kind_special = person[kPersonKind] == '4';
    const bool ends_on_exit = person[kPersonKind] == '3';
    const bool matricula_changed = std::memcmp(m.matricula, m.matricula_orig, 12) != 0;

    // 1. Break interval.
    uint8_t brk = 0;
    if (person[kBreakRule] == '1' && m.break_check && m.weekday != 0 &&
        break_rules_apply(break_rule_entry(r), break_rule_exit(r), direction))
        brk = break_evaluation(person, r.regisha, t, direction, break_rule_entry(r), break_rule_exit(r));
    m.break_check = brk;
    const bool break_violation = (brk & 0x1E) == 0x1E;

    // 2-4. Time window, or the meal windows at a restaurant terminal.
    int window_violation = 0, meal_violation = 0, meal_minimum = 0;
    r.matched = MatchedWindow{};
    if (type != '2') {
        window_violation = time_window_violation(nt, person, r.regisnovo, r.regisha, t, direction, type,
                                                 extra_rule(r), &r.matched);
    } else {
        int i = meal_window_index(person, event_minute_of_day(t));
        r.meal_window = static_cast<uint8_t>(i);
        MealDecision d = meal_mode_rule(person, t, i, direction);
        window_violation = i == kNoMealWindow ? 1 : 0;
        meal_violation = d.violation;
        r.meal_first = static_cast<uint8_t>(d.first_meal);
        r.meals_allowed = static_cast<uint8_t>(d.meals_allowed);
        if (d.ask_minimum_time && lim_min_tempo(nt, m.matricula, when, 0) == 0) meal_minimum = 1;
    }

    // 5. Leave.
    int on_leave = person[kLeaveCheck] != '0' ? leave_check(person, t) : 0;

    // 6. Groups. When the validity is checked too, its plant count goes to
    // the database with the first group check: both are lookups that need
    // only the person record and the terminal's configuration.
    PlantCount plant_count;
    const bool validity_checked = person[kValidityCheck] != '0';
    int group_ok = 1, group_outside = 0;
    if (person[kGroupCheck] == '0') {
        if (type != '~') {
            std::memcpy(person + 25, plant_a(r), 3);
            std::memcpy(person + 28, plant_b(r), 3);
        }
    } else {
        int g = group_checks(nt, true, "  *********  VOU PARA VER_GRUPOS_AUX ********",
                             validity_checked ? &plant_count : nullptr);
        if (g == 2) {
            g = 1;
            group_outside = 1;
        }
        group_ok = g;
    }

    // 7. Validity.
    int valid = 1;
    char limit[11];
    std::memcpy(limit, person + kValidity, 10);
    limit[10] = 0;
    if (validity_checked) valid = validity_check(nt, limit, &plant_count);
    int ends_today = 0;
    if (ends_on_exit && valid && direction == 1) ends_today = validity_day_begun(nt, t, limit);

    // 8. Area level.
    if (group_ok) {
        if (person[kAreaControl] == '0') {
            std::memcpy(person + kAreaLevel, "99", 2);
        } else if (person[kAreaControl] == '1' && g_settings.tempoantid != 0 &&
                   area_level_release(r.regisha, t, g_settings.tempoantid)) {
            std::memcpy(person + kAreaLevel, "99", 2);
        }
    }

    // 9-10. Restriction; fingerprint situations; refusal.
    const int restriction = person[kRestriction] == '1';
    if (template_tech(r) != '0' && r.regisnovo[14] == '2' &&
        (person[kSituation] == '2' || person[kSituation] == '7' || person[kSituation] == '8'))
        r.lookup_status = 0;
    if (regisnovo_refuses(r)) r.lookup_status = 1;

    // 11-13. Status bytes and the area level.
    uint8_t status1 = static_cast<uint8_t>((break_violation ? 0x80 : 0) | on_leave << 6 | valid << 5 |
                                           (group_ok & 1) << 4 | r.list_flag << 3 | window_violation << 2 |
                                           r.lookup_status);
    int block_bits = 0;
    if (block_list_mode())
        block_bits = (r.sad_blocked ^ r.sad_exception) << 1 | (r.type_blocked ^ r.type_exception) << 2;
    uint8_t status2 = static_cast<uint8_t>((kind_special ? 0x40 : 0) | group_outside << 5 | restriction << 4 |
                                           block_bits | meal_violation);
    uint8_t* f = r.data_frame;
    std::memset(f, 0, 8);
    f[0] = 'Y';
    f[3] = packed_digits(person + kAreaLevel);
    uint8_t flags = 0;
    int pos = 5;

    // 14. Password.
    if (m.wants_password) {
        flags |= 0x01;
        unscramble_password(person + kPassword, f + pos);
        pos += 3;
    }

    // 15. Person message.
    int c = message_date_rule(person, t);
    if (((c == 0 || c == 2) && r.message_count > 0) || c == 3) {
        if (c != 3) r.message_shown = 1;
        flags |= 0x02;
        std::memcpy(f + pos, person + kMessageText, 32);
        pos += 32;
    }

    // 16. Templates.
    if (m.fingerprint && r.lookup_result != 4) {
        person[kTemplateLevel] = ident_nivel_templ(nt, template_tech(r));
        log_line(nt, "vai enviar templates");
        int n = template_set_size(template_tech(r));
        if (r.lookup_result == 1 || r.lookup_result == 2) {
            flags |= 0x04;
            std::memcpy(f + pos, person + kTemplateSet1, static_cast<size_t>(n));
            pos += n;
        }
        if (r.lookup_result == 1 || r.lookup_result == 3) {
            flags |= 0x08;
            std::memcpy(f + pos, person + kTemplateSet2, static_cast<size_t>(n));
            pos += n;
        }
        f[pos++] = static_cast<uint8_t>(person[kTemplateLevel] - '0');
    }

    // 17. Function key.
    if (m.function_key != 0xFF) {
        int p = ver_fncmat(nt, m.matricula, m.function_key);
        if (p < 0) p = 0;
        flags |= static_cast<uint8_t>((p & 3) << 4);
    }

    // 18. Vehicle.
    if (m.vehicle_present && r.lookup_status == 0) {
        char validity[11] = "          ";
        char blocked = '0';
        int rv = proc_mat_veic(nt, m.matricula, m.vehicle_id, validity, &blocked);
        if (rv < 1) {
            r.lookup_status = 2;
            status1 |= 2;
            flags |= 0x40;
        } else {
            if (validity_compare(nt, t, validity) == 0) {
                status1 &= static_cast<uint8_t>(~0x20);
                flags |= 0x40;
            }
            if (blocked == '1') flags |= 0x20;
        }
    }

    // 19. Plate.
    if (direction_rule_applies(plate_rule(r), direction) && r.lookup_status == 0) {
        char registered[11] = "          ";
        char plate[16] = {};
        int rp = sqlver_matplaca(nt, m.matricula, registered, plate);
        if (rp < 1) {
            r.lookup_status = 2;
            status1 |= 2;
        } else if (plate_age_rule(registered, t, g_settings.temposecuros)) {
            r.lookup_status = 1;
            status1 |= 1;
        }
    }

    // 20-21. Meal minimum; the daily message after block flags 2.
    if (meal_minimum) flags |= 0x80;
    const int flags2_at = pos++;
    uint8_t flags2 = 0;
    if (direction_rule_applies(message_rule(r), direction) && r.lookup_status == 0) {
        char message[41] = {};
        if (sqlver_matbmens(nt, m.matricula, when + 6, message) > 0) {
            flags2 |= 0x01;
            std::memcpy(f + pos, message, 32);
            pos += 32;
        }
    }

    // 22. Final flags.
    uint8_t final_flags = static_cast<uint8_t>(((r.regisnovo[14] - '0') & 3) << 1);
    if (m.fingerprint && m.template_flag == 2) final_flags |= 0x08;
    r.meal_interval = 0;
    if (meal_interval_rule_applies(rest_rule(r), r.regisnovo)) {
        r.meal_interval = meal_interval_rule(r.regisnovo, r.regisha, t, direction);
        if ((r.meal_interval & 7) == 7) final_flags |= 0x10;
    }
    if (ends_today || (direction == 1 && matricula_changed && r.substitute_valid)) final_flags |= 0x20;
    r.substitute_valid = 0;

    // 23-24. The frame, sent with the reply timer running.
    f[1] = status1;
    f[2] = status2;
    f[4] = flags;
    f[flags2_at] = flags2;
    f[pos++] = final_flags;
    r.data_frame_len = pos;
    send_reply(nt, PrepRecAcaoKelvo);
    log_line(nt, "processa_reg_cadastrado......Num Reg %d", r.lookup_result);
}

}  // namespace tarvo
