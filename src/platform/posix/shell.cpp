// The POSIX shell invocation for a command text holding secret values.
//
// Anyone on the machine can read a process's arguments (/proc/PID/cmdline),
// while its environment is readable only by the same user and root. So the
// values travel in the environment of /bin/sh, under names of our own; a
// prelude copies them into plain shell variables and unsets the originals,
// so nothing the command starts inherits them unless the command passes
// them on. Each placeholder becomes a reference to its variable, written for
// the quoting around it, which yields exactly the value, as one word where
// it stands alone and in place next to other text:
//   unquoted            "${v}"
//   in double quotes    ${v}
//   in single quotes    '"${v}"'   (the single quote is closed and reopened)
//   in a here-document  ${v}
// An escaping backslash right before a placeholder is dropped with it.
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "platform/process.hpp"
#include "util/codec.hpp"

namespace qavix::platform {

namespace {

std::string env_name(std::size_t i) { return "__QAVIX_RUN_" + std::to_string(i); }
std::string var_name(std::size_t i) { return "__qavix_" + std::to_string(i); }

enum class Ctx {
    Unquoted,    // top level, or the inside of $( ), ` ` or an unquoted ${ }
    Single,      // '...'
    Double,      // "..."
    Arithmetic,  // $(( ))
};

struct Frame {
    Ctx ctx;
    char close = 0;       // what ends an unquoted frame: ')', '`', '}' or nothing
    int depth = 0;        // open parentheses inside $( ) or $(( ))
    bool braces = false;  // a ${ } frame: its quoting is its parent's
};

struct HereDoc {
    std::string delimiter;
    bool quoted = false;
    bool strip_tabs = false;
};

bool word_break(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '&' || c == '|' || c == '(' || c == ')' ||
           c == '<' || c == '>';
}

class Rewriter {
public:
    Rewriter(std::string_view text, const std::vector<ShellSlot>& slots) : text_(text), slots_(slots) {}

    Result<std::string> run() {
        stack_.push_back({Ctx::Unquoted});
        while (pos_ < text_.size()) {
            if (auto s = step(); !s) return Err(s.error());
        }
        return std::move(out_);
    }

private:
    const ShellSlot* slot_at(std::size_t at) {
        while (next_slot_ < slots_.size() && slots_[next_slot_].begin < at) ++next_slot_;
        if (next_slot_ < slots_.size() && slots_[next_slot_].begin == at) return &slots_[next_slot_];
        return nullptr;
    }

    bool starts(std::string_view s) const { return text_.substr(pos_, s.size()) == s; }

    Frame& top() { return stack_.back(); }

    // The context a placeholder sees: a ${ } frame takes its parent's.
    Ctx quoting() const {
        for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) {
            if (!it->braces) return it->ctx;
        }
        return Ctx::Unquoted;
    }

    void emit_slot(const ShellSlot& slot, Ctx ctx) {
        const std::string ref = "${" + var_name(slot.value) + "}";
        switch (ctx) {
        case Ctx::Unquoted: out_ += "\"" + ref + "\""; break;
        case Ctx::Single: out_ += "'\"" + ref + "\"'"; break;
        case Ctx::Double:
        case Ctx::Arithmetic: out_ += ref; break;
        }
        pos_ = slot.end;
    }

    // A backslash that escapes a placeholder goes with it.
    bool escaped_slot(Ctx ctx) {
        if (const ShellSlot* s = slot_at(pos_ + 1)) {
            ++pos_;
            emit_slot(*s, ctx);
            return true;
        }
        return false;
    }

    void copy(std::size_t n) {
        n = std::min(n, text_.size() - pos_);
        out_.append(text_.substr(pos_, n));
        pos_ += n;
    }

    Status step() {
        if (const ShellSlot* s = slot_at(pos_)) {
            emit_slot(*s, quoting());
            return {};
        }
        const char c = text_[pos_];
        switch (top().ctx) {
        case Ctx::Single:
            if (c == '\'') stack_.pop_back();
            copy(1);
            return {};
        case Ctx::Double:
            if (c == '\\') {
                if (!escaped_slot(Ctx::Double)) copy(2);
            } else if (c == '"') {
                if (top().braces) stack_.push_back({Ctx::Double});
                else stack_.pop_back();
                copy(1);
            } else if (c == '}' && top().braces) {
                stack_.pop_back();
                copy(1);
            } else {
                expansion_or_copy(c);
            }
            return {};
        case Ctx::Arithmetic:
            if (c == '(') {
                ++top().depth;
                copy(1);
            } else if (c == ')' && top().depth == 0 && starts("))")) {
                stack_.pop_back();
                copy(2);
            } else if (c == ')') {
                --top().depth;
                copy(1);
            } else {
                expansion_or_copy(c);
            }
            return {};
        case Ctx::Unquoted:
            return unquoted(c);
        }
        return {};
    }

    // $( ), $(( )), ${ } and backquotes open a frame; anything else is copied.
    void expansion_or_copy(char c) {
        if (starts("$((")) {
            stack_.push_back({Ctx::Arithmetic});
            copy(3);
        } else if (starts("$(")) {
            stack_.push_back({Ctx::Unquoted, ')'});
            copy(2);
        } else if (starts("${")) {
            Frame f{top().ctx, '}'};
            f.braces = true;
            stack_.push_back(f);
            copy(2);
        } else if (c == '`') {
            if (top().close == '`') stack_.pop_back();
            else stack_.push_back({Ctx::Unquoted, '`'});
            copy(1);
        } else {
            copy(1);
        }
    }

