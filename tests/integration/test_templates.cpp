// Fingerprint templates against the real binary, the simulator and the
// reference database: registrations stored byte for byte and acknowledged,
// "y" requests answered with the exact bytes, templates in the online reply,
// the automatic load generating a terminal's list, sending it and marking
// each entry by the terminal's answer, and bad input.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "sim/kelvo_sim.h"
#include "support/site.h"

using namespace std::chrono_literals;
using namespace tarvo::test;
using tarvo::sim::Fleet;
using tarvo::sim::Frame;
using tarvo::sim::Terminal;
using tarvo::sim::TemplateRegistration;

namespace {

constexpr auto kWait = 20s;
// The demo's veri gate, in the gate's sector.
const std::string kAddress = "010.000.000.021";
constexpr uint64_t kAna = 1001;    // demo: veri titular and alternate, a message
constexpr uint64_t kBruno = 1002;  // demo: veri titular only
constexpr uint64_t kEnrolled = 8001;

std::string unhex(const std::string& text) {
    std::string s;
    for (size_t i = 0; i + 1 < text.size(); i += 2) s += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    return s;
}

std::string demo_template(const char* matricula, const char* slot) {
    return unhex(pg_query(std::string("SELECT modelo FROM digital_veri WHERE matricula = '") + matricula +
                          "' AND slot = '" + slot + "';"));
}

class Templates : public ::testing::Test {
protected:
    static bool clean() {
        return pg_admin(
            "DELETE FROM digital_handkey WHERE matricula = '000000008001';"
            "DELETE FROM digital_veri WHERE matricula = '000000008001';"
            "DELETE FROM digital_omok WHERE matricula = '000000008001';"
            "DELETE FROM digital_sagem WHERE matricula = '000000008001';"
            "DELETE FROM digital_tsi1 WHERE matricula = '000000008001';"
            "DELETE FROM dig_carga; DELETE FROM dig002; DELETE FROM dig_fim;"
            "UPDATE terminal SET config = '10002001000000000000' WHERE end_ip = '010.000.000.021';");
    }
    void SetUp() override {
        ASSERT_TRUE(pg_admin("INSERT INTO pessoa (matricula, nome) VALUES ('000000008001', 'Digital teste') "
                             "ON CONFLICT DO NOTHING;"));
        ASSERT_TRUE(clean());
    }
    void TearDown() override {
        EXPECT_TRUE(site.stop()) << site.message_file();
        EXPECT_TRUE(clean());
    }
    void run(const std::string& extra = "") {
        ASSERT_TRUE(site.start_running("TEMPOSEMAF=0\n" + extra)) << site.message_file();
        t = &fleet.add("10.0.0.21", "127.0.0.2");
        ASSERT_TRUE(t->connect("127.0.0.1", site.port));
        ASSERT_TRUE(t->send_hello());
        ASSERT_TRUE(t->wait_welcome(kWait));
        ASSERT_TRUE(site.wait_logged("fim ok de inicializacao nt= 0", kWait)) << site.message_file();
    }
    void technology(char tech) {
        std::string config = "1000" + std::string(1, tech) + "001000000000000";
        ASSERT_TRUE(pg_admin("UPDATE terminal SET config = '" + config + "' WHERE end_ip = '" + kAddress + "';"));
    }
    std::optional<Frame> reply(char action, std::chrono::milliseconds limit = kWait) {
        return t->wait_frame(limit, tarvo::sim::with_action(action));
    }
    std::string stored(const std::string& table, const std::string& slot) {
        return pg_query("SELECT modelo || '|' || nivel || '|' || tipo_chave || '|' || tipo_templ || '|' || dedo FROM " +
                        table + " WHERE matricula = '000000008001' AND slot = '" + slot + "';");
    }

