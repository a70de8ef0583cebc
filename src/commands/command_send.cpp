// Building and sending command frames, waiting for the answers, and
// reporting them to the database; the data process's send and receive states.
#include <cstring>
#include <string>

#include "commands/block_transfers.h"
#include "core/status_codes.h"
#include "commands/command_frames.h"
#include "commands/command_states.h"
#include "commands/pending_lists.h"
#include "core/codecs.h"
#include "core/log.h"
#include "core/metrics.h"
#include "core/params.h"
#include "core/threads.h"
#include "link/frames.h"
#include "link/slots.h"
#include "link/worker.h"
#include "session/command_db.h"
#include "session/data_process.h"

namespace tarvo {

namespace {

// Retry counters an answer report state tolerates at entry (over_limit).
constexpr int kAnswerNoticeRetries = 1;    // GravaRespComando
// With a limit of 0, one failed database call (retry goes from 0 to 1) ends the terminal at the
// next entry of the list answer states.
constexpr int kListNoticeRetries = 0;      // the list answer notices
// Failures of -1 add 1, so the forced-update report is tried up to 200 times (retry 0 to 199)
// before retry 200 exceeds this limit and ends the terminal.
constexpr int kForcedUpdateRetries = 199;  // GravaRespAtualizacaoForcada
// A failure other than -1 puts the counter past every limit; -1 adds 1.
constexpr uint8_t kRetryExhausted = kForcedUpdateRetries + 1;

Worker& worker(int nt) { return g_workers[nt]; }
// Only replaces the command handler; the new state runs when the handler is next invoked, not from
// inside this call.
void goto_command(int nt, Handler h) { worker(nt).command.handler = h; }

// Same completion as every answer report state on success.
void report_done(int nt) {
    // Clears the counter and the last error so the next command starts fresh, then releases the
    // command back to AtRepouso.
    CommandState& c = g_commands[nt];
    c.retry = 0;
    c.last_db_error = 0;
    release_command(nt, AtRepouso);
}

// Common tail of every builder. The frame's first byte becomes the expected action, which
// ReportComando requires the answer to start with. The command timer aborts through AbortaComando
// if the send stalls. After sending, the flow moves on to arm_answer_timer.
void builder_end(int nt) {
    CommandState& c = g_commands[nt];
    c.structure[0] = '6';
    c.expected_action = static_cast<char>(c.frame[0]);
    start_timeout(nt, command_timer_row(nt), command_timer_seconds(nt), AbortaComando);
    goto_command(nt, send_command_frame);
    c.next_state = arm_answer_timer;
}

// Reads two bytes of the answer, since take_answer overwrites frame. For example, bytes 0x01 0x2C
// at positions 2 and 3 give 300. Returns 0 when the second byte lies at or past frame_len.
int big_endian16(const CommandState& c, int at) {
    if (at + 1 >= c.frame_len) return 0;
    return (c.frame[at] << 8) | c.frame[at + 1];
}

// The failure limit of the answer report states: at entry a retry counter
// above `limit` ends the terminal.
bool over_limit(int nt, int limit) {
    // At entry a retry above the limit ends the terminal. For example, with limit 1, a retry of 2
    // records kAnswerNotReported and starts a warm start with the saved database error.
    CommandState& c = g_commands[nt];
    if (c.retry <= limit) return false;
    g_terminals[nt].status_code = status::kAnswerNotReported;
    warm_start_error(nt, c.last_db_error);
    return true;
}

}  // namespace

void generic_command(int nt) {
    CommandState& c = g_commands[nt];
    // Codes 0, 25, 99 and any code outside 0-99 yield length 0, yet still go through builder_end
    // and are sent empty.
    c.frame_len = build_generic_frame(c.code, c.frame);
    builder_end(nt);
}

void parameter_command(int nt) {
    CommandState& c = g_commands[nt];
    // structure + 4 is the 15-character parameter field of the command structure.
    c.frame_len = build_parameter_frame(c.code, c.structure + 4, c.frame, c.forced_date);
    // A code without a parameter builder returns -1; it goes to unsupported_command before any
    // timer is armed.
    if (c.frame_len < 0) {
        unsupported_command(nt);
        return;
    }
    builder_end(nt);
}

void fixed_command_24(int nt) {
    CommandState& c = g_commands[nt];
    // Forces code 24 so answer handling sees this command's code whatever the structure held.
    c.code = 24;
    c.frame_len = build_fixed24_frame(c.frame);
    builder_end(nt);
}

void date_time_command(int nt) {
    CommandState& c = g_commands[nt];
    // After kRetryLimit failed attempts, a pure date/time command is released without a report.
    // Any other kind is marked '7' and reported through EnvRespNovell with the counter reset.
    if (c.retry >= kRetryLimit) {
        if (c.kind == KIND_DATE_TIME) {
            release_silently(nt);
        } else {
            c.structure[0] = '7';
            c.retry = 0;
            goto_command(nt, EnvRespNovell);
        }
        return;
    }
    std::string text;
    if (ver_fusohor(nt, text) < 0 || build_datetime_frame(text.data(), text.size(), c.frame) < 0) {
        // The handler stays date_time_command, so the next run tries again.
        ++c.retry;
        return;
    }
    c.frame_len = 8;
    // The wrong-answer count starts at 1 here, so ReportComando allows four re-waits (resend 1 to
    // 4) before giving up.
    c.resend = 1;
    builder_end(nt);
}

void send_command_frame(int nt) {
    CommandState& c = g_commands[nt];
    TerminalBuffer& b = g_link[nt].command;
    // Clamps the length to 0..kLinkBufferSize before copying into the link buffer.
    int len = c.frame_len < 0 ? 0 : c.frame_len > kLinkBufferSize ? kLinkBufferSize : c.frame_len;
    std::memcpy(b.out_data, c.frame, static_cast<size_t>(len));
    b.out_len = len;
    // Clears any pending input so a stale answer cannot be taken for this command.
    b.in_len = 0;
    goto_command(nt, wait_command_sent);
    queue_command_buffer(nt);
}

void wait_command_sent(int nt) {
    // A nonzero out_len means the link has not yet taken the frame.
    if (g_link[nt].command.out_len != 0) {
        // Not on the wire yet: look again after the next message rather than
        // spinning here.
        Worker& w = worker(nt);
        w.command.run = 0;
        w.loop.post(platform::MW_CONTINUA);
        return;
    }
    // Stops the send timer; next_state is arm_answer_timer, set by builder_end.
    stop_timeout(nt, command_timer_row(nt));
    goto_command(nt, g_commands[nt].next_state);
}

void arm_answer_timer(int nt) {
    CommandState& c = g_commands[nt];
    // The same timer row is rearmed with the answer wait. A missing answer then also ends in
    // AbortaComando.
    start_timeout(nt, command_timer_row(nt), answer_wait(nt), AbortaComando);
    goto_command(nt, wait_answer);
    c.next_state = ReportComando;
}

void wait_answer(int nt) {
    // A ready value of 1 idles, 0 takes the answer, and any other value stops this run while
    // staying in wait_answer.
    int ready = g_link[nt].command.ready;
    if (ready == 1)
        goto_command(nt, wait_idle);
    else if (ready == 0)
        goto_command(nt, take_answer);
    else
        worker(nt).command.run = 0;
}

void wait_idle(int nt) { worker(nt).command.run = 0; }

void take_answer(int nt) {
    CommandState& c = g_commands[nt];
    Worker& w = worker(nt);
    TerminalBuffer& b = g_link[nt].command;
    // An answer counts only while the command timer waits for one.
    if (b.in_len == 0 || w.timer_id[1] == 0) {
        if (b.in_len != 0) log_line(nt, "Resposta sem comando em andamento");
        b.in_len = 0;
        goto_command(nt, wait_idle);
        return;
    }
    int len = b.in_len > kLinkBufferSize ? kLinkBufferSize : b.in_len;
    std::memcpy(c.frame, b.in_data, static_cast<size_t>(len));
    c.frame_len = len;
    log_hex(nt, c.frame, static_cast<size_t>(len));
    stop_timeout(nt, command_timer_row(nt));
    b.in_len = 0;
    // A null next_state falls back to wait_idle.
    goto_command(nt, c.next_state ? c.next_state : wait_idle);
}

void command_response(int nt) { take_answer(nt); }

void ReportComando(int nt) {
    CommandState& c = g_commands[nt];
    log_line(nt, "ReportComando");
    // Date/time commands need no database report.
    if (c.kind == KIND_DATE_TIME) {
        release_silently(nt);
        return;
    }
    // Pending and cleaning commands go to their own report states whatever the answer holds.
    if (c.kind == KIND_PENDING_ONLINE || c.kind == KIND_PENDING_OFFLINE || c.kind == KIND_CLEANING) {
        c.retry = 0;
        goto_command(nt, c.kind == KIND_CLEANING ? GravaRespLimpeza : GravaRespPendencia);
        return;
    }
    if (is_not_implemented(c.frame, c.frame_len)) {
        if (c.kind == KIND_AUTO_FINGERPRINTS) {
            goto_command(nt, auto_load_not_implemented);
            return;
        }
        if (c.kind != KIND_DATABASE) {
            release_silently(nt);
            return;
        }
        // Only database commands report "NAO IMPLEMENTADO": its 16 characters go into the data
        // field, padded with spaces.
        std::memset(c.aviso + 18, ' ', 30);
        std::memcpy(c.aviso + 18, c.frame, 16);
        c.structure[0] = '7';
        c.retry = 0;
        goto_command(nt, GravaRespComando);
        return;
    }
    // An empty or wrong answer only rearms the answer timer; the frame is not sent again. After
    // the re-waits, the answer is reported as '7' with a blank data field.
    if (c.frame_len < 1 || static_cast<char>(c.frame[0]) != c.expected_action) {
        if (c.resend < 5) {
            ++c.resend;
            goto_command(nt, arm_answer_timer);
            return;
        }
        if (c.kind == KIND_AUTO_FINGERPRINTS) {
            goto_command(nt, auto_load_wrong_answer);
            return;
        }
        c.structure[0] = '7';
        std::memset(c.aviso + 18, ' ', 30);
        c.retry = 0;
        goto_command(nt, GravaRespComando);
        return;
    }
    AnswerState next = fill_answer_data(nt, c.expected_action, c.code, c.frame, c.frame_len, c.structure + 4,
                                        c.aviso);
    // fill_answer_data has filled aviso; its returned state picks the report handler.
    c.retry = 0;
    switch (next) {
        case AnswerState::GravaRespComandoAplLPOn:
            goto_command(nt, GravaRespComandoAplLPOn);
            break;
        case AnswerState::GravaRespExclusaoPend:
            goto_command(nt, GravaRespExclusaoPend);
            break;
        case AnswerState::GravaRespComandoQtdPend:
            goto_command(nt, GravaRespComandoQtdPend);
            break;
        case AnswerState::GravaRespAtualizacaoForcada:
            goto_command(nt, GravaRespAtualizacaoForcada);
            break;
        case AnswerState::TemplateLoad:
            goto_command(nt, template_answer);
            break;
        case AnswerState::TemplateDelete:
            goto_command(nt, delete_answer);
            break;
        default:
            goto_command(nt, GravaRespComando);
            break;
    }
}

void GravaRespComando(int nt) {
    CommandState& c = g_commands[nt];
    log_line(nt, "GravaRespComando");
    // The notice is completed on every entry, before the failure limit is checked.
    complete_notice(nt);
    if (over_limit(nt, kAnswerNoticeRetries)) return;
    // Reload applies only to a database code 19 when reload_check is set or cargadig is nonzero.
    bool reload = c.code == 19 && c.kind == KIND_DATABASE && (c.reload_check || g_settings.cargadig != 0);
    if (reload) {
        int rc = reload_sequence(nt, c.aviso);
        if (rc != 0) {
            // A failure of -1 counts one retry; any other failure exhausts the counter, so the
            // next entry ends the terminal.
            c.retry = rc == -1 ? static_cast<uint8_t>(c.retry + 1) : kRetryExhausted;
            c.last_db_error = rc;
            return;
        }
        c.reload_check = 0;
    } else {
        int rc = avisa_cpbb_novell(nt, c.aviso);
        if (rc != 0) {
            ++c.retry;
            c.last_db_error = rc;
            return;
        }
    }
    // On success the data field is overwritten with '5' characters before the command is released.
    std::memset(c.aviso + 18, '5', 30);
    report_done(nt);
}

namespace {

// The answer report states whose database call may fail once: at the next
// entry the terminal is ended.
template <class Call>
void report_answer(int nt, const char* name, const char* also, Call call) {
    CommandState& c = g_commands[nt];
    log_line(nt, "%s", name);
    if (also) log_line(nt, "%s", also);
    complete_notice(nt);
    if (over_limit(nt, kListNoticeRetries)) return;
    // Only a negative result counts as failure here; a positive one is treated as success.
    int rc = call(c);
    if (rc < 0) {
        ++c.retry;
        c.last_db_error = rc;
        return;
    }
    c.reload_check = 0;
    report_done(nt);
}

}  // namespace

void GravaRespComandoAplLPOn(int nt) {
    report_answer(nt, "GravaRespComandoAplLPOn", "GravaRespPendOnl",
                  [nt](CommandState& c) { return atu_geral2(nt, c.aviso); });
}

void GravaRespComandoQtdPend(int nt) {
    report_answer(nt, "GravaRespComandoQtdPend", "GravaRespQtdPend", [nt](CommandState& c) {
        // Passes answer bytes 2-3 and 4-5 as two big-endian counts; a missing byte gives 0.
        return atu_pendon002_onoff(nt, c.aviso, big_endian16(c, 2), big_endian16(c, 4));
    });
}

void GravaRespExclusaoPend(int nt) {
    report_answer(nt, "GravaRespExclusaoPend", nullptr,
                  [nt](CommandState& c) { return atu2_pendon002(nt, c.aviso, '4', 1); });
}

void GravaRespAtualizacaoForcada(int nt) {
    CommandState& c = g_commands[nt];
    log_line(nt, "GravaRespAtualizacaoForcada");
    complete_notice(nt);
    if (over_limit(nt, kForcedUpdateRetries)) return;
    // Answer byte 1 equal to 1 marks a dated update and byte 2 equal to 1 an update. The date is
    // the hex of the BCD bytes that build_parameter_frame saved for code 49; otherwise the fixed
    // "010101000000" is used.
    bool dated = c.frame_len > 1 && c.frame[1] == 1;
    bool update = c.frame_len > 2 && c.frame[2] == 1;
    char date[13] = "010101000000";
    if (dated) bytes_to_hex(c.forced_date, 6, date);
    int rc = atualiz_forcada(nt, c.aviso, update, dated ? "1" : "0", date);
    if (rc != 0) {
        c.retry = rc == -1 ? static_cast<uint8_t>(c.retry + 1) : kRetryExhausted;
        c.last_db_error = rc;
        return;
    }
    c.reload_check = 0;
    report_done(nt);
}

void EnvRespNovell(int nt) {
    CommandState& c = g_commands[nt];
    log_line(nt, "&EnvRespNovell");
    complete_notice(nt);
    // Uses kRetryLimit with >= rather than over_limit, and treats any nonzero result as failure.
    if (c.retry >= kRetryLimit) {
        g_terminals[nt].status_code = status::kAnswerNotReported;
        warm_start_error(nt, c.last_db_error);
        return;
    }
    int rc = avisa_cpbb_novell(nt, c.aviso);
    if (rc != 0) {
        ++c.retry;
        c.last_db_error = rc;
        return;
    }
    report_done(nt);
}

}  // namespace tarvo

