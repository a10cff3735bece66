// The Windows layer: pipe names, command lines for cmd and for programs,
// child processes, owner-only files and folders, the pipe's DACL.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>

#include "platform/hardening.hpp"
#include "platform/platform.hpp"
#include "platform/process.hpp"
#include "platform/private_files.hpp"
#include "platform/windows/process_util.hpp"
#include "platform/windows/win_util.hpp"
#include "runner/runner.hpp"
#include "win_test_support.hpp"

namespace {

using namespace qavix;
namespace asio = boost::asio;
namespace win = platform::win;
namespace fs = std::filesystem;

template <class T>
asio::awaitable<void> store_result(asio::awaitable<T> task, std::optional<T>& out) {
    out.emplace(co_await std::move(task));
}

template <class T>
T run_async(asio::awaitable<T> task) {
    asio::io_context io;
    std::optional<T> out;
    asio::co_spawn(io, store_result(std::move(task), out), asio::detached);
    io.run();
    return std::move(*out);
}

// The DACL of a security descriptor that a call returned, in SDDL; frees it.
std::string dacl_text(DWORD rc, PSECURITY_DESCRIPTOR sd) {
    if (rc != ERROR_SUCCESS) return "<unreadable>";
    wchar_t* text = nullptr;
    std::string out = "<unconvertible>";
    if (ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                             nullptr)) {
        out = win::narrow(text);
        LocalFree(text);
    }
    LocalFree(sd);
    return out;
}

std::string dacl_of_file(const fs::path& p) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    const DWORD rc = GetNamedSecurityInfoW(p.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                           nullptr, nullptr, &sd);
    return dacl_text(rc, sd);
}

// The DACL of a kernel object (a process, a pipe).
std::string dacl_of_object(HANDLE object) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    const DWORD rc =
        GetSecurityInfo(object, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr, &sd);
    return dacl_text(rc, sd);
}

TEST(WindowsPlatform, PipeNames) {
    struct Case {
        std::optional<std::string> pipe_name, user;
        std::string path;
    } cases[] = {
        {std::nullopt, "alice", "\\\\.\\pipe\\qavix-alice"},
        {std::nullopt, std::nullopt, "\\\\.\\pipe\\qavix-default"},
        {"\\\\.\\pipe\\other", "alice", "\\\\.\\pipe\\other"},
        {"other", "alice", "\\\\.\\pipe\\other"},
        {"", "alice", "\\\\.\\pipe\\"},
        {"\\\\.\\pip", std::nullopt, "\\\\.\\pipe\\\\\\.\\pip"},
    };
    const auto old_pipe = platform::env("QAVIX_PIPE_NAME");
    const auto old_user = platform::env("USERNAME");
    for (const auto& c : cases) {
        wintest::set_env("QAVIX_PIPE_NAME", c.pipe_name);
        wintest::set_env("USERNAME", c.user);
        auto path = platform::endpoint_path();
        ASSERT_TRUE(path);
        EXPECT_EQ(*path, c.path);
    }
    wintest::set_env("QAVIX_PIPE_NAME", old_pipe);
    wintest::set_env("USERNAME", old_user);
}

