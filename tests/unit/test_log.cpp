// The message file and the event log.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/params.h"
#include "link/slots.h"
#include "platform/events.h"
#include "support/harness.h"

using namespace tarvo;
using tarvo::test::read_file;
using tarvo::test::ScratchDir;

namespace {

struct CaptureSink : platform::EventSink {
    std::vector<std::string> events;
    void report(const std::string&, int type, int, const std::string& text) override {
        events.push_back(std::to_string(type) + " " + text);
    }
};

// Runs each test in its own directory with a fresh message file and events captured.
class MessageLog : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(getcwd(old_cwd_, sizeof old_cwd_), old_cwd_);
        ASSERT_EQ(chdir(dir_.path.c_str()), 0);
        reset_settings();
        init_terminal_tables(20);
        std::memcpy(g_slots[3].terminal_address, "010.000.000.015", 16);
        platform::set_event_sink(&sink_);
    }
    void TearDown() override {
        platform::set_event_sink(nullptr);
        close_message_file();
        ASSERT_EQ(chdir(old_cwd_), 0);
    }
    std::string contents() { return read_file(dir_.file(message_file_name())); }

    ScratchDir dir_;
    CaptureSink sink_;
    char old_cwd_[4096];
};

TEST_F(MessageLog, LinesBeforeTheFileGoToMensTarvoThenToTheTimedFile) {
    log_line(-1, "antes %d", 1);
    EXPECT_EQ(read_file(dir_.file("MensTarvo")), "antes 1\r\n\x1a");
    ASSERT_EQ(create_message_file(), 0);
    std::string name = message_file_name();
    ASSERT_EQ(name.size(), 19u);
    EXPECT_EQ(name.substr(0, 9), "MensTarvo");
    EXPECT_EQ(name.substr(15), ".log");
    log_line(3, "InicTerm");
    log_line(-1, "sem terminal");
    EXPECT_EQ(contents(), "_010.000.000.015InicTerm\r\nsem terminal\r\n\x1a");
    EXPECT_TRUE(sink_.events.empty());
}

TEST_F(MessageLog, ErrorAndNoticeLinesAlsoReportEvents) {
    ASSERT_EQ(create_message_file(), 0);
    log_error(3, "Erro na funcao %s ", "sqlle_info_bloq");
    log_notice("aviso %d", 7);
    EXPECT_EQ(contents(), "_010.000.000.015Erro na funcao sqlle_info_bloq \r\naviso 7\r\n\x1a");
    ASSERT_EQ(sink_.events.size(), 2u);
    EXPECT_EQ(sink_.events[0], "1 209 _010.000.000.015Erro na funcao sqlle_info_bloq  .");
    EXPECT_EQ(sink_.events[1], "1 210 aviso 7 .");
}

TEST_F(MessageLog, EventosZeroSilencesEventsButNotLines) {
    ASSERT_EQ(create_message_file(), 0);
    g_settings.eventos = 0;
    log_error(-1, "falhou");
    report_event(4, 100, "*** Inicio do Programa ***");
    EXPECT_TRUE(sink_.events.empty());
    EXPECT_EQ(contents(), "falhou\r\n\x1a");
}

TEST_F(MessageLog, StatusEventsNameTheTerminal) {
    g_terminals[3].status_code = 113;
    report_status(3, 4);
    g_terminals[3].status_code = 164;
    report_status_error(3, 1, -5);
    ASSERT_EQ(sink_.events.size(), 2u);
    EXPECT_EQ(sink_.events[0], "4 113 Terminal 010.000.000.015-3 Inicio de Conexao.");
    EXPECT_EQ(sink_.events[1], "1 164 Terminal 010.000.000.015-3 - ERR -5 Nao conseguiu conexao com a Base de Dados.");
}

TEST_F(MessageLog, LongTextIsCutTo1024Characters) {
    ASSERT_EQ(create_message_file(), 0);
    std::string big(3000, 'x');
    log_line(3, "%s", big.c_str());
    EXPECT_EQ(contents(), "_010.000.000.015" + std::string(1024, 'x') + "\r\n\x1a");
}

TEST_F(MessageLog, ConcurrentWritersNeverInterleave) {
    ASSERT_EQ(create_message_file(), 0);
    constexpr int kThreads = 4, kLines = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int k = 0; k < kLines; ++k) log_line(t == 0 ? 3 : -1, "thread %d line %d", t, k);
        });
    for (auto& th : threads) th.join();
    std::string all = contents();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back(), '\x1a');
    EXPECT_EQ(all.find('\x1a'), all.size() - 1);
    // Every line is whole, and each thread's lines keep their order.
    std::vector<int> next(kThreads, 0);
    size_t pos = 0, lines = 0;
    while (pos < all.size() - 1) {
        size_t end = all.find("\r\n", pos);
        ASSERT_NE(end, std::string::npos);
        std::string line = all.substr(pos, end - pos);
        if (line.rfind("_010.000.000.015", 0) == 0) line.erase(0, 16);
        int t = -1, k = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d", &t, &k), 2) << line;
        ASSERT_TRUE(t >= 0 && t < kThreads);
        EXPECT_EQ(k, next[t]++);
        ++lines;
        pos = end + 2;
    }
    EXPECT_EQ(lines, static_cast<size_t>(kThreads * kLines));
}

TEST(EventText, FillsTheInsertionString) {
    struct Case {
        int id;
        const char* text;
        const char* expected;
    } cases[] = {
        {100, "*** Inicio do Programa ***", "100 Programa Tarvo Instalado *** Inicio do Programa ***. "},
        {190, "Dupla Conexão!!!", "190 Dupla Conexão!!! ."},
        {311, "x", "311 x."},
        {111, "* ERRO Conexao USUTCP *", "111 Erro em Conexao Principal * ERRO Conexao USUTCP *"},
        {123, "010.000.000.015-3",
         "123 Terminal 010.000.000.015-3 Numero de erros na tentativa de gravar aviso (CP_BN) atingiu maximo."},
    };
    for (const auto& c : cases) EXPECT_EQ(format_event(c.id, c.text), c.expected) << c.id;
    EXPECT_EQ(event_source_name(), "Tarvo-Deb(V.18.31.00 )");
}

}  // namespace
