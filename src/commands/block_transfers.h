// Multi-frame commands: file transfers from work files ("B", "C", "D", "g"),
// fingerprint template loads and deletes ("t", "k", "n"), and the smartcard
// collections, in the command process with the send and answer states.
#pragma once
#include <cstdint>
#include <memory>

#include "commands/template_source.h"
#include "commands/work_files.h"
#include "link/worker.h"

namespace tarvo {

// Per-terminal transfer state (indexed by nt); reset with TransferState{}
// as each transfer starts.
struct TransferState {
    const WorkFileKind* kind = nullptr;
    long long pos = 0;              // read position in the work file
    int count = 0;                  // blocks or lines the open step counted
    uint16_t block = 0;             // block counter
    uint16_t checksum = 0;          // sum of the data bytes sent
    uint8_t stamp[4] = {};          // database time stamp of the transfer
    int resend_len = 0;             // the last frame, kept for resends in TransferBuffers
    uint8_t resends = 0;
    Handler after_ack = nullptr;
    Handler on_resend = nullptr;
    // Template loads.
    char matricula[13] = {};
    int records = 0;
    int done = 0;
    int lookup = 0;
    uint8_t second_pending = 0;     // a template held back for a second frame
    uint8_t second_index = 0;
    int second_len = 0;
    uint8_t second[414] = {};
    uint8_t extra_len = 0;          // 1: an extra template is kept
    uint8_t extra[413] = {};
    // The automatic fingerprint load: the list read by the manager's poll,
    // kept in TransferBuffers.
    int auto_count = 0;
    int auto_pos = 0;
    uint8_t auto_failed = 0;
    uint8_t mark_failed = 0;        // how the entry being marked is marked
    uint8_t auto_refused = 0;       // the terminal does not load templates: the rest is marked failed
    // Smartcard collections.
    int records_len = 0;            // of the records kept in TransferBuffers
    uint8_t record_kind = 0;        // 1 passage, 2 field type 0, 3 field type 1, 4 backup
};

// The large buffers of a transfer, beside its state: each is written before
// it is read (the lengths and counts above say how much holds data), so the
// table is made without zeroing and a reset of the state leaves them alone.
// Their pages take resident memory only on terminals whose transfers use them.
struct TransferBuffers {
    uint8_t resend_copy[kMaxMessageBody];
    char auto_list[kAutoListEntries * 12];
    char records_text[4000];
};

extern std::unique_ptr<TransferState[]> g_transfers;
extern std::unique_ptr<TransferBuffers[]> g_transfer_buffers;
void init_transfer_tables(int slots);

// Builders entered from the start state.
void block_transfer_command(int nt);     // codes 20-22, 37, 43, 46, 68, 71, 77-79, 81, 85, 89
void collection_command(int nt);         // codes 23, 31, 32, 36, 63, 84
void template_load_command(int nt);      // codes 38, 39
void level_command(int nt);              // codes 56, 57
void template_delete_command(int nt);    // codes 53, 54

// Stores the field records (a length byte L and L - 1 characters each, nTip
// 1 for type-1 records) or the backup records (L and L characters) of one
// collection frame in one transaction: 0; the negative answer of the
// procedure for a record it refuses (nothing of the frame is kept: an
// answer, so the context stays good and no failure is counted); -1 when the
// database is refused, no context is free or the call fails.
int grava_bloco_pend_smart(int nt, const char* records, int len, bool type1);
int grava_bloco_backup_smart(int nt, const char* records, int len);

// File transfer states.
void AguardaAck(int nt);
void ReenviaDados(int nt);
void StringBlocoCarga(int nt);

// Answers routed from ReportComando: "t"/"k" and "n".
void template_answer(int nt);
void delete_answer(int nt);
void StringDeleteTemplate(int nt);

}  // namespace tarvo
