#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/platform.hpp"
#include "runner/runner.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using qavix::SecretMap;
using qavix::runner::redact_output;
using qavix::runner::run_command;
using qavix::runner::substitute_secrets;

template <class T>
asio::awaitable<void> store_into(asio::awaitable<T> task, std::optional<T>& out) {
    out.emplace(co_await std::move(task));
}

template <class T>
T run_sync(asio::awaitable<T> task) {
    asio::io_context io;
    std::optional<T> out;
    auto fut = asio::co_spawn(io, store_into(std::move(task), out), asio::use_future);
    io.run();
    fut.get();
    return std::move(*out);
}

qavix::Result<qavix::runner::RunResult> run(const std::string& command, const SecretMap& secrets,
                                            std::optional<std::string> dir = std::nullopt) {
    return run_sync(run_command(command, secrets, dir));
}

struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "qavix-runner-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() { fs::remove_all(path); }
};

TEST(Substitute, PlaceholderRules) {
    const SecretMap secrets = {{"A", "v"}, {"A B", "w"}, {"B", "b"}, {"E", ""}, {"L", "$env[B]"}};
    struct Case {
        std::string command;
        std::string expected;
    } cases[] = {
        {"echo $env[A]", "echo 'v'"},
        {"echo $env[A] $env[A]", "echo 'v' 'v'"},
        {"echo $env[]", "echo $env[]"},
        {"echo $env[A", "echo $env[A"},
        {"echo $ENV[A]", "echo $ENV[A]"},
        {"echo $env[A]]", "echo 'v']"},
        {"echo $env[A B]", "echo 'w'"},
        {"echo $env[]$env[A]", "echo $env[]'v'"},
        {"echo $env[E]", "echo ''"},
        {"echo $env[L]", "echo '$env[B]'"},  // a value is never scanned again
        {"no placeholders", "no placeholders"},
    };
    for (const auto& c : cases) {
        auto got = substitute_secrets(c.command, secrets);
        ASSERT_TRUE(got.ok()) << c.command << ": " << got.error();
        EXPECT_EQ(*got, c.expected) << c.command;
    }
}

TEST(Substitute, ReportsRightmostUnknownName) {
    const SecretMap secrets = {{"K", "v"}};
    auto got = substitute_secrets("$env[A] $env[K] $env[B] x", secrets);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), "Secret not found: B");
    auto run_result = run("touch should-not-exist; $env[A]", secrets);
    ASSERT_FALSE(run_result.ok());
    EXPECT_EQ(run_result.error(), "Secret not found: A");
}

// Each value reaches the program as exactly one argument, whatever it holds.
TEST(Substitute, ValuesCannotChangeTheCommand) {
    TempDir dir;
    const std::vector<std::string> values = {
        "two words", "say \"hi\"", "it's", "'", "''", "$(touch pwned)", "`touch pwned`", "; touch pwned",
        "a\nb; touch pwned", "back\\slash\\", "$HOME", "*", "' ; touch pwned ; '", "", "-n", "%s %d",
    };
    for (const auto& v : values) {
        SecretMap secrets = {{"V", v}};
        auto cmd = substitute_secrets("printf '[%s]' $env[V]", secrets);
        ASSERT_TRUE(cmd.ok());
        auto child = run_sync(qavix::platform::run_child(qavix::platform::shell_command(*cmd), dir.path, 1 << 20));
        ASSERT_TRUE(child.ok()) << child.error();
        EXPECT_EQ(child->out, "[" + v + "]") << v;
        EXPECT_EQ(child->exit_code, 0) << v;
        EXPECT_FALSE(fs::exists(dir.path / "pwned")) << v;
    }
}

