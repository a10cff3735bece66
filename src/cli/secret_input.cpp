/*
 * Turns names and values supplied by a user into checked entries. read_dotenv loads a file or
 * standard input through read_all, which enforces the size limit, then tests for UTF-8 and hands
 * the text to parse_dotenv. The reader behind that walks the text once, keeping a position and a
 * line number, and stops at the first bad entry. expand_variables is a separate, later step: it
 * needs the entries in file order with their single_quoted flags intact. Names go through shown
 * before they enter a message, so that control characters cannot reach the terminal.
 */
#include "cli/secret_input.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <system_error>

#include "platform/process.hpp"
#include "util/codec.hpp"

namespace qavix::cli {

namespace {

// The line feed is not a blank, because skipping blanks must stop at the end of a line. The
// carriage return is one, so files with CRLF line endings parse: "A=b\r\n" gives the value "b".
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::optional<std::string> name_problem(std::string_view name) {
    // This test has to come before the one for blanks, since front() and back() need at least one
    // character.
    if (name.empty()) return "it is empty";
    if (name.find(']') != std::string_view::npos) return "it contains ']'";
    if (name.find('=') != std::string_view::npos) return "it contains '='";
    if (name.find('\n') != std::string_view::npos) return "it contains a line feed";
    if (name.find('\0') != std::string_view::npos) return "it contains a NUL byte";
    if (is_blank(name.front()) || is_blank(name.back())) return "it starts or ends with a blank";
    return std::nullopt;
}

std::string name_advice(std::string_view name, const std::string& problem) {
    return "secret name '" + shown(name) + "' cannot be used in a $env[...] placeholder: " + problem +
           "; use [A-Za-z_][A-Za-z0-9_]*";
}

std::string short_value_warning(std::string_view name) {
    return "Warning: the value of '" + shown(name) +
           "' is shorter than 4 characters; it will be masked wherever it appears in command output";
}

void warn_about_value(std::string_view name, std::size_t size) {
    if (size < kShortValue) std::cerr << short_value_warning(name) << "\n";
    // The 2 counts the "=" and the closing NUL of an environment string, so a 3-byte name with a
    // 10-byte value takes 15 bytes.
    if (name.size() + size + 2 > platform::kVariableLimit)
        std::cerr << "Warning: the value of '" << shown(name) << "' is " << size
                  << " bytes: no program can get it in its environment (exec), which the system limits to "
                  << platform::kVariableLimit << " bytes per variable; exec --file and run can still use it\n";
}

std::string shown(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // U+0080 to U+009F, which terminals may read as controls (U+009B starts a sequence).
        if (c == '\xc2' && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            const auto code = static_cast<unsigned char>(text[++i]);
            out += "\\u00";
            out += kHex[code >> 4];
            out += kHex[code & 0xf];
            continue;
        }
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            out += "\\x";
            out += kHex[(static_cast<unsigned char>(c) >> 4) & 0xf];
            out += kHex[static_cast<unsigned char>(c) & 0xf];
        } else {
            // Other bytes from 0x80 up also land here, because the comparison above is made
            // unsigned; the rest of UTF-8 therefore passes through unchanged.
            out += c;
        }
    }
    return out;
}

void wipe(std::string& s) {
    // Writes through a volatile pointer are not dropped as dead stores, which plain writes to a
    // string about to be freed could be. The loop must run before clear(), which sets size() to 0.
    volatile char* p = s.data();
    for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
    s.clear();
}

namespace {

// A single forward pass: each parsing method starts at pos_ and leaves it after what it consumed,
// and line_ must grow by one for each line feed stepped over, or later errors name the wrong line.
// The text is only viewed, so it must outlive the reader.
class DotenvReader {
public:
    // A byte-order mark that editors put first is not part of the first name.
    explicit DotenvReader(std::string_view text) : t_(text) {
        if (t_.starts_with("\xef\xbb\xbf")) t_.remove_prefix(3);
    }

