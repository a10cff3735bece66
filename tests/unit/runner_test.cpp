/*
 * Runs real shell commands through the runner and checks what the child receives, what comes back
 * masked, and how a run ends. Each coroutine is driven to its end on an io_context private to the
 * call or case, mostly through run and run_sync. Tests of substitution turn the output into hex
 * inside the command, because the runner would otherwise mask the values they need to see. Masking
 * is also tested without a process, whole and in pieces, against a slow reference written for
 * comparison. Several tests read /proc and so depend on Linux.
 */
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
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

// Puts the result in an optional owned by the caller, so that co_spawn completes with void.
// Handing T through co_spawn itself would require it to be default-constructible.
template <class T>
asio::awaitable<void> store_into(asio::awaitable<T> task, std::optional<T>& out) {
    out.emplace(co_await std::move(task));
}

// Runs one coroutine on a context of its own and returns its result. io.run() comes back when no
// work is left, so the future is ready by then and get() does not wait.
template <class T>
T run_sync(asio::awaitable<T> task) {
    asio::io_context io;
    std::optional<T> out;
    auto fut = asio::co_spawn(io, store_into(std::move(task), out), asio::use_future);
    io.run();
    // Rethrows whatever the coroutine threw. It has to come before the optional is read, which is
    // empty in that case.
    fut.get();
    return std::move(*out);
}

// The run is over before this returns, so arguments passed as temporaries outlive the coroutine
// that uses them.
qavix::Result<qavix::runner::RunResult> run(const std::string& command, const SecretMap& secrets,
                                            std::optional<std::string> dir = std::nullopt) {
    return run_sync(run_command(command, secrets, dir));
}

// Returns an empty string when the file cannot be opened, for example when a process has left
// /proc in the meantime.
std::string read_first_line(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp replaces the X characters in place, so it needs a writable buffer and not a
        // literal.
        std::string tmpl = (fs::temp_directory_path() / "qavix-runner-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() { fs::remove_all(path); }
};

TEST(Substitute, ReportsRightmostUnknownName) {
    const SecretMap secrets = {{"K", "v"}};
    // K is known while A and B are not, and of those two the one further right is reported.
    auto got = substitute_secrets("$env[A] $env[K] $env[B] x", secrets);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), "Secret not found: B");
    // The unknown name stands after a valid command, yet the run as a whole gives an error and no
    // exit code.
    auto run_result = run("touch should-not-exist; $env[A]", secrets);
    ASSERT_FALSE(run_result.ok());
    EXPECT_EQ(run_result.error(), "Secret not found: A");
}

