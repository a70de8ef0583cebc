// The command and report processes of a terminal.
#pragma once

namespace tarvo {

// Start values of the command state (thread start).
void command_start_values(int nt);

// Command process.
void command_idle(int nt);
void EstInicioComando(int nt);          // database and manager commands
void EstInicioComandoDataHora(int nt);  // the periodic date/time command
void EstInicioComandoListas(int nt);    // pending online/offline and cleaning lists
void automatic_fingerprint_load(int nt);
void command_response(int nt);          // an answer arrived in the command link buffer

// Data process: an action report arrived in the data link buffer.
void DadoRec(int nt);

// Report process.
void Aguarda(int nt);
void AtRepouso(int nt);

// The worker's end: the command in progress is closed.
void finalize_command(int nt);

}  // namespace tarvo
