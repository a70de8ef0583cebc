// The recognition client against a scripted server on the loopback: replies
// in pieces, a server that closes or stays silent, a close from another
// thread while the worker waits.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "biometrics/recognition.h"
#include "core/log.h"
#include "core/params.h"
#include "core/terminal.h"
#include "link/slots.h"
#include "support/harness.h"

using namespace tarvo;
using namespace std::chrono_literals;

namespace {

// A listener whose accepted connections each run `script` on a thread.
struct ScriptedServer {
    // Stays -1 only if socket() fails; none of the socket calls' results are checked.
    int listener = -1;
    // Bound with port 0, since sa is zeroed, so the kernel picks the port and getsockname reads it
    // back.
    uint16_t port = 0;
    std::thread acceptor;
    // Runs on the acceptor thread itself, so connections are served one after another: a second
    // connection is only accepted once the first script returns.
    std::function<void(int fd)> script;
    // Counted before the script runs and read from the test thread, hence atomic.
    std::atomic<int> accepted{0};

    explicit ScriptedServer(std::function<void(int)> s) : script(std::move(s)) {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        ::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        ::listen(listener, 4);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
        port = ntohs(sa.sin_port);
        acceptor = std::thread([this] {
            for (;;) {
                int fd = ::accept(listener, nullptr, nullptr);
                // accept fails once the destructor shuts the listener down, which ends the loop.
                if (fd < 0) return;
                // A 2-second receive timeout bounds each read_some, so a script cannot block
                // forever on a client that never sends or closes.
                timeval limit{2, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
                ++accepted;
                script(fd);
                ::close(fd);
            }
        });
    }
    ~ScriptedServer() {
        ::shutdown(listener, SHUT_RDWR);
        ::close(listener);
        acceptor.join();
    }
};

size_t count(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    // Counts non-overlapping occurrences: the search resumes past the whole match.
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + needle.size())) ++n;
    return n;
}

std::string read_some(int fd) {
    char buf[1100];
    // One recv of up to 1100 bytes; a close, an error and a timeout all give an empty string.
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

class RecognitionClient : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(cwd_.enter(dir_.path));
        reset_settings();
        g_settings.eventos = 0;
        init_terminal_tables(4);
        // Slot 1's address is the one the client's log lines carry, as the address test expects.
        std::memcpy(g_slots[1].terminal_address, "010.000.000.019", 16);
        ASSERT_EQ(create_message_file(), 0);
        init_recognition_tables(4);
    }
    void TearDown() override {
        // Closed here as well, so a test that fails early leaves no connection behind.
        close_recognition_connection(1);
        close_message_file();
        ASSERT_TRUE(cwd_.leave());
    }
    void point_at(uint16_t port) {
        g_settings.ip4dig = "127.0.0.1";
        g_settings.portadig = port;
    }
    // Check value 0x0102 and a three-byte sample.
    int send() {
        // The first two bytes are the check value 0x0102, so send prepends only the kind digit: 6
        // bytes reach the server, and the reply must echo 0x0102.
        const uint8_t data[] = {0x01, 0x02, 0x80, 0x80, 0x02};
        return send_recognition_request(1, data, sizeof data, 4);
    }
    tarvo::test::ScratchDir dir_;
    tarvo::test::WorkingDirectory cwd_;  // in dir_ from SetUp to TearDown
    // Twelve zeros and a NUL; a receive that fails must leave it as it is.
    char matricula_[13] = "000000000000";
};

