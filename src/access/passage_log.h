// Recording a passage: the person's access data back to the access table
// ("Atualiza Tabela..."), the passage log (GravaLog) and the terminal's
// acknowledgement, with the stored-function wrappers they use. The offline
// registrations "O" use the same wrappers and records.
#pragma once
#include <cstddef>

#include "session/passage_records.h"
#include "session/passage_store.h"

namespace tarvo {

void AtualizaTabela(int nt);
void GravaLog(int nt);

// Offline registrations.
void offline_found(int nt);
void reg_off(int nt);
void offline_table(int nt);
void offline_credit(int nt);
void offline_recording(int nt);

}  // namespace tarvo
