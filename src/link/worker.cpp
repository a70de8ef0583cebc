#include "link/worker.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <ctime>
#include <thread>

#include "core/log.h"
#include "core/params.h"
#include "core/status_codes.h"
#include "core/threads.h"
#include "link/slots.h"
#include "oratcp/db.h"
#include "platform/locks.h"
#include "platform/process.h"

namespace tarvo {

ProcessStates g_process_states;
std::unique_ptr<Worker[]> g_workers;
std::unique_ptr<LinkBuffers[]> g_link;
std::atomic<int> wait_count{0};
constexpr int kTurnedAwayBeforeTry = 100;  // terminals turned away before one may try the database

bool push_arrival(int nt, const uint8_t* body, size_t len) {
    ArrivalQueue& q = g_link[nt].arrival;
    if (len > static_cast<size_t>(kLinkBufferSize)) len = kLinkBufferSize;
    std::lock_guard<std::mutex> g(q.lock);
    if (q.count == kArrivalSlots) return false;
    int k = (q.head + q.count) % kArrivalSlots;
    std::memcpy(q.data[k], body, len);
    q.len[k] = static_cast<int32_t>(len);
    ++q.count;
    return true;
}

int pop_arrival(int nt, uint8_t* dst) {
    ArrivalQueue& q = g_link[nt].arrival;
    std::lock_guard<std::mutex> g(q.lock);
    if (q.count == 0) return -1;
    int len = q.len[q.head];
    std::memcpy(dst, q.data[q.head], static_cast<size_t>(len));
    q.head = (q.head + 1) % kArrivalSlots;
    if (--q.count == 0) q.head = 0;
    return len;
}

void clear_arrivals(int nt) {
    LinkBuffers& b = g_link[nt];
    std::lock_guard<std::mutex> g(b.arrival.lock);
    b.arrival.head = b.arrival.count = 0;
    b.data_answer.len = b.command_answer.len = -1;
}

void hand_over_answer(int nt, bool command, const uint8_t* body, size_t len) {
    LinkBuffers& b = g_link[nt];
    Handover& h = command ? b.command_answer : b.data_answer;
    if (len > static_cast<size_t>(kLinkBufferSize)) len = kLinkBufferSize;
    std::lock_guard<std::mutex> g(b.arrival.lock);
    std::memcpy(h.data, body, len);
    h.len = static_cast<int32_t>(len);
}

namespace {

// Worker: the answer handed over last, into its link buffer. The buffer
// stays as it is when none waits (a second message for one answer).
void take_answer(int nt, bool command) {
    LinkBuffers& b = g_link[nt];
    Handover& h = command ? b.command_answer : b.data_answer;
    TerminalBuffer& to = command ? b.command : b.data;
    std::lock_guard<std::mutex> g(b.arrival.lock);
    if (h.len < 0) return;
    std::memcpy(to.in_data, h.data, static_cast<size_t>(h.len));
    to.in_len = h.len;
    h.len = -1;
}

}  // namespace

namespace {

int g_worker_slots = 0;
std::atomic<uint32_t> g_next_thread_id{1};

// Admission gates "sMut" + i and the time each was last given back.
struct Gate {
    platform::NamedMutex* mutex = nullptr;
    std::atomic<std::time_t> given_back{0};
};
std::unique_ptr<Gate[]> g_gates;
int g_gate_count = 0;

void ensure_gates() {
    if (g_gates && g_gate_count == g_settings.nsemaf) return;
    g_gate_count = g_settings.nsemaf;
    g_gates = std::make_unique<Gate[]>(static_cast<size_t>(g_gate_count > 0 ? g_gate_count : 1));
    for (int i = 0; i < g_gate_count; ++i)
        g_gates[i].mutex = platform::create_named_mutex("sMut" + std::to_string(i));
}

// The first gate that can be taken at once and has been closed for at least
// TEMPOSEMAF seconds (or whose time lies in the future: the clock went back).
// Its number from 1, or 0.
int take_admission_gate() {
    for (int i = 0; i < g_gate_count; ++i) {
        Gate& g = g_gates[i];
        if (!g.mutex || !g.mutex->try_lock()) continue;
        std::time_t now = std::time(nullptr);
        std::time_t last = g.given_back.load();
        if (now < last || now - last >= g_settings.temposemaf) return i + 1;
        g.mutex->unlock();
    }
    return 0;
}

// Logons that find every gate busy wait for one a short while before they
// are turned away: when a whole site connects at once after a start, the
// gates then pass logon after logon instead of turning nearly every terminal
// away for another round of reconnects.
constexpr auto kGateWait = std::chrono::seconds(1);
std::mutex g_gate_wait_lock;
std::condition_variable g_gate_given_back;

void give_back_admission_gate(int gate) {
    if (gate < 1 || gate > g_gate_count) return;
    Gate& g = g_gates[gate - 1];
    g.given_back = std::time(nullptr);
    g.mutex->unlock();
    std::lock_guard<std::mutex> lk(g_gate_wait_lock);
    g_gate_given_back.notify_one();
}

// take_admission_gate, waiting up to kGateWait while the connection stands;
// a gate whose TEMPOSEMAF has not run out is looked at again every 100 ms.
int wait_admission_gate(int nt) {
    int gate = take_admission_gate();
    if (gate) return gate;
    auto deadline = std::chrono::steady_clock::now() + kGateWait;
    std::unique_lock<std::mutex> lk(g_gate_wait_lock);
    while (gate == 0 && g_sockets[nt]->state == SOCKSTAT_CONNECTED) {
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        auto until = now + std::chrono::milliseconds(100);
        g_gate_given_back.wait_until(lk, until < deadline ? until : deadline);
        gate = take_admission_gate();
    }
    return gate;
}

void release_terminal_resources(int nt) {
    g_link[nt].data.ready = 0;
    if (g_process_states.release_resources) g_process_states.release_resources(nt);
    g_workers[nt].link_ready = 0;
}

void stop_poll_timer(int nt) {
    if (g_main_loop) g_main_loop->kill_timer(nt + kPollTimerBase);
}

void send_encerra(int nt) {
    if (g_main_loop) g_main_loop->send(platform::MW_ENCERRA, static_cast<uintptr_t>(nt));
}

void schedule(int nt);

// Timers by id: a row's id is row + 1.
int timer_slot(int nt, int row) { return row == data_timer_row(nt) ? 0 : 1; }

void on_timeout(int nt, int id) {
    Worker& w = g_workers[nt];
    int row = id - 1;
    int k = timer_slot(nt, row);
    Handler h = w.timer_handler[k];
    log_line(nt, "Ocorreu Timeout idEvent %ld Ender-> %ld Nut->%d", static_cast<long>(id),
             reinterpret_cast<long>(reinterpret_cast<void*>(h)), nt);
    stop_timeout(nt, row);
    if (h) h(nt);
    schedule(nt);
}

// The scheduling loop: the data, command and report processes run while any
// of their flags is set; a command waits while a query is in progress.
void schedule(int nt) {
    Worker& w = g_workers[nt];
    while ((w.command.run || w.data.run || w.report.run) && g_slots[nt].loop_running.load()) {
        if (w.data.run && w.data.handler) w.data.handler(nt);
        if (w.command.run) {
            if (w.data_active) {
                w.command.run = 0;
                w.command_held = 1;
            } else if (w.command.handler) {
                w.command.handler(nt);
            }
        }
        if (w.report.run && w.report.handler) w.report.handler(nt);
    }
    if (!g_slots[nt].loop_running.load()) return;
    if (w.query_pending > 0 && !w.query_hold) {
        log_line(nt, "ContinuaConsulta");
        w.loop.post(platform::MW_CONSULTA);
        --w.query_pending;
        w.data_active = 1;
    }
    if (w.command_held && !w.data_active) {
        w.loop.post(platform::MW_CONTINUA);
        w.command_held = 0;
    }
}

struct CommandStart {
    unsigned msg;
    const char* log;
    Handler ProcessStates::*start;
};

const CommandStart kCommandStarts[] = {
    {platform::MW_DATAHORA, "Comando DATAHORA Term %s - %d", &ProcessStates::date_time_start},
    {platform::MW_PENDONLINE, "Comando PENDENCIA ONLINE Term %s - %d", &ProcessStates::lists_start},
    {platform::MW_PENDOFFLINE, "Comando PENDENCIA OFFLINE Term %s - %d", &ProcessStates::lists_start},
    {platform::MW_LIMPEZA, "Comando LIMPEZA Term %s - %d", &ProcessStates::lists_start},
    {platform::MW_DIGAUTO, "AUTOMATICO DIGITAIS Term %s - %d", &ProcessStates::fingerprint_load_start},
};

void on_worker_message(int nt, const platform::Message& m) {
    Worker& w = g_workers[nt];
    const ProcessStates& ps = g_process_states;
    const char* addr = terminal_address(nt);
    switch (m.msg) {
        case platform::MW_INIC:
            log_line(nt, "Recebeu mensagem inic %s - %d", addr, nt);
            if (w.link_ready.load() == 0) {
                w.command.handler = ps.terminal_start;
                w.command.run = 1;
            }
            break;
        case platform::MW_CONSULTA:
            log_line(nt, "Mensagem consulta Term %s - %d", addr, nt);
            if (w.query_hold) {
                ++w.query_pending;
            } else {
                LinkBuffers& b = g_link[nt];
                int len = pop_arrival(nt, b.data.in_data);
                if (len >= 0) {
                    b.data.in_len = len;
                    w.data.handler = ps.data_router;
                    w.data.run = 1;
                    w.data_active = 1;
                }
            }
            break;
        case platform::MW_COMANDO:
            log_line(nt, "Mensagem comando Term %s - %d", addr, nt);
            w.command.handler = ps.command_start;
            w.report.handler = ps.report_ready;
            w.command.run = 1;
            break;
        case platform::MW_DADOS:
            log_line(nt, "Mensagem dados kelvo %s = %d", addr, nt);
            take_answer(nt, false);
            w.data.handler = ps.data_received;
            w.data.run = 1;
            break;
        case platform::MW_TIMEOUT: {
            // The poll: the connection must still stand, then the manager runs.
            if (g_sockets[nt]->state != SOCKSTAT_CONNECTED || g_slots[nt].worker_active.load() != 1)
                w.loop.quit(0);
            w.manager.run = 1;
            while (w.manager.run && w.manager.handler && g_slots[nt].loop_running.load()) w.manager.handler(nt);
            break;
        }
        case platform::WM_SUPERVISAO:
            log_line(-1, "Mensagem WM_SUPERVISAO");
            break;
        case platform::MW_RESPCOMANDO:
            log_line(nt, "Mensagem resposta comando %s - %d", addr, nt);
            take_answer(nt, true);
            w.command.handler = ps.command_answer;
            w.command.run = 1;
            break;
        case platform::MW_CONTINUA:
            log_line(nt, "Mensagem continuacao comando kelvo %d", nt);
            w.command.run = 1;
            break;
        case platform::MW_ONREP:
            log_line(-1, "Mensagem MW_ONREP   winmain   %d", static_cast<int>(m.wparam));
            break;
        case platform::MW_TRAVADO:
            // The supervisor has reported the stall and closes the terminal.
            w.command.run = w.data.run = w.report.run = 0;
            g_terminals[nt].status_code = status::kStalled;
            break;
        default:
            // The commands the manager starts: their start state, and the
            // report process ready to close them.
            for (const CommandStart& c : kCommandStarts) {
                if (c.msg != m.msg) continue;
                log_line(nt, c.log, addr, nt);
                w.command.handler = ps.*c.start;
                w.report.handler = ps.report_ready;
                w.command.run = 1;
            }
            break;
    }
    schedule(nt);
}

// Ends a thread that never reached its loop.
void end_before_loop(int nt) {
    release_terminal_resources(nt);
}

void worker_body(int nt) {
    Worker& w = g_workers[nt];
    TerminalSlot& slot = g_slots[nt];

    // 1-2. Start values of the processes and the per-terminal state.
    slot.loop_running = 0;
    const ProcessStates& ps = g_process_states;
    w.data = {0, ps.data_rest};
    w.command = {0, ps.command_rest};
    w.report = {0, ps.report_rest};
    w.manager = {0, ps.manager_tick};
    w.data_active = w.command_held = w.query_hold = 0;
    w.query_pending = 0;
    clear_arrivals(nt);
    w.db_sid = 0;
    w.timer_id[0] = w.timer_id[1] = 0;
    w.timer_handler[0] = w.timer_handler[1] = nullptr;
    if (ps.start_values) ps.start_values(nt);

    // 3. The database is failing: turn terminals away, but let one through
    // after 100 of them.
    if (db_fail_count.load() >= kDatabaseFailureLimit && wait_count.load() < kTurnedAwayBeforeTry) {
        ++wait_count;
        send_encerra(nt);
        log_line(nt, "Esperando para conectar-se com a Base de Dados");
        end_before_loop(nt);
        g_terminals[nt].status_code = status::kDatabaseWaiting;
        report_status(nt, kEventWarning);
        return;
    }
    if (db_fail_count.load() >= kDatabaseFailureLimit) {
        wait_count = 0;
        db_fail_count = 0;
    } else {
        wait_count = 0;
    }

    // 4. Admission; a connection that has ended meanwhile takes no gate.
    if (g_sockets[nt]->state != SOCKSTAT_CONNECTED) {
        send_encerra(nt);
        log_line(nt, "Conexao encerrada antes da admissao");
        end_before_loop(nt);
        return;
    }
    int gate = wait_admission_gate(nt);
    if (gate == 0) {
        send_encerra(nt);
        log_line(nt, "Conexao nao liberada");
        end_before_loop(nt);
        return;
    }

    // 5-6. Logon through the home context.
    int result = logon_terminal(nt);
    if (result <= 0) {
        give_back_admission_gate(gate);
        send_encerra(nt);
        log_line(nt, "Nao Conseguiu Conectar-se a Base de Dados");
        end_before_loop(nt);
        g_terminals[nt].status_code = status::kDatabaseLogonFailed;
        report_status_error(nt, kEventError, result);
        return;
    }
    log_line(nt, "Indice %d Conectado a Base de Dados,  SID = %d", nt, result);
    w.db_sid = result;
    give_back_admission_gate(gate);
    g_sockets[nt]->logged_on = true;

    // 7. What the subsystems do once the logon stands (the block lists'
    // information blocks).
    if (ps.after_logon) ps.after_logon(nt);

    // 8-11.
    g_terminals[nt].status_code = status::kThreadStarted;
    report_status(nt, kEventInfo);
    g_link[nt].data.ready = 1;
    g_link[nt].command.ready = 1;
    w.loop.post(platform::MW_INIC);
    if (g_main_loop) {
        g_main_loop->set_timer(nt + kPollTimerBase, kPollMs, [nt](int) {
            platform::run_guarded("PRITimeoutProc", [nt] { post_worker(nt, platform::MW_TIMEOUT); });
            platform::set_thread_name("WinMain");
        });
    }
    log_line(nt, "Setou Timeout");

    // 12. The loop.
    bool warm_ended = false;
    w.loop.set_handler([nt](const platform::Message& m) { on_worker_message(nt, m); });
    slot.loop_running = 1;
    w.loop.run();
    warm_ended = slot.loop_running.load() == 0;
    if (warm_ended) return;  // warm_start has done the end already

    // End of the thread.
    if (ps.thread_end) ps.thread_end(nt);
    slot.loop_running = 0;
    release_terminal_resources(nt);
    g_terminals[nt].status_code = status::kThreadEnded;
    report_status(nt, kEventInfo);
    stop_poll_timer(nt);
    log_line(nt, "Resetou Timeout");
    log_line(-1, "Vai Desconectar  i = %d ?????", nt);
    logoff_terminal(nt);
    w.db_sid = 0;
}

void* worker_thread(void* arg) {
    int nt = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    platform::run_guarded("ConexaoKelvo", [nt] { worker_body(nt); });
    g_workers[nt].thread_alive = 0;
    return nullptr;
}

// Ends the terminal from inside a handler: the steps of the thread's end,
// then the loop stops and the thread ends when the handler returns.
void end_from_handler(int nt, bool with_error, int code) {
    Worker& w = g_workers[nt];
    TerminalSlot& slot = g_slots[nt];
    if (with_error) {
        send_encerra(nt);
        report_status_error(nt, kEventError, code);
    } else {
        report_status(nt, kEventError);
    }
    log_line(nt, "Ocorreu warm start no kelvo %.15s cod warm=%Xh ", slot.terminal_address,
             g_terminals[nt].status_code);
    if (!with_error) send_encerra(nt);
    release_terminal_resources(nt);
    slot.loop_running = 0;
    stop_poll_timer(nt);
    logoff_terminal(nt);
    w.db_sid = 0;
    w.command.run = w.data.run = w.report.run = w.manager.run = 0;
    w.loop.quit(0);
}

}  // namespace

size_t worker_stack_size() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return 2u << 20;  // the sanitizers' red zones and shadow frames need room
#else
    return 256u << 10;
#endif
}