    DotenvResult run() {
        DotenvResult result;
        while (pos_ < t_.size()) {
            const std::size_t start_line = line_;
            if (!entry(result.entries)) {
                for (auto& e : result.entries) wipe(e.value);
                result.entries.clear();
                // error_line_ is set only where the fault may lie on another line than the entry's
                // first. Lines count from 1, so a failure always yields a nonzero number and 0 can
                // mean success.
                result.error_line = error_line_ != 0 ? error_line_ : start_line;
                result.error = std::move(error_);
                return result;
            }
        }
        return result;
    }

private:
    std::string_view t_;
    std::size_t pos_ = 0;
    std::size_t line_ = 1;
    std::size_t error_line_ = 0;
    std::string error_;

    bool at_end() const { return pos_ >= t_.size(); }
    char peek() const { return t_[pos_]; }
    void skip_blanks() {
        while (!at_end() && is_blank(peek())) ++pos_;
    }
    void skip_to_line_end() {
        while (!at_end() && peek() != '\n') ++pos_;
    }
    // At a line feed or the end: step over it.
    void end_line() {
        if (!at_end()) {
            ++pos_;
            ++line_;
        }
    }
    bool fail(std::string message) {
        error_ = std::move(message);
        return false;
    }

    // One line, or one entry whose quoted value spans lines.
    bool entry(std::vector<DotenvEntry>& out) {
        skip_blanks();
        if (at_end()) return true;
        if (peek() == '\n' || peek() == '#') {
            skip_to_line_end();
            end_line();
            return true;
        }
        // The blank after the word is required: "export A=1" defines A, while "export=1" and
        // "exported=1" define names of their own.
        if (t_.substr(pos_).starts_with("export") && pos_ + 6 < t_.size() && (t_[pos_ + 6] == ' ' || t_[pos_ + 6] == '\t')) {
            pos_ += 6;
            skip_blanks();
        }
        const std::size_t name_begin = pos_;
        while (!at_end() && peek() != '=' && peek() != '\n') ++pos_;
        // The scan above also stops at a line feed, so a line without "=" fails here and does not
        // absorb the next line into its name.
        if (at_end() || peek() != '=') return fail("expected NAME=VALUE");
        std::string_view name = t_.substr(name_begin, pos_ - name_begin);
        while (!name.empty() && is_blank(name.back())) name.remove_suffix(1);
        if (auto problem = name_problem(name)) return fail(name_advice(name, *problem));
        ++pos_;  // '='
        skip_blanks();
        std::string value;
        bool ok = true;
        // Noted before quoted() moves past the opening quote. expand_variables leaves entries with
        // this flag as they are.
        const bool literal = !at_end() && peek() == '\'';
        if (!at_end() && peek() == '"') {
            ok = quoted(value, '"') && rest_of_line();
        } else if (!at_end() && peek() == '\'') {
            ok = quoted(value, '\'') && rest_of_line();
        } else {
            bare(value);
        }
        if (ok && value.find('\0') != std::string::npos) {  // reported on the entry's first line
            ok = fail("the value of '" + shown(name) + "' contains a NUL byte, which no command can be given");
        }
        if (!ok) {
            wipe(value);
            return false;
        }
        out.push_back({std::string(name), std::move(value), literal});
        return true;
    }

