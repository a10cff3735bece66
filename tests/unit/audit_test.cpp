/*
 * Exercises the audit module from the text helpers up to the file on disk. The scrubbing, time and
 * name tests call functions that turn one value into another, and the record tests check what
 * build puts into an event and how to_json_line writes it. The last test is different: it changes
 * environment variables and installs the logger for the whole process, so its steps depend on
 * their order. There, events pass through record into a dated file whose lines are linked by
 * hashes, while a captured diagnostic log shows what is reported outside that file.
 */
#include "audit/audit.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "platform/crypto.hpp"
#include "util/log.hpp"

namespace fs = std::filesystem;
using namespace qavix;
using namespace qavix::audit;

namespace {

// A count of zero or less gives an empty string.
std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

}  // namespace

// Most rules are pinned from both sides of their limit: a quoted text goes at 20 characters, a
// bare base64 run at 44, and hexadecimal after 0x at 20 digits, while 19, 43 and 19 are left
// alone. A quoted match is put back in double quotes even if it was written in single ones.
TEST(AuditScrub, Patterns) {
    struct Case {
        std::string input, expected;
    };
    // At two bytes a character, a byte count would reach 20 after ten characters. The 19-character
    // text is 38 bytes long and must still be kept, which only a count of characters allows.
    const std::string e20 = repeat("\xc3\xa9", 20);  // 20 characters, 40 bytes
    const std::string e19 = repeat("\xc3\xa9", 19);
    // Some rows fix which rule wins. Sixty-four hexadecimal digits without 0x get the base64
    // marker, since each digit is also a base64 character, and a 50-letter run inside quotes gets
    // the plain marker of the quote rule. An opening quote that is never closed redacts nothing by
    // itself.
    const Case cases[] = {
        {"echo 'abcdefghijklmnopqrstuvwxyz'", "echo \"[REDACTED]\""},
        {"echo \"abcdefghijklmnopqrs\"", "echo \"abcdefghijklmnopqrs\""},       // 19 characters stay
        {"echo \"abcdefghijklmnopqrst\" x", "echo \"[REDACTED]\" x"},          // 20 go
        {"'" + e20 + "'", "\"[REDACTED]\""},                                   // characters, not bytes
        {"'" + e19 + "'", "'" + e19 + "'"},
        {"say 'short' \"abcdefghijklmnopqrstu\"", "say 'short' \"[REDACTED]\""},  // closing quote opens the next try
        {"'abcdefghijklmnopqrstuvwxyz\" and 'tail", "\"[REDACTED]\" and 'tail"},  // either quote closes
        {"echo 'abcdefghijklmnopqrstuvwxyz", "echo 'abcdefghijklmnopqrstuvwxyz"},
        {"'a b c d e f g h i j k' 'l m n o p q r s t u v'", "\"[REDACTED]\" \"[REDACTED]\""},
        {"token " + repeat("A", 44) + " end", "token [REDACTED_B64] end"},
        {"token " + repeat("A", 43), "token " + repeat("A", 43)},
        {"x " + repeat("Zm9v", 20) + "+/==", "x [REDACTED_B64]"},
        {"id=0x" + repeat("a", 20), "id=[REDACTED_HEX]"},
        {"id 0x" + repeat("F", 19), "id 0x" + repeat("F", 19)},
        {"k " + repeat("0123456789abcdef", 4), "k [REDACTED_B64]"},
        {"a-0x" + repeat("1", 20) + "-b", "a-[REDACTED_HEX]-b"},
        {"KEY=\"" + repeat("A", 50) + "\"", "KEY=\"[REDACTED]\""},
        {"curl -H 'Authorization: Bearer $env[API_TOKEN]' https://x", "curl -H \"[REDACTED]\" https://x"},
        {"echo $env[API_KEY]", "echo $env[API_KEY]"},
    };
    for (const auto& c : cases) EXPECT_EQ(scrub_command(c.input), c.expected) << c.input;
}

