// Smartcard collection records: every record frame of a collection turned
// into length-prefixed text records. Properties: the output is a sequence of
// exactly *records records of their kind's length that fills the bytes
// returned, a room of exactly the result is enough, and nothing past the
// frame is read.
#include "commands/collection_records.h"
#include "fuzz_support.h"

using namespace tarvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const char action = data[0] & 1 ? '4' : 'c';
    const uint8_t* frame = data + 1;
    const int len = static_cast<int>(size - 1);
    const CollectionKind kind = collection_kind(action, frame, len);
    std::vector<char> out(16384);
    int records = 0;
    const int w = convert_collection_frame(kind, frame, len, "010.000.000.015", out.data(),
                                           static_cast<int>(out.size()), &records);
    if (kind == CollectionKind::none) FUZZ_CHECK(w == -1);
    if (w < 0) return 0;
    FUZZ_CHECK(w <= static_cast<int>(out.size()));
    int at = 0, count = 0;
    while (at < w) {
        // The length byte counts the characters; a field record's 83 is one more than its 82.
        const int byte = static_cast<uint8_t>(out[static_cast<size_t>(at)]);
        const bool field = kind == CollectionKind::field0 || kind == CollectionKind::field1;
        if (field) FUZZ_CHECK(byte == 83);
        if (kind == CollectionKind::backup) FUZZ_CHECK(byte == 69);
        const int n = field ? byte - 1 : byte;
        FUZZ_CHECK(n > 0 && at + 1 + n <= w);
        ++count;
        at += 1 + n;
    }
    FUZZ_CHECK(at == w && count == records);

    std::vector<uint8_t> p = fuzz::padded(frame, static_cast<size_t>(len), 64, 0xF5);
    std::vector<char> tight(static_cast<size_t>(w) + 1);
    int records2 = 0;
    FUZZ_CHECK(convert_collection_frame(kind, p.data(), len, "010.000.000.015", tight.data(), w, &records2) == w);
    FUZZ_CHECK(records2 == records && std::memcmp(tight.data(), out.data(), static_cast<size_t>(w)) == 0);
    return 0;
}
