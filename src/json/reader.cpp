#include "json/reader.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>

namespace qavix::json {

namespace {

constexpr double kPow10[309] = {
    1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18,
    1e19, 1e20, 1e21, 1e22, 1e23, 1e24, 1e25, 1e26, 1e27, 1e28, 1e29, 1e30, 1e31, 1e32, 1e33, 1e34, 1e35,
    1e36, 1e37, 1e38, 1e39, 1e40, 1e41, 1e42, 1e43, 1e44, 1e45, 1e46, 1e47, 1e48, 1e49, 1e50, 1e51, 1e52,
    1e53, 1e54, 1e55, 1e56, 1e57, 1e58, 1e59, 1e60, 1e61, 1e62, 1e63, 1e64, 1e65, 1e66, 1e67, 1e68, 1e69,
    1e70, 1e71, 1e72, 1e73, 1e74, 1e75, 1e76, 1e77, 1e78, 1e79, 1e80, 1e81, 1e82, 1e83, 1e84, 1e85, 1e86,
    1e87, 1e88, 1e89, 1e90, 1e91, 1e92, 1e93, 1e94, 1e95, 1e96, 1e97, 1e98, 1e99, 1e100, 1e101, 1e102,
    1e103, 1e104, 1e105, 1e106, 1e107, 1e108, 1e109, 1e110, 1e111, 1e112, 1e113, 1e114, 1e115, 1e116, 1e117,
    1e118, 1e119, 1e120, 1e121, 1e122, 1e123, 1e124, 1e125, 1e126, 1e127, 1e128, 1e129, 1e130, 1e131, 1e132,
    1e133, 1e134, 1e135, 1e136, 1e137, 1e138, 1e139, 1e140, 1e141, 1e142, 1e143, 1e144, 1e145, 1e146, 1e147,
    1e148, 1e149, 1e150, 1e151, 1e152, 1e153, 1e154, 1e155, 1e156, 1e157, 1e158, 1e159, 1e160, 1e161, 1e162,
    1e163, 1e164, 1e165, 1e166, 1e167, 1e168, 1e169, 1e170, 1e171, 1e172, 1e173, 1e174, 1e175, 1e176, 1e177,
    1e178, 1e179, 1e180, 1e181, 1e182, 1e183, 1e184, 1e185, 1e186, 1e187, 1e188, 1e189, 1e190, 1e191, 1e192,
    1e193, 1e194, 1e195, 1e196, 1e197, 1e198, 1e199, 1e200, 1e201, 1e202, 1e203, 1e204, 1e205, 1e206, 1e207,
    1e208, 1e209, 1e210, 1e211, 1e212, 1e213, 1e214, 1e215, 1e216, 1e217, 1e218, 1e219, 1e220, 1e221, 1e222,
    1e223, 1e224, 1e225, 1e226, 1e227, 1e228, 1e229, 1e230, 1e231, 1e232, 1e233, 1e234, 1e235, 1e236, 1e237,
    1e238, 1e239, 1e240, 1e241, 1e242, 1e243, 1e244, 1e245, 1e246, 1e247, 1e248, 1e249, 1e250, 1e251, 1e252,
    1e253, 1e254, 1e255, 1e256, 1e257, 1e258, 1e259, 1e260, 1e261, 1e262, 1e263, 1e264, 1e265, 1e266, 1e267,
    1e268, 1e269, 1e270, 1e271, 1e272, 1e273, 1e274, 1e275, 1e276, 1e277, 1e278, 1e279, 1e280, 1e281, 1e282,
    1e283, 1e284, 1e285, 1e286, 1e287, 1e288, 1e289, 1e290, 1e291, 1e292, 1e293, 1e294, 1e295, 1e296, 1e297,
    1e298, 1e299, 1e300, 1e301, 1e302, 1e303, 1e304, 1e305, 1e306, 1e307, 1e308
};

constexpr std::size_t npos = static_cast<std::size_t>(-1);

bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Would `value * 10 + digit` exceed `max`?
template <class T>
bool overflows(T value, T digit, T max) {
    return value >= max / 10 && (value > max / 10 || digit > max % 10);
}

void push_utf8(std::string& out, std::uint32_t cp) {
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
        if (i + len > n) return false;
        if (p[i + 1] < lo || p[i + 1] > hi) return false;
        for (std::size_t k = 2; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
        }
        i += len;
    }
    return true;
}

std::string backticked(std::string_view prefix, std::string_view text) {
    std::string s(prefix);
    s += " `";
    s += text;
    s += '`';
    return s;
}

std::string integer_found(std::uint64_t u) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, u);
    return backticked("integer", std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

std::string integer_found(std::int64_t i) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, i);
    return backticked("integer", std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

std::string float_found(double f) { return backticked("floating point", format_float(f)); }

std::size_t field_index(std::span<const std::string_view> fields, std::string_view key) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i] == key) return i;
    }
    return npos;
}

}  // namespace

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

