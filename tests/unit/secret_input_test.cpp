// The client's name rule and its dotenv reader.
#include <gtest/gtest.h>

#include <map>

#include "cli/secret_input.hpp"

namespace qavix::cli {
namespace {

// name_problem gives an empty result for a usable name and the reason for a refused one, so a true
// value means refusal.
TEST(SecretInput, NameRule) {
    // Spaces inside a name and bytes outside ASCII pass, although the advice text below suggests a
    // narrower pattern.
    for (std::string_view good : {"A", "_x9", "API_KEY", "with space inside", "ünïcode"})
        EXPECT_FALSE(name_problem(good)) << good;
    // Refused are the empty name, a closing bracket, an equals sign, a line feed, and blanks at
    // either end.
    for (std::string_view bad : {"", "A]", "A=B", "A\nB", " A", "A ", "\tA"})
        EXPECT_TRUE(name_problem(bad)) << shown(bad);
    EXPECT_EQ(name_advice("a\nb", *name_problem("a\nb")),
              "secret name 'a\\nb' cannot be used in a $env[...] placeholder: it contains a line feed; use "
              "[A-Za-z_][A-Za-z0-9_]*");
}

TEST(SecretInput, DotenvFile) {
    const std::string text =
        "# a comment\n"
        "\n"
        "PLAIN=value\n"
        "export EXPORTED=yes\n"
        "  SPACED = padded value   # trailing comment\n"
        "HASH=a#b\n"
        "EMPTY=\n"
        "SINGLE='it''s not joined' \n"
        "SINGLE_ESC='don\\'t \\\\ $HOME \\n'\n"
        "DOUBLE=\"tab\\there \\\"q\\\" \\$x \\\\ \\q\"  # comment\n"
        "MULTI=\"line one\n"
        "line two\"\n"
        "CRLF=windows\r\n"
        "PLAIN=later wins\n"
        "export=not a prefix\n"
        "REF=\"${HOME}/x ${NOPE:-fallback}\"\n";
    // SINGLE has text after its closing quote: the whole file is refused there.
    auto r = parse_dotenv(text);
    EXPECT_EQ(r.error_line, 8u);
    EXPECT_EQ(r.error, "unexpected text after the closing quote");
    EXPECT_TRUE(r.entries.empty());

    // A vector of pairs, not a map, because the reader keeps file order and duplicates: PLAIN must
    // appear twice, first as "value" and then as "later wins".
    const std::vector<std::pair<std::string, std::string>> want = {
        {"PLAIN", "value"},
        {"EXPORTED", "yes"},
        {"SPACED", "padded value"},
        {"HASH", "a#b"},
        {"EMPTY", ""},
        {"SINGLE_ESC", "don't \\ $HOME \\n"},
        {"DOUBLE", "tab\there \"q\" $x \\ \\q"},
        {"MULTI", "line one\nline two"},
        {"CRLF", "windows"},
        {"PLAIN", "later wins"},
        {"export", "not a prefix"},
        {"REF", "${HOME}/x ${NOPE:-fallback}"},  // as written: only exec --env-file fills them in
    };
    auto fixed = text;
    // The SINGLE line is 27 characters long, counting the blank after its closing quote and the
    // line feed. Removing exactly that leaves the other lines whole, so the second parse reaches
    // the end.
    fixed.replace(fixed.find("SINGLE='it''s not joined' \n"), 27, "");
    r = parse_dotenv(fixed);
    ASSERT_EQ(r.error_line, 0u) << r.error << " at line " << r.error_line;
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& e : r.entries) got.emplace_back(e.name, e.value);
    EXPECT_EQ(got, want);
}

TEST(SecretInput, DotenvSkipsAByteOrderMark) {
    // The literal is split after the mark because a hex escape takes in every hex digit that
    // follows, and the B of BOMKEY is one.
    auto r = parse_dotenv("\xef\xbb\xbf" "BOMKEY=v1\nNEXT=v2\n");
    ASSERT_EQ(r.error_line, 0u) << r.error;
    ASSERT_EQ(r.entries.size(), 2u);
    EXPECT_EQ(r.entries[0].name, "BOMKEY");
    EXPECT_EQ(r.entries[0].value, "v1");
    EXPECT_EQ(parse_dotenv("\xef\xbb\xbf").entries.size(), 0u);
}

TEST(SecretInput, DotenvErrorsNameTheirLineAndKeepNothing) {
    struct Case {
        std::string text;
        std::size_t line;
        std::string error_start;
    };
    const std::vector<Case> cases = {
        {"A=1\nB=2\nnot an assignment\n", 3, "expected NAME=VALUE"},
        {"A=1\n=empty name\n", 2, "secret name '' cannot be used"},
        {"A]=1\n", 1, "secret name 'A]' cannot be used"},
        {"A=1\nB=\"open\nstill open\n", 2, "unterminated double-quoted value"},
        {"A='open\n", 1, "unterminated single-quoted value"},
        {"A=\"x\"\nB=\"closed\" trailing\n", 2, "unexpected text after the closing quote"},
        {"A=\"two\nlines\" junk\n", 2, "unexpected text after the closing quote"},
        // A value no command could be given: refused on its entry's first line.
        {std::string("A=1\nB=x\0y\n", 10), 2, "the value of 'B' contains a NUL byte"},
        {std::string("A=1\nB=\"x\n\0\"\n", 12), 2, "the value of 'B' contains a NUL byte"},
        {std::string("A=1\nB\0=x\n", 10), 2, "secret name 'B\\x00' cannot be used"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(shown(c.text));
        auto r = parse_dotenv(c.text);
        EXPECT_EQ(r.error_line, c.line);
        EXPECT_TRUE(r.error.starts_with(c.error_start)) << r.error;
        // Good entries ahead of the error, such as A=1, are dropped too, so a caller cannot end up
        // using half a file.
        EXPECT_TRUE(r.entries.empty());
    }
}

}  // namespace
}  // namespace qavix::cli