TEST(WindowsPlatform, CommandLines) {
    struct Case {
        std::vector<std::string> argv;
        std::string line;
    } cases[] = {
        {{"curl", "-sf", "http://h/api/relay/x"}, "curl -sf http://h/api/relay/x"},
        {{"p", "a b", ""}, "p \"a b\" \"\""},
        {{"p", "say \"hi\""}, "p \"say \\\"hi\\\"\""},
        {{"p", "C:\\dir with space\\"}, "p \"C:\\dir with space\\\\\""},
        {{"p", "a\\\\b"}, "p a\\\\b"},
        // cmd parses its own tail: it goes in as it is, between the quotes /s drops.
        {{"cmd", "/c", "echo \"x y\" & exit 3"}, "cmd /s /c \"echo \"x y\" & exit 3\""},
        {{"cmd", "/v:off", "/c", "\"a\" b"}, "cmd /v:off /s /c \"\"a\" b\""},
    };
    for (const auto& c : cases) {
        auto line = win::command_line(c.argv);
        ASSERT_TRUE(line);
        EXPECT_EQ(win::narrow(*line), c.line);
    }
    EXPECT_FALSE(win::command_line({"cmd", "/c", std::string("echo a\0b", 8)}));

    // Each value as cmd receives it, by the quoting around its placeholder.
    struct Quoted {
        std::string text, value, line;
    } quoted[] = {
        {"V", "plain", "\"plain\""},
        {"V", "a b", "\"a b\""},
        {"V", "", "\"\""},
        {"V", "p%OS%q", "\"p\"%\"OS\"%\"q\""},
        {"V", "end\\", "\"end\\\\\""},
        {"\"a V b\"", "x&y", "\"a x&y b\""},
        {"\"V\"", "%", "\"\"%\"\""},
        {"^V", "a&b", "\"a&b\""},
        {"^\"V^\"", "a b", "^\"a b^\""},
        {"\\\"V\\\"", "a b", "\\\"\"a b\"\\\""},
        {"VV", "ab", "\"abab\""},
        {"C:\\d\\V", "x", "C:\\d\\\\\"x\""},
        {"\"x\"V", "y", "\"xy\""},
    };
    for (const auto& q : quoted) {
        const std::size_t at = q.text.find('V');
        std::vector<platform::ShellSlot> slots{{at, at + 1, 0}};
        if (q.text.find('V', at + 1) != std::string::npos) slots.push_back({at + 1, at + 2, 0});
        const std::vector<std::string_view> values{q.value};
        auto cmd = platform::shell_command(q.text, slots, values);
        ASSERT_TRUE(cmd) << cmd.error();
        ASSERT_EQ(cmd->argv.size(), 4u);
        EXPECT_EQ(cmd->argv[1], "/v:off");
        EXPECT_EQ(cmd->argv[3], q.line) << q.text << " with " << q.value;
        EXPECT_TRUE(cmd->env.empty());
    }
    // Refused: a line break or a double quote anywhere, and characters cmd
    // takes as syntax where only one of the two parsers quotes.
    const std::pair<std::string, std::string> refused[] = {
        {"V", "two\nlines"}, {"V", "x\"y"}, {"\"V\"", "\""}, {"^\"V^\"", "a&b"}, {"\\\"V\\\"", "5%"},
    };
    for (const auto& [text, value] : refused) {
        const std::size_t at = text.find('V');
        const std::vector<std::string_view> values{value};
        EXPECT_FALSE(platform::shell_command(text, {{at, at + 1, 0}}, values)) << text << " with " << value;
    }
}

asio::awaitable<Status> ignore_output(platform::OutputStream, std::string_view) { co_return Status{}; }

TEST(WindowsPlatform, ChildrenThroughCmd) {
    auto r = run_async(runner::run_command("echo out& echo err 1>&2& exit /b 3", {}, std::nullopt));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->output.substr(0, 3), "out");
    EXPECT_NE(r->output.find("\n[stderr]\nerr"), std::string::npos) << r->output;
    EXPECT_EQ(r->exit_code, 3);

    // cmd writes in the OEM code page, and in UTF-8 after chcp 65001: both come back as written,
    // except for what the OEM code page lacks (cmd has written "?" for it).
    auto oem = run_async(runner::run_command("echo caf\xC3\xA9 na\xC3\xAFve", {}, std::nullopt));
    ASSERT_TRUE(oem) << oem.error();
    EXPECT_EQ(oem->output.substr(0, 12), "caf\xC3\xA9 na\xC3\xAFve") << oem->output;
    auto utf8 = run_async(runner::run_command(
        "echo caf\xC3\xA9 & chcp 65001 >nul & echo caf\xC3\xA9 na\xC3\xAFve \xE6\x97\xA5\xE6\x9C\xAC", {}, std::nullopt));
    ASSERT_TRUE(utf8) << utf8.error();
    EXPECT_NE(utf8->output.find("caf\xC3\xA9 na\xC3\xAFve \xE6\x97\xA5\xE6\x9C\xAC"), std::string::npos) << utf8->output;
    EXPECT_EQ(utf8->output.substr(0, 5), "caf\xC3\xA9") << utf8->output;

    wintest::TempDir dir;
    auto cd = run_async(runner::run_command("cd", {}, dir.path.string()));
    ASSERT_TRUE(cd) << cd.error();
    EXPECT_NE(cd->output.find(dir.path.filename().string()), std::string::npos) << cd->output;

    platform::ChildLaunch missing_spec;
    missing_spec.argv = {"no-such-program-here"};
    auto missing = run_async(platform::run_child(missing_spec, ignore_output));
    EXPECT_FALSE(missing);
}