    Status unquoted(char c) {
        Frame& f = top();
        const bool at_word_start = pos_ == 0 || word_break(text_[pos_ - 1]);
        if (c == '\\') {
            if (!escaped_slot(Ctx::Unquoted)) copy(2);
        } else if (c == '\'') {
            stack_.push_back({Ctx::Single});
            copy(1);
        } else if (c == '"') {
            stack_.push_back({Ctx::Double});
            copy(1);
        } else if (c == '(' && f.close == ')') {
            ++f.depth;
            copy(1);
        } else if (c == ')' && f.close == ')') {
            if (f.depth == 0) stack_.pop_back();
            else --f.depth;
            copy(1);
        } else if (c == '}' && f.close == '}') {
            stack_.pop_back();
            copy(1);
        } else if (c == '#' && at_word_start) {
            // A comment runs to the end of the line; placeholders in it stay inert.
            while (pos_ < text_.size() && text_[pos_] != '\n') {
                if (const ShellSlot* s = slot_at(pos_)) emit_slot(*s, Ctx::Unquoted);
                else copy(1);
            }
        } else if (starts("<<") && !starts("<<<")) {
            return here_doc_operator();
        } else if (c == '\n') {
            copy(1);
            return here_doc_bodies();
        } else {
            expansion_or_copy(c);
        }
        return {};
    }

    // "<<" or "<<-", then the delimiter word; its body starts on the next line.
    Status here_doc_operator() {
        copy(2);
        HereDoc doc;
        if (pos_ < text_.size() && text_[pos_] == '-') {
            doc.strip_tabs = true;
            copy(1);
        }
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t')) copy(1);
        char quote = 0;
        while (pos_ < text_.size()) {
            if (slot_at(pos_)) return Err("a placeholder cannot stand in a here-document delimiter");
            const char c = text_[pos_];
            if (quote) {
                if (c == quote) quote = 0;
                else doc.delimiter.push_back(c);
            } else if (c == '\'' || c == '"') {
                quote = c;
                doc.quoted = true;
            } else if (c == '\\' && pos_ + 1 < text_.size()) {
                doc.quoted = true;
                doc.delimiter.push_back(text_[pos_ + 1]);
                copy(1);
            } else if (word_break(c)) {
                break;
            } else {
                doc.delimiter.push_back(c);
            }
            copy(1);
        }
        pending_.push_back(std::move(doc));
        return {};
    }

    Status here_doc_bodies() {
        for (const HereDoc& doc : pending_) {
            while (pos_ < text_.size()) {
                std::size_t eol = text_.find('\n', pos_);
                if (eol == std::string_view::npos) eol = text_.size();
                std::string_view line = text_.substr(pos_, eol - pos_);
                if (doc.strip_tabs) line.remove_prefix(std::min(line.find_first_not_of('\t'), line.size()));
                const bool last = line == doc.delimiter;
                while (pos_ < eol) {
                    if (const ShellSlot* s = slot_at(pos_)) {
                        if (doc.quoted || last) {
                            return Err("a placeholder cannot stand in a here-document with a quoted delimiter");
                        }
                        emit_slot(*s, Ctx::Double);
                    } else if (!doc.quoted && text_[pos_] == '\\') {
                        if (!escaped_slot(Ctx::Double)) copy(2);
                    } else {
                        copy(1);
                    }
                }
                copy(1);  // the line feed
                if (last) break;
            }
        }
        pending_.clear();
        return {};
    }

    std::string_view text_;
    const std::vector<ShellSlot>& slots_;
    std::size_t next_slot_ = 0;
    std::size_t pos_ = 0;
    std::string out_;
    std::vector<Frame> stack_;
    std::vector<HereDoc> pending_;
};

}  // namespace

std::vector<Secret> output_encodings(std::string_view text) {
    // A terminal turns each line feed into carriage return and line feed (ONLCR).
    if (text.find('\n') == std::string_view::npos) return {};
    Secret crlf;
    crlf.reserve(text.size() + 16);
    for (char c : text) {
        if (c == '\n') crlf.push_back('\r');
        crlf.push_back(c);
    }
    std::vector<Secret> forms;
    forms.push_back(std::move(crlf));
    return forms;
}

std::string output_text(std::string bytes) { return to_utf8_lossy(std::move(bytes)); }

std::string_view OutputDecoder::feed(std::string_view bytes, std::string&) { return bytes; }

void OutputDecoder::finish(std::string& out) { out.clear(); }

Result<ShellCommand> shell_command(std::string_view text, const std::vector<ShellSlot>& slots,
                                   const std::vector<std::string_view>& values) {
    auto body = Rewriter(text, slots).run();
    if (!body) return Err(body.error());

    ShellCommand cmd;
    std::string prelude;
    if (!values.empty()) {
        std::string copies;
        std::string unset = "unset";
        for (std::size_t i = 0; i < values.size(); ++i) {
            copies += var_name(i) + "=\"$" + env_name(i) + "\" ";
            unset += " " + env_name(i);
            cmd.env.emplace_back(env_name(i), std::string(values[i]));
        }
        prelude = copies + "; " + unset + "\n";
    }
    cmd.argv.emplace_back("/bin/sh");
    cmd.argv.emplace_back("-c");
    // A command that starts with "-" is still a command, not an option of sh.
    cmd.argv.emplace_back("--");
    cmd.argv.push_back(prelude + *body);
    return cmd;
}

}  // namespace qavix::platform