// Two lower-case digits per byte with nothing between them, so a newline gives "0a". This is the
// form od prints once tr has removed the spaces and line breaks.
std::string hex(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    // The loop variable is unsigned so that bytes from 0x80 up give an index from 0 to 15 and not
    // a negative one.
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// What the child receives for each placement of a placeholder: the exact
// bytes, seen through od so masking does not hide them. "|" ends each word.
TEST(Substitute, EachPlacementGivesExactlyTheValue) {
    // Holds what a shell would act on in unquoted or double-quoted text: quotes, expansions,
    // backslashes, globs, repeated spaces, a newline and a trailing tab. Any second round of
    // parsing or word splitting would change it.
    const std::string q = "a 'b' \"c\" $HOME `id` $(id) \\ \\\\ * ?  x\n-n\t";
    // L holds the text of another placeholder, which must come out as it is. "A B" shows that a
    // name may contain a space, and N is a number for use in arithmetic.
    const SecretMap secrets = {{"Q", q}, {"D", "-n"}, {"E", ""}, {"N", "40"}, {"L", "$env[D]"}, {"A B", "w w"}};
    struct Case {
        std::string command;
        std::string expected;
    } cases[] = {
        {"printf '%s|' $env[Q]", q + "|"},
        {"printf '%s|' \"x $env[Q] y\"", "x " + q + " y|"},
        {"printf '%s|' 'x $env[Q] y'", "x " + q + " y|"},
        {"printf '%s|' --key=$env[Q]", "--key=" + q + "|"},
        {"printf '%s|' \"$env[Q]$env[D]\" $env[D]$env[Q] '$env[D]'$env[Q]", q + "-n|-n" + q + "|-n" + q + "|"},
        {"printf '%s|' $env[E] \"$env[E]\" '$env[E]'", "|||"},
        {"printf '%s|' $env[D]", "-n|"},
        {"X=$env[Q]; printf '%s|' \"$X\"", q + "|"},
        {"printf '%s|' \"${UNSET_QAVIX_TEST:-$env[Q]}\" ${UNSET_QAVIX_TEST:-$env[D]}", q + "|-n|"},
        {"printf '%s|' \"$(printf '%s' $env[Q])\"", q + "|"},
        {"printf '%s|' $(( $env[N] + 2 ))", "42|"},
        {"cat <<EOF\n<$env[Q]>\nEOF", "<" + q + ">\n"},
        {"cat <<-EOF\n\t$env[D] \\$HOME\n\tEOF", "-n $HOME\n"},
        {"printf '%s|' a # $env[Q]", "a|"},
        {"printf '%s|' \\$env[D] \"\\$env[D]\"", "-n|-n|"},  // the placeholder takes its escape along
        {"printf '%s|' $env[L] $env[A B]", "$env[D]|w w|"},  // a value is never scanned again
        {"printf '%s|' '$env[]' '$ENV[Q]' '$env[D]]' '$env[Q'", "$env[]|$ENV[Q]|-n]|$env[Q|"},
    };
    for (const auto& c : cases) {
        // The newline before the closing parenthesis ends a trailing comment or a here-document
        // delimiter, which would otherwise swallow it. The -v keeps od from folding repeated lines
        // into an asterisk.
        auto r = run("(" + c.command + "\n) | od -An -v -tx1 | tr -d ' \\n'", secrets);
        ASSERT_TRUE(r.ok()) << c.command << ": " << r.error();
        EXPECT_EQ(r->output, hex(c.expected)) << c.command;
        EXPECT_EQ(r->exit_code, 0) << c.command;
    }
}

// Values travel in the environment and never in the arguments, which other processes can commonly
// read from the process list. The argument vector only refers to them.
TEST(Substitute, NoValueInTheArgumentsAndQuotedHereDocumentsRefused) {
    const SecretMap secrets = {{"K", "s3cr3t-v4lue"}};
    auto cmd = substitute_secrets("curl -H \"X-Key: $env[K]\" --data $env[K]", secrets);
    ASSERT_TRUE(cmd.ok()) << cmd.error();
    for (const auto& arg : cmd->argv) EXPECT_EQ(arg.find("s3cr3t"), std::string::npos) << arg;
    ASSERT_EQ(cmd->env.size(), 1u);  // one value, used twice
    EXPECT_EQ(cmd->env[0].second, "s3cr3t-v4lue");

    // A shell expands nothing in a here-document whose delimiter is quoted. A reference to the
    // value would stay there as literal text, so the command is refused.
    auto quoted = substitute_secrets("cat <<'EOF'\n$env[K]\nEOF", secrets);
    ASSERT_FALSE(quoted.ok());
    EXPECT_EQ(quoted.error(), "a placeholder cannot stand in a here-document with a quoted delimiter");
}

// $file[NAME] stands for a path wherever it is placed, as $env[NAME] stands
// for the value: reading that path gives exactly the value. Outside a
// command, and with a name left out, it is plain text.
TEST(Substitute, FilePlaceholderGivesAPathHoldingExactlyTheValue) {
    const std::string q = "a 'b' \"c\" $HOME `id` \\ *\n-n\t";
    const SecretMap secrets = {{"Q", q}, {"D", "-n"}, {"E", ""}};
    struct Case {
        std::string command;
        std::string expected;
    } cases[] = {
        {"cat $file[Q]", q},
        {"cat \"$file[Q]\" '$file[D]' --  $file[E]", q + "-n"},
        {"X=$file[Q]; cat \"$X\"", q},
        {"cat < $file[D]; cat <<EOF\n$env[D]\nEOF", "-n-n\n"},
        {"sh -c 'cat \"$1\"' - $file[Q]", q},  // a child that inherits the descriptor opens it too
        {"printf '%s|' '$file[]' '$FILE[Q]' '$file[Q'", "$file[]|$FILE[Q]|$file[Q|"},
    };
    for (const auto& c : cases) {
        // cat opens the path and od shows the bytes read, so this compares the file's content, not
        // the path's text. An empty value must read as an empty file.
        auto r = run("(" + c.command + "\n) | od -An -v -tx1 | tr -d ' \\n'", secrets);
        ASSERT_TRUE(r.ok()) << c.command << ": " << r.error();
        EXPECT_EQ(r->output, hex(c.expected)) << c.command;
    }
    // Prints the path for Q twice without a separator, then a newline, then the path for D.
    auto path = run("printf %s $file[Q] $file[Q]; echo; printf %s $file[D]", secrets);
    ASSERT_TRUE(path.ok()) << path.error();
    EXPECT_EQ(path->output.rfind("/dev/fd/", 0), 0u) << path->output;
    // One file per name, however often it is named.
    const auto lines = path->output.find('\n');
    // `lines` is the position of the newline, so the two halves before it are the two paths for Q.
    // With /dev/fd/5 the first line has 18 characters, and each half has 9.
    EXPECT_EQ(path->output.substr(0, lines / 2), path->output.substr(lines / 2, lines / 2)) << path->output;
    EXPECT_NE(path->output.substr(lines + 1), path->output.substr(0, lines / 2)) << path->output;

    // Without files asked for, only $env[NAME] is a placeholder.
    auto plain = substitute_secrets("echo $file[NOPE] $env[D]", secrets);
    // NOPE is no known secret, but here it is plain text and causes no error. The run below does
    // ask for files, and the same name fails there.
    ASSERT_TRUE(plain.ok()) << plain.error();
    auto unknown = run("touch should-not-exist; cat $file[NOPE]", secrets);
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error(), "Secret not found: NOPE");
}

