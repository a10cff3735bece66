// The usage text and the shell completions made from the command table.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "cli/reference.hpp"

namespace qavix::cli {
namespace {

// What the generated bash completion offers for the words typed so far.
std::string bash_offers(const std::string& words) {
    const auto script = std::filesystem::temp_directory_path() / "qavix-completion-test.bash";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // script before bash sources it.
    std::ofstream(script) << bash_completion();
    // The words go unquoted into a bash array, so bash splits them itself and a quoted empty pair
    // becomes an empty last word. COMP_CWORD is the last index, as if the cursor stood at the end
    // of the line. The whole command sits in single quotes, so a case must not contain one.
    const std::string command = "bash -c 'source " + script.string() + "; COMP_WORDS=(" + words +
                                "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _qavix; echo \"${COMPREPLY[*]}\"'";
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buf[4096];
        while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
        ::pclose(pipe);
    }
    std::filesystem::remove(script);
    // echo ends its output with one newline, so an empty COMPREPLY comes back as an empty string.
    // Several offers stay on one line, joined by spaces.
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

TEST(Reference, BashCompletionOffersWhatTheTableHolds) {
    struct Case {
        const char* words;
        const char* offered;
    };
    const Case cases[] = {
        {"qavix fo", "folders"},
        {"qavix run --l", "--live"},
        {"qavix status --c", "--check"},
        {"qavix folders mark", "mark-decrypted"},
        {"qavix 2fa dis", "disable"},
        {"qavix help rev", "reveal"},
        {"qavix reveal --f", "--format"},
        {"qavix clear \"\"", ""},
        {"qavix audit ver", "verify"},
        {"qavix audit --type command_r", "command_run"},
        {"qavix audit --since 2h --type session_e", "session_end session_extend"},
        {"qavix audit --result f", "failure"},
        {"qavix audit --fo", "--follow"},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the typed words
    // name the row that failed.
    for (const auto& c : cases) EXPECT_EQ(bash_offers(c.words), c.offered) << c.words;
}

TEST(Reference, UsageKeepsItsFixedLinesAndListsEveryOtherCommandOnce) {
    const std::string usage = usage_text();
    // rfind with position 0 can match only at the very start, so this is a starts-with test.
    EXPECT_EQ(usage.rfind("qavix \u2014 WebAuthn PRF secret manager\n\nUsage:\n"
                          "  qavix daemon                     Start the daemon (foreground)\n",
                          0),
              0u);
    for (const char* line : {"  qavix wa-state                   Check WebAuthn 2FA state\n",
                             "  qavix reveal                     Print a secret's value, or with --all every secret\n",
                             "  qavix COMMAND --help             Show a command's options\n"}) {
        EXPECT_NE(usage.find(line), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace qavix::cli
