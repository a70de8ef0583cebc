// Local work files sent to terminals: the files other programs leave in the
// LOCALFILE directory and name in a command's parameter. They are opened and
// measured under the kind's lock ("dMut" + number, with a flock on
// LOCALFILE/.dMut<N>.lock that the writing programs take too), read without
// it, and never written or deleted here.
#pragma once
#include <cstdint>
#include <string>

namespace tarvo {

// One kind of work file.
struct WorkFileKind {
    char sub;              // the transfer's sub-code; 0 for the template list
    int mutex;             // lock number 0-19
    int line;              // bytes per line with CR LF; 0 for binary files
    int lines_per_block;   // 0 for binary files and the template list
    int read_per_block;    // bytes read for one block
    int item;              // characters of one item (line - 2); 0 for binary files
};

// The template list of the template loads and deletes: 14-byte lines.
extern const WorkFileKind kTemplateListKind;

// The kind of a block transfer by its sub-code; nullptr for an unknown one.
// Sub "E" has two layouts: block_lists chooses the block-list one.
const WorkFileKind* block_kind(char sub, bool block_lists);

// Largest work file accepted (bytes), and largest block count (a 16-bit field).
constexpr long long kMaxWorkFileSize = 64LL * 1024 * 1024;
constexpr int kMaxBlocks = 65535;

// The count the open step computes from the size: lines for the template
// list (the size must be a positive multiple of 14, else -1), blocks for the
// others (text kinds count a last line without its CR LF). -1 when the count
// is too large for its frame.
int work_file_count(const WorkFileKind& kind, long long size);

// The file name of a command parameter (15 characters): cut at its first
// space (or NUL).
std::string work_file_name(const char* param15);

// A name from the database that may be opened in LOCALFILE: not empty, not
// "." or "..", no "/" or "\", no control characters. nullptr when fine, else
// the cause.
const char* refused_work_name(const std::string& name);

// Opens the named work file of terminal nt for reading: a confined name, a
// regular file (a symbolic link only when it stays inside the directory), the
// kind's lock held while it is opened and measured (10 attempts of nt + 10 ms
// each). Returns the descriptor and the count, or with the cause in *cause
// (for the log line) -3 when the size gives no count (a template list not a
// multiple of 14 bytes, too many blocks), else -1 (an empty template list
// too: it does not open).
int open_work_file(int nt, const WorkFileKind& kind, const std::string& name, int* count, std::string* cause);

// Opens a file of LOCALFILE for reading without a lock (the application
// image): the same name and file checks. The descriptor or -1.
int open_local_file(const std::string& name, long long* size, std::string* cause);

// Reads up to size bytes at pos: the bytes read, 0 at the end of the file,
// -1 when the read fails, -2 when pos is negative.
int read_work_file(int fd, long long pos, uint8_t* dst, int size);

// Closes terminal nt's open work file, if any, and marks none.
void close_work_file(int nt);

}  // namespace tarvo