// Neither the values nor the development key reach what the command starts.
TEST(Run, ChildrenInheritNoValuesAndNoDevelopmentKey) {
    ::setenv("QAVIX_DEV_MASTER_KEY", "dev-key-for-the-test", 1);
    // DEV has the same value as the development key, so the masker doubles as a detector: if the
    // key or K's value reached the output, a marker would appear.
    const SecretMap secrets = {{"K", "s3cr3t-v4lue"}, {"DEV", "dev-key-for-the-test"}};
    // The first command uses the placeholder, so there is a value that could leak. After it come
    // the environment as `env` lists it, the raw environment of the cat process, and the shell's
    // own view of the key.
    auto r = run("true $env[K]; env; cat /proc/self/environ; printf '<%s>' \"${QAVIX_DEV_MASTER_KEY-unset}\"",
                 secrets);
    ::unsetenv("QAVIX_DEV_MASTER_KEY");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->output.find("[REDACTED:"), std::string::npos) << r->output;
    EXPECT_NE(r->output.find("<unset>"), std::string::npos);
    // A child that is handed the value explicitly does get it.
    auto passed = run("K=$env[K] sh -c 'printf %s \"$K\"'", secrets);
    ASSERT_TRUE(passed.ok()) << passed.error();
    // The marker proves that the child printed the value, since masking happens on the way back.
    EXPECT_EQ(passed->output, "[REDACTED:K]");
}

