// `tarvo --check` against the test cluster.
#include <gtest/gtest.h>

#include "support/site.h"

using namespace tarvo::test;

namespace {

// Runs the server binary with --check in a fresh site directory, once per CheckCase, and checks
// what it prints and returns. Each case chooses whether a parameter file is written (with its
// extra lines), and which terminal and start-up passwords go into the credentials. The test then
// expects the case's exit code and each listed line in the combined output. It also expects none
// of the four test passwords to appear anywhere, and no run message file to be left behind.
struct CheckCase {
    const char* name;
    std::string extra_params;
    std::string terminal_pw;
    std::string startup_pw;
    bool param_file;
    int exit_code;
    std::vector<std::string> printed;
};

class SettingsCheck : public ::testing::TestWithParam<CheckCase> {};

TEST_P(SettingsCheck, PrintsTheSettingsAndTriesBothLogons) {
    const CheckCase& c = GetParam();
    Site site;
    // Only with param_file set is the parameter file written; NoParameterFile leaves it absent and
    // expects "Param.txt: cannot be read" and exit 1.
    if (c.param_file) site.params(c.extra_params);
    site.credentials(c.terminal_pw, c.startup_pw);
    // Starts at -1, which equals neither expected exit code (0 or 1), so a status left unset
    // cannot pass.
    int status = -1;
    const std::string out =
        run_capture("cd '" + site.dir.path + "' && '" + std::string(TARVO_BIN) + "' --check 2>&1", &status);
    EXPECT_EQ(status, c.exit_code) << out;
    // Appending "\n" makes each expected text end a line, so "check: 1 problem(s)" is not found
    // inside a longer line that merely begins with it.
    for (const std::string& line : c.printed) EXPECT_NE(out.find(line + "\n"), std::string::npos) << line << "\n" << out;
    // No password is shown, neither the users' nor one in ACESSO.
    for (const char* secret : {"PELKAR", "VINDOR", "errada", "segredo"})
        EXPECT_EQ(out.find(secret), std::string::npos) << secret << "\n" << out;
    // Nothing was started: no message file of a run.
    EXPECT_EQ(site.message_file_name(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Configs, SettingsCheck,
    ::testing::Values(
        CheckCase{"Good", "nkelvos=200\nNCONBD=300\nTEMPOPORTAT=120\nIPSCA=10.0.0.5\nMENSKB=2048\n", "PELKAR",
                  "VINDOR", true, 0,
                  {"Param.txt: read", "user.cfg: read", "NKELVOS=200", "TEMPOPORTAT=90", "IPSCA=010.000.000.005",
                   "MENSKB=2048", "MENSDIAS=30", "EVENTOS=1", "IPNAT=127.0.0.0/8",
                   "terminals 200, slot table 240, database contexts 240 (one per slot)",
                   "logon CAUSU (start-up connections): ok", "logon YDJNLA32 (terminal connections): ok",
                   "check: ok"}},
        CheckCase{"PasswordInAcessoIsHidden", "ACESSO=postgresql://CAUSU:segredo@/tarvo?host=/nonexistent\n",
                  "PELKAR", "VINDOR", true, 1,
                  {"ACESSO=postgresql://CAUSU:***@/tarvo?host=/nonexistent", "check: 2 problem(s)"}},
        CheckCase{"BadAcesso", "ACESSO=postgresql:///tarvo?host=/nonexistent\n", "PELKAR", "VINDOR", true, 1,
                  {"ACESSO=postgresql:///tarvo?host=/nonexistent", "check: 2 problem(s)"}},
        CheckCase{"BadTerminalPassword", "", "errada", "VINDOR", true, 1,
                  {"logon CAUSU (start-up connections): ok", "check: 1 problem(s)"}},
        CheckCase{"BadStartupPassword", "", "PELKAR", "errada", true, 1,
                  {"logon YDJNLA32 (terminal connections): ok", "check: 1 problem(s)"}},
        // What the server would take otherwise than written is shown and is a problem.
        CheckCase{"ValuesNotTakenAsWritten", "NCONBD=abc\nNKELVO=50\n", "PELKAR", "VINDOR", true, 1,
                  {"NCONBD=abc nao e um numero, lido como 0", "chave desconhecida \"NKELVO\", linha ignorada",
                   "check: 2 problem(s)"}},
        CheckCase{"NoParameterFile", "", "PELKAR", "VINDOR", false, 1, {"Param.txt: cannot be read"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
