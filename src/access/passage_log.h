// Recording a passage: the person's access data back to the access table
// ("Atualiza Tabela..."), the passage log (GravaLog) and the terminal's
// acknowledgement, with the stored-function wrappers they use. The offline
// registrations "O" use the same wrappers and records.
#pragma once
#include <cstddef>

#include "access/passage_records.h"

namespace tarvo {

void AtualizaTabela(int nt);
void GravaLog(int nt);

// Offline registrations.
void offline_found(int nt);
void reg_off(int nt);
void offline_table(int nt);
void offline_credit(int nt);
void offline_recording(int nt);

// Counts a passage the log now holds, for the status page and /metrics:
// offline, else by the message that led to it (a registration notice "I", an
// access event granted, anything else refused).
void count_passage(int nt, bool offline);

// Writes a passage log block (entries of a length byte and that many
// characters) with the selector's procedure, all in one transaction: 0 after
// the commit, -1 on failure.
int grava_bloco_col(int nt, const char* block, size_t size, int selector);
// A passage with its document record: 0 or -1.
int grava_bloco_docs(int nt, const PassageRecord& record, const DocumentRecord& document);
// The person's access data with its history: the function's answer, or -1.
int novo_at_tab_acesso(int nt);
// The access data without the history, or (history_only) the history alone.
int at_tab_acesso(int nt, bool history_only);
// A credit-log entry when the site has the table: the last answer, or -1.
int at_credlog(int nt, const char* matricula, const char* reference, int kind);
// An offline passage into the passage log (skip '1': the table of passages
// recorded without a lookup), or with its document record: 0 or -1.
int grava_off_auto(int nt, const PassageRecord& record, char skip);
int grava_off_doc(int nt, const PassageRecord& record, const DocumentRecord& document);

}  // namespace tarvo
