// The client's command table and its option parser. Every command is one row:
// its name, its usage line, its help text, the options it accepts and the
// function that runs it. Options are checked here once, for every command.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qavix::cli {

// What an option's value must be; a flag has none.
enum class ValueKind { Flag, Text, Seconds, Count };

// What a shell offers for a command's operands, or for an option's value.
enum class Complete {
    Nothing,
    SecretNames,  // the names `qavix list` prints
    Files,
    Program,      // a command line of its own
    Words,        // the words of CommandSpec::words (sub-commands)
    Commands,     // the client's command names
};

struct OptionSpec {
    std::string_view name;        // "--ttl"
    ValueKind kind;
    std::string_view value_name;  // "SECS"; empty for a flag
    std::string_view help;
    Complete values = Complete::Nothing;  // what a shell offers for the value
    std::string_view words = "";          // Complete::Words: the words, separated by spaces
};

// Options several commands share.
inline constexpr OptionSpec kJson{"--json", ValueKind::Flag, "", "Print the daemon's answer as one JSON object"};
inline constexpr OptionSpec kTtl{"--ttl", ValueKind::Seconds, "SECS", "Session lifetime in seconds (0: no expiry)"};
inline constexpr OptionSpec kLocal{"--local", ValueKind::Flag, "", "Use a browser on this machine"};
inline constexpr OptionSpec kRemote{"--remote", ValueKind::Flag, "", "Use the phone through the relay (the default)"};
inline constexpr OptionSpec kYes{"--yes", ValueKind::Flag, "", "Confirm without asking (for scripts)"};
inline constexpr OptionSpec kOutput{"--output", ValueKind::Text, "FILE",
                                    "Write it to FILE (owner-only) instead of stdout"};

// What a command does with words that are not options.
enum class Operands {
    None,  // takes none: a word that is not an option is a usage error (after --help)
    Some,  // the first operand (or "--") ends the options; the rest are operands
    Mixed,  // options and operands in any order; "--" ends the options
};

struct Args {
    std::vector<std::pair<std::string_view, std::string>> options;  // in order; "" for flags
    std::vector<std::string> operands;

    bool has(std::string_view name) const;
    // The first occurrence's value.
    const std::string* value(std::string_view name) const;
    // The first occurrence of a Seconds option, already checked by the parser.
    std::optional<std::uint64_t> seconds(std::string_view name) const;
    // The same for a Count option.
    std::optional<std::uint64_t> count(std::string_view name) const { return seconds(name); }
};

// One command: everything its usage line, help, completions and manual
// page say comes from here.
struct CommandSpec {
    std::string_view name;
    std::string_view synopsis;  // "qavix extend [--ttl SECS]"; a second form on the next line
    std::string_view help;      // what it does, a few lines; the first sentence is its summary
    std::span<const OptionSpec> options;
    Operands operands;
    int (*run)(const Args&);
    Complete complete = Complete::Nothing;
    std::string_view words = "";  // Complete::Words: the words, separated by spaces
};

// Every command, in the order the usage text lists them.
std::span<const CommandSpec> command_table();

// Outcome of parsing one command's arguments.
struct Parsed {
    enum class Kind { Run, Help, UsageError } kind = Kind::Run;
    Args args;
    std::string error;  // UsageError: the one-line reason
};

Parsed parse_args(const CommandSpec& cmd, const std::vector<std::string>& words);

// An unsigned decimal number of seconds, optionally with a leading "+".
std::optional<std::uint64_t> parse_seconds(std::string_view text);

// The exit status of a usage error.
inline constexpr int kUsageError = 2;

}  // namespace qavix::cli
