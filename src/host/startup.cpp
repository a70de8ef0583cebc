#include "host/startup.h"

#include <asio/signal_set.hpp>
#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <thread>

#include "access/access_query.h"
#include "access/action_analysis.h"
#include "access/data_messages.h"
#include "access/decision.h"
#include "biometrics/recognition.h"
#include "biometrics/templates.h"
#include "commands/command_states.h"
#include "commands/manager.h"
#include "commands/pending_lists.h"
#include "commands/startup_dialogue.h"
#include "commands/work_files.h"
#include "console/console.h"
#include "core/log.h"
#include "core/metrics.h"
#include "core/params.h"
#include "core/status_board.h"
#include "host/check.h"
#include "host/supervisors.h"
#include "services/collector_status.h"
#include "link/frames.h"
#include "link/slots.h"
#include "link/worker.h"
#include "oratcp/db.h"
#include "platform/locks.h"
#include "platform/process.h"
#include "services/benefits.h"
#include "services/block_lists.h"
#include "services/smartcards.h"
#include "session/access_steps.h"

namespace tarvo {

uint32_t parent_thread_id = 0;

namespace {

constexpr int kHeartbeatTimer = 605;
constexpr unsigned kHeartbeatMs = 10000;
bool g_ready_sent = false;

bool launcher_given() { return parent_thread_id != 0 || platform::launcher_present(); }

// Tells the launcher that the process is alive: the first time that it is
// ready, afterwards the watchdog keep-alive.
void post_ativo() {
    if (!launcher_given()) return;
    platform::notify_launcher(g_ready_sent ? "WATCHDOG=1" : "READY=1");
    g_ready_sent = true;
}

// Creates the shared objects in order: per context, the admission gates, the
// counter lock, the work-file locks. The first failure is reported.
bool create_shared_objects() {
    if (!create_context_mutexes()) {
        report_event(kEventInfo, 112, "*** FALHA CRIACAO MUTEX ***");
        log_line(-1, "Falha Criando MUTEX!!!! ");
        return false;
    }
    for (int i = 0; i < g_settings.nsemaf; ++i) {
        if (!platform::create_named_mutex("sMut" + std::to_string(i))) {
            report_event(kEventInfo, 112, "*** FALHA CRIACAO MUTEX SEMAF ***");
            log_line(-1, "Falha Criando MUTEX SEMAF !!!! ");
            return false;
        }
    }
    for (int i = 0; i < 20; ++i) {
        if (!platform::create_named_mutex("dMut" + std::to_string(i))) {
            report_event(kEventInfo, 112, "*** FALHA CRIACAO MUTEX SEMAF carga Listas ***");
            log_line(-1, "Falha Criando MUTEX SEMAF lista  !!!! ");
            return false;
        }
    }
    return true;
}

struct Supervisor {
    const char* name;
    void (*setup)(platform::MessageLoop&);
    platform::MessageLoop loop;
    std::thread thread;
};

// Starts a supervisor thread running its own loop under the failure guard.
bool start_supervisor(Supervisor& s) {
    try {
        s.thread = std::thread([&s] {
            platform::run_guarded(s.name, [&s] {
                s.setup(s.loop);
                s.loop.run();
            });
        });
    } catch (...) {
        return false;
    }
    return true;
}

// The subsystems' states the link starts its processes in, the steps it
// runs for them at a terminal thread's start and end, and the access states
// the subsystems below access continue in.
void wire_subsystems() {
    ProcessStates& ps = g_process_states;
    ps.data_rest = EstRepouso;
    ps.data_router = data_message_router;
    ps.data_received = DadoRec;
    ps.command_rest = command_idle;
    ps.terminal_start = InicTerm;
    ps.command_start = EstInicioComando;
    ps.command_answer = command_response;
    ps.date_time_start = EstInicioComandoDataHora;
    ps.lists_start = EstInicioComandoListas;
    ps.fingerprint_load_start = automatic_fingerprint_load;
    ps.report_rest = Aguarda;
    ps.report_ready = AtRepouso;
    ps.manager_tick = command_manager_tick;
    ps.start_values = [](int nt) {
        data_start_values(nt);
        command_start_values(nt);
    };
    ps.after_logon = [](int nt) {
        if (g_settings.bloqst != 0) read_block_information(nt);
    };
    ps.thread_end = finalize_command;
    ps.release_resources = [](int nt) {
        close_work_file(nt);
        close_recognition_connection(nt);
    };
    ps.connection_closed = close_recognition_connection;
    // The access states the subsystems below access hand a terminal on to.
    AccessSteps& steps = g_access_steps;
    steps.person_lookup = person_lookup;
    steps.registered_person = ProcessaRegCadastrado;
    steps.action_report = PrepRecAcaoKelvo;
}

// The main window's message table.
void main_window_message(const platform::Message& m) {
    int nt = static_cast<int>(m.wparam);
    switch (m.msg) {
        case platform::MW_ENCERRA:
            close_on_encerra(nt);
            break;
        case platform::MW_ENVIA_DADOS:
            send_data_buffer(nt);
            break;
        case platform::MW_ENVIA_COMANDO:
            send_command_buffer(nt);
            break;
        case platform::MW_ENVIA_VAZIO:
            send_empty_frame(nt);
            break;
        case platform::MW_ONREP:
            log_line(-1, "Mensagem MW_ONREP   winmain   %d", nt);
            break;
        default:
            break;
    }
}

// The F5 refresh, then the lists as the operator would see them.
void dump_status_board() {
    refresh_status_lists();
    std::string protocol = board_protocol_line();
    if (!protocol.empty() && protocol.back() == '\n') protocol.pop_back();
    log_line(-1, "%s", protocol.c_str());
    for (const auto& line : board_terminal_lines()) log_line(-1, "%s", line.c_str());
}

// Every terminal holds a socket, a database connection and its thread's
// descriptors: take the whole allowance of open files.
void raise_file_limit() {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
}

}  // namespace

uint32_t parse_launcher_id(const std::string& command_line) {
    if (command_line.empty()) return 0;
    char last = command_line.back();
    if (last < '0' || last > '9') return 0;
    auto blank = command_line.find_last_of(' ');
    std::string token = blank == std::string::npos ? command_line : command_line.substr(blank + 1);
    return static_cast<uint32_t>(std::atol(token.c_str()));
}

namespace {

// Start-up, the main loop and shutdown. A start-up failure returns 0 at once.
int run_process(int argc, char** argv) {
    // 1. The launcher id from the command line.
    std::string command_line;
    for (int k = 1; k < argc; ++k) {
        if (k > 1) command_line += ' ';
        command_line += argv[k];
    }
    parent_thread_id = parse_launcher_id(command_line);

    // 2. Events on before the parameters are read; the command table name.
    reset_settings();
    g_settings.eventos = 1;

    // 3. Parameters.
    int bloqst = read_parameters();
    if (bloqst < 0) {
        report_event(kEventError, 105, "*** ERRO em Param ***");
        return 0;
    }

    // 4.
    report_event(kEventInfo, 100, "*** Inicio do Programa ***");

    // 5. The block-information feature (read at each terminal thread start).
    g_settings.bloqst = bloqst;

    // 6. Per-terminal start values and the shared objects.
    wire_subsystems();
    init_terminal_tables(g_settings.table_size);
    init_command_tables(g_table_slots);
    init_metrics(g_table_slots);
    init_recognition_tables(g_table_slots);
    init_pending_tables(g_table_slots);
    init_benefit_tables(g_table_slots);
    init_access_tables(g_table_slots);
    init_fingerprint_tables(g_table_slots);
    init_smartcard_tables(g_table_slots);
    if (!create_shared_objects()) return 0;

    // 7.
    db_fail_count = 0;

    // 8. Database contexts.
    if (allocate_contexts() < 0) {
        report_event(kEventInfo, 101, "*** Fim do Programa ***");
        return 0;
    }

    // 9.
    post_ativo();

    // 10. The message file; the warnings found in "Param.txt" are its first lines.
    if (create_message_file() < 0) {
        report_event(kEventError, 112, "* ERRO ABERTURA ARQMENS *");
        return 0;
    }
    for (const std::string& w : g_settings.param_warnings) log_line(-1, "%s", w.c_str());

    // 11. Credentials; the defaults stay when the file is missing.
    if (read_credentials() < 0) report_event(kEventWarning, 118, "* ERRO Inic.Variav BD *");

    // 12. Start-up connections, each on its own context.
    struct {
        int which;
        const char* text;
    } connections[] = {
        {STARTUP_COLLECTOR, "* ERRO Conexao Principal  sitcoletor *"},
        {STARTUP_COMMANDS, "* ERRO Conexao Principal comandos e pendencias *"},
        {STARTUP_FINGERPRINTS, "* ERRO Conexao Principal digitais *"},
        {STARTUP_VERIFICATION, "* ERRO Conexao USUTCP *"},
    };
    for (const auto& c : connections) {
        if (open_startup_connection(c.which) <= 0) {
            report_event(kEventError, 111, c.text);
            return 0;
        }
    }

    // 13.
    if (!close_verification_connection()) return 0;

    // 14.
    post_ativo();

    // 15. The main loop and the launcher heartbeat.
    platform::MessageLoop main_loop;
    g_main_loop = &main_loop;
    // SIGINT and SIGTERM end the loop as the menu's Exit does; SIGUSR1
    // refreshes the status lists (F5) and writes them to the message log.
    // Caught from here on, before the banner tells anyone the server is up.
    asio::signal_set signals(main_loop.io(), SIGINT, SIGTERM);
    signals.async_wait([&main_loop](const asio::error_code& ec, int) {
        if (!ec) main_loop.quit(0);
    });
    asio::signal_set refresh(main_loop.io(), SIGUSR1);
    // SIGHUP (logrotate) opens the message file's name again.
    asio::signal_set reopen(main_loop.io(), SIGHUP);
    if (launcher_given()) {
        main_loop.set_timer(kHeartbeatTimer, kHeartbeatMs, [](int) {
            platform::run_guarded("TimerServTarvo", [] { post_ativo(); });
        });
        log_line(-1, "Setou Timeout Servico Tarvo");
    }

    // 17. The status board (the main window) and the supervisor threads.
    register_event_source();
    log_line(-1, "===== Tarvo V.%02d.%02d.%02d%c =====", kVersionMajor, kVersionMinor, kVersionPatch,
             kVersionLetter);
    // The main window's creation: socket tables and the listener.
    create_link_tables(main_loop.io());
    start_console();
    auto process_supervisor = std::make_unique<Supervisor>();
    process_supervisor->name = "SupervisionaProcessos";
    process_supervisor->setup = start_process_supervisor;
    auto database_supervisor = std::make_unique<Supervisor>();
    database_supervisor->name = "SupervisionaCausu";
    database_supervisor->setup = start_database_supervisor;
    g_process_supervisor = &process_supervisor->loop;
    g_database_supervisor = &database_supervisor->loop;
    if (!start_supervisor(*process_supervisor)) {
        report_event(kEventInfo, 102, "Erro processo Supervisor");
        std::_Exit(0);
    }
    if (!start_supervisor(*database_supervisor)) {
        report_event(kEventInfo, 102, "Erro processo SupervisionaCAUsu");
        std::_Exit(0);
    }

    // 18. The message loop.
    std::function<void(const asio::error_code&, int)> on_refresh = [&](const asio::error_code& ec, int) {
        if (ec) return;
        dump_status_board();
        refresh.async_wait(on_refresh);
    };
    refresh.async_wait(on_refresh);
    std::function<void(const asio::error_code&, int)> on_reopen = [&](const asio::error_code& ec, int) {
        if (ec) return;
        if (reopen_message_file() == 0)
            log_line(-1, "Reabriu arquivo de mensagens %s", message_file_name().c_str());
        else
            log_line(-1, "Falha reabrindo arquivo de mensagens %s", message_file_name().c_str());
        reopen.async_wait(on_reopen);
    };
    reopen.async_wait(on_reopen);
    main_loop.set_handler(main_window_message);
    int exit_code = main_loop.run();
    stop_console();
    signals.cancel();
    refresh.cancel();
    reopen.cancel();

    // Shutdown. The terminals are closed first, and their threads end
    // (logging their connections off) before the end is reported.
    close_link_sockets();
    bool workers_ended = stop_all_workers();
    // The table goes only when no worker can read it; otherwise the process
    // ends below without freeing it.
    if (workers_ended) destroy_link_tables();
    // The supervisors stop before the start-up connections are logged off:
    // the list poller would otherwise find its connection gone and reopen
    // (and free) it while this thread frees it.
    for (Supervisor* s : {process_supervisor.get(), database_supervisor.get()}) {
        s->loop.quit(0);
        if (s->thread.joinable()) s->thread.join();
    }
    db_fail_count = 0;
    log_line(-1, "*** Fim do Programa ***");
    stop_collector_status();
    logoff_startup_connections();
    report_event(kEventInfo, 101, "*** Fim do Programa ***");
    // A worker still blocked in a database call cannot be waited for: end
    // here, before anything it uses is torn down.
    if (!workers_ended) std::_Exit(exit_code);
    g_main_loop = nullptr;
    g_process_supervisor = nullptr;
    g_database_supervisor = nullptr;
    return exit_code;
}

}  // namespace

int tarvo_main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--check") return run_check();
    // A SIGHUP (logrotate) before the main loop takes it must not end the
    // start-up; the file it asks to reopen is the one just created.
    std::signal(SIGHUP, SIG_IGN);
    platform::set_failure_reporter([](const char* name) { log_error(-1, "%s", name); });
    platform::install_fatal_signal_handlers();
    raise_file_limit();
    int exit_code = run_process(argc, argv);
    // The main loop's handler is gone: a late SIGHUP must not end the shutdown.
    std::signal(SIGHUP, SIG_IGN);
    // Connections left open by a start-up that stopped half way are closed
    // too, so that the database sees an orderly end.
    release_contexts();
    close_message_file();
    return exit_code;
}

}  // namespace tarvo
