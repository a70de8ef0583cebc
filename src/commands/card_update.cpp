// The card commands: 66 writes the pending changes of a card (read with
// le_atu_smart) through the terminal in field blocks, each acknowledged with
// "Z"; 67 sends a card identifier. The pending changes stay pending in the
// database until the terminal reports the card updated ("L").
#include <cstring>
#include <string>

#include "commands/command_states.h"
#include "core/codecs.h"
#include "core/log.h"
#include "link/slots.h"
#include "link/worker.h"
#include "services/field_table.h"
#include "services/smartcards.h"

namespace tarvo {

namespace {

Worker& worker(int nt) { return g_workers[nt]; }
void goto_command(int nt, Handler h) { worker(nt).command.handler = h; }
CardUpdateWork& work(int nt) { return g_smartcards[nt].update; }

// Ends the command as failed: structure '7' and retry 0, then control passes to EnvRespNovell,
// which takes it from there.
void fail_command(int nt) {
    CommandState& c = g_commands[nt];
    c.structure[0] = '7';
    c.retry = 0;
    goto_command(nt, EnvRespNovell);
}

// The command parameter up to its first space.
std::string parameter_text(const CommandState& c) {
    // The parameter starts at structure + 4 and is at most 15 characters, ending early at a NUL;
    // "12345678901234 X" gives "12345678901234".
    std::string p(c.structure + 4, strnlen(c.structure + 4, 15));
    size_t space = p.find(' ');
    return space == std::string::npos ? p : p.substr(0, space);
}

// Only the first n characters must be digits; anything after them is allowed, so
// "12345678901234AB" passes with n = 14.
bool leading_digits(const std::string& s, size_t n) {
    if (s.size() < n) return false;
    for (size_t k = 0; k < n; ++k)
        if (s[k] < '0' || s[k] > '9') return false;
    return true;
}

// The serial number text as a 32-bit number; false when it is not one.
bool serial_number(const std::string& s, uint32_t& out) {
    // Ten digits at most, summed in 64 bits so they cannot overflow, then range-checked:
    // "4294967295" is accepted, "4294967296" and "" are not.
    if (s.empty() || s.size() > 10) return false;
    uint64_t v = 0;
    for (char ch : s) {
        if (ch < '0' || ch > '9') return false;
        v = v * 10 + static_cast<uint64_t>(ch - '0');
    }
    if (v > 0xFFFFFFFFull) return false;
    out = static_cast<uint32_t>(v);
    return true;
}

void card_await_ack(int nt);
void card_ack_check(int nt);
void card_resend(int nt);
void card_next_block(int nt);

// Sends the command frame and waits for the terminal's "Z"; `after` goes on.
void send_acknowledged(int nt, Handler after) {
    CommandState& c = g_commands[nt];
    CardUpdateWork& u = work(nt);
    u.after_ack = after;
    u.resend_len = c.frame_len;
    std::memcpy(u.resend_frame, c.frame, static_cast<size_t>(c.frame_len));
    u.resends = 0;
    start_timeout(nt, command_timer_row(nt), command_timer_seconds(nt), AbortaComando);
    goto_command(nt, send_command_frame);
    c.next_state = card_await_ack;
}

void card_await_ack(int nt) {
    log_line(nt, "AguardaAck");
    // If no answer comes within answer_wait, the timer calls card_resend instead of aborting.
    start_timeout(nt, command_timer_row(nt), answer_wait(nt), card_resend);
    goto_command(nt, wait_answer);
    g_commands[nt].next_state = card_ack_check;
}

void card_ack_check(int nt) {
    CommandState& c = g_commands[nt];
    // Only a first byte 'Z' counts as the acknowledgement; an empty frame or any other answer is
    // treated like a lost one and resent.
    if (c.frame_len >= 1 && c.frame[0] == 'Z')
        goto_command(nt, work(nt).after_ack);
    else
        goto_command(nt, card_resend);
}

// Also the call-back of the acknowledgement timer.
void card_resend(int nt) {
    log_line(nt, "ReenviaDados");
    CommandState& c = g_commands[nt];
    CardUpdateWork& u = work(nt);
    worker(nt).command.run = 1;
    // resends goes 0, 1, 2, 3 across the first three calls, so the frame is resent at most three
    // times and the fourth call aborts.
    if (u.resends > 2) {
        goto_command(nt, AbortaComando);
        return;
    }
    std::memcpy(c.frame, u.resend_frame, static_cast<size_t>(u.resend_len));
    c.frame_len = u.resend_len;
    ++u.resends;
    start_timeout(nt, command_timer_row(nt), command_timer_seconds(nt), AbortaComando);
    goto_command(nt, send_command_frame);
    c.next_state = card_await_ack;
}

// The block frame of block k (0-based) into the command frame; its length,
// or -1 when a value cannot be encoded (bad_field names it).
int build_block_frame(int nt, int k, uint8_t* frame, size_t cap, int* bad_field) {
    // Frame layout: 'v', the 1-based block number, the 14-digit identifier as 7 BCD bytes at 2..8,
    // the serial at 9..12, bytes 13..21 filled by build_field_block, and field data from byte 22;
    // frames under 22 bytes of room are rejected.
    CardUpdateWork& u = work(nt);
    if (cap < 22) return -1;
    frame[0] = 'v';
    frame[1] = static_cast<uint8_t>(k + 1);
    digits_to_bcd(u.identifier, 7, frame + 2);
    uint32_t serial = 0;
    // The serial was checked by card_update_command before any block is built.
    serial_number(u.serial, serial);
    // Least significant byte first: serial 0x01020304 is stored as 04 03 02 01.
    for (int b = 0; b < 4; ++b) frame[9 + b] = static_cast<uint8_t>(serial >> (8 * b));
    int bytes = build_field_block(u.fields, u.values, u.blocks[k], k + 1 == u.block_count, frame + 13, frame + 22,
                                  cap - 22, bad_field);
    return bytes < 0 ? -1 : bytes + 22;
}

void card_next_block(int nt) {
    CommandState& c = g_commands[nt];
    CardUpdateWork& u = work(nt);
    if (u.current_block < u.block_count) {
        int bad = -1;
        int len = build_block_frame(nt, u.current_block, c.frame, sizeof c.frame, &bad);
        if (len < 0) {
            // Checked before the first frame; kept for safety.
            log_line(nt, "Campo %d nao codificavel: cartao %s, terminal %s", bad, u.identifier, terminal_address(nt));
            fail_command(nt);
            return;
        }
        c.frame_len = len;
        log_line(nt, "QTde.bytes = %d", len);
        // Advanced before sending, so when the "Z" comes back to this function it builds the
        // following block.
        ++u.current_block;
        send_acknowledged(nt, card_next_block);
        return;
    }
    // After the last block, 'v' with block_count + 1 marks the end (three blocks end with 'v', 4),
    // and the answer awaited is 'u'.
    c.frame[0] = 'v';
    c.frame[1] = static_cast<uint8_t>(u.block_count + 1);
    c.frame_len = 2;
    c.expected_action = 'u';
    c.resend = 0;
    start_timeout(nt, command_timer_row(nt), command_timer_seconds(nt), AbortaComando);
    goto_command(nt, send_command_frame);
    c.next_state = arm_answer_timer;
}

}  // namespace

void card_update_command(int nt) {
    CommandState& c = g_commands[nt];
    CardUpdateWork& u = work(nt);
    std::string id = parameter_text(c);
    std::memset(u.identifier, 0, sizeof u.identifier);
    // The identifier is cut to 15 characters; the buffer was zeroed so shorter ones end in NULs.
    std::memcpy(u.identifier, id.data(), id.size() < 15 ? id.size() : 15);
    std::string serial, fields, values;
    int rc = le_atu_smart(nt, u.identifier, serial, fields, values);
    // A result below 1 from le_atu_smart means the card's pending changes could not be read.
    if (rc < 1) {
        log_line(nt, "Leitura de ATUALI incorreta");
        fail_command(nt);
        return;
    }
    log_line(nt, "CAMPOS = %s", fields.c_str());
    log_line(nt, "VALORES = %s", values.c_str());
    uint32_t serial_value = 0;
    // The identifier must start with 14 digits because digits_to_bcd packs exactly 14 of them into
    // the 7 BCD bytes of each block frame.
    if (!leading_digits(id, 14) || !serial_number(serial, serial_value)) {
        log_line(nt, "Atualizacao de cartao invalida: cartao %s, serial %s, terminal %s", u.identifier,
                 serial.c_str(), terminal_address(nt));
        fail_command(nt);
        return;
    }
    std::memset(u.serial, 0, sizeof u.serial);
    std::memcpy(u.serial, serial.data(), serial.size());
    u.fields = fields;
    u.values = values;
    int count = split_field_blocks(u.fields, u.values, u.blocks, kMaxFieldBlocks);
    // A field list that is empty or just ";" still yields one block with no fields, so the card
    // gets one block frame either way.
    if (count == 0 || (count < 0 && (fields.empty() || fields == ";"))) {
        // No fields: one block without any.
        u.blocks[0] = FieldBlock{};
        count = 1;
    }
    if (count < 0) {
        log_line(nt, "Lista de campos invalida: cartao %s, terminal %s", u.identifier, terminal_address(nt));
        fail_command(nt);
        return;
    }
    u.block_count = count;
    u.current_block = 0;
    // Every block must encode before anything reaches the card.
    for (int k = 0; k < count; ++k) {
        uint8_t scratch[kMaxMessageBody];
        int bad = -1;
        if (build_block_frame(nt, k, scratch, sizeof scratch, &bad) < 0) {
            log_line(nt, "Campo %d nao codificavel: cartao %s, terminal %s", bad, u.identifier,
                     terminal_address(nt));
            fail_command(nt);
            return;
        }
    }
    // The start frame tells the terminal the number of frames to come, count + 1 (two blocks give
    // 'u', 3); its "Z" leads to card_next_block.
    c.frame[0] = 'u';
    c.frame[1] = static_cast<uint8_t>(count + 1);
    c.frame_len = 2;
    c.structure[0] = '6';
    send_acknowledged(nt, card_next_block);
}

void card_identifier_command(int nt) {
    CommandState& c = g_commands[nt];
    std::string id = parameter_text(c);
    if (!leading_digits(id, 14)) {
        log_line(nt, "Identificador de cartao invalido: %s, terminal %s", id.c_str(), terminal_address(nt));
        fail_command(nt);
        return;
    }
    // Digits 0-1 and 4-5 trade places before packing: "12345678901234" is sent as
    // "56341278901234".
    std::swap(id[0], id[4]);
    std::swap(id[1], id[5]);
    c.frame[0] = 'o';
    digits_to_bcd(id.data(), 7, c.frame + 1);
    // 'o' plus the 7 BCD bytes of the 14 digits makes 8 bytes.
    c.frame_len = 8;
    c.structure[0] = '6';
    c.expected_action = 'o';
    start_timeout(nt, command_timer_row(nt), command_timer_seconds(nt), AbortaComando);
    goto_command(nt, send_command_frame);
    c.next_state = arm_answer_timer;
}

}  // namespace tarvo
