// Pending lists "l" and the terminal's list messages "7", "8", "G", "H".
#pragma once
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "sim/fields.h"
#include "sim/terminal.h"

namespace tarvo::sim {

constexpr char kListAction = 'l';     // server -> terminal: a list; terminal -> server: its answer

// One entry of a list frame. Online: serial, identifier, expiry. Offline:
// serial, field code, identifier, 5 value bytes. Cleaning: serial,
// identifier, update flag.
struct ListEntry {
    uint32_t serial = 0;
    std::string identifier;   // 14 digit characters (the 7 BCD bytes read back)
    uint8_t extra = 0;        // expiry, field code or update flag
    std::string value;        // offline: the 5 value bytes
    bool operator==(const ListEntry&) const = default;
};

struct ListFrame {
    uint8_t selector = 0;     // 0 offline, 1 online, 2 cleaning
    std::vector<ListEntry> entries;
};

// Decodes an "l" frame from the server; nullopt when it is not one or its
// length is not 2 + entry size x count.
std::optional<ListFrame> decode_list_frame(const Frame& frame);

// The terminal's answer to a list: "l", the selector, the load result,
// free entries (big-endian) and, when given, the second free count.
std::string list_answer(uint8_t selector, uint8_t result, uint16_t free,
                        std::optional<uint16_t> free_aux = std::nullopt);

// What a terminal keeps of the lists it was sent, and how it answers them.
class ListStore {
public:
    uint8_t result = '0';           // load result sent back ('0' loaded)
    uint16_t free_entries = 500;
    uint16_t free_aux = 300;        // cleaning answers only
    std::optional<std::string> answer_override;  // sent instead of the answer when set
    bool silent = false;            // take lists without answering

    // Responder for "l": stores the entries and answers.
    bool answer(Terminal& terminal, const Frame& frame);
    std::vector<ListFrame> received() const;
    size_t count() const;

private:
    mutable std::mutex mu_;
    std::vector<ListFrame> lists_;
};

// "7": free list space, body "7", free (big-endian) and, when given, the
// second count.
std::string free_space_body(uint16_t free, std::optional<uint16_t> free_aux = std::nullopt);
// "8": a person's text message; bit 0 of byte 7 asks for it.
std::string message_request_body(uint64_t matricula, bool ask);
// "G": the pending update of the record with this identifier (14 digits,
// packed) and serial number; byte 12 the event flag when given.
std::string update_request_body(std::string_view identifier14, uint32_t serial,
                                std::optional<uint8_t> event = std::nullopt);
// "H": the terminal's confirmation of an update.
std::string update_confirm_body(uint8_t result, uint16_t free, uint16_t free_off);

// The server's "G" reply: found (new identifier, presence bitmap, field
// bytes) or not ("SEMPENDENCIA").
struct UpdateReply {
    bool found = false;
    uint32_t serial = 0;
    std::string new_identifier;   // 14 hexadecimal characters
    std::string bitmap;           // 9 bytes
    std::string fields;           // field bytes
};
std::optional<UpdateReply> decode_update_reply(const Frame& frame);

}  // namespace tarvo::sim
