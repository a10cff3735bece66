/*
 * Parses JSON text into typed values in a single forward pass. A read looks at the next byte with
 * peek_ws() and either consumes the value or fails; lists, maps and records go through enter(), a
 * loop over next_element() or next_key(), leave(), and then close_array() or close_object(). They
 * share the cursor i_, the scratch buffer for unescaped strings, the depth budget and one error
 * slot. The first error stays, so a false result must be passed straight up; a message raised
 * without a place gets one from fix_position(), usually when the enclosing container closes.
 */
#include "json/reader.hpp"

#include "json/reader_internal.hpp"

namespace qavix::json {

using detail::backticked;
using detail::field_index;
using detail::float_found;
using detail::integer_found;
using detail::is_digit;
using detail::npos;

namespace {

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The lead byte carries the length and the top bits, each later byte six more. U+00E9 takes the
// second branch: 0xC0 | 3 and 0x80 | 0x29 give C3 A9. The caller must not pass a surrogate, whose
// three bytes would not be valid UTF-8.
void push_utf8(Secret& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// The second byte has a narrower range after four lead bytes: E0 and F0 would otherwise admit
// overlong forms, ED surrogates, and F4 values above U+10FFFF. An empty string passes.
bool utf8_ok(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        // Must precede the reads of p[i + 1] and beyond, which would run past the string when a
        // sequence is cut off at its end.
        if (i + len > n) return false;
        if (p[i + 1] < lo || p[i + 1] > hi) return false;
        for (std::size_t k = 2; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
        }
        i += len;
    }
    return true;
}

}  // namespace

// Shares its phrases for null, booleans, strings, sequences and maps with
// Reader::peek_invalid_type(), so an error reads the same whether the value was held as a Content
// or still in the text.
std::string describe(const Content& c) {
    switch (c.kind) {
        case Content::Kind::Null: return "null";
        case Content::Kind::Bool: return c.b ? "boolean `true`" : "boolean `false`";
        case Content::Kind::UInt: return integer_found(c.u);
        case Content::Kind::Int: return integer_found(c.i);
        case Content::Kind::Float: return float_found(c.f);
        case Content::Kind::BigInt: return backticked("integer", c.text);
        case Content::Kind::String: return "string " + debug_quoted(c.text);
        case Content::Kind::Array: return "sequence";
        case Content::Kind::Object: return "map";
    }
    return "value";
}

std::string Reader::invalid_type_msg(std::string_view found, std::string_view expected) {
    std::string m = "invalid type: ";
    m += found;
    m += ", expected ";
    m += expected;
    return m;
}

std::string Reader::invalid_value_msg(std::string_view found, std::string_view expected) {
    std::string m = "invalid value: ";
    m += found;
    m += ", expected ";
    m += expected;
    return m;
}

std::string Reader::unknown_variant_msg(std::string_view value, std::span<const std::string_view> names) {
    std::string m = "unknown variant `";
    m += value;
    m += "`, ";
    if (names.empty()) {
        m += "there are no variants";
    } else if (names.size() == 1) {
        m += "expected `";
        m += names[0];
        m += '`';
    } else if (names.size() == 2) {
        m += "expected `";
        m += names[0];
        m += "` or `";
        m += names[1];
        m += '`';
    } else {
        m += "expected one of ";
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i) m += ", ";
            m += '`';
            m += names[i];
            m += '`';
        }
    }
    return m;
}

// ---- Failure -------------------------------------------------------------

std::string Reader::error_text() const {
    if (!err_.positioned) return err_.message;
    return err_.message + " at line " + std::to_string(err_.line) + " column " + std::to_string(err_.column);
}

// Records a message without a place, to be added by fix_position(). An error already set is kept.
// The false result lets callers fail and return in one statement.
bool Reader::fail(std::string message) {
    if (!err_.set) {
        err_.set = true;
        err_.positioned = false;
        err_.message = std::move(message);
    }
    return false;
}

