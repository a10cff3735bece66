// Helpers shared by the reader's source files; not part of its interface.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace qavix::json::detail {

// Small shared pieces of the reader: they word the found value in error messages, classify digits
// and look up member names, with npos standing for "no such name".
inline constexpr std::size_t npos = static_cast<std::size_t>(-1);

inline bool is_digit(int c) { return c >= '0' && c <= '9'; }

inline std::string backticked(std::string_view prefix, std::string_view text) {
    std::string s(prefix);
    s += " `";
    s += text;
    s += '`';
    return s;
}

template <class Int>
std::string integer_found(Int n) {
    // A 64-bit integer needs at most 20 characters, sign included, so to_chars always has room; no
    // terminator is written, hence the length from r.ptr.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    return backticked("integer", std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

inline std::string float_found(double f) { return backticked("floating point", format_float(f)); }

inline std::size_t field_index(std::span<const std::string_view> fields, std::string_view key) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i] == key) return i;
    }
    return npos;
}

}  // namespace qavix::json::detail
