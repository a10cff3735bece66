/*
 * Checks the base64, hexadecimal, UTF-8 and whitespace helpers, partly against a shared reference
 * table and partly against cases written here. For the table, each line is split at tabs and its
 * cells are unquoted by a small decoder of their own, so a fault in the project's JSON parser
 * cannot hide or cause a failure here. The codec result is then turned into a line of text and
 * compared with the expected cell. The remaining tests call the helpers directly and fix exact
 * error messages and edge cases.
 */
#include "util/codec.hpp"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Cells of the reference table are JSON string literals.
std::string unquote(const std::string& cell) {
    std::string out;
    // This records a failure but does not leave the function; for a shorter cell the loop does not
    // run and the result is empty.
    EXPECT_GE(cell.size(), 2u);
    // Starts after the opening quote and stops before the closing one. Adding to i instead of
    // subtracting from the size keeps an empty cell from wrapping around.
    for (std::size_t i = 1; i + 1 < cell.size(); ++i) {
        char c = cell[i];
        if (c != '\\') {
            out += c;
            continue;
        }
        char e = cell[++i];
        switch (e) {
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'u': {
                // Here i stands on the u, so the four digits begin one further on; adding 4 leaves
                // i on the last digit, and the loop steps past it.
                unsigned cp = std::stoul(cell.substr(i + 1, 4), nullptr, 16);
                i += 4;
                if (cp >= 0xd800 && cp < 0xdc00) {
                    unsigned lo = std::stoul(cell.substr(i + 3, 4), nullptr, 16);
                    i += 6;
                    cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
                }
                // Writes the code point as UTF-8, one to four bytes by its size. U+00E9 takes the
                // two-byte form: 0xc0 | 3 is 0xc3, and 0x80 | 0x29 is 0xa9.
                if (cp < 0x80) {
                    out += static_cast<char>(cp);
                } else if (cp < 0x800) {
                    out += static_cast<char>(0xc0 | (cp >> 6));
                    out += static_cast<char>(0x80 | (cp & 0x3f));
                } else if (cp < 0x10000) {
                    out += static_cast<char>(0xe0 | (cp >> 12));
                    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
                    out += static_cast<char>(0x80 | (cp & 0x3f));
                } else {
                    out += static_cast<char>(0xf0 | (cp >> 18));
                    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
                    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
                    out += static_cast<char>(0x80 | (cp & 0x3f));
                }
                break;
            }
            // A quote, a backslash and a slash stand for themselves after the backslash.
            default: out += e;
        }
    }
    return out;
}

// One table line without its first column, the group, which these tests do not use.
struct Row {
    std::string target, input, expected;
};

// Splitting by lines and tabs works because a tab or newline inside a cell is written as an
// escape. If the file cannot be opened, a failure is recorded and the list comes back empty.
std::vector<Row> load_rows() {
    std::ifstream in(std::string(QAVIX_TEST_DATA_DIR) + "/conformance/other-decoding.tsv");
    EXPECT_TRUE(in.good());
    std::vector<Row> rows;
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::vector<std::string> cells;
        std::stringstream ss(line);
        std::string cell;
        while (std::getline(ss, cell, '\t')) cells.push_back(cell);
        if (cells.size() < 4) continue;
        rows.push_back({unquote(cells[1]), unquote(cells[2]), unquote(cells[3])});
    }
    return rows;
}

// Has to produce the wording of the expected column exactly, for example "OK 3 bytes 00abff", or
// "ERR " and the message of the decoder.
std::string describe_decoded(const qavix::Result<qavix::Bytes>& r) {
    if (!r) return "ERR " + r.error();
    return "OK " + std::to_string(r->size()) + " bytes " + qavix::hex_encode(*r);
}

}  // namespace