    Site site;
    Fleet fleet;
    Terminal* t = nullptr;
};

// ---- registration ----

struct EnrolCase {
    const char* name;
    char tech;
    uint8_t type;
    std::optional<uint8_t> key;  // A4h tag and this byte
    const char* table;
    const char* slot;
    const char* level;           // "" : the veri level from template byte 33
    const char* key_stored;
};

const EnrolCase kEnrolCases[] = {
    {"veri titular with key type 2", '2', 0, 2, "digital_veri", "T", "", "2"},
    {"omok duress, key type 3 not taken", '4', 2, 3, "digital_omok", "C", "2", "0"},
    {"sagem alternate", '6', 1, std::nullopt, "digital_sagem", "A", "5", "0"},
    {"tsi1 titular", '8', 0, 1, "digital_tsi1", "T", "5", "1"},
};

TEST_F(Templates, RegistrationsAreStoredByteForByteAndAcknowledged) {
    run();
    uint32_t seed = 1;
    for (const EnrolCase& c : kEnrolCases) {
        SCOPED_TRACE(c.name);
        technology(c.tech);
        auto layout = tarvo::sim::registration_layout(c.tech);
        ASSERT_TRUE(layout);
        TemplateRegistration r;
        r.matricula = kEnrolled;
        r.template_type = c.type;
        r.templ = tarvo::sim::synthetic_template(layout->size, seed++);
        if (c.tech == '2') r.templ[33] = '\x5C';  // the veri level: "C"
        r.key_type = c.key;
        r.tag_position = layout->tag_position;
        ASSERT_TRUE(t->send_data(tarvo::sim::template_registration_body(r)));
        auto z = reply('Z');
        ASSERT_TRUE(z) << site.message_file();
        EXPECT_EQ(z->body, "Z");
        std::string level = *c.level ? c.level : "C";
        EXPECT_EQ(stored(c.table, c.slot),
                  hex(r.templ) + "|" + level + "|" + c.key_stored + "|" + std::to_string(c.type) + "|01");
    }
    // Handkey: the 9 bytes, level 3.
    technology('1');
    TemplateRegistration r;
    r.matricula = kEnrolled;
    r.templ = "\x01\x02\x03\x04\x05\x06\x07\x08\x09";
    ASSERT_TRUE(t->send_data(tarvo::sim::template_registration_body(r)));
    ASSERT_TRUE(reply('Z')) << site.message_file();
    EXPECT_EQ(pg_query("SELECT modelo || nivel FROM digital_handkey WHERE matricula = '000000008001';"),
              "0102030405060708093");
}

TEST_F(Templates, BadRegistrationsStoreNothingAndTheTerminalCarriesOn) {
    run();
    const std::string addr = kAddress;
    TemplateRegistration r;
    r.matricula = kEnrolled;
    // Cut short and too long for veri: logged, dropped, not acknowledged.
    r.templ = tarvo::sim::synthetic_template(300, 7);
    ASSERT_TRUE(t->send_data(tarvo::sim::template_registration_body(r)));
    EXPECT_TRUE(site.wait_logged("Digital de 000000008001 descartada: 309 bytes, tecnologia 2 espera 357 a 359", kWait))
        << site.message_file();
    r.templ = tarvo::sim::synthetic_template(360, 7);
    ASSERT_TRUE(t->send_data(tarvo::sim::template_registration_body(r)));
    EXPECT_TRUE(site.wait_logged("Digital de 000000008001 descartada: 369 bytes, tecnologia 2 espera 357 a 359", kWait))
        << site.message_file();
    EXPECT_FALSE(reply('Z', 1s));
    EXPECT_EQ(pg_query("SELECT count(*) FROM digital_veri WHERE matricula = '000000008001';"), "0");

    // A terminal without a template technology: nothing stored, acknowledged.
    technology('0');
    r.templ = tarvo::sim::synthetic_template(348, 7);
    ASSERT_TRUE(t->send_data(tarvo::sim::template_registration_body(r)));
    ASSERT_TRUE(reply('Z')) << site.message_file();
    EXPECT_TRUE(site.logged("Digital de 000000008001 nao gravada: terminal sem tecnologia de template (0)"));
    EXPECT_EQ(pg_query("SELECT count(*) FROM digital_veri WHERE matricula = '000000008001';"), "0");

    // The terminal is still served: a request is answered.
    technology('2');
    ASSERT_TRUE(t->send_data(tarvo::sim::template_request_body(kAna, 4)));
    ASSERT_TRUE(reply('y')) << site.message_file();
    EXPECT_TRUE(t->connected());

    // A template the database refuses (an unknown person): the session ends.
    r.matricula = 9999;
    ASSERT_TRUE(t->send_data(tarvo::sim::template_registration_body(r)));
    EXPECT_TRUE(t->wait_closed(kWait)) << site.message_file();
    EXPECT_TRUE(site.logged("Gravacao da digital de 000000009999 = -1"));
}

// ---- requests ----

TEST_F(Templates, RequestsAreAnsweredWithTheExactBytes) {
    run();
    const std::string ana_t = demo_template("000000001001", "T");
    const std::string ana_a = demo_template("000000001001", "A");
    const std::string bruno_t = demo_template("000000001002", "T");
    ASSERT_EQ(ana_t.size(), 348u);
    const std::string ana_message = "BEM-VINDA, ANA" + std::string(18, ' ');
    const std::string ff(348, '\xFF');
    struct Case {
        const char* name;
        uint64_t who;
        uint8_t request;
        std::string body;
    } cases[] = {
        {"both with the message", kAna, 7, "y\x07" + ana_t + ana_a + ana_message},
        {"both", kAna, 3, "y\x03" + ana_t + ana_a},
        {"titular", kAna, 2, "y\x02" + ana_t},
        {"alternate", kAna, 1, std::string("y\x01", 2) + ana_a},
        {"message only", kAna, 4, "y\x04" + ana_message},
        {"both of a person with only a titular", kBruno, 3, "y\x03" + bruno_t + ff},
        {"nobody's templates", 9999, 3, std::string("y\x00", 2)},
    };
    tarvo::sim::TemplateStore store(348);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(t->send_data(tarvo::sim::template_request_body(c.who, c.request)));
        auto y = reply('y');
        ASSERT_TRUE(y) << site.message_file();
        EXPECT_EQ(y->body.size(), c.body.size());
        EXPECT_TRUE(y->body == c.body) << tarvo::sim::printable(y->body.substr(0, 40));
        auto decoded = tarvo::sim::decode_template_reply(*y, 348);
        ASSERT_TRUE(decoded);
        EXPECT_TRUE(decoded->complete);
        store.keep_reply(c.who, c.request, *decoded);
    }
    EXPECT_EQ(store.get("000000001001", 0), ana_t);
    EXPECT_EQ(store.get("000000001001", 1), ana_a);

