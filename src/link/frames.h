// The frame envelope between the server and a terminal: reading frames from
// a terminal socket, the hello, routing data frames into the link buffers,
// and sending what the worker threads prepared. Main thread only.
#pragma once
#include <cstddef>
#include <cstdint>

#include "link/frame_reader.h"

namespace tarvo {

// Starts reading the socket of slot nt (after accept).
void start_reading(int nt);
// Queues bytes on slot nt's socket; writes go out in order.
void queue_send(int nt, const uint8_t* data, size_t len);
// A type-2 text frame: the text and one zero byte.
void send_text_frame(int nt, const char* text);
// Builds a frame header into dst (6 bytes).
void build_header(uint8_t* dst, int type, size_t body_len);

// The main-window messages of the link.
void send_data_buffer(int nt);      // MW_ENVIA_DADOS
void send_command_buffer(int nt);   // MW_ENVIA_COMANDO
void send_empty_frame(int nt);      // MW_ENVIA_VAZIO

// The same from the terminal's worker thread, without waiting for the main
// thread: the frame is built at once and queued on the socket, whose writer
// drains the queue in order. frames.cpp's only functions safe off the main
// thread.
void queue_data_buffer(int nt);
void queue_command_buffer(int nt);
void queue_empty_frame(int nt);

// Logs a body as hex lines of " %02X", 28 bytes to a line.
void log_hex(int nt, const uint8_t* data, size_t len);

// Seconds a partial frame may wait for the rest of its bytes.
constexpr int kPartialFrameSeconds = 10;

}  // namespace tarvo
