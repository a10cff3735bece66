// json::parse and the writers: number kinds, repeated members, nesting,
// escaping, float text and the pretty layout.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "json/value.hpp"

namespace {

using namespace qavix;
using json::Value;

TEST(JsonParse, NumbersKeepTheirKind) {
    struct Case {
        const char* text;
        Value::Kind kind;
    };
    // The kind follows from spelling and range. A fraction or exponent gives Float even for whole
    // values such as 1e3; otherwise non-negative values up to 2^64-1 are UInt and negative ones
    // down to -2^63 are Int. "-0" is Float because an integer cannot hold the sign of zero.
    const Case cases[] = {
        {"0", Value::Kind::UInt},
        {"18446744073709551615", Value::Kind::UInt},
        {"-1", Value::Kind::Int},
        {"-9223372036854775808", Value::Kind::Int},
        {"18446744073709551616", Value::Kind::Float},  // past u64: a double, as before
        {"-9223372036854775809", Value::Kind::Float},
        {"-0", Value::Kind::Float},
        {"1.0", Value::Kind::Float},
        {"1e3", Value::Kind::Float},
    };
    for (const auto& c : cases) {
        auto v = json::parse(c.text);
        // Must stop the test here on failure, since the next line reads through the result.
        ASSERT_TRUE(v.ok()) << c.text << ": " << v.error();
        EXPECT_EQ(v->kind(), c.kind) << c.text;
    }
    EXPECT_EQ(json::parse("18446744073709551615")->as_uint(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(json::parse("-9223372036854775808")->as_int(), std::numeric_limits<std::int64_t>::min());
    EXPECT_DOUBLE_EQ(json::parse("18446744073709551616")->as_float(), 18446744073709551616.0);
    EXPECT_DOUBLE_EQ(json::parse("2.5E+2")->as_float(), 250.0);
    // Too small a number rounds to zero without an error, whereas one too large, such as 1e400, is
    // refused in the next test.
    EXPECT_DOUBLE_EQ(json::parse("1e-400")->as_float(), 0.0);
}

TEST(JsonParse, SyntaxErrorsCarryTheirPosition) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"[1] 2", "trailing characters at line 1 column 5"},
        {"1e400", "number out of range at line 1 column 5"},
        {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
        {"{\n\"a\":tru}", "expected ident at line 2 column 8"},
        {"\"a\xff\"", "invalid unicode code point at line 1 column 4"},
    };
    for (const auto& c : cases) {
        auto v = json::parse(c.text);
        ASSERT_FALSE(v.ok()) << c.text;
        EXPECT_EQ(v.error(), c.error) << c.text;
    }
}

// Unlike Reader::read_struct, which refuses a repeated member, the tree parser accepts it: the
// later value replaces the earlier one in its original position.
TEST(JsonParse, RepeatedMemberKeepsFirstPlaceAndLaterValue) {
    auto v = json::parse(R"({"a":1,"b":2,"a":3})");
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(json::to_compact(*v), R"({"a":3,"b":2})");

    // Large objects take another lookup path; same rule.
    std::string text = "{";
    // Member k<i> lands at position i, which the index checks below rely on. Each one ends in a
    // comma, so the repeated members can be appended directly.
    for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    // Repeats one member from the middle and the very last one; the size must stay 40, not become
    // 42.
    text += "\"k7\":\"late\",\"k39\":null}";
    auto big = json::parse(text);
    ASSERT_TRUE(big.ok()) << big.error();
    ASSERT_EQ(big->as_object().size(), 40u);
    EXPECT_EQ(big->as_object()[7].second.as_string(), "late");
    EXPECT_TRUE(big->as_object()[39].second.is_null());
}

TEST(JsonParse, NestingLimit) {
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(json::parse(nested(127)).ok());
    auto deep = json::parse(nested(128));
    ASSERT_FALSE(deep.ok());
    // The 128th bracket itself is refused, so 127 levels is the deepest accepted nesting.
    EXPECT_EQ(deep.error(), "recursion limit exceeded at line 1 column 128");
    // Far deeper input is refused without exhausting the stack.
    EXPECT_FALSE(json::parse(nested(100000)).ok());
}

TEST(JsonWriter, FloatsInShortestForm) {
    struct Case {
        double value;
        const char* text;
    };
    // Plain notation runs from 1e-5 up to 1e15, and an exponent is used at 1e-6 and 1e16. Whole
    // values in plain notation keep ".0", so that parsing the text gives a Float again and not a
    // UInt.
    const Case cases[] = {
        {1.0, "1.0"},          {0.1, "0.1"},           {-1.5, "-1.5"},
        {1000.0, "1000.0"},    {0.001, "0.001"},       {1e-5, "0.00001"},      {1e-6, "1e-6"},
        {0.0001, "0.0001"},    {1e15, "1000000000000000.0"}, {1e16, "1e16"},
        {1e300, "1e300"},      {-0.0, "-0.0"},         {123456789.125, "123456789.125"},
        {18446744073709551616.0, "1.8446744073709552e19"}, {1.5e-7, "1.5e-7"},
    };
    for (const auto& c : cases) EXPECT_EQ(json::format_float(c.value), c.text);
    // JSON has no spelling for NaN or infinity, so both are written as null and do not survive a
    // round trip.
    EXPECT_EQ(json::to_compact(Value(std::nan(""))), "null");
    EXPECT_EQ(json::to_compact(Value(std::numeric_limits<double>::infinity())), "null");
}

TEST(JsonWriter, CompactEscapingAndRoundTrip) {
    // The 11 bytes mix characters that need escaping with ones that don't. The two UTF-8 bytes are
    // appended apart from them and are not part of that count.
    const std::string tricky = std::string("q\"b\\s/\x01\x1f\x7f\n\t", 11) + "\xC3\xA9";
    Value v = Value::object();
    v.set("s", tricky);
    v.set("n", Value(std::int64_t{-5}));
    v.set("u", Value(std::uint64_t{18446744073709551615ull}));
    v.set("list", Value::from_strings({"a", ""}));
    const std::string text = json::to_compact(v);
    EXPECT_EQ(text, "{\"s\":\"q\\\"b\\\\s/\\u0001\\u001f\x7f\\n\\t\xC3\xA9\",\"n\":-5,"
                    "\"u\":18446744073709551615,\"list\":[\"a\",\"\"]}");
    auto back = json::parse(text);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->find("s")->as_string(), tricky);
    EXPECT_EQ(json::to_compact(*back), text);
}