namespace qavix::cli {
namespace {

// exec --env-file fills in ${VAR} and ${VAR:-default}: the file's earlier
// entries first, then the caller's variables; what they bring in never names
// a secret.
TEST(SecretInput, DotenvVariablesAreFilledIn) {
    // PLAIN is there to be overridden by the file, EMPTY is set but empty, and SNEAKY and DOLLAR
    // try to bring a placeholder in through a variable.
    const std::map<std::string, std::string> caller = {
        {"HOME", "/home/me"}, {"PLAIN", "from caller"}, {"EMPTY", ""},
        {"SNEAKY", "$env[API_KEY]"}, {"DOLLAR", "a$"},
    };
    // With DOLLAR, "a$" meets the literal "env[API_KEY]" and together they would spell a
    // reference. The expected "a$$env[API_KEY]" stands for the plain text "a$env[API_KEY]".
    const struct {
        std::string line;
        std::string value;  // in the request's form: "$$env[" is the text "$env["
    } cases[] = {
        {"A=${HOME}/bin", "/home/me/bin"},
        {"A=${PLAIN}", "from caller"},
        {"PLAIN=mine\nA=${PLAIN}", "mine"},  // the file's entry wins over the caller's variable
        {"A=${MISSING}-x", "-x"},
        {"A=${MISSING:-fallback}", "fallback"},
        {"A=${EMPTY:-fallback}", "fallback"},
        {"A=${HOME:-fallback}", "/home/me"},
        {"A=${SNEAKY}", "$$env[API_KEY]"},
        {"A=${DOLLAR}env[API_KEY]", "a$$env[API_KEY]"},
        {"A=$env[API_KEY] ${HOME}", "$env[API_KEY] /home/me"},
        {"K=$env[API_KEY]\nA=${K}", "$env[API_KEY]"},  // the file's own reference stays one
        {"A=$HOME ${} ${1x", "$HOME ${} ${1x"},
        {"A='${HOME}'", "${HOME}"},  // single quotes: as written
    };
    for (const auto& c : cases) {
        auto parsed = parse_dotenv(c.line + "\n");
        ASSERT_EQ(parsed.error_line, 0u) << c.line << ": " << parsed.error;
        // The lookup tells an unset name (nullopt) from one set to an empty string; the ":-"
        // fallback is used for both.
        expand_variables(parsed.entries, [&](const std::string& name) -> std::optional<std::string> {
            auto it = caller.find(name);
            if (it == caller.end()) return std::nullopt;
            return it->second;
        });
        // Expansion changes the entries in place. A is the last line of the two-line cases, so
        // back() is the value under test.
        EXPECT_EQ(parsed.entries.back().value, c.value) << c.line;
    }
}

}  // namespace
}  // namespace qavix::cli
