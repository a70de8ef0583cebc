#include "services/benefits.h"

#include <cstring>
#include <string_view>

#include "oratcp/db.h"

namespace tarvo {

int lim_min_tempo(int nt, const char* matricula, const char* date_time10, int kind) {
    DbArg args[] = {DbArg::in(std::string_view(matricula, strnlen(matricula, 13))),
                    DbArg::in(std::string_view(date_time10, strnlen(date_time10, 25))), DbArg::in(kind)};
    return run_wrapper(nt, "lim_min_tempo", 3, DbCall{"sqllim_tempo_cred2", true, args, 3}, nullptr,
                       "Erro na funcao sqllim_tempo_cred");
}

void benefit_bookkeeping(int nt) { (void)nt; }

void offline_debtor_record(int nt, char status) {
    (void)nt;
    (void)status;
}

}  // namespace tarvo
