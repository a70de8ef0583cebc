// Passage recording: the action report "W", the passage record as built for
// "W", "I" and "O" passages, the document record, passage log blocks, the
// access-table record, the history update and the credit-log reference.
// Bodies are read from heap blocks of exactly their size, so a read past the
// length is caught under AddressSanitizer.
#include "session/passage_records.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "session/rules.h"

namespace tarvo {
namespace {

using Bytes = std::vector<uint8_t>;

// Appends the parts in order into one byte vector; bodies are assembled from a fixed header, the
// time and a variable tail this way.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Copies the characters without a terminating NUL, so a text field adds exactly its visible length
// to a body.
Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A copy of the body in a block of exactly its size.
std::unique_ptr<uint8_t[]> exact(const Bytes& body) {
    auto block = std::make_unique<uint8_t[]>(body.size() + 1);  // +1: empty bodies
    // make_unique for arrays value-initialises, so the spare byte stays zero; the parser is always
    // handed body.size() as the length, not the block size.
    std::memcpy(block.get(), body.data(), body.size());
    return block;
}

// Takes n characters from pos with NULs included, since the pointer-and-count string constructor
// does not stop at a terminator; every field check compares a fixed-width slice this way.
std::string at(const PassageRecord& r, int pos, int n) { return std::string(r.data() + pos, n); }

// 14:35 on 09/03/24, packed.
const Bytes kTime = {0x14, 0x35, 0x09, 0x03, 0x24};
// Exactly 15 characters, the width of the address field at 28, so the record is expected to hold
// it without padding.
const char kAddress[] = "192.168.001.010";
// 17 characters and a binary byte.
const Bytes kPosition = cat({text_bytes("ABCDEFGHIJKLMNOPQ"), {7}});
// The position as the record writes it at 61: the 17 characters split 2, 7, 6 and 2 with dots,
// then the binary byte 7 as two digits, 22 characters in all.
const char kPositionText[] = "AB.CDEFGHI.JKLMNO.PQ07";

// "W": exit, class 16, the time, level 03, sub-code 1 (high bits set, ignored).
Bytes action_body(size_t extra_len = 0, Bytes tail = {}) {
    // Nine fixed bytes: tag, the class byte 0x90 (the tests expect exit 1 and class 16 from it),
    // five time bytes, level, sub-code.
    Bytes b = cat({{'W', 0x90}, kTime, {0x03, 0xC1}});
    // Any nonzero extra_len adds the single byte 0x5A, making ten bytes before the tail; the
    // optional fields after it are chosen by total body length.
    if (extra_len > 0) b.push_back(0x5A);
    return cat({b, tail});
}

// Parsing goes through an exact-size heap copy, so the parser never sees vector capacity beyond
// the stated length.
bool parse(const Bytes& body, ActionReport& out) {
    auto block = exact(body);
    return parse_action_report(block.get(), body.size(), out);
}

// ---- "W" ----

TEST(PassageActionReport, FixedFields) {
    ActionReport w;
    ASSERT_TRUE(parse(action_body(), w));
    EXPECT_EQ(w.event_class, 16);
    EXPECT_EQ(w.exit, 1);
    // The five packed time bytes are kept as they are, not turned into text.
    EXPECT_EQ(Bytes(w.time, w.time + 5), kTime);
    EXPECT_EQ(w.area_level, 0x03);
    // 0xC1 is expected to give sub-code 1, so the two high bits are dropped.
    EXPECT_EQ(w.event_sub, 1);
    // Nine bytes is the smallest body accepted, so every optional field is absent.
    EXPECT_FALSE(w.extra_present);
}

TEST(PassageActionReport, RejectsShortOrForeignBodies) {
    ActionReport w;
    Bytes eight = action_body();
    // Eight bytes, one short of the fixed part, must be refused.
    eight.pop_back();
    EXPECT_FALSE(parse(eight, w));
    Bytes foreign = action_body();
    // A full-length body whose tag is not 'W' is refused too.
    foreign[0] = 'V';
    EXPECT_FALSE(parse(foreign, w));
    // A null body with length zero is expected to return false.
    EXPECT_FALSE(parse_action_report(nullptr, 0, w));
}

TEST(PassageActionReport, OptionalFieldsByBodyLength) {
    // A vehicle item is a tag byte B0h or FCh and six BCD bytes; 12 34 56 78 90 12 becomes the
    // twelve digits "123456789012".
    const Bytes veh1 = {0xB0, 0x12, 0x34, 0x56, 0x78, 0x90, 0x12};
    const Bytes veh2 = {0xFC, 0x99, 0x88, 0x77, 0x66, 0x55, 0x44};
    struct Case {
        const char* name;
        Bytes body;
        bool extra;
        std::string field4;   // hex, "" absent
        std::string vehicle;  // "" absent
        bool position;
    };
    // Names give the total length: nine fixed bytes, the extra byte, then the tail. A 4-byte tail
    // (14) is field4; a 7-byte item with a vehicle tag (17) is a vehicle; an 18-byte tail (28) is
    // the position, and 22 bytes (32) adds field4 after it. Lengths 15, 16, 27, 30 and 33 set only
    // the extra byte. With two items the last wins, a cut second item keeps the first, and a
    // vehicle item beats the 28-byte position match.
    const Case cases[] = {
        {"9 bytes", action_body(), false, "", "", false},
        {"10 bytes", action_body(1), true, "", "", false},
        {"14 bytes", action_body(1, {0xDE, 0xAD, 0xBE, 0xEF}), true, "DEADBEEF", "", false},
        {"15 bytes", action_body(1, {0xB0, 1, 2, 3, 4}), true, "", "", false},
        {"16 bytes", action_body(1, {0xB0, 1, 2, 3, 4, 5}), true, "", "", false},
        {"17 bytes B0h", action_body(1, veh1), true, "", "123456789012", false},
        {"17 bytes FCh", action_body(1, veh2), true, "", "998877665544", false},
        {"two items, last wins", action_body(1, cat({veh1, veh2})), true, "", "998877665544",
         false},
        {"second item cut", action_body(1, cat({veh1, {0xFC, 1, 2, 3}})), true, "",
         "123456789012", false},
        {"27 bytes, no item", action_body(1, Bytes(17, 'x')), true, "", "", false},
        {"28 bytes", action_body(1, kPosition), true, "", "", true},
        {"30 bytes", action_body(1, cat({kPosition, {1, 2}})), true, "", "", true},
        {"32 bytes", action_body(1, cat({kPosition, {0x01, 0x02, 0x0A, 0xFF}})), true,
         "01020AFF", "", true},
        {"33 bytes", action_body(1, cat({kPosition, {1, 2, 3, 4, 5}})), true, "", "", true},
        {"vehicle item wins over 28 bytes", action_body(1, cat({veh1, Bytes(11, 'x')})), true,
         "", "123456789012", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ActionReport w;
        ASSERT_TRUE(parse(c.body, w));
        EXPECT_EQ(w.extra_present, c.extra);
        // Absent fields are expected as zero bytes and the vehicle id as twelve spaces, so a
        // reader sees fixed values rather than leftovers.
        EXPECT_EQ(w.extra, c.extra ? 0x5A : 0);
        char hex[9] = {};
        // Writes each field4 byte as two uppercase hex digits; size 3 leaves room for the NUL,
        // which the next iteration overwrites, and hex[8] stays the terminator.
        for (int i = 0; i < 4; ++i) std::snprintf(hex + 2 * i, 3, "%02X", w.field4[i]);
        EXPECT_EQ(w.field4_present, !c.field4.empty());
        EXPECT_EQ(hex, c.field4.empty() ? "00000000" : c.field4);
        EXPECT_EQ(w.vehicle_present, !c.vehicle.empty());
        // vehicle_id is read as a C string, so it must be NUL-terminated after its twelve
        // characters.
        EXPECT_EQ(std::string(w.vehicle_id), c.vehicle.empty() ? "            " : c.vehicle);
        EXPECT_EQ(w.position_present, c.position);
        EXPECT_EQ(Bytes(w.position, w.position + 18), c.position ? kPosition : Bytes(18, 0));
    }
}

// ---- Passage record ----

// The terminal's decoded message as the lookup and the analysis leave it.
DecodedMessage terminal_message() {
    // Two different matriculas let the lookup-key tests see which one is used; tag_fa 3Ch and
    // event code 7 appear in the record as "3C" and "07".
    DecodedMessage m;
    std::strcpy(m.matricula_orig, "000000001234");
    std::strcpy(m.matricula_log, "000000005678");
    m.tag_fa = 0x3C;
    m.event_code = 7;
    return m;
}

// One expected slice of the record: start, width and exact text.
struct Field {
    int pos;
    int width;
    std::string text;
};

void expect_fields(const PassageRecord& r, const std::vector<Field>& fields) {
    for (const Field& f : fields) {
        EXPECT_EQ(at(r, f.pos, f.width), f.text) << "at " << f.pos;
    }
    // Position 85 must hold the terminator, so the record text is exactly 85 characters.
    EXPECT_EQ(r[85], '\0');
}

// The whole "W" path: parse, map the report with the terminal message and address into passage
// fields, then format. EXPECT_TRUE is used because gtest's ASSERT macros only work in functions
// returning void.
PassageRecord action_record(const Bytes& body, const DecodedMessage& m) {
    ActionReport w;
    EXPECT_TRUE(parse(body, w));
    return build_passage_record(action_passage_fields(w, m, kAddress));
}

TEST(PassageRecord, NormalRecordFieldByField) {
    const PassageRecord r = action_record(action_body(1), terminal_message());
    // Traced layout: kind at 0, matricula 1-12, the packed bytes 09 03 24 written as "090324" at
    // 13 and 14 35 as "1435" at 19, tag FA in hex at 23, event code at 25, exit at 27, address at
    // 28, the extra byte 5Ah as "5A" at 43, and the lookup key at 83; with no vehicle, field4 or
    // position, 46-82 are spaces.
    expect_fields(r, {{0, 1, "T"},
                      {1, 12, "000000001234"},
                      {13, 6, "090324"},
                      {19, 4, "1435"},
                      {23, 2, "3C"},
                      {25, 2, "07"},
                      {27, 1, "1"},
                      {28, 15, kAddress},
                      {43, 2, "5A"},
                      {45, 1, "1"},
                      {46, 15, std::string(15, ' ')},
                      {61, 22, std::string(22, ' ')},
                      {83, 2, "00"}});
    // The block entry drops the kind letter and keeps the 84 characters after it; a 'T' record
    // gives ntipo 1.
    const BlockEntry e = passage_entry(r);
    EXPECT_EQ(e.creg, std::string_view(r.data() + 1, 84));
    EXPECT_EQ(e.ntipo, 1);
}

TEST(PassageRecord, PositionRecordFieldByField) {
    const PassageRecord r =
        action_record(action_body(1, cat({kPosition, {0xDE, 0xAD, 0xBE, 0xEF}})),
                      terminal_message());
    // The 18-byte position makes a 'V' record; the four trailing bytes go to 46 as eight hex
    // digits padded to 15 with spaces, and the position text fills 61-82.
    expect_fields(r, {{0, 1, "V"},
                      {1, 12, "000000001234"},
                      {43, 2, "5A"},
                      {46, 15, "DEADBEEF       "},
                      {61, 22, kPositionText},
                      {83, 2, "00"}});
    const BlockEntry e = passage_entry(r);
    EXPECT_EQ(e.creg, std::string_view(r.data() + 1, 84));
    // A 'V' record gives ntipo 3.
    EXPECT_EQ(e.ntipo, 3);
}

TEST(PassageRecord, ActionReportExtrasAndTerminalVehicle) {
    DecodedMessage m = terminal_message();
    // A 9-byte body has no extra byte; a short address is space padded.
    ActionReport w;
    ASSERT_TRUE(parse(action_body(), w));
    PassageRecord r = build_passage_record(action_passage_fields(w, m, "10.0.0.1"));
    // A body without the extra byte is written as "00", not left blank.
    EXPECT_EQ(at(r, 43, 2), "00");
    EXPECT_EQ(at(r, 28, 15), "10.0.0.1       ");

    // The terminal's vehicle identification replaces the report's.
    const Bytes veh = {0xB0, 0x12, 0x34, 0x56, 0x78, 0x90, 0x12};
    // With no terminal vehicle, the report's vehicle item is used, padded to 15.
    EXPECT_EQ(at(action_record(action_body(1, veh), m), 46, 15), "123456789012   ");
    m.vehicle_present = 1;
    std::strcpy(m.vehicle_id, "ABC123000000");
    // Once the message has vehicle_present set, its id replaces the report's.
    EXPECT_EQ(at(action_record(action_body(1, veh), m), 46, 15), "ABC123000000   ");
    // The terminal's id is also used when the report carries field4 instead of a vehicle, so
    // field4 does not reach position 46.
    EXPECT_EQ(at(action_record(action_body(1, {1, 2, 3, 4}), m), 46, 15), "ABC123000000   ");
}

TEST(PassageRecord, LookupKeyChoosesMatriculaAndKey) {
    struct Case {
        uint8_t key;
        const char* matricula;
        const char* text;
    };
    // Key 0 keeps matricula_orig; keys 1-3 take matricula_log and are echoed at 83; 4 and 0xFF
    // also take matricula_log but are written as "00".
    const Case cases[] = {{0, "000000001234", "00"},
                          {1, "000000005678", "01"},
                          {2, "000000005678", "02"},
                          {3, "000000005678", "03"},
                          {4, "000000005678", "00"},
                          {0xFF, "000000005678", "00"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.key));
        DecodedMessage m = terminal_message();
        m.lookup_key = c.key;
        const PassageRecord r = action_record(action_body(), m);
        EXPECT_EQ(at(r, 1, 12), c.matricula);
        EXPECT_EQ(at(r, 83, 2), c.text);
    }
}

TEST(PassageRecord, TagA2TurnsEventOneInto19) {
    struct Case {
        uint8_t code;
        uint8_t a2;
        const char* logged;
    };
    // Code 1 with tag A2 set becomes 19; any other combination keeps the code as two decimal
    // digits, e.g. 30 stays "30". Both the "W" and the registration builders must follow this.
    const Case cases[] = {{1, 1, "19"}, {2, 1, "02"}, {1, 0, "01"}, {30, 1, "30"}};
    for (const Case& c : cases) {
        // Trace label code*10+a2, so 11 means code 1 with A2.
        SCOPED_TRACE(static_cast<int>(c.code) * 10 + c.a2);
        DecodedMessage m = terminal_message();
        m.event_code = c.code;
        m.tag_a2 = c.a2;
        EXPECT_EQ(at(action_record(action_body(), m), 25, 2), c.logged);
        EXPECT_EQ(at(build_passage_record(registration_passage_fields(m, kAddress)), 25, 2),
                  c.logged);
    }
}

TEST(PassageRecord, RegistrationNotice) {
    DecodedMessage m = terminal_message();
    // The registration path takes its time from the message's event_time, as no action report
    // exists.
    std::memcpy(m.event_time, kTime.data(), 5);
    // Direction 0 shows as "0" at 27 and function key B7h as "B7" at 43, where the "W" path wrote
    // the exit and the extra byte.
    m.direction = 0;
    m.function_key = 0xB7;
    m.vehicle_present = 1;
    std::strcpy(m.vehicle_id, "111122223333");
    const PassageRecord r = build_passage_record(registration_passage_fields(m, kAddress));
    expect_fields(r, {{0, 1, "T"},
                      {13, 6, "090324"},
                      {19, 4, "1435"},
                      {27, 1, "0"},
                      {43, 2, "B7"},
                      {45, 1, "1"},
                      {46, 15, "111122223333   "},
                      {61, 22, std::string(22, ' ')}});
}

// ---- "O" ----

// "O": matricula, the time, exit with class 16, sub-code 1, area level 04h.
Bytes offline_body(Bytes items = {}) {
    // Fifteen fixed bytes: 'O', six matricula bytes, five time bytes, then 0x90, sub-code and area
    // level; items follow.
    return cat({{'O', 0, 0, 0, 0x12, 0x34, 0x56}, kTime, {0x90, 0x01, 0x04}, items});
}

// Builds the "O" fields from an exact-size copy; EXPECT_TRUE lets a failing case still return the
// partly filled result.
OfflinePassage offline(const Bytes& body, const DecodedMessage& m = terminal_message()) {
    auto block = exact(body);
    OfflinePassage o;
    EXPECT_TRUE(offline_passage_fields(block.get(), body.size(), m, kAddress, o));
    return o;
}

TEST(PassageOffline, FixedPartAndItems) {
    DecodedMessage m = terminal_message();
    m.event_code = 1;
    m.lookup_key = 2;
    const Bytes card = text_bytes("CARD123456X12345678901234");
    const Bytes extra = text_bytes("EXTRA67890");
    // Items: A2h with 00, A4h with 02, FAh with 42h, A5h and 25 card bytes, A6h and 10 extra
    // bytes, FBh and six BCD bytes. FAh gives "42" at 23, the A2 item turns code 1 into "19" even
    // with value 00, and lookup key 2 picks matricula_log and writes "02" at 83.
    const OfflinePassage o = offline(
        offline_body(cat({{0xA2, 0x00, 0xA4, 0x02, 0xFA, 0x42, 0xA5}, card, {0xA6}, extra,
                          {0xFB, 0x98, 0x76, 0x54, 0x32, 0x10, 0x00}})),
        m);
    const PassageRecord r = build_passage_record(o.fields);
    // Position 43 carries the fixed part's area level 04h, and 27 the exit from 0x90.
    expect_fields(r, {{0, 1, "T"},
                      {1, 12, "000000005678"},
                      {13, 6, "090324"},
                      {19, 4, "1435"},
                      {23, 2, "42"},
                      {25, 2, "19"},
                      {27, 1, "1"},
                      {28, 15, kAddress},
                      {43, 2, "04"},
                      {45, 1, "0"},
                      {46, 15, "987654321000   "},
                      {83, 2, "02"}});
    ASSERT_TRUE(o.card_present);
    EXPECT_EQ(Bytes(o.card_data, o.card_data + 25), card);
    ASSERT_TRUE(o.extra_present);
    EXPECT_EQ(Bytes(o.extra_data, o.extra_data + 10), extra);
}

TEST(PassageOffline, ScanEnds) {
    struct Case {
        const char* name;
        Bytes items;
        bool card;
        uint8_t tag_fa;
    };
    // The scan stops at FFh or at an item whose value would run past the body. A4h takes one value
    // byte, so the first FAh after it is that value and the second FAh sets tag_fa to 11h.
    const Case cases[] = {
        {"no items", {}, false, 0x3C},
        {"FFh ends, later items ignored", {0xFF, 0xFA, 0x11}, false, 0x3C},
        {"cut A5h not taken", cat({{0xA5}, Bytes(20, 'c')}), false, 0x3C},
        {"cut FAh not taken", {0xFA}, false, 0x3C},
        {"A4h value is not a tag", {0xA4, 0xFA, 0xFA, 0x11}, false, 0x11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const OfflinePassage o = offline(offline_body(c.items));
        EXPECT_EQ(o.card_present, c.card);
        EXPECT_EQ(o.fields.tag_fa, c.tag_fa);
        const PassageRecord r = build_passage_record(o.fields);
        EXPECT_EQ(at(r, 0, 1), "T");
        // Without vehicle or trailing field, all of 46-82 stays spaces.
        EXPECT_EQ(at(r, 46, 37), std::string(37, ' '));
    }
}

TEST(PassageOffline, TrailingFieldByLength) {
    const Bytes veh = {0xFB, 0x98, 0x76, 0x54, 0x32, 0x10, 0x00};
    struct Case {
        const char* name;
        Bytes items;
        const char* kind;
        std::string at46;
        std::string at61;
    };
    const std::string no_position(22, ' ');
    // After the items, a trailing run of exactly 4 bytes goes to 46 as hex, replacing a vehicle
    // id, and exactly 18 bytes is the position with kind 'V', which clears 46; any other length is
    // ignored and leaves an FBh vehicle in place.
    const Case cases[] = {
        {"4 bytes", {0x01, 0xAB, 0xCD, 0xEF}, "T", "01ABCDEF       ", no_position},
        {"4 bytes after a vehicle", cat({veh, {0x01, 0xAB, 0xCD, 0xEF}}), "T",
         "01ABCDEF       ", no_position},
        {"18 bytes", kPosition, "V", std::string(15, ' '), kPositionText},
        {"18 bytes after a vehicle", cat({veh, kPosition}), "V", std::string(15, ' '),
         kPositionText},
        {"3 bytes", {0x01, 0xAB, 0xCD}, "T", std::string(15, ' '), no_position},
        {"5 bytes", {0x01, 0xAB, 0xCD, 0xEF, 0x02}, "T", std::string(15, ' '), no_position},
        {"17 bytes", Bytes(kPosition.begin(), kPosition.end() - 1), "T", std::string(15, ' '),
         no_position},
        {"19 bytes", cat({kPosition, {0}}), "T", std::string(15, ' '), no_position},
        {"other length after a vehicle", cat({veh, {0x01, 0x02}}), "T", "987654321000   ",
         no_position},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PassageRecord r = build_passage_record(offline(offline_body(c.items)).fields);
        EXPECT_EQ(at(r, 0, 1), c.kind);
        EXPECT_EQ(at(r, 46, 15), c.at46);
        EXPECT_EQ(at(r, 61, 22), c.at61);
        EXPECT_EQ(passage_entry(r).ntipo, c.kind[0] == 'V' ? 3 : 1);
        // creg keeps 84 characters whatever the kind.
        EXPECT_EQ(passage_entry(r).creg.size(), 84u);
    }
}

TEST(PassageOffline, RejectsShortBody) {
    Bytes body = offline_body();
    // One byte short of the fifteen fixed bytes must be refused.
    body.pop_back();
    auto block = exact(body);
    OfflinePassage o;
    EXPECT_FALSE(offline_passage_fields(block.get(), body.size(), terminal_message(), kAddress, o));
}

// ---- Document record ----

TEST(PassageDocument, Layout) {
    const Bytes card = text_bytes("0123456789K" "ABCDEFGHIJKLMN");
    const Bytes extra = text_bytes("EXTRADATA!");
    const DocumentRecord with = build_document_record("000000001234", card.data(), true,
                                                      extra.data());
    // Layout: matricula widened to 13 digits with a leading zero, the 25 card characters, then the
    // 10 extra characters, 48 in all.
    EXPECT_EQ(std::string(with.data()), "0000000001234" "0123456789" "K" "ABCDEFGHIJKLMN" "EXTRADATA!");
    const DocumentRecord without = build_document_record("000000001234", card.data(), false,
                                                         extra.data());
    // Without the extra part, 38-47 are spaces and 48 the terminator, so the record length does
    // not change.
    EXPECT_EQ(std::string(without.data() + 38), std::string(10, ' '));
    EXPECT_EQ(without[48], '\0');
}

// ---- Blocks ----

TEST(PassageBlock, EntriesUpToTheTextEnd) {
    // Each entry is a length byte then that many characters; the expected ntipo values show 84
    // characters giving 1 and 50 giving 3.
    const std::string first(84, 'a');
    const std::string second(50, 'b');
    std::string block;
    block += static_cast<char>(84);
    block += first;
    block += static_cast<char>(50);
    block += second;
    // A third entry announcing 100 characters with only 20 in the block.
    block += static_cast<char>(100);
    block += std::string(20, 'c');

    // The third entry announces more characters than remain, so parsing stops before it instead of
    // returning a short entry.
    const std::vector<BlockEntry> entries = block_entries(block.data(), block.size());
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].creg, first);
    EXPECT_EQ(entries[0].ntipo, 1);
    EXPECT_EQ(entries[1].creg, second);
    EXPECT_EQ(entries[1].ntipo, 3);

