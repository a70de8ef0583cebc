#include "core/log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "core/codecs.h"
#include "core/log_files.h"
#include "core/params.h"
#include "core/status_board.h"
#include "core/terminal.h"
#include "platform/events.h"

namespace tarvo {

namespace {

constexpr int kMaxText = 1024;
constexpr int kMaxShownAddress = 15 * 4;  // every byte escaped
constexpr int kAppendAttempts = 10;

// The message file is held open; g_at is the offset of its 0x1A marker.
// Every append is one pwrite of "line CR LF 0x1A" at the marker, so the file
// is complete and valid after every line. A new file starts (under the same
// lock, between two lines) when the next line would take the file past MENSKB
// or at local midnight (MENSDIARIO); each file ends with its marker.
std::mutex g_file_mutex;
int g_fd = -1;
off_t g_at = 0;
std::string g_name = "MensTarvo";
std::time_t g_next_midnight = 0;  // 0: no roll at midnight
std::time_t g_retry_after = 0;    // a failed roll is tried again from then on
// Set when a new file started; the thread that sees it removes the old
// files beyond the limits, outside the lock.
std::atomic<bool> g_cleanup_due{false};
std::atomic<bool> g_cleaning{false};

bool append_at_marker(int fd, off_t at, const char* buf, size_t len) {
    ssize_t n = pwrite(fd, buf, len, at);
    return n == static_cast<ssize_t>(len);
}

// Where the next line of an existing file goes: over its 0x1A marker, or
// after its last byte when it has none.
off_t marker_offset(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_size == 0) return 0;
    char last = 0;
    if (pread(fd, &last, 1, st.st_size - 1) == 1 && last == 0x1A) return st.st_size - 1;
    return st.st_size;
}

int64_t setting_bytes(int value, int64_t unit) { return value > 0 ? value * unit : 0; }

// Creates a new message file named after the local time now; when a file of
// that name exists (a second file in the same second, or one of another day),
// it is left alone and the next second's name is taken, and so on. The
// descriptor and the name, or -1.
int create_new_file(std::string& name) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    const int second = tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
    for (int k = 0; k < 86400; ++k) {
        name = message_file_name_at(second + k);
        int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// Puts fd in place as the current file. Caller holds g_file_mutex.
void install_file(int fd, const std::string& name, off_t at) {
    if (g_fd >= 0) ::close(g_fd);
    g_fd = fd;
    g_at = at;
    g_name = name;
    const std::time_t now = std::time(nullptr);
    g_next_midnight = g_settings.mensdiario != 0 ? next_local_midnight(now) : 0;
    g_retry_after = 0;
}

// True when a line of len bytes (its marker included) should start a new
// file. Caller holds g_file_mutex.
bool roll_due(size_t len) {
    const int64_t limit = setting_bytes(g_settings.menskb, 1024);
    if (limit > 0 && g_at > 0 && g_at + static_cast<int64_t>(len) > limit) return true;
    return g_next_midnight != 0 && std::time(nullptr) >= g_next_midnight;
}

// Starts the next file. When it cannot be created the lines go on into the
// current one and the roll is tried again a second later. Caller holds
// g_file_mutex.
void roll_locked() {
    const std::time_t now = std::time(nullptr);
    if (now < g_retry_after) return;
    std::string name;
    int fd = create_new_file(name);
    if (fd < 0) {
        g_retry_after = now + 1;
        return;
    }
    install_file(fd, name, 0);
    g_cleanup_due = true;
}

// Removes the message files beyond MENSARQS, MENSTOTALMB and MENSDIAS,
// oldest first, never the current one. One thread at a time; a file
// started meanwhile leaves it due again.
void remove_old_files() {
    if (g_cleaning.exchange(true)) {
        g_cleanup_due = true;
        return;
    }
    std::vector<MessageFileInfo> files;
    if (DIR* d = opendir(".")) {
        while (dirent* e = readdir(d)) {
            if (!is_message_file_name(e->d_name)) continue;
            struct stat st {};
            if (stat(e->d_name, &st) != 0 || !S_ISREG(st.st_mode)) continue;
            files.push_back({e->d_name, static_cast<uint64_t>(st.st_size),
                             static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec});
        }
        closedir(d);
    }
    // The current name is taken after the scan: a file started since is
    // not in the list, and the one it replaced is the current one here.
    const std::string current = message_file_name();
    RetentionLimits limits;
    limits.max_total_bytes = static_cast<uint64_t>(setting_bytes(g_settings.menstotalmb, 1024 * 1024));
    limits.max_age_ns = setting_bytes(g_settings.mensdias, 86400) * 1000000000;
    limits.max_files = g_settings.mensarqs > 0 ? static_cast<size_t>(g_settings.mensarqs) : 0;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const int64_t now_ns = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    for (const std::string& name : message_files_to_remove(std::move(files), current, limits, now_ns)) {
        if (::unlink(name.c_str()) == 0) log_line(-1, "Removeu arquivo de mensagens antigo %s", name.c_str());
    }
    g_cleaning = false;
}

// Before the message file exists, lines go to "MensTarvo" with one open per
// line (start-up only).
bool append_to_early_file(const char* buf, size_t len) {
    int fd = ::open(g_name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && append_at_marker(fd, st.st_size > 0 ? st.st_size - 1 : 0, buf, len);
    ::close(fd);
    return ok;
}

// The line being built on this thread: "_" + 15-character address + text,
// CR LF, 0x1A. Formatting happens here, outside any lock.
struct LineBuffer {
    char buf[1 + kMaxShownAddress + kMaxText + 4];
    size_t pos = 0;
};
thread_local LineBuffer t_line;

size_t begin_line(LineBuffer& b, int nt) {
    size_t pos = 0;
    if (nt >= 0) {
        b.buf[pos++] = '_';
        const char* addr = terminal_address(nt);
        // The address came from the terminal: control bytes in it are
        // written escaped (printable()), so every line ends at its CR LF.
        const std::string_view raw(addr, strnlen(addr, 15));
        if (has_control_bytes(raw)) {
            const std::string shown = printable(raw);
            std::memcpy(b.buf + pos, shown.data(), shown.size());
            pos += shown.size();
        } else {
            std::memcpy(b.buf + pos, raw.data(), raw.size());
            pos += raw.size();
        }
    }
    return pos;
}

// Ends the line in b (text up to line_len) and appends it: one positioned
// write of the line, CR LF and the marker; the lock covers the write only.
void finish_line(LineBuffer& b, size_t line_len, int event_id) {
    char* buf = b.buf;
    size_t pos = line_len;
    buf[pos++] = '\r';
    buf[pos++] = '\n';
    buf[pos++] = 0x1A;
    {
        std::lock_guard<std::mutex> g(g_file_mutex);
        if (g_fd >= 0 && roll_due(pos)) roll_locked();
        for (int attempt = 0; attempt < kAppendAttempts; ++attempt) {
            bool ok;
            if (g_fd >= 0) {
                ok = append_at_marker(g_fd, g_at, buf, pos);
                if (ok) g_at += static_cast<off_t>(pos - 1);
            } else {
                ok = append_to_early_file(buf, pos);
            }
            if (ok) break;
        }
        // Lines reach the board in the same order as the file.
        board_add_message(buf, line_len);
    }
    if (event_id) report_event(kEventError, event_id, std::string(buf, line_len));
    if (g_cleanup_due.load(std::memory_order_relaxed) && g_cleanup_due.exchange(false)) remove_old_files();
}

void write_line(int nt, const char* format, va_list ap, int event_id) {
    LineBuffer& b = t_line;
    size_t pos = begin_line(b, nt);
    int n;
    if (format[0] == '%' && format[1] == 's' && format[2] == 0) {
        // The common "%s": a copy, without the formatter.
        const char* text = va_arg(ap, const char*);
        if (!text) text = "(null)";
        n = static_cast<int>(strnlen(text, kMaxText));
        std::memcpy(b.buf + pos, text, static_cast<size_t>(n));
    } else {
        n = vsnprintf(b.buf + pos, kMaxText + 1, format, ap);
    }
    if (n < 0) n = 0;
    if (n > kMaxText) n = kMaxText;
    // The text may carry outside bytes (terminal data, database messages).
    const std::string_view text(b.buf + pos, static_cast<size_t>(n));
    if (has_control_bytes(text)) {
        const std::string shown = printable(text);
        n = static_cast<int>(shown.size() < static_cast<size_t>(kMaxText) ? shown.size() : static_cast<size_t>(kMaxText));
        std::memcpy(b.buf + pos, shown.data(), static_cast<size_t>(n));
    }
    finish_line(b, pos + static_cast<size_t>(n), event_id);
}

struct EventText {
    int id;
    const char* text;
};

const EventText kEventTexts[] = {
    {100, "Programa Tarvo Instalado %1. "},
    {101, "Programa Tarvo Encerrado %1."},
    {102, "Erro em Processo de Supervisao."},
    {103, "Atingiu maximo de conexoes."},
    {105, "Erro na leitura do arquivo de parametros."},
    {106, "Erro no Registro de classe."},
    {107, "Erro na criacao da janela."},
    {108, "Leu arquivo de parametros PARAM.TXT"},
    {109, "Criação de arquivo SINFO.CLI"},
    {110, "ACABOU DE LER PARAM.TXT"},
    {111, "Erro em Conexao Principal"},
    {112, "Erro em Processo de Criacao Mutex."},
    {113, "Terminal %1 Inicio de Conexao."},
    {114, "Erro em Processo de Supervisao Status coletores."},
    {115, "Erro em Processo de Mensagem Servico Tarvo."},
    {116, "Erro em Processo de Comando DataHora."},
    {117, "Erro em Processo de Coletor Digitais."},
    {118, "Não encontrou user.cfg."},
    {123, "Terminal %1 Numero de erros na tentativa de gravar aviso (CP_BN) atingiu maximo."},
    {124, "Terminal %1 Numero de erros na tentativa de gravar resposta a comando atingiu maximo."},
    {125, "Terminal %1 Numero de erros na tentativa de gravar alarme (TABALARME) atingiu maximo."},
    {126, "Terminal %1 Numero de erros na tentativa de gravar resposta lista pendencia online."},
    {128, "Terminal %1 Numero de tentativas de consultar Tabela atingiu maximo."},
    {129, "Terminal %1 Numero de tentativas de consular Lista Branca atingiu maximo."},
    {131, "Terminal %1 Numero de erros na tentativa de gravar Log atingiu maximo."},
    {132, "Terminal %1 Numero de erros na tentativa de gravar registro OFF atingiu maximo."},
    {135, "Terminal %1 Numero de erros na tentativa de atualizar tabela atingiu maximo."},
    {136, "Terminal %1 Numero de erros na tentativa de atualizar tabela OFF atingiu maximo."},
    {142, "Terminal %1 Numero de tentativas de gravar Espelho de Comandos atingiu maximo."},
    {144, "Terminal %1 Numero de tentativas de fechar Arquivos atingiu maximo."},
    {151, "Terminal %1 Numero de erros na tentativa de gravar LOG de Beneficios atingiu maximo."},
    {153, "Terminal %1 Numero de erros na tentativa de gravar registro OFF de beneficios atingiu maximo."},
    {154, "Terminal %1 Numero de erros na tentativa de atualizar tabela de Beneficios atingiu maximo."},
    {155, "Terminal %1 Numero de erros na tentativa de atualizar tabela OFF de Beneficios atingiu maximo."},
    {158, "Terminal %1 Numero de erros na tentativa de consultar tabela de Beneficios atingiu maximo."},
    {160, "Terminal %1 Esperando Inicio da Base de Dados."},
    {164, "Terminal %1 Nao conseguiu conexao com a Base de Dados."},
    {165, "Terminal %1 Fim de Conexao do terminal."},
    {166, "Recebeu CLOSE do Terminal %1."},
    {170, "Terminal %1 Processo do terminal reabilitado para receber mensagens."},
    {171, "Terminal %1 Ocorreu timeout na comunicacao com o KELVO."},
    {172, "Terminal %1 Falha na comunicacao com o KELVO."},
    {173, "Terminal %1 Numero de tentativas de receber resposta para inicializacao atingiu o maximo."},
    {180, "Terminal %1 Numero de erros na tentativa de cadastrar digitais atingiu maximo."},
    {190, "%1 ."},
    {191, "%1 ."},
    {192, "%1 ."},
    {199, "Terminal %1 Numero de erros na tentativa de desbloqueio de reg.lockado ou verificacao de comandos atingiu o maximo."},
    {203, "Terminal %1 Numero de erros na tentativa de liberar registro."},
    {204, "Terminal %1 Numero de erros na tentativa atualiza pendon001."},
    {209, "%1 ."},
    {210, "%1 ."},
    {211, "%1 ."},
    {215, "%1 ."},
    {216, "%1 ."},
    {311, "%1."},
};

}  // namespace

void log_line(int nt, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    write_line(nt, format, ap, 0);
    va_end(ap);
}

void log_error(int nt, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    write_line(nt, format, ap, 209);
    va_end(ap);
}

void log_notice(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    write_line(-1, format, ap, 210);
    va_end(ap);
}

void log_hex_lines(int nt, const uint8_t* data, size_t len, size_t per_line) {
    static const char kDigits[] = "0123456789ABCDEF";
    if (per_line == 0) per_line = 1;
    if (per_line * 3 > static_cast<size_t>(kMaxText)) per_line = kMaxText / 3;
    LineBuffer& b = t_line;
    for (size_t off = 0; off < len; off += per_line) {
        size_t pos = begin_line(b, nt);
        size_t n = len - off < per_line ? len - off : per_line;
        for (size_t k = 0; k < n; ++k) {
            uint8_t v = data[off + k];
            b.buf[pos++] = ' ';
            b.buf[pos++] = kDigits[v >> 4];
            b.buf[pos++] = kDigits[v & 15];
        }
        finish_line(b, pos, 0);
    }
}

int create_message_file() {
    std::string name;
    int fd = create_new_file(name);
    if (fd < 0) return -1;
    {
        std::lock_guard<std::mutex> g(g_file_mutex);
        install_file(fd, name, 0);
    }
    // The files of earlier runs count too: a server started over and over
    // leaves a file per start.
    remove_old_files();
    return 0;
}

int reopen_message_file() {
    std::lock_guard<std::mutex> g(g_file_mutex);
    if (g_fd < 0) return -1;
    int fd = ::open(g_name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    const std::time_t next_midnight = g_next_midnight;
    install_file(fd, g_name, marker_offset(fd));
    g_next_midnight = next_midnight;
    return 0;
}

std::string message_file_name() {
    std::lock_guard<std::mutex> g(g_file_mutex);
    return g_name;
}

void close_message_file() {
    std::lock_guard<std::mutex> g(g_file_mutex);
    if (g_fd >= 0) ::close(g_fd);
    g_fd = -1;
    g_at = 0;
    g_name = "MensTarvo";
    g_next_midnight = 0;
}

std::string event_source_name() {
    char name[64];
    std::snprintf(name, sizeof name, "Tarvo-Deb(V.%02d.%02d.%02d%c)", kVersionMajor, kVersionMinor,
                  kVersionPatch, kVersionLetter);
    return name;
}

// The system log needs no registration: every report names the source
// itself, so events before this point carry it too.
void register_event_source() {}

const char* event_message_text(int id) {
    for (const auto& e : kEventTexts)
        if (e.id == id) return e.text;
    return "";
}

std::string format_event(int id, const std::string& text) {
    std::string msg = event_message_text(id);
    if (msg.empty()) {
        msg = text;
    } else if (auto p = msg.find("%1"); p != std::string::npos) {
        msg.replace(p, 2, text);
    } else if (!text.empty()) {
        // Texts without an insertion point still show what was reported.
        msg += ' ';
        msg += text;
    }
    return std::to_string(id) + " " + msg;
}

void report_event(int type, int id, const std::string& text) {
    if (g_settings.eventos == 0) return;
    platform::emit_event(event_source_name(), type, id, format_event(id, text));
}

void report_status(int nt, int type) {
    if (nt < 0 || nt >= g_table_slots) return;
    report_status_id(nt, type, g_terminals[nt].status_code);
}

void report_status_id(int nt, int type, int id) {
    if (nt < 0 || nt >= g_table_slots) return;
    std::string text = printable(terminal_address(nt)) + "-" + std::to_string(nt);
    report_event(type, id, text);
}

void report_status_error(int nt, int type, int code) {
    if (nt < 0 || nt >= g_table_slots) return;
    std::string text = printable(terminal_address(nt)) + "-" + std::to_string(nt) + " - ERR " +
                       std::to_string(code);
    report_event(type, g_terminals[nt].status_code, text);
}

}  // namespace tarvo
