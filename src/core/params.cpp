// Start-up settings: "Param.txt" (sizes, periods, switches, names) and
// "user.cfg" (scrambled passwords of the two database users).
#include "core/params.h"

#include <arpa/inet.h>
#include <sys/file.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/codecs.h"
#include "core/log.h"

namespace tarvo {

namespace {

// Built-in descrambler key: 95 characters, upper-case letters, digits and one blank.
constexpr char kBuiltinKey[] =
    "WJKSAMMUP3K0J1N5GE4HI97M4ET6RCACJP1QD4D05116 UQ4V47DU15MN8MM1438RP3FKLI5XXKUNNXMV12M2X4XQQL25FJ";
constexpr size_t kKeyLength = 95;
static_assert(sizeof(kBuiltinKey) == kKeyLength + 1);

constexpr size_t kLineChars = 99;    // characters of a line taken at a time
constexpr size_t kNumberChars = 11;  // characters of a numeric value taken

Settings default_settings() {
    Settings s;
    s.usuario_password = secret_setting("TARVO_USUARIO_PASSWORD", "PELKAR");
    s.causu_password = secret_setting("TARVO_CAUSU_PASSWORD", "VINDOR");
    s.password_offset = std::atoi(secret_setting("TARVO_PASSWORD_OFFSET", "17").c_str());
    s.command_query = "SELECT end_ip FROM " + s.command_table +
                      " WHERE st = '1' AND BLUEB = '00' AND KELVO = '00' order by end_ip";
    return s;
}

long long whole_seconds_now() {
    using namespace std::chrono;
    return duration_cast<seconds>(steady_clock::now().time_since_epoch()).count();
}

// Opens a file for reading, holding a shared lock so that a writer holding an
// exclusive lock keeps us out. Retries until it opens or more than 5 whole
// seconds have passed since the first try; nullptr then.
FILE* open_shared(const std::string& path) {
    const long long first = whole_seconds_now();
    for (;;) {
        if (FILE* f = std::fopen(path.c_str(), "r")) {
            if (flock(fileno(f), LOCK_SH | LOCK_NB) == 0) return f;
            std::fclose(f);
        }
        if (whole_seconds_now() - first > 5) return nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Reads at most 99 characters of a line ("user.cfg"); the rest of a longer
// line comes as the next line. The newline, a CR left by Windows line ends, and anything
// from a zero byte on are dropped. False at the end of the file.
bool read_line(FILE* f, std::string& line) {
    line.clear();
    bool any = false;
    while (line.size() < kLineChars) {
        const int c = std::getc(f);
        if (c == EOF) break;
        any = true;
        if (c == '\n') break;
        line.push_back(static_cast<char>(c));
    }
    if (!any) return false;
    line.resize(std::strlen(line.c_str()));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
}

// Reads a whole line ("Param.txt"), without its newline and a CR before it.
// False at the end of the file.
bool read_whole_line(FILE* f, std::string& line) {
    line.clear();
    bool any = false;
    for (int c; (c = std::getc(f)) != EOF;) {
        any = true;
        if (c == '\n') break;
        line.push_back(static_cast<char>(c));
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return any;
}

// Text up to its first zero byte.
std::string_view up_to_zero(std::string_view text) { return text.substr(0, text.find('\0')); }

std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// "key=value..." -> upper-cased key and the text after the first "=".
bool split_line(std::string_view line, std::string& key, std::string_view& rest) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) return false;
    key = upper(line.substr(0, eq));
    rest = line.substr(eq + 1);
    return true;
}

// The value ends at a blank, at a tab when tab_ends, or at the end of the line;
// then at most max characters are kept.
std::string_view take_value(std::string_view rest, bool tab_ends,
                            size_t max = std::string_view::npos) {
    return rest.substr(0, rest.find_first_of(tab_ends ? " \t" : " ")).substr(0, max);
}

// Decimal atoi: leading white space, an optional sign, digits; no digits gives 0.
// At most 11 characters arrive, so the sum fits a long long; it is then held to
// the int range.
int to_int(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) value = value * 10 + (text[i] - '0');
    if (negative) value = -value;
    return static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

int number_value(std::string_view rest, size_t max = kNumberChars) {
    return to_int(take_value(rest, true, std::min(max, kNumberChars)));
}

// A sign, then digits and nothing else.
bool is_number(std::string_view text) {
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

struct TextKey {
    const char* name;
    std::string Settings::*field;
    bool tab_ends;  // addresses keep tabs
};

constexpr TextKey kTextKeys[] = {
    {"ACESSO", &Settings::acesso, true},   {"DATABASE", &Settings::database, true},
    {"USUARIO", &Settings::usuario, true}, {"CAUSU", &Settings::causu, true},
    {"LOCALFILE", &Settings::localfile, true}, {"IPSCA", &Settings::ipsca, false},
    {"IP4DIG", &Settings::ip4dig, false},
    {"HTTPSTATUS", &Settings::httpstatus, true}, {"IPNAT", &Settings::ipnat, true},
    {"INSTANCIA", &Settings::instancia, true},
};

// Keys whose line is taken whole: a multi-host connect string, a list of
// networks. Every other line is read 99 characters at a time.
constexpr const char* kWholeLineKeys[] = {"ACESSO", "IPNAT"};

bool takes_whole_line(const std::string& key) {
    return std::any_of(std::begin(kWholeLineKeys), std::end(kWholeLineKeys),
                       [&key](const char* k) { return key == k; });
}

struct IntKey {
    const char* name;
    int Settings::*field;
    size_t max;  // characters taken
};

constexpr IntKey kIntKeys[] = {
    {"NKELVOS", &Settings::nkelvos, kNumberChars},   {"NCONBD", &Settings::nconbd, kNumberChars},
    {"VALDH", &Settings::valdh, kNumberChars},       {"PENDNOVA", &Settings::pendnova, kNumberChars},
    {"ALARME", &Settings::alarme, kNumberChars},     {"DIGAUTO", &Settings::digauto, 2},
    {"CARGADIG", &Settings::cargadig, 2},            {"TEMPOANTID", &Settings::tempoantid, 2},
    {"EVENTOS", &Settings::eventos, 2},              {"PORTADIG", &Settings::portadig, kNumberChars},
    {"TEMPOSECUROS", &Settings::temposecuros, 2},    {"PORTATCP", &Settings::portatcp, kNumberChars},
    {"MENSKB", &Settings::menskb, kNumberChars},     {"MENSDIARIO", &Settings::mensdiario, kNumberChars},
    {"MENSTOTALMB", &Settings::menstotalmb, kNumberChars}, {"MENSDIAS", &Settings::mensdias, kNumberChars},
    {"MENSARQS", &Settings::mensarqs, kNumberChars}, {"POSSETERM", &Settings::posseterm, 2},
};

constexpr const char* kByteKeys[] = {"NSEMAF", "TEMPOSEMAF", "CMDHORA", "TEMPOPORTAT", "BLOQST"};

std::string warning(int line, const std::string& text) {
    return "AVISO: Param.txt linha " + std::to_string(line) + ": " + text;
}

// Warns about a key the server does not know and about a number that is not
// one; the value is still taken by the file's rules (atoi: 0 without digits).
void check_parameter(Settings& s, int line, const std::string& key, std::string_view rest) {
    auto named = [&key](const char* k) { return key == k; };
    if (std::any_of(std::begin(kTextKeys), std::end(kTextKeys), [&](const TextKey& k) { return named(k.name); }))
        return;
    const bool number = std::any_of(std::begin(kIntKeys), std::end(kIntKeys),
                                    [&](const IntKey& k) { return named(k.name); }) ||
                        std::any_of(std::begin(kByteKeys), std::end(kByteKeys), named);
    if (!number) {
        s.param_warnings.push_back(warning(line, "chave desconhecida \"" + printable(key) + "\", linha ignorada"));
    } else if (const std::string_view value = take_value(rest, true); !is_number(value)) {
        s.param_warnings.push_back(warning(line, key + "=" + printable(value) + " nao e um numero, lido como " +
                                                     std::to_string(to_int(value.substr(0, kNumberChars)))));
    }
}

void apply_parameter(Settings& s, const std::string& key, std::string_view rest) {
    for (const TextKey& k : kTextKeys) {
        if (key == k.name) {
            s.*k.field = std::string(take_value(rest, k.tab_ends));
            return;
        }
    }
    for (const IntKey& k : kIntKeys) {
        if (key == k.name) {
            s.*k.field = number_value(rest, k.max);
            return;
        }
    }
    // Byte settings keep the low byte of the value after its limit. A
    // negative count of gates or hours is taken as 0: its low byte would be
    // far above the limit (NSEMAF=-50 would make 206 gates).
    if (key == "NSEMAF") {
        s.nsemaf = static_cast<uint8_t>(std::clamp(number_value(rest), 0, 20));
    } else if (key == "TEMPOSEMAF") {
        s.temposemaf = static_cast<uint8_t>(number_value(rest));
    } else if (key == "CMDHORA") {
        s.cmdhora = static_cast<uint8_t>(std::clamp(number_value(rest, 9), 0, 18));
    } else if (key == "TEMPOPORTAT") {
        s.tempoportat = std::clamp(number_value(rest), 30, 90);
    } else if (key == "BLOQST") {
        // Any non-zero value switches block lists on; a negative one is kept as 1
        // so that the return of read_parameters never reads as a failed open.
        const int v = number_value(rest);
        s.bloqst = v < 0 ? 1 : v;
    }
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 255;
}

int pair_value(std::string_view hex, size_t i) {
    return hex_value(hex[i]) * 16 + hex_value(hex[i + 1]);
}

// Key byte at the next position of the cycle: the key's characters, then a zero byte.
int next_key_byte(std::string_view key, size_t& position) {
    position = (position + 1) % (key.size() + 1);
    return position < key.size() ? static_cast<unsigned char>(key[position]) : 0;
}

}  // namespace

Settings g_settings = default_settings();

std::string secret_setting(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
}

void reset_settings() { g_settings = default_settings(); }

void derive_settings(Settings& s) {
    s.nkelvos = std::min(s.nkelvos, 1000);
    s.nconbd = std::min(s.nconbd, 1000);
    // Not in the file's own rules: below 1 the slot table or the context pool
    // would be empty (or of negative size), so at least one of each is kept.
    s.nkelvos = std::max(s.nkelvos, 1);
    s.nconbd = std::max(s.nconbd, 1);

    s.max_terminals = s.nkelvos;
    // 10 spare slots for every started block of 50 terminals.
    s.table_size = s.max_terminals + 10 * ((s.max_terminals + 49) / 50);
    s.context_count = s.nconbd;
    s.dedicated_contexts = s.context_count >= s.max_terminals;
    if (s.dedicated_contexts) s.context_count = s.table_size;
}

std::vector<SourceNetwork> parse_source_networks(std::string_view text, std::vector<std::string>& warnings) {
    std::vector<SourceNetwork> out;
    while (!text.empty()) {
        const size_t comma = text.find(',');
        const std::string_view entry = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        if (entry.empty()) continue;
        const size_t slash = entry.find('/');
        const std::string address(entry.substr(0, slash));
        const std::string_view bits = slash == std::string_view::npos ? "32" : entry.substr(slash + 1);
        bool ok = !bits.empty() && bits.size() <= 2 && bits.find_first_not_of("0123456789") == std::string_view::npos &&
                  to_int(bits) <= 32;
        in_addr parsed{};
        ok = ok && inet_pton(AF_INET, address.c_str(), &parsed) == 1;
        if (!ok) {
            warnings.push_back("AVISO: Param.txt: IPNAT " + printable(entry) +
                               " nao e um endereco nem uma rede (a.b.c.d ou a.b.c.d/n), ignorado");
            continue;
        }
        const int n = to_int(bits);
        const uint32_t mask = n == 0 ? 0 : ~uint32_t{0} << (32 - n);
        out.push_back({ntohl(parsed.s_addr) & mask, mask});
    }
    return out;
}

bool in_source_networks(const std::vector<SourceNetwork>& networks, uint32_t address) {
    return std::any_of(networks.begin(), networks.end(),
                       [address](const SourceNetwork& n) { return (address & n.mask) == n.network; });
}

std::string normalise_ipsca(std::string_view value) {
    std::string out;
    size_t start = 0;
    for (;;) {
        const size_t dot = value.find('.', start);
        const std::string_view group =
            value.substr(start, dot == std::string_view::npos ? dot : dot - start).substr(0, 3);
        if (start > 0) out += '.';
        out.append(3 - group.size(), '0');
        out += group;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    out.resize(15, '0');  // cut to 15, or padded at the end
    return out;
}

int read_parameters(const std::string& path) {
    FILE* f = open_shared(path);
    if (f == nullptr) {
        log_line(-1, "ERRO: Problemas em parametros !!! ");
        return -1;
    }
    Settings& s = g_settings;
    s.param_warnings.clear();
    std::string line, key;
    std::string_view rest;
    for (int number = 1; read_whole_line(f, line); ++number) {
        if (split_line(up_to_zero(line), key, rest) && takes_whole_line(key)) {
            apply_parameter(s, key, rest);
            continue;
        }
        if (line.size() > kLineChars)
            s.param_warnings.push_back(warning(number, std::to_string(line.size()) +
                                                           " caracteres, cortada em 99 (o resto e lido como outra linha)"));
        // 99 characters at a time; each piece ends at its first zero byte.
        for (size_t at = 0; at == 0 || at < line.size(); at += kLineChars) {
            if (!split_line(up_to_zero(std::string_view(line).substr(at, kLineChars)), key, rest)) continue;
            check_parameter(s, number, key, rest);
            apply_parameter(s, key, rest);
        }
    }
    std::fclose(f);

    derive_settings(s);
    if (!s.ipsca.empty()) s.ipsca = normalise_ipsca(s.ipsca);
    s.nat_sources = parse_source_networks(s.ipnat, s.param_warnings);
    return s.bloqst;
}

int read_credentials(const std::string& path) {
    FILE* f = open_shared(path);
    if (f == nullptr) return -1;
    Settings& s = g_settings;
    const std::string key_text = descrambler_key();
    std::string line, key;
    std::string_view rest;
    int matched = 0;
    while (matched < 2 && read_line(f, line)) {
        if (!split_line(line, key, rest) || key != "USR") continue;
        const std::string name = upper(take_value(rest, true));
        // The configured names are upper-cased in place, and stay so.
        s.causu = upper(s.causu);
        std::string* password = nullptr;
        if (name == s.causu) {
            password = &s.causu_password;
        } else {
            s.usuario = upper(s.usuario);
            if (name != s.usuario) continue;
            password = &s.usuario_password;
        }
        ++matched;

        // The password must be on the very next line; anything else is skipped.
        if (!read_line(f, line)) break;
        if (!split_line(line, key, rest) || key != "SEN") continue;
        *password = descramble(take_value(rest, true), key_text);

        if (upper(s.causu) == upper(s.usuario)) {
            // One database user for both roles.
            const std::string shared = *password;
            s.causu_password = shared;
            s.usuario_password = shared;
            break;
        }
    }
    std::fclose(f);
    return 0;
}

std::string descrambler_key() {
    const char* env = std::getenv("TARVO_KEY");
    if (env != nullptr && std::strlen(env) == kKeyLength) return env;
    return kBuiltinKey;
}

// Pairs of hex digits; the first pair is the starting value. Each further pair c
// gives x = key byte ^ c, and the character x - p (or x + 255 - p when x <= p)
// to 8 bits, p being the previous pair. Non-hex digits count as 255; a trailing
// odd digit is ignored; a zero character ends the password.
std::string descramble(std::string_view hex, std::string_view key) {
    std::string out;
    if (hex.size() < 2) return out;
    int previous = pair_value(hex, 0);
    size_t position = key.size();  // before the first key character
    for (size_t i = 2; i + 1 < hex.size(); i += 2) {
        const int c = pair_value(hex, i);
        const int x = next_key_byte(key, position) ^ c;
        const int ch = (x <= previous ? x + 255 - previous : x - previous) & 0xFF;
        if (ch == 0) break;
        out.push_back(static_cast<char>(ch));
        previous = c;
    }
    return out;
}

// Inverse of descramble: picks x so that the rule above yields the character
// (x = p + ch, or p + ch - 255 when that passes 255) and writes x ^ key byte.
// A zero byte cannot be written (it would end the password) and ends the output.
std::string scramble(std::string_view password, std::string_view key, uint8_t start) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    auto put = [&out](int v) {
        out.push_back(kHex[(v >> 4) & 0xF]);
        out.push_back(kHex[v & 0xF]);
    };
    put(start);
    int previous = start;
    size_t position = key.size();
    for (const char raw : password) {
        const int ch = static_cast<unsigned char>(raw);
        if (ch == 0) break;
        const int x = previous + ch <= 255 ? previous + ch : previous + ch - 255;
        const int c = x ^ next_key_byte(key, position);
        put(c);
        previous = c;
    }
    return out;
}

}  // namespace tarvo
