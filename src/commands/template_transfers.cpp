// Fingerprint template loads ("t", codes 38 and 39), the level per person
// ("k", codes 56 and 57) and template deletes ("n", codes 53 and 54) for the
// people of a work file: one frame per person (eight per delete block), one
// answer each, an intermediate notice for every answer but the last.
#include <cstdio>
#include <cstring>

#include "commands/block_frames.h"
#include "commands/block_transfers.h"
#include "commands/command_frames.h"
#include "commands/command_states.h"
#include "commands/template_source.h"
#include "core/codecs.h"
#include "core/log.h"
#include "link/slots.h"
#include "session/command_db.h"
#include "session/terminal_config.h"

namespace tarvo {

namespace {

Worker& worker(int nt) { return g_workers[nt]; }
// Every state change of these transfers goes through here: the state stores its successor as the
// command's handler and then returns, so code after a goto_command call would still run in the
// current state.
void goto_command(int nt, Handler h) { worker(nt).command.handler = h; }

void template_frame_state(int nt);
void level_frame_state(int nt);

// The terminal's template technology as a character digit. The command entries here set it to '0'
// when the terminal configuration cannot be read, and template_answer picks its follow-up frames
// by ranges of it.
char tech(int nt) { return g_terminals[nt].config[config_at::kTemplateTech]; }

// Ends the command as failed. Status '7' is set, retries are cleared, and the 30 notice characters
// from position 18 are filled with fill before EnvRespNovell takes over. The fill is '.' for a
// people file whose size gives no count or for an unreadable configuration, and ' ' otherwise.
void fail_notice(int nt, char fill) {
    CommandState& c = g_commands[nt];
    c.structure[0] = '7';
    c.retry = 0;
    std::memset(c.aviso + 18, fill, 30);
    goto_command(nt, EnvRespNovell);
}

// Opens the work file of people; false (the command then fails) when it
// cannot be used.
bool open_people(int nt) {
    CommandState& c = g_commands[nt];
    TransferState& t = g_transfers[nt];
    const std::string name = work_file_name(c.structure + 4);
    std::string cause;
    int count = 0;
    // The count is the number of 14-byte lines, one person each. -3 means the size gave no count.
    int fd = open_work_file(nt, kTemplateListKind, name, &count, &cause);
    if (fd < 0) {
        log_line(nt, "abertura incorreta");
        log_line(nt, "Comando %02d: arquivo de trabalho '%s' nao usado: %s", c.code, name.c_str(), cause.c_str());
        fail_notice(nt, fd == -3 ? '.' : ' ');
        return false;
    }
    c.work_file = fd;
    // template_answer compares t.done against records to know which answer is the last.
    t.records = count;
    return true;
}

// A chained database command arrived: it is recorded as done and this
// transfer ends as failed.
bool chained_takes_over(int nt) {
    CommandState& c = g_commands[nt];
    // This is checked before each person's frame is built, so a chained command stops the transfer
    // between two people.
    if (!c.chained) return false;
    log_line(nt, "Comando %02d: comando encadeado recebido, transferencia encerrada", c.code);
    c.next_structure[0] = '0';
    grava_cp_novell(nt, c.next_structure);
    c.chained = 0;
    c.structure[0] = '7';
    goto_command(nt, GravaRespComando);
    return true;
}

// Handles a short or failed read of the people file: it is logged, reported as event 209 with the
// read result, descriptor and position, and the command ends failed.
void read_problem(int nt, int result) {
    char text[128];
    std::snprintf(text, sizeof text, "Problema em le_bloco_templ3 nt = %d, aux = %d, handler = %d, pos = %lld", nt,
                  result, g_commands[nt].work_file, g_transfers[nt].pos);
    log_line(nt, "%s", text);
    report_event(kEventInfo, 209, text);
    g_commands[nt].structure[0] = '7';
    goto_command(nt, GravaRespComando);
}

// The next person of the file into t.matricula; false when the command ended.
bool next_person(int nt) {
    CommandState& c = g_commands[nt];
    TransferState& t = g_transfers[nt];
    uint8_t line[14];
    // One line of the template list is 12 characters plus CR LF. Reaching the end here is reported
    // as a problem, because the last answer ends the command before another read is attempted.
    int n = read_work_file(c.work_file, t.pos, line, 14);
    if (n < 2) {
        read_problem(nt, n);
        return false;
    }
    // The position moves by the bytes actually read; the size check at opening makes that 14 for
    // every line.
    t.pos += n;
    uint8_t bytes[6];
    int items = 0, at = 0;
    // The line must convert to exactly 6 bytes forming one item. t.matricula is then rebuilt as 12
    // hex characters from those bytes, so every frame and notice carries the converted form.
    if (convert_block(kTemplateListKind, line, n, bytes, 6, &items, &at, true) != 6 || items != 1) {
        // t.done counts answered people, so t.done + 1 is the 1-based number of the line just
        // read.
        log_line(nt, "Comando %02d: linha %d invalida no arquivo de pessoas", c.code, t.done + 1);
        c.structure[0] = '7';
        goto_command(nt, GravaRespComando);
        return false;
    }
    bytes_to_hex(bytes, 6, t.matricula);
    t.matricula[12] = 0;
    return true;
}

// expected_action is the letter the answer must carry; template_answer also reads it to choose the
// next per-person state. resend is cleared because each call sends a new frame under a fresh
// timeout.
void send_answered(int nt, char expected) {
    CommandState& c = g_commands[nt];
    c.expected_action = expected;
    c.resend = 0;
    start_timeout(nt, command_timer_row(nt), command_timer_seconds(nt), AbortaComando);
    c.next_state = arm_answer_timer;
    goto_command(nt, send_command_frame);
}

void template_frame_state(int nt) {
    CommandState& c = g_commands[nt];
    TransferState& t = g_transfers[nt];
    // '6' is the success status. Every failing path below overwrites it with '7'.
    c.structure[0] = '6';
    if (chained_takes_over(nt) || !next_person(nt)) return;
    // The three 413-byte sets are kept per thread rather than on the stack, and they are zeroed
    // for each person so that one person's templates never reach the next.
    static thread_local uint8_t set1[kTemplateSetRoom], set2[kTemplateSetRoom], set3[kTemplateSetRoom];
    char level = '0';
    uint8_t extra = 0;
    std::memset(set1, 0, sizeof set1);
    std::memset(set2, 0, sizeof set2);
    std::memset(set3, 0, sizeof set3);
    int result = procura_template(nt, t.matricula, &level, set1, set2, tech(nt), set3, &extra);
    if (result < 0) {
        log_line(nt, "Comando %02d: templates de %s nao lidos (%d)", c.code, t.matricula, result);
        c.structure[0] = '7';
        goto_command(nt, GravaRespComando);
        return;
    }
    t.lookup = result;
    HeldTemplate held;
    // A template that build_template_frame cannot place in this frame comes back in held. It is
    // kept in t.second until the terminal answers code 5.
    c.frame_len = build_template_frame(c.frame, kCommandTable[c.code].sub, t.matricula, result, tech(nt), set1, set2,
                                       &held);
    t.second_pending = 0;
    t.extra_len = 0;
    if (held.present) {
        std::memcpy(t.second, held.data, 413);
        t.second_pending = 1;
    }
    if (extra) {
        // The extra template waits for the terminal to ask for it.
        std::memcpy(t.extra, set3, 413);
        t.extra_len = 1;
    }
    log_line(nt, "Comando %02d: templates de %s, resultado %d", c.code, t.matricula, result);
    send_answered(nt, 't');
}

// Builds the level frame: 'k', the sub-code, then the 6 bytes of the matricula, 8 bytes in all. A
// lookup failure does not end the command; the frame simply goes without a level.
void level_frame_state(int nt) {
    CommandState& c = g_commands[nt];
    TransferState& t = g_transfers[nt];
    c.structure[0] = '6';
    if (chained_takes_over(nt) || !next_person(nt)) return;
    static thread_local uint8_t set1[kTemplateSetRoom], set2[kTemplateSetRoom], set3[kTemplateSetRoom];
    char level = 0;
    uint8_t extra = 0;
    int result = procura_template(nt, t.matricula, &level, set1, set2, tech(nt), set3, &extra);
    c.frame[0] = 'k';
    c.frame[1] = kCommandTable[c.code].sub;
    hex_to_bytes(t.matricula, 12, c.frame + 2);
    c.frame_len = 8;
    // The level is appended as a number only when the lookup succeeded and the level is a digit.
    // For example, level '3' gives a 9-byte frame ending in byte 3.
    if (result >= 0 && level >= '0' && level <= '9') c.frame[c.frame_len++] = static_cast<uint8_t>(level - '0');
    send_answered(nt, 'k');
}

void auto_person(int nt);

// Database calls of the automatic load that the database could not take are
// tried again; after five attempts the load ends without being closed, so
// that the entries not marked stay waiting in the database for the next load.
bool auto_call_failed(int nt, int result, const char* what) {
    // When this returns false, the caller leaves the handler unchanged, so the same database call
    // runs again on the next pass. c.retry counts those passes.
    CommandState& c = g_commands[nt];
    if (++c.retry < kRetryLimit) return false;
    log_error(nt, "Carga automatica de digitais encerrada: %s nao gravado no banco (%d)", what, result);
    release_silently(nt);
    return true;
}

// Marks the entry in t.matricula loaded or failed (t.mark_failed), then the
// next person follows.
void auto_mark(int nt) {
    CommandState& c = g_commands[nt];
    TransferState& t = g_transfers[nt];
    int r = sqlload_listadig(nt, t.matricula, t.mark_failed != 0);
    if (r != 0) {
        // Stays (tried again) until auto_call_failed ends the load.
        char what[48];
        std::snprintf(what, sizeof what, "estado de %.12s", t.matricula);
        auto_call_failed(nt, r, what);
        return;
    }
    c.retry = 0;
    // The failure is remembered for sqlfim_Ldig, so the whole load closes as failed if any one
    // entry failed.
    if (t.mark_failed) t.auto_failed = 1;
    // The list advances only after the database accepted the mark, so a retried mark never skips
    // an entry.
    ++t.auto_pos;
    goto_command(nt, auto_person);
}

void mark_entry(int nt, bool failed) {
    // retry restarts at zero so auto_mark gets its full count of attempts.
    g_transfers[nt].mark_failed = failed ? 1 : 0;
    g_commands[nt].retry = 0;
    goto_command(nt, auto_mark);
}

// Closes the load after its last entry was marked.
void auto_close(int nt) {
    CommandState& c = g_commands[nt];
    TransferState& t = g_transfers[nt];
    int r = sqlfim_Ldig(nt, t.auto_failed != 0);
    if (r != 0) {
        // Stays (tried again) until auto_call_failed ends the load.
        auto_call_failed(nt, r, "fechamento da lista");
        return;
    }
    log_line(nt, "Carga automatica de digitais terminada, %d pessoas", t.auto_count);
    c.retry = 0;
    release_silently(nt);
}

// The next person of the automatic load list, or the load's end.
void auto_person(int nt) {
    CommandState& c = g_commands[nt];
    TransferState& t = g_transfers[nt];
    worker(nt).query_hold = 1;
    // An emergency stop releases the command without marking the current entry or closing the
    // list.
    if (c.emergency_stop) {
        log_line(nt, "Carga automatica de digitais interrompida");
        c.emergency_stop = 0;
        c.retry = 0;
        c.state = CMD_IDLE;
        release_command(nt, AtRepouso);
        return;
    }
    if (t.auto_pos >= t.auto_count) {
        c.retry = 0;
        goto_command(nt, auto_close);
        return;
    }
    // Entries are 12 characters each, back to back. For example, auto_pos 2 copies characters 24
    // through 35.
    std::memcpy(t.matricula, g_transfer_buffers[nt].auto_list + t.auto_pos * 12, 12);
    t.matricula[12] = 0;
    // After a terminal without automatic load support, each remaining entry is marked failed
    // without sending a frame, one entry per pass through auto_mark.
    if (t.auto_refused) {
        mark_entry(nt, true);
        return;
    }
    static thread_local uint8_t set1[kTemplateSetRoom], set2[kTemplateSetRoom], set3[kTemplateSetRoom];
    std::memset(set1, 0, sizeof set1);
    std::memset(set2, 0, sizeof set2);
    std::memset(set3, 0, sizeof set3);
    char level = '0';
    uint8_t extra = 0;
    bool usable = true;
    // hex_digit_value returns 255 for a character that is not a hex digit; one such character of
    // the 12 makes the entry fail without a lookup.
    for (int i = 0; i < 12; ++i) usable = usable && hex_digit_value(t.matricula[i]) != 255;
    int result = usable ? procura_template(nt, t.matricula, &level, set1, set2, tech(nt), set3, &extra) : -1;
    if (result < 0) {
        // This person is marked failed; the others go on.
        log_line(nt, "Carga automatica: %.12s nao carregada (%d)", t.matricula, result);
        mark_entry(nt, true);
        return;
    }
    HeldTemplate held;
    // The automatic load always uses sub-code 0x00 rather than the command table's sub-code.
    c.frame_len = build_template_frame(c.frame, 0x00, t.matricula, result, tech(nt), set1, set2, &held);
    t.second_pending = held.present ? 1 : 0;
    if (held.present) std::memcpy(t.second, held.data, static_cast<size_t>(held.len));
    t.extra_len = extra ? 1 : 0;
    if (extra) std::memcpy(t.extra, set3, 413);
    c.structure[0] = '6';
    send_answered(nt, 't');
}

// The terminal's own biometric level (code 56 on omok and sagem terminals).
void terminal_level_command(int nt) {
    CommandState& c = g_commands[nt];
    char level = '0';
    int r = sqlnivel_geomoksag(nt, terminal_address(nt), &level);
    // Unlike the per-person level, the terminal's own level must be '1' through '9'; a '0' counts
    // as not read.
    if (r < 0 || level < '1' || level > '9') {
        log_line(nt, "Problemas em Nivel biometria");
        log_line(nt, "Comando %02d: nivel biometrico do terminal nao lido (%d, '%c')", c.code, r,
                 level >= 0x20 && level < 0x7F ? level : '?');
        fail_notice(nt, ' ');
        return;
    }
    worker(nt).query_hold = 1;
    c.structure[0] = '6';
    c.frame_len = build_level_frame(c.frame, static_cast<uint8_t>(level - '0'));
    log_line(nt, "Comando %02d: nivel biometrico %c", c.code, level);
    send_answered(nt, 'k');
}

// Positions 19 and 22-33 of the notice of a template answer.
void mark_person(int nt) {
    CommandState& c = g_commands[nt];
    // Codes 38 and 56 write '0' at position 19, and every other code writes '1'.
    c.aviso[19] = (c.code == 38 || c.code == 56) ? '0' : '1';
    std::memcpy(c.aviso + 22, g_transfers[nt].matricula, 12);
}

}  // namespace

void template_load_command(int nt) {
    CommandState& c = g_commands[nt];
    c.chained = 0;
    worker(nt).query_hold = 1;
    // The transfer state is reset so the file position, the answered count and any held templates
    // start from nothing.
    g_transfers[nt] = TransferState{};
    if (!open_people(nt)) return;
    g_terminals[nt].config[config_at::kType] = kTypeUnknown;
    if (sqlcons_term_tcpoff(nt) < 0) {
        g_terminals[nt].config[config_at::kType] = kTypeUnknown;
        g_terminals[nt].config[config_at::kTemplateTech] = '0';
        log_line(nt, "Comando %02d: configuracao do terminal nao lida", c.code);
        fail_notice(nt, '.');
        return;
    }
    // Both the people file and the terminal configuration are ready before the first person is
    // read.
    goto_command(nt, template_frame_state);
}

void level_command(int nt) {
    CommandState& c = g_commands[nt];
    c.chained = 0;
    worker(nt).query_hold = 1;
    g_transfers[nt] = TransferState{};
    if (sqlcons_term_tcpoff(nt) < 0) {
        g_terminals[nt].config[config_at::kTemplateTech] = '0';
        log_line(nt, "Problemas em Nivel biometria");
        fail_notice(nt, ' ');
        return;
    }
    const char tc = tech(nt);
    // Code 56 on technologies '4' to '7' sends the terminal's own level instead; no people file is
    // opened for it.
    if (c.code == 56 && tc >= '4' && tc <= '7') {
        goto_command(nt, terminal_level_command);
        return;
    }
    if (!open_people(nt)) return;
    goto_command(nt, level_frame_state);
}

void template_answer(int nt) {
    CommandState& c = g_commands[nt];
    TransferState& t = g_transfers[nt];
    // Hexadecimal of the answer from position 20.
    std::memset(c.aviso + 20, ' ', 28);
    // Up to 14 answer bytes after the first become up to 28 hex characters at positions 20 to 47.
    // For example, a 3-byte answer gives 4 characters at positions 20 to 23.
    int n = c.frame_len - 1;
    if (n > 14) n = 14;
    if (n > 0) bytes_to_hex(c.frame + 1, n, c.aviso + 20);
    const char tc = tech(nt);
    // An answer is good when it has a second byte whose low four bits are zero.
    const bool good = c.frame_len >= 2 && (c.frame[1] & 0x0F) == 0;
    if (c.code == 56 && tc >= '4' && tc <= '7') {
        c.aviso[19] = '0';
        // This answer concerns no person, so the matricula positions are filled with zeros.
        std::memset(c.aviso + 22, '0', 12);
        if (!good) c.structure[0] = '7';
        goto_command(nt, GravaRespComando);
        return;
    }
    // Automatic loads never take this path; their answers are marked per entry below.
    if (good && c.kind != KIND_AUTO_FINGERPRINTS) {
        ++t.done;
        mark_person(nt);
        if (t.done >= t.records) {
            goto_command(nt, GravaRespComando);
            return;
        }
        // An intermediate notice, then the next person.
        char notice[49];
        std::memcpy(notice, c.aviso, 48);
        notice[48] = 0;
        std::memset(notice, ' ', 15);
        const char* addr = terminal_address(nt);
        std::memcpy(notice, addr, strnlen(addr, 15));
        int_to_two_digits(c.code, notice + 15);
        notice[17] = '2';
        avisa_cpbb_novell(nt, notice);
        goto_command(nt, c.expected_action == 'k' ? level_frame_state : template_frame_state);
        return;
    }
    const uint8_t code = c.frame_len >= 2 ? c.frame[1] : 0;
    // Answer code 4 asks for the second template frame with type 2, carrying the extra template
    // when one is waiting. extra_len is cleared so it goes only once. The automatic load also runs
    // as code 38, so it reaches this branch as well.
    if (c.code == 38 && code == 4 && tc >= '4' && tc <= '8') {
        c.frame_len = build_second_template_frame(c.frame, kCommandTable[c.code].sub, t.matricula, 2,
                                                  t.extra_len ? t.extra : nullptr);
        t.extra_len = 0;
        send_answered(nt, 't');
        return;
    }
    // Answer code 5 on technologies '5' and '7' sends the template that did not fit in the first
    // frame; it is sent only once.
    if (c.code == 38 && code == 5 && (tc == '5' || tc == '7') && t.second_pending) {
        c.frame_len = build_second_template_frame(c.frame, kCommandTable[c.code].sub, t.matricula, 0, t.second);
        t.second_pending = 0;
        send_answered(nt, 't');
        return;
    }
    if (c.kind == KIND_AUTO_FINGERPRINTS) {
        // Each answer marks its entry; the next person follows.
        mark_entry(nt, !good);
        return;
    }
    // The terminal did not take the person: the command is not done.
    log_line(nt, "Comando %02d: terminal recusou %s (resposta %02X)", c.code, t.matricula, code);
    mark_person(nt);
    c.structure[0] = '7';
    goto_command(nt, GravaRespComando);
}

// t is not reset here: auto_count and the list in g_transfer_buffers are used exactly as they are
// found.
void automatic_fingerprint_load(int nt) {
    CommandState& c = g_commands[nt];
    TransferState& t = g_transfers[nt];
    log_line(nt, "Carga automatica de digitais, %d pessoas", t.auto_count);
    // Setting code 38 makes template_answer apply the code-38 follow-up frames to this load too.
    c.code = 38;
    c.chained = 0;
    c.retry = 0;
    worker(nt).query_hold = 1;
    // An unreadable configuration does not stop the load. The technology then becomes '0', which
    // matches none of the follow-up branches.
    if (sqlcons_term_tcpoff(nt) < 0) g_terminals[nt].config[config_at::kTemplateTech] = '0';
    t.auto_failed = 0;
    t.auto_refused = 0;
    goto_command(nt, auto_person);
}

void auto_load_unanswered(int nt) {
    log_line(nt, "Carga automatica: %.12s sem resposta do terminal", g_transfers[nt].matricula);
    mark_entry(nt, true);
}

void auto_load_wrong_answer(int nt) {
    log_line(nt, "Carga automatica: %.12s sem a resposta esperada do terminal", g_transfers[nt].matricula);
    mark_entry(nt, true);
}

void auto_load_not_implemented(int nt) {
    TransferState& t = g_transfers[nt];
    // The remaining count includes the entry that was waiting for this answer.
    log_line(nt, "Carga automatica: terminal nao implementa a carga de digitais, %d pessoas nao carregadas",
             t.auto_count - t.auto_pos);
    // The entries already answered keep their mark; this one and the rest
    // are marked failed, then the load is closed.
    t.auto_refused = 1;
    mark_entry(nt, true);
}

void template_delete_command(int nt) {
    CommandState& c = g_commands[nt];
    c.chained = 0;
    worker(nt).query_hold = 1;
    g_transfers[nt] = TransferState{};
    if (!open_people(nt)) return;
    goto_command(nt, StringDeleteTemplate);
}

void StringDeleteTemplate(int nt) {
    CommandState& c = g_commands[nt];
    TransferState& t = g_transfers[nt];
    log_line(nt, "StringDeleteTemplate");
    worker(nt).query_hold = 1;
    if (chained_takes_over(nt)) return;
    // 112 bytes are eight 14-byte lines, and the 48 converted bytes are eight 6-byte matriculas.
    uint8_t raw[112];
    int n = read_work_file(c.work_file, t.pos, raw, sizeof raw);
    if (n < 0) {
        c.structure[0] = '7';
        goto_command(nt, GravaRespComando);
        return;
    }
    // A read at the end of the file means every block was answered.
    if (n == 0) {
        // Every block was answered: the command succeeded.
        c.structure[0] = '6';
        goto_command(nt, GravaRespComando);
        return;
    }
    t.pos += n;
    int items = 0, at = 0;
    int len = convert_block(kTemplateListKind, raw, n, c.frame + 2, 48, &items, &at, true);
    if (len <= 0 || items == 0) {
        // The logged position is the file offset of the block's start plus the offset
        // convert_block reached within it.
        log_line(nt, "Comando %02d: bloco invalido no arquivo de pessoas (posicao %lld)", c.code, t.pos - n + at);
        fail_notice(nt, ' ');
        return;
    }
    // The block's last matricula is kept for the notice. For example, with len 48 it comes from
    // converted bytes 42 to 47.
    bytes_to_hex(c.frame + 2 + len - 6, 6, t.matricula);
    t.matricula[12] = 0;
    c.frame[0] = 'n';
    c.frame[1] = kCommandTable[c.code].sub;
    c.frame_len = 2 + len;
    c.structure[0] = '6';
    send_answered(nt, 'n');
}

void delete_answer(int nt) {
    CommandState& c = g_commands[nt];
    TransferState& t = g_transfers[nt];
    // The answer's contents are not examined: every delete answer produces a '2' notice carrying
    // the block's last matricula, then the next block is read.
    char notice[49];
    std::memset(notice, ' ', 48);
    notice[48] = 0;
    const char* addr = terminal_address(nt);
    std::memcpy(notice, addr, strnlen(addr, 15));
    int_to_two_digits(c.code, notice + 15);
    notice[17] = '2';
    notice[18] = 'n';
    // The sub-code becomes its digit character, for example sub 1 becomes '1'.
    notice[19] = static_cast<char>(kCommandTable[c.code].sub + 0x30);
    notice[20] = notice[21] = '0';
    std::memcpy(notice + 22, t.matricula, 12);
    c.retry = 0;
    avisa_cpbb_novell(nt, notice);
    // Positions 18 to 47 are copied into aviso, so the final answer carries the last block's data.
    std::memcpy(c.aviso + 18, notice + 18, 30);
    goto_command(nt, StringDeleteTemplate);
}

}  // namespace tarvo