    // The text ends at its first NUL: the second entry is cut by it.
    std::string with_nul = block;
    // Offset 1+84+1+10 is the eleventh character of the second entry; a NUL there ends the text
    // early, leaving that entry incomplete.
    with_nul[1 + 84 + 1 + 10] = '\0';
    EXPECT_EQ(block_entries(with_nul.data(), with_nul.size()).size(), 1u);
    // A zero length yields no entries.
    EXPECT_TRUE(block_entries(block.data(), 0).empty());
}

// ---- Access-table records ----

// A record of `size` characters, each position a filler, with texts placed.
struct Record {
    // The '.' filler shows whether a writer touched positions outside its field.
    explicit Record(size_t size, char fill = '.') : bytes(size, fill) {}
    // Chainable; copies s without its terminator to pos, and pos plus the size must fit within the
    // record.
    Record& text(int pos, const std::string& s) {
        std::memcpy(bytes.data() + pos, s.data(), s.size());
        return *this;
    }
    std::string at(int pos, int n) const { return bytes.substr(pos, n); }
    char* data() { return bytes.data(); }
    std::string bytes;
};

TEST(PassageAccessTable, CRegistroPositions) {
    Record person(kPersonRecordSize);
    person.text(0, "MATRICULA012")
        .text(22, "5")
        .text(23, "07")
        .text(25, "GRP")
        .text(28, "PLT")
        .text(237, "0903241435")
        .text(247, "192.168.001.010")
        .text(263, "10903241200")
        .text(355, "03")
        .text(393, "0803241200");
    const char* meals[6] = {"01", "02", "03", "04", "05", "06"};
    for (int i = 0; i < 6; ++i) person.text(357 + 6 * i, meals[i]).text(359 + 6 * i, "wwww");
    Record regisnovo(kRegisnovoSize);
    regisnovo.text(27, "3C");

    const CRegistro c = build_cRegistro(person.data(), regisnovo.data());
    // cRegistro concatenates person fields 0 (12), 22 (1), 23 (2), 25 (3), 237 (10), 247 (15), 263
    // (11), 355 (2), the six two-character meal codes from 357 in steps of 6 (skipping the "wwww"
    // between), 393 (10), then 28 (3) and regisnovo 27 (2).
    EXPECT_EQ(std::string(c.data()),
              "MATRICULA012" "5" "07" "GRP" "0903241435" "192.168.001.010" "10903241200" "03"
              "010203040506" "0803241200" "PLT" "3C");

    Record ha(kRegisHaSize);
    ha.text(0, std::string(12, 'x'));
    // Slots 12, 24, 36, 48 and 60 each get twelve copies of a letter, B through F, since slot/12
    // runs 1 to 5.
    for (int slot = 12; slot < 72; slot += 12) ha.text(slot, std::string(12, 'A' + slot / 12));
    const CRegistroDthora d = build_cRegistro_dthora(ha.data());
    // The result is the 60 characters from 12, all five slots, without the first twelve.
    EXPECT_EQ(std::string(d.data()), ha.at(12, 60));
}

TEST(PassageAccessTable, AreaLevelAfterPassage) {
    struct Case {
        int level;
        int direction;
        const char* text;
    };
    // Direction 0 writes the level unchanged; direction 1 writes one less but not below zero: 5
    // gives 04, 12 gives 11, 1 and 0 give 00.
    const Case cases[] = {{5, 0, "05"}, {5, 1, "04"}, {0, 1, "00"}, {12, 1, "11"}, {1, 1, "00"}};
    for (const Case& c : cases) {
        Record person(kPersonRecordSize);
        write_passage_area_level(person.data(), c.level, c.direction);
        EXPECT_EQ(person.at(23, 2), c.text) << c.level << " " << c.direction;
        // The two-digit write must touch only 23-24.
        EXPECT_EQ(person.at(22, 1) + person.at(25, 1), "..");
    }
}

// ---- History ----

constexpr char kPassage[] = "090324143500";   // the passage, 14:35 on 09/03/24
constexpr char kBefore[] = "090324130000";    // 95 minutes before
constexpr char kAfter[] = "090324150000";
// Window ends are ten digits; run copies eleven bytes so the terminator goes with them.
constexpr char kStart[] = "0903241400";       // the break occurrence
constexpr char kEnd[] = "0903241500";

struct History {
    // Starting state: flag X and an old mark at 263, all five history slots at kBefore, regisnovo
    // filled with '0'.
    History() : person(kPersonRecordSize), ha(kRegisHaSize), regisnovo(kRegisnovoSize, '0') {
        person.text(263, "X0101990000");  // flag X, an old mark
        for (int slot = 12; slot < 72; slot += 12) ha.text(slot, kBefore);
    }
    // Writes the three-digit limit at regisnovo 22, copies the 12-digit passage and both window
    // ends with their terminators into the inputs, then runs update_history.
    void run(uint8_t b, uint8_t m, int direction, bool extra_rule, const char* limit = "060") {
        regisnovo.text(22, limit);
        HistoryInputs in;
        in.break_bits = b;
        in.meal_bits = m;
        in.direction = direction;
        in.extra_rule = extra_rule;
        std::memcpy(in.passage.data(), kPassage, 13);
        std::memcpy(in.occurrence_start, kStart, 11);
        std::memcpy(in.occurrence_end, kEnd, 11);
        update_history(person.data(), ha.data(), regisnovo.data(), in);
    }
    Record person;
    Record ha;
    Record regisnovo;
};

TEST(PassageHistory, BreakMark) {
    struct Case {
        const char* name;
        uint8_t b;
        const char* mark_before;   // 264-273
        const char* flag_and_mark;  // 263-273 after
        const char* slot12;
        const char* slot24;
    };
    // Outside the window (bit 10h clear) the flag becomes 0 and the mark is rewritten as shown.
    // Inside with bit 01h clear, slot 24 takes the passage and the flag becomes 0, but bit 20h
    // leaves everything unchanged. Inside with bit 01h set, a new occurrence writes the start as
    // the mark and the passage into slot 12, the flag being 1, or X with bit 04h; a mark already
    // equal to the start or end changes nothing.
    const Case cases[] = {
        {"outside the window", 0x0F, "0101990000", "00101060000", kBefore, kBefore},
        {"inside, rule not holding", 0x10, "0101990000", "00101990000", kBefore, kPassage},
        {"inside, rule not holding, bit 5", 0x30, "0101990000", "X0101990000", kBefore,
         kBefore},
        {"inside, new occurrence", 0x11, "0101990000", "10903241400", kPassage, kBefore},
        {"inside, new occurrence, bit 2", 0x15, "0101990000", "X0903241400", kPassage,
         kBefore},
        {"inside, mark is the start", 0x11, kStart, "X0903241400", kBefore, kBefore},
        {"inside, mark is the end", 0x11, kEnd, "X0903241500", kBefore, kBefore},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        History h;
        h.person.text(264, c.mark_before);
        h.run(c.b, 0, 0, false);
        EXPECT_EQ(h.person.at(263, 11), c.flag_and_mark);
        EXPECT_EQ(h.ha.at(12, 12), c.slot12);
        EXPECT_EQ(h.ha.at(24, 12), c.slot24);
        // Break marks never touch the entry and exit slots 36 and 48.
        EXPECT_EQ(h.ha.at(36, 12) + h.ha.at(48, 12), std::string(kBefore) + kBefore);
        // Writes stay within 263-273.
        EXPECT_EQ(h.person.at(262, 1) + h.person.at(274, 1), "..");
    }
}

TEST(PassageHistory, EntryAndExitSlots) {
    struct Case {
        const char* name;
        uint8_t m;
        int direction;
        bool extra_rule;
        const char* slot36_before;
        const char* slot48_before;
        const char* limit;
        const char* slot36;
        const char* slot48;
    };
    // Slot 36 is the entry and 48 the exit. A meal entry writes 36 only when the minutes from slot
    // 36 to the passage exceed the limit: kBefore is 95 minutes earlier, so 094 writes and 095
    // does not, and a later slot counts as 0. A meal exit writes 48 unless it is already later;
    // equal is kept. The extra rule picks 36 or 48 by direction whatever the meal bits.
    const Case cases[] = {
        {"meal entry beyond the limit", 0x05, 0, false, kBefore, kBefore, "060", kPassage,
         kBefore},
        {"meal entry within the limit", 0x07, 0, false, kBefore, kBefore, "095", kBefore,
         kBefore},
        {"entry one minute past the limit", 0x05, 0, false, kBefore, kBefore, "094", kPassage,
         kBefore},
        {"slot 36 after the passage counts 0", 0x05, 0, false, kAfter, kBefore, "000", kAfter,
         kBefore},
        {"extra rule entry", 0x00, 0, true, kBefore, kBefore, "060", kPassage, kBefore},
        {"extra rule exit", 0x00, 1, true, kBefore, kBefore, "060", kBefore, kPassage},
        {"no rule", 0x00, 0, false, kBefore, kBefore, "000", kBefore, kBefore},
        {"meal exit", 0x04, 1, false, kBefore, kBefore, "060", kBefore, kPassage},
        {"meal exit, slot 48 later", 0x04, 1, false, kBefore, kAfter, "060", kBefore, kAfter},
        {"meal exit, slot 48 equal", 0x04, 1, false, kBefore, kPassage, "060", kBefore,
         kPassage},
        {"slot 48 a minute earlier", 0x04, 1, false, kBefore, "090324143400", "060",
         kBefore, kPassage},
        {"bit 2 clear: neither", 0x01, 0, false, kBefore, kBefore, "000", kBefore, kBefore},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        History h;
        h.ha.text(36, c.slot36_before).text(48, c.slot48_before);
        h.run(0, c.m, c.direction, c.extra_rule, c.limit);
        EXPECT_EQ(h.ha.at(36, 12), c.slot36);
        EXPECT_EQ(h.ha.at(48, 12), c.slot48);
    }
}

TEST(PassageHistory, AreaLevelSlot) {
    struct Case {
        int release;
        char control;
        const char* slot60;
    };
    // Slot 60 takes the passage only with a nonzero release and '1' at person 493; otherwise it is
    // overwritten with the fixed text the first two cases expect.
    const Case cases[] = {{0, '1', "010106000000"}, {30, '0', "010106000000"}, {30, '1', kPassage}};
    // The five packed bytes become DDMMYYHHMM with seconds "00", twelve digits.
    const PassageDateTime passage = passage_date_time(kTime.data());
    ASSERT_EQ(std::string(passage.data()), kPassage);
    for (const Case& c : cases) {
        History h;
        h.person.text(493, std::string(1, c.control));
        update_area_level_slot(h.ha.data(), h.person.data(), c.release, passage);
        EXPECT_EQ(h.ha.at(60, 12), c.slot60) << c.release << c.control;
        // The area-level update must leave slot 48 alone.
        EXPECT_EQ(h.ha.at(48, 12), kBefore);
    }
}

// ---- Credit log ----

TEST(PassageCredit, Reference) {
    // The reference is "20" and the year, then month, day, hour and minute from the packed time,
    // reordered from 09 03 24 14 35, then the tag as two hex digits.
    EXPECT_EQ(std::string(credit_log_reference(kTime.data(), 0x3C).data()), "20" "2403091435" "3C");
    EXPECT_EQ(std::string(credit_log_reference(kTime.data(), 0x99).data()), "20" "2403091435" "99");
}

}  // namespace
}  // namespace tarvo
