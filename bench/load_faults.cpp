/*
 * Drives the misbehaving peers on one thread. run builds the garbage, slow and deaf peers, each
 * with its own loopback source, and then checks all of them every 10 ms. A peer acts only once its
 * next_at has come. When the server ends a peer's connection, the peer is closed and reopened
 * after a delay, so faults keep arriving for as long as the thread runs. counts_ holds atomic
 * tallies that other threads may read while run writes them. stop sets stop_ and joins the thread,
 * and the destructor calls stop, so every socket is closed before the object goes.
 */
#include "load_faults.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <vector>

#include "sim/kelvo_sim.h"

namespace tarvo::bench {

namespace {

using Clock = std::chrono::steady_clock;

// Peer behaviours; only deaf peers leave the bytes the server sends unread.
enum class Kind : uint8_t { garbage, slow, deaf };

// State of one peer between passes of run's loop; fd is -1 while the peer has no connection.
struct Peer {
    Kind kind = Kind::garbage;
    std::string source;
    int fd = -1;
    Clock::time_point next_at{};  // next send (or reconnect while closed)
    std::string pending;          // slow peer: the frame it dribbles out
    uint64_t k = 0;               // deaf terminal: badges sent
};

// Opens a non-blocking socket bound to the peer's own source address, so the server sees each peer
// as a separate address, and starts the connect. EINPROGRESS is the normal outcome, and the
// connection completes in the background. If the socket, the bind or the connect fails, the socket
// is closed and -1 is returned.
int open_to(const std::string& source, const std::string& host, uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &src.sin_addr);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &dst.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
        (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0 && errno != EINPROGRESS)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the server has closed the connection. Readers drain what came;
// the deaf terminal only looks (POLLRDHUP) and leaves its bytes unread.
bool ended(int fd, bool read) {
    // A zero timeout makes this a check that never blocks; no event at all means the connection is
    // still open.
    pollfd p{fd, static_cast<short>(POLLIN | POLLRDHUP), 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    // POLLRDHUP reports the server's shutdown even while unread data sits in the buffer, which is
    // how the deaf terminal notices it without reading.
    if (p.revents & (POLLERR | POLLHUP | POLLRDHUP)) return true;
    if (!read) return false;
    char buf[4096];
    // Drains until the socket would block: a zero-length read is the server's close, and any other
    // error also counts as ended.
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0) return true;
        if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
    }
}

// One non-blocking send with no SIGPIPE. Would-block and ENOTCONN (the connect still under way)
// count as success, so the peer keeps its schedule; only other errors return false. A partial
// write is not continued here.
bool send_all(int fd, const std::string& bytes) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return n >= 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOTCONN;
}

// Picks one of three shapes from a roll of 0 to 99: 0 to 14 give a hello, 15 to 24 a bare header
// with a bad length, and the rest a frame with a random body.
std::string garbage_frame(std::mt19937& rng) {
    std::uniform_int_distribution<int> pick(0, 99), byte(0, 255);
    const int what = pick(rng);
    if (what < 15) {
        // A hello whose text is anything at all.
        std::string text = "KELVOSM";
        // Appends 0 to 23 random bytes after the fixed prefix; the text is then ended with a NUL.
        const int n = pick(rng) % 24;
        for (int k = 0; k < n; ++k) text += static_cast<char>(byte(rng));
        return sim::encode_frame(sim::kHello, text + '\0');
    }
    if (what < 25) {
        // A length the server cannot accept.
        const uint16_t length = what < 20 ? static_cast<uint16_t>(pick(rng) % 6) : static_cast<uint16_t>(3000 + pick(rng));
        return sim::frame_header(static_cast<uint8_t>(byte(rng)), length);
    }
    std::string body;
    // The body has 0 to 297 bytes in steps of three. Rolls below 60 keep the data type, and the
    // rest use any type byte.
    const int n = pick(rng) * 3;
    for (int k = 0; k < n; ++k) body += static_cast<char>(byte(rng));
    const uint8_t type = what < 60 ? sim::kData : static_cast<uint8_t>(byte(rng));
    return sim::encode_frame(type, body);
}

}  // namespace

FaultPeers::FaultPeers(std::string host, uint16_t port, size_t garbage, size_t slow, bool deaf,
                       std::string deaf_address)
    : host_(std::move(host)), port_(port), garbage_(garbage), slow_(slow), deaf_(deaf),
      deaf_address_(std::move(deaf_address)) {}

