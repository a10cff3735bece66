/*
 * Builds, searches, writes and parses JSON values. The compact and pretty writers walk the tree
 * recursively, append to one output string, and share the same code for scalars and quoted
 * strings, so they differ only in layout. The size estimate follows the same walk and has to
 * change along with the compact writer and the escaping rules. Parsing hands the text to a Reader
 * and accepts the result only when nothing but the one value was found.
 */
#include "json/value.hpp"

#include <charconv>
#include <cmath>

#include "json/reader.hpp"

namespace qavix::json {

// String values inside arrays and objects are wiped too, because each element is a Value whose own
// destructor runs.
Value::~Value() {
    // Only the bytes in use: a large output string may have untouched capacity
    // that wiping would bring into memory for nothing.
    if (auto* s = std::get_if<std::string>(&v_)) wipe_memory(s->data(), s->size());
}

Value Value::from_map(const std::map<std::string, std::string>& m) {
    Object o;
    o.reserve(m.size());
    for (const auto& [k, v] : m) o.emplace_back(k, Value(v));
    return Value(std::move(o));
}

Value Value::from_map(const SecretMap& m) {
    Object o;
    o.reserve(m.size());
    // Copies the secret's text into an ordinary string, which the Value destructor wipes when it
    // goes.
    for (const auto& [k, v] : m) o.emplace_back(k, Value(v.view()));
    return Value(std::move(o));
}

Value Value::from_strings(const std::vector<std::string>& v) {
    Array a;
    a.reserve(v.size());
    for (const auto& s : v) a.emplace_back(s);
    return Value(std::move(a));
}

// The value must already be an object: as_object throws std::bad_variant_access on any other kind,
// including a default-constructed null. The returned reference is good only until the next member
// is added, since growth may move the members.
Value& Value::set(std::string key, Value v) {
    auto& o = as_object();
    o.emplace_back(std::move(key), std::move(v));
    return o.back().second;
}

// Gives nullptr for a value that is not an object as well as for a missing key. The scan is linear
// and returns the first match, so a duplicate appended by set stays hidden behind the earlier
// member.
const Value* Value::find(std::string_view key) const {
    if (!is_object()) return nullptr;
    for (const auto& [k, v] : as_object()) {
        if (k == key) return &v;
    }
    return nullptr;
}

// Expects a finite number; append_scalar filters out infinities and NaN before calling.
std::string format_float(double d) {
    if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
    // Shortest round-trip digits, then laid out as plain decimal for
    // magnitudes from 1e-5 up to 1e16 and in exponent form otherwise.
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    std::string out;
    if (sci.front() == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    const std::size_t e = sci.find('e');
    std::string digits;
    // Dropping the point leaves bare digits: 125.0 arrives as 1.25e+02 and becomes "125" with
    // exponent 2.
    for (char c : sci.substr(0, e)) {
        if (c != '.') digits.push_back(c);
    }
    int exp10 = 0;
    std::string_view ev = sci.substr(e + 1);
    // std::from_chars does not accept a leading plus sign, but to_chars writes one for exponents
    // from zero up.
    if (!ev.empty() && ev.front() == '+') ev.remove_prefix(1);
    std::from_chars(ev.data(), ev.data() + ev.size(), exp10);
    const int length = static_cast<int>(digits.size());
    const int kk = exp10 + 1;  // 10^(kk-1) <= |d| < 10^kk
    // Number of zeros to add after the digits to reach the decimal point; negative when the point
    // falls inside or before them.
    const int k = kk - length;
    // Whole numbers: 1e15 has digits "1", kk 16 and k 15, giving a 1 with 15 zeros and ".0". For
    // 1e16 kk is 17, so it takes the exponent form.
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        // The point falls inside the digits: 12.5 has digits "125" and kk 2, giving "12" and "5"
        // around the point.
        out.append(digits, 0, static_cast<std::size_t>(kk));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(kk), std::string::npos);
    } else if (kk > -5 && kk <= 0) {
        // Small fractions: 0.001 has digits "1" and kk -2, so two zeros go between the point and
        // the digit. For 1e-6 kk is -5, which is left to the exponent form.
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        out.push_back(digits[0]);
        // A single digit gets no point, so 1e300 stays "1e300" while 1.5e300 keeps its fraction.
        if (length > 1) {
            out.push_back('.');
            out.append(digits, 1, std::string::npos);
        }
        out.push_back('e');
        out += std::to_string(kk - 1);
    }
    return out;
}

