// Command answers: the notice data field filled from any answer to any
// expected action and code. Properties: positions 0-17 and everything past
// the 48 characters stay untouched, nothing past the answer is read, the
// hexadecimal fields re-encode to the answer's bytes; and the command frames
// built from any parameter stay within their documented lengths.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "commands/command_frames.h"
#include "core/codecs.h"
#include "fuzz_support.h"

using namespace tarvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const char expected = in.ConsumeIntegral<char>();
    const int code = in.ConsumeIntegralInRange<int>(-1, 100);
    char param15[16];
    std::string p = in.ConsumeBytesAsString(15);
    p.resize(15, ' ');
    std::memcpy(param15, p.data(), 15);
    param15[15] = 0;
    const std::vector<uint8_t> answer = in.ConsumeRemainingBytes<uint8_t>();
    const int len = static_cast<int>(answer.size());

    char aviso[64];
    std::memset(aviso, 'x', sizeof aviso);
    const AnswerState state = fill_answer_data(1, expected, code, answer.data(), len, param15, aviso);
    for (int k = 0; k < 18; ++k) FUZZ_CHECK(aviso[k] == 'x');
    for (size_t k = 48; k < sizeof aviso; ++k) FUZZ_CHECK(aviso[k] == 'x');
    // Position 18 is the answer's action byte ("i" for the version answer of 64).
    if (len > 0 && !(expected == 'c' && code == 64)) FUZZ_CHECK(aviso[18] == static_cast<char>(answer[0]));

    // The same answer followed by other bytes fills the same field.
    std::vector<uint8_t> padded = fuzz::padded(answer.data(), answer.size(), 32, 0x5A);
    char again[64];
    std::memset(again, 'x', sizeof again);
    FUZZ_CHECK(fill_answer_data(1, expected, code, padded.data(), len, param15, again) == state);
    FUZZ_CHECK(std::memcmp(aviso, again, sizeof aviso) == 0);

    // Where the answer is copied as hexadecimal from byte 1 at 19, the
    // characters re-encode to the answer's bytes, as many as fit.
    const bool hex_from_1 = expected == '-' ||
        (expected != '&' && expected != 'g' && expected != '5' && expected != 'c' && expected != 'k' &&
         expected != 't' && expected != 'n' && expected != 'm' && expected != '{');
    if (hex_from_1 && len > 1) {
        const int count = std::min(len - 1, (48 - 19) / 2);
        std::vector<uint8_t> back(static_cast<size_t>(count));
        hex_to_bytes(aviso + 19, 2 * count, back.data());
        FUZZ_CHECK(std::memcmp(back.data(), answer.data() + 1, static_cast<size_t>(count)) == 0);
    }

    FUZZ_CHECK(is_not_implemented(answer.data(), len) ==
               (len >= 16 && std::memcmp(answer.data(), "NAO IMPLEMENTADO", 16) == 0));

    // The frames built from the same parameter and code.
    uint8_t frame[64];
    std::memset(frame, 0xEE, sizeof frame);
    const int g = build_generic_frame(code, frame);
    FUZZ_CHECK(g >= 0 && g <= 16);
    for (size_t k = static_cast<size_t>(g); k < sizeof frame; ++k) FUZZ_CHECK(frame[k] == 0xEE);
    uint8_t forced[6];
    std::memset(frame, 0xEE, sizeof frame);
    const int pf = build_parameter_frame(code, param15, frame, forced);
    FUZZ_CHECK(pf >= -1 && pf <= 32);
    for (size_t k = static_cast<size_t>(pf < 0 ? 0 : pf); k < sizeof frame; ++k) FUZZ_CHECK(frame[k] == 0xEE);
    const int d = build_datetime_frame(reinterpret_cast<const char*>(answer.data()), answer.size(), frame);
    FUZZ_CHECK(d == -1 || d == 8);
    return 0;
}
