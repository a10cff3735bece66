// The command text given to cmd for a command holding secret values.
//
// A command line passes two parsers: cmd reads it first (%VAR% expansion,
// then its quoting: a double quote toggles quoting, outside quotes ^ escapes
// the next character and & | < > ( ) are syntax), and the program it starts
// splits what is left into arguments by the C runtime's rules (blanks
// separate arguments outside quotes, a double quote toggles quoting, \" is a
// literal double quote). The rewriter follows both quoting states through
// the user's text and writes each value so that, wherever it stands, cmd
// takes none of it as syntax and the program receives it exactly:
//   - outside quotes the value is framed in double quotes;
//   - inside quotes it goes in as it is, except that a % becomes "%" (the
//     percent stands between two quotes, so no variable name can begin or
//     end at it: names never hold a double quote);
//   - where only one of the two parsers quotes (the user wrote \" or ^"),
//     a value with characters cmd treats as syntax is refused: the carets
//     it would need are read differently by cmd's implementations.
// A value holding a double quote or a line break is refused: no quoting
// gives a literal double quote to the program that every cmd parser reads
// alike (Wine's nests quotes where Windows' toggles them), and a line break
// ends cmd's command. Backslashes before every double quote that is written
// for a value are doubled, so the C runtime keeps them; a quote closed and
// at once reopened is left out, so no "" ever stands inside quotes (the
// runtimes disagree on what it means). The caret with which the user escaped
// a placeholder goes with it. Delayed expansion is switched off for the
// command (/v:off), so ! is always literal, as it is by default.
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "platform/process.hpp"
#include "platform/windows/process_util.hpp"
#include "platform/windows/win_util.hpp"
#include "util/bytes.hpp"

namespace qavix::platform::win {

namespace {

// Writes a command text, tracking both quoting states. Backslashes are held
// until it is known whether a double quote follows them, and a closing
// quote until it is known whether an opening one follows.
class CmdWriter {
public:
    bool cmd_quoted() const { return cmd_q_; }
    bool crt_quoted() const { return crt_q_; }

    // A double quote that both cmd and the C runtime take as quoting.
    // `ours` marks a quote written for a value, not one of the user's.
    void quote(bool ours) {
        if (held_ && (ours || held_ours_)) {
            // A close followed by an open: both are left out.
            held_ = false;
            toggle();
            return;
        }
        flush_held();
        if (crt_q_) {
            held_ = true;
            held_ours_ = ours;
            toggle();
            return;
        }
        backslashes_before_quote(ours);
        put('"');
        toggle();
    }

    // The user's double quote after an odd number of backslashes: cmd
    // quoting toggles, the C runtime reads a literal quote.
    void user_literal_quote() {
        flush_held();
        backslashes_before_quote(false);
        put('"');
        cmd_q_ = !cmd_q_;
    }

    // The user's ^" outside cmd quotes: only the C runtime toggles.
    void user_escaped_quote() {
        flush_held();
        const bool even = user_bs_ % 2 == 0;
        backslashes_before_quote(false);
        escape_caret();
        put('"');
        if (even) crt_q_ = !crt_q_;
    }

    // A literal double quote for the program, with cmd unquoted.
    void data_quote() {
        flush_held();
        write_backslashes(2 * (user_bs_ + value_bs_) + 1);
        user_bs_ = value_bs_ = 0;
        escape_caret();
        put('"');
    }

    void backslash(bool from_value) {
        flush_held();
        ++(from_value ? value_bs_ : user_bs_);
    }

    // A character that means nothing to either parser where it stands, or
    // whose meaning is wanted (the user's own).
    void plain(char c) {
        flush_held();
        flush_backslashes();
        put(c);
    }

    // A character of a value that cmd must not take as syntax.
    void literal(char c) {
        flush_held();
        flush_backslashes();
        if (!cmd_q_ && is_cmd_special(c)) escape_caret();
        put(c);
    }

    // A line break ends cmd's quoting and the C runtime's.
    void line_break(char c) {
        plain(c);
        cmd_q_ = crt_q_ = false;
    }

    // The end of a value followed by a quote of ours: its backslashes are doubled.
    void end_before_quote() {
        flush_held();
        backslashes_before_quote(true);
    }