TEST(Codec, ReferenceVectors) {
    int checked = 0;
    for (const auto& row : load_rows()) {
        std::string got;
        if (row.target == "base64_decode") {
            got = describe_decoded(qavix::base64_decode(row.input));
        } else if (row.target == "hex_decode") {
            got = describe_decoded(qavix::hex_decode(row.input));
        } else if (row.target == "base64_encode") {
            // The rows for encoding give their bytes in hexadecimal, since arbitrary bytes do not
            // fit a text cell.
            auto raw = qavix::hex_decode(row.input);
            ASSERT_TRUE(raw.ok()) << row.input;
            got = "OK " + qavix::base64_encode(*raw);
        } else {
            // Other targets in the same table are left to the conformance test.
            continue;
        }
        ++checked;
        EXPECT_EQ(got, row.expected) << row.target << " of \"" << row.input << "\"";
    }
    // Without a lower bound, a missing or emptied table would pass with nothing compared.
    EXPECT_GE(checked, 60);
}

// The data grows by one byte at the end of each pass, so n is also its length. Lengths 0 to 69
// cover every remainder by three, and with it each form of padding.
TEST(Codec, Base64RoundTripsEveryLength) {
    qavix::Bytes data;
    for (int n = 0; n < 70; ++n) {
        auto back = qavix::base64_decode(qavix::base64_encode(data));
        ASSERT_TRUE(back.ok()) << n << ": " << back.error();
        EXPECT_EQ(*back, data);
        // The cast keeps the low eight bits: n = 7 gives 270, stored as 14.
        data.push_back(static_cast<std::uint8_t>(n * 37 + 11));
    }
}

TEST(Codec, HexEncodesLowerCaseAndShowsControlBytesEscaped) {
    EXPECT_EQ(qavix::hex_encode({0x00, 0xab, 0xff}), "00abff");
    struct Case {
        std::string input, message;
    };
    // Each input has two characters, so an odd length cannot be the reason for the refusal. The
    // literals are split after \x01 and \x7f because the compiler would otherwise read the
    // following 0 as another digit of the escape.
    const Case cases[] = {
        {std::string("0\n"), "Invalid character '\\n' at position 1"},
        {std::string("'0"), "Invalid character '\\'' at position 0"},
        {std::string("\x01" "0", 2), "Invalid character '\\u{1}' at position 0"},
        {std::string("\x7f" "0", 2), "Invalid character '\\u{7f}' at position 0"},
    };
    for (const auto& c : cases) {
        auto r = qavix::hex_decode(c.input);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.message);
    }
}

TEST(Codec, Utf8Errors) {
    struct Case {
        std::string input;
        const char* error;  // nullptr: valid
    };
    // A sequence is incomplete if the input ends inside it, and invalid if a wrong byte follows.
    // The length in the message counts the bytes that fitted so far, at least one, so "\xe2\x82x"
    // reports 2. The index is a byte offset.
    const Case cases[] = {
        {"plain", nullptr},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91", nullptr},
        {"ab\xff", "invalid utf-8 sequence of 1 bytes from index 2"},
        {"\xc3", "incomplete utf-8 byte sequence from index 0"},
        {"x\xe2\x82", "incomplete utf-8 byte sequence from index 1"},
        {"\xe2\x82x", "invalid utf-8 sequence of 2 bytes from index 0"},
        {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
        {"\xc0\xaf", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong
        {"\xf0\x9f\x94z", "invalid utf-8 sequence of 3 bytes from index 0"},
    };
    for (const auto& c : cases) {
        auto e = qavix::utf8_error(c.input);
        if (c.error) {
            ASSERT_TRUE(e.has_value()) << c.input;
            EXPECT_EQ(*e, c.error);
        } else {
            EXPECT_FALSE(e.has_value()) << *e;
        }
    }
}

TEST(Codec, TrimRemovesUnicodeWhitespaceOnly) {
    EXPECT_EQ(qavix::trim_whitespace(" \t\r\n x y \n"), "x y");
    EXPECT_EQ(qavix::trim_whitespace("\xc2\xa0{}\xe3\x80\x80"), "{}");  // no-break and ideographic space
    // The last byte alone is no reason to trim: whitespace is judged by whole characters, and a
    // letter outside ASCII stays intact.
    EXPECT_EQ(qavix::trim_whitespace("\xc3\xa9"), "\xc3\xa9");
    EXPECT_EQ(qavix::trim_whitespace("   "), "");
}