    // A quoted value from its opening quote to its closing one.
    bool quoted(std::string& value, char quote) {
        const std::size_t opened_on = line_;
        ++pos_;
        while (!at_end()) {
            char c = peek();
            ++pos_;
            if (c == quote) return true;
            // A line feed inside the quotes is part of the value but still counts, which keeps the
            // line numbers of later entries right.
            if (c == '\n') ++line_;
            // A backslash before a character that needs no escape is kept: "\d" in double quotes
            // stays two characters, as does "\n" in single quotes. The character after it is not
            // consumed, so a line feed there is still counted in the next round.
            if (c == '\\' && !at_end()) {
                const char next = peek();
                if (quote == '\'') {
                    if (next == '\'' || next == '\\') {
                        value.push_back(next);
                        ++pos_;
                        continue;
                    }
                } else {
                    const char* escapes = "nrt\"\\$`";
                    if (std::find(escapes, escapes + 7, next) != escapes + 7) {
                        value.push_back(next == 'n' ? '\n' : next == 'r' ? '\r' : next == 't' ? '\t' : next);
                        ++pos_;
                        continue;
                    }
                }
            }
            value.push_back(c);
        }
        // An unterminated value has run to the end of the text by now, so the line of its opening
        // quote is the useful one to report.
        error_line_ = opened_on;
        return fail(quote == '"' ? "unterminated double-quoted value" : "unterminated single-quoted value");
    }

    // After a closing quote: blanks, then a comment or the end of the line.
    bool rest_of_line() {
        skip_blanks();
        if (!at_end() && peek() == '#') skip_to_line_end();
        if (!at_end() && peek() != '\n') {
            error_line_ = line_;
            return fail("unexpected text after the closing quote");
        }
        end_line();
        return true;
    }

    // A bare value: to the end of the line, less a comment that follows a blank.
    void bare(std::string& value) {
        const std::size_t begin = pos_;
        std::size_t end = begin;
        while (end < t_.size() && t_[end] != '\n') {
            // A "#" right after other text belongs to the value: in "a#b # c" the first one is
            // passed over, the second ends the scan, and the trim below leaves "a#b".
            if (t_[end] == '#' && end > begin && is_blank(t_[end - 1])) break;
            ++end;
        }
        std::size_t stop = end;
        while (stop > begin && is_blank(t_[stop - 1])) --stop;
        value.assign(t_.substr(begin, stop - begin));
        pos_ = end;
        skip_to_line_end();
        end_line();
    }
};

}  // namespace

DotenvResult parse_dotenv(std::string_view text) { return DotenvReader(text).run(); }

Result<std::string> read_all(std::istream& in) {
    std::string text;
    char chunk[4096];
    // A stream buffer that fails (a directory, /proc/self/mem) sets badbit here, never throws.
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        // The last, partial chunk makes read() report failure although it delivered bytes, so the
        // loop also goes by gcount() and ends at a read that brings none.
        text.append(chunk, static_cast<std::size_t>(in.gcount()));
        // Testing after each chunk keeps the text within the limit plus 4096 bytes, however long
        // the input is. Exactly kInputLimit bytes are accepted.
        if (text.size() > kInputLimit) {
            wipe(text);
            return Err("more than " + std::to_string(kInputLimit) + " bytes");
        }
    }
    // Reaching the end of the input sets the fail bit too, so only bad() tells a real read error
    // apart.
    if (in.bad()) {
        wipe(text);
        return Err("read error");
    }
    return text;
}

Result<DotenvFile> read_dotenv(const std::string& source) {
    DotenvFile file;
    file.label = source == "-" ? std::string("standard input") : source;
    Result<std::string> text = Err("");
    if (source == "-") {
        text = read_all(std::cin);
    } else {
        std::error_code ec;
        // Some systems let a folder be opened and fail only at the first read, so it is ruled out
        // here with a clearer message. With an error code the call does not throw, and a path it
        // cannot examine goes on to the open below.
        if (std::filesystem::is_directory(source, ec)) return Err("cannot read " + source + ": it is a folder");
        // The stream need not set errno when opening fails, so an old value could name a wrong
        // reason. If it is still 0 afterwards, the message gives no reason.
        errno = 0;
        std::ifstream in(source, std::ios::binary);
        if (!in) {
            const int why = errno;
            return Err("cannot open " + source + (why != 0 ? ": " + std::generic_category().message(why) : ""));
        }
        text = read_all(in);
    }
    if (!text) return Err("cannot read " + file.label + ": " + text.error());
    if (!is_valid_utf8(*text)) {
        wipe(*text);
        return Err(file.label + " is not UTF-8 text");
    }
    DotenvResult parsed = parse_dotenv(*text);
    wipe(*text);
    if (parsed.error_line != 0)
        return Err(file.label + " line " + std::to_string(parsed.error_line) + ": " + parsed.error);
    // Assigns the base part only, so the label set above stays.
    static_cast<DotenvResult&>(file) = std::move(parsed);
    return file;
}

