// Stored-function wrappers of the command process.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace tarvo {

// The database date and time for terminal nt: 14 digits DDMMYYHHMISSWW packed
// into 7 BCD bytes. 0, or -1 on a database error. With no free context it
// answers from the last known database clock.
int get_dh(int nt, uint8_t bcd[7]);

// The database clock for a terminal (up to 10 tries) as 12 hex characters:
// hour, minute, second, day, month, year.
int terminal_clock_hex(int nt, char* dst);

// The terminal's logon on this server: takes its lease, so that work for the
// terminal is handed to this server only. The function's result, or -1.
int take_terminal(int nt);
// Records the 19-character command structure. 0; a failure is logged and
// also yields 0 (the command is taken as recorded).
int grava_cp_novell(int nt, const char* structure);
// Writes the 48-character notice record. 0; -1 when the function answers a
// negative value or no context is free; the negative code on a database error.
int avisa_cpbb_novell(int nt, const char* aviso);
// The terminal's local date and time ("DD/MM/YYYY HH:MI:SS WW"). The
// function's result, or -1 (no context, database error, NULL text).
int ver_fusohor(int nt, std::string& text);
// Answer of the application list online command: notice and marker.
int atu_geral2(int nt, const char* aviso);
// The notice, then the free space of the pending lists.
int atu_pendon002_onoff(int nt, const char* aviso, int livre, int livre_off);
// The notice, then a pending-list answer of kind carga.
int atu2_pendon002(int nt, const char* aviso, char carga, int livre);
// The forced-update date (when update is set), then the notice.
int atualiz_forcada(int nt, const char* aviso, bool update, const char* tipo, const char* date12);
// The reload check after a date/time command: reload mark, notice, forced
// update when a reload is due, and the automatic fingerprint load with CARGADIG.
int reload_sequence(int nt, const char* aviso);

}  // namespace tarvo
