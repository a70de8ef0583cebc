// Misbehaving peers for the soak: plain sockets on a thread of their own,
// beside the simulated terminals. Garbage peers send random frames (valid
// signature, random lengths and bodies, some hellos) and connect again at
// once when closed; slow peers send a frame's first bytes and then a byte
// every few seconds; the deaf terminal logs on and sends badges but never
// reads its socket.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace tarvo::bench {

struct FaultCounts {
    std::atomic<uint64_t> garbage_frames{0}, garbage_connections{0};
    std::atomic<uint64_t> slow_connections{0};
    std::atomic<uint64_t> deaf_connections{0}, deaf_badges{0};
};

class FaultPeers {
public:
    // Peers connect to host:port from 127.3.0.x; the deaf terminal announces
    // deaf_address. Passing 0 peers of a kind leaves it out.
    FaultPeers(std::string host, uint16_t port, size_t garbage, size_t slow, bool deaf, std::string deaf_address);
    ~FaultPeers();
    void start();
    void stop();
    const FaultCounts& counts() const { return counts_; }

private:
    void run();
    std::string host_;
    uint16_t port_;
    size_t garbage_, slow_;
    bool deaf_;
    std::string deaf_address_;
    FaultCounts counts_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace tarvo::bench