TEST(Redact, PriorityAndOverlapTable) {
    struct Case {
        const char* what;
        SecretMap secrets;
        std::string text;
        std::string expected;
    } cases[] = {
        {"plain", {{"A", "abc"}}, "xabcx abc", "x[REDACTED:A]x [REDACTED:A]"},
        {"containment: the longer value wins whole",
         {{"SHORT", "abc"}, {"LONG", "xabcx"}},
         "xabcx abc",
         "[REDACTED:LONG] [REDACTED:SHORT]"},
        {"overlap: equal length, first name wins", {{"B", "cdef"}, {"A", "abcd"}}, "abcdef", "[REDACTED:A]ef"},
        {"overlap: longer wins", {{"A", "abc"}, {"B", "bcde"}}, "abcde", "a[REDACTED:B]"},
        {"shorter masked outside the longer one", {{"A", "ab"}, {"B", "bcd"}}, "abcd ab", "a[REDACTED:B] [REDACTED:A]"},
        {"one character", {{"X", "a"}}, "banana", "b[REDACTED:X]n[REDACTED:X]n[REDACTED:X]"},
        {"markers are not scanned again", {{"N", "A"}, {"R", "RED"}}, "A RED", "[REDACTED:N] [REDACTED:R]"},
        {"empty value never masks", {{"E", ""}, {"A", "x"}}, "x y", "[REDACTED:A] y"},
        {"self overlap left to right", {{"A", "aa"}}, "aaaaa", "[REDACTED:A][REDACTED:A]a"},
        {"same value under two names", {{"B", "same"}, {"A", "same"}}, "same", "[REDACTED:A]"},
        {"multibyte", {{"U", "é"}}, "café\xff", "caf[REDACTED:U]\xff"},
        {"nothing to mask", {{"A", "zzz"}}, "abc", "abc"},
        {"empty text", {{"A", "a"}}, "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(redact_output(c.text, c.secrets), c.expected) << c.what;
    }
}

// The straightforward definition: values by priority, each claiming its
// occurrences left to right where they touch nothing claimed before.
std::string reference_redact(const std::string& text, const SecretMap& secrets) {
    std::vector<std::pair<std::string, std::string>> order;
    for (const auto& [n, v] : secrets) {
        if (!v.empty()) order.emplace_back(v, n);
    }
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    std::vector<int> owner(text.size(), -1);
    std::vector<std::pair<std::size_t, int>> starts;
    for (int k = 0; k < static_cast<int>(order.size()); ++k) {
        const auto& v = order[k].first;
        for (std::size_t p = text.find(v); p != std::string::npos; p = text.find(v, p + 1)) {
            bool free = true;
            for (std::size_t i = p; i < p + v.size(); ++i) free = free && owner[i] < 0;
            if (!free) continue;
            for (std::size_t i = p; i < p + v.size(); ++i) owner[i] = k;
            starts.emplace_back(p, k);
        }
    }
    std::sort(starts.begin(), starts.end());
    std::string out;
    std::size_t pos = 0;
    for (const auto& [p, k] : starts) {
        out += text.substr(pos, p - pos) + "[REDACTED:" + order[k].second + "]";
        pos = p + order[k].first.size();
    }
    return out + text.substr(pos);
}

// Short values go through the byte automaton, values of six bytes and more
// through block skipping; both must agree with the definition.
TEST(Redact, MatchesReferenceOnRandomOverlaps) {
    std::mt19937 rng(12345);
    auto random_text = [&](std::size_t n, const char* alphabet, std::size_t k) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s.push_back(alphabet[rng() % k]);
        return s;
    };
    struct Shape {
        std::size_t min_len, spread, text_len;
    } shapes[] = {{1, 4, 60}, {6, 4, 300}, {3, 8, 200}};
    for (const auto& shape : shapes) {
        for (int round = 0; round < 300; ++round) {
            SecretMap secrets;
            int count = 1 + static_cast<int>(rng() % 6);
            for (int i = 0; i < count; ++i) {
                secrets["S" + std::to_string(i)] = random_text(shape.min_len + rng() % shape.spread, "ab", 2);
            }
            std::string text = random_text(rng() % shape.text_len, "ab[]", 4);
            ASSERT_EQ(redact_output(text, secrets), reference_redact(text, secrets))
                << "min length " << shape.min_len << " round " << round;
        }
    }
}

// Values long enough that the automaton's deep states leave its full table,
// and that block skipping compares long candidates.
TEST(Redact, LongValuesWithAllByteValues) {
    std::mt19937 rng(7);
    std::string big;
    for (int i = 0; i < 20000; ++i) big.push_back(static_cast<char>(rng() & 0xFF));
    std::string inner = big.substr(9000, 50);
    std::string near_miss = big.substr(0, 8999);  // a long start of BIG, not reaching INNER
    std::string text = "<" + big + ">" + near_miss + "|" + inner + "|" + big;

    SecretMap secrets = {{"BIG", big}, {"INNER", inner}};
    std::string got = redact_output(text, secrets);
    EXPECT_TRUE(got == "<[REDACTED:BIG]>" + near_miss + "|[REDACTED:INNER]|[REDACTED:BIG]");

    secrets["ONE"] = "\x01";  // a one-byte value takes the automaton
    EXPECT_TRUE(redact_output(text, secrets) == reference_redact(text, secrets));
}