    // omok ("5": 413-byte templates in the reply) from a veri-only person:
    // nothing read.
    technology('5');
    ASSERT_TRUE(t->send_data(tarvo::sim::template_request_body(kAna, 3)));
    auto y = reply('y');
    ASSERT_TRUE(y);
    EXPECT_EQ(y->body, std::string("y\x00", 2));
}

TEST_F(Templates, TemplateTextThatIsNoTemplateGoesOutAsNoTemplate) {
    ASSERT_TRUE(pg_admin("ALTER TABLE digital_veri DROP CONSTRAINT digital_veri_modelo_check;"
                         "INSERT INTO digital_veri (matricula, slot, modelo) VALUES "
                         "('000000008001', 'T', repeat('AB', 347) || 'GG');"));
    run();
    ASSERT_TRUE(t->send_data(tarvo::sim::template_request_body(kEnrolled, 2)));
    auto y = reply('y');
    ASSERT_TRUE(pg_admin("DELETE FROM digital_veri WHERE matricula = '000000008001';"
                         "ALTER TABLE digital_veri ADD CONSTRAINT digital_veri_modelo_check "
                         "CHECK (modelo ~ '^[0-9A-F]*$' AND char_length(modelo) = 696);"));
    ASSERT_TRUE(y) << site.message_file();
    EXPECT_EQ(y->body, std::string("y\x00", 2));
    EXPECT_TRUE(site.logged("_" + kAddress));
    EXPECT_TRUE(site.logged("Template invalido no banco: matricula 000000008001, titular, tecnologia 2, 696 caracteres"))
        << site.message_file();
}

// ---- the online reply ----

