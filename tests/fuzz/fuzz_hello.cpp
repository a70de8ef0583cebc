// The hello: the kept text is the body's text cut at 31 characters, the
// address is at most 15 characters, a dotted address of 1-3 digit groups
// comes out as four 3-digit groups of the same values (and stays so when
// normalised again), and nothing past the body is read.
#include <string>

#include "fuzz_support.h"
#include "link/frame_reader.h"

using namespace tarvo;

namespace {

// "10.0.0.15" -> true and the four values.
bool dotted_quad(const std::string& s, int v[4]) {
    int group = 0, digits = 0, value = 0;
    for (char c : s) {
        if (c == '.') {
            if (digits == 0 || group == 3) return false;
            v[group++] = value;
            digits = value = 0;
        } else if (c >= '0' && c <= '9') {
            if (++digits > 3) return false;
            value = value * 10 + (c - '0');
        } else {
            return false;
        }
    }
    if (digits == 0 || group != 3) return false;
    v[3] = value;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Hello h;
    parse_hello(data, size, h);

    const size_t text_len = strnlen(reinterpret_cast<const char*>(data), size);
    const size_t keep = text_len < 31 ? text_len : 31;
    FUZZ_CHECK(std::strlen(h.text) == keep);
    FUZZ_CHECK(std::memcmp(h.text, data, keep) == 0);
    FUZZ_CHECK(h.address[15] == 0);

    const std::string chars = text_len > 7
        ? std::string(reinterpret_cast<const char*>(data) + 7, text_len - 7 < 15 ? text_len - 7 : 15)
        : std::string();
    int v[4];
    if (dotted_quad(chars, v)) {
        char expected[32];
        std::snprintf(expected, sizeof expected, "%03d.%03d.%03d.%03d", v[0], v[1], v[2], v[3]);
        FUZZ_CHECK(std::strcmp(h.address, expected) == 0);
        char again[16];
        normalise_terminal_address(h.address, std::strlen(h.address), again);
        FUZZ_CHECK(std::memcmp(again, h.address, 16) == 0);
    }

    // The same with other bytes after the body.
    for (uint8_t fill : {uint8_t{0x00}, uint8_t{'9'}}) {
        std::vector<uint8_t> p = fuzz::padded(data, size, 32, fill);
        Hello h2;
        parse_hello(p.data(), size, h2);
        FUZZ_CHECK(std::memcmp(&h, &h2, sizeof h) == 0);
    }
    return 0;
}