// In "abcdef" with A=abcd and B=cdef, A covers bytes 0 to 3 and B starts inside it but reaches
// further. B's marker follows A's directly, so the leftover "ef" is not shown. When two names
// share a value, the name that sorts first is used.
TEST(Redact, MaskingTable) {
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
        // Overlapping occurrences: no byte of either is shown.
        {"overlap, equal length", {{"B", "cdef"}, {"A", "abcd"}}, "abcdef", "[REDACTED:A][REDACTED:B]"},
        {"overlap, the later one longer", {{"A", "abc"}, {"B", "bcde"}}, "abcde", "[REDACTED:A][REDACTED:B]"},
        {"overlap then a separate one", {{"A", "ab"}, {"B", "bcd"}}, "abcd ab", "[REDACTED:A][REDACTED:B] [REDACTED:A]"},
        {"self overlap", {{"A", "aa"}}, "aaaaa", "[REDACTED:A][REDACTED:A][REDACTED:A]"},
        {"self overlap, even", {{"A", "aa"}}, "aaaa", "[REDACTED:A][REDACTED:A]"},
        {"one character", {{"X", "a"}}, "banana", "b[REDACTED:X]n[REDACTED:X]n[REDACTED:X]"},
        {"markers are not scanned again", {{"N", "A"}, {"R", "RED"}}, "A RED", "[REDACTED:N] [REDACTED:R]"},
        {"empty value never masks", {{"E", ""}, {"A", "x"}}, "x y", "[REDACTED:A] y"},
        {"same value under two names", {{"B", "same"}, {"A", "same"}}, "same", "[REDACTED:A]"},
        {"multibyte", {{"U", "é"}}, "café\xff", "caf[REDACTED:U]\xff"},
        {"nothing to mask", {{"A", "zzz"}}, "abc", "abc"},
        {"empty text", {{"A", "a"}}, "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(redact_output(c.text, c.secrets), c.expected) << c.what;
    }
}

// Programs that write wide characters (cmd /u, PowerShell's redirection)
// print a value in UTF-16: masked in either byte order, by a marker in the
// same encoding, and the text around it keeps its own.
TEST(Redact, Utf16FormsAndTheirMarkers) {
    auto utf16 = [](std::string_view ascii_or_utf8, bool little) {
        // Enough for the ASCII and two-byte letters used here.
        std::string out;
        for (std::size_t i = 0; i < ascii_or_utf8.size(); ++i) {
            unsigned c = static_cast<unsigned char>(ascii_or_utf8[i]);
            // Joins a two-byte UTF-8 letter into one code unit: C3 A9 gives (0x03 << 6) | 0x29 =
            // 0xE9. Little-endian output is then E9 00, big-endian 00 E9.
            if (c >= 0xC0) c = ((c & 0x1F) << 6) | (static_cast<unsigned char>(ascii_or_utf8[++i]) & 0x3F);
            const char lo = static_cast<char>(c & 0xFF), hi = static_cast<char>(c >> 8);
            out += little ? std::string{lo, hi} : std::string{hi, lo};
        }
        return out;
    };
    // The accented letter takes two bytes in UTF-8 but one unit in UTF-16, so the wide form is
    // more than the UTF-8 bytes with zeros between them.
    const SecretMap secrets = {{"K", "s3cr\xC3\xA9t"}};
    for (const bool little : {true, false}) {
        const std::string text = utf16("K=s3cr\xC3\xA9t\r\n", little);
        const std::string expected = utf16("K=[REDACTED:K]\r\n", little);
        EXPECT_EQ(redact_output(text, secrets), expected) << (little ? "LE" : "BE");
        qavix::runner::OutputMasker masker(secrets);
        std::string pieces;
        // Feeding single bytes splits every two-byte unit between calls, so the masker has to
        // carry half a unit over.
        for (char c : text) masker.feed(std::string_view(&c, 1), pieces);
        masker.finish(pieces);
        EXPECT_EQ(pieces, expected) << (little ? "LE, byte by byte" : "BE, byte by byte");
    }
    // The UTF-8 form is masked as before, in ASCII, in the same output.
    EXPECT_EQ(redact_output("s3cr\xC3\xA9t " + utf16("s3cr\xC3\xA9t", true), secrets),
              "[REDACTED:K] " + utf16("[REDACTED:K]", true));
}

