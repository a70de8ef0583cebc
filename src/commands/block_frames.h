// The frames of the multi-frame commands: converting work-file blocks into
// the items of a data block, and the matriculas of a template list. Nothing
// here keeps state; the transfer states call these.
#pragma once
#include <cstdint>

#include "commands/work_files.h"

namespace tarvo {

// The additive offset of the 6-character field of sub "4" lines: character i
// (0-5) is stored as its value + kSub4Offset + i.
constexpr int kSub4Offset = 0x10;

// Bytes of one converted item of a text kind (0 for binary kinds).
int item_size(const WorkFileKind& kind);

// Converts the block read from a work file (n bytes) into its items at out
// (room for cap bytes). Text kinds: lines of one item and CR LF; blanks are
// skipped, 1Ah ends the block, an item has exactly the kind's width (decimal
// fields decimal digits, the others hexadecimal) and starts with a digit (a
// letter A-F too when letters_first). Binary kinds are copied. Returns the
// bytes written and *items, or -1 for an invalid block (*at the offset of the
// fault).
int convert_block(const WorkFileKind& kind, const uint8_t* in, int n, uint8_t* out, int cap, int* items,
                  int* at, bool letters_first = false);

// A template held back for a second frame: its index byte and its bytes.
struct HeldTemplate {
    bool present = false;
    uint8_t index = 0;
    int len = 0;
    const uint8_t* data = nullptr;
};

// The template load frame "t", sub, the matricula (12 hexadecimal characters
// as 6 bytes), then the template part for the lookup's result and the
// terminal's template technology. set1 and set2 hold 413 bytes each. Fills
// *held with the first template when the technology sends it in a second
// frame. Each template is 9 bytes for handkey ("1"), 348 for veri ("2",
// "3"), 413 for the others. Returns the frame length (8 for no templates).
int build_template_frame(uint8_t* frame, uint8_t sub, const char* matricula12, int result, char tech,
                         const uint8_t* set1, const uint8_t* set2, HeldTemplate* held);

// The second template frame: "t", sub, matricula, index, 413 bytes (or only
// the first 8 bytes when data is null). Returns its length.
int build_second_template_frame(uint8_t* frame, uint8_t sub, const char* matricula12, uint8_t index,
                                const uint8_t* data);

// The terminal's biometric level frame: "k", 02h, six zero bytes, the level
// (1-9). Returns its length (9).
int build_level_frame(uint8_t* frame, uint8_t level);

// 16-bit sum of the bytes.
uint16_t block_sum(const uint8_t* data, int n, uint16_t start);

}  // namespace tarvo
