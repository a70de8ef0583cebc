// Simulated terminals and the fleet against a bare loopback listener (no
// server): connections, sending, waiting, closing and the responders.
#include "sim_test_support.h"

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace std::string_literals;

namespace tarvo::sim {
namespace {

// Each case builds its own listener and fleet, so every counter starts at zero. When an answer is
// configured, the terminal replies to the "." request itself and has sent two frames: the hello
// and the answer. When none is configured, the request stays queued and only the hello went out.
// The "wrong answer" case shows that the configured body is sent as it stands.
TEST(KelvoSimTerminal, HelloWelcomeAndStartupAnswerByConfiguration) {
    struct Case {
        const char* name;
        // nullopt means no start-up answer is set, so the request is left for the test to take.
        std::optional<std::string> answer;
    };
    const Case cases[] = {
        {"plain", startup_answer()},
        {"with capability", startup_answer(0x0001)},
        {"wrong answer", "X"s},
        {"no answer", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Listener server;
        Fleet fleet;
        Terminal& t = fleet.add("10.0.0.15");
        t.set_startup_answer(c.answer);
        // last_error() is streamed so that a failed connect shows its reason in the test output.
        ASSERT_TRUE(t.connect("127.0.0.1", server.port())) << t.last_error();
        int s = server.accept();
        ASSERT_GE(s, 0);
        ASSERT_TRUE(t.send_hello(kHelloAlt));
        std::optional<Frame> hello = Listener::read_frame(s);
        ASSERT_TRUE(hello);
        // The s suffix keeps the embedded "\0" as the last byte of the expected body. Without it,
        // the literal would end there. The body is "KELVOSM" followed by the address given to
        // fleet.add.
        EXPECT_EQ(*hello, (Frame{kHelloAlt, "KELVOSM10.0.0.15\0"s}));

        // The welcome and the start-up request go out in one write, so the terminal may see both
        // in a single read.
        Listener::write(s, encode_frame(kText, kWelcomeBody) + encode_frame(kText, "."));
        EXPECT_TRUE(t.wait_welcome(2s));
        EXPECT_TRUE(t.welcomed());
        if (c.answer) {
            std::optional<Frame> answer = Listener::read_frame(s);
            ASSERT_TRUE(answer);
            EXPECT_EQ(*answer, (Frame{kData, *c.answer}));
            EXPECT_TRUE(t.startup_requested());
            // An empty queue shows that neither the welcome nor the "." request was left for the
            // test.
            EXPECT_TRUE(t.take_frames().empty());  // the request was taken by the responder
            // The two frames out are the hello and the start-up answer.
            EXPECT_EQ(t.counters().frames_out, 2u);
        } else {
            // with_action('.') picks a queued frame by the first character of its body, as the
            // filtered waits in the next tests show.
            std::optional<Frame> request = t.wait_frame(2s, with_action('.'));
            ASSERT_TRUE(request);
            EXPECT_EQ(request->body, ".");
            // Nothing reaches the server within 100 ms, so without a configured answer the
            // terminal replies to nothing on its own.
            EXPECT_FALSE(Listener::readable(s, 100ms));
            // Only the hello went out.
            EXPECT_EQ(t.counters().frames_out, 1u);
        }
        // frames_in counts the welcome and the request whether or not a responder took them.
        EXPECT_EQ(t.counters().frames_in, 2u);
        // An empty protocol_error means every byte read so far parsed as whole frames.
        EXPECT_EQ(t.protocol_error(), "");
    }
}

TEST(KelvoSimTerminal, FramesInPiecesAndTogetherArriveWholeAndInOrder) {
    Listener server;
    Fleet fleet;
    Terminal& t = fleet.add();
    ASSERT_TRUE(t.connect("127.0.0.1", server.port()));
    int s = server.accept();
    ASSERT_GE(s, 0);

    const std::string first = encode_frame(kText, "Y0123456789");
    size_t from = 0;
    // The cuts are cumulative offsets. The pieces are bytes [0,1), [1,3), [3,5) and [5,9), and the
    // rest from 9 goes with the next write. Some splits therefore land inside the header and some
    // inside the body.
    for (size_t cut : {1u, 3u, 5u, 9u}) {
        Listener::write(s, first.substr(from, cut - from));
        from = cut;
        // The pause gives the terminal time to read each piece on its own, so reassembly across
        // reads is tested rather than one read of the whole frame.
        std::this_thread::sleep_for(20ms);
    }
    // The tail of the first frame and two more frames share one write, so a single read can end
    // one frame and carry whole further ones. The zero-length body shows that an empty frame is
    // still delivered.
    Listener::write(s, first.substr(from) + encode_frame(kEmpty, "") + encode_frame(kText, "Z9"));

    EXPECT_EQ(t.wait_frame(2s), (Frame{kText, "Y0123456789"}));
    EXPECT_EQ(t.wait_frame(2s), (Frame{kEmpty, ""}));
    EXPECT_EQ(t.wait_frame(2s), (Frame{kText, "Z9"}));
    // All three frames have been taken, so the short wait times out with nullopt.
    EXPECT_FALSE(t.wait_frame(50ms));
}

TEST(KelvoSimTerminal, WaitFrameTakesTheFirstMatchAndLeavesTheRest) {
    Listener server;
    Fleet fleet;
    Terminal& t = fleet.add();
    ASSERT_TRUE(t.connect("127.0.0.1", server.port()));
    int s = server.accept();
    ASSERT_GE(s, 0);
    Listener::write(s, encode_frame(kText, "A1") + encode_frame(kText, "B1") + encode_frame(kText, "B2"));
    // "B1" is taken although "A1" arrived first. Only the first match is removed, and "B2" stays
    // behind it.
    EXPECT_EQ(t.wait_frame(2s, with_action('B')), (Frame{kText, "B1"}));
    // An unfiltered wait returns the oldest frame still queued, so the skipped "A1" keeps its
    // place.
    EXPECT_EQ(t.wait_frame(2s), (Frame{kText, "A1"}));
    EXPECT_EQ(t.wait_frame(2s), (Frame{kText, "B2"}));
}

TEST(KelvoSimTerminal, PiecesAreSentWithPausesAndArriveIntact) {
    Listener server;
    Fleet fleet;
    Terminal& t = fleet.add();
    ASSERT_TRUE(t.connect("127.0.0.1", server.port()));
    int s = server.accept();
    ASSERT_GE(s, 0);
    // The body is "V" followed by forty '7' characters, long enough that every cut below falls
    // inside the frame.
    const std::string frame = encode_frame(kData, "V" + std::string(40, '7'));
    const auto t0 = std::chrono::steady_clock::now();
    // Three cut points give four pieces with a pause between each pair. That is three pauses of 60
    // ms, so at least 180 ms must pass before the call returns.
    ASSERT_TRUE(t.send_in_pieces(frame, {2, 6, 20}, 60ms));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 180ms);
    // read_bytes collects exactly frame.size() bytes, so the check passes only if the pieces
    // arrived complete and in order.
    EXPECT_EQ(Listener::read_bytes(s, frame.size()), frame);
    // bytes_out counts raw bytes, header included, so it equals the encoded frame's size.
    EXPECT_EQ(t.counters().bytes_out, frame.size());
}

TEST(KelvoSimTerminal, ServerCloseIsSeenAfterTheFramesBeforeIt) {
    Listener server;
    Fleet fleet;
    Terminal& t = fleet.add();
    // Holds the poller so that the frames and the end of the stream below are
    // all waiting when it reads again.
    std::promise<void> release;
    // The future is shared because the responder is stored as a copyable callable, and a plain
    // std::future can only be moved.
    std::shared_future<void> released = release.get_future().share();
    // Returning true marks the "B" frame as taken, so it is not queued. That is why exactly the
    // 2000 "Q" frames are counted below.
    t.on_action('B', [released](Terminal&, const Frame&) {
        released.wait();
        return true;
    });
    ASSERT_TRUE(t.connect("127.0.0.1", server.port()));
    int s = server.accept();
    ASSERT_GE(s, 0);
    Listener::write(s, encode_frame(kText, "B"));
    std::string tail;
    // i runs from 0 to 1999, which gives the 2000 frames checked after the close.
    for (int i = 0; i < 2000; ++i) tail += encode_frame(kText, "Q" + std::to_string(i));
    // The welcome text comes last, after the whole tail and just before the shutdown ends the
    // stream.
    Listener::write(s, tail + encode_frame(kText, kWelcomeBody));
    ::shutdown(s, SHUT_RDWR);
    // The pause lets every byte and the end of stream reach the terminal's socket while the poller
    // is still held.
    std::this_thread::sleep_for(50ms);
    // Releasing the responder lets the poller read the buffered frames and then see the close.
    release.set_value();

    ASSERT_TRUE(t.wait_closed(2s));
    EXPECT_TRUE(t.wait_welcome(0ms));  // the refusal text is there as soon as the close is
    // "B" was taken by its responder and the welcome is not queued, so only the "Q" frames remain.
    EXPECT_EQ(t.take_frames().size(), 2000u);
    EXPECT_TRUE(t.closed_by_server());
    // The per-connection flag and the counter both record the same close.
    EXPECT_EQ(t.counters().closed_by_server, 1u);
    EXPECT_FALSE(t.wait_frame(5s));  // returns at once: nothing more can come
    // Sending on a closed terminal fails instead of queueing.
    EXPECT_FALSE(t.send_data("V"));
}

TEST(KelvoSimTerminal, OwnCloseIsNotAServerClose) {
    Listener server;
    Fleet fleet;
    Terminal& t = fleet.add();
    ASSERT_TRUE(t.connect("127.0.0.1", server.port()));
    int s = server.accept();
    ASSERT_GE(s, 0);
    // close() takes effect at once. closed() is already true when it returns, with no wait.
    t.close();
    EXPECT_TRUE(t.closed());
    EXPECT_FALSE(t.closed_by_server());
    // read_bytes returns an empty string when the stream ends before the requested byte comes.
    EXPECT_EQ(Listener::read_bytes(s, 1, 2s), "");  // end of stream
}

TEST(KelvoSimTerminal, ReconnectStartsAFreshSession) {
    Listener server;
    Fleet fleet;
    Terminal& t = fleet.add();
    ASSERT_TRUE(t.connect("127.0.0.1", server.port()));
    int s1 = server.accept();
    ASSERT_GE(s1, 0);
    // frame_header(kText, 1) is a header with no body after it. The shutdown cuts that frame off,
    // which gives the protocol error checked below.
    Listener::write(s1, encode_frame(kText, kWelcomeBody) + encode_frame(kText, "Q") + frame_header(kText, 1));
    // Waiting for "Q" makes sure the complete frames were read before the server closes.
    ASSERT_TRUE(t.wait_frame(2s, with_action('Q')));
    ::shutdown(s1, SHUT_RDWR);
    ASSERT_TRUE(t.wait_closed(2s));
    // The cut-off frame leaves a protocol error on the first session.
    EXPECT_NE(t.protocol_error(), "");

    // Connecting again on the same terminal resets the session state: welcome, server close,
    // protocol error and queue all start fresh.
    ASSERT_TRUE(t.connect("127.0.0.1", server.port()));
    int s2 = server.accept();
    ASSERT_GE(s2, 0);
    EXPECT_FALSE(t.welcomed());
    EXPECT_FALSE(t.closed_by_server());
    EXPECT_EQ(t.protocol_error(), "");
    EXPECT_TRUE(t.take_frames().empty());
    Listener::write(s2, encode_frame(kText, "R"));
    EXPECT_EQ(t.wait_frame(2s), (Frame{kText, "R"}));
    // Counters outlive the session. Both connections are counted, and the first session's server
    // close is kept.
    EXPECT_EQ(t.counters().connections, 2u);
    EXPECT_EQ(t.counters().closed_by_server, 1u);
}

TEST(KelvoSimTerminal, MalformedInputIsAProtocolError) {
    const std::string cases[] = {
        "\x55\x00\x07\x00\x02\x00" "A"s,
        frame_header(kText, kMaxFrame + 1) + std::string(kMaxFrame - kHeaderSize + 1, 'x'),
        frame_header(kText, 4),
    };
    for (const std::string& bytes : cases) {
        // The trace shows the first header's bytes in hex so that a failing case can be told
        // apart.
        SCOPED_TRACE(hex(bytes.substr(0, kHeaderSize)));
        Listener server;
        Fleet fleet;
        Terminal& t = fleet.add();
        ASSERT_TRUE(t.connect("127.0.0.1", server.port()));
        int s = server.accept();
        ASSERT_GE(s, 0);
        // A valid frame ahead of the bad bytes shows that frames already complete are still
        // delivered.
        Listener::write(s, encode_frame(kText, "ok") + bytes);
        EXPECT_EQ(t.wait_frame(2s), (Frame{kText, "ok"}));
        // The error is set on the poller's thread, so this polls for up to 200 × 10 ms = 2 s
        // before checking it.
        for (int i = 0; i < 200 && t.protocol_error().empty(); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_NE(t.protocol_error(), "");
        // No frame is produced from the malformed bytes.
        EXPECT_FALSE(t.wait_frame(100ms));
    }
}

TEST(KelvoSimTerminal, ResponderOrderTerminalThenFleetAndDeclinedFramesAreQueued) {
    Listener server;
    Fleet fleet;
    // The fleet's 'Q' responder is set before the terminals are added and still applies to both of
    // them.
    fleet.on_action('Q', [](Terminal& t, const Frame&) { return t.send_data("q-fleet"); });
    Terminal& own = fleet.add("10.0.0.1");
    Terminal& shared = fleet.add("10.0.0.2");
    own.on_action('Q', [](Terminal& t, const Frame&) { return t.send_data("q-own"); });
    own.on_action('P', [](Terminal&, const Frame&) { return false; });  // looks, does not take

    for (Terminal* t : {&own, &shared}) {
        SCOPED_TRACE(t->options().address);
        ASSERT_TRUE(t->connect("127.0.0.1", server.port()));
        int s = server.accept();
        ASSERT_GE(s, 0);
        // "Q1" is answered by a responder and "P1" is not, so each round gives exactly one reply
        // and one queued frame.
        Listener::write(s, encode_frame(kText, "Q1") + encode_frame(kText, "P1"));
        std::optional<Frame> reply = Listener::read_frame(s);
        ASSERT_TRUE(reply);
        // own uses its own 'Q' responder. shared has none, so the fleet's answers it.
        EXPECT_EQ(reply->body, t == &own ? "q-own" : "q-fleet");
        // For own, the 'P' responder declined by returning false. For shared there is no 'P'
        // responder at all. Either way "P1" ends up queued.
        EXPECT_EQ(t->wait_frame(2s), (Frame{kText, "P1"}));
        // frames_in counts the answered "Q1" as well as the queued "P1".
        EXPECT_EQ(t->counters().frames_in, 2u);
    }

    // Removing the terminal's own responder falls back to the fleet's.
    own.on_action('Q', nullptr);
    // Closing and connecting again starts a clean session. Responders set on the terminal are kept
    // across it.
    own.close();
    ASSERT_TRUE(own.connect("127.0.0.1", server.port()));
    int s = server.accept();
    ASSERT_GE(s, 0);
    Listener::write(s, encode_frame(kText, "Q2"));
    std::optional<Frame> reply = Listener::read_frame(s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "q-fleet");
}

TEST(KelvoSimTerminal, BindsTheChosenSourceAddress) {
    Listener server;
    Fleet fleet;
    Terminal& t = fleet.add("10.0.0.1", loopback_source(5));
    ASSERT_TRUE(t.connect("127.0.0.1", server.port())) << t.last_error();
    std::string peer;
    ASSERT_GE(server.accept(&peer), 0);
    EXPECT_EQ(peer, "127.1.0.6");
}

TEST(KelvoSimTerminal, FailedConnectLeavesItClosedWithAReason) {
    int port = 0;
    {
        Listener gone;  // a port that nothing listens on any more
        port = gone.port();
    }
    Fleet fleet;
    Terminal& t = fleet.add();
    // The explicit 2 s timeout bounds the attempt against the closed port.
    EXPECT_FALSE(t.connect("127.0.0.1", static_cast<uint16_t>(port), 2s));
    EXPECT_TRUE(t.closed());
    EXPECT_FALSE(t.closed_by_server());
    EXPECT_NE(t.last_error(), "");
    // With no connection, send_hello fails rather than queueing the hello.
    EXPECT_FALSE(t.send_hello());

    Terminal& bad = fleet.add("10.0.0.2", "10.255.255.1");  // not an address of this machine
    // start_connect fails at once when the source address cannot be bound. It leaves the reason in
    // last_error and the terminal closed.
    EXPECT_FALSE(bad.start_connect("127.0.0.1", static_cast<uint16_t>(port)));
    EXPECT_NE(bad.last_error(), "");
    EXPECT_TRUE(bad.closed());
}

TEST(KelvoSimTerminal, SentBeforeTheConnectCompletesGoesOutOnceConnected) {
    Listener server;
    Fleet fleet;
    Terminal& t = fleet.add("10.0.0.7");
    // start_connect returns before the connection completes.
    ASSERT_TRUE(t.start_connect("127.0.0.1", server.port()));
    // The hello is accepted while the connect is still pending and is written once the socket
    // connects.
    ASSERT_TRUE(t.send_hello());
    int s = server.accept();
    ASSERT_GE(s, 0);
    // The default send_hello uses kHello, and hello_body builds the expected body from the
    // terminal's address.
    EXPECT_EQ(Listener::read_frame(s), (Frame{kHello, hello_body("10.0.0.7")}));
}

// All 200 terminals share one fleet. Each has its own loopback source address and a terminal
// address offset by its index from 10.0.0.1. The phases (connect and hello, welcome and request,
// then the answers) run over all terminals in turn, so the fleet handles every connection while
// many are open at once.
TEST(KelvoSimFleet, ManyTerminalsOnOnePoller) {
    constexpr size_t kCount = 200;
    Listener server;
    Fleet fleet;
    std::vector<int> sockets;
    for (size_t i = 0; i < kCount; ++i) {
        // offset_address returns an optional. It is dereferenced without a check because each
        // offset here is expected to yield an address.
        Terminal& t = fleet.add(*offset_address("10.0.0.1", static_cast<uint32_t>(i)), loopback_source(i));
        ASSERT_TRUE(t.start_connect("127.0.0.1", server.port())) << t.last_error();
        ASSERT_TRUE(t.send_hello());
        int s = server.accept();
        ASSERT_GE(s, 0);
        sockets.push_back(s);
    }
    for (size_t i = 0; i < kCount; ++i) {
        ASSERT_EQ(Listener::read_frame(sockets[i]),
                  (Frame{kHello, hello_body(*offset_address("10.0.0.1", static_cast<uint32_t>(i)))}));
        // Each server socket gets the welcome and the start-up request in one write.
        Listener::write(sockets[i], encode_frame(kText, kWelcomeBody) + encode_frame(kText, "."));
    }
    for (size_t i = 0; i < kCount; ++i) {
        // fleet[i] indexes terminals in the order they were added, which matches sockets[i].
        ASSERT_TRUE(fleet[i].wait_welcome(5s)) << i;
        // The start-up request is answered with a data frame whose body is ".".
        ASSERT_EQ(Listener::read_frame(sockets[i]), (Frame{kData, "."})) << i;
    }
    EXPECT_EQ(fleet.size(), kCount);
}

// ---- default responder ------------------------------------------------------

TEST(KelvoSimResponder, AnswerCommandAnswersCommandsAndLeavesTheRestQueued) {
    struct Case {
        Frame in;
        std::optional<std::string> answer;  // body of the type-7 answer; nullopt: queued
    };
    // The five answered commands get their first character followed by "OK". The "." request
    // instead gets its start-up answer. Every other body, the welcome and the empty frame stay
    // queued.
    const Case cases[] = {
        {{kText, "a"}, "aOK"},
        {{kText, "g0"}, "gOK"},
        {{kText, "B\x30\x01\x02"s}, "BOK"},
        {{kText, "{\x01\x24\x03\x15\x08\x00\x00"s}, "{OK"},
        {{kText, "%"}, "%OK"},
        {{kText, "."}, "."},  // the start-up answer, not ".OK"
        {{kText, "Y\x32\x00\x99\x00\x00\x00"s}, std::nullopt},
        {{kText, "Z"}, std::nullopt},
        {{kText, "J\x01\x00\x00"s}, std::nullopt},
        {{kText, "V123"}, std::nullopt},  // would come back as a badge
        {{kText, "W"}, std::nullopt},
        {{kText, "E"}, std::nullopt},
        {{kText, kWelcomeBody}, std::nullopt},
        {{kEmpty, ""}, std::nullopt},
    };
    Listener server;
    Fleet fleet;
    // answer_command becomes the fleet-wide default, consulted when no specific responder takes a
    // frame.
    fleet.set_default_responder(answer_command);
    fleet.on_action(kStartupAction, nullptr);  // so that "." reaches answer_command too
    Terminal& t = fleet.add();
    ASSERT_TRUE(t.connect("127.0.0.1", server.port()));
    int s = server.accept();
    ASSERT_GE(s, 0);
    // All cases share one session and run in order. Each answered case reads its reply before the
    // next write, and each queued case is taken from the queue, so the queue is empty at the end.
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.in));
        Listener::write(s, encode_frame(c.in.type, c.in.body));
        if (c.answer) {
            EXPECT_EQ(Listener::read_frame(s), (Frame{kData, *c.answer}));
        } else {
            EXPECT_EQ(t.wait_frame(2s), c.in);
            // The 50 ms check shows that a queued frame got no reply.
            EXPECT_FALSE(Listener::readable(s, 50ms));
        }
    }
    EXPECT_TRUE(t.take_frames().empty());