// A live run's output comes as text, as a whole run's does: decoded from the
// code page cmd wrote it in, and masked in that form.
TEST(WindowsPlatform, LiveOutputIsDecodedAndMasked) {
    std::string out;
    runner::ChunkSink sink = [&out](platform::OutputStream, std::string_view piece) -> asio::awaitable<Status> {
        out.append(piece);
        co_return Status{};
    };
    SecretMap accented{{"ACCENT", "cr\xC3\xA8me br\xC3\xBBl\xC3\xA9" "e"}};
    auto r = run_async(runner::run_command_streamed("echo caf\xC3\xA9 na\xC3\xAFve & echo $env[ACCENT]", accented,
                                                    std::nullopt, sink));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(out.substr(0, 12), "caf\xC3\xA9 na\xC3\xAFve") << out;
    EXPECT_NE(out.find("[REDACTED:ACCENT]"), std::string::npos) << out;
    EXPECT_EQ(out.find("cr"), std::string::npos) << out;

    // A UTF-8 sequence cut between two pieces is held back, not taken for
    // code-page text.
    platform::OutputDecoder decoder;
    std::string first, second, last;
    decoder.feed("caf\xC3", first);
    decoder.feed("\xA9 ok\r\n", second);
    decoder.finish(last);
    EXPECT_EQ(first, "caf");
    EXPECT_EQ(second, "\xC3\xA9 ok\r\n");
    EXPECT_EQ(last, "");
}

TEST(WindowsPlatform, RunnerMasksWhatCmdPrints) {
    SecretMap secrets{{"TOKEN", "tok en"}, {"P", "50%OS%off"}};
    auto r = run_async(runner::run_command("echo $env[TOKEN] & echo $env[P]", secrets, std::nullopt));
    ASSERT_TRUE(r) << r.error();
    EXPECT_NE(r->output.find("\"[REDACTED:TOKEN]\""), std::string::npos) << r->output;
    EXPECT_EQ(r->output.find("tok en"), std::string::npos) << r->output;
    // echo shows the quotes written around the value's percent signs: masked with it.
    EXPECT_NE(r->output.find("\"[REDACTED:P]\""), std::string::npos) << r->output;
    EXPECT_EQ(r->output.find("off"), std::string::npos) << r->output;

    // cmd prints in a code page, not UTF-8: a non-ASCII value is masked in
    // that form too.
    SecretMap accented{{"ACCENT", "caf\xC3\xA9 cr\xC3\xA8me"}};
    auto a = run_async(runner::run_command("echo $env[ACCENT]", accented, std::nullopt));
    ASSERT_TRUE(a) << a.error();
    EXPECT_NE(a->output.find("[REDACTED:ACCENT]"), std::string::npos) << a->output;
    EXPECT_EQ(a->output.find("caf"), std::string::npos) << a->output;
}

// The arguments argdump.exe printed, as CommandLineToArgvW ("W") or the C
// runtime ("C") split them.
std::vector<std::string> arguments_seen(const std::string& output, char how) {
    std::vector<std::string> args;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() < 2 || line[0] != how || line[1] != ' ') continue;
        std::string arg;
        for (std::size_t i = 2; i + 1 < line.size(); i += 2) {
            arg.push_back(static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16)));
        }
        args.push_back(arg);
    }
    return args;
}