TEST_F(Templates, OnlineReplyCarriesTheTemplates) {
    run();
    tarvo::sim::BadgeOptions badge;
    badge.matricula = kAna;
    badge.fingerprint = true;
    badge.time = tarvo::sim::EventTime{10, 0, 16, 12, 26};
    ASSERT_TRUE(t->send_data(tarvo::sim::badge_body(badge)));
    auto frame = reply('Y');
    ASSERT_TRUE(frame) << site.message_file();
    auto y = tarvo::sim::decode_reply(*frame, 348);
    ASSERT_TRUE(y);
    EXPECT_TRUE(y->complete) << tarvo::sim::printable(frame->body);
    EXPECT_EQ(y->block_flags & (tarvo::sim::kBlockTemplates1 | tarvo::sim::kBlockTemplates2),
              tarvo::sim::kBlockTemplates1 | tarvo::sim::kBlockTemplates2);
    EXPECT_EQ(y->templates1, demo_template("000000001001", "T"));
    EXPECT_EQ(y->templates2, demo_template("000000001001", "A"));
    EXPECT_EQ(y->template_level, 4);
    EXPECT_TRUE(site.logged("vai enviar templates"));
}

// ---- the automatic load ----

// How the simulated terminal answers one person's "t" frame.
// wrong: six answers of another action, spaced, to a frame; unimplemented:
// "NAO IMPLEMENTADO".
enum class Answer { loaded, refused, silent, wrong, unimplemented };

struct AutoLoadCase {
    const char* name;
    const char* matricula;
    Answer first;          // in the first load; every later one is answered loaded
    const char* st_first;  // dig_carga.st once the first load closed
};

const AutoLoadCase kAutoLoadCases[] = {
    {"acknowledged", "000000001001", Answer::loaded, "0"},
    {"refused", "000000001002", Answer::refused, "2"},
    {"never answered", "000000008001", Answer::silent, "2"},
};

// The terminal side of the automatic load: every "t" body by person, the
// person's dig_carga state at the moment the frame arrived, and the answer.
struct LoadTerminal {
    std::mutex mu;
    std::map<std::string, Answer> answers;
    std::map<std::string, std::vector<std::string>> frames, st_on_arrival;
    tarvo::sim::TemplateStore store{348};

    bool answer(Terminal& terminal, const Frame& frame) {
        if (frame.body.size() < 8) return false;
        const std::string m = hex(frame.body.substr(2, 6));
        const std::string st = pg_query("SELECT st FROM dig_carga WHERE end_ip = '010.000.000.021' AND matricula = '" +
                                        m + "';");
        Answer a;
        {
            std::lock_guard lk(mu);
            frames[m].push_back(frame.body);
            st_on_arrival[m].push_back(st);
            a = answers.count(m) ? answers[m] : Answer::loaded;
        }
        if (a == Answer::silent) return true;
        if (a == Answer::unimplemented) return terminal.send_data("NAO IMPLEMENTADO");
        if (a == Answer::wrong) {
            for (int i = 0; i < 6; ++i) {
                std::this_thread::sleep_for(150ms);
                if (!terminal.send_data("X")) return false;
            }
            return true;
        }
        store.result = a == Answer::loaded ? 0 : 1;
        return store.answer(terminal, frame);
    }
    std::vector<std::string> get(std::map<std::string, std::vector<std::string>>& m, const std::string& k) {
        std::lock_guard lk(mu);
        return m[k];
    }
};

std::string dig_carga_states() {
    return pg_query("SELECT string_agg(matricula || ':' || st || ':' || (carregado_em IS NOT NULL)::text, ',' "
                    "ORDER BY matricula) FROM dig_carga WHERE end_ip = '010.000.000.021';");
}

