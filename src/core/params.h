// Process-wide settings read once at start-up from "Param.txt" and "user.cfg".
// Written only by the main thread before any other thread exists; read-only afterwards.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo {

// An IPv4 network in host byte order: an address matches when
// (address & mask) == network.
struct SourceNetwork {
    uint32_t network = 0;
    uint32_t mask = 0;
};

struct Settings {
    // Credentials. The default passwords are installation secrets: they come from
    // settings (environment) whose defaults keep the historical values.
    std::string usuario = "YDJNLA32";   // terminal database user (USUARIO)
    std::string usuario_password;       // replaced from "user.cfg"
    std::string causu = "CAUSU";        // start-up database user (CAUSU)
    std::string causu_password;         // replaced from "user.cfg"
    std::string acesso = "alias";       // connect string (ACESSO)
    std::string database = "ORACLE";    // connection name (DATABASE), labels log lines

    int bloqst = 0;
    uint8_t nsemaf = 2;
    uint8_t temposemaf = 5;
    std::string ipsca = "000.000.000.000";
    uint8_t cmdhora = 0;
    int nkelvos = 120;
    int nconbd = 120;
    int valdh = 0;
    int pendnova = 1;
    int alarme = 1;
    int digauto = 0;
    int cargadig = 0;
    int tempoantid = 0;
    int eventos = 1;
    std::string localfile;
    int tempoportat = 30;
    int portadig = 2014;
    std::string ip4dig = "127.0.0.1";
    int temposecuros = 1;
    int portatcp = 1365;                // listening TCP port
    std::string httpstatus;             // status page address (HTTPSTATUS); empty: no page
    // Peer addresses or networks from which a terminal may announce an address
    // other than its own (IPNAT: "a.b.c.d" or "a.b.c.d/n", comma-separated):
    // terminals behind address translation. Empty: a hello must announce the
    // connection's own source address.
    std::string ipnat;
    std::vector<SourceNetwork> nat_sources;  // IPNAT parsed
    // Message files. A value of 0 (or less) switches that limit off.
    int menskb = 102400;                // a new file once the current one would pass this many KB (MENSKB)
    int mensdiario = 1;                 // not 0: a new file at local midnight (MENSDIARIO)
    int menstotalmb = 2048;             // oldest files removed beyond this many MB in all (MENSTOTALMB)
    int mensdias = 30;                  // files last written more than this many days ago removed (MENSDIAS)
    int mensarqs = 1000;                // oldest files removed beyond this many files (MENSARQS)
    // Not 0: a terminal's logon takes its lease (sqllogon_terminal), so that
    // servers sharing one database hand its work to the one that holds it
    // (POSSETERM). Off by default: a database without that function would
    // fail the call at every logon.
    int posseterm = 0;
    std::string instancia;              // this instance's name (INSTANCIA); empty: the host name
    // The offset the database scrambles stored person passwords with (digit i
    // is stored as digit + i + offset). An installation secret: environment
    // TARVO_PASSWORD_OFFSET, default the reference database's 17.
    int password_offset = 17;

    // Derived after "Param.txt" is read.
    int max_terminals = 120;
    int table_size = 150;
    int context_count = 120;
    bool dedicated_contexts = false;

    // Warnings found reading "Param.txt" (unknown keys, numbers that are not
    // numbers, cut lines, unreadable IPNAT entries): logged once the message
    // file exists.
    std::vector<std::string> param_warnings;

    // Command table name and the command list query built from it.
    std::string command_table = "CP_NB";
    std::string command_query;
};

extern Settings g_settings;

// Value of environment variable `name` when set and not empty, else `fallback`.
// Used for the installation secrets: TARVO_USUARIO_PASSWORD, TARVO_CAUSU_PASSWORD.
std::string secret_setting(const char* name, const char* fallback);

// Resets g_settings to its defaults (default passwords from the environment,
// see secret_setting) and builds the command query.
void reset_settings();

// Reads the parameter file. Returns BLOQST (0 or more) or -1 when the file
// cannot be opened within about 5 seconds (then logs "ERRO: Problemas em parametros !!! ").
int read_parameters(const std::string& path = "Param.txt");

// Reads the credentials file. 0, or -1 when it cannot be opened.
int read_credentials(const std::string& path = "user.cfg");

// Computes max_terminals, table_size, context_count, dedicated_contexts from the keys.
void derive_settings(Settings& s);

// IPNAT's text -> its networks; each entry that is not an address or a
// network adds a warning and allows nothing.
std::vector<SourceNetwork> parse_source_networks(std::string_view text, std::vector<std::string>& warnings);
// Whether an IPv4 address (host byte order) is in one of the networks.
bool in_source_networks(const std::vector<SourceNetwork>& networks, uint32_t address);

// "10.0.0.5" -> "010.000.000.005"
std::string normalise_ipsca(std::string_view value);

// The descrambler key (95 characters), from TARVO_KEY or its built-in default.
std::string descrambler_key();

// user.cfg password codec. descramble() reads hex digit pairs; scramble() is
// its inverse, starting from the given first value.
std::string descramble(std::string_view hex, std::string_view key);
std::string scramble(std::string_view password, std::string_view key, uint8_t start);

}  // namespace tarvo
