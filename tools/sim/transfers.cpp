/*
 * Answers the terminal's side of the multi-frame commands by registering one handler per action
 * byte on a Terminal. Each handler holds a copy of the shared_ptr to a single State, locks its
 * mutex, records what arrived and replies with t.send_data. A file transfer runs "B" (opens a
 * record with its announced block count), numbered "C" blocks taken strictly in sequence, "D"
 * (stamp and checksum), then "g". A collection starts with one of '1','2','0','3','4'; each
 * following "Z" or "," pulls the next record until "]" has gone out and been answered, and ")"
 * aborts it. The accessors copy values out under the same lock, so tests can read them while
 * handlers run.
 */
#include "sim/transfers.h"

#include <cstdio>

namespace tarvo::sim {

// The handlers and the peer share this one object through shared_ptr, so it stays alive as long as
// any of them holds a copy.
struct TransferPeer::State {
    TransferOptions options;
    mutable std::mutex mu;
    std::map<char, ReceivedFile> files;
    std::vector<std::string> transfer_frames;
    // Last stored block number per sub-code; "B" resets it to 0, so the first block stored is
    // number 1.
    std::map<char, unsigned> last_block;
    // Numbers already dropped or refused once; a second arrival of the same number is handled
    // normally.
    std::set<unsigned> dropped, refused;
    std::vector<std::string> templates;
    std::optional<uint8_t> level;
    std::vector<std::string> deleted;
    unsigned acks = 0;
    bool collecting = false;
    bool ended = false;
    // Set only when a "Z" or "," comes after "]" was sent; ended alone means just that "]" went
    // out.
    bool ended_acknowledged = false;
    bool aborted = false;
    char collection_action = 0;
    size_t next_record = 0;
    std::string final_query;