// Whatever a value holds and wherever its placeholder stands, cmd takes none
// of it as syntax: the program receives exactly the value, no command in it
// runs, and echo's output shows only the marker.
TEST(WindowsPlatform, ValuesAreDataForCmd) {
    const std::string argdump = "\"" + (*platform::executable_dir() / "argdump.exe").string() + "\"";
    const std::string values[] = {
        "abc&echo INJECTED-%USERNAME%",
        "pct%USERNAME%pct",
        "pw%OS%x",
        "Secret\"Value123",
        "m\"1&2%3^4 5",
        "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC",
        "a|b<c>d(e)f^g!OS!h",
        "\"&echo INJECTED\"&\"",
        "%&echo INJECTED&%",
        "%%",
        "  lead and trail  ",
        "end\\",
        "\\\\server\\share\\",
        "q\\\"&echo INJECTED",
        "^",
        "\"",
        // Fullwidth quote and backslash: the ANSI code page's best fit makes
        // them a real " and \ for a program that reads that command line.
        "x\xEF\xBC\x82 & echo INJECTED",
        "C:\\x\xEF\xBC\xBC",
    };
    // The command around the placeholder, and what argdump receives from it.
    struct Context {
        std::string command;
        std::function<std::string(const std::string&)> expected;
        bool one_parser_quotes = false;  // after \" or ^"
    };
    const Context contexts[] = {
        {argdump + " $env[K]", [](const std::string& v) { return v; }},
        {argdump + " \"$env[K]\"", [](const std::string& v) { return v; }},
        {argdump + " \"x $env[K] y\"", [](const std::string& v) { return "x " + v + " y"; }},
        {argdump + " ^$env[K]", [](const std::string& v) { return v; }},
        {argdump + " pre$env[K]post", [](const std::string& v) { return "pre" + v + "post"; }},
        {argdump + " C:\\dir\\$env[K]", [](const std::string& v) { return "C:\\dir\\" + v; }},
        {argdump + " ^\"$env[K]^\"", [](const std::string& v) { return v; }, true},
        {argdump + " \\\"$env[K]\\\"", [](const std::string& v) { return "\"" + v + "\""; }, true},
        {argdump + " $env[K]$env[K]", [](const std::string& v) { return v + v; }},
        {"for %i in (1) do @" + argdump + " $env[K]", [](const std::string& v) { return v; }},
        {"if 1==1 (" + argdump + " $env[K])", [](const std::string& v) { return v; }},
        {"if \"$env[K]\"==\"$env[K]\" (" + argdump + " $env[K]) else (echo differs)",
         [](const std::string& v) { return v; }},
    };
    // echo prints the value as cmd passed it on: quotes stay, and the marker replaces the rest.
    const std::pair<std::string, std::string> echoes[] = {
        {"echo $env[K]", "\"[REDACTED:K]\""},
        {"echo \"$env[K]\"", "\"[REDACTED:K]\""},
        {"echo ^$env[K]", "\"[REDACTED:K]\""},
        {"echo x$env[K]y", "x\"[REDACTED:K]\"y"},
        {"echo \"a $env[K] b\"", "\"a [REDACTED:K] b\""},
    };
    for (const auto& value : values) {
        const SecretMap secrets{{"K", value}};
        const bool fullwidth = value.find("\xEF\xBC") != std::string::npos;
        const bool has_quote = value.find('"') != std::string::npos || fullwidth;
        const bool has_syntax = value.find_first_of("&|<>()^%") != std::string::npos;
        for (const auto& c : contexts) {
            auto r = run_async(runner::run_command(c.command, secrets, std::nullopt));
            if (has_quote || (c.one_parser_quotes && has_syntax)) {
                // Refused before anything starts.
                EXPECT_FALSE(r) << c.command << " with " << value << ":\n" << (r ? r->output : "");
                continue;
            }
            ASSERT_TRUE(r) << r.error();
            const std::vector<std::string> want{c.expected(value)};
            EXPECT_EQ(arguments_seen(r->output, 'W'), want) << c.command << " with " << value << ":\n" << r->output;
            EXPECT_EQ(arguments_seen(r->output, 'C'), want) << c.command << " with " << value << ":\n" << r->output;
            EXPECT_EQ(r->output.find("INJECTED"), std::string::npos) << c.command << " with " << value;
            EXPECT_EQ(r->exit_code, 0) << c.command << " with " << value << ":\n" << r->output;
        }
        for (const auto& [command, shown] : echoes) {
            auto r = run_async(runner::run_command(command, secrets, std::nullopt));
            if (has_quote) {
                ASSERT_FALSE(r);
                if (fullwidth) {
                    EXPECT_NE(r.error().find("the ANSI or OEM code page turns into \" or \\"), std::string::npos)
                        << r.error();
                } else {
                    EXPECT_EQ(r.error(), "a secret value that holds a double quote cannot be given to cmd; "
                                         "'qavix exec' gives it to a program without cmd");
                }
                continue;
            }
            ASSERT_TRUE(r) << r.error();
            std::string line = r->output.substr(0, r->output.find('\n'));
            while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
            EXPECT_EQ(line, shown) << command << " with " << value << ":\n" << r->output;
            EXPECT_EQ(r->output.find("INJECTED"), std::string::npos) << command << " with " << value;
        }
    }
}

