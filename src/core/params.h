// Process-wide settings read once at start-up from "Param.txt" and "user.cfg".
// Written only by the main thread before any other thread exists; read-only afterwards.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace tarvo {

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

// "10.0.0.5" -> "010.000.000.005"
std::string normalise_ipsca(std::string_view value);

// The descrambler key (95 characters), from TARVO_KEY or its built-in default.
std::string descrambler_key();

// user.cfg password codec. descramble() reads hex digit pairs; scramble() is
// its inverse, starting from the given first value.
std::string descramble(std::string_view hex, std::string_view key);
std::string scramble(std::string_view password, std::string_view key, uint8_t start);

}  // namespace tarvo
