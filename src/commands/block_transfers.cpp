// File transfers from local work files: the start frame "B", the numbered
// data blocks "C" each acknowledged with "Z" (resent up to three times), the
// closing frame "D" with the time stamp and checksum, and the final query "g".
#include "commands/block_transfers.h"

#include <cstdio>
#include <cstring>

#include "commands/block_frames.h"
#include "commands/command_frames.h"
#include "commands/command_states.h"
#include "core/log.h"
#include "link/slots.h"
#include "services/block_lists.h"
#include "session/command_db.h"

namespace tarvo {

std::unique_ptr<TransferState[]> g_transfers;
std::unique_ptr<TransferBuffers[]> g_transfer_buffers;

void init_transfer_tables(int slots) {
    const size_t n = static_cast<size_t>(slots > 0 ? slots : 1);
    g_transfers = std::make_unique<TransferState[]>(n);
    g_transfer_buffers = std::make_unique_for_overwrite<TransferBuffers[]>(n);
}

namespace {

constexpr int kTimestampTries = 3;  // database date reads before the transfer fails

Worker& worker(int nt) { return g_workers[nt]; }
void goto_command(int nt, Handler h) { worker(nt).command.handler = h; }

void block_timestamp(int nt);
void transfer_end(int nt);
void final_query(int nt);
void ack_check(int nt);

// Fails the command with a failure notice; the notice's data field blank.
void fail_with_notice(int nt) {
    CommandState& c = g_commands[nt];
    c.structure[0] = '7';
    c.retry = 0;
    std::memset(c.aviso + 18, ' ', 30);
    goto_command(nt, EnvRespNovell);
}

// Sends the frame in the command buffer, waits for "Z", and goes on with
// `after` (or resends): the frame is kept for the resends.
void send_acknowledged(int nt, Handler after) {
    CommandState& c = g_commands[nt];
    TransferState& t = g_transfers[nt];
    start_timeout(nt, command_timer_row(nt), command_timer_seconds(nt), AbortaComando);
    t.after_ack = after;
    t.on_resend = ReenviaDados;
    t.resend_len = c.frame_len;
    std::memcpy(g_transfer_buffers[nt].resend_copy, c.frame, static_cast<size_t>(c.frame_len));
    t.resends = 0;
    c.next_state = AguardaAck;
    goto_command(nt, send_command_frame);
}

void block_timestamp(int nt) {
    CommandState& c = g_commands[nt];
    TransferState& t = g_transfers[nt];
    uint8_t bcd[7];
    if (get_dh(nt, bcd) != 0) {
        if (++c.retry >= kTimestampTries) {
            log_line(nt, "Comando %02d: sem data do banco para a transferencia", c.code);
            fail_with_notice(nt);
        }
        return;
    }
    c.retry = 0;
    // Day, month, hour and minute of the database clock.
    t.stamp[0] = bcd[0];
    t.stamp[1] = bcd[1];
    t.stamp[2] = bcd[3];
    t.stamp[3] = bcd[4];
    send_acknowledged(nt, StringBlocoCarga);
}

void ack_check(int nt) {
    CommandState& c = g_commands[nt];
    TransferState& t = g_transfers[nt];
    Worker& w = worker(nt);
    const bool acknowledged = c.frame_len >= 1 && c.frame[0] == 'Z';
    if (!acknowledged) log_line(nt, "Comando %02d: bloco %u sem confirmacao, resposta %02X", c.code, t.block,
                                c.frame_len >= 1 ? c.frame[0] : 0);
    goto_command(nt, acknowledged ? t.after_ack : t.on_resend);
    // Queries held back meanwhile are answered first; MW_CONTINUA resumes.
    w.query_hold = 0;
    w.command.run = 0;
    w.command_held = 1;
}

void transfer_end(int nt) {
    CommandState& c = g_commands[nt];
    TransferState& t = g_transfers[nt];
    c.frame[0] = 'D';
    c.frame[1] = static_cast<uint8_t>(t.kind->sub);
    std::memcpy(c.frame + 2, t.stamp, 4);
    c.frame[6] = static_cast<uint8_t>(t.checksum & 0xFF);
    c.frame[7] = static_cast<uint8_t>(t.checksum >> 8);
    c.frame_len = 8;
    c.retry = 0;
    send_acknowledged(nt, final_query);
}

void final_query(int nt) {
    CommandState& c = g_commands[nt];
    TransferState& t = g_transfers[nt];
    worker(nt).query_hold = 1;
    c.frame[0] = 'g';
    c.frame[1] = static_cast<uint8_t>(t.kind->sub);
    c.frame_len = 2;
    c.expected_action = 'g';
    c.resend = 0;
    start_timeout(nt, command_timer_row(nt), command_timer_seconds(nt), AbortaComando);
    c.next_state = arm_answer_timer;
    goto_command(nt, send_command_frame);
}

void block_event(int nt, int result, long long pos) {
    char text[128];
    std::snprintf(text, sizeof text, "Problema em le_bloco2 nt = %d, aux = %d, handler = %d, pos = %lld", nt, result,
                  g_commands[nt].work_file, pos);
    log_line(nt, "%s", text);
    report_event(kEventInfo, 209, text);
}

}  // namespace

void block_transfer_command(int nt) {
    CommandState& c = g_commands[nt];
    TransferState& t = g_transfers[nt];
    worker(nt).query_hold = 1;
    const char sub = static_cast<char>(kCommandTable[c.code].sub);
    t = TransferState{};
    t.kind = block_kind(sub, block_list_mode());
    const std::string name = work_file_name(c.structure + 4);
    std::string cause = "sub-codigo desconhecido";
    int count = 0;
    int fd = t.kind ? open_work_file(nt, *t.kind, name, &count, &cause) : -1;
    if (fd >= 0 && count == 0) {
        ::close(fd);
        fd = -1;
        cause = "arquivo vazio";
    }
    if (fd < 0) {
        log_line(nt, "abertura incorreta");
        log_line(nt, "Comando %02d: arquivo de trabalho '%s' nao enviado: %s", c.code, name.c_str(), cause.c_str());
        fail_with_notice(nt);
        return;
    }
    c.work_file = fd;
    t.count = count;
    c.retry = 0;
    c.structure[0] = '6';
    c.frame[0] = 'B';
    c.frame[1] = static_cast<uint8_t>(sub);
    c.frame[2] = static_cast<uint8_t>(count & 0xFF);
    c.frame[3] = static_cast<uint8_t>(count >> 8);
    c.frame_len = 4;
    log_line(nt, "Comando %02d: arquivo '%s', %d blocos", c.code, name.c_str(), count);
    goto_command(nt, block_timestamp);
}

void AguardaAck(int nt) {
    log_line(nt, "AguardaAck");
    goto_command(nt, wait_answer);
    g_commands[nt].next_state = ack_check;
    start_timeout(nt, command_timer_row(nt), command_timer_seconds(nt), ReenviaDados);
}

void ReenviaDados(int nt) {
    CommandState& c = g_commands[nt];
    TransferState& t = g_transfers[nt];
    Worker& w = worker(nt);
    log_line(nt, "ReenviaDados");
    w.query_hold = 1;
    w.command.run = 1;
    if (t.resends > 2) {
        log_line(nt, "Comando %02d: bloco %u sem confirmacao apos 3 reenvios", c.code, t.block);
        goto_command(nt, AbortaComando);
        return;
    }
    c.frame_len = t.resend_len;
    std::memcpy(c.frame, g_transfer_buffers[nt].resend_copy, static_cast<size_t>(t.resend_len));
    ++t.resends;
    c.next_state = AguardaAck;
    start_timeout(nt, command_timer_row(nt), command_timer_seconds(nt), ReenviaDados);
    goto_command(nt, send_command_frame);
}

void StringBlocoCarga(int nt) {
    CommandState& c = g_commands[nt];
    TransferState& t = g_transfers[nt];
    log_line(nt, "StringBlocoCarga");
    worker(nt).query_hold = 1;
    uint8_t raw[kMaxMessageBody];
    const long long pos = t.pos;
    int n = read_work_file(c.work_file, pos, raw, t.kind->read_per_block);
    if (n < 0) {
        block_event(nt, n, pos);
        fail_with_notice(nt);
        return;
    }
    t.pos += n;
    if (n == 0) {
        if (t.block != t.count) {
            // The file shrank while it was sent: what arrived is not the file.
            log_line(nt, "Comando %02d: arquivo mudou durante o envio (%u de %d blocos)", c.code, t.block, t.count);
            fail_with_notice(nt);
            return;
        }
        goto_command(nt, transfer_end);
        return;
    }
    int items = 0;
    int at = 0;
    // Room for the block's items between its 4-byte head and the closing ";":
    // a whole sub "9" block (1010 bytes) fits.
    const int room = static_cast<int>(sizeof c.frame) - 5;
    int len = convert_block(*t.kind, raw, n, c.frame + 4, room, &items, &at);
    if (len >= 0 && items == 0 && t.block == t.count) {
        // Only blanks or an end-of-file mark after the last block.
        goto_command(nt, transfer_end);
        return;
    }
    if (n == 1 && t.kind->line != 0) {
        block_event(nt, n, pos);
        c.structure[0] = '7';
        goto_command(nt, GravaRespComando);
        return;
    }
    if (len < 0 || items == 0 || t.block >= t.count) {
        // Nothing of a bad block goes out, nor the closing frame after it: the
        // terminal must not take a part of the file for the whole.
        log_line(nt, "Comando %02d: bloco %u invalido no arquivo (posicao %lld)", c.code, t.block + 1u,
                 pos + at);
        fail_with_notice(nt);
        return;
    }
    ++t.block;
    c.frame[0] = 'C';
    c.frame[1] = static_cast<uint8_t>(t.kind->sub);
    c.frame[2] = static_cast<uint8_t>(t.block & 0xFF);
    c.frame[3] = static_cast<uint8_t>(t.block >> 8);
    c.frame[4 + len] = ';';
    c.frame_len = len + 5;
    t.checksum = block_sum(c.frame + 4, len, t.checksum);
    send_acknowledged(nt, StringBlocoCarga);
}

}  // namespace tarvo
