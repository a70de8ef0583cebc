// The records a terminal uploads in a smartcard collection: each record frame
// is turned into the text records the database stores (a length byte, then
// the record's characters). Nothing here keeps state.
#pragma once
#include <cstdint>

namespace tarvo {

enum class CollectionKind : uint8_t { none, passage, field0, field1, backup };

// The kind of a record frame of a collection whose action is `action` (the
// frame's first byte has already been checked to be it).
CollectionKind collection_kind(char action, const uint8_t* frame, int len);

// Converts the tags of the frame into records at out (cap bytes): passage
// records (length byte counter + 1, then as many characters), field records
// (83, then 82 characters), backup records (69, then 69 characters).
// address15 is the terminal's address. Returns the bytes written and *records;
// -1 for an unknown tag, a tag cut short, a record without its closing tag,
// an undecodable field value or no room.
int convert_collection_frame(CollectionKind kind, const uint8_t* frame, int len, const char* address15, char* out,
                             int cap, int* records);

}  // namespace tarvo
