// The client of the fingerprint recognition server: one TCP connection per
// terminal to IP4DIG:PORTADIG, opened on demand and kept from one query to the
// next. Every call but close_recognition_connection runs on the terminal's
// worker thread; each waits at most its time-out, so a silent server holds up
// only the query that waits for it.
#pragma once
#include <cstddef>
#include <cstdint>

namespace tarvo {

// Time-outs: a connection attempt, one send, one wait for the answer (the
// online query waits up to kRecognitionAnswerWaits of them).
constexpr int kRecognitionConnectMs = 3000;
constexpr int kRecognitionSendMs = 3000;
constexpr int kRecognitionAnswerMs = 1000;
constexpr int kRecognitionAnswerWaits = 5;

// Outcomes of receive_recognition_reply.
constexpr int kRecognitionIdentified = 2;
constexpr int kRecognitionNotIdentified = 1;
constexpr int kRecognitionNoAnswerYet = 0;
constexpr int kRecognitionFailed = 0xFF;

// Sizes the per-terminal table (start-up).
void init_recognition_tables(int slots);

// Technology number of a template_tech character (0 none, 1 handkey, 2 veri,
// 3 omok, 4 sagem, 5 tsi1).
int recognition_technology(char template_tech);

// Closes terminal nt's connection to the recognition server, if one is open.
// Safe from any thread: while the worker waits on the connection, it is shut
// down (the wait ends at once) and closed when the worker lets go of it.
void close_recognition_connection(int nt);

// Sends a captured sample for one-to-many identification: `data` is the check
// value (two bytes, high first) followed by the n sample bytes, len = n + 2.
// Connects when the terminal has no connection (or the kept one was closed by
// the server). Returns the bytes sent, or -1.
int send_recognition_request(int nt, const uint8_t* data, size_t len, int technology);

// Waits up to kRecognitionAnswerMs for the answer to the request with check
// value `expected`. kRecognitionIdentified: the identified matricula is in
// matricula13 (12 characters and a NUL); kRecognitionNotIdentified (also for
// an answer that is for another request, wrongly sized or unreadable: logged,
// and the connection is closed so the next query starts afresh);
// kRecognitionNoAnswerYet; kRecognitionFailed (no connection, or it failed).
// Once the request was answered as identified, later calls for the same
// request give that answer again without reading.
int receive_recognition_reply(int nt, uint16_t expected, char* matricula13);

// The query gave up waiting: the connection is closed, so that a late answer
// cannot be taken for the next request's.
void abandon_recognition_request(int nt);

}  // namespace tarvo