// Every form a value can take in a program's output is masked: UTF-16 from
// programs that write wide characters (the marker in UTF-16 too), the code
// pages a program can switch to, with their best-fit letters; forms that
// are mostly "?" are not masks (they would hide unrelated text).
TEST(WindowsPlatform, EveryFormOfAValueIsMasked) {
    const std::string value = "caf\xC3\xA9 na\xC3\xAFve \xE6\x97\xA5\xE6\x9C\xAC \xCE\xA9\xCE\xBC\xCE\xAD\xCE\xB3\xCE\xB1";
    const SecretMap secrets{{"NA", value}, {"K", "s3cr3t"}};
    const runner::OutputMasker masker(secrets);
    auto in_code_page = [](UINT cp, const std::string& utf8) {
        const std::wstring w = win::widen(utf8);
        const int n = WideCharToMultiByte(cp, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
        std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
        if (n > 0) WideCharToMultiByte(cp, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
        return out;
    };
    auto utf16le = [](const std::string& utf8) {
        const std::wstring w = win::widen(utf8);
        return std::string(reinterpret_cast<const char*>(w.data()), w.size() * 2);
    };

    // cmd /u writes UTF-16LE to the pipe: the value goes, the marker comes in UTF-16LE.
    auto wide = run_async(runner::run_command("cmd /u /c echo $env[K]", secrets, std::nullopt));
    ASSERT_TRUE(wide) << wide.error();
    EXPECT_EQ(wide->output.find(utf16le("s3cr3t")), std::string::npos);
    EXPECT_NE(wide->output.find(utf16le("[REDACTED:K]")), std::string::npos);

    // Every code page a program can switch to (chcp): the form there is masked
    // where enough of it survives.
    const UINT pages[] = {437,  850,  852,  855,  857,  866,  932,  936,  949,  950,  1250, 1251,
                          1252, 1253, 1254, 1255, 1256, 1257, 1258, 65001};
    for (const UINT cp : pages) {
        const std::string form = in_code_page(cp, value);
        if (form.empty()) continue;  // a code page this system lacks
        const std::string lost(std::count(form.begin(), form.end(), '?'), '?');
        const std::string masked = runner::redact_output("[" + form + "]", masker);
        if (2 * lost.size() > win::widen(value).size()) {
            EXPECT_EQ(masked, "[" + form + "]") << "code page " << cp << ": mostly lost, not a mask";
        } else {
            EXPECT_EQ(masked, "[[REDACTED:NA]]") << "code page " << cp;
        }
    }
    // Code page 850 keeps the accents and gives best-fit letters for Greek.
    EXPECT_EQ(in_code_page(850, value).substr(0, 11), "caf\x82 na\x8Bve ");

    // A value mostly outside a code page gives no form there: "??x" would
    // mask every "??x". Nor does one shorter than four bytes.
    const SecretMap lossy{{"J", "\xE6\x97\xA5\xE6\x9C\xAC\xE4\xB8\xAD\xE6\x96\x87" "x"}, {"E", "\xC3\xA9t\xC3\xA9"}};
    EXPECT_EQ(runner::redact_output("????x ?t? \xE9t\xE9", lossy), "????x ?t? \xE9t\xE9");

    // A command line longer than cmd takes is refused before cmd, with the limit.
    auto long_command = run_async(runner::run_command("echo " + std::string(8300, 'x'), {}, std::nullopt));
    ASSERT_FALSE(long_command);
    EXPECT_NE(long_command.error().find("The command line is too long"), std::string::npos) << long_command.error();
    EXPECT_NE(long_command.error().find("8191"), std::string::npos) << long_command.error();
    const SecretMap big{{"BIG", std::string(32 * 1024, 'v')}};
    auto long_value = run_async(runner::run_command("echo $env[BIG]", big, std::nullopt));
    ASSERT_FALSE(long_value);
    EXPECT_NE(long_value.error().find("The command line is too long"), std::string::npos) << long_value.error();
    EXPECT_EQ(long_value.error().find("vvvv"), std::string::npos);

    // Output in the ANSI code page is decoded from it, as OEM output is.
    EXPECT_EQ(platform::output_text("caf\xE9 na\xEFve Stra\xDF" "e\r\n"),
              "caf\xC3\xA9 na\xC3\xAFve Stra\xC3\x9F" "e\r\n");
    EXPECT_EQ(platform::output_text("caf\x82 na\x8Bve\r\n"), "caf\xC3\xA9 na\xC3\xAFve\r\n");
}

// The process DACL gives the owner only query, wait and terminate: an
// OWNER RIGHTS entry takes away the implicit READ_CONTROL and WRITE_DAC with
// which the owner could rewrite the DACL and then read the memory.
TEST(WindowsPlatform, ProcessDaclTakesTheOwnersImplicitRights) {
    ASSERT_EQ(platform::harden_process(), std::vector<std::string>{});
    const std::string dacl = dacl_of_object(GetCurrentProcess());
    EXPECT_NE(dacl.find("(A;;0x101001;;;OW)"), std::string::npos) << dacl;

    if (wintest::under_wine()) {
        GTEST_SKIP() << "Wine ignores OWNER RIGHTS (the owner keeps WRITE_DAC there); checked on Windows only";
    }
    for (const DWORD right : {static_cast<DWORD>(WRITE_DAC), static_cast<DWORD>(READ_CONTROL),
                              static_cast<DWORD>(PROCESS_VM_READ)}) {
        HANDLE h = OpenProcess(right, FALSE, GetCurrentProcessId());
        EXPECT_EQ(h, nullptr) << "right " << right;
        if (h) CloseHandle(h);
    }
}

TEST(WindowsPlatform, CaptureAndForeground) {
    int status = -1;
    auto out = platform::run_capture({"cmd", "/c", "echo captured& exit 5"}, &status);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->substr(0, 8), "captured");
    EXPECT_EQ(status, 5);
    auto fg = platform::run_foreground({"cmd", "/c", "exit 7"});
    ASSERT_TRUE(fg) << fg.error();
    EXPECT_EQ(*fg, 7);
    EXPECT_FALSE(platform::run_foreground({"no-such-program-here"}));
}

// Windows keeps the DACL a file is created with. Wine keeps Unix modes only
// and shows them as a DACL: the user and SYSTEM, plus Everyone for what
// others may do; an owner-only DACL becomes mode 0600 (0700 for folders).
std::string owner_only_dacl(const std::string& sid, bool folder) {
    const std::string inherit = folder ? "OICI" : "";
    if (wintest::under_wine()) return "D:(A;" + inherit + ";FA;;;SY)(A;" + inherit + ";FA;;;" + sid + ")";
    return "D:P(A;" + inherit + ";FA;;;" + sid + ")";
}

TEST(WindowsPlatform, OwnerOnlyFilesAndFolders) {
    auto sid = win::user_sid_string();
    ASSERT_TRUE(sid) << sid.error();
    const std::string owner_only = owner_only_dacl(*sid, false);
    wintest::TempDir dir;

    const fs::path file = dir.path / "master.key";
    ASSERT_TRUE(platform::write_new_private_file(file, "key material"));
    EXPECT_EQ(wintest::read_file(file), "key material");
    EXPECT_EQ(dacl_of_file(file), owner_only);
    EXPECT_FALSE(platform::readable_by_others(file));
    EXPECT_FALSE(platform::write_new_private_file(file, "again"));  // never over an existing file

    const fs::path sub = dir.path / "vault";
    EXPECT_FALSE(platform::make_private_dir(sub));
    EXPECT_EQ(platform::make_private_dir(sub), std::errc::file_exists);
    EXPECT_EQ(platform::make_private_dir(dir.path / "a" / "b"), std::errc::no_such_file_or_directory);
    EXPECT_EQ(dacl_of_file(sub), owner_only_dacl(*sid, true));

    const fs::path log = dir.path / "audit.jsonl";
    for (const char* line : {"one\n", "two\n"}) {
        std::FILE* f = platform::open_private_append(log);
        ASSERT_NE(f, nullptr);
        std::fputs(line, f);
        std::fclose(f);
    }
    EXPECT_EQ(wintest::read_file(log), "one\ntwo\n");
    EXPECT_EQ(dacl_of_file(log), owner_only);

    // A file that everyone may read is seen as such.
    auto open_sa = win::SecurityAttributes::from_sddl("D:P(A;;FA;;;" + *sid + ")(A;;FR;;;WD)");
    ASSERT_TRUE(open_sa);
    const fs::path shared = dir.path / "remote-config.json";
    win::Handle h(CreateFileW(shared.c_str(), GENERIC_WRITE, 0, open_sa->get(), CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                              nullptr));
    ASSERT_TRUE(h);
    h.reset();
    EXPECT_TRUE(platform::readable_by_others(shared));
}

// Folders the daemon keeps keys in: refused when another account may change
// what they hold, not when others may only read them. Wine can show only
// what Unix modes hold (the user, SYSTEM and Everyone); the other rows are
// checked on Windows.
TEST(WindowsPlatform, FolderAccessReadsOwnerAndDacl) {
    auto sid = win::user_sid_string();
    ASSERT_TRUE(sid);
    wintest::TempDir dir;
    struct Case {
        const char* name;
        std::string sddl;  // empty: made by make_private_dir
        bool writable_by_others;
        bool windows_only;
    } cases[] = {
        {"private", "", false, false},
        {"everyone-reads", "D:P(A;OICI;FA;;;" + *sid + ")(A;OICI;FR;;;WD)", false, false},
        {"everyone-changes", "D:P(A;OICI;FA;;;" + *sid + ")(A;OICI;FA;;;WD)", true, false},
        {"everyone-adds-files", "D:P(A;;FA;;;" + *sid + ")(A;;0x2;;;WD)", true, false},
        {"no-dacl", "D:NO_ACCESS_CONTROL", true, true},
        {"system-and-admins", "D:P(A;OICI;FA;;;" + *sid + ")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", false, true},
        {"users-add-files", "D:P(A;OICI;FA;;;" + *sid + ")(A;;0x2;;;BU)", true, true},
        {"authenticated-delete-child", "D:P(A;;FA;;;" + *sid + ")(A;;0x40;;;AU)", true, true},
        {"inherit-only-for-others", "D:P(A;OICI;FA;;;" + *sid + ")(A;OICIIO;FA;;;WD)", false, true},
    };
    int windows_only = 0;
    for (const auto& c : cases) {
        if (c.windows_only && wintest::under_wine()) {
            ++windows_only;
            continue;
        }
        const fs::path p = dir.path / c.name;
        if (c.sddl.empty()) {
            ASSERT_FALSE(platform::make_private_dir(p));
        } else {
            // Set after creation: Wine would apply the umask to a DACL given at creation.
            ASSERT_TRUE(CreateDirectoryW(p.c_str(), nullptr)) << win::last_error_text();
            PSECURITY_DESCRIPTOR sd = nullptr;
            ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(win::widen(c.sddl).c_str(),
                                                                             SDDL_REVISION_1, &sd, nullptr));
            BOOL present = FALSE, defaulted = FALSE;
            PACL dacl = nullptr;
            ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
            const DWORD rc = SetNamedSecurityInfoW(const_cast<wchar_t*>(p.c_str()), SE_FILE_OBJECT,
                                                   DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                                   nullptr, nullptr, dacl, nullptr);
            LocalFree(sd);
            ASSERT_EQ(rc, static_cast<DWORD>(ERROR_SUCCESS)) << c.name;
        }
        const auto a = platform::folder_access(p);
        EXPECT_TRUE(a.exists && a.is_directory) << c.name;
        EXPECT_TRUE(a.owned_by_us) << c.name << ": owner " << a.owner << ", user " << a.user;
        EXPECT_EQ(a.writable_by_others, c.writable_by_others) << c.name << ": " << dacl_of_file(p);
    }
    if (windows_only > 0) std::cout << "[ " << windows_only << " folder DACLs that Wine cannot hold: checked on Windows only ]\n";
    EXPECT_FALSE(platform::folder_access(dir.path / "missing").exists);
    ASSERT_TRUE(platform::write_new_private_file(dir.path / "file", "x"));
    EXPECT_FALSE(platform::folder_access(dir.path / "file").is_directory);
}

