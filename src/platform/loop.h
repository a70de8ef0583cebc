// A message loop per thread: posted messages, synchronous sends, timers by id
// and quit, on top of one asio::io_context. Handlers and timer procedures run
// on the loop's own thread, one at a time.
#pragma once
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <thread>

namespace tarvo::platform {

// Message numbers shared by the loops.
enum : unsigned {
    WM_QUIT_MSG = 0x0012,
    MW_ACCEPT = 1025,
    MW_SOCKET = 1026,
    MW_ENVIA_DADOS = 1027,
    MW_ENCERRA = 1028,
    MW_INIC = 1029,
    MW_CONSULTA = 1030,
    MW_COMANDO = 1031,
    MW_DADOS = 1032,
    MW_TIMEOUT = 1033,
    WM_SUPERVISAO = 1034,
    MW_RESPCOMANDO = 1035,
    MW_ENVIA_COMANDO = 1036,
    MW_CONTINUA = 1037,
    MW_ENVIA_VAZIO = 1038,
    MW_ATIVO = 1040,
    MW_DATAHORA = 1041,
    MW_PENDONLINE = 1042,
    MW_PENDOFFLINE = 1043,
    MW_LIMPEZA = 1044,
    MW_DIGAUTO = 1045,
    MW_ONREP = 1047,
    MW_TRAVADO = 1048,   // the supervisor found the worker stalled: its processes stop
};

struct Message {
    unsigned msg = 0;
    uintptr_t wparam = 0;
    intptr_t lparam = 0;
};

class MessageLoop {
public:
    using Handler = std::function<void(const Message&)>;
    using TimerProc = std::function<void(int id)>;

    MessageLoop();
    ~MessageLoop();
    MessageLoop(const MessageLoop&) = delete;
    MessageLoop& operator=(const MessageLoop&) = delete;

    // The handler that receives every posted or sent message.
    void set_handler(Handler h) { handler_ = std::move(h); }

    // Queues a message; safe from any thread. False once the loop has ended.
    bool post(unsigned msg, uintptr_t wparam = 0, intptr_t lparam = 0);
    // Runs the message on the owner thread and waits for it; inline when the
    // caller is the owner thread. False when the loop is not running.
    bool send(unsigned msg, uintptr_t wparam = 0, intptr_t lparam = 0);
    // Runs a task on the owner thread (as post).
    bool post_task(std::function<void()> task);

    // Starts or restarts a repeating timer with this id; proc runs on the owner
    // thread every ms milliseconds until kill_timer. Safe from any thread.
    void set_timer(int id, unsigned ms, TimerProc proc);
    void kill_timer(int id);

    // Ends run() with this exit code once the current handler returns.
    void quit(int code);

    // Runs the loop on the calling thread until quit; returns the quit code.
    int run();

    // Makes an ended loop ready to run again on a new thread: anything still
    // queued from its previous run is dropped. Call only when no thread runs
    // the loop and nobody else posts to it.
    void reset();

    bool running() const { return running_.load(); }
    bool on_owner_thread() const { return std::this_thread::get_id() == owner_.load(); }
    asio::io_context& io() { return io_; }

private:
    struct Timer;
    void arm(const std::shared_ptr<Timer>& t);
    void dispatch(const Message& m);

    asio::io_context io_;
    Handler handler_;
    std::map<int, std::shared_ptr<Timer>> timers_;   // owner thread only
    std::atomic<bool> running_{false};
    std::atomic<bool> ended_{false};
    std::atomic<std::thread::id> owner_{};
    int exit_code_ = 0;
};

}  // namespace tarvo::platform
