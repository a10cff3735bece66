// Secret names and values as the client takes them in: the name rule that
// keeps every name reachable from a $env[NAME] placeholder, and the reader of
// dotenv files for `qavix import`.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace qavix::cli {

// Why a placeholder can never name `name` (empty, "]", "=", a line feed,
// surrounding blanks), or nullopt for a usable name.
std::optional<std::string> name_problem(std::string_view name);

// The one-line text for a refused or doubtful name, without a prefix.
std::string name_advice(std::string_view name, const std::string& problem);

// Values this short are masked wherever they occur in command output.
inline constexpr std::size_t kShortValue = 4;
std::string short_value_warning(std::string_view name);

// `name` made printable on one line: control characters as escapes.
std::string shown(std::string_view text);

struct DotenvEntry {
    std::string name;
    std::string value;
};

struct DotenvResult {
    std::vector<DotenvEntry> entries;  // in file order; a repeated name appears twice
    std::size_t error_line = 0;        // 0: no error
    std::string error;
};

// Reads NAME=VALUE lines. Skipped: blank lines and "#" comments. Allowed: an
// "export " prefix; values single-quoted (escaping only the quote and the
// backslash), double-quoted (with the n, r, t, quote, backslash, dollar and
// backtick escapes) or bare (where a blank then "#" starts a comment, and
// surrounding blanks are trimmed). Quoted values may span lines. The first
// unreadable line is the error; entries are then empty. A UTF-8 byte-order
// mark at the start is skipped; a value holding a NUL byte is an error.
DotenvResult parse_dotenv(std::string_view text);

// The most a value, an imported file or a secret file's template may hold:
// a request line larger than this would be refused by the daemon anyway.
inline constexpr std::size_t kInputLimit = 512 * 1024;

// All of `in`, or an error when it holds more than kInputLimit bytes.
Result<std::string> read_all(std::istream& in);

// Overwrites a string's bytes before it is freed.
void wipe(std::string& s);

}  // namespace qavix::cli