TEST(WindowsPlatform, Folders) {
    auto profile = platform::profile_dir();
    ASSERT_TRUE(profile);
    EXPECT_TRUE(fs::is_directory(*profile)) << profile->string();
    EXPECT_TRUE(fs::is_directory(platform::temp_dir())) << platform::temp_dir().string();
    auto exe_dir = platform::executable_dir();
    ASSERT_TRUE(exe_dir);
    EXPECT_TRUE(fs::exists(*exe_dir / "qavix-daemon.exe"));
    EXPECT_FALSE(platform::open_browser("C:\\Windows\\System32\\calc.exe"));
}

// The pipe admits the user and the local system account only; its first
// instance holds the name against a second server.
TEST(WindowsPlatform, PipeSecurity) {
    auto sid = win::user_sid_string();
    ASSERT_TRUE(sid);
    const std::string path = "\\\\.\\pipe\\qavix-security-" + std::to_string(GetCurrentProcessId());
    asio::io_context io;
    auto listener = platform::listen_endpoint(io.get_executor(), path);
    ASSERT_TRUE(listener) << listener.error();

    win::Handle client(CreateFileW(win::widen(path).c_str(), GENERIC_READ | GENERIC_WRITE | READ_CONTROL, 0, nullptr,
                                   OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(client) << win::last_error_text();
    const std::string dacl = dacl_of_object(client.get());
    // Windows turns the generic right into the pipe's own rights at creation; Wine keeps it as given.
    const std::string all = wintest::under_wine() ? "GA" : "FA";
    EXPECT_EQ(dacl, "D:P(A;;" + all + ";;;" + *sid + ")(A;;" + all + ";;;SY)");

    if (wintest::under_wine()) {
        GTEST_SKIP() << "Wine enforces neither the pipe DACL nor FILE_FLAG_FIRST_PIPE_INSTANCE; checked on Windows only";
    }
    auto second = platform::listen_endpoint(io.get_executor(), path);
    EXPECT_FALSE(second);
    // An anonymous caller is not in the DACL.
    ASSERT_TRUE(ImpersonateAnonymousToken(GetCurrentThread()));
    HANDLE anon = CreateFileW(win::widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                              nullptr);
    DWORD err = GetLastError();
    RevertToSelf();
    if (anon != INVALID_HANDLE_VALUE) CloseHandle(anon);
    EXPECT_EQ(anon, INVALID_HANDLE_VALUE);
    EXPECT_EQ(err, static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

}  // namespace
