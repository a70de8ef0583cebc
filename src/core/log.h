// Message log (the "Mensagens..." trace and the message file) and the event log.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/events.h"

namespace tarvo {

#define TARVO_PRINTF(a, b) __attribute__((format(printf, a, b)))

// One message line; nt -1 for lines of no terminal, otherwise the line starts
// with "_" and the terminal's 15-character address.
void log_line(int nt, const char* format, ...) TARVO_PRINTF(2, 3);
// As log_line, and event 209 (error) with the line.
void log_error(int nt, const char* format, ...) TARVO_PRINTF(2, 3);
// A line with no terminal prefix, and event 210 (error) with the line.
void log_notice(const char* format, ...) TARVO_PRINTF(1, 2);

// A byte dump as message lines of " %02X" per byte, per_line bytes to a
// line, each line built once straight into the line buffer.
void log_hex_lines(int nt, const uint8_t* data, size_t len, size_t per_line);

// Creates "MensTarvo"HHMMSS".log" for the local time now, or for the first
// later second whose name is free (an existing file is never reused), then
// removes the old files beyond MENSARQS, MENSTOTALMB and MENSDIAS. 0 or -1.
// Lines then go to it, and to the next such file when MENSKB or midnight
// (MENSDIARIO) starts one.
int create_message_file();
// Opens the current file's name again (after logrotate moved it away) and
// appends to it, or to a new file of that name. 0, or -1 (lines go on into
// the file open before).
int reopen_message_file();
// Name of the file lines go to now ("MensTarvo" until the file is created).
std::string message_file_name();
// Closes the message file (tests and shutdown).
void close_message_file();

void register_event_source();
void report_event(int type, int id, const std::string& text);
void report_status(int nt, int type);
// report_status with the event id given, for threads that do not own the
// terminal's record (and so may not write its status_code).
void report_status_id(int nt, int type, int id);
void report_status_error(int nt, int type, int code);

// Text of the event message table for an id ("%1" left in place), or "" when unknown.
const char* event_message_text(int id);
// Event text as the event log shows it: the id in front, %1 filled in (or
// the text appended when the table's text has no %1).
std::string format_event(int id, const std::string& text);

// The event source name "Tarvo-Deb(V.18.31.00 )".
std::string event_source_name();

constexpr int kVersionMajor = 18, kVersionMinor = 31, kVersionPatch = 0;
constexpr char kVersionLetter = ' ';

}  // namespace tarvo
