#include "biometrics/recognition.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "biometrics/recognition_layout.h"
#include "core/log.h"
#include "core/params.h"
#include "link/frames.h"

namespace tarvo {

namespace {

// One terminal's connection. The worker owns the socket while `busy`; the
// main thread then only shuts it down and leaves the close to the worker.
struct RecognitionLink {
    std::mutex mu;
    int fd = 0;
    bool busy = false;
    bool close_requested = false;
    // The request answered as identified, and the matricula it gave (worker
    // thread only).
    bool answered = false;
    uint16_t answered_check = 0;
    char answered_matricula[recog::kMatriculaSize + 1] = {};
};

std::unique_ptr<RecognitionLink[]> g_links;
int g_link_count = 0;

RecognitionLink* link_of(int nt) {
    if (!g_links || nt < 0 || nt >= g_link_count) return nullptr;
    return &g_links[nt];
}

using Clock = std::chrono::steady_clock;

int ms_left(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for `events` on fd until the deadline: 1 ready, 0 time-out, -1 error.
int wait_for(int fd, short events, Clock::time_point deadline, short* revents = nullptr) {
    for (;;) {
        pollfd p{fd, events, 0};
        int rc = ::poll(&p, 1, ms_left(deadline));
        if (rc < 0 && errno == EINTR) continue;
        if (revents) *revents = rc > 0 ? p.revents : 0;
        return rc < 0 ? -1 : rc;
    }
}

// The server's address from IP4DIG and PORTADIG; false when either does not parse.
bool server_address(sockaddr_in& sa) {
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    if (g_settings.portadig < 1 || g_settings.portadig > 65535) return false;
    sa.sin_port = htons(static_cast<uint16_t>(g_settings.portadig));
    return ::inet_pton(AF_INET, g_settings.ip4dig.c_str(), &sa.sin_addr) == 1;
}

// IP4DIG for log lines, control characters shown as '?'.
std::string server_ip() {
    std::string s = g_settings.ip4dig.substr(0, 40);
    for (char& c : s)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) c = '?';
    return s;
}

// "IP4DIG:PORTADIG" for log lines.
std::string server_name() { return server_ip() + ":" + std::to_string(g_settings.portadig); }

void close_fd(int& fd) {
    if (fd > 0) ::close(fd);
    fd = 0;
}

// The worker takes the connection for one operation, and gives it back.
int take(RecognitionLink& l) {
    std::lock_guard<std::mutex> g(l.mu);
    l.busy = true;
    return l.fd;
}

void put(RecognitionLink& l, int fd) {
    std::lock_guard<std::mutex> g(l.mu);
    l.fd = fd;
    l.busy = false;
    if (l.close_requested) {
        close_fd(l.fd);
        l.close_requested = false;
    }
}

// The socket of a connection in the making, so that a close from the main
// thread can shut it down meanwhile.
void publish(RecognitionLink& l, int fd) {
    std::lock_guard<std::mutex> g(l.mu);
    l.fd = fd;
}

// Connect: the socket, or -2 when none can be created, -3 when the address
// does not parse or the connection is refused or times out.
int connect_server(int nt, RecognitionLink& l) {
    sockaddr_in sa;
    if (!server_address(sa)) {
        log_line(nt, "Endereco do servidor RECONHECIMENTO DIGITAL invalido em Param.txt: IP4DIG=%s PORTADIG=%d",
                 server_ip().c_str(), g_settings.portadig);
        report_event(kEventInfo, 209, "* Erro na Conexao com Reconhecimento Digital *");
        return -3;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        report_event(kEventError, 109, "* Erro na criação do socket *");
        return -2;
    }
    publish(l, fd);
    int err = 0;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        err = errno;
        if (err == EINPROGRESS) {
            short rev = 0;
            int rc = wait_for(fd, POLLOUT, Clock::now() + std::chrono::milliseconds(kRecognitionConnectMs), &rev);
            if (rc == 1) {
                socklen_t len = sizeof err;
                if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
            } else {
                err = rc == 0 ? ETIMEDOUT : errno;
            }
        }
    }
    if (err != 0) {
        log_line(-1, "nao conectado ao servidor RECONHECIMENTO DIGITAL. ERRO = %d", err);
        log_line(nt, "Servidor RECONHECIMENTO DIGITAL %s nao conectado: %s", server_name().c_str(),
                 std::strerror(err));
        report_event(kEventInfo, 209, "* Erro na Conexao com Reconhecimento Digital *");
        publish(l, 0);
        ::close(fd);
        return -3;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Connects, and once more when the first attempt fails.
int connect_twice(int nt, RecognitionLink& l) {
    int fd = connect_server(nt, l);
    if (fd < 0) fd = connect_server(nt, l);
    if (fd < 0) return -1;
    log_line(nt, "CONECTADO ao servidor RECONHECIMENTO DIGITAL");
    return fd;
}

// Why a kept connection cannot carry the next request: nullptr when nothing
// is waiting on it; an end of stream (the server closed it), an error, or
// bytes nobody asked for (an answer to a request never read) make it unusable.
const char* unusable(int fd) {
    uint8_t b;
    ssize_t n = ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return nullptr;
    return n > 0 ? "tem dados antigos" : "encerrada pelo servidor";
}

// Sends the whole block within the send time-out.
bool send_all(int fd, const uint8_t* data, size_t n) {
    auto deadline = Clock::now() + std::chrono::milliseconds(kRecognitionSendMs);
    size_t done = 0;
    while (done < n) {
        ssize_t k = ::send(fd, data + done, n - done, MSG_NOSIGNAL);
        if (k > 0) {
            done += static_cast<size_t>(k);
            continue;
        }
        if (k < 0 && errno == EINTR) continue;
        if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (wait_for(fd, POLLOUT, deadline) == 1) continue;
        }
        return false;
    }
    return true;
}

}  // namespace

void init_recognition_tables(int slots) {
    g_link_count = slots > 0 ? slots : 1;
    g_links = std::make_unique<RecognitionLink[]>(static_cast<size_t>(g_link_count));
}

int recognition_technology(char template_tech) { return recog::technology_number(template_tech); }

void close_recognition_connection(int nt) {
    RecognitionLink* l = link_of(nt);
    if (!l) return;
    std::lock_guard<std::mutex> g(l->mu);
    if (l->fd <= 0) return;
    if (l->busy) {
        ::shutdown(l->fd, SHUT_RDWR);
        l->close_requested = true;
    } else {
        close_fd(l->fd);
    }
}

void abandon_recognition_request(int nt) {
    RecognitionLink* l = link_of(nt);
    if (!l) return;
    log_line(nt, "Servidor RECONHECIMENTO DIGITAL %s sem resposta: consulta abandonada, conexao fechada",
             server_name().c_str());
    close_recognition_connection(nt);
}

int send_recognition_request(int nt, const uint8_t* data, size_t len, int technology) {
    RecognitionLink* l = link_of(nt);
    if (!l) return -1;
    if (len < 3 || len + 1 > recog::kMaxRequest) {
        log_line(nt, "Amostra de digital de %zu bytes nao cabe na consulta ao RECONHECIMENTO DIGITAL", len);
        return -1;
    }
    uint8_t request[recog::kMaxRequest];
    request[0] = static_cast<uint8_t>('0' + (technology >= 0 && technology <= 5 ? technology : 0));
    std::memcpy(request + 1, data, len);
    const size_t n = len + 1;

    int fd = take(*l);
    l->answered = false;
    const char* why = fd > 0 ? unusable(fd) : nullptr;
    if (why) {
        log_line(nt, "Conexao com o servidor RECONHECIMENTO DIGITAL %s %s: reconecta", server_name().c_str(), why);
        close_fd(fd);
        publish(*l, 0);
    }
    bool opened_here = false;
    if (fd <= 0) {
        fd = connect_twice(nt, *l);
        if (fd < 0) {
            put(*l, 0);
            return -1;
        }
        opened_here = true;
    }
    if (!send_all(fd, request, n)) {
        close_fd(fd);
        publish(*l, 0);
        log_line(nt, "ERRO no Envio Conferencia Digital. Fechou conexao com Aplicacao");
        if (opened_here) {
            put(*l, 0);
            return -1;
        }
        fd = connect_server(nt, *l);
        if (fd < 0) {
            put(*l, 0);
            return -1;
        }
        log_line(nt, "CONECTADO ao servidor RECONHECIMENTO DIGITAL");
        if (!send_all(fd, request, n)) {
            close_fd(fd);
            log_line(nt, "ERRO no Envio Conferencia Digital. Fechou conexao com Aplicacao");
            put(*l, 0);
            return -1;
        }
    }
    log_line(nt, "  =====================   ENVIOU DADOS :");
    log_hex(nt, request, n);
    log_line(nt, "Enviou Conferencia Digital %d bytes :", static_cast<int>(n));
    put(*l, fd);
    return static_cast<int>(n);
}

int receive_recognition_reply(int nt, uint16_t expected, char* matricula13) {
    RecognitionLink* l = link_of(nt);
    if (!l) return kRecognitionFailed;
    int fd = take(*l);
    if (l->answered && l->answered_check == expected) {
        std::memcpy(matricula13, l->answered_matricula, recog::kMatriculaSize + 1);
        put(*l, fd);
        return kRecognitionIdentified;
    }
    if (fd <= 0) {
        log_line(nt, "nao conectado ao servidor RECONHECIMENTO DIGITAL");
        put(*l, 0);
        return kRecognitionFailed;
    }
    // The first bytes within the answer time; the rest of the reply may
    // follow in further pieces.
    uint8_t reply[recog::kMaxReply];
    size_t got = 0;
    auto deadline = Clock::now() + std::chrono::milliseconds(kRecognitionAnswerMs);
    bool failed = false;
    int failure = 0;
    for (;;) {
        // A "not identified" in 3 bytes is whole; everything else is 15.
        if (got >= recog::kFullReply || (got >= recog::kShortReply && reply[2] != recog::kIdentified)) break;
        int rc = wait_for(fd, POLLIN, deadline);
        if (rc == 0) break;
        ssize_t k = rc < 0 ? -1 : ::recv(fd, reply + got, sizeof reply - got, MSG_DONTWAIT);
        int err = k < 0 ? errno : 0;
        if (k < 0 && (err == EINTR || err == EAGAIN || err == EWOULDBLOCK)) continue;
        log_line(nt, "RESULTADO DE RECEBIMENTO = %d, bytesrec = %d ", err, static_cast<int>(k));
        if (k <= 0) {
            failed = true;
            failure = k == 0 ? 0 : err;
            break;
        }
        if (got == 0) deadline = Clock::now() + std::chrono::milliseconds(kRecognitionAnswerMs);
        got += static_cast<size_t>(k);
    }
    if (got == 0 && !failed) {
        put(*l, fd);
        return kRecognitionNoAnswerYet;
    }
    if (got == 0) {
        log_line(nt, "nao conectado ao servidor RECONHECIMENTO DIGITAL. Ret = %d", failure);
        log_line(nt, "Servidor RECONHECIMENTO DIGITAL %s fechou a conexao sem responder", server_name().c_str());
        close_fd(fd);
        put(*l, 0);
        return kRecognitionFailed;
    }
    // Anything beyond a whole reply that is already there makes it too long.
    if (!failed && got < sizeof reply) {
        ssize_t more = ::recv(fd, reply + got, sizeof reply - got, MSG_DONTWAIT);
        if (more > 0) got += static_cast<size_t>(more);
    }
    log_line(nt, "Recebeu Conferencia Digital %d bytes :", static_cast<int>(got));
    log_hex(nt, reply, got);
    recog::Reply r = recog::parse_reply(reply, got, expected);
    if (r.kind == recog::ReplyKind::identified) {
        std::memcpy(matricula13, r.matricula, recog::kMatriculaSize + 1);
        l->answered = true;
        l->answered_check = expected;
        std::memcpy(l->answered_matricula, r.matricula, recog::kMatriculaSize + 1);
        if (failed) close_fd(fd);
        put(*l, fd);
        return kRecognitionIdentified;
    }
    if (r.kind == recog::ReplyKind::not_identified) {
        if (failed) close_fd(fd);
        put(*l, fd);
        return kRecognitionNotIdentified;
    }
    // An answer that cannot be trusted: not identified, and the stream is
    // started afresh for the next query.
    log_line(nt, "Resposta %s do servidor RECONHECIMENTO DIGITAL %s (%d bytes): nao identificado, conexao fechada",
             recog::reply_kind_name(r.kind), server_name().c_str(), static_cast<int>(got));
    close_fd(fd);
    put(*l, 0);
    return kRecognitionNotIdentified;
}

}  // namespace tarvo