TEST_F(Templates, AutomaticLoadSendsTheListAndMarksOnlyAcknowledgedEntriesDone) {
    const std::string t8001 = tarvo::sim::synthetic_template(348, 77);
    ASSERT_TRUE(pg_admin("INSERT INTO digital_veri (matricula, slot, modelo) VALUES ('000000008001', 'T', '" +
                         hex(t8001) + "');"));
    // The "t" frame each person must get from the veri gate: sub-code 0, the
    // matricula packed, then each template with its index.
    std::map<std::string, std::string> expected = {
        {"000000001001", std::string("t\x00", 2) + unhex("000000001001") + '\x00' +
                             demo_template("000000001001", "T") + '\x01' + demo_template("000000001001", "A")},
        {"000000001002",
         std::string("t\x00", 2) + unhex("000000001002") + '\x00' + demo_template("000000001002", "T")},
        {"000000008001", std::string("t\x00", 2) + unhex("000000008001") + '\x00' + t8001},
    };
    auto shared = std::make_shared<LoadTerminal>();
    LoadTerminal& lt = *shared;
    for (const AutoLoadCase& c : kAutoLoadCases) lt.answers[c.matricula] = c.first;

    run("DIGAUTO=1\nCARGADIG=1\n");
    t->on_action('t', [shared](Terminal& terminal, const Frame& frame) { return shared->answer(terminal, frame); });

    // The first generation lists the three people; the load sends them and
    // closes once each was answered or timed out.
    ASSERT_TRUE(site.wait_logged("LOAD_AUTO_DIG", 80s)) << site.message_file();
    EXPECT_TRUE(site.wait_logged("Enviou comando CARGA DIGITAIS AUTOMATICO term 0", kWait)) << site.message_file();
    ASSERT_TRUE(wait_until([] { return pg_query("SELECT count(*) FROM dig_fim;") == "1"; }, 60s))
        << dig_carga_states() << "\n" << site.message_file();
    EXPECT_EQ(pg_query("SELECT status FROM dig_fim WHERE end_ip = '010.000.000.021';"), "3");
    for (const AutoLoadCase& c : kAutoLoadCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pg_query(std::string("SELECT st || ':' || (carregado_em IS NOT NULL)::text FROM dig_carga WHERE "
                                       "end_ip = '010.000.000.021' AND matricula = '") +
                           c.matricula + "';"),
                  std::string(c.st_first) + (c.first == Answer::loaded ? ":true" : ":false"));
        auto frames = lt.get(lt.frames, c.matricula);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_TRUE(frames[0] == expected[c.matricula]) << tarvo::sim::printable(frames[0].substr(0, 40));
        // Still waiting when its frame arrived: nothing is marked before the
        // terminal answers.
        EXPECT_EQ(lt.get(lt.st_on_arrival, c.matricula), std::vector<std::string>{"1"});
    }
    EXPECT_EQ(lt.store.get("000000001001", 0), demo_template("000000001001", "T"));
    EXPECT_EQ(lt.store.get("000000001001", 1), demo_template("000000001001", "A"));

    // The next generation offers the failed people again, not the loaded one;
    // this time the terminal takes them all and the close reports done.
    {
        std::lock_guard lk(lt.mu);
        for (auto& [m, a] : lt.answers) a = Answer::loaded;
    }
    ASSERT_TRUE(site.wait_logged("LOAD_AUTO_DIG", 80s, 2)) << site.message_file();
    ASSERT_TRUE(wait_until([] { return pg_query("SELECT count(*) FROM dig_fim;") == "2"; }, 60s))
        << dig_carga_states() << "\n" << site.message_file();
    EXPECT_EQ(pg_query("SELECT string_agg(status, ',' ORDER BY id) FROM dig_fim;"), "3,0");
    EXPECT_EQ(dig_carga_states(), "000000001001:0:true,000000001002:0:true,000000008001:0:true");
    EXPECT_EQ(lt.get(lt.frames, "000000001001").size(), 1u);
    for (const char* m : {"000000001002", "000000008001"}) {
        SCOPED_TRACE(m);
        auto frames = lt.get(lt.frames, m);
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_TRUE(frames[1] == expected[m]);
        EXPECT_EQ(lt.get(lt.st_on_arrival, m), (std::vector<std::string>{"1", "1"}));
    }
    EXPECT_EQ(pg_query("SELECT status FROM dig002 WHERE end_ip = '010.000.000.021';"), "0");
}

// The automatic load started at once: the database fills the lists as the
// generation does (the server's own generation is a minute away). The test
// generates in the server's name: the generation keeps to one caller per
// period, and a generation by another caller would delay the server's next.
class AutoLoad : public Templates {
protected:
    void SetUp() override {
        Templates::SetUp();
        t8001 = tarvo::sim::synthetic_template(348, 77);
        ASSERT_TRUE(pg_admin("INSERT INTO digital_veri (matricula, slot, modelo) VALUES ('000000008001', 'T', '" +
                             hex(t8001) + "');"));
        run("DIGAUTO=1\nCARGADIG=1\nINSTANCIA=" + std::string(kInstance) + "\n");
        t->on_action('t', [lt = lt](Terminal& terminal, const Frame& frame) { return lt->answer(terminal, frame); });
    }
    void answer(const std::map<std::string, Answer>& answers) {
        std::lock_guard lk(lt->mu);
        lt->answers = answers;
    }
    static constexpr const char* kInstance = "tarvo-autoload";
    static bool generate() {
        return pg_admin(std::string("SET application_name = '") + kInstance + "'; SELECT p_gerdigital3();");
    }
    static std::string closes() { return pg_query("SELECT coalesce(string_agg(status, ',' ORDER BY id), '') FROM dig_fim;"); }
    size_t frames(const char* m) { return lt->get(lt->frames, m).size(); }

