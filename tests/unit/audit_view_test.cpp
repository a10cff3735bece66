// How `qavix audit` shows a record: every text a client chose made safe for
// a terminal, the fields a reader looks for on one line.
#include <gtest/gtest.h>

#include <string>

#include "cli/audit_command.hpp"
#include "json/value.hpp"

namespace qavix::cli {
namespace {

TEST(AuditView, TextsReachTheTerminalEscaped) {
    const std::pair<std::string, std::string> cases[] = {
        {"echo $env[A]", "echo $env[A]"},
        {"printf '\x1b]52;c;aGk=\x07'", "printf '\\x1b]52;c;aGk=\\x07'"},  // OSC 52: set the clipboard
        {"a\r\nb\tc\x7f", "a\\x0d\\x0ab\\x09c\\x7f"},
        {"back\\slash", "back\\\\slash"},  // so an escape shown is never one typed
        {"csi \xc2\x9b" "31m", "csi \\u{9b}31m"},
        {"rtl \xe2\x80\xae" "txt.exe", "rtl \\u{202e}txt.exe"},
        {"caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x94\x91", "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x94\x91"},
        {"bad \xff\xc3", "bad \\xff\\xc3"},
    };
    for (const auto& [text, shown] : cases) EXPECT_EQ(visible(text), shown) << text;
}

TEST(AuditView, ARecordOnOneLine) {
    auto record = [](const std::string& line) { return record_line(*json::parse(line)); };
    // Everything after the local time, which depends on the time zone.
    auto tail = [](const std::string& line) { return line.substr(19); };
    EXPECT_EQ(tail(record(R"({"timestamp":1797574857034,"event_type":"command_run","result":"success",)"
                          R"("command":"curl -H \"X: $env[A]\" \u001b[2J","exit_code":7,"secret_names":["A","B"]})")),
              "  command_run      success  A,B  exit 7  curl -H \"X: $env[A]\" \\x1b[2J");
    EXPECT_EQ(tail(record(R"({"timestamp":1,"event_type":"command_error","result":"failure","command":"x",)"
                          R"("error":"Secret not found: Q","secret_names":[],"client_name":"mcp:\u0007bot"})")),
              "  command_error    failure  -  by mcp:\\x07bot  x  (Secret not found: Q)");
    EXPECT_EQ(tail(record(R"({"timestamp":1,"event_type":"from_the_future","result":"success"})")),
              "  from_the_future (unknown event)  success");
    EXPECT_EQ(record(R"({"event_type":"secret_list"})"), "(no time)            secret_list      ?      ");
}

}  // namespace
}  // namespace qavix::cli