// Each entry sees only those before it: "A=1" then "B=${A}2" gives B the value "12", while in the
// reverse order ${A} goes to lookup.
void expand_variables(std::vector<DotenvEntry>& entries,
                      const std::function<std::optional<std::string>(const std::string&)>& lookup) {
    constexpr std::string_view kRef = "$env[";
    // Entries as filled in (already in the request's form), latest last.
    std::vector<std::pair<std::string, std::string>> defined;
    // The value of NAME, and whether it is the caller's (literal) rather than the file's.
    auto value_of = [&](const std::string& name) -> std::optional<std::pair<std::string, bool>> {
        // Searching from the back gives a repeated name its latest value, and any entry of the
        // file wins over lookup. The flag is false because these values were stored after their
        // escaping, and doubling a "$" again would change them.
        for (auto it = defined.rbegin(); it != defined.rend(); ++it)
            if (it->first == name) return std::pair{it->second, false};
        if (auto v = lookup(name)) return std::pair{std::move(*v), true};
        return std::nullopt;
    };
    for (auto& entry : entries) {
        if (entry.single_quoted) {
            defined.emplace_back(entry.name, entry.value);
            continue;
        }
        const std::string& text = entry.value;
        std::string out;
        std::vector<bool> brought;  // per byte of `out`: came from a ${VAR}
        auto put = [&](std::string_view piece, bool from_variable) {
            out.append(piece);
            brought.insert(brought.end(), piece.size(), from_variable);
        };
        std::size_t i = 0;
        while (i < text.size()) {
            const std::size_t close = text.compare(i, 2, "${") == 0 ? text.find('}', i + 2) : std::string::npos;
            if (close == std::string::npos) {
                put(std::string_view(text).substr(i, 1), false);
                ++i;
                continue;
            }
            const std::string inside = text.substr(i + 2, close - i - 2);
            const std::size_t dash = inside.find(":-");
            // Without ":-", dash is npos and substr takes everything inside the braces as the
            // name.
            const std::string name = inside.substr(0, dash);
            bool usable = !name.empty();
            for (char c : name)
                usable = usable && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_');
            if (!usable) {
                // Only the "$" is copied and the scan moves on by one, so a reference further in
                // is still found: "${a-${B}}" keeps "${a-" and "}" as text and fills in B.
                put(std::string_view(text).substr(i, 1), false);
                ++i;
                continue;
            }
            auto value = value_of(name);
            if (dash != std::string::npos && (!value || value->first.empty())) {
                // The default is the file's own text.
                put(inside.substr(dash + 2), false);
            } else if (value) {
                put(value->first, value->second);
                wipe(value->first);
            }
            // A name with neither a value nor a default has added nothing, so the reference simply
            // vanishes.
            i = close + 1;
        }
        // Each brought-in "$" that begins "$env[" in the result is doubled.
        std::string escaped;
        escaped.reserve(out.size());
        for (std::size_t k = 0; k < out.size(); ++k) {
            // The test runs on the joined text because a marker can form across the edge of a
            // piece: with the caller's X holding "$", "${X}env[K]" becomes "$env[K]", its first
            // byte is flagged, and the result is "$$env[K]".
            if (out[k] == '$' && brought[k] && out.compare(k, kRef.size(), kRef) == 0) escaped.push_back('$');
            escaped.push_back(out[k]);
        }
        wipe(out);
        wipe(entry.value);
        entry.value = std::move(escaped);
        defined.emplace_back(entry.name, entry.value);
    }
}

}  // namespace qavix::cli
