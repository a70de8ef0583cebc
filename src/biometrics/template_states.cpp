// The data-process states of the fingerprint messages: a template a terminal
// enrolled ("T") and a terminal's request for a person's templates ("y").
#include <cstring>

#include "biometrics/templates.h"
#include "core/status_codes.h"
#include "core/log.h"
#include "link/slots.h"
#include "link/worker.h"
#include "session/data_process.h"
#include "core/person_record.h"
#include "session/terminal_config.h"

namespace tarvo {

namespace {

// Marks the key-type byte that may follow an enrolled template. The byte after the tag is stored
// as the key type only when it is 0 to 2.
constexpr uint8_t kKeyTypeTag = 0xA4;

// Copies the message's 12-character matricula into a C string and returns its first character.
char matricula_text(const TerminalRecord& r, char* dst13) {
    std::memcpy(dst13, r.msg.matricula, 12);
    dst13[12] = 0;
    return dst13[0];
}

// Goes back to rest without sending anything; used when a message is dropped.
void rest(int nt) { g_workers[nt].data.handler = EstRepouso; }

// The request byte of the "y" being answered (bits 0-1 templates, bit 2 message).
uint8_t request_byte(const TerminalRecord& r) { return r.data_frame_len >= 8 ? r.data_frame[7] : 0; }

// The "y" reply: status, the asked templates, the message; then sent.
void send_template_reply(int nt, int templates, bool with_message) {
    TerminalRecord& r = g_terminals[nt];
    const char tt = r.config[config_at::kTemplateTech];
    // Each set is 413 bytes for template_tech '5', else 348. For example, templates 3 with the
    // message at '5' gives 2+413+413+32 = 860 bytes.
    const size_t n = tt == '5' ? 413 : 348;
    const char* person = r.person;
    uint8_t reply[kMaxMessageBody] = {};
    size_t pos = 2;
    reply[0] = 'y';
    reply[1] = static_cast<uint8_t>(templates & 3);
    // Value 1 sends only the second set, 2 only the first set, 3 both, and 0 none.
    if (templates == 1) {
        std::memcpy(reply + pos, person + person_at::kTemplateSet2, n);
        pos += n;
    } else if (templates == 2 || templates == 3) {
        std::memcpy(reply + pos, person + person_at::kTemplateSet1, n);
        pos += n;
        if (templates == 3) {
            std::memcpy(reply + pos, person + person_at::kTemplateSet2, n);
            pos += n;
        }
    }
    if (with_message) {
        reply[1] |= 0x04;
        std::memcpy(reply + pos, person + person_at::kMessageText, 32);
        pos += 32;
    }
    // The whole buffer is copied; data_frame_len marks how much of it is sent.
    std::memcpy(r.data_frame, reply, sizeof reply);
    r.data_frame_len = static_cast<int>(pos);
    send_reply(nt, EstRepouso);
}

}  // namespace

void template_registration(int nt) {
    TerminalRecord& r = g_terminals[nt];
    FingerprintState& f = g_fingerprints[nt];
    log_line(nt, "Cadastro de digital");
    // Stays zero unless this body carries a valid key-type tag.
    f.key_type = 0;
    char mat[13];
    matricula_text(r, mat);
    const char tt = r.config[config_at::kTemplateTech];
    const int len = r.data_frame_len;
    const uint8_t* body = r.data_frame;
    const int size = registration_size(tt);
    if (size == 0) {
        // No template technology at this terminal: nothing to store.
        log_line(nt, "Digital de %s nao gravada: terminal sem tecnologia de template (%c)", mat, tt);
    } else {
        const int tag = key_tag_position(tt);
        // Accepted lengths run from the 9 header bytes plus the template up to two bytes past the
        // tag. For template_tech '2' that is 357 to 359, and only 359 reaches the tag test below.
        if (len < 9 + size || len > tag + 2) {
            // Stored only as the terminal sent it: a body that is not one
            // template of the technology is dropped and not acknowledged.
            log_line(nt, "Digital de %s descartada: %d bytes, tecnologia %c espera %d a %d", mat, len, tt, 9 + size,
                     tag + 2);
            rest(nt);
            return;
        }
        if (len >= tag + 2 && body[tag] == kKeyTypeTag && body[tag + 1] <= 2) f.key_type = body[tag + 1];
        // The template starts after the 9 header bytes. Byte 8 is its type, and the finger is
        // always passed as "01".
        int rc = cad_digital_tab(nt, mat, body + 9, "01", body[8], tt, f.key_type);
        log_line(nt, "Gravacao da digital de %s = %d", mat, rc);
        if (rc < 0) {
            // A refused enrollment is not acknowledged: the status is set and the terminal is
            // warm-started instead.
            r.status_code = status::kTemplateRefused;
            warm_start(nt);
            return;
        }
    }
    // The 'Z' acknowledgement, also sent when the terminal has no template technology.
    r.data_frame[0] = 'Z';
    r.data_frame_len = 1;
    send_reply(nt, EstRepouso);
}

void template_request(int nt) {
    TerminalRecord& r = g_terminals[nt];
    log_line(nt, "Pedido de templates");
    // Each failed lookup below raises data_retry. Once it reaches the limit, the failure is
    // reported and the terminal is warm-started.
    if (r.data_retry >= kRetryLimit) {
        r.status_code = status::kLookupFailed;
        AvisaCpbb(notice::kLookupFailed, warm_start, nt, true);
        return;
    }
    char mat[13];
    matricula_text(r, mat);
    if (r.data_frame_len < 8) {
        log_line(nt, "Pedido de templates de %s sem o byte de pedido (%d bytes), descartado", mat, r.data_frame_len);
        rest(nt);
        return;
    }
    const uint8_t request = request_byte(r);
    // Type and plant are reset before the terminal's configuration is read again. If that read
    // gives nothing, template technology '0' makes cons_template answer 3, which sends a reply
    // without templates.
    r.config[config_at::kType] = kTypeUnknown;
    std::memcpy(r.config + config_at::kPlantA, kNoPlant, config_at::kPlantSize);
    if (sqlcons_term_tcpoff(nt) < 1) {
        r.config[config_at::kType] = kTypeUnknown;
        r.config[config_at::kTemplateTech] = '0';
    }
    const int bits = request & 3;
    const bool with_message = (request & 4) != 0;
    // Nothing of an earlier person can go out with this one.
    std::memset(r.person + person_at::kTemplateSet1, 0xFF, 2 * person_at::kTemplateSetSize);
    std::memset(r.person + person_at::kMessageText, ' ', 32);
    uint8_t* dst = reinterpret_cast<uint8_t*>(r.person + person_at::kTemplateSet1);
    // bits - 1 is -1 when no templates were asked for, and cons_template answers that with 3.
    int rc = cons_template(nt, mat, bits - 1, r.config[config_at::kTemplateTech], dst, with_message, r.person + person_at::kMessageText);
    log_line(nt, "Consulta de templates de %s = %d", mat, rc);
    if (rc == 1) {
        // For handkey, the 9-byte set is also copied into the second set's place.
        if (r.config[config_at::kTemplateTech] == '1') std::memcpy(dst + person_at::kTemplateSetSize, dst, 9);
        // The reply goes out from template_reply on the next step. That handler reads the request
        // byte again from the frame, which this function left unchanged.
        g_workers[nt].data.handler = template_reply;
    } else if (rc == 0 || rc == 3) {
        // Results 0 and 3 are answered at once without templates, with the message if it was asked
        // for.
        send_template_reply(nt, 0, with_message);
    } else {
        // Any other result, negative ones included, counts toward kRetryLimit.
        ++r.data_retry;
    }
}

void template_reply(int nt) {
    const uint8_t request = request_byte(g_terminals[nt]);
    send_template_reply(nt, request & 3, (request & 4) != 0);
}

}  // namespace tarvo
