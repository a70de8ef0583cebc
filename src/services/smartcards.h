// Smartcards: the card registrations "K" compared with the card data held for
// the person (at_cont_smartc), the passage log of a card registration, the
// terminal's card reports "L" (cleaned, updated or expired pending data), and
// the wrappers of the card functions. Their records are built in
// services/smartcard_records. The card commands 66 and 67 are in
// src/commands/card_update.cpp.
#pragma once
#include <memory>
#include <string>

#include "services/field_table.h"
#include "services/smartcard_records.h"

namespace tarvo {

// ---- Per-terminal state ----

// The card store's inputs, kept from the update state to the store state.
struct CardWork {
    char record[kCardRecordSize + 1] = {};
    char work_day[kWorkDaySize + 1] = {};
    int meal_band = 0;
    int flags = 0;
};

// The work area of the card update command (code 66).
struct CardUpdateWork {
    char identifier[16] = {};
    char serial[16] = {};
    std::string fields;             // at most 300 characters
    std::string values;             // at most 1500
    int block_count = 0;
    int current_block = 0;
    FieldBlock blocks[kMaxFieldBlocks];
    // The frame to send again when the terminal does not acknowledge it.
    int resend_len = 0;
    uint8_t resend_frame[kMaxMessageBody] = {};
    uint8_t resends = 0;
    void (*after_ack)(int nt) = nullptr;
};

struct SmartcardState {
    CardWork card;
    CardUpdateWork update;
};

// One entry per terminal slot, touched only by the terminal's worker thread.
extern std::unique_ptr<SmartcardState[]> g_smartcards;
void init_smartcard_tables(int slots);

// ---- States ----

// Data process: the first and second found states of a "K" lookup, the card
// passage update forms, the card store, the card passage log and the "L".
void smartcard_found(int nt);
void smartcard_found_second(int nt);
void card_passage_update(int nt);
void card_passage_status_form(int nt);
void card_store(int nt);
void smartcard_state(int nt);          // the card passage log
void meal_record(int nt);              // "L": the cleaning report

// ---- Wrappers ----

// sqlat_dados_smartseg: the procedure's result, -1 not run.
int at_cont_smartc(int nt, const char* card_record, const char* work_day60, int meal_band, int flags);
// The "L" report: sqlins_expireatusmart (expired), sqlsm_atualizado (PENDNOVA
// not 0) or sqlins_limpatusmart. Ret, or -1.
int grava_limpatu(int nt, const char* record, bool expired, int free_count);
// sqller_atusmart2: the pending card changes of a card identifier. The result
// (0 when 0 or an output is NULL, -1 not run); the outputs are copied only
// for a result other than 0 and -1.
int le_atu_smart(int nt, const char* identifier, std::string& serial, std::string& fields, std::string& values);

}  // namespace tarvo
