// Shared by the fuzz targets: the property check and copies of an input that
// differ only past its end.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// A property that does not hold stops the run like a crash, so that libFuzzer
// keeps the input as a reproducer.
#define FUZZ_CHECK(cond)                                                                        \
    do {                                                                                        \
        if (!(cond)) {                                                                          \
            std::fprintf(stderr, "property failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
            std::abort();                                                                       \
        }                                                                                       \
    } while (0)

namespace fuzz {

// The input followed by `extra` bytes of `fill`: a decoder given the input's
// length must decide the same with whatever follows it.
inline std::vector<uint8_t> padded(const uint8_t* data, size_t len, size_t extra, uint8_t fill) {
    std::vector<uint8_t> v(data, data + len);
    v.insert(v.end(), extra, fill);
    return v;
}

}  // namespace fuzz
