// Block transfers: a work-file block converted into the items of a data
// block for every kind, and the template frames. Properties: the output
// stays within its room (a room of exactly the result is enough), the item
// count matches the bytes, nothing past the block is read, a fault offset
// lies inside the block; the template frames stay within their size.
#include <fuzzer/FuzzedDataProvider.h>

#include "commands/block_frames.h"
#include "fuzz_support.h"

using namespace tarvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const char sub = in.PickValueInArray({'0', '1', '2', '4', '5', '7', 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I'});
    const bool block_lists = in.ConsumeBool();
    const bool letters_first = in.ConsumeBool();
    const uint8_t tsub = in.ConsumeIntegral<uint8_t>();
    const int result = in.ConsumeIntegralInRange<int>(-3, 3);
    const char tech = in.ConsumeIntegral<char>();
    const std::vector<uint8_t> block = in.ConsumeRemainingBytes<uint8_t>();
    const int n = static_cast<int>(block.size());

    const WorkFileKind* kind = in.remaining_bytes() == 0 && sub == '0' ? &kTemplateListKind
                                                                       : block_kind(sub, block_lists);
    if (kind != nullptr) {
        std::vector<uint8_t> out(static_cast<size_t>(n) + 64);
        int items = 0, at = 0;
        const int w = convert_block(*kind, block.data(), n, out.data(), static_cast<int>(out.size()), &items,
                                    &at, letters_first);
        FUZZ_CHECK(w >= -1 && w <= static_cast<int>(out.size()));
        FUZZ_CHECK(at >= 0 && (n == 0 || at < n));
        if (w >= 0) {
            const int isz = item_size(*kind);
            if (kind->line != 0) FUZZ_CHECK(w == items * isz);
            std::vector<uint8_t> p = fuzz::padded(block.data(), block.size(), 32, '0');
            std::vector<uint8_t> tight(static_cast<size_t>(w) + 1);
            int items2 = 0, at2 = 0;
            FUZZ_CHECK(convert_block(*kind, p.data(), n, tight.data(), w, &items2, &at2, letters_first) == w);
            FUZZ_CHECK(items2 == items);
            FUZZ_CHECK(std::memcmp(tight.data(), out.data(), static_cast<size_t>(w)) == 0);
        }
    }

    // Template frames from the block's first bytes as the two sets.
    uint8_t set1[413] = {}, set2[413] = {};
    if (!block.empty()) std::memcpy(set1, block.data(), std::min<size_t>(block.size(), sizeof set1));
    if (block.size() > sizeof set1)
        std::memcpy(set2, block.data() + sizeof set1, std::min(block.size() - sizeof set1, sizeof set2));
    char matricula[13] = "000000001001";
    uint8_t frame[4096];
    HeldTemplate held;
    const int f = build_template_frame(frame, tsub, matricula, result, tech, set1, set2, &held);
    FUZZ_CHECK(f >= 8 && f <= 2 * 413 + 64);
    FUZZ_CHECK(frame[0] == 't' && frame[1] == tsub);
    if (held.present) {
        FUZZ_CHECK(held.len >= 0 && held.len <= 413);
        const int s = build_second_template_frame(frame, tsub, matricula, held.index, held.data);
        FUZZ_CHECK(s >= 8 && s <= 413 + 16);
    }
    return 0;
}
