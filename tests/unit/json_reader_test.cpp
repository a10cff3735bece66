// The streaming reader as other decoders use it: records with named members
// or in array form, skipped members, enumerations and message texts.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

#include "json/reader.hpp"

namespace {

using namespace qavix;
using json::Reader;

struct Config {
    bool enabled = false;
    std::optional<std::string> token;
    std::uint32_t count = 0;
};

// Order matters: a name's position here is the index passed to the read_struct callback, the
// element order in array form, and the bit number in the optional mask, so the switch and mask in
// read_config must follow it.
constexpr std::array<std::string_view, 3> kFields = {"enabled", "token", "count"};

// Reads `text` as a Config; "OK" or the error text.
std::string read_config(std::string_view text, Config& c) {
    Reader r(text);
    // Bit 1 is set, so `token` may be left out: `{"count":3,"enabled":true}` is OK, while
    // `{"enabled":true}` fails on the missing `count`.
    const json::StructSpec layout{"struct Config", kFields, /*optional=*/1u << 1};
    // The `&&` lets finish() look for trailing text only after the record was read, so the first
    // error is the one reported.
    const bool ok = r.read_struct(layout, [&](std::size_t i) {
        switch (i) {
            case 0: return r.read_bool(c.enabled);
            case 1: return r.read_optional_string(c.token);
            default: return r.read_u32(c.count);
        }
    }) && r.finish();
    return ok ? "OK" : r.error_text();
}

TEST(JsonReader, RecordsWithNamedMembers) {
    struct Case {
        const char* text;
        const char* result;
    };
    // Columns are 1-based and name the last byte read. In the repeated `enabled` row, column 25 is
    // the closing quote of the second name, so the repeat is refused before its value is looked
    // at. In the missing `count` row, column 16 is the closing brace, since only there is the
    // member known to be absent.
    const Case cases[] = {
        {R"({"count":3,"enabled":true})", "OK"},
        {R"({"enabled":true,"token":null,"count":3,"extra":{"x":[1,2]}})", "OK"},
        {R"(["true",null,1])", "invalid type: string \"true\", expected a boolean at line 1 column 7"},
        {R"([true,"t",1])", "OK"},
        {R"([true,"t"])", "invalid length 2, expected struct Config with 3 elements at line 1 column 10"},
        {R"([true,"t",1,2])", "trailing characters at line 1 column 13"},
        {R"({"enabled":true})", "missing field `count` at line 1 column 16"},
        {R"({"enabled":true,"enabled":false,"count":1})", "duplicate field `enabled` at line 1 column 25"},
        {R"({"enabled":true,"count":-2})", "invalid value: integer `-2`, expected u32 at line 1 column 26"},
        {"{\"enabled\":true,\"count\":1}\n\n", "OK"},
        {"5", "invalid type: integer `5`, expected struct Config at line 1 column 1"},
    };
    for (const auto& c : cases) {
        // A new Config for each row keeps values from an earlier row out of the next one.
        Config cfg;
        EXPECT_EQ(read_config(c.text, cfg), c.result) << c.text;
    }
    Config cfg;
    ASSERT_EQ(read_config(R"({"token":"abc","enabled":true,"count":4294967295})", cfg), "OK");
    EXPECT_TRUE(cfg.enabled);
    EXPECT_EQ(cfg.token, "abc");
    EXPECT_EQ(cfg.count, 4294967295u);
}

TEST(JsonReader, SkippedMembersAreCheckedButNotLimitedUntilRead) {
    Config cfg;
    // `{"x":` takes 5 columns, so column 132 below is the 127th bracket; with the object around
    // it, that is nesting level 128. The unclosed text instead fails at 5 + 10000 = column 10005,
    // its very end, so the scan goes on past the depth limit looking for syntax errors first.
    const std::string deep(10000, '[');
    const std::string closed = deep + std::string(10000, ']');
    // Well-formed but too deep: refused at the bracket that crossed the limit.
    EXPECT_EQ(read_config("{\"x\":" + closed + ",\"enabled\":true,\"count\":1}", cfg),
              "recursion limit exceeded at line 1 column 132");
    // Malformed: the syntax error wins, wherever it is.
    EXPECT_EQ(read_config("{\"x\":" + deep, cfg), "EOF while parsing a list at line 1 column 10005");
    // Skipped strings are not decoded: a lone surrogate passes there.
    EXPECT_EQ(read_config(R"({"x":"\udc00","enabled":false,"count":0})", cfg), "OK");
}

TEST(JsonReader, UnitEnumerations) {
    constexpr std::array<std::string_view, 2> names = {"WebAuthnPrf", "Argon2id"};
    struct Case {
        const char* text;
        const char* result;
    };
    const Case cases[] = {
        {R"("Argon2id")", "OK 1"},
        {R"({"WebAuthnPrf":null})", "OK 0"},
        {R"("argon2id")", "unknown variant `argon2id`, expected `WebAuthnPrf` or `Argon2id` at line 1 column 10"},
        {R"({"Argon2id":1})", "invalid type: integer `1`, expected unit at line 1 column 13"},
        {"null", "expected value at line 1 column 1"},
    };
    for (const auto& c : cases) {
        Reader r(c.text);
        // 9 is no valid index into `names`, so a successful read that forgot to set the index
        // would show up as "OK 9".
        std::size_t index = 9;
        const bool ok = r.read_unit_enum(names, index) && r.finish();
        EXPECT_EQ(ok ? "OK " + std::to_string(index) : r.error_text(), c.result) << c.text;
    }
}

TEST(JsonReader, SignedIntegersAndStringLists) {
    Reader r(R"([-9223372036854775808, 9223372036854775807, ["a","b"]])");
    std::int64_t lo = 0, hi = 0;
    std::vector<std::string> list;
    bool first = true, has = false;
    // Walks an array by hand: look at the bracket, take a nesting level with enter(), then consume
    // the bracket. leave() gives the level back before close_array(), so the two calls must stay
    // paired.
    ASSERT_TRUE(r.peek_ws() == '[' && r.enter());
    r.eat();
    ASSERT_TRUE(r.next_element(first, has) && has && r.read_i64(lo));
    ASSERT_TRUE(r.next_element(first, has) && has && r.read_i64(hi));
    ASSERT_TRUE(r.next_element(first, has) && has && r.read_string_list(list));
    // The end of the array is a successful call with `has` set to false; a false return is kept
    // for errors.
    ASSERT_TRUE(r.next_element(first, has));
    EXPECT_FALSE(has);
    r.leave();
    EXPECT_TRUE(r.close_array(true) && r.finish());
    EXPECT_EQ(lo, INT64_MIN);
    EXPECT_EQ(hi, INT64_MAX);
    EXPECT_EQ(list, (std::vector<std::string>{"a", "b"}));

    // This is 2^63, one past INT64_MAX, although the same digits with a minus sign were accepted
    // above. Column 19 is its last digit.
    Reader big("9223372036854775808");
    std::int64_t v = 0;
    EXPECT_FALSE(big.read_i64(v));
    EXPECT_EQ(big.error_text(), "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19");
}

TEST(JsonReader, QuotedStringsInMessages) {
    EXPECT_EQ(json::debug_quoted("plain é'"), "\"plain é'\"");
    // The explicit length of 6 carries the string past its embedded NUL; built from the bare
    // literal it would end after "a".
    EXPECT_EQ(json::debug_quoted(std::string("a\0b\t\"\\", 6)), "\"a\\0b\\t\\\"\\\\\"");
    EXPECT_EQ(json::debug_quoted("\xE2\x80\x8B\xC2\xA0 \x7F"), "\"\\u{200b}\\u{a0} \\u{7f}\"");
    EXPECT_EQ(json::debug_quoted("\xF0\x9F\x98\x80"), "\"\xF0\x9F\x98\x80\"");
}

}  // namespace