TEST_F(RecognitionClient, ReplyInPiecesIsGatheredAndKindIsSent) {
    std::string request;
    ScriptedServer server([&](int fd) {
        request = read_some(fd);
        ::send(fd, "\x01\x02" "1", 3, 0);
        // The check value and outcome go first and the matricula 150 ms later, so the client must
        // gather the reply over more than one read.
        std::this_thread::sleep_for(150ms);
        ::send(fd, "00000000A001", 12, 0);
        read_some(fd);  // until the client closes
    });
    point_at(server.port);
    ASSERT_EQ(send(), 6);
    EXPECT_EQ(receive_recognition_reply(1, 0x0102, matricula_), kRecognitionIdentified);
    EXPECT_EQ(request, std::string("4\x01\x02\x80\x80\x02", 6));
    EXPECT_STREQ(matricula_, "00000000A001");
    // Asked again for the same request (a lookup that is repeated): the same answer, no read.
    std::strcpy(matricula_, "000000000000");
    // matricula_ was cleared just before, so this answer can only come from the remembered reply.
    EXPECT_EQ(receive_recognition_reply(1, 0x0102, matricula_), kRecognitionIdentified);
    EXPECT_STREQ(matricula_, "00000000A001");
    close_recognition_connection(1);
}

TEST_F(RecognitionClient, ServerThatClosesFailsAndTheNextRequestReconnects) {
    // The server reads the request and closes without a reply.
    ScriptedServer server([&](int fd) { read_some(fd); });
    point_at(server.port);
    ASSERT_EQ(send(), 6);
    EXPECT_EQ(receive_recognition_reply(1, 0x0102, matricula_), kRecognitionFailed);
    EXPECT_STREQ(matricula_, "000000000000");
    ASSERT_EQ(send(), 6);
    // The count is bumped on the acceptor thread, so it is polled; a second accept shows that the
    // second send opened a new connection.
    EXPECT_TRUE(tarvo::test::wait_until([&] { return server.accepted.load() == 2; }, 5s));
    close_recognition_connection(1);
}

TEST_F(RecognitionClient, SilentServerGivesNoAnswerWithinOneWait) {
    ScriptedServer server([&](int fd) {
        // Two reads, each up to the 2-second timeout, hold the connection open with no reply.
        read_some(fd);
        read_some(fd);
    });
    point_at(server.port);
    ASSERT_EQ(send(), 6);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(receive_recognition_reply(1, 0x0102, matricula_), kRecognitionNoAnswerYet);
    auto waited = std::chrono::steady_clock::now() - t0;
    // Allows 50 ms below the answer wait.
    EXPECT_GE(waited, std::chrono::milliseconds(kRecognitionAnswerMs - 50));
    EXPECT_LT(waited, std::chrono::milliseconds(10 * kRecognitionAnswerMs));  // not forever

    // A close from the main thread ends the wait at once: a wait that ran
    // out instead would answer "no answer yet".
    std::thread closer([] {
        std::this_thread::sleep_for(200ms);
        close_recognition_connection(1);
    });
    EXPECT_EQ(receive_recognition_reply(1, 0x0102, matricula_), kRecognitionFailed);
    // After the join the connection is closed, so the next receive fails at once without waiting.
    closer.join();
    // And the connection is gone.
    EXPECT_EQ(receive_recognition_reply(1, 0x0102, matricula_), kRecognitionFailed);
}

TEST_F(RecognitionClient, RefusedOrUnparsableAddressSendsNothing) {
    // A port with no listener, so connect is refused.
    uint16_t closed_port = tarvo::test::free_port();
    point_at(closed_port);
    EXPECT_EQ(send(), -1);
    // Not a dotted IPv4 address, so no connection is tried; 70000 below is above the 65535 a port
    // can hold.
    g_settings.ip4dig = "localhost";
    EXPECT_EQ(send(), -1);
    g_settings.ip4dig = "127.0.0.1";
    g_settings.portadig = 70000;
    EXPECT_EQ(send(), -1);
    // The invalid-address line carries the closed port, which shows the localhost case was logged
    // before the port changed.
    std::string log = tarvo::test::read_file(dir_.file(message_file_name()));
    EXPECT_EQ(count(log, "nao conectado ao servidor RECONHECIMENTO DIGITAL. ERRO = 111"), 2u);
    EXPECT_NE(log.find("_010.000.000.019Endereco do servidor RECONHECIMENTO DIGITAL invalido em Param.txt: "
                       "IP4DIG=localhost PORTADIG=" + std::to_string(closed_port)),
              std::string::npos);
}

}  // namespace