bool Reader::err_at(std::size_t index, std::string_view message) {
    if (err_.set) return false;
    err_.set = true;
    err_.positioned = true;
    err_.message.assign(message);
    std::size_t line = 1, column = 0;
    const std::size_t end = index < s_.size() ? index : s_.size();
    for (std::size_t k = 0; k < end; ++k) {
        if (s_[k] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    err_.line = line;
    err_.column = column;
    return false;
}

bool Reader::fail_here(std::string_view message) { return err_at(i_, message); }

// Counts the byte that was peeked but not consumed: a wrong byte at offset 0 is reported as column
// 1, where fail_here() would say 0.
bool Reader::fail_peek(std::string_view message) {
    return err_at(i_ + 1 < s_.size() ? i_ + 1 : s_.size(), message);
}

void Reader::fix_position() {
    if (err_.set && !err_.positioned) {
        // The message is moved out and the slot cleared first, since err_at() does nothing while
        // an error is set.
        std::string m = std::move(err_.message);
        err_.set = false;
        err_at(i_, m);
    }
}

// Reports a value of the wrong kind. Scalars are parsed to their end, so the message can quote
// them and the position falls behind them: a text of true where a string is expected fails at
// column 4. If the value itself is malformed, that syntax error is reported instead. Arrays and
// objects are named from their bracket alone and not consumed.
bool Reader::peek_invalid_type(std::string_view expected) {
    std::string found;
    const int c = peek();
    switch (c) {
        case 'n':
            eat();
            if (!parse_ident("ull")) return false;
            found = "null";
            break;
        case 't':
            eat();
            if (!parse_ident("rue")) return false;
            found = "boolean `true`";
            break;
        case 'f':
            eat();
            if (!parse_ident("alse")) return false;
            found = "boolean `false`";
            break;
        case '-': {
            const std::size_t begin = i_;
            eat();
            Number n;
            if (!parse_number(false, begin, n)) return false;
            found = number_found(n);
            break;
        }
        case '"': {
            eat();
            std::string_view sv;
            if (!parse_str(sv)) return false;
            found = "string " + debug_quoted(sv);
            break;
        }
        case '[': found = "sequence"; break;
        case '{': found = "map"; break;
        default:
            if (is_digit(c)) {
                Number n;
                if (!parse_number(true, i_, n)) return false;
                found = number_found(n);
                break;
            }
            return fail_peek("expected value");
    }
    fail(invalid_type_msg(found, expected));
    fix_position();
    return false;
}

// ---- Bytes ---------------------------------------------------------------

int Reader::peek_ws() {
    // Leaves i_ on the first byte that is not white space. The cast to unsigned char keeps bytes
    // from 0x80 up apart from the -1 that means end of text.
    while (i_ < s_.size()) {
        const char c = s_[i_];
        if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
        ++i_;
    }
    return -1;
}

bool Reader::finish() {
    if (err_.set) return false;
    if (peek_ws() >= 0) return fail_peek("trailing characters");
    return true;
}

// The caller has consumed the first letter and passes the rest. What follows the word is not
// examined here, so nullx gets past this and fails at the next structural check.
bool Reader::parse_ident(std::string_view rest) {
    for (char expected : rest) {
        const int c = next();
        if (c < 0) return fail_here("EOF while parsing a value");
        if (c != static_cast<unsigned char>(expected)) return fail_here("expected ident");
    }
    return true;
}

// ---- Structure -------------------------------------------------------------

bool Reader::enter() {
    // The budget fails on reaching 0: a depth_left_ of 3 allows two open containers and refuses
    // the third. Callers enter before consuming the bracket, so that fail_peek() counts it, and
    // pair each success with leave().
    if (--depth_left_ == 0) return fail_peek("recursion limit exceeded");
    return true;
}

// Steps to the next member and reads its key, leaving the colon to the caller. A closing brace is
// only peeked at (has becomes false) and stays for close_object(). first must start out true; it
// tells whether a comma is due. key may point into scratch_, so it holds only until the next
// string is parsed.
bool Reader::next_key(bool& first, std::string_view& key, bool& has) {
    int c = peek_ws();
    if (c == '}') {
        has = false;
        return true;
    }
    if (c == ',' && !first) {
        eat();
        c = peek_ws();
    } else if (c >= 0) {
        if (!first) return fail_peek("expected `,` or `}`");
        first = false;
    } else {
        return fail_peek("EOF while parsing an object");
    }
    if (c == '"') {
        eat();
        if (!parse_str(key)) return false;
        has = true;
        return true;
    }
    if (c == '}') return fail_peek("trailing comma");
    if (c < 0) return fail_peek("EOF while parsing a value");
    return fail_peek("key must be a string");
}

bool Reader::colon() {
    const int c = peek_ws();
    if (c == ':') {
        eat();
        return true;
    }
    if (c >= 0) return fail_peek("expected `:`");
    return fail_peek("EOF while parsing an object");
}

// The array counterpart of next_key(). A true has means only that some byte other than a closing
// bracket follows; whether it starts a value is for the element's reader to find.
bool Reader::next_element(bool& first, bool& has) {
    int c = peek_ws();
    if (c == ']') {
        has = false;
        return true;
    }
    if (c == ',' && !first) {
        eat();
        c = peek_ws();
    } else if (c >= 0) {
        if (!first) return fail_peek("expected `,` or `]`");
        first = false;
    } else {
        return fail_peek("EOF while parsing a list");
    }
    if (c == ']') return fail_peek("trailing comma");
    if (c < 0) return fail_peek("EOF while parsing a value");
    has = true;
    return true;
}

// Runs after an error and reports none of its own: it moves i_ past a closing bracket, or past a
// comma and white space, before fix_position() uses it.
bool Reader::close_array_quiet() {
    const int c = peek_ws();
    if (c == ']') {
        eat();
    } else if (c == ',') {
        eat();
        peek_ws();
    }
    return false;
}

bool Reader::close_object_quiet() {
    if (peek_ws() == '}') eat();
    return false;
}

// With ok false, a message still lacking a place gets it here. With ok true a comma can still be
// next, because struct_elements() stops after its last field without looking further; surplus
// elements are refused here.
bool Reader::close_array(bool ok) {
    if (!ok) {
        close_array_quiet();
        fix_position();
        return false;
    }
    const int c = peek_ws();
    if (c == ']') {
        eat();
        return true;
    }
    if (c == ',') {
        eat();
        if (peek_ws() == ']') return fail_peek("trailing comma");
        return fail_peek("trailing characters");
    }
    if (c < 0) return fail_peek("EOF while parsing a list");
    return fail_peek("trailing characters");
}

// On failure the error may be placed behind the closing brace: a text of {} with a required field
// missing fails at column 2.
bool Reader::close_object(bool ok) {
    if (!ok) {
        close_object_quiet();
        fix_position();
        return false;
    }
    const int c = peek_ws();
    if (c == '}') {
        eat();
        return true;
    }
    if (c == ',') return fail_peek("trailing comma");
    if (c < 0) return fail_peek("EOF while parsing an object");
    return fail_peek("trailing characters");
}

// ---- Strings ---------------------------------------------------------------

bool Reader::parse_str(std::string_view& out) {
    // The opening quote is already consumed. Without an escape, out is a view of the input;
    // otherwise plain runs and decoded escapes are joined in scratch_. The caller cannot tell
    // which, so it must be done with out before the next parse_str(), which clears scratch_.
    scratch_.clear();
    bool copied = false;
    std::size_t start = i_;
    const std::size_t n = s_.size();
    const char* const text = s_.data();
    for (;;) {
        std::size_t i = i_;
        while (i < n) {
            const auto ch = static_cast<unsigned char>(text[i]);
            if (ch == '"' || ch == '\\' || ch < 0x20) break;
            ++i;
        }
        i_ = i;
        if (i_ == n) return err_at(i_, "EOF while parsing a string");
        const char ch = s_[i_];
        if (ch == '"') {
            if (copied) {
                scratch_.append(s_.substr(start, i_ - start));
                out = scratch_;
            } else {
                out = s_.substr(start, i_ - start);
            }
            ++i_;
            // Checked once on the finished string, after the quote is consumed, so the error is
            // placed behind the string.
            if (!utf8_ok(out)) return err_at(i_, "invalid unicode code point");
            return true;
        }
        if (ch == '\\') {
            scratch_.append(s_.substr(start, i_ - start));
            copied = true;
            ++i_;
            if (!parse_escape(scratch_)) return false;
            start = i_;
            continue;
        }
        ++i_;
        return err_at(i_, "control character (\\u0000-\\u001F) found while parsing a string");
    }
}

// Reads exactly four digits, so the value fits 16 bits: 00e9 ends with 14 * 16 + 9 = 0xE9. Fewer
// than four remaining bytes count as end of text, even when a closing quote is among them.
bool Reader::decode_hex_escape(std::uint16_t& out) {
    if (i_ + 4 > s_.size()) {
        i_ = s_.size();
        return err_at(i_, "EOF while parsing a string");
    }
    std::uint16_t v = 0;
    for (int k = 0; k < 4; ++k) {
        const int h = hex_value(static_cast<unsigned char>(s_[i_]));
        ++i_;
        if (h < 0) return err_at(i_, "invalid escape");
        v = static_cast<std::uint16_t>(v * 16 + h);
    }
    out = v;
    return true;
}

// The backslash is already consumed. A value outside D800 to DFFF is complete in itself; a leading
// surrogate makes this read a second escape too.
bool Reader::parse_escape(Secret& scratch) {
    const int c = next();
    switch (c) {
        case -1: return err_at(i_, "EOF while parsing a string");
        case '"': scratch.push_back('"'); return true;
        case '\\': scratch.push_back('\\'); return true;
        case '/': scratch.push_back('/'); return true;
        case 'b': scratch.push_back('\b'); return true;
        case 'f': scratch.push_back('\f'); return true;
        case 'n': scratch.push_back('\n'); return true;
        case 'r': scratch.push_back('\r'); return true;
        case 't': scratch.push_back('\t'); return true;
        case 'u': break;
        default: return err_at(i_, "invalid escape");
    }
    std::uint16_t n1 = 0;
    if (!decode_hex_escape(n1)) return false;
    if (n1 >= 0xDC00 && n1 <= 0xDFFF) return err_at(i_, "lone leading surrogate in hex escape");
    if (n1 < 0xD800 || n1 > 0xDBFF) {
        push_utf8(scratch, n1);
        return true;
    }
    // A leading surrogate must be followed by an escaped trailing one.
    for (char expected : {'\\', 'u'}) {
        const int p = peek();
        if (p < 0) return err_at(i_, "EOF while parsing a string");
        ++i_;
        if (p != expected) return err_at(i_, "unexpected end of hex escape");
    }
    std::uint16_t n2 = 0;
    if (!decode_hex_escape(n2)) return false;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return err_at(i_, "lone leading surrogate in hex escape");
    // Each half gives ten bits: D83D and DE00 yield (0x3D << 10) | 0x200 = 0xF600, and adding
    // 0x10000 makes U+1F600, written as F0 9F 98 80.
    push_utf8(scratch, ((static_cast<std::uint32_t>(n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
    return true;
}

// Checks only the form of an escape: four hexadecimal digits suffice, and surrogate halves are not
// paired up.
bool Reader::ignore_escape() {
    const int c = next();
    switch (c) {
        case -1: return err_at(i_, "EOF while parsing a string");
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': return true;
        case 'u': {
            std::uint16_t ignored = 0;
            return decode_hex_escape(ignored);
        }
        default: return err_at(i_, "invalid escape");
    }
}

// Skips past the closing quote with the same scan as parse_str(), but leaves scratch_ alone and
// makes no UTF-8 check.
bool Reader::ignore_str() {
    const std::size_t n = s_.size();
    const char* const text = s_.data();
    for (;;) {
        std::size_t i = i_;
        while (i < n) {
            const auto ch = static_cast<unsigned char>(text[i]);
            if (ch == '"' || ch == '\\' || ch < 0x20) break;
            ++i;
        }
        i_ = i;
        if (i_ == n) return err_at(i_, "EOF while parsing a string");
        const char ch = s_[i_];
        if (ch == '"') {
            ++i_;
            return true;
        }
        if (ch == '\\') {
            ++i_;
            if (!ignore_escape()) return false;
            continue;
        }
        return err_at(i_, "control character (\\u0000-\\u001F) found while parsing a string");
    }
}

// ---- Typed values ----------------------------------------------------------

bool Reader::read_str(std::string_view& out, std::string_view expected) {
    const int c = peek_ws();
    if (c < 0) return fail_peek("EOF while parsing a value");
    if (c == '"') {
        eat();
        return parse_str(out);
    }
    return peek_invalid_type(expected);
}

bool Reader::read_string(std::string& out, std::string_view expected) {
    std::string_view sv;
    if (!read_str(sv, expected)) return false;
    out.assign(sv);
    return true;
}

bool Reader::read_bool(bool& out) {
    const int c = peek_ws();
    if (c < 0) return fail_peek("EOF while parsing a value");
    if (c == 't') {
        eat();
        if (!parse_ident("rue")) return false;
        out = true;
        return true;
    }
    if (c == 'f') {
        eat();
        if (!parse_ident("alse")) return false;
        out = false;
        return true;
    }
    return peek_invalid_type("a boolean");
}

// No other JSON value begins with n, so that byte decides the branch. End of text falls through to
// read_string(), which reports it. out changes only on success.
bool Reader::read_optional_string(std::optional<std::string>& out) {
    if (peek_ws() == 'n') {
        eat();
        if (!parse_ident("ull")) return false;
        out.reset();
        return true;
    }
    std::string s;
    if (!read_string(s)) return false;
    out = std::move(s);
    return true;
}

bool Reader::read_optional_u64(std::optional<std::uint64_t>& out) {
    if (peek_ws() == 'n') {
        eat();
        if (!parse_ident("ull")) return false;
        out.reset();
        return true;
    }
    std::uint64_t v = 0;
    if (!read_u64(v)) return false;
    out = v;
    return true;
}

// Replaces what out held. On failure out may keep the elements read before the error;
// read_optional_string_list() avoids that by reading into a list of its own.
bool Reader::read_string_list(std::vector<std::string>& out) {
    const int c = peek_ws();
    if (c < 0) return fail_peek("EOF while parsing a value");
    if (c != '[') return peek_invalid_type("a sequence");
    if (!enter()) return false;
    eat();
    out.clear();
    bool ok = true;
    bool first = true;
    for (;;) {
        bool has = false;
        if (!next_element(first, has)) {
            ok = false;
            break;
        }
        if (!has) break;
        std::string s;
        if (!read_string(s)) {
            ok = false;
            break;
        }
        out.push_back(std::move(s));
    }
    leave();
    return close_array(ok);
}

bool Reader::read_optional_string_list(std::optional<std::vector<std::string>>& out) {
    if (peek_ws() == 'n') {
        eat();
        if (!parse_ident("ull")) return false;
        out.reset();
        return true;
    }
    std::vector<std::string> v;
    if (!read_string_list(v)) return false;
    out = std::move(v);
    return true;
}

bool Reader::read_optional_string_map(std::optional<SecretMap>& out) {
    if (peek_ws() == 'n') {
        eat();
        if (!parse_ident("ull")) return false;
        out.reset();
        return true;
    }
    SecretMap m;
    if (!read_string_map(m)) return false;
    out = std::move(m);
    return true;
}

bool Reader::read_string_map(SecretMap& out) {
    const int c = peek_ws();
    if (c < 0) return fail_peek("EOF while parsing a value");
    if (c != '{') return peek_invalid_type("a map");
    if (!enter()) return false;
    eat();
    out.clear();
    bool ok = true;
    bool first = true;
    for (;;) {
        std::string_view key;
        bool has = false;
        if (!next_key(first, key, has)) {
            ok = false;
            break;
        }
        if (!has) break;
        // Copied before the value is read, since key may point into scratch_, which reading the
        // value clears.
        std::string name(key);
        std::string value;
        if (!colon() || !read_string(value)) {
            ok = false;
            break;
        }
        // A repeated key is accepted and its last value wins: A given as "1" and then "2" leaves
        // "2".
        out.insert_or_assign(std::move(name), Secret::take(value));
    }
    leave();
    return close_object(ok);
}

bool Reader::unit_variant_name(std::span<const std::string_view> names, std::size_t& index) {
    std::string_view name;
    if (!read_str(name, "variant identifier")) return false;
    const std::size_t i = field_index(names, name);
    if (i == npos) {
        fail(unknown_variant_msg(name, names));
        fix_position();
        return false;
    }
    index = i;
    return true;
}

// Accepts a variant as a bare string, or as an object with that one name and null. A second member
// is refused, as only a closing brace may follow the null. index may be set even when the result
// is false, so use it only on success.
bool Reader::read_unit_enum(std::span<const std::string_view> names, std::size_t& index) {
    int c = peek_ws();
    if (c == '"') return unit_variant_name(names, index);
    if (c == '{') {
        // {"Variant":null}
        if (!enter()) return false;
        eat();
        bool ok = unit_variant_name(names, index) && colon();
        if (ok) {
            const int v = peek_ws();
            if (v < 0) {
                ok = fail_peek("EOF while parsing a value");
            } else if (v == 'n') {
                eat();
                ok = parse_ident("ull");
            } else {
                ok = peek_invalid_type("unit");
            }
        }
        leave();
        if (!ok) return false;
        c = peek_ws();
        if (c == '}') {
            eat();
            return true;
        }
        if (c >= 0) return fail_here("expected value");
        return fail_here("EOF while parsing an object");
    }
    if (c >= 0) return fail_peek("expected value");
    return fail_peek("EOF while parsing a value");
}

bool Reader::read_unit(std::string_view expected) {
    const int c = peek_ws();
    if (c < 0) return fail_peek("EOF while parsing a value");
    if (c == 'n') {
        eat();
        return parse_ident("ull");
    }
    if (c == '[' || c == '{') {
        if (!enter()) return false;
        eat();
        // The close call below adds the place, behind the closing bracket if that comes next: a
        // text of [] fails at column 2, [1] at column 1.
        fail(invalid_type_msg(c == '[' ? "sequence" : "map", expected));
        leave();
        return c == '[' ? close_array(false) : close_object(false);
    }
    return peek_invalid_type(expected);
}

// ---- Records -------------------------------------------------------------

bool Reader::struct_members(const StructSpec& layout, void* ctx, bool (*fn)(void*, std::size_t)) {
    // One bit per field, so a layout may have at most 64 fields; layout.optional numbers its bits
    // the same way.
    std::uint64_t seen = 0;
    bool first = true;
    for (;;) {
        std::string_view key;
        bool has = false;
        if (!next_key(first, key, has)) return false;
        if (!has) break;
        // Looked up before the value is read, which may overwrite key. Unknown keys are skipped
        // with their values and may repeat.
        const std::size_t idx = field_index(layout.fields, key);
        if (idx == npos) {
            if (!colon() || !skip_value()) return false;
            continue;
        }
        const std::uint64_t bit = std::uint64_t{1} << idx;
        if (seen & bit) return fail("duplicate field `" + std::string(layout.fields[idx]) + "`");
        seen |= bit;
        if (!colon() || !fn(ctx, idx)) return false;
    }
    // Reports the first required field not seen, in layout order rather than text order.
    for (std::size_t i = 0; i < layout.fields.size(); ++i) {
        const std::uint64_t bit = std::uint64_t{1} << i;
        if (!(seen & bit) && !(layout.optional & bit)) {
            return fail("missing field `" + std::string(layout.fields[i]) + "`");
        }
    }
    return true;
}

// Matches values to fields by position. Every field must be present, as layout.optional is not
// consulted here: with three fields, an array of two stops at i = 2 with "invalid length 2".
bool Reader::struct_elements(const StructSpec& layout, void* ctx, bool (*fn)(void*, std::size_t)) {
    bool first = true;
    const std::size_t n = layout.fields.size();
    for (std::size_t i = 0; i < n; ++i) {
        bool has = false;
        if (!next_element(first, has)) return false;
        if (!has) {
            return fail("invalid length " + std::to_string(i) + ", expected " + std::string(layout.expecting) +
                        " with " + std::to_string(n) + (n == 1 ? " element" : " elements"));
        }
        if (!fn(ctx, i)) return false;
    }
    return true;
}

// Picks the object or array form by the first byte. fn is called with ctx and a field's index, and
// must consume exactly that field's value. With allow_array off, an array fails with a type error
// that close_array() then places.
bool Reader::read_struct_impl(const StructSpec& layout, void* ctx, bool (*fn)(void*, std::size_t)) {
    const int c = peek_ws();
    if (c < 0) return fail_peek("EOF while parsing a value");
    if (c == '[') {
        if (!enter()) return false;
        eat();
        const bool ok = layout.allow_array ? struct_elements(layout, ctx, fn)
                                         : fail(invalid_type_msg("sequence", layout.expecting));
        leave();
        return close_array(ok);
    }
    if (c == '{') {
        if (!enter()) return false;
        eat();
        const bool ok = struct_members(layout, ctx, fn);
        leave();
        return close_object(ok);
    }
    return peek_invalid_type(layout.expecting);
}

}  // namespace qavix::json
