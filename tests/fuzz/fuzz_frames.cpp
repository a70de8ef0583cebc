// Frame reassembly over any split of a stream: the frames (and a rejection)
// must be those of the whole stream taken at once, the reassembly buffer
// never overflows, and the partial-frame timer runs exactly while bytes wait
// and never lets a partial frame wait past its time from its first byte.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "fuzz_support.h"
#include "link/frame_reader.h"

using namespace tarvo;

namespace {

struct Taken {
    std::vector<std::string> frames;  // type byte + body
    bool rejected = false;
    std::string why;
    int value = 0;
};

bool collect(void* ctx, const FrameView& f) {
    auto* t = static_cast<Taken*>(ctx);
    FUZZ_CHECK(f.body_len + kFrameHeaderSize <= kMaxFrameSize);
    FUZZ_CHECK(f.type != 7 || f.body_len <= kMaxDataBody);
    std::string s(1, static_cast<char>(f.type));
    s.append(reinterpret_cast<const char*>(f.body), f.body_len);  // ASan: within the buffer
    t->frames.push_back(std::move(s));
    return true;
}

// The whole stream read the obvious way, and whether it holds a dropped header.
Taken reference(const std::vector<uint8_t>& s, bool* dropped) {
    Taken t;
    size_t pos = 0;
    *dropped = false;
    while (s.size() - pos >= 6) {
        if (s[pos] != 0xCC) {
            *dropped = true;
            pos += 6;
            continue;
        }
        size_t length = s[pos + 2] | (s[pos + 3] << 8);
        if (length < 6 || length > 2054) {
            t.rejected = true;
            t.why = "tamanho";
            t.value = static_cast<int>(length);
            return t;
        }
        if (s.size() - pos < length) break;
        if (s[pos + 4] == 7 && length - 6 > 1024) {
            t.rejected = true;
            t.why = "corpo";
            t.value = static_cast<int>(length - 6);
            return t;
        }
        t.frames.emplace_back(1, static_cast<char>(s[pos + 4]));
        t.frames.back().append(reinterpret_cast<const char*>(s.data() + pos + 6), length - 6);
        pos += length;
    }
    return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    // The split: up to 64 chunk sizes and arrival gaps, then the stream.
    const size_t cuts = in.ConsumeIntegralInRange<size_t>(0, 64);
    std::vector<size_t> sizes;
    std::vector<int> gaps;
    for (size_t k = 0; k < cuts; ++k) {
        sizes.push_back(in.ConsumeIntegralInRange<size_t>(1, 3000));
        gaps.push_back(in.ConsumeIntegralInRange<int>(0, 15));
    }
    const std::vector<uint8_t> stream = in.ConsumeRemainingBytes<uint8_t>();

    bool dropped = false;
    const Taken whole = reference(stream, &dropped);

    // The server's buffer, read into as the socket reads: at most its free room.
    uint8_t rx[kMaxFrameSize * 2];
    size_t rx_len = 0, fed = 0;
    std::vector<int> arrival(stream.size());
    Taken split;
    bool armed = false, timed_out = false;
    int deadline = 0, now = 0;
    size_t chunk = 0;
    while (fed < stream.size()) {
        const size_t want = chunk < sizes.size() ? sizes[chunk] : stream.size() - fed;
        now += chunk < gaps.size() ? gaps[chunk] : 1;
        ++chunk;
        if (armed && deadline <= now) {  // the timer went off before these bytes
            timed_out = true;
            break;
        }
        FUZZ_CHECK(rx_len < sizeof rx);  // there is always room to read
        size_t n = want;
        if (n > stream.size() - fed) n = stream.size() - fed;
        if (n > sizeof rx - rx_len) n = sizeof rx - rx_len;
        std::memcpy(rx + rx_len, stream.data() + fed, n);
        for (size_t k = 0; k < n; ++k) arrival[fed + k] = now;
        rx_len += n;
        fed += n;
        FrameRejection rejection;
        bool completed = false;
        const ScanEnd end = take_frames(rx, &rx_len, collect, &split, &rejection, &completed);
        FUZZ_CHECK(end != ScanEnd::stopped);
        if (end == ScanEnd::rejected) {
            split.rejected = true;
            split.why = rejection.why;
            split.value = rejection.value;
            break;
        }
        FUZZ_CHECK(rx_len <= fed);
        // What waits is the stream's last rx_len bytes fed so far.
        FUZZ_CHECK(std::memcmp(rx, stream.data() + fed - rx_len, rx_len) == 0);
        const PartialTimer timer = partial_timer_after(rx_len, completed, armed);
        if (timer == PartialTimer::cancel) {
            armed = false;
        } else if (timer == PartialTimer::restart) {
            armed = true;
            deadline = now + 10;
        }
        FUZZ_CHECK(armed == (rx_len > 0));
        if (armed) {
            const int first = arrival[fed - rx_len];
            FUZZ_CHECK(deadline <= first + 10);                 // never waits longer
            if (!dropped) FUZZ_CHECK(deadline == first + 10);   // and, with frames only, exactly that
        }
    }

    if (timed_out) {
        // Cut short by the timer: what was taken is where the whole stream starts.
        FUZZ_CHECK(split.frames.size() <= whole.frames.size());
        for (size_t k = 0; k < split.frames.size(); ++k) FUZZ_CHECK(split.frames[k] == whole.frames[k]);
        return 0;
    }
    FUZZ_CHECK(split.frames == whole.frames);
    FUZZ_CHECK(split.rejected == whole.rejected);
    if (whole.rejected) {
        FUZZ_CHECK(split.why == whole.why);
        FUZZ_CHECK(split.value == whole.value);
    }
    return 0;
}