bool Reader::fail_peek(std::string_view message) {
    return err_at(i_ + 1 < s_.size() ? i_ + 1 : s_.size(), message);
}

void Reader::fix_position() {
    if (err_.set && !err_.positioned) {
        std::string m = std::move(err_.message);
        err_.set = false;
        err_at(i_, m);
    }
}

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
    if (--depth_left_ == 0) return fail_peek("recursion limit exceeded");
    return true;
}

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
    scratch_.clear();
    bool copied = false;
    std::size_t start = i_;
    const std::size_t n = s_.size();
    for (;;) {
        while (i_ < n) {
            const auto ch = static_cast<unsigned char>(s_[i_]);
            if (ch == '"' || ch == '\\' || ch < 0x20) break;
            ++i_;
        }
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

bool Reader::parse_escape(std::string& scratch) {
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
    push_utf8(scratch, ((static_cast<std::uint32_t>(n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
    return true;
}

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

bool Reader::ignore_str() {
    const std::size_t n = s_.size();
    for (;;) {
        while (i_ < n) {
            const auto ch = static_cast<unsigned char>(s_[i_]);
            if (ch == '"' || ch == '\\' || ch < 0x20) break;
            ++i_;
        }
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

// ---- Numbers ---------------------------------------------------------------
// Integers stay exact while they fit 64 bits; everything else becomes a
// double built from a decimal significand and a power of ten.

bool Reader::parse_number(bool positive, std::size_t begin, Number& n) {
    n = Number{};
    n.begin = begin;
    const int c = next();
    if (c < 0) return fail_here("EOF while parsing a value");
    if (c == '0') {
        if (is_digit(peek())) return fail_peek("invalid number");
        return parse_number_tail(positive, 0, n);
    }
    if (c < '1' || c > '9') return fail_here("invalid number");
    std::uint64_t sig = static_cast<std::uint64_t>(c - '0');
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    for (;;) {
        const int p = peek();
        if (!is_digit(p)) return parse_number_tail(positive, sig, n);
        const auto digit = static_cast<std::uint64_t>(p - '0');
        if (overflows(sig, digit, kMax)) break;
        eat();
        sig = sig * 10 + digit;
    }
    // Too long for 64 bits: further digits only scale the value.
    int exponent = 0;
    for (;;) {
        const int p = peek();
        if (is_digit(p)) {
            eat();
            ++exponent;
            continue;
        }
        n.kind = Number::Kind::Float;
        bool ok;
        if (p == '.') {
            ok = parse_decimal(positive, sig, exponent, n.f);
        } else if (p == 'e' || p == 'E') {
            ok = parse_exponent(positive, sig, exponent, n.f);
        } else {
            ok = f64_from_parts(positive, sig, exponent, n.f);
            n.big = true;
        }
        n.end = i_;
        return ok;
    }
}

bool Reader::parse_number_tail(bool positive, std::uint64_t sig, Number& n) {
    const int p = peek();
    bool ok = true;
    if (p == '.') {
        n.kind = Number::Kind::Float;
        ok = parse_decimal(positive, sig, 0, n.f);
    } else if (p == 'e' || p == 'E') {
        n.kind = Number::Kind::Float;
        ok = parse_exponent(positive, sig, 0, n.f);
    } else if (positive) {
        n.kind = Number::Kind::UInt;
        n.u = sig;
    } else if (sig == 0) {
        n.kind = Number::Kind::Float;  // "-0"
        n.f = -0.0;
    } else if (sig <= (std::uint64_t{1} << 63)) {
        n.kind = Number::Kind::Int;
        n.i = static_cast<std::int64_t>(0 - sig);
    } else {
        n.kind = Number::Kind::Float;
        n.f = -static_cast<double>(sig);
        n.big = true;
    }
    n.end = i_;
    return ok;
}

bool Reader::parse_decimal(bool positive, std::uint64_t sig, int exponent_before, double& out) {
    eat();  // '.'
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    int exponent_after = 0;
    for (;;) {
        const int p = peek();
        if (!is_digit(p)) break;
        const auto digit = static_cast<std::uint64_t>(p - '0');
        if (overflows(sig, digit, kMax)) {
            while (is_digit(peek())) eat();
            const int q = peek();
            if (q == 'e' || q == 'E') return parse_exponent(positive, sig, exponent_before + exponent_after, out);
            return f64_from_parts(positive, sig, exponent_before + exponent_after, out);
        }
        eat();
        sig = sig * 10 + digit;
        --exponent_after;
    }
    if (exponent_after == 0) {
        if (peek() >= 0) return fail_peek("invalid number");
        return fail_peek("EOF while parsing a value");
    }
    const int exponent = exponent_before + exponent_after;
    const int q = peek();
    if (q == 'e' || q == 'E') return parse_exponent(positive, sig, exponent, out);
    return f64_from_parts(positive, sig, exponent, out);
}

bool Reader::parse_exponent(bool positive, std::uint64_t sig, int starting_exp, double& out) {
    eat();  // 'e'
    bool positive_exp = true;
    const int sign = peek();
    if (sign == '+') {
        eat();
    } else if (sign == '-') {
        eat();
        positive_exp = false;
    }
    const int first = next();
    if (!is_digit(first)) return fail_here("invalid number");
    std::int32_t exp = first - '0';
    constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
    for (;;) {
        const int p = peek();
        if (!is_digit(p)) break;
        eat();
        const std::int32_t digit = p - '0';
        if (overflows(exp, digit, kMax)) {
            if (sig != 0 && positive_exp) return fail_here("number out of range");
            while (is_digit(peek())) eat();
            out = positive ? 0.0 : -0.0;
            return true;
        }
        exp = exp * 10 + digit;
    }
    std::int64_t final_exp = positive_exp ? std::int64_t{starting_exp} + exp : std::int64_t{starting_exp} - exp;
    if (final_exp > kMax) final_exp = kMax;
    if (final_exp < std::numeric_limits<std::int32_t>::min()) final_exp = std::numeric_limits<std::int32_t>::min();
    return f64_from_parts(positive, sig, static_cast<int>(final_exp), out);
}

bool Reader::f64_from_parts(bool positive, std::uint64_t sig, int exponent, double& out) {
    double f = static_cast<double>(sig);
    for (;;) {
        const std::uint64_t magnitude =
            exponent < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(static_cast<std::int64_t>(exponent))
                         : static_cast<std::uint64_t>(exponent);
        if (magnitude < 309) {
            if (exponent >= 0) {
                f *= kPow10[magnitude];
                if (std::isinf(f)) return fail_here("number out of range");
            } else {
                f /= kPow10[magnitude];
            }
            break;
        }
        if (f == 0.0) break;
        if (exponent >= 0) return fail_here("number out of range");
        f /= 1e308;
        exponent += 308;
    }
    out = positive ? f : -f;
    return true;
}

bool Reader::ignore_number() {
    const int c = next();
    if (c == '0') {
        if (is_digit(peek())) return fail_peek("invalid number");
    } else if (c >= '1' && c <= '9') {
        while (is_digit(peek())) eat();
    } else {
        return fail_here("invalid number");
    }
    int p = peek();
    if (p == '.') {
        eat();
        bool digits = false;
        while (is_digit(peek())) {
            eat();
            digits = true;
        }
        if (!digits) return fail_peek("invalid number");
        p = peek();
    }
    if (p == 'e' || p == 'E') {
        eat();
        const int sign = peek();
        if (sign == '+' || sign == '-') eat();
        if (!is_digit(next())) return fail_here("invalid number");
        while (is_digit(peek())) eat();
    }
    return true;
}

std::string Reader::number_found(const Number& n) const {
    switch (n.kind) {
        case Number::Kind::UInt: return integer_found(n.u);
        case Number::Kind::Int: return integer_found(n.i);
        case Number::Kind::Float:
            if (n.big) return backticked("integer", s_.substr(n.begin, n.end - n.begin));
            return float_found(n.f);
    }
    return {};
}

bool Reader::number_to_u64(const Number& n, std::uint64_t max, std::string_view expected, std::uint64_t& out) {
    switch (n.kind) {
        case Number::Kind::UInt:
            if (n.u <= max) {
                out = n.u;
                return true;
            }
            return fail(invalid_value_msg(integer_found(n.u), expected));
        case Number::Kind::Int: return fail(invalid_value_msg(integer_found(n.i), expected));
        case Number::Kind::Float:
            if (n.big) return fail(invalid_value_msg(number_found(n), expected));
            return fail(invalid_type_msg(float_found(n.f), expected));
    }
    return false;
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

namespace {
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
}  // namespace

bool Reader::read_integer_number(Number& n, std::string_view expected) {
    const int c = peek_ws();
    if (c < 0) return fail_peek("EOF while parsing a value");
    if (c == '-') {
        const std::size_t begin = i_;
        eat();
        return parse_number(false, begin, n);
    }
    if (is_digit(c)) return parse_number(true, i_, n);
    return peek_invalid_type(expected);
}

bool Reader::read_u64(std::uint64_t& out) {
    Number n;
    if (!read_integer_number(n, "u64")) return false;
    if (!number_to_u64(n, kU64Max, "u64", out)) {
        fix_position();
        return false;
    }
    return true;
}

bool Reader::read_u32(std::uint32_t& out) {
    Number n;
    if (!read_integer_number(n, "u32")) return false;
    std::uint64_t v = 0;
    if (!number_to_u64(n, kU32Max, "u32", v)) {
        fix_position();
        return false;
    }
    out = static_cast<std::uint32_t>(v);
    return true;
}

bool Reader::read_i64(std::int64_t& out) {
    Number n;
    if (!read_integer_number(n, "i64")) return false;
    bool ok = true;
    switch (n.kind) {
        case Number::Kind::UInt:
            if (n.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                out = static_cast<std::int64_t>(n.u);
            } else {
                ok = fail(invalid_value_msg(integer_found(n.u), "i64"));
            }
            break;
        case Number::Kind::Int: out = n.i; break;
        case Number::Kind::Float:
            ok = n.big ? fail(invalid_value_msg(number_found(n), "i64"))
                       : fail(invalid_type_msg(float_found(n.f), "i64"));
            break;
    }
    if (!ok) fix_position();
    return ok;
}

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

bool Reader::read_string_map(std::map<std::string, std::string>& out) {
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
        std::string name(key);
        std::string value;
        if (!colon() || !read_string(value)) {
            ok = false;
            break;
        }
        out.insert_or_assign(std::move(name), std::move(value));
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
        fail(invalid_type_msg(c == '[' ? "sequence" : "map", expected));
        leave();
        return c == '[' ? close_array(false) : close_object(false);
    }
    return peek_invalid_type(expected);
}

bool Reader::read_value(Value& out) {
    const int c = peek_ws();
    if (c < 0) return fail_peek("EOF while parsing a value");
    switch (c) {
        case 'n':
            eat();
            if (!parse_ident("ull")) return false;
            out = Value();
            return true;
        case 't':
            eat();
            if (!parse_ident("rue")) return false;
            out = Value(true);
            return true;
        case 'f':
            eat();
            if (!parse_ident("alse")) return false;
            out = Value(false);
            return true;
        case '"': {
            eat();
            std::string_view sv;
            if (!parse_str(sv)) return false;
            out = Value(std::string(sv));
            return true;
        }
        case '[': {
            if (!enter()) return false;
            eat();
            Array items;
            bool ok = true;
            bool first = true;
            for (;;) {
                bool has = false;
                if (!next_element(first, has)) {
                    ok = false;
                    break;
                }
                if (!has) break;
                Value v;
                if (!read_value(v)) {
                    ok = false;
                    break;
                }
                items.push_back(std::move(v));
            }
            leave();
            if (!close_array(ok)) return false;
            out = Value(std::move(items));
            return true;
        }
        case '{': {
            if (!enter()) return false;
            eat();
            Object members;
            std::unordered_map<std::string, std::size_t> index;  // used for large objects only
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
                std::string name(key);
                Value v;
                if (!colon() || !read_value(v)) {
                    ok = false;
                    break;
                }
                // A repeated member keeps its first place and takes the later value.
                std::size_t at = npos;
                if (members.size() < 16) {
                    for (std::size_t k = 0; k < members.size(); ++k) {
                        if (members[k].first == name) {
                            at = k;
                            break;
                        }
                    }
                } else {
                    if (index.empty()) {
                        for (std::size_t k = 0; k < members.size(); ++k) index.emplace(members[k].first, k);
                    }
                    auto it = index.find(name);
                    if (it != index.end()) at = it->second;
                }
                if (at != npos) {
                    members[at].second = std::move(v);
                } else {
                    if (!index.empty()) index.emplace(name, members.size());
                    members.emplace_back(std::move(name), std::move(v));
                }
            }
            leave();
            if (!close_object(ok)) return false;
            out = Value(std::move(members));
            return true;
        }
        default: break;
    }
    Number n;
    if (c == '-') {
        const std::size_t begin = i_;
        eat();
        if (!parse_number(false, begin, n)) return false;
    } else if (is_digit(c)) {
        if (!parse_number(true, i_, n)) return false;
    } else {
        return fail_peek("expected value");
    }
    switch (n.kind) {
        case Number::Kind::UInt: out = Value(n.u); break;
        case Number::Kind::Int: out = Value(n.i); break;
        case Number::Kind::Float: out = Value(n.f); break;
    }
    return true;
}

bool Reader::read_content(Content& out) {
    out = Content{};
    const int c = peek_ws();
    if (c < 0) return fail_peek("EOF while parsing a value");
    switch (c) {
        case 'n':
            eat();
            return parse_ident("ull");
        case 't':
        case 'f':
            eat();
            out.kind = Content::Kind::Bool;
            out.b = c == 't';
            return parse_ident(c == 't' ? "rue" : "alse");
        case '"': {
            eat();
            std::string_view sv;
            if (!parse_str(sv)) return false;
            out.kind = Content::Kind::String;
            out.text.assign(sv);
            return true;
        }
        case '[': {
            if (!enter()) return false;
            eat();
            out.kind = Content::Kind::Array;
            bool ok = true;
            bool first = true;
            for (;;) {
                bool has = false;
                if (!next_element(first, has)) {
                    ok = false;
                    break;
                }
                if (!has) break;
                out.items.emplace_back();
                if (!read_content(out.items.back())) {
                    ok = false;
                    break;
                }
            }
            leave();
            return close_array(ok);
        }
        case '{': {
            if (!enter()) return false;
            eat();
            out.kind = Content::Kind::Object;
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
                out.keys.emplace_back(key);
                out.items.emplace_back();
                if (!colon() || !read_content(out.items.back())) {
                    ok = false;
                    break;
                }
            }
            leave();
            return close_object(ok);
        }
        default: break;
    }
    Number n;
    if (c == '-') {
        const std::size_t begin = i_;
        eat();
        if (!parse_number(false, begin, n)) return false;
    } else if (is_digit(c)) {
        if (!parse_number(true, i_, n)) return false;
    } else {
        return fail_peek("expected value");
    }
    switch (n.kind) {
        case Number::Kind::UInt:
            out.kind = Content::Kind::UInt;
            out.u = n.u;
            break;
        case Number::Kind::Int:
            out.kind = Content::Kind::Int;
            out.i = n.i;
            break;
        case Number::Kind::Float:
            if (n.big) {
                out.kind = Content::Kind::BigInt;
                out.text.assign(s_.substr(n.begin, n.end - n.begin));
            } else {
                out.kind = Content::Kind::Float;
                out.f = n.f;
            }
            break;
    }
    return true;
}

// Skipping keeps its own stack of open brackets, so any nesting is walked
// without recursion; nesting beyond the limit is reported (at the bracket
// that crossed it) only once the value proved well-formed.
bool Reader::skip_value() {
    skip_stack_.clear();
    std::size_t too_deep_at = npos;
    char enclosing = 0;
    for (;;) {
        int c = peek_ws();
        if (c < 0) return fail_peek("EOF while parsing a value");
        char frame = 0;
        switch (c) {
            case 'n':
                eat();
                if (!parse_ident("ull")) return false;
                break;
            case 't':
                eat();
                if (!parse_ident("rue")) return false;
                break;
            case 'f':
                eat();
                if (!parse_ident("alse")) return false;
                break;
            case '-':
                eat();
                if (!ignore_number()) return false;
                break;
            case '"':
                eat();
                if (!ignore_str()) return false;
                break;
            case '[':
            case '{':
                if (enclosing) skip_stack_.push_back(enclosing);
                enclosing = 0;
                if (too_deep_at == npos && static_cast<long>(skip_stack_.size()) + 1 >= depth_left_) {
                    too_deep_at = i_ + 1 < s_.size() ? i_ + 1 : s_.size();
                }
                eat();
                frame = static_cast<char>(c);
                break;
            default:
                if (is_digit(c)) {
                    if (!ignore_number()) return false;
                    break;
                }
                return fail_peek("expected value");
        }

        bool accept_comma;
        if (frame) {
            accept_comma = false;
        } else if (enclosing) {
            accept_comma = true;
            frame = enclosing;
            enclosing = 0;
        } else if (!skip_stack_.empty()) {
            accept_comma = true;
            frame = skip_stack_.back();
            skip_stack_.pop_back();
        } else {
            break;
        }

        bool done = false;
        for (;;) {
            c = peek_ws();
            if (c == ',' && accept_comma) {
                eat();
                break;
            }
            const bool closes = (c == ']' && frame == '[') || (c == '}' && frame == '{');
            if (!closes) {
                if (c < 0) return fail_peek(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
                if (accept_comma) return fail_peek(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
                break;
            }
            eat();
            if (skip_stack_.empty()) {
                done = true;
                break;
            }
            frame = skip_stack_.back();
            skip_stack_.pop_back();
            accept_comma = true;
        }
        if (done) break;

        if (frame == '{') {
            c = peek_ws();
            if (c == '"') {
                eat();
            } else if (c >= 0) {
                return fail_peek("key must be a string");
            } else {
                return fail_peek("EOF while parsing an object");
            }
            if (!ignore_str()) return false;
            c = peek_ws();
            if (c == ':') {
                eat();
            } else if (c >= 0) {
                return fail_peek("expected `:`");
            } else {
                return fail_peek("EOF while parsing an object");
            }
        }
        enclosing = frame;
    }
    if (too_deep_at != npos) return err_at(too_deep_at, "recursion limit exceeded");
    return true;
}

// ---- Records -------------------------------------------------------------

bool Reader::struct_members(const StructSpec& layout, void* ctx, bool (*fn)(void*, std::size_t)) {
    std::uint64_t seen = 0;
    bool first = true;
    for (;;) {
        std::string_view key;
        bool has = false;
        if (!next_key(first, key, has)) return false;
        if (!has) break;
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
    for (std::size_t i = 0; i < layout.fields.size(); ++i) {
        const std::uint64_t bit = std::uint64_t{1} << i;
        if (!(seen & bit) && !(layout.optional & bit)) {
            return fail("missing field `" + std::string(layout.fields[i]) + "`");
        }
    }
    return true;
}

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
