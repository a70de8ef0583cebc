#include "commands/command_states.h"

#include "host/log.h"
#include "link/worker.h"

namespace tarvo {

void command_start_values(int nt) {
    Worker& w = g_workers[nt];
    w.command = {0, command_idle};
    w.report = {0, Aguarda};
}

void command_idle(int nt) { g_workers[nt].command.run = 0; }

// Commands are not carried out yet: each start logs and goes back to idle.
static void refuse_for_now(int nt, const char* name) {
    log_line(nt, "%s", name);
    Worker& w = g_workers[nt];
    w.command.handler = command_idle;
    w.command.run = 0;
}

void EstInicioComando(int nt) { refuse_for_now(nt, "EstInicioComando"); }
void EstInicioComandoDataHora(int nt) { refuse_for_now(nt, "EstInicioComando DataHora"); }
void EstInicioComandoListas(int nt) { refuse_for_now(nt, "EstInicioComando Listas"); }
void automatic_fingerprint_load(int nt) { refuse_for_now(nt, "Carga automatica de digitais"); }
void command_response(int nt) { refuse_for_now(nt, "Resposta de comando"); }

void DadoRec(int nt) {
    log_line(nt, "DadoRec");
    Worker& w = g_workers[nt];
    w.data.run = 0;
}

void Aguarda(int nt) {
    Worker& w = g_workers[nt];
    w.query_hold = 0;
    w.report.run = 0;
}

void AtRepouso(int nt) { g_workers[nt].report.run = 0; }

void finalize_command(int nt) { log_line(nt, "FINALIZA Comando..."); }

}  // namespace tarvo
