#include "services/block_lists.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "core/params.h"
#include "oratcp/db.h"

namespace tarvo {

namespace {
std::atomic<bool> g_feature_off{false};
std::mutex g_blocks_mutex;
std::string g_sad, g_tipo;
}  // namespace

int ler_info_bloq(int nt, const char* name, std::string& contents, short* ind) {
    short null_ind = 0;
    DbArg args[] = {DbArg::in(std::string_view(name)), DbArg::out(contents, 10, ind ? ind : &null_ind)};
    DbCall call{"sqlle_info_bloq", true, args, 2};
    return run_wrapper(nt, "ler_info_bloq", 2, call);
}

void read_block_information(int nt) {
    if (g_feature_off.load()) return;
    std::string sad, tipo;
    if (ler_info_bloq(nt, "SAD", sad) <= 0 || ler_info_bloq(nt, "TIPO", tipo) <= 0) {
        g_feature_off = true;
        return;
    }
    std::lock_guard<std::mutex> g(g_blocks_mutex);
    g_sad = sad;
    g_tipo = tipo;
}

bool block_information_on() { return g_settings.bloqst != 0 && !g_feature_off.load(); }

}  // namespace tarvo

namespace tarvo {

int cons_lista_branca(int nt, const char* matricula) {
    std::string message;
    short ind = 0;
    DbArg args[] = {DbArg::in(std::string_view(matricula, strnlen(matricula, 13))), DbArg::out(message, 200, &ind)};
    return run_wrapper(nt, "cons_lista_branca", 1, DbCall{"sqlcon_lista_negra", true, args, 2}, nullptr,
                       "Erro na funcao sqlcon_lista_negra ");
}

}  // namespace tarvo
