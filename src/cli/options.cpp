/*
 * Matches a command's words against its CommandSpec and collects options and operands in a Parsed,
 * or stops with help or a one-line usage error. parse_args walks the words once, left to right, so
 * the first help request or option error it meets decides the outcome. The Args it fills are read
 * back by option name through has, value and seconds. parse_seconds serves both sides: it checks
 * numbers during parsing and converts them again when a command asks.
 */
#include "cli/options.hpp"

#include <limits>

namespace qavix::cli {

bool Args::has(std::string_view name) const { return value(name) != nullptr; }

// The pointer leads into `options` and holds only until that vector changes. A flag that was given
// yields a pointer to an empty string, not null, which has() relies on.
const std::string* Args::value(std::string_view name) const {
    for (const auto& [n, v] : options)
        if (n == name) return &v;
    return nullptr;
}

std::optional<std::uint64_t> Args::seconds(std::string_view name) const {
    const std::string* v = value(name);
    return v != nullptr ? parse_seconds(*v) : std::nullopt;
}

namespace {

const OptionSpec* find_option(const CommandSpec& cmd, std::string_view name) {
    for (const auto& o : cmd.options)
        if (o.name == name) return &o;
    return nullptr;
}

// A lone "-" is too short to be an option and counts as an operand; "-5" counts as an option.
bool looks_like_option(std::string_view word) { return word.size() > 1 && word.front() == '-'; }

Parsed usage_error(std::string message) {
    Parsed p;
    p.kind = Parsed::Kind::UsageError;
    p.error = std::move(message);
    return p;
}

}  // namespace

Parsed parse_args(const CommandSpec& cmd, const std::vector<std::string>& words) {
    Parsed parsed;
    // A word a command without operands would not read is refused once the
    // options are read (so that --help and option errors still come first).
    std::optional<std::string> stray;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (word == "--") {
            if (cmd.operands == Operands::None) {
                if (!stray && i + 1 < words.size()) stray = words[i + 1];
                break;
            }
            parsed.args.operands.insert(parsed.args.operands.end(), words.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                        words.end());
            break;
        }
        if (!looks_like_option(word)) {
            if (cmd.operands == Operands::None) {
                if (!stray) stray = word;
                continue;
            }
            if (cmd.operands == Operands::Mixed) {
                parsed.args.operands.push_back(word);
                continue;
            }
            // With Operands::Some this word and all after it are operands, dashes included: "ls
            // -l" gives two operands, and -l is not looked up.
            parsed.args.operands.assign(words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
            break;
        }
        if (word == "-h" || word == "--help") {
            parsed.kind = Parsed::Kind::Help;
            return parsed;
        }
        std::string_view name = word;
        std::optional<std::string> inline_value;
        // Only the first '=' splits, so "--output=a=b" has the value "a=b" and "--output=" a
        // present but empty one. A single-dash word is looked up whole.
        if (const auto eq = name.find('='); name.starts_with("--") && eq != std::string_view::npos) {
            inline_value = std::string(name.substr(eq + 1));
            name = name.substr(0, eq);
        }
        const OptionSpec* option = find_option(cmd, name);
        if (option == nullptr) return usage_error("unknown option '" + std::string(name) + "'");
        if (option->kind == ValueKind::Flag) {
            if (inline_value) return usage_error("option '" + std::string(name) + "' takes no value");
            // Args holds the name as a view, so it is taken from the spec and not from the word,
            // whose storage Args does not own.
            parsed.args.options.emplace_back(option->name, std::string());
            continue;
        }
        if (!inline_value) {
            if (i + 1 >= words.size())
                return usage_error("option '" + std::string(name) + "' needs a value (" + std::string(option->value_name) + ")");
            // The next word is the value whatever it looks like: "--ttl --help" hands "--help" to
            // the number check, which refuses it.
            inline_value = words[++i];
        }
        if (option->kind == ValueKind::Seconds && !parse_seconds(*inline_value))
            return usage_error("invalid value '" + *inline_value + "' for " + std::string(name) +
                               ": expected a whole number of seconds");
        if (option->kind == ValueKind::Count && !parse_seconds(*inline_value))
            return usage_error("invalid value '" + *inline_value + "' for " + std::string(name) +
                               ": expected a whole number");
        parsed.args.options.emplace_back(option->name, std::move(*inline_value));
    }
    if (stray) return usage_error("unexpected operand '" + *stray + "'");
    return parsed;
}

std::optional<std::uint64_t> parse_seconds(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, since unsigned arithmetic would wrap unnoticed:
        // 18446744073709551615 still passes, 18446744073709551616 does not.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace qavix::cli
