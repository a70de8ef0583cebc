// Smartcard collections (codes 23, 31, 32, 36, 63, 84): the terminal uploads
// its stored records one frame at a time; each frame is converted, stored,
// and acknowledged with ",". "]" ends the upload, then the final query.
#include <cstring>
#include <string>

#include "commands/block_transfers.h"
#include "commands/collection_records.h"
#include "commands/command_frames.h"
#include "commands/command_states.h"
#include "core/log.h"
#include "link/slots.h"
#include "oratcp/db.h"
#include "session/passage_store.h"

namespace tarvo {

namespace {

// Stores of one frame that the database may ask to be made again (-3).
constexpr int kStoreAttempts = 5;

Worker& worker(int nt) { return g_workers[nt]; }
void goto_command(int nt, Handler h) { worker(nt).command.handler = h; }

// The terminal address, at most 15 characters, as the procedures' argument.
std::string_view address(int nt) { return std::string_view(terminal_address(nt), strnlen(terminal_address(nt), 15)); }

// The action byte the terminal uses in every frame of this collection, from the command table.
char action_of(int code) { return static_cast<char>(kCommandTable[code].action); }

void collection_answer(int nt);
void collection_record(int nt);
void collection_abort(int nt);

// wait_answer continues with next_state; the answer goes to after_ack.
void route_answer(int nt) { goto_command(nt, g_transfers[nt].after_ack); }

// Arms the answer timer (its expiry aborts the command), then waits; the answer goes to
// route_answer.
void arm_then_route(int nt) {
    start_timeout(nt, command_timer_row(nt), answer_wait(nt), AbortaComando);
    goto_command(nt, wait_answer);
    g_commands[nt].next_state = route_answer;
}

// Sends the frame now in the command buffer; after it the answer timer runs
// and `after` takes the answer.
void send_then_wait(int nt, Handler after) {
    CommandState& c = g_commands[nt];
    start_timeout(nt, command_timer_row(nt), command_timer_seconds(nt), AbortaComando);
    c.next_state = arm_then_route;
    g_transfers[nt].after_ack = after;
    goto_command(nt, send_command_frame);
}

void send_one(int nt, char byte, Handler after) {
    CommandState& c = g_commands[nt];
    c.frame[0] = static_cast<uint8_t>(byte);
    c.frame_len = 1;
    send_then_wait(nt, after);
}

// Codes 63 and 84 end with "m" plus '1' for 63 or '0' for 84; the others with "d". The answer
// expected has the query's first byte as its action, and arm_answer_timer takes over.
void final_query(int nt) {
    CommandState& c = g_commands[nt];
    c.structure[0] = '6';
    if (c.code == 63 || c.code == 84) {
        c.frame[0] = 'm';
        c.frame[1] = c.code == 63 ? '1' : '0';
        c.frame_len = 2;
    } else {
        c.frame[0] = 'd';
        c.frame_len = 1;
    }
    c.expected_action = static_cast<char>(c.frame[0]);
    c.resend = 0;
    start_timeout(nt, command_timer_row(nt), command_timer_seconds(nt), AbortaComando);
    c.next_state = arm_answer_timer;
    goto_command(nt, send_command_frame);
}

// "Z" after the end mark, then the final query.
void end_acknowledged(int nt) {
    CommandState& c = g_commands[nt];
    c.frame[0] = 'Z';
    c.frame_len = 1;
    start_timeout(nt, command_timer_row(nt), command_timer_seconds(nt), AbortaComando);
    c.next_state = final_query;
    goto_command(nt, send_command_frame);
}

void collection_answer(int nt) {
    CommandState& c = g_commands[nt];
    const char action = action_of(c.code);
    const bool not_implemented = is_not_implemented(c.frame, c.frame_len);
    // The terminal accepts with its action followed by '['; the "Z" then asks for the first record
    // frame.
    if (!not_implemented && c.frame_len >= 2 && c.frame[0] == static_cast<uint8_t>(action) && c.frame[1] == '[') {
        send_one(nt, 'Z', collection_record);
        return;
    }
    // resend is 1 only from collection_command, so one other answer is let pass once: resend
    // becomes 2, the timer is rearmed and the next answer comes back here.
    if (!not_implemented && c.resend == 1) {
        c.resend = 2;
        arm_then_route(nt);
        return;
    }
    log_line(nt, "Comando %02d: coleta recusada pelo terminal", c.code);
    std::memset(c.aviso + 18, ' ', 30);
    // For a not-implemented answer its first 16 bytes are shown in the 30 characters cleared at
    // aviso + 18.
    if (not_implemented) std::memcpy(c.aviso + 18, c.frame, 16);
    c.structure[0] = '7';
    c.retry = 0;
    goto_command(nt, EnvRespNovell);
}

void collection_record(int nt) {
    CommandState& c = g_commands[nt];
    TransferState& t = g_transfers[nt];
    const char action = action_of(c.code);
    if (c.frame_len < 2 || c.frame[0] != static_cast<uint8_t>(action)) {
        log_line(nt, "Comando %02d: quadro de coleta inesperado", c.code);
        goto_command(nt, collection_abort);
        return;
    }
    // ']' ends the upload; done holds the frames stored, not the record count.
    if (c.frame[1] == ']') {
        log_line(nt, "Comando %02d: coleta terminada, %d registros", c.code, t.done);
        goto_command(nt, end_acknowledged);
        return;
    }
    const CollectionKind kind = collection_kind(action, c.frame, c.frame_len);
    int records = 0;
    // The records are kept in records_text, with their length and kind in the transfer state,
    // because the storing handler below runs as a later step.
    char* text = g_transfer_buffers[nt].records_text;
    int len = kind == CollectionKind::none
                  ? -1
                  : convert_collection_frame(kind, c.frame, c.frame_len, terminal_address(nt), text,
                                             static_cast<int>(sizeof TransferBuffers::records_text), &records);
    if (len < 0) {
        log_line(nt, "Comando %02d: registro de coleta invalido (%d bytes)", c.code, c.frame_len);
        goto_command(nt, collection_abort);
        return;
    }
    t.records_len = len;
    t.record_kind = static_cast<uint8_t>(kind);
    c.retry = 0;
    // This handler becomes the command's step: when it returns without changing the handler, it
    // runs again with the same records.
    goto_command(nt, [](int n) {
        CommandState& cs = g_commands[n];
        const char* text = g_transfer_buffers[n].records_text;
        TransferState& ts = g_transfers[n];
        int rc = 0;
        switch (static_cast<CollectionKind>(ts.record_kind)) {
            case CollectionKind::passage:
                rc = grava_bloco_col(n, text, static_cast<size_t>(ts.records_len), cs.code);
                break;
            case CollectionKind::field0:
            case CollectionKind::field1:
                rc = grava_bloco_pend_smart(n, text, ts.records_len,
                                            static_cast<CollectionKind>(ts.record_kind) == CollectionKind::field1);
                break;
            case CollectionKind::backup:
                rc = grava_bloco_backup_smart(n, text, ts.records_len);
                break;
            default:
                rc = -1;
                break;
        }
        if (rc == -3) {
            // The database asks for it again; the terminal keeps the record
            // until it is acknowledged.
            if (++cs.retry >= kStoreAttempts) {
                log_line(n, "Comando %02d: registro de coleta nao gravado", cs.code);
                goto_command(n, collection_abort);
            }
            return;
        }
        if (rc != 0) {
            // Refused, or the database is failing: the collection ends and
            // the terminal keeps what it was not acknowledged.
            log_line(n, "Comando %02d: registro de coleta nao gravado (%d)", cs.code, rc);
            goto_command(n, collection_abort);
            return;
        }
        cs.retry = 0;
        ++ts.done;
        // Only after a stored frame does "," ask the terminal for the next one, which comes back
        // to collection_record.
        send_one(n, ',', collection_record);
    });
}

void collection_abort(int nt) {
    CommandState& c = g_commands[nt];
    log_line(nt, "Comando %02d: coleta abortada", c.code);
    c.structure[0] = '7';
    // The ")" frame ends the collection on the terminal; the command answers '7' after the ")"
    // reply is awaited.
    c.frame[0] = ')';
    c.frame_len = 1;
    c.expected_action = ')';
    c.resend = 0;
    start_timeout(nt, command_timer_row(nt), command_timer_seconds(nt), AbortaComando);
    c.next_state = arm_answer_timer;
    goto_command(nt, send_command_frame);
}

// Records of a length byte L and L - skip characters, each one call, all in
// one transaction. A record the procedure refuses (a negative answer) ends
// the frame: its records are rolled back and the answer is returned; the
// call itself went well, so the context is given back good.
template <class Call>
int store_records(int nt, const char* wrapper, const char* fail, const char* records, int len, int skip, Call call) {
    // All lengths are checked before any database call: with skip 1 a length byte of 83 covers 82
    // characters, and a length of skip or less, or one running past len, fails with -1.
    for (int i = 0; i < len;) {
        const int n = static_cast<uint8_t>(records[i]) - skip;
        if (n <= 0 || i + 1 + n > len) {
            log_line(nt, "%s: registro truncado", wrapper);
            return -1;
        }
        i += 1 + n;
    }
    int refused = 0;
    int rc = with_context(nt, wrapper, 1, nullptr, fail, [&](int ctx, std::string& error, const char*& p) {
        p = "BEGIN";
        int r = exec_statement(ctx, "BEGIN", &error);
        // The loop stops at the first failed call or the first refusal; either one rolls the whole
        // frame back.
        for (int i = 0; r >= 0 && refused == 0 && i < len;) {
            const int n = static_cast<uint8_t>(records[i]) - skip;
            int ret = 0;
            r = call(ctx, std::string_view(records + i + 1, static_cast<size_t>(n)), &ret, error, p);
            if (r >= 0 && ret < 0) refused = ret;
            i += 1 + n;
        }
        if (r < 0 || refused != 0) {
            end_transaction(ctx, false, &error);
            return r;
        }
        p = "COMMIT";
        return end_transaction(ctx, true, &error);
    });
    // A failed context, call or commit gives -1; otherwise the result is 0 or the procedure's
    // negative answer.
    if (rc < 0) return -1;
    if (refused != 0) log_line(nt, "%s: registro recusado pelo banco (%d)", wrapper, refused);
    return refused;
}

}  // namespace

int grava_bloco_pend_smart(int nt, const char* records, int len, bool type1) {
    return store_records(nt, "grava_bloco_pend_smart", "Erro na funcao sqlbloco_pend_smart_tcp", records, len, 1,
                         [&](int ctx, std::string_view reg, int* ret, std::string& error, const char*& p) {
                             // The record, 1 for type-1 field records and 0 for type 0, and the
                             // terminal address.
                             DbArg args[] = {DbArg::in(reg), DbArg::in(type1 ? 1 : 0), DbArg::in(address(nt))};
                             p = "sqlbloco_pend_smart_tcp2";
                             return exec_call(ctx, DbCall{p, true, args, 3}, ret, &error);
                         });
}

int grava_bloco_backup_smart(int nt, const char* records, int len) {
    return store_records(nt, "grava_bloco_backup_smart", "Erro na funcao sqlbloco_backup_smart_tcp", records, len, 0,
                         [&](int ctx, std::string_view reg, int* ret, std::string& error, const char*& p) {
                             DbArg args[] = {DbArg::in(reg)};
                             p = "sqlbloco_backup_smart_tcp2";
                             return exec_call(ctx, DbCall{p, true, args, 1}, ret, &error);
                         });
}

void collection_command(int nt) {
    CommandState& c = g_commands[nt];
    TransferState& t = g_transfers[nt];
    // The transfer state is reset for this collection; done counts its stored frames from zero.
    worker(nt).query_hold = 1;
    t = TransferState{};
    // The start frame comes from the command table; its first byte is the action the answer must
    // carry.
    c.frame_len = build_generic_frame(c.code, c.frame);
    c.structure[0] = '6';
    c.expected_action = static_cast<char>(c.frame[0]);
    c.resend = 1;   // one stray answer to the start is let pass
    send_then_wait(nt, collection_answer);
}

}  // namespace tarvo
