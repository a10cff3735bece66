// The strict streaming JSON reader behind every decoder of the daemon.
//
// A Reader walks the text once, in order. Each read_* call reads one value at
// the current place and returns false on failure; the first failure is kept
// and error_text() gives it with its position, " at line L column C" (line =
// 1 + line feeds consumed, column = bytes consumed since the last line feed).
// Where a read stops matters: a type error is reported where the offending
// value ends, a syntax error where the bad byte is.
//
// Shape errors ("invalid type: map, expected a string", "missing field `x`")
// are raised without a position by fail(); the value that encloses them
// stamps the position when it closes (after consuming its closing bracket if
// it is next), just as a record decoder reports them.
//
// A record with named members:
//   json::Reader r(text);
//   static constexpr std::string_view kFields[] = {"enabled", "token"};
//   const json::StructSpec layout{"struct Config", kFields, /*optional=*/1u << 1};
//   bool ok = r.read_struct(layout, [&](std::size_t i) {
//       return i == 0 ? r.read_bool(cfg.enabled) : r.read_optional_string(cfg.token);
//   }) && r.finish();
//   if (!ok) return Err(r.error_text());
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "json/value.hpp"

namespace qavix::json {

// Arrays and objects nested this deep are refused (one less is accepted).
inline constexpr int kDepthLimit = 128;

// A value held back to be decoded later (for instance members that arrive
// before the member that says how to read them). Object members keep their
// order and repeats. BigInt is an integer literal outside the 64-bit ranges;
// `text` holds its digits (with the sign).
struct Content {
    enum class Kind { Null, Bool, UInt, Int, Float, BigInt, String, Array, Object };
    Kind kind = Kind::Null;
    bool b = false;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
    Secret text;                      // String, BigInt (a string may be a secret value)
    std::vector<Content> items;       // Array elements / Object values
    std::vector<std::string> keys;    // Object member names, parallel to items
};

// How a value is described in "invalid type" messages: "null", "boolean
// `true`", "integer `5`", "floating point `1.5`", "string \"x\"", "sequence",
// "map".
std::string describe(const Content& c);
// A string as it appears in those messages: quoted, with \t \r \n \0 \\ \"
// and non-printable characters escaped ("\u{200b}").
std::string debug_quoted(std::string_view s);
// A decoder message with the input it quotes cut out, for audit records and
// log lines: "invalid type: string \"VALUE\", expected a map" becomes
// "invalid type: string, expected a map"; "unknown variant `x`, expected ..."
// becomes "unknown variant, expected ...". The names a message lists after
// "expected", and the field names of "missing field `x`" and "duplicate
// field `x`", are kept. Texts without quotes pass unchanged.
std::string without_quoted_input(std::string_view message);

// A record: its members (at most 64) in declaration order. Members whose bit is set in
// `optional` may be absent; the others are reported as missing. The array
// form (members in order, every one present) is accepted when allow_array.
struct StructSpec {
    std::string_view expecting;  // "struct MasterKeyFile"
    std::span<const std::string_view> fields;
    std::uint64_t optional = 0;
    bool allow_array = true;
};

class Reader {
public:
    explicit Reader(std::string_view text) : s_(text) {}
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // ---- Failure ---------------------------------------------------------
    bool failed() const { return err_.set; }
    // The message with its position suffix (when it has one).
    std::string error_text() const;
    // A shape error without a position yet (see above). Returns false.
    bool fail(std::string message);
    // Errors positioned at the read position / just after the next byte.
    bool fail_here(std::string_view message);
    bool fail_peek(std::string_view message);
    // Gives a shape error the current position.
    void fix_position();
    // "invalid type: {found}, expected {what}" for the value at the read
    // position; scalars are consumed to describe them, arrays and objects are
    // not. Returns false.
    bool peek_invalid_type(std::string_view expected);

    // ---- Bytes -----------------------------------------------------------
    // Skips white space (space, tab, line feed, carriage return); the next
    // byte (not consumed), or -1 at the end.
    int peek_ws();
    int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }
    void eat() { ++i_; }
    std::size_t offset() const { return i_; }
    // Only white space may follow ("trailing characters" otherwise).
    bool finish();

    // ---- Building blocks for hand-written decoders -------------------------
    // Before consuming '[' or '{': counts one level of nesting, refusing the
    // 128th. leave() undoes it after the closing bracket.
    bool enter();
    void leave() { ++depth_left_; }
    // After '{': the next member name (valid until the next read), or
    // has = false at the closing brace (not consumed). `first` starts true.
    bool next_key(bool& first, std::string_view& key, bool& has);
    // The ':' between a member name and its value.
    bool colon();
    // After '[': whether another element follows (has); `first` starts true.
    bool next_element(bool& first, bool& has);
    // Closing an array/object after its elements were read. When the reading
    // failed (ok == false) the close is still attempted, its own error is
    // dropped, and the first error gets its position. Returns ok && closed.
    bool close_array(bool ok);
    bool close_object(bool ok);