    void finish() {
        flush_held();
        flush_backslashes();
    }

    void reserve(std::size_t n) {
        out_.reserve(n);
        shown_.reserve(n);
    }
    void wipe() {
        wipe_memory(out_.data(), out_.size());
        wipe_memory(shown_.data(), shown_.size());
    }

    std::string& text() { return out_; }
    // What cmd passes on: the text without the carets that escape.
    std::string& shown() { return shown_; }

    static bool is_cmd_special(char c) {
        return c == '&' || c == '|' || c == '<' || c == '>' || c == '(' || c == ')' || c == '^';
    }

private:
    void toggle() {
        cmd_q_ = !cmd_q_;
        crt_q_ = !crt_q_;
    }

    void put(char c) {
        out_.push_back(c);
        shown_.push_back(c);
    }

    void escape_caret() { out_.push_back('^'); }

    void write_backslashes(std::size_t n) {
        out_.append(n, '\\');
        shown_.append(n, '\\');
    }

    void flush_backslashes() {
        write_backslashes(user_bs_ + value_bs_);
        user_bs_ = value_bs_ = 0;
    }

    // The user's backslashes before the user's own quote mean what the user
    // wrote; every other backslash before a quote is doubled, so it stays a
    // backslash for the program.
    void backslashes_before_quote(bool ours) {
        write_backslashes(ours ? 2 * (user_bs_ + value_bs_) : user_bs_ + 2 * value_bs_);
        user_bs_ = value_bs_ = 0;
    }

    void flush_held() {
        if (!held_) return;
        held_ = false;
        backslashes_before_quote(held_ours_);
        put('"');
    }