// The definition, one place at a time.
std::string reference_mask(const std::string& text, const SecretMap& secrets) {
    std::vector<std::pair<std::string, std::string>> order;  // value, name
    for (const auto& [n, v] : secrets) {
        if (!v.empty()) order.emplace_back(v, n);
    }
    // Longest value first, then by name. The first match found at a position is then the one that
    // wins there, so the search can stop at it.
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
        return a.first.size() != b.first.size() ? a.first.size() > b.first.size() : a.second < b.second;
    });
    std::string out;
    std::size_t covered = 0;
    int pending = -1;
    std::size_t pending_end = 0;
    for (std::size_t p = 0; p < text.size(); ++p) {
        int best = -1;
        for (int k = 0; k < static_cast<int>(order.size()) && best < 0; ++k) {
            // compare cuts the range off at the end of the text, so a value that would run past
            // the end does not match.
            if (text.compare(p, order[k].first.size(), order[k].first) == 0) best = k;
        }
        if (best >= 0) {
            std::size_t end = p + order[best].first.size();
            if (p < covered) {
                // A match starting in covered text gets no marker yet. It is remembered only if it
                // ends beyond the covered part and beyond any match already waiting.
                if (end > covered && (pending < 0 || end > pending_end)) {
                    pending = best;
                    pending_end = end;
                }
            } else {
                out += "[REDACTED:" + order[best].second + "]";
                covered = end;
                // The new marker may already cover the end of the waiting match, which then has
                // nothing left to hide.
                if (pending >= 0 && pending_end <= covered) pending = -1;
            }
            continue;
        }
        if (p < covered) continue;
        // The covered part ends here, no value starts here, and a waiting match still reaches
        // further. It gets its marker now, and `covered` moves to its end, so that its tail is not
        // printed.
        if (pending >= 0) {
            out += "[REDACTED:" + order[pending].second + "]";
            covered = pending_end;
            pending = -1;
            continue;
        }
        out += text[p];
    }
    return out;
}

// Short values and short texts go through the byte automaton, long texts
// with values of six bytes and more through block skipping; both must agree
// with the definition, however the output is cut into pieces.
TEST(Redact, MatchesDefinitionWholeAndInPieces) {
    // A fixed seed gives the same values, texts and cuts on every run, so a reported round can be
    // repeated.
    std::mt19937 rng(12345);
    auto random_text = [&](std::size_t n, const char* alphabet, std::size_t k) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s.push_back(alphabet[rng() % k]);
        return s;
    };
    // Value lengths run from min_len to min_len + spread - 1, so {6, 4} gives 6 to 9 bytes. The
    // text is shorter than text_len and may be empty.
    struct Shape {
        std::size_t min_len, spread, text_len;
        int rounds;
    } shapes[] = {{1, 4, 60, 300}, {6, 4, 300, 300}, {3, 8, 200, 300}, {6, 4, 60000, 12}};
    for (const auto& shape : shapes) {
        for (int round = 0; round < shape.rounds; ++round) {
            SecretMap secrets;
            int count = 1 + static_cast<int>(rng() % 6);
            for (int i = 0; i < count; ++i) {
                // With only two letters, values often overlap, contain one another or are equal,
                // which are the hard cases for masking.
                secrets["S" + std::to_string(i)] = random_text(shape.min_len + rng() % shape.spread, "ab", 2);
            }
            // The brackets break up the runs of letters, and they are also characters of the
            // markers themselves.
            std::string text = random_text(rng() % shape.text_len, "ab[]", 4);
            const std::string expected = reference_mask(text, secrets);
            ASSERT_EQ(redact_output(text, secrets), expected) << "min length " << shape.min_len << " round " << round;

            qavix::runner::OutputMasker masker(secrets);
            std::string pieces;
            for (std::size_t pos = 0; pos < text.size();) {
                std::size_t n = 1 + rng() % 7;
                // Pieces are one to seven bytes long, so values are often cut. substr shortens the
                // last piece if it would pass the end.
                masker.feed(std::string_view(text).substr(pos, n), pieces);
                pos += n;
            }
            // Releases what the masker still holds back. Without it the end of the text could be
            // missing.
            masker.finish(pieces);
            ASSERT_EQ(pieces, expected) << "in pieces, min length " << shape.min_len << " round " << round;
        }
    }
}