TEST(AuditScrub, TruncationKeepsWholeCharacters) {
    // 166 times 3 bytes plus 2 is 500, the longest command that is kept whole.
    const std::string exactly500 = repeat("ab ", 166) + "ab";
    ASSERT_EQ(exactly500.size(), 500u);
    EXPECT_EQ(scrub_command(exactly500), exactly500);

    const std::string long_cmd = repeat("ab ", 200);
    // The 600-byte command is cut to its first 200 bytes, not to the 500 that decide whether it is
    // cut; the marker comes on top of those 200.
    EXPECT_EQ(scrub_command(long_cmd), long_cmd.substr(0, 200) + "...[truncated]");
    // One byte more, 501, is the shortest length that gets cut.
    EXPECT_EQ(scrub_command(exactly500 + "x"), exactly500.substr(0, 200) + "...[truncated]");

    // Byte 200 falls inside a two-byte character: the cut moves back before it.
    const std::string head = repeat("a ", 99) + "a";  // 199 bytes
    // The accented character takes bytes 199 and 200, counted from zero, so keeping 200 bytes
    // would leave its first byte alone. The result keeps 199 bytes instead.
    const std::string split = head + "\xc3\xa9" + std::string(400, ' ');
    EXPECT_EQ(scrub_command(split), head + "...[truncated]");

    // Scrubbing runs on the truncated text.
    const std::string secretish = "echo " + repeat("Q", 60) + std::string(500, ' ');
    // The first 200 bytes hold 5 for "echo ", 60 letters and 135 spaces, and only then does the
    // marker replace the letters. Scrubbing first would leave 519 bytes, and a cut at 200 would
    // then keep 181 spaces, so the 135 proves the order.
    EXPECT_EQ(scrub_command(secretish), "echo [REDACTED_B64]" + std::string(135, ' ') + "...[truncated]");
}

TEST(AuditTime, CalendarConversion) {
    // The rows sit on the edges where calendar arithmetic slips: the last second of a year, the
    // leap day of 2000, which is a leap year because 400 divides it, and two values one second
    // apart that step from 29 February to 1 March 2024.
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {946684799, "1999-12-31T23:59:59Z"},
        {951782400, "2000-02-29T00:00:00Z"},
        {1709251199, "2024-02-29T23:59:59Z"},
        {1709251200, "2024-03-01T00:00:00Z"},
        {1772874301, "2026-03-07T09:05:01Z"},
        {4107542400, "2100-03-01T00:00:00Z"},  // 2100 is not a leap year
    };
    for (auto [secs, text] : cases) EXPECT_EQ(iso_utc(secs), text) << secs;

    auto e = build(EventType::SessionStart, AuditResult::Success);
    // The timestamp counts milliseconds and the text stops at whole seconds, so the division drops
    // the rest: 1772874301123 becomes 1772874301, shown as 2026-03-07T09:05:01Z.
    EXPECT_EQ(e.timestamp_iso, iso_utc(e.timestamp / 1000));
    // The bound lies in November 2023 when read as milliseconds. A clock value left in seconds
    // would be about a thousand times too small and fail here.
    EXPECT_GT(e.timestamp, 1700000000000u);
}

// Compares whole lines, so the order of the keys is fixed along with their values, and a field
// that was not given must leave no key behind.
TEST(AuditRecord, JsonLineOrderAndOmission) {
    auto bare = build(EventType::DaemonStart, AuditResult::Pending);
    // Replaces the clock reading that build took, so that the expected line can be a constant.
    bare.timestamp = 1772874301123;
    bare.timestamp_iso = "2026-03-07T09:05:01Z";
    EXPECT_EQ(to_json_line(bare),
              R"({"timestamp":1772874301123,"timestamp_iso":"2026-03-07T09:05:01Z","event_type":"daemon_start","result":"pending"})");

    const std::vector<std::string> names = {"A", "B"};
    // Arguments are scrubbed one by one: the run of 50 letters is replaced inside its own element,
    // "X: " stays in front of it, and "a b" remains a single element.
    const std::vector<std::string> argv = {"curl", "-H", "X: " + repeat("A", 50), "a b"};
    // The error holds a backslash and a real newline, and the image path holds backslashes, so the
    // JSON escaping of strings is covered too. The exit code is negative to show that the sign
    // survives.
    auto full = build(EventType::CommandRun, AuditResult::Failure,
                      {.command = "echo $env[A]",
                       .error = "bad\\x\n",
                       .secret_count = 3,
                       .secret_name = "A",
                       .ttl = 60,
                       .client_id = "10.0.0.1",
                       .exit_code = -1,
                       .secret_names = names,
                       .argv = argv,
                       .client_name = "mcp:agent",
                       .client_pid = 4242,
                       .client_image = "C:\\bin\\agent.exe",
                       .no_masking = true});
    full.timestamp = bare.timestamp;
    full.timestamp_iso = bare.timestamp_iso;
    EXPECT_EQ(to_json_line(full),
              R"({"timestamp":1772874301123,"timestamp_iso":"2026-03-07T09:05:01Z","event_type":"command_run","result":"failure",)"
              R"("command":"echo $env[A]","error":"bad\\x\n","secret_count":3,"secret_name":"A","ttl":60,)"
              R"("client_id":"10.0.0.1","exit_code":-1,"secret_names":["A","B"],"argv":["curl","-H","X: [REDACTED_B64]","a b"],)"
              R"("client_name":"mcp:agent","client_pid":4242,"client_image":"C:\\bin\\agent.exe","no_masking":true})");

    // An empty list is written (nothing used), an absent one is not.
    const std::vector<std::string> none;
    // Searches for the key with its empty brackets instead of comparing the line, because the
    // timestamp here comes from the clock.
    EXPECT_NE(to_json_line(build(EventType::CommandRun, AuditResult::Success, {.secret_names = none})).find(
                  R"("secret_names":[])"),
              std::string::npos);
}

