#include "core/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "core/codecs.h"
#include "core/params.h"
#include "core/status_board.h"
#include "core/terminal.h"
#include "platform/events.h"

namespace tarvo {

namespace {

constexpr int kMaxText = 1024;
constexpr int kMaxShownAddress = 15 * 4;  // every byte escaped
constexpr int kAppendAttempts = 10;

// The message file is held open for the whole run; g_end is the offset of its
// 0x1A marker. Every append is one pwrite of "line CR LF 0x1A" at the marker,
// so the file is complete and valid after every line.
std::mutex g_file_mutex;
int g_fd = -1;
off_t g_end = 0;
std::string g_name = "MensTarvo";

bool append_at_marker(int fd, off_t end, const char* buf, size_t len) {
    off_t at = end > 0 ? end - 1 : 0;
    ssize_t n = pwrite(fd, buf, len, at);
    return n == static_cast<ssize_t>(len);
}

// Before the message file exists, lines go to "MensTarvo" with one open per
// line (start-up only).
bool append_to_early_file(const char* buf, size_t len) {
    int fd = ::open(g_name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && append_at_marker(fd, st.st_size, buf, len);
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
        for (int attempt = 0; attempt < kAppendAttempts; ++attempt) {
            bool ok;
            if (g_fd >= 0) {
                ok = append_at_marker(g_fd, g_end, buf, pos);
                if (ok) g_end = (g_end > 0 ? g_end - 1 : 0) + static_cast<off_t>(pos);
            } else {
                ok = append_to_early_file(buf, pos);
            }
            if (ok) break;
        }
        // Lines reach the board in the same order as the file.
        board_add_message(buf, line_len);
    }
    if (event_id) report_event(1, event_id, std::string(buf, line_len));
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
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char name[32];
    std::snprintf(name, sizeof name, "MensTarvo%02d%02d%02d.log", tm.tm_hour, tm.tm_min, tm.tm_sec);
    int fd = ::open(name, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    std::lock_guard<std::mutex> g(g_file_mutex);
    if (g_fd >= 0) ::close(g_fd);
    g_fd = fd;
    g_end = 0;
    g_name = name;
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
    g_end = 0;
    g_name = "MensTarvo";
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