// Only what could begin a value waits; a value never leaves in parts.
TEST(Redact, HoldsBackOnlyPossibleStarts) {
    const SecretMap secrets = {{"K", "s3cr3t"}, {"J", "jj"}};
    qavix::runner::OutputMasker masker(secrets);
    std::string out;
    // "s3" could be the start of K, so it is held back, while "hello " cannot belong to any value
    // and goes out at once.
    masker.feed("hello s3", out);
    EXPECT_EQ(out, "hello ");
    for (char c : std::string("cr3")) {
        masker.feed(std::string_view(&c, 1), out);
        EXPECT_EQ(out, "hello ");
    }
    masker.feed("t!", out);
    EXPECT_EQ(out, "hello [REDACTED:K]!");
    // The X rules out K, which releases the "s3c" that was waiting. The final "j" could begin "jj"
    // and is kept until finish shows that nothing follows.
    masker.feed(" s3cX j", out);
    EXPECT_EQ(out, "hello [REDACTED:K]! s3cX ");
    masker.finish(out);
    EXPECT_EQ(out, "hello [REDACTED:K]! s3cX j");
}

// Values long enough that the automaton's deep states leave its full table,
// and that block skipping compares long candidates.
TEST(Redact, LongValuesWithAllByteValues) {
    std::mt19937 rng(7);
    std::string big;
    for (int i = 0; i < 20000; ++i) big.push_back(static_cast<char>(rng() & 0xFF));
    // INNER lies wholly inside BIG, so a complete BIG must give one marker and no second one for
    // INNER.
    std::string inner = big.substr(9000, 50);
    std::string near_miss = big.substr(0, 8999);  // a long start of BIG, not reaching INNER
    std::string text = "<" + big + ">" + near_miss + "|" + inner + "|" + big;

    SecretMap secrets = {{"BIG", big}, {"INNER", inner}};
    std::string got = redact_output(text, secrets);
    // The comparison sits inside EXPECT_TRUE, so a mismatch does not print thousands of raw bytes.
    EXPECT_TRUE(got == "<[REDACTED:BIG]>" + near_miss + "|[REDACTED:INNER]|[REDACTED:BIG]");

    secrets["ONE"] = "\x01";  // a one-byte value takes the automaton
    // The one-byte value also matches wherever that byte happens to fall in the random text, so
    // the expected result is computed and not written out.
    EXPECT_TRUE(redact_output(text, secrets) == reference_mask(text, secrets));
}

// A process killed by a signal reports 128 plus its number, so signal 9 gives 137. Standard error
// follows standard output under a heading of its own, even when standard output is empty. The byte
// 0xFF is not valid UTF-8 and comes back as the replacement character, EF BF BD.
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
        // The wording of the interpreter's report varies, so only the exit code and the absence of
        // the value are checked for it.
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
    // The last character is the newline that pwd prints. Both paths are made canonical because the
    // temporary folder may be reached through a symbolic link.
    EXPECT_EQ(fs::canonical(r->output.substr(0, r->output.size() - 1)), fs::canonical(dir.path));

    auto missing = run("pwd", {}, (dir.path / "missing").string());
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "Failed to run command: working folder " + (dir.path / "missing").string() +
                                   ": No such file or directory (os error 2)");
}

// A program argument ends at a NUL byte: running the text cut short there
// would run another command than the one given, so it is refused.
TEST(Run, NulByteInTheCommandIsRefused) {
    TempDir dir;
    // The length is given explicitly, since a string built from the literal alone would stop at
    // the NUL and hold only "x".
    SecretMap secrets = {{"V", std::string("x\0", 2)}};
    auto r = run("echo $env[V]; touch ran", secrets, dir.path.string());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Failed to run command: Invalid argument (os error 22)");
    EXPECT_FALSE(fs::exists(dir.path / "ran"));
}

