// The access road against a bare listener: whole passages, their ends and
// the mix of their kinds.
#include "sim_test_support.h"

#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace std::string_literals;

namespace tarvo::sim {
namespace {

// ---- the access road against a bare listener ----------------------------------------

// A terminal connected to a bare listener, with a road on it.
struct RoadFixture {
    // Declared before the terminal so that its port exists when the constructor connects. Members
    // are built in order, so road can take the terminal reference.
    Listener server;
    Fleet fleet;
    Terminal& terminal = fleet.add();
    Road road{terminal};
    int socket = -1;

    // Connects the terminal to the listener on loopback and keeps the accepted socket for reads
    // and writes from the server side.
    RoadFixture() {
        EXPECT_TRUE(terminal.connect("127.0.0.1", server.port()));
        socket = server.accept();
        EXPECT_GE(socket, 0);
    }
    std::optional<Frame> read() const { return Listener::read_frame(socket); }
    void write(std::string_view body) const { Listener::write(socket, encode_frame(kText, body)); }
    // True when nothing arrives within 50ms, which is used to show the terminal sent nothing more.
    bool quiet() const { return !Listener::readable(socket, 50ms); }
};

BadgeOptions morning_badge(Direction direction = Direction::entry) {
    BadgeOptions b;
    b.matricula = 1001;
    b.time = kMorning;
    b.direction = direction;
    return b;
}

// An online passage: the badge goes out as a data frame, a "Y" reply comes back, an optional "}"
// third-set exchange follows, then the "W" action and a "Z" that ends it.
TEST(KelvoSimRoad, OnlinePassageGoesTheWholeRoad) {
    // A third set of 413 arbitrary bytes; only its return in the result, with a leading "Y", is
    // checked.
    const std::string set3(413, 't');
    struct Case {
        const char* name;
        std::string reply;
        Direction direction;
        bool request_third_set;
        bool granted;
        std::string action;  // hex of the "W" body
    };
    const Case cases[] = {
        {"granted entry at level 5", "Y\x30\x00\x05\x00\x00\x00"s, Direction::entry, false, true,
         "57 10 08 05 15 03 24 06 00"},
        {"not registered exit", "Y\x32\x00\x99\x00\x00\x00"s, Direction::exit, false, false,
         "57 84 08 05 15 03 24 99 00"},
        {"third set offered, not asked for", "Y\x30\x00\x99\x00\x00\x08"s, Direction::entry, false, true,
         "57 10 08 05 15 03 24 99 00"},
        {"third set offered and asked for", "Y\x30\x00\x99\x00\x00\x08"s, Direction::entry, true, true,
         "57 10 08 05 15 03 24 99 00"},
        {"third set asked for, not offered", "Y\x30\x00\x99\x00\x00\x00"s, Direction::entry, true, true,
         "57 10 08 05 15 03 24 99 00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RoadFixture f;
        PassageOptions o;
        o.badge = morning_badge(c.direction);
        o.request_third_set = c.request_third_set;
        ASSERT_TRUE(f.road.start(o));
        EXPECT_TRUE(f.road.busy());
        EXPECT_EQ(f.read(), (Frame{kData, badge_body(o.badge)}));
        // The 30ms pauses give lower bounds for the measured to_reply and to_ack.
        std::this_thread::sleep_for(30ms);
        f.write(c.reply);
        // The "}" exchange happens only when the case asks for the third set and the reply's last
        // byte has kFinalThirdSetOffered; either one alone leaves third_set empty.
        const bool third = c.request_third_set && (c.reply.back() & kFinalThirdSetOffered);
        if (third) {
            EXPECT_EQ(f.read(), (Frame{kData, "}"}));
            f.write("Y" + set3);
        }
        std::optional<Frame> w = f.read();
        ASSERT_TRUE(w);
        EXPECT_EQ(w->type, kData);
        EXPECT_EQ(hex(w->body), hex(unhex(c.action)));
        std::this_thread::sleep_for(30ms);
        f.write("Z");
        const PassageResult r = f.road.wait();
        EXPECT_EQ(r.end, RoadEnd::done) << road_end_name(r.end);
        EXPECT_FALSE(f.road.busy());
        EXPECT_EQ(r.errand, Errand::online);
        EXPECT_EQ(r.sent, badge_body(o.badge));
        ASSERT_TRUE(r.reply);
        EXPECT_EQ(r.reply->raw, c.reply);
        EXPECT_EQ(r.third_set, third ? std::optional<std::string>("Y" + set3) : std::nullopt);
        ASSERT_TRUE(r.decision);
        EXPECT_EQ(r.decision->granted, c.granted);
        EXPECT_EQ(r.action, w->body);
        // to_ack covers both pauses, so it is at least 30ms longer than to_reply.
        EXPECT_GE(r.to_reply, 30ms);
        EXPECT_GE(r.to_ack, r.to_reply + 30ms);
        EXPECT_TRUE(f.quiet());
        // Every frame was consumed by the passage, so nothing remains as a stray.
        EXPECT_EQ(f.road.strays(), 0u);
    }
}

// "I" and "O" passages send one body and end on their own acknowledgement, "J" or "Z", with no
// reply or action.
TEST(KelvoSimRoad, NoticeAndOfflinePassagesEndWithTheirAcknowledgement) {
    NoticeOptions n;
    n.matricula = 1002;
    n.time = kMorning;
    OfflineOptions off;
    off.matricula = 1003;
    off.time = kMorning;
    struct Case {
        Errand errand;
        std::string sent;
        std::string ack;
    };
    const std::string message(kReplyMessageSize, 'm');
    const Case cases[] = {
        {Errand::notice, notice_body(n), "J\x10\x00\x01"s + message},
        {Errand::offline, offline_body(off), "Z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(errand_name(c.errand));
        RoadFixture f;
        PassageOptions o;
        o.errand = c.errand;
        // Both option sets are filled in, and the errand decides which body is sent.
        o.notice = n;
        o.offline = off;
        ASSERT_TRUE(f.road.start(o));
        EXPECT_EQ(f.read(), (Frame{kData, c.sent}));
        std::this_thread::sleep_for(30ms);
        f.write(c.ack);
        const PassageResult r = f.road.wait();
        EXPECT_EQ(r.end, RoadEnd::done) << road_end_name(r.end);
        EXPECT_EQ(r.sent, c.sent);
        EXPECT_FALSE(r.reply);
        EXPECT_FALSE(r.action);
        EXPECT_GE(r.to_ack, 30ms);
        if (c.errand == Errand::notice) {
            ASSERT_TRUE(r.notice_ack);
            EXPECT_EQ(r.notice_ack->access_code, 16);
            EXPECT_EQ(r.notice_ack->message, message);
        } else {
            EXPECT_FALSE(r.notice_ack);
        }
        EXPECT_TRUE(f.quiet());
    }
}

// Any answer the passage is not waiting for ends it as unexpected and keeps that frame in the
// result; frames_sent proves no further frame went out after it.
TEST(KelvoSimRoad, AnotherAnswerEndsThePassageAsUnexpected) {
    struct Case {
        const char* name;
        Errand errand;
        std::vector<std::string> answers;  // the last one is unexpected
        size_t frames_sent;                // by the terminal in all
    };
    const Case cases[] = {
        {"V answered by Z", Errand::online, {"Z"}, 1},
        {"V answered by a Y shorter than its fixed part", Errand::online, {"Y\x30\x00"s}, 1},
        {"V answered by J", Errand::online, {"J\x10\x00\x00"s}, 1},
        {"W answered by J", Errand::online, {"Y\x30\x00\x99\x00\x00\x00"s, "J\x10\x00\x00"s}, 2},
        {"W answered by a second Y", Errand::online, {"Y\x30\x00\x99\x00\x00\x00"s, "Y\x30\x00\x99\x00\x00\x00"s}, 2},
        {"W answered by Z with a tail", Errand::online, {"Y\x30\x00\x99\x00\x00\x00"s, "Z\x00"s}, 2},
        {"I answered by Z", Errand::notice, {"Z"}, 1},
        {"I answered by a J cut short", Errand::notice, {"J\x10\x00"s}, 1},
        {"O answered by J", Errand::offline, {"J\x10\x00\x00"s}, 1},
        {"O answered by Y", Errand::offline, {"Y\x30\x00\x99\x00\x00\x00"s}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RoadFixture f;
        PassageOptions o;
        o.errand = c.errand;
        o.badge = morning_badge();
        ASSERT_TRUE(f.road.start(o));
        for (const std::string& answer : c.answers) {
            ASSERT_TRUE(f.read());
            f.write(answer);
        }
        const PassageResult r = f.road.wait();
        EXPECT_EQ(r.end, RoadEnd::unexpected) << road_end_name(r.end);
        EXPECT_EQ(r.unexpected, (Frame{kText, c.answers.back()}));
        EXPECT_TRUE(f.quiet());
        EXPECT_EQ(f.terminal.counters().frames_out, c.frames_sent);
    }
}

// The first block shows a timeout with a late reply; the second shows a closed connection found
// only when expire() runs.
TEST(KelvoSimRoad, SilenceTimesOutAndACloseEndsThePassage) {
    {
        RoadFixture f;
        PassageOptions o;
        o.badge = morning_badge();
        o.timeout = 200ms;
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE(f.road.start(o));
        const PassageResult r = f.road.wait();
        EXPECT_EQ(r.end, RoadEnd::timed_out);
        EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);
        // The late reply is a stray, left queued.
        f.write("Y\x30\x00\x99\x00\x00\x00"s);
        // The late reply still reaches the terminal's queue, and the road counts it as a stray.
        EXPECT_TRUE(f.terminal.wait_frame(2s, with_action('Y')));
        EXPECT_EQ(f.road.strays(), 1u);
    }
    {
        RoadFixture f;
        PassageOptions o;
        o.errand = Errand::offline;
        std::promise<PassageResult> ended;
        ASSERT_TRUE(f.road.start(o, [&ended](const PassageResult& r) { ended.set_value(r); }));
        ASSERT_TRUE(f.read());
        ::shutdown(f.socket, SHUT_RDWR);
        ASSERT_TRUE(f.terminal.wait_closed(2s));
        // Nothing tells the road until a loop looks.
        EXPECT_TRUE(f.road.busy());
        // expire() notices the close and runs the callback before returning, so the future is
        // already ready at zero wait.
        f.road.expire();
        std::future<PassageResult> got = ended.get_future();
        ASSERT_EQ(got.wait_for(0s), std::future_status::ready);
        EXPECT_EQ(got.get().end, RoadEnd::closed);
        // run on a closed terminal ends as closed without starting a passage.
        EXPECT_EQ(f.road.run(o).end, RoadEnd::closed);  // cannot even start
    }
}

// A "Z" that arrives before any passage is counted as a stray; while a passage runs, a second
// start is refused, and run throws std::logic_error.
TEST(KelvoSimRoad, OnePassageAtATimeAndStraysStayQueued) {
    RoadFixture f;
    f.write("Z");
    EXPECT_EQ(f.terminal.wait_frame(2s), (Frame{kText, "Z"}));
    EXPECT_EQ(f.road.strays(), 1u);

    PassageOptions o;
    o.errand = Errand::offline;
    ASSERT_TRUE(f.road.start(o));
    EXPECT_FALSE(f.road.start(o));
    EXPECT_THROW(f.road.run(o), std::logic_error);
    ASSERT_TRUE(f.read());
    EXPECT_TRUE(f.quiet());  // the refused starts sent nothing
    f.write("Z");
    // The passage ends on the second "Z", not on the earlier queued one, so the stray count stays
    // at one.
    EXPECT_EQ(f.road.wait().end, RoadEnd::done);
    EXPECT_EQ(f.road.strays(), 1u);
}

// shape_action can rewrite the action options after the reply is decoded. The decision still
// follows the reply, and options that cannot be built end the passage as bad_action.
TEST(KelvoSimRoad, TheActionCanBeShaped) {
    const std::string granted = "Y\x30\x00\x05\x00\x00\x00"s;
    {
        RoadFixture f;
        PassageOptions o;
        o.badge = morning_badge();
        o.shape_action = [](const AccessReply& reply, ActionOptions& a) {
            a.event_class = 31;
            a.sub_code = 9;
            a.extra = reply.area_level;
        };
        ASSERT_TRUE(f.road.start(o));
        ASSERT_TRUE(f.read());
        f.write(granted);
        std::optional<Frame> w = f.read();
        ASSERT_TRUE(w);
        // Class 31 is 1Fh, sub-code 9 is 09h, and the extra byte is the reply's area level, 05h.
        EXPECT_EQ(hex(w->body), hex(unhex("57 1F 08 05 15 03 24 06 09 05")));
        f.write("Z");
        const PassageResult r = f.road.wait();
        EXPECT_EQ(r.end, RoadEnd::done);
        EXPECT_TRUE(r.decision->granted);  // what the reply said, whatever was sent
    }
    {
        RoadFixture f;
        PassageOptions o;
        o.badge = morning_badge();
        o.shape_action = [](const AccessReply&, ActionOptions& a) { a.field = "ABCD"; };  // no extra byte
        ASSERT_TRUE(f.road.start(o));
        ASSERT_TRUE(f.read());
        f.write(granted);
        // The field has no extra byte, so building the action throws and the passage ends without
        // sending a "W".
        EXPECT_EQ(f.road.wait().end, RoadEnd::bad_action);
        EXPECT_TRUE(f.quiet());
    }
}

// Forty terminals, each with its own road, run their passages at the same time; every one must end
// done and call its callback once.
TEST(KelvoSimRoad, ManyPassagesInFlightOnOnePoller) {
    constexpr size_t kCount = 40;
    std::mutex mu;
    std::vector<PassageResult> ended;
    Listener server;
    Fleet fleet;
    std::vector<std::unique_ptr<Road>> roads;
    std::vector<int> sockets;
    for (size_t i = 0; i < kCount; ++i) {
        Terminal& t = fleet.add(*offset_address("10.0.0.1", static_cast<uint32_t>(i)), loopback_source(i));
        ASSERT_TRUE(t.connect("127.0.0.1", server.port())) << t.last_error();
        sockets.push_back(server.accept());
        ASSERT_GE(sockets.back(), 0);
        roads.push_back(std::make_unique<Road>(t));
    }
    for (size_t i = 0; i < kCount; ++i) {
        PassageOptions o;
        o.badge = morning_badge();
        o.badge.matricula = 1000 + i;
        // The callbacks share ended, and the mutex orders their pushes with the final size check.
        ASSERT_TRUE(roads[i]->start(o, [&](const PassageResult& r) {
            std::lock_guard lk(mu);
            ended.push_back(r);
        }));
    }
    // Every passage is waiting before the first answer goes out.
    for (int s : sockets) ASSERT_TRUE(Listener::read_frame(s));
    for (int s : sockets) Listener::write(s, encode_frame(kText, "Y\x30\x00\x99\x00\x00\x00"s));
    for (int s : sockets) ASSERT_TRUE(Listener::read_frame(s));
    for (int s : sockets) Listener::write(s, encode_frame(kText, "Z"));
    for (auto& road : roads) EXPECT_EQ(road->wait().end, RoadEnd::done);
    std::lock_guard lk(mu);
    EXPECT_EQ(ended.size(), kCount);
}

// The "I" and "O" shares hold over a long run, whatever the starting
// credits: a kind whose turn meets the other's comes one passage later.
TEST(KelvoSimErrandMix, KeepsTheShares) {
    struct Case {
        double notice, offline, start_notice, start_offline;
    };
    // Shares are percentages: over 1000 passages a share of s should give about s*10 of that kind,
    // within one. For example, 2.5 gives 25 notices however many credits it starts with.
    for (const Case& c : {Case{0, 0, 0, 0}, Case{10, 20, 0, 0}, Case{10, 20, 99, 42}, Case{50, 50, 0, 0},
                          Case{2.5, 0, 0, 0}, Case{0, 7, 0, 63}}) {
        ErrandMix mix{c.start_notice, c.start_offline};
        // One counter per Errand value, indexed by its integer value.
        int counted[3] = {0, 0, 0};
        for (int k = 0; k < 1000; ++k) ++counted[static_cast<int>(mix.next(c.notice, c.offline))];
        EXPECT_NEAR(counted[static_cast<int>(Errand::notice)], c.notice * 10, 1)
            << c.notice << " from " << c.start_notice;
        EXPECT_NEAR(counted[static_cast<int>(Errand::offline)], c.offline * 10, 1)
            << c.offline << " from " << c.start_offline;
    }
}

}  // namespace
}  // namespace tarvo::sim
