// Secret names and values as the client takes them in: the name rule that
// keeps every name reachable from a $env[NAME] placeholder, and the reader of
// dotenv files for `qavix import`.
#pragma once

#include <cstddef>
#include <functional>
#include <istream>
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
// Warns on standard error about a value being stored: one too short (masked
// wherever it occurs), one too large for any program's environment (exec).
void warn_about_value(std::string_view name, std::size_t size);

// `name` made printable on one line: control characters as escapes.
std::string shown(std::string_view text);

struct DotenvEntry {
    std::string name;
    std::string value;
    bool single_quoted = false;  // '...': taken as it is, ${VAR} included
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

// Overwrites a string's bytes before it is freed.
void wipe(std::string& s);

// The most a value or a dotenv file may hold: a request line larger than
// this would be refused by the daemon anyway.
inline constexpr std::size_t kInputLimit = 512 * 1024;

// All of `in`, or an error when it holds more than kInputLimit bytes.
Result<std::string> read_all(std::istream& in);

// A dotenv file read and parsed, as `import` and `exec --env-file` read one:
// the file, or standard input for "-", at most kInputLimit bytes of UTF-8.
// The error names the file and, for a line it cannot read, the line.
struct DotenvFile : DotenvResult {
    std::string label;  // the file's name, or "standard input"
};
Result<DotenvFile> read_dotenv(const std::string& source);

// Fills in ${VAR} and ${VAR:-default} in the values of `entries`, as dotenv
// tools do, except in single-quoted values: VAR is an entry earlier in the
// file (as filled in), else the
// caller's variable (`lookup`), else empty (or the default, also for an empty
// one with ":-"). What a ${VAR} brings in is literal: each "$" in it that
// would begin "$env[" is doubled ("$$env[" is how a request writes a
// literal "$env["), so only a $env[NAME] written in the file names a secret.
// `$env[NAME]` written in the file, and a "$" not followed by "{", stay as
// they are.
void expand_variables(std::vector<DotenvEntry>& entries,
                      const std::function<std::optional<std::string>(const std::string&)>& lookup);

}  // namespace qavix::cli
