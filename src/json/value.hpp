// A JSON value with objects that keep their member order, and its writers.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/secret.hpp"
#include "util/result.hpp"

namespace qavix::json {

class Value;
using Array = std::vector<Value>;
using Object = std::vector<std::pair<std::string, Value>>;  // members in insertion order

class Value {
public:
    enum class Kind { Null, Bool, Int, UInt, Float, String, Array, Object };

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : v_(b) {}
    Value(int i) : v_(static_cast<std::int64_t>(i)) {}
    Value(std::int64_t i) : v_(i) {}
    Value(std::uint64_t u) : v_(u) {}
    Value(double d) : v_(d) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(Array a) : v_(std::move(a)) {}
    Value(Object o) : v_(std::move(o)) {}
    Value(const Value&) = default;
    Value(Value&&) noexcept = default;
    Value& operator=(const Value&) = default;
    Value& operator=(Value&&) noexcept = default;
    // A string's bytes are overwritten before they are freed: it may be a
    // secret value on its way to or from the wire.
    ~Value();

    static Value object() { return Value(Object{}); }
    static Value array() { return Value(Array{}); }
    // A JSON object of string values, written in the map's order.
    static Value from_map(const SecretMap& m);
    static Value from_map(const std::map<std::string, std::string>& m);
    // A JSON array of strings.
    static Value from_strings(const std::vector<std::string>& v);

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    bool is_null() const { return kind() == Kind::Null; }
    bool is_string() const { return kind() == Kind::String; }
    bool is_object() const { return kind() == Kind::Object; }
    bool is_array() const { return kind() == Kind::Array; }

    bool as_bool() const { return std::get<bool>(v_); }
    std::int64_t as_int() const { return std::get<std::int64_t>(v_); }
    std::uint64_t as_uint() const { return std::get<std::uint64_t>(v_); }
    double as_float() const { return std::get<double>(v_); }
    const std::string& as_string() const { return std::get<std::string>(v_); }
    const Array& as_array() const { return std::get<Array>(v_); }
    Array& as_array() { return std::get<Array>(v_); }
    const Object& as_object() const { return std::get<Object>(v_); }
    Object& as_object() { return std::get<Object>(v_); }

    // Object helpers: append a member (no duplicate check) and look one up.
    Value& set(std::string key, Value v);
    const Value* find(std::string_view key) const;

private:
    std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, Array, Object> v_;
};

// Compact text: no whitespace between tokens; strings escaped with the short
// escapes \" \\ \b \f \n \r \t, other control characters as \u00XX, and all
// other characters (non-ASCII included) written as UTF-8 unchanged.
std::string to_compact(const Value& v);
// Appends the compact text of `v`; `compact_size` is an upper bound of its
// length, so a caller can reserve once and never copy a large text to grow it.
void append_compact(std::string& out, const Value& v);
std::size_t compact_size(const Value& v);
// Pretty text: two-space indentation, "key": value, no final line feed.
std::string to_pretty(const Value& v);
// Appends `s` as a quoted, escaped JSON string.
void append_quoted(std::string& out, std::string_view s);
// A finite number in its shortest round-trip form: "1.0", "0.001", "1e300",
// "1.8446744073709552e19" (what the writers use for Float values).
std::string format_float(double d);

// Parses exactly one JSON value (whitespace around it allowed). Numbers become
// UInt (non-negative integers), Int (negative integers) or Float; a repeated
// object member keeps its first place and takes the later value. Arrays and
// objects nested 128 deep are refused. Errors end in " at line L column C".
Result<Value> parse(std::string_view text);

}  // namespace qavix::json