TEST(Run, ChildGetsNoInheritedDescriptorsAndNullStdin) {
    int fd = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    // dup2 leaves close-on-exec off on the new descriptor, so 100 would pass to any child unless
    // the runner sees to it.
    ASSERT_EQ(::dup2(fd, 100), 100);  // deliberately without close-on-exec
    ::close(fd);
    // $$ is the shell's own process id, so both checks look at the descriptors of the shell the
    // runner started.
    auto r = run("test -e /proc/$$/fd/100 && echo leaked || echo clean; readlink /proc/$$/fd/0", {});
    ::close(100);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->output, "clean\n/dev/null\n");
}

TEST(Run, OutputIsBoundedAndSaysSo) {
    const std::size_t limit = qavix::runner::kOutputLimit;
    SecretMap secrets = {{"S", "SECRETVALUE"}};
    // The limit falls three bytes into the value's marker; both streams share it.
    std::string command = "head -c " + std::to_string(limit - 3) +
                          " /dev/zero | tr '\\0' x; printf %s $env[S]; head -c 300000 /dev/zero | tr '\\0' y;"
                          " head -c 300000 /dev/zero >&2; exit 4";
    // Standard output writes limit - 3 bytes of x, and then the marker begins, of which only "[RE"
    // fits. Each stream then gets 300,000 more bytes, more than a pipe usually holds, so the
    // command reaches `exit 4` only if the runner keeps reading.
    auto r = run(command, secrets);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->exit_code, 4);  // the writers were drained, not cut off
    const std::string marker = "\n[output truncated: more than 8 MiB]";
    // Nothing comes after the notice: the limit was used up by standard output, so not even the
    // heading for standard error appears.
    ASSERT_EQ(r->output.size(), limit + marker.size());
    EXPECT_EQ(r->output.substr(limit), marker);
    EXPECT_EQ(r->output.substr(limit - 3, 3), "[RE");
    EXPECT_EQ(r->output.find_first_not_of('x'), limit - 3);
}

// Starts out as an error, so a run that never stores its result fails the check and is not
// mistaken for a finished one.
struct Cancelled {
    qavix::Result<qavix::runner::RunResult> result = qavix::Err("not run");
};

// The command and the secrets are taken by value, so they live in the coroutine's frame while it
// is suspended. `into` is a reference and must outlive the io_context's run.
asio::awaitable<void> run_into(std::string command, SecretMap secrets, Cancelled& into) {
    into.result = co_await run_command(command, secrets, std::nullopt);
}

// A run whose requester goes away ends the child's whole process group:
// politely first, by force when the polite request is ignored.
TEST(Run, CancellationEndsTheProcessGroup) {
    // In the first case the polite signal is enough, giving 128 + 15. In the second the shell
    // ignores TERM and the background sleep inherits that, so only signal 9 ends them, giving 128
    // + 9.
    TempDir dir;
    struct Case {
        std::string command;
        std::int32_t exit_code;
    } cases[] = {
        {"sleep 30 & echo $! > " + (dir.path / "pid").string() + "; wait", 128 + 15},
        {"trap '' TERM; sleep 30 & echo $! > " + (dir.path / "pid").string() + "; wait; wait", 128 + 9},
    };
    for (const auto& c : cases) {
        // Both cases use the same file. Left in place, the old process id would trigger the
        // cancellation before the new command had started its sleep.
        fs::remove(dir.path / "pid");
        asio::io_context io;
        asio::cancellation_signal signal;
        Cancelled out;
        asio::co_spawn(io, run_into(c.command, {}, out), asio::bind_cancellation_slot(signal.slot(), asio::detached));
        asio::steady_timer timer(io);
        // Looks every 20 ms for the process id and cancels once it is there. It is a std::function
        // so that it can hand itself to the timer again.
        std::function<void(boost::system::error_code)> poll = [&](boost::system::error_code) {
            // The shell creates the file before echo writes to it, so existence alone is not
            // enough.
            if (fs::exists(dir.path / "pid") && fs::file_size(dir.path / "pid") > 0) {
                signal.emit(asio::cancellation_type::terminal);
                return;
            }
            timer.expires_after(std::chrono::milliseconds(20));
            timer.async_wait(poll);
        };
        poll({});
        // Returns only after the run has finished and the timer has not been set again, so the
        // result is complete from here on.
        io.run();
        ASSERT_TRUE(out.result.ok()) << out.result.error();
        EXPECT_TRUE(out.result->cancelled) << c.command;
        EXPECT_EQ(out.result->exit_code, c.exit_code) << c.command;
        // The background sleep went with its group.
        const std::string pid = read_first_line(dir.path / "pid");
        bool gone = false;
        // Waits up to 100 times 20 ms, about two seconds, because the signal may take effect a
        // little after the run returns.
        for (int i = 0; i < 100 && !gone; ++i) {
            // A killed process stays in /proc as a zombie until its parent collects it, and it
            // counts as gone here. In the stat file the state letter follows the parenthesis that
            // closes the command name, hence ") Z".
            gone = !fs::exists("/proc/" + pid) ||
                   read_first_line(fs::path("/proc/" + pid) / "stat").find(") Z") != std::string::npos;
            if (!gone) ::usleep(20000);
        }
        EXPECT_TRUE(gone) << c.command;
    }
}