// Texts a client chose are bounded and have their control characters
// written out, so a terminal that shows the record acts on none of them.
TEST(AuditRecord, ClientTextsAreBoundedAndEscaped) {
    // A control character is written as one \xNN for each of its bytes, so U+009B becomes
    // \xc2\x9b, while printable text outside ASCII stays as it is. The limit is 128 bytes: 127
    // letters and a two-byte character make 129, so that character is dropped whole.
    const std::pair<std::string, std::string> cases[] = {
        {"mcp:claude", "mcp:claude"},
        {"mcp:\x1b]52;c;aGk=\x07", "mcp:\\x1b]52;c;aGk=\\x07"},
        {"a\nb\x7f", "a\\x0ab\\x7f"},
        {"csi\xc2\x9b" "2J", "csi\\xc2\\x9b2J"},  // C1 control U+009B
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {std::string(200, 'n'), std::string(128, 'n')},
        {std::string(127, 'n') + "\xc3\xa9", std::string(127, 'n')},  // never half a character
    };
    for (const auto& [given, kept] : cases) {
        // Looks at the event itself and not at its JSON, which shows that the text is already
        // bounded and escaped when build returns.
        EXPECT_EQ(build(EventType::ClientConnect, AuditResult::Success, {.client_name = given}).client_name, kept)
            << given;
    }
    // A long argument list keeps its first 64 arguments and counts the rest.
    std::vector<std::string> many(70, "x");
    auto e = build(EventType::CommandRun, AuditResult::Success, {.argv = many});
    // Of 70 arguments 64 stay, and one more element reports the other 6, which makes 65. The
    // assertion stops the test before back() could be used on a list of the wrong size.
    ASSERT_EQ(e.argv->size(), 65u);
    EXPECT_EQ(e.argv->back(), "...[6 more]");
}