    // Without it the start-up request stays queued too.
    t.set_startup_answer(std::nullopt);
    // The start-up answer was removed just above, so answer_command now leaves "." queued as well.
    Listener::write(s, encode_frame(kText, "."));
    EXPECT_EQ(t.wait_frame(2s), (Frame{kText, "."}));
    EXPECT_FALSE(Listener::readable(s, 50ms));
}

// The lookup order shown is: the terminal's specific responder, then the fleet's specific
// responder, then the terminal's default, then the fleet's default.
TEST(KelvoSimResponder, SpecificRespondersGoFirstThenTheTerminalsDefaultThenTheFleets) {
    Listener server;
    Fleet fleet;
    fleet.on_action('Q', [](Terminal& t, const Frame&) { return t.send_data("q-fleet"); });
    fleet.set_default_responder(answer_command);
    Terminal& own = fleet.add("10.0.0.1");
    Terminal& plain = fleet.add("10.0.0.2");
    // own's default echoes the body after "own-", so its replies show which default answered.
    own.set_default_responder([](Terminal& t, const Frame& f) { return t.send_data("own-" + f.body); });
    own.on_action('P', [](Terminal& t, const Frame&) { return t.send_data("p-own"); });

    struct Case {
        Terminal* terminal;
        std::string command;
        std::string answer;
    };
    // own's "Q1" goes to the fleet's specific responder ahead of own's default. plain's "P1" and
    // "R1" fall to the fleet default, answer_command.
    const Case cases[] = {
        {&own, "P1", "p-own"},   {&own, "Q1", "q-fleet"},   {&own, "R1", "own-R1"},
        {&plain, "P1", "POK"},   {&plain, "Q1", "q-fleet"}, {&plain, "R1", "ROK"},
    };
    // The map keeps each terminal's server socket so the cases can address them by terminal.
    std::map<Terminal*, int> sockets;
    for (Terminal* t : {&own, &plain}) {
        ASSERT_TRUE(t->connect("127.0.0.1", server.port()));
        sockets[t] = server.accept();
        ASSERT_GE(sockets[t], 0);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.terminal->options().address + " " + c.command);
        Listener::write(sockets[c.terminal], encode_frame(kText, c.command));
        EXPECT_EQ(Listener::read_frame(sockets[c.terminal]), (Frame{kData, c.answer}));
    }

    // A default that declines leaves the frame queued; it is not passed on.
    own.set_default_responder([](Terminal&, const Frame&) { return false; });
    // The declining default stops the lookup: the fleet default is not tried and "R2" is queued.
    Listener::write(sockets[&own], encode_frame(kText, "R2"));
    EXPECT_EQ(own.wait_frame(2s), (Frame{kText, "R2"}));
    EXPECT_FALSE(Listener::readable(sockets[&own], 50ms));

    // Removed, the fleet's default answers.
    own.set_default_responder(nullptr);
    Listener::write(sockets[&own], encode_frame(kText, "R3"));
    // With own's default removed, the fleet's answer_command replies "ROK".
    EXPECT_EQ(Listener::read_frame(sockets[&own]), (Frame{kData, "ROK"}));

    // With no default at all, commands are queued.
    fleet.set_default_responder(nullptr);
    Listener::write(sockets[&plain], encode_frame(kText, "R4"));
    // Once the fleet default is also cleared, plain has no responder for "R4" and the frame is
    // queued.
    EXPECT_EQ(plain.wait_frame(2s), (Frame{kText, "R4"}));
    EXPECT_FALSE(Listener::readable(sockets[&plain], 50ms));
}

}  // namespace
}  // namespace tarvo::sim