    std::string t8001;
    std::shared_ptr<LoadTerminal> lt = std::make_shared<LoadTerminal>();
};

TEST_F(AutoLoad, AnUnimplementedOrWrongAnswerMarksTheEntriesFailedAndClosesTheLoad) {
    // A terminal that does not load templates: the person sent and every
    // person after it are marked failed, and the load is closed failed.
    answer({{"000000001001", Answer::unimplemented}});
    ASSERT_TRUE(generate());
    ASSERT_TRUE(wait_until([] { return closes() == "3"; }, kWait)) << dig_carga_states() << "\n" << site.message_file();
    EXPECT_EQ(dig_carga_states(), "000000001001:2:false,000000001002:2:false,000000008001:2:false");
    EXPECT_EQ(frames("000000001001"), 1u);
    EXPECT_EQ(frames("000000001002") + frames("000000008001"), 0u);
    EXPECT_TRUE(site.logged("terminal nao implementa a carga de digitais, 3 pessoas nao carregadas"))
        << site.message_file();
    EXPECT_EQ(pg_query("SELECT status FROM dig002 WHERE end_ip = '010.000.000.021';"), "0");

    // A person answered only with another action: after the fifth stray
    // answer it is marked failed and the load goes on with the others.
    answer({{"000000001001", Answer::wrong}});
    ASSERT_TRUE(generate());
    ASSERT_TRUE(wait_until([] { return closes() == "3,3"; }, kWait)) << dig_carga_states() << "\n"
                                                                       << site.message_file();
    EXPECT_EQ(dig_carga_states(), "000000001001:2:false,000000001002:0:true,000000008001:0:true");
    EXPECT_EQ(frames("000000001001"), 2u);
    EXPECT_TRUE(site.logged("Carga automatica: 000000001001 sem a resposta esperada do terminal"))
        << site.message_file();
    EXPECT_EQ(lt->store.get("000000008001", 0), t8001);
    EXPECT_TRUE(t->connected());
}

TEST_F(AutoLoad, EntriesTheDatabaseCannotMarkStayWaitingForTheNextLoad) {
    // Marking an entry fails in the database: tried again, then the load ends
    // without a close and nothing is reported done.
    struct Restore {
        ~Restore() { pg_reload_procedures(); }
    } restore;
    ASSERT_TRUE(pg_admin("CREATE OR REPLACE FUNCTION sqlload_listadig2(OUT ret integer, IN cmatric text, "
                         "IN cendip text, IN cstatus text) LANGUAGE plpgsql AS $$ BEGIN "
                         "RAISE EXCEPTION 'marcacao fora do ar'; END; $$;"));
    ASSERT_TRUE(generate());
    ASSERT_TRUE(site.wait_logged("Carga automatica de digitais encerrada: estado de 000000001001 nao gravado no banco",
                                 kWait))
        << site.message_file();
    EXPECT_EQ(closes(), "");
    EXPECT_EQ(dig_carga_states(), "000000001001:1:false,000000001002:1:false,000000008001:1:false");
    EXPECT_EQ(frames("000000001001"), 1u);
    EXPECT_EQ(frames("000000001002"), 0u);

    // Once the database takes the marks again (and the context the error
    // failed has been repaired by the minute's check), the list still
    // waiting is loaded in full and closed done.
    ASSERT_TRUE(pg_reload_procedures());
    ASSERT_TRUE(wait_until([] { return closes() == "0"; }, 100s)) << dig_carga_states() << "\n" << site.message_file();
    EXPECT_EQ(dig_carga_states(), "000000001001:0:true,000000001002:0:true,000000008001:0:true");
    EXPECT_EQ(frames("000000001001"), 2u);
    EXPECT_EQ(pg_query("SELECT status FROM dig002 WHERE end_ip = '010.000.000.021';"), "0");
}

}  // namespace