    std::string out_;
    std::string shown_;
    bool cmd_q_ = false;
    bool crt_q_ = false;
    std::size_t user_bs_ = 0;
    std::size_t value_bs_ = 0;
    bool held_ = false;  // a closing quote not yet written
    bool held_ours_ = false;
};

// A value inside quotes that both parsers honour.
void write_quoted_body(CmdWriter& w, std::string_view value) {
    for (char c : value) {
        switch (c) {
        case '\\': w.backslash(true); break;
        case '"':
            w.quote(true);
            w.data_quote();
            w.quote(true);
            break;
        case '%':
            w.quote(true);
            w.plain('%');
            w.quote(true);
            break;
        default: w.plain(c); break;
        }
    }
}

// A value that the program sees quoted and cmd does not.
void write_escaped_body(CmdWriter& w, std::string_view value) {
    for (char c : value) {
        switch (c) {
        case '\\': w.backslash(true); break;
        case '"': w.data_quote(); break;
        case '%':
            w.quote(true);
            w.plain('%');
            w.quote(true);
            break;
        default: w.literal(c); break;
        }
    }
}

// A program that reads its command line in the ANSI code page receives each
// character the system's best fit maps there: fullwidth ＂ and ＼ become a real
// " and \, which split the value or end its quotes. Such a value counts as
// holding one.
bool gains_quote_or_backslash(std::string_view value) {
    auto count = [](std::string_view s) { return std::count(s.begin(), s.end(), '"') + std::count(s.begin(), s.end(), '\\'); };
    if (std::all_of(value.begin(), value.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) return false;
    std::wstring wide = widen(value);
    const auto own = count(value);
    bool gains = false;
    for (const UINT cp : {CP_ACP, CP_OEMCP}) {
        const int n = WideCharToMultiByte(cp, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
        if (n <= 0) continue;
        Secret fit;
        fit.resize(static_cast<std::size_t>(n));
        WideCharToMultiByte(cp, 0, wide.data(), static_cast<int>(wide.size()), fit.data(), n, nullptr, nullptr);
        gains = gains || count(fit.view()) > own;
    }
    wipe_memory(wide.data(), wide.size() * sizeof(wchar_t));
    return gains;
}

bool has_line_break(std::string_view value) { return value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

bool has_syntax(std::string_view value) { return value.find_first_of("&|<>()^%") != std::string_view::npos; }

Status write_value(CmdWriter& w, std::string_view value) {
    const bool cmd_q = w.cmd_quoted();
    const bool crt_q = w.crt_quoted();
    if (cmd_q != crt_q && has_syntax(value)) {
        return Err("a secret value holding & | < > ( ) ^ or % cannot stand after \\\" or ^\" in a command for cmd");
    }
    if (cmd_q && crt_q) {
        write_quoted_body(w, value);
    } else if (!cmd_q && !crt_q) {
        w.quote(true);
        write_quoted_body(w, value);
        w.quote(true);
    } else if (!cmd_q) {
        write_escaped_body(w, value);
    } else {
        // cmd quotes and the program does not (the user wrote \"): one quote
        // turns both around for the value and another turns them back.
        w.quote(true);
        write_escaped_body(w, value);
        w.quote(true);
    }
    return {};
}

}  // namespace

Result<std::string> cmd_text(std::string_view text, const std::vector<ShellSlot>& slots,
                             const std::vector<std::string_view>& values) {
    for (auto v : values) {
        if (has_line_break(v)) return Err("a secret value that holds a line break cannot be given to cmd; "
                                           "'qavix exec' gives it to a program without cmd");
        // A literal quote needs ^" with cmd unquoted around it, which cmd
        // parsers do not read alike (Wine's nests quotes): refused rather than
        // risked.
        if (v.find('"') != std::string_view::npos) {
            return Err("a secret value that holds a double quote cannot be given to cmd; "
                       "'qavix exec' gives it to a program without cmd");
        }
        if (gains_quote_or_backslash(v)) {
            return Err("a secret value holding a character that the ANSI or OEM code page turns into \" or \\ "
                       "(such as a fullwidth quote or backslash) cannot be given to cmd; "
                       "'qavix exec' gives it to a program without cmd");
        }
    }
    CmdWriter w;
    std::size_t next = 0;
    auto slot_at = [&](std::size_t at) -> const ShellSlot* {
        while (next < slots.size() && slots[next].begin < at) ++next;
        return next < slots.size() && slots[next].begin == at ? &slots[next] : nullptr;
    };
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (const ShellSlot* s = slot_at(pos)) {
            if (Status written = write_value(w, values[s->value]); !written) {
                w.wipe();
                return Err(written.error());
            }
            pos = s->end;
            continue;
        }
        const char c = text[pos];
        if (c == '^' && !w.cmd_quoted()) {
            if (slot_at(pos + 1)) {
                ++pos;  // the escape goes with the placeholder
            } else if (pos + 1 < text.size() && text[pos + 1] == '"') {
                w.user_escaped_quote();
                pos += 2;
            } else if (pos + 1 < text.size() && text[pos + 1] == '\\') {
                ++pos;  // ^\ is \ to both parsers
            } else {
                w.plain('^');
                if (pos + 1 < text.size()) w.plain(text[pos + 1]);
                pos += 2;
            }
            continue;
        }
        if (c == '"') {
            // The runtime reads a quote after an odd number of backslashes as a literal.
            std::size_t run = 0;
            while (run < pos && text[pos - 1 - run] == '\\') ++run;
            if (run % 2 == 0) w.quote(false);
            else w.user_literal_quote();
        } else if (c == '\\') {
            w.backslash(false);
        } else if (c == '\n' || c == '\r') {
            w.line_break(c);
        } else {
            w.plain(c);
        }
        ++pos;
    }
    w.finish();
    std::string line = std::move(w.text());
    w.wipe();
    return line;
}

std::vector<Secret> cmd_forms(std::string_view value) {
    std::vector<Secret> forms;
    for (const bool cmd_quoted : {true, false}) {
        for (const bool quote_follows : {false, true}) {
            CmdWriter w;
            w.reserve(4 * value.size() + 8);
            // Start inside the program's quotes: within cmd's too, or not.
            if (cmd_quoted) {
                w.quote(false);
            } else {
                w.user_escaped_quote();
            }
            w.text().clear();
            w.shown().clear();
            if (cmd_quoted) {
                write_quoted_body(w, value);
            } else {
                write_escaped_body(w, value);
            }
            if (quote_follows) w.end_before_quote();
            else w.finish();
            Secret form = Secret::take(w.shown());
            w.wipe();
            if (form == value) continue;
            bool seen = false;
            for (const auto& f : forms) seen = seen || f == form;
            if (!seen) forms.push_back(std::move(form));
        }
    }
    return forms;
}

}  // namespace qavix::platform::win