void append_quoted(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    // Marks the first byte not yet written. Bytes that need no escape are only counted, then
    // copied as one run when an escape or the end is reached.
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Compared as unsigned, so the bytes of non-ASCII characters are 0x80 or more and pass
        // through; a signed char would make them look like control characters.
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s, start, i - start);
        start = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 0xF]);
        }
    }
    out.append(s, start, std::string_view::npos);
    out.push_back('"');
}

namespace {

template <class T>
void append_integer(std::string& out, T v) {
    // The longest 64-bit integers take 20 characters, sign included, so the conversion cannot run
    // out of room.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void append_scalar(std::string& out, const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null: out += "null"; break;
        case Value::Kind::Bool: out += v.as_bool() ? "true" : "false"; break;
        case Value::Kind::Int: append_integer(out, v.as_int()); break;
        case Value::Kind::UInt: append_integer(out, v.as_uint()); break;
        case Value::Kind::Float:
            if (std::isfinite(v.as_float())) {
                out += format_float(v.as_float());
            } else {
                // JSON has no notation for infinities or NaN.
                out += "null";
            }
            break;
        case Value::Kind::String: append_quoted(out, v.as_string()); break;
        // Arrays and objects are handled by the writers before they call this, so nothing is
        // written for them.
        default: break;
    }
}

void write_compact(std::string& out, const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Array: {
            out.push_back('[');
            bool first = true;
            for (const auto& item : v.as_array()) {
                if (!first) out.push_back(',');
                first = false;
                write_compact(out, item);
            }
            out.push_back(']');
            break;
        }
        case Value::Kind::Object: {
            out.push_back('{');
            bool first = true;
            for (const auto& [key, item] : v.as_object()) {
                if (!first) out.push_back(',');
                first = false;
                append_quoted(out, key);
                out.push_back(':');
                write_compact(out, item);
            }
            out.push_back('}');
            break;
        }
        default: append_scalar(out, v);
    }
}

std::size_t quoted_size(std::string_view s) {
    std::size_t n = s.size() + 2;
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        const bool short_escape = c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t';
        n += short_escape ? 1 : 5;
    }
    return n;
}

void indent(std::string& out, int level) { out.append(static_cast<std::size_t>(level) * 2, ' '); }

// The level is the depth of v itself: children are indented one step further and the closing
// bracket returns to this level. The opening bracket gets no indentation here, because the caller
// has already placed the cursor.
void write_pretty(std::string& out, const Value& v, int level) {
    switch (v.kind()) {
        case Value::Kind::Array: {
            const auto& items = v.as_array();
            if (items.empty()) {
                out += "[]";
                break;
            }
            out.push_back('[');
            bool first = true;
            for (const auto& item : items) {
                out += first ? "\n" : ",\n";
                first = false;
                indent(out, level + 1);
                write_pretty(out, item, level + 1);
            }
            out.push_back('\n');
            indent(out, level);
            out.push_back(']');
            break;
        }
        case Value::Kind::Object: {
            const auto& members = v.as_object();
            if (members.empty()) {
                out += "{}";
                break;
            }
            out.push_back('{');
            bool first = true;
            for (const auto& [key, item] : members) {
                out += first ? "\n" : ",\n";
                first = false;
                indent(out, level + 1);
                append_quoted(out, key);
                out += ": ";
                write_pretty(out, item, level + 1);
            }
            out.push_back('\n');
            indent(out, level);
            out.push_back('}');
            break;
        }
        default: append_scalar(out, v);
    }
}

}  // namespace

std::string to_compact(const Value& v) {
    std::string out;
    write_compact(out, v);
    return out;
}

void append_compact(std::string& out, const Value& v) { write_compact(out, v); }

std::size_t compact_size(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Array: {
            // Two brackets and one comma per element, which is one comma more than a non-empty
            // array needs. [1,2] is estimated at 2 + 2 + 32 + 32 = 68 for 5 characters.
            std::size_t n = 2 + v.as_array().size();
            for (const auto& item : v.as_array()) n += compact_size(item);
            return n;
        }
        case Value::Kind::Object: {
            // Each member adds a colon and a comma on top of its quoted key and its value.
            std::size_t n = 2 + 2 * v.as_object().size();
            for (const auto& [key, item] : v.as_object()) n += quoted_size(key) + compact_size(item);
            return n;
        }
        case Value::Kind::String: return quoted_size(v.as_string());
        default: return 32;  // the longest number, "false" or "null"
    }
}

std::string to_pretty(const Value& v) {
    std::string out;
    write_pretty(out, v, 0);
    return out;
}

Result<Value> parse(std::string_view text) {
    Reader r(text);
    Value v;
    // finish() has to succeed as well, since read_value stops after the first complete value and
    // does not look at what follows.
    if (!r.read_value(v) || !r.finish()) return Err(r.error_text());
    return v;
}

}  // namespace qavix::json
