// The passage log's stored-function wrappers: passage blocks, document
// records, the person's access data, the credit log and offline passages,
// and the count of passages for the status page.
#pragma once
#include <cstddef>
#include <vector>

#include "session/passage_records.h"

namespace tarvo {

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

// The entries of a passage block with the selector's procedure: one entry is
// one call, several are one transaction. 0, or -1 on failure.
int write_entries(int nt, const std::vector<BlockEntry>& entries, int selector);

}  // namespace tarvo