    // The next record of the upload, or "]" after the last.
    void send_next(Terminal& t) {
        // The action byte that opened the collection leads every record frame: collection '2' with
        // records {"AB"} sends "2AB", then "2]".
        std::string body(1, collection_action);
        if (next_record < options.records.size()) {
            body += options.records[next_record++];
        } else {
            body += ']';
            ended = true;
        }
        t.send_data(body);
    }
};

// Adds with wrap-around modulo 65536: bytes FFh and 02h give 0101h.
uint16_t byte_sum(const std::string& bytes) {
    uint16_t s = 0;
    for (unsigned char c : bytes) s = static_cast<uint16_t>(s + c);
    return s;
}

TransferPeer::TransferPeer(TransferOptions options) : state_(std::make_shared<State>()) {
    state_->options = std::move(options);
}

void TransferPeer::install(Terminal& terminal) {
    auto s = state_;
    terminal.on_action('B', [s](Terminal& t, const Frame& f) {
        // Body: action, sub-code, announced block count little-endian in bytes 2-3; a shorter body
        // returns false without being recorded.
        if (f.body.size() < 4) return false;
        std::lock_guard lk(s->mu);
        s->transfer_frames.push_back(f.body);
        // Assigning a fresh ReceivedFile discards any earlier transfer under the same sub-code;
        // count bytes 05h 01h give 261.
        ReceivedFile& r = s->files[f.body[1]] = ReceivedFile{};
        r.announced = static_cast<unsigned char>(f.body[2]) | static_cast<unsigned char>(f.body[3]) << 8;
        s->last_block[f.body[1]] = 0;
        t.send_data("Z");
        return true;
    });
    terminal.on_action('C', [s](Terminal& t, const Frame& f) {
        // Body: action, sub-code, block number little-endian in bytes 2-3, the items, and a
        // closing ';', so at least 5 bytes.
        if (f.body.size() < 5) return false;
        std::lock_guard lk(s->mu);
        s->transfer_frames.push_back(f.body);
        const unsigned n = static_cast<unsigned char>(f.body[2]) | static_cast<unsigned char>(f.body[3]) << 8;
        // A listed block gets no answer on its first arrival, so the sender has to send it again;
        // that second arrival falls through.
        if (s->options.drop_blocks.count(n) && !s->dropped.count(n)) {
            s->dropped.insert(n);
            return true;
        }
        // A listed block is answered "X" once; its next arrival is handled normally.
        if (s->options.refuse_blocks.count(n) && !s->refused.count(n)) {
            s->refused.insert(n);
            t.send_data("X");
            return true;
        }
        ReceivedFile& r = s->files[f.body[1]];
        unsigned& last = s->last_block[f.body[1]];
        // A repeat of the last stored number is counted and answered "Z" without storing; right
        // after "B" that also covers a block numbered 0.
        if (n == last) {
            ++r.resent;  // a resend of a block already stored
        } else if (n == last + 1 && f.body.back() == ';') {
            r.data.append(f.body, 4, f.body.size() - 5);
            ++r.blocks;
            last = n;
        } else {
            // Gaps, old numbers and a missing ';' are answered "X" and leave last unchanged.
            t.send_data("X");
            return true;
        }
        t.send_data("Z");
        return true;
    });
    terminal.on_action('D', [s](Terminal& t, const Frame& f) {
        // Body: sub-code, 4 stamp bytes at 2-5, checksum little-endian at 6-7; a "D" without a "B"
        // still creates a record through operator[].
        if (f.body.size() < 8) return false;
        std::lock_guard lk(s->mu);
        s->transfer_frames.push_back(f.body);
        ReceivedFile& r = s->files[f.body[1]];
        r.closed = true;
        r.stamp = f.body.substr(2, 4);
        r.checksum = static_cast<uint16_t>(static_cast<unsigned char>(f.body[6]) |
                                           static_cast<unsigned char>(f.body[7]) << 8);
        t.send_data("Z");
        return true;
    });
    terminal.on_action('g', [s](Terminal& t, const Frame& f) {
        std::lock_guard lk(s->mu);
        s->transfer_frames.push_back(f.body);
        // Bodies shorter than 2 bytes are still recorded and answered; an empty one gets just
        // "0OK".
        if (f.body.size() >= 2) s->files[f.body[1]].queried = true;
        s->final_query = f.body;
        t.send_data(f.body.substr(0, 1) + "0OK");
        return true;
    });
    for (char a : {'t', 'k', 'n'}) {
        // "t", "k" and "n" share this handler, and all three answer their action byte followed by
        // template_result, which is read under the lock, so set_template_result takes effect on
        // the next frame.
        terminal.on_action(a, [s](Terminal& t, const Frame& f) {
            std::lock_guard lk(s->mu);
            if (f.action() == 'n') {
                // From byte 2, each full 6-byte group becomes 12 uppercase hex digits, and a short
                // tail is ignored: 00 00 00 12 34 5A gives "00000012345A".
                for (size_t i = 2; i + 6 <= f.body.size(); i += 6) {
                    // Twelve digits plus the terminator that snprintf writes; each call's
                    // terminator is overwritten by the next pair.
                    char hex[13];
                    for (int k = 0; k < 6; ++k)
                        std::snprintf(hex + 2 * k, 3, "%02X", static_cast<unsigned char>(f.body[i + k]));
                    s->deleted.emplace_back(hex, 12);
                }
            } else {
                // Only "t" and "k" bodies are kept here; "n" bodies go to deleted alone.
                s->templates.push_back(f.body);
                // The search returns 8 only when bytes 2-7 are zero and byte 8 is not, so a frame
                // with a zero level byte leaves level unchanged.
                if (f.action() == 'k' && f.body.size() == 9 && f.body[1] == '\x02' &&
                    f.body.find_first_not_of('\0', 2) == 8)
                    s->level = static_cast<uint8_t>(f.body[8]);
            }
            std::string answer(1, f.action());
            answer.push_back(static_cast<char>(s->options.template_result));
            t.send_data(answer);
            return true;
        });
    }
    // Collections: the start frame of each code's action.
    for (char a : {'1', '2', '0', '3', '4'}) {
        terminal.on_action(a, [s](Terminal& t, const Frame& f) {
            std::lock_guard lk(s->mu);
            // Starting a collection clears every flag and counter left by the previous one, and
            // the reply is the action byte plus "[".
            s->collecting = true;
            s->ended = s->ended_acknowledged = s->aborted = false;
            s->next_record = 0;
            s->acks = 0;
            s->collection_action = f.action();
            t.send_data(std::string(1, f.action()) + "[");
            return true;
        });
    }
    // Shared by "Z" and ","; only "," counts as an acknowledgement, and outside a collection it
    // returns false.
    auto next = [s](Terminal& t, const Frame& f) {
        std::lock_guard lk(s->mu);
        if (!s->collecting) return false;
        if (f.action() == ',') ++s->acks;
        // After "]", the next "Z" or "," closes the collection without sending anything.
        if (s->ended) {
            s->ended_acknowledged = true;
            s->collecting = false;
            return true;
        }
        s->send_next(t);
        return true;
    };
    terminal.on_action('Z', next);
    terminal.on_action(',', next);
    terminal.on_action(')', [s](Terminal& t, const Frame&) {
        std::lock_guard lk(s->mu);
        // Echoes ")" even when no collection is running.
        s->aborted = true;
        s->collecting = false;
        t.send_data(")");
        return true;
    });
    for (char a : {'d', 'm'}) {
        // "d" and "m" echo their body plus "OK" and replace final_query, as "g" does.
        terminal.on_action(a, [s](Terminal& t, const Frame& f) {
            std::lock_guard lk(s->mu);
            s->final_query = f.body;
            t.send_data(f.body + "OK");
            return true;
        });
    }
}

ReceivedFile TransferPeer::file(char sub) const {
    std::lock_guard lk(state_->mu);
    auto it = state_->files.find(sub);
    // An unknown sub-code gives a default ReceivedFile without inserting one.
    return it == state_->files.end() ? ReceivedFile{} : it->second;
}

std::vector<std::string> TransferPeer::transfer_frames() const {
    std::lock_guard lk(state_->mu);
    return state_->transfer_frames;
}

std::vector<std::string> TransferPeer::template_frames() const {
    std::lock_guard lk(state_->mu);
    return state_->templates;
}

void TransferPeer::set_template_result(uint8_t result) {
    std::lock_guard lk(state_->mu);
    state_->options.template_result = result;
}

std::optional<uint8_t> TransferPeer::biometric_level() const {
    std::lock_guard lk(state_->mu);
    return state_->level;
}

std::vector<std::string> TransferPeer::deleted() const {
    std::lock_guard lk(state_->mu);
    return state_->deleted;
}

unsigned TransferPeer::records_acknowledged() const {
    std::lock_guard lk(state_->mu);
    return state_->acks;
}

bool TransferPeer::collection_ended() const {
    std::lock_guard lk(state_->mu);
    return state_->ended_acknowledged;
}

bool TransferPeer::collection_aborted() const {
    std::lock_guard lk(state_->mu);
    return state_->aborted;
}

std::string TransferPeer::final_query() const {
    std::lock_guard lk(state_->mu);
    return state_->final_query;
}

}  // namespace tarvo::sim