struct Piece {
    qavix::platform::OutputStream stream;
    std::string bytes;
};

// Holds the pieces of both streams in the order they arrived. The result starts as an error, so a
// run that never finishes is noticed.
struct Streamed {
    std::vector<Piece> pieces;
    qavix::Result<qavix::runner::StreamResult> result = qavix::Err("not run");
};

// Copies the bytes, because the view is not known to stay valid after the sink returns.
asio::awaitable<qavix::Status> keep_piece(Streamed& s, qavix::platform::OutputStream which, std::string_view bytes) {
    s.pieces.push_back({which, std::string(bytes)});
    co_return qavix::Status{};
}

// Returns an int only because run_sync keeps its result in an optional, which cannot hold void.
asio::awaitable<int> stream_into(std::string command, SecretMap secrets, Streamed& s) {
    // The lambda is an ordinary function that returns keep_piece's coroutine. The reference to `s`
    // then lives in that coroutine's own parameters and does not depend on the lambda's captures.
    qavix::runner::ChunkSink sink = [&s](qavix::platform::OutputStream which, std::string_view bytes) {
        return keep_piece(s, which, bytes);
    };
    s.result = co_await qavix::runner::run_command_streamed(command, secrets, std::nullopt, sink);
    co_return 0;
}

// Puts one stream back together from its pieces, since where the output was cut is not fixed.
std::string joined(const Streamed& s, qavix::platform::OutputStream which) {
    std::string out;
    for (const auto& p : s.pieces) {
        if (p.stream == which) out += p.bytes;
    }
    return out;
}

// Streams apart, bytes unchanged, a value written one byte at a time with
// pauses still masked and never sent in parts.
TEST(RunStreamed, MaskedPiecesKeepStreamsApartAndBytesUnchanged) {
    using qavix::platform::OutputStream;
    const SecretMap secrets = {{"K", "s3cr3t"}};
    Streamed s;
    // The value arrives in six writes with pauses between them, so the masker has to hold a
    // partial match across separate reads.
    run_sync(stream_into("for c in s 3 c r 3 t; do printf %s $c; sleep 0.05; done; printf ' \\377\\000' >&2; "
                         "printf '\\n'; exit 5",
                         secrets, s));
    ASSERT_TRUE(s.result.ok()) << s.result.error();
    EXPECT_EQ(s.result->exit_code, 5);
    EXPECT_FALSE(s.result->cancelled);
    EXPECT_EQ(joined(s, OutputStream::Out), "[REDACTED:K]\n");
    // The length of 3 keeps the final NUL in the expected string. The byte 0xFF arrives unchanged
    // here, while the collected output of run_command replaces it.
    EXPECT_EQ(joined(s, OutputStream::Err), std::string(" \xff\0", 3));
    for (const auto& p : s.pieces) {
        // Checks each piece separately, because a fragment sent early would be a leak even if the
        // joined text looked right.
        for (const char* part : {"s3", "cr", "3t"}) EXPECT_EQ(p.bytes.find(part), std::string::npos) << p.bytes;
    }
}

}  // namespace