// Answers are written into one buffer reserved from compact_size: a short
// estimate would make it grow and copy megabytes of output.
TEST(JsonWriter, CompactSizeBoundsTheText) {
    Value nested = Value::object();
    nested.set("deep", Value::from_strings({std::string(40, '\0'), "\"\\\b\f\n\r\t"}));
    const Value cases[] = {
        Value(std::string(1000, '\x01')),
        Value(std::string(1000, '"')),
        Value(-1.2345678901234567e-300),
        Value(std::int64_t{-9223372036854775807 - 1}),
        Value(std::uint64_t{18446744073709551615ull}),
        Value(false),
        Value(),
        Value::array(),
        nested,
    };
    for (const Value& v : cases) {
        // Text already in the buffer shows that append_compact adds to it and does not overwrite
        // it. The 6 subtracted below is the length of this prefix and must change with it.
        std::string out = "prefix";
        json::append_compact(out, v);
        EXPECT_EQ(out, "prefix" + json::to_compact(v));
        // Only a lower bound is checked: compact_size may overestimate, but must not fall short of
        // the bytes written.
        EXPECT_GE(json::compact_size(v), out.size() - 6) << out;
    }
}

TEST(JsonWriter, PrettyLayout) {
    auto v = json::parse(R"({"a":[1,{"b":null}],"e":{},"l":[],"s":"x"})");
    ASSERT_TRUE(v.ok());
    // Each level indents by two spaces, while empty objects and arrays stay on one line. No line
    // feed follows the last brace.
    EXPECT_EQ(json::to_pretty(*v),
              "{\n"
              "  \"a\": [\n"
              "    1,\n"
              "    {\n"
              "      \"b\": null\n"
              "    }\n"
              "  ],\n"
              "  \"e\": {},\n"
              "  \"l\": [],\n"
              "  \"s\": \"x\"\n"
              "}");
    EXPECT_EQ(json::to_pretty(Value::array()), "[]");
    EXPECT_EQ(json::to_pretty(Value("a")), "\"a\"");
}

}  // namespace