TEST(Run, OutputExitCodeAndStderr) {
    struct Case {
        std::string command;
        std::int32_t exit_code;
        std::string output;
    } cases[] = {
        {"printf 'token=%s\\n' $env[TOKEN]", 0, "token=[REDACTED:TOKEN]\n"},
        {"exit 3", 3, ""},
        {"printf oops >&2", 0, "\n[stderr]\noops"},
        {"printf out; printf $env[TOKEN] >&2; exit 1", 1, "out\n[stderr]\n[REDACTED:TOKEN]"},
        {"kill -9 $$", 137, ""},
        {"printf 'a\\377b'", 0, "a\xEF\xBF\xBD" "b"},
        {"definitely-not-a-command-qavix", 127, ""},  // the interpreter's own report follows
    };
    SecretMap secrets = {{"TOKEN", "s3cr3t-v4lue"}};
    for (const auto& c : cases) {
        auto r = run(c.command, secrets);
        ASSERT_TRUE(r.ok()) << c.command << ": " << r.error();
        EXPECT_EQ(r->exit_code, c.exit_code) << c.command;
        if (c.exit_code != 127) {
            EXPECT_EQ(r->output, c.output) << c.command;
        }
        EXPECT_EQ(r->output.find("s3cr3t"), std::string::npos) << c.command;
    }
}

TEST(Run, WorkingDirectory) {
    TempDir dir;
    auto r = run("pwd", {}, dir.path.string());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(fs::canonical(r->output.substr(0, r->output.size() - 1)), fs::canonical(dir.path));

    auto missing = run("pwd", {}, (dir.path / "missing").string());
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "Failed to run command: No such file or directory (os error 2)");
}

// A program argument ends at a NUL byte: running the text cut short there
// would run another command than the one given, so it is refused.
TEST(Run, NulByteInTheCommandIsRefused) {
    TempDir dir;
    SecretMap secrets = {{"V", std::string("x\0", 2)}};
    auto r = run("echo $env[V]; touch ran", secrets, dir.path.string());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Failed to run command: Invalid argument (os error 22)");
    EXPECT_FALSE(fs::exists(dir.path / "ran"));
}

TEST(Run, ChildGetsNoInheritedDescriptorsAndNullStdin) {
    int fd = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::dup2(fd, 100), 100);  // deliberately without close-on-exec
    ::close(fd);
    auto r = run("test -e /proc/$$/fd/100 && echo leaked || echo clean; readlink /proc/$$/fd/0", {});
    ::close(100);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->output, "clean\n/dev/null\n");
}

TEST(RunChild, OutputIsBoundedAndDrained) {
    auto r = run_sync(qavix::platform::run_child(
        qavix::platform::shell_command("head -c 300000 /dev/zero | tr '\\0' a; echo done >&2"), std::nullopt, 1000));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->out, std::string(1000, 'a'));
    EXPECT_EQ(r->err, "done\n");
    EXPECT_TRUE(r->truncated);
    EXPECT_EQ(r->exit_code, 0);  // the writer was drained, not cut off by a closed pipe
}

TEST(Run, CutOutputHidesPartialSecretAndSaysSo) {
    const std::size_t limit = qavix::runner::kOutputLimit;
    SecretMap secrets = {{"S", "SECRETVALUE"}};
    // The limit falls three bytes into the value.
    std::string command = "head -c " + std::to_string(limit - 3) +
                          " /dev/zero | tr '\\0' x; printf %s $env[S]; head -c 1000 /dev/zero | tr '\\0' y";
    auto r = run(command, secrets);
    ASSERT_TRUE(r.ok()) << r.error();
    const std::string marker = "\n[output truncated: more than 16 MiB]";
    ASSERT_GT(r->output.size(), marker.size());
    EXPECT_EQ(r->output.substr(r->output.size() - marker.size()), marker);
    std::string body = r->output.substr(0, r->output.size() - marker.size());
    EXPECT_EQ(body.size(), limit - 3);
    EXPECT_EQ(body.find_first_not_of('x'), std::string::npos);
}

}  // namespace