FaultPeers::~FaultPeers() { stop(); }

// Assigning to thread_ while it still holds a joinable thread would call std::terminate, so start
// is meant to run once per object.
void FaultPeers::start() { thread_ = std::thread([this] { run(); }); }

// Can be called repeatedly: after the first join, thread_ is no longer joinable.
void FaultPeers::stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

void FaultPeers::run() {
    std::vector<Peer> peers;
    size_t n = 0;
    auto peer = [&](Kind kind) {
        Peer p;
        p.kind = kind;
        p.source = "127.3." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1);
        ++n;
        return p;
    };
    for (size_t k = 0; k < garbage_; ++k) peers.push_back(peer(Kind::garbage));
    for (size_t k = 0; k < slow_; ++k) peers.push_back(peer(Kind::slow));
    if (deaf_) peers.push_back(peer(Kind::deaf));
    // Fixed seed, so the garbage frames and the jitter repeat from run to run.
    std::mt19937 rng(20261214);
    std::uniform_int_distribution<int> jitter(0, 200);

    while (!stop_) {
        const Clock::time_point now = Clock::now();
        for (Peer& p : peers) {
            // Deaf peers only check for a hangup; the others also drain whatever the server sent.
            if (p.fd >= 0 && ended(p.fd, p.kind != Kind::deaf)) {
                ::close(p.fd);
                p.fd = -1;
                // Garbage peers come back at once, as a firmware in a reconnect loop.
                p.next_at = now + std::chrono::milliseconds(p.kind == Kind::garbage ? 0 : 500);
            }
            if (now < p.next_at) continue;
            if (p.fd < 0) {
                p.fd = open_to(p.source, host_, port_);
                if (p.fd < 0) {
                    // A failed open is tried again after one second.
                    p.next_at = now + std::chrono::seconds(1);
                    continue;
                }
                switch (p.kind) {
                    case Kind::garbage: ++counts_.garbage_connections; break;
                    case Kind::slow:
                        ++counts_.slow_connections;
                        p.pending = sim::encode_frame(sim::kData, std::string(40, 'V'));
                        break;
                    case Kind::deaf:
                        ++counts_.deaf_connections;
                        p.pending = sim::encode_frame(sim::kHello, sim::hello_body(deaf_address_));
                        break;
                }
                // The first send comes 100 ms after the connect began.
                p.next_at = now + std::chrono::milliseconds(100);
                continue;
            }
            switch (p.kind) {
                case Kind::garbage:
                    if (!send_all(p.fd, garbage_frame(rng))) break;
                    ++counts_.garbage_frames;
                    // The next garbage frame follows in 100 to 300 ms.
                    p.next_at = now + std::chrono::milliseconds(100 + jitter(rng));
                    break;
                case Kind::slow:
                    // One byte at a time, never the whole frame: the server's
                    // partial-frame time limit ends each connection.
                    if (p.pending.size() > 1) {
                        // Sends byte by byte until one byte is left, so the 40-byte data frame is
                        // never completed.
                        send_all(p.fd, p.pending.substr(0, 1));
                        p.pending.erase(0, 1);
                    }
                    p.next_at = now + std::chrono::seconds(3);
                    break;
                case Kind::deaf:
                    // The hello goes out first, on its own, and two seconds pass before the first
                    // badge.
                    if (!p.pending.empty()) {
                        send_all(p.fd, p.pending);
                        p.pending.clear();
                        p.next_at = now + std::chrono::seconds(2);
                        break;
                    }
                    {
                        sim::BadgeOptions b;
                        b.matricula = 1001;
                        // Hour and minute come from the badge count: k = 61 gives hour 1, minute
                        // 1. The remaining fields stay fixed.
                        b.time = sim::EventTime{static_cast<unsigned>(p.k / 60 % 24), static_cast<unsigned>(p.k % 60),
                                                1, 6, 26};
                        ++p.k;
                        if (send_all(p.fd, sim::encode_frame(sim::kData, sim::badge_body(b)))) ++counts_.deaf_badges;
                    }
                    // A badge every 20 ms, while whatever the server sends back stays unread.
                    p.next_at = now + std::chrono::milliseconds(20);
                    break;
            }
        }
        // Sleeps between passes, so each peer's delays are kept only to within about 10 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Reached once stop_ is set; the open sockets are closed on this thread before run returns.
    for (Peer& p : peers)
        if (p.fd >= 0) ::close(p.fd);
}

}  // namespace tarvo::bench