void init_worker_tables(int table_size) {
    g_worker_slots = table_size + 1;
    g_workers = std::make_unique<Worker[]>(static_cast<size_t>(g_worker_slots));
    // Default-initialised: every member has its start value but the arrival
    // queues' message bytes, whose pages stay untouched until used.
    g_link = std::make_unique_for_overwrite<LinkBuffers[]>(static_cast<size_t>(g_worker_slots));
    ensure_gates();
}

bool start_worker(int nt) {
    ensure_gates();
    Worker& w = g_workers[nt];
    w.loop.reset();
    w.thread_alive = 1;
    g_slots[nt].thread_id = g_next_thread_id++;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, worker_stack_size());
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t tid;
    int rc = pthread_create(&tid, &attr, worker_thread, reinterpret_cast<void*>(static_cast<intptr_t>(nt)));
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        w.thread_alive = 0;
        return false;
    }
    return true;
}

bool post_worker(int nt, unsigned msg) {
    if (nt < 0 || nt >= g_worker_slots) return false;
    return g_workers[nt].loop.post(msg);
}

bool stop_all_workers() {
    for (int nt = 0; nt < g_worker_slots; ++nt) g_workers[nt].loop.quit(0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool all = true;
    for (int nt = 0; nt < g_worker_slots; ++nt) {
        while (g_workers[nt].thread_alive.load() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (g_workers[nt].thread_alive.load()) all = false;
    }
    return all;
}

int start_timeout(int nt, int row, int seconds, Handler handler) {
    Worker& w = g_workers[nt];
    int k = timer_slot(nt, row);
    int id = row + 1;
    w.timer_id[k] = id;
    w.timer_handler[k] = handler;
    unsigned ms = seconds > 0 ? static_cast<unsigned>(seconds) * 1000u : 1u;
    w.loop.set_timer(id, ms, [nt](int fired) { on_timeout(nt, fired); });
    return id;
}

void stop_timeout(int nt, int row) {
    Worker& w = g_workers[nt];
    int k = timer_slot(nt, row);
    if (w.timer_id[k] == 0) return;
    w.loop.kill_timer(w.timer_id[k]);
    w.timer_id[k] = 0;
}

void warm_start(int nt) { end_from_handler(nt, false, 0); }
void warm_start_error(int nt, int code) { end_from_handler(nt, true, code); }

}  // namespace tarvo
