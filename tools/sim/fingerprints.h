// Fingerprint samples in "V" and what the reply says of them, and the
// fingerprint template messages "T", "y" and "t".
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include "sim/badges.h"
#include "sim/terminal.h"

namespace tarvo::sim {

constexpr uint8_t kTagFingerprint = 0xFD;  // 2-byte length (high first), then the sample
constexpr size_t kMaxFingerprintSample = 1021;

// The FDh item of a "V" carrying a fingerprint sample instead of (or beside) a
// badge number. Throws std::invalid_argument for an empty sample or one longer
// than kMaxFingerprintSample.
std::string fingerprint_item(std::string_view sample);

// What a "Y" says about a presented fingerprint.
enum class FingerOutcome : uint8_t {
    not_identified,  // status 32h with status 2 bit 3: the recognition server did not identify it
    not_sent,        // status 32h with byte 6 = 80h: the sample never reached the recognition server
    looked_up,       // any other reply: the identified person was looked up
};
const char* finger_outcome_name(FingerOutcome outcome);
FingerOutcome finger_outcome(const AccessReply& reply);

// ---- fingerprint templates ----------------------------------------------------

constexpr char kTemplateAction = 'T';         // terminal -> server: a template it enrolled
constexpr char kTemplateRequestAction = 'y';  // terminal -> server and the server's reply
constexpr char kTemplateLoadAction = 't';     // server -> terminal: a template load command
constexpr uint8_t kKeyTypeTag = 0xA4;

// Template size of a "T" and the position of its key-type tag for a template
// technology character ("1" handkey 9/329, "2" "3" veri 348/357, "4" "5"
// omok 413/422, "6" "7" sagem 320/422, "8" tsi1 384/422); nullopt for none.
struct RegistrationLayout {
    size_t size = 0;
    size_t tag_position = 0;
};
std::optional<RegistrationLayout> registration_layout(char technology);
// Synthetic template bytes (not a fingerprint): size bytes from seed.
std::string synthetic_template(size_t size, uint32_t seed);

// "T" body: "T", the matricula (6 packed bytes), a spare byte, the template
// type (0 titular, 1 alternate, 2 duress), the template bytes as given, and,
// with a key type, zero bytes up to tag_position, A4h and the key type.
// Throws std::invalid_argument when the template reaches past tag_position.
struct TemplateRegistration {
    uint64_t matricula = 0;
    uint8_t template_type = 0;
    std::string templ;
    std::optional<uint8_t> key_type;
    size_t tag_position = 0;
};
std::string template_registration_body(const TemplateRegistration& registration);
// "y" body: "y", the matricula, the request byte (bits 0-1: 1 the alternate,
// 2 the titular, 3 both; bit 2 the message).
std::string template_request_body(uint64_t matricula, uint8_t request);

// The server's "y" reply, templates of template_size bytes each.
struct TemplateReply {
    uint8_t status = 0;
    std::optional<std::string> first;    // status 1: the alternate; 2, 3: the titular
    std::optional<std::string> second;   // status 3: the alternate
    std::optional<std::string> message;  // 32 bytes with status bit 2
    bool complete = false;               // exactly the announced length
};
std::optional<TemplateReply> decode_template_reply(const Frame& frame, size_t template_size);

// The templates a simulated terminal was given, by the 12 matricula digits
// and the template index (0 titular, 1 alternate, 2 duress): what the "t" load
// commands carried (answered "t" 00h) and what "y" replies brought.
class TemplateStore {
public:
    explicit TemplateStore(size_t template_size) : size_(template_size) {}
    uint8_t result = 0;   // answer byte of the "t" load commands (0 loaded)
    // Responder for "t": keeps the templates and answers.
    bool answer(Terminal& terminal, const Frame& frame);
    // Keeps the templates of a "y" reply to the request for matricula.
    void keep_reply(uint64_t matricula, uint8_t request, const TemplateReply& reply);
    std::optional<std::string> get(const std::string& matricula12, uint8_t index) const;
    size_t loads() const;  // "t" commands taken
private:
    size_t size_;
    mutable std::mutex mu_;
    std::map<std::pair<std::string, uint8_t>, std::string> templates_;
    size_t loads_ = 0;
};

}  // namespace tarvo::sim