// Decoder messages quote the input they refused, which may be a secret value;
// the record keeps the message and drops the quoted input.
TEST(AuditRecord, ErrorsLoseQuotedInput) {
    struct Case {
        std::string message, recorded;
    };
    // A double-quoted value ends at its closing quote, so an escaped quote or an ", expected"
    // inside it does not end the cut early, and a value that is never closed is dropped to the
    // end. A value in backticks is cut up to the last ", expected", since the value may contain
    // that text itself. Field names in backticks and names in single quotes are kept.
    const std::vector<Case> cases = {
        {R"(invalid type: string "VALUE", expected a map at line 1 column 40)",
         "invalid type: string, expected a map at line 1 column 40"},
        {R"(invalid value: string "a \" b, expected `x`", expected u64)", "invalid value: string, expected u64"},
        {"unknown variant `hunter2`, expected one of `store`, `clear`",
         "unknown variant, expected one of `store`, `clear`"},
        {"unknown variant `a`, expected `b`, expected `c`", "unknown variant, expected `c`"},
        {"invalid type: integer `123456`, expected a string", "invalid type: integer, expected a string"},
        {"missing field `token` at line 1 column 2", "missing field `token` at line 1 column 2"},
        {"duplicate field `ttl`", "duplicate field `ttl`"},
        {"Invalid env JSON: invalid type: string \"abc", "Invalid env JSON: invalid type: string"},
        {"Secret 'A' not found", "Secret 'A' not found"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(build(EventType::InvalidRequest, AuditResult::Failure, {.error = c.message}).error, c.recorded)
            << c.message;
    }
}

// The two spellings serve different outputs: the JSON records carry the wire name, and the
// diagnostic line checked in the logger test shows the variant name beside it.
TEST(AuditRecord, Names) {
    EXPECT_EQ(wire_name(EventType::SessionStart), "session_start");
    EXPECT_EQ(wire_name(EventType::BulkRevealChallengeCompleted), "bulk_reveal_challenge_completed");
    EXPECT_EQ(variant_name(EventType::WebauthnAuthFailure), "WebauthnAuthFailure");
    EXPECT_EQ(wire_name(EventType::InvalidRequest), "invalid_request");
    EXPECT_EQ(variant_name(EventType::InvalidRequest), "InvalidRequest");
    EXPECT_EQ(wire_name(AuditResult::Failure), "failure");
}

// The logger is installed once per process, so the whole life cycle is one test.
TEST(AuditLogger, BeforeAndAfterInstallation) {
    std::ostringstream diag;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(diag);
    // Captures the bare message without time or level, so the searches below depend on the message
    // text alone.
    sink->set_pattern("%v");
    log::get("qavix_daemon::audit")->sinks().push_back(sink);

    // The random suffix gives each run its own directory, so the line counts below cannot include
    // records from an earlier run.
    const fs::path home = fs::temp_directory_path() / ("qavix-audit-" + crypto::random_hex(6));
    fs::create_directories(home);
    setenv("HOME", home.c_str(), 1);
    setenv("QAVIX_CONFIG_DIR", (home / "elsewhere").c_str(), 1);  // does not move the audit log
    // Selects the .qavix-dev directory; the capitals show that the value is not compared by case.
    // The variables are set before the logger is installed, since its directory is found through
    // them.
    setenv("QAVIX_DEV_MODE", "TRUE", 1);

    // An event recorded before installation is reported in the diagnostic log and creates nothing
    // on disk.
    record(EventType::DaemonStart, AuditResult::Success);
    EXPECT_NE(diag.str().find("Audit event (logger not initialized)"), std::string::npos) << diag.str();
    EXPECT_FALSE(fs::exists(home / ".qavix-dev"));

    init_audit_logger();
    const fs::path dir = home / ".qavix-dev" / "audit";
    // Built only for its timestamp, which supplies the date in the file name. Building does not
    // write, so the file below holds just the two recorded events.
    const auto first = build(EventType::DaemonStart, AuditResult::Success);
    record(EventType::DaemonStart, AuditResult::Success);
    record(EventType::CommandRun, AuditResult::Success,
           {.command = "deploy --password 'correct horse battery staple'", .exit_code = 0});

    // The first ten characters of the timestamp are the UTC date, giving a name such as
    // audit-2026-03-07.jsonl.
    const fs::path file = dir / ("audit-" + first.timestamp_iso.substr(0, 10) + ".jsonl");
    ASSERT_TRUE(fs::exists(file)) << file;
    EXPECT_FALSE(fs::exists(home / "elsewhere"));
    // The directory must be open to its owner alone (0700), and the file readable and writable by
    // its owner alone (0600).
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::mask, fs::perms::owner_all);
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write);

    std::ifstream in(file);
    std::string l1, l2, l3;
    std::getline(in, l1);
    std::getline(in, l2);
    // A third line would mean that the event recorded before installation, or the one that was
    // only built, had reached the file.
    EXPECT_FALSE(std::getline(in, l3));
    // Each record names the one before it; the first names none.
    EXPECT_NE(l1.find(R"("event_type":"daemon_start","result":"success","prev":")" + std::string(kNoPrevious) + "\"}"),
              std::string::npos)
        << l1;
    // The hash covers the line as getline returns it, without its newline. A changed earlier line
    // would no longer match the value stored in the next one.
    EXPECT_NE(l2.find(R"("prev":")" + line_hash(l1) + "\"}"), std::string::npos) << l2;
    const auto at = log_position();
    ASSERT_TRUE(at.has_value());
    EXPECT_EQ(at->head, line_hash(l2));
    // The position counts bytes in the file, so the two newlines that getline removed are added
    // back.
    EXPECT_EQ(at->end, l1.size() + l2.size() + 2);
    EXPECT_NE(l2.find(R"("command":"deploy --password \"[REDACTED]\"")"), std::string::npos) << l2;

    EXPECT_NE(diag.str().find("Audit: CommandRun event_type=command_run result=success"), std::string::npos);
    EXPECT_EQ(diag.str().find("deploy"), std::string::npos);  // command text stays out of the diagnostic log

    // A second installation is ignored: events keep going to the first file.
    init_audit_logger();
    // Makes three lines in the first file; had the second installation started over or moved the
    // log, the count would differ.
    record(EventType::DaemonStop, AuditResult::Success);
    std::ifstream again(file);
    int lines = 0;
    for (std::string l; std::getline(again, l);) ++lines;
    EXPECT_EQ(lines, 3);

    unsetenv("QAVIX_CONFIG_DIR");
    unsetenv("QAVIX_DEV_MODE");
    // With an error code remove_all reports a failure instead of throwing, so a cleanup that fails
    // does not fail the test.
    std::error_code ec;
    fs::remove_all(home, ec);
}