    // ---- Typed values ------------------------------------------------------
    bool read_string(std::string& out, std::string_view expected = "a string");
    // A string read in place (valid until the next read).
    bool read_str(std::string_view& out, std::string_view expected = "a string");
    bool read_bool(bool& out);
    bool read_u64(std::uint64_t& out);
    bool read_u32(std::uint32_t& out);
    bool read_i64(std::int64_t& out);
    bool read_optional_string(std::optional<std::string>& out);  // null = absent
    bool read_optional_u64(std::optional<std::uint64_t>& out);
    bool read_string_list(std::vector<std::string>& out);
    bool read_optional_string_list(std::optional<std::vector<std::string>>& out);
    // An object of string values; a repeated name takes the later value.
    bool read_string_map(SecretMap& out);
    bool read_optional_string_map(std::optional<SecretMap>& out);  // null = absent
    // A unit enumeration: the variant name as a string (or {"Name":null});
    // `index` is its place in `names`.
    bool read_unit_enum(std::span<const std::string_view> names, std::size_t& index);
    // A value that must be null: anything else is "invalid type: {found},
    // expected {expected}" (arrays and objects are entered to be refused).
    bool read_unit(std::string_view expected);
    // Any value.
    bool read_value(Value& out);
    bool read_content(Content& out);
    // Skips one value after checking its syntax (nesting beyond the limit is
    // refused once the value was read whole).
    bool skip_value();
    // A record (see StructSpec): read_field(i) reads the value of member i.
    template <class F>
    bool read_struct(const StructSpec& layout, F&& read_field) {
        return read_struct_impl(layout, &read_field, [](void* ctx, std::size_t i) {
            return (*static_cast<std::remove_reference_t<F>*>(ctx))(i);
        });
    }

    // Message helpers shared with decoders of held-back values.
    static std::string invalid_type_msg(std::string_view found, std::string_view expected);
    static std::string invalid_value_msg(std::string_view found, std::string_view expected);
    // "unknown variant `x`, expected `a` or `b`" / "expected one of `a`, `b`, `c`".
    static std::string unknown_variant_msg(std::string_view value, std::span<const std::string_view> names);

private:
    struct Number {
        enum class Kind { UInt, Int, Float } kind = Kind::UInt;
        std::uint64_t u = 0;
        std::int64_t i = 0;
        double f = 0;
        bool big = false;  // an integer literal outside the 64-bit ranges
        std::size_t begin = 0, end = 0;  // the literal (with its sign)
    };
    struct Error {
        bool set = false;
        bool positioned = false;
        std::size_t line = 0, column = 0;
        std::string message;
    };

    // One walk over the grammar for every tree type; Builder<Tree> says how
    // a tree of that type is filled (reader_trees.cpp).
    template <class Tree>
    struct Builder;
    template <class Tree>
    bool read_tree(Tree& out);

    bool read_struct_impl(const StructSpec& layout, void* ctx, bool (*fn)(void*, std::size_t));
    bool struct_members(const StructSpec& layout, void* ctx, bool (*fn)(void*, std::size_t));
    bool struct_elements(const StructSpec& layout, void* ctx, bool (*fn)(void*, std::size_t));
    bool err_at(std::size_t index, std::string_view message);
    int next() { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_++]) : -1; }
    bool parse_ident(std::string_view rest);
    bool parse_str(std::string_view& out);
    bool ignore_str();
    bool parse_escape(Secret& scratch);
    bool ignore_escape();
    bool decode_hex_escape(std::uint16_t& out);
    bool parse_number(bool positive, std::size_t begin, Number& n);
    // A number where an integer of type `expected` is wanted (or that error).
    bool read_integer_number(Number& n, std::string_view expected);
    bool parse_number_tail(bool positive, std::uint64_t significand, Number& n);
    bool parse_decimal(bool positive, std::uint64_t significand, int exponent, double& out);
    bool parse_exponent(bool positive, std::uint64_t significand, int starting_exp, double& out);
    bool f64_from_parts(bool positive, std::uint64_t significand, int exponent, double& out);
    bool ignore_number();
    std::string number_found(const Number& n) const;
    bool number_to_u64(const Number& n, std::uint64_t max, std::string_view expected, std::uint64_t& out);
    bool close_array_quiet();
    bool close_object_quiet();
    bool unit_variant_name(std::span<const std::string_view> names, std::size_t& index);

    std::string_view s_;
    std::size_t i_ = 0;
    int depth_left_ = kDepthLimit;
    Secret scratch_;  // an unescaped string, perhaps a secret value
    std::string skip_stack_;
    Error err_;
};

}  // namespace qavix::json
