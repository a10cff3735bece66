/*
 * Builds the client's reference texts from the command table: the usage text, completion scripts
 * for bash, zsh and fish, and the command section of the manual page. Each builder walks
 * command_table() when called and returns a string, so a new row shows up in all of them without
 * further edits. What differs is the quoting: table text lands inside shell quotes, completion
 * specs or roff lines, and each target has its own escaping. The scripts get secret names by
 * running `qavix list` and so depend on the layout print_names gives it.
 */
#include "cli/reference.hpp"

#include <array>

#include "cli/options.hpp"
#include "platform/platform.hpp"

namespace qavix::cli {

namespace {

// The usage text's first lines are fixed; the commands they do not name
// follow, one line each, from the table.
constexpr std::string_view kFixedUsage =
    "qavix — WebAuthn PRF secret manager\n"
    "\n"
    "Usage:\n"
    "  qavix daemon                     Start the daemon (foreground)\n"
    "  qavix setup                      Register WebAuthn credential via browser\n"
    "  qavix unlock [--ttl SECS]         Unlock vault via WebAuthn (default: 2h)\n"
    "  qavix status                     Check session status\n"
    "  qavix list                       List secret names\n"
    "  qavix run 'command'              Run command with $env[NAME] substitution\n"
    "  qavix add KEY=VALUE [...]         Add secrets to active session\n"
    "  qavix clear                      Clear session\n"
    "  qavix extend [--ttl SECS]         Extend session timer\n"
    "  qavix wa-state                   Check WebAuthn 2FA state\n";
// Must name the same commands as kFixedUsage: one missing here would be listed a second time from
// the table, and one missing from the text would not be listed at all.
constexpr std::array<std::string_view, 10> kFixedCommands{"daemon", "setup",  "unlock", "status", "list",
                                                          "run",    "add",    "clear",  "extend", "wa-state"};
constexpr std::size_t kUsageColumn = 35;  // where the descriptions start

bool is_fixed(std::string_view name) {
    for (auto fixed : kFixedCommands)
        if (fixed == name) return true;
    return false;
}

// Text that already reaches the column still gets one space, so it cannot run into its
// description. "  qavix COMMAND --help" has 22 characters and gets 13 spaces for column 35.
std::string padded(std::string left, std::size_t column) {
    left.append(left.size() < column ? column - left.size() : 1, ' ');
    return left;
}

// Starts with --help because the parser accepts it for each command although it has no row in the
// options.
std::string option_words(const CommandSpec& c) {
    std::string out = "--help";
    for (const auto& o : c.options) out.append(" ").append(o.name);
    return out;
}

// Single-quoted for a shell script.
std::string shell_quoted(std::string_view text) {
    // Within single quotes the shell treats only the quote itself as special, so each one closes
    // the string, adds an escaped quote and reopens it: don't becomes 'don'\''t'.
    std::string out = "'";
    for (char ch : text) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return out + "'";
}

std::string all_command_names() {
    std::string out;
    for (const auto& c : command_table()) out.append(c.name).append(" ");
    // `help` is added by hand as the last word; the space after each name keeps it apart.
    return out + "help";
}

// What bash offers for an operand or an option's value; "" for nothing.
std::string bash_action(Complete what, std::string_view words) {
    // The returned snippets use $cur and $commands, which are locals of the generated _qavix
    // function, so they work only inside it.
    switch (what) {
        case Complete::SecretNames: return "COMPREPLY=($(compgen -W \"$(_qavix_names)\" -- \"$cur\"))";
        case Complete::Files: return "COMPREPLY=($(compgen -f -- \"$cur\"))";
        case Complete::Program: return "COMPREPLY=($(compgen -c -- \"$cur\"))";
        // Quoted as a single shell word here; compgen -W then splits it into the separate choices.
        case Complete::Words: return "COMPREPLY=($(compgen -W " + shell_quoted(words) + " -- \"$cur\"))";
        case Complete::Commands: return "COMPREPLY=($(compgen -W \"$commands\" -- \"$cur\"))";
        case Complete::Nothing: break;
    }
    return "";
}

// Text for roff: backslashes and hyphens escaped, no line read as a request.
std::string roff(std::string_view text) {
    std::string out;
    bool line_start = true;
    for (char ch : text) {
        // roff reads a line that starts with a dot or a quote as a request. The zero-width \& in
        // front prevents that: ".env" becomes "\&.env".
        if (line_start && (ch == '.' || ch == '\'')) out += "\\&";
        if (ch == '\\') out += "\\e";
        else if (ch == '-') out += "\\-";
        else out += ch;
        // The start of the text counts as a line start too, since help texts are placed at the
        // beginning of a line.
        line_start = ch == '\n';
    }
    return out;
}

}  // namespace

std::string summary(const CommandSpec& command) {
    std::string_view help = command.help;
    std::size_t end = 0;
    while (end < help.size()) {
        // A full stop ends the sentence only before a space, a line feed or the end of the text,
        // so the dot in "a.txt" does not cut it short.
        if (help[end] == '.' && (end + 1 == help.size() || help[end + 1] == ' ' || help[end + 1] == '\n')) break;
        // A colon ends it only before a space; one at the end of a line is kept and the text runs
        // on. With no stop at all, the whole help text is the summary.
        if (help[end] == ':' && end + 1 < help.size() && help[end + 1] == ' ') break;
        ++end;
    }
    std::string out(help.substr(0, end));
    // The summary goes into one-line places such as a usage row or a quoted description, where a
    // line feed would break the layout.
    for (auto& ch : out)
        if (ch == '\n') ch = ' ';
    return out;
}

std::string usage_text() {
    std::string out(kFixedUsage);
    // The run line quotes its command as the user's shell does.
    const auto& w = platform::wording();
    // 9 is the length of 'command' with its two quotes. The first match is the run line, as the
    // table's rows are not yet appended.
    if (const auto at = out.find("'command'"); at != std::string::npos) out.replace(at, 9, w.run_command);
    for (const auto& c : command_table()) {
        if (is_fixed(c.name)) continue;
        out += padded("  qavix " + std::string(c.name), kUsageColumn) + summary(c) + "\n";
    }
    out += "\n";
    out += padded("  qavix COMMAND --help", kUsageColumn) + "Show a command's options\n";
    out += padded("  qavix --version", kUsageColumn) + "Show the version\n";
    out += w.shell_note;
    return out;
}

std::string bash_completion() {
    // The sed call prints only lines that begin with two spaces, with those removed, so the count
    // line of `qavix list` is not offered as a name. The script then decides in a fixed order:
    // command name, option value, option name, operand.
    std::string out =
        "# bash completion for qavix (generated from the client's command table)\n"
        "_qavix_names() { qavix list 2>/dev/null | sed -n 's/^  //p'; }\n"
        "_qavix() {\n"
        "    local cur=${COMP_WORDS[COMP_CWORD]}\n"
        "    local commands=" +
        shell_quoted(all_command_names()) +
        "\n"
        "    if [[ $COMP_CWORD -eq 1 ]]; then\n"
        "        COMPREPLY=($(compgen -W \"$commands --version --help\" -- \"$cur\"))\n"
        "        return\n"
        "    fi\n"
        "    case \"${COMP_WORDS[1]} ${COMP_WORDS[COMP_CWORD-1]}\" in\n";
    // Each pattern joins the command and the word before the cursor, quoted as one string. The
    // `return` keeps an option's value from being completed as an operand as well. An option
    // without an action gets no pattern and falls through to the later steps.
    for (const auto& c : command_table()) {
        for (const auto& o : c.options) {
            const std::string action = bash_action(o.values, o.words);
            if (!action.empty())
                out += "        " + shell_quoted(std::string(c.name) + " " + std::string(o.name)) + ") " + action + "; return ;;\n";
        }
    }
    out +=
        "    esac\n"
        "    if [[ $cur == -* ]]; then\n"
        "        case ${COMP_WORDS[1]} in\n";
    // A word that starts with a dash is offered option names only, as the generated code returns
    // after this block.
    for (const auto& c : command_table())
        out += "            " + std::string(c.name) + ") COMPREPLY=($(compgen -W " + shell_quoted(option_words(c)) +
               " -- \"$cur\")) ;;\n";
    out +=
        "        esac\n"
        "        return\n"
        "    fi\n"
        "    case ${COMP_WORDS[1]} in\n"
        "        help) COMPREPLY=($(compgen -W \"$commands\" -- \"$cur\")) ;;\n";
    for (const auto& c : command_table()) {
        // Reached for a word that is neither an option nor a value handled above. A command whose
        // action is empty gets no branch, so nothing is offered.
        const std::string action = bash_action(c.complete, c.words);
        if (!action.empty()) out += "        " + std::string(c.name) + ") " + action + " ;;\n";
    }
    out +=
        "    esac\n"
        "}\n"
        "complete -F _qavix qavix\n";
    return out;
}

std::string zsh_completion() {
    // The text stands inside single quotes and inside a completion spec, so both need care: a
    // quote is closed and reopened for the shell, while brackets and colons, which delimit the
    // parts of a spec, get a backslash.
    auto escaped = [](std::string_view text) {
        std::string out;
        for (char ch : text) {
            if (ch == '\'') out += "'\\''";
            else if (ch == '[' || ch == ']' || ch == ':') out += std::string("\\") + ch;
            else out += ch;
        }
        return out;
    };
    std::string out =
        "#compdef qavix\n"
        "# zsh completion for qavix (generated from the client's command table)\n"
        "\n"
        "_qavix_names() {\n"
        "    local -a names\n"
        "    names=(${(f)\"$(qavix list 2>/dev/null | sed -n 's/^  //p')\"})\n"
        "    _describe 'secret' names\n"
        "}\n"
        "\n"
        "_qavix() {\n"
        "    local -a commands\n"
        "    commands=(\n";
    // _describe splits each entry at its first unescaped colon, so the one after the name is left
    // bare and those in the summary are escaped.
    for (const auto& c : command_table())
        out += "        '" + std::string(c.name) + ":" + escaped(summary(c)) + "'\n";
    out +=
        "        'help:show a command'\\''s help'\n"
        "    )\n"
        "    if (( CURRENT == 2 )); then\n"
        "        _describe 'command' commands\n"
        "        _arguments '--version[show the version]' '--help[show the usage]'\n"
        "        return\n"
        "    fi\n"
        "    case $words[2] in\n";
    for (const auto& c : command_table()) {
        // The shell expands the braces into two specs, one for -h and one for --help; the list in
        // parentheses stops offering either once one has been typed.
        out += "        " + std::string(c.name) + ") _arguments '(-h --help)'{-h,--help}'[show help]'";
        for (const auto& o : c.options) {
            out += " '" + std::string(o.name) + "[" + escaped(o.help) + "]";
            // The colons tell _arguments that the option takes a value, as in '--ttl[...]:SECS:'.
            // A flag has an empty value_name, gets none, and so does not swallow the next word.
            if (!o.value_name.empty()) out += ":" + escaped(o.value_name) + ":";
            switch (o.values) {
                case Complete::SecretNames: out += "_qavix_names"; break;
                case Complete::Files: out += "_files"; break;
                case Complete::Words: out += "(" + escaped(o.words) + ")"; break;
                case Complete::Program:
                case Complete::Commands:
                // Nothing is added after the second colon, so the value is expected but no choices
                // are offered.
                case Complete::Nothing: break;
            }
            out += "'";
        }
        switch (c.complete) {
            case Complete::SecretNames: out += " '*:secret:_qavix_names'"; break;
            case Complete::Files: out += " '*:file:_files'"; break;
            // The double colon narrows the word list to the operands alone, so _normal completes
            // them as a command line of their own.
            case Complete::Program: out += " '*::command:_normal'"; break;
            // The fixed words serve the first operand only; those after it are completed as files.
            case Complete::Words: out += " '1:action:(" + escaped(c.words) + ")' '*:file:_files'"; break;
            case Complete::Commands: out += " '1:command:(" + escaped(all_command_names()) + ")'"; break;
            case Complete::Nothing: break;
        }
        out += " ;;\n";
    }
    out +=
        "        help) _describe 'command' commands ;;\n"
        "    esac\n"
        "}\n"
        "\n"
        "_qavix \"$@\"\n";
    return out;
}

std::string fish_completion() {
    // In fish's single quotes a backslash escapes only a quote or another backslash, so these are
    // the two characters that need one.
    auto escaped = [](std::string_view text) {
        std::string out;
        for (char ch : text) {
            if (ch == '\'' || ch == '\\') out += '\\';
            out += ch;
        }
        return out;
    };
    // `complete -f` turns file names off for the whole command, and the -F added further down
    // brings them back where they fit. The command list is a local variable, so the conditions
    // that use it stand in double quotes and take its value while the script is being read.
    // `string replace -f` passes on only the lines it changed, which drops the count line.
    std::string out =
        "# fish completion for qavix (generated from the client's command table)\n"
        "function __qavix_names\n"
        "    qavix list 2>/dev/null | string replace -r -f '^  ' ''\n"
        "end\n"
        "set -l qavix_commands " +
        all_command_names() +
        "\n"
        "complete -c qavix -f\n"
        "complete -c qavix -n \"not __fish_seen_subcommand_from $qavix_commands\" -l version -d 'Show the version'\n"
        "complete -c qavix -n \"not __fish_seen_subcommand_from $qavix_commands\" -a help -d 'Show a command\\'s "
        "help'\n";
    for (const auto& c : command_table()) {
        const std::string name(c.name);
        // Limits a rule to command lines that already contain this command's name.
        const std::string when = "-n '__fish_seen_subcommand_from " + name + "'";
        out += "complete -c qavix -n \"not __fish_seen_subcommand_from $qavix_commands\" -a " + name + " -d '" +
               escaped(summary(c)) + "'\n";
        out += "complete -c qavix " + when + " -s h -l help -d 'Show this help'\n";
        for (const auto& o : c.options) {
            std::string_view flag = o.name;
            out += "complete -c qavix " + when;
            // fish wants the name without dashes: "--ttl" becomes "-l ttl", and a single-dash
            // option uses -s. The name must not be empty, or substr(1) would throw.
            if (flag.starts_with("--")) out += " -l " + std::string(flag.substr(2));
            else out += " -s " + std::string(flag.substr(1));
            // -r makes fish treat the next word as this option's value rather than as an operand.
            if (!o.value_name.empty()) out += " -r";
            switch (o.values) {
                case Complete::SecretNames: out += " -a '(__qavix_names)'"; break;
                case Complete::Files: out += " -F"; break;
                case Complete::Words: out += " -a '" + escaped(o.words) + "'"; break;
                case Complete::Program:
                case Complete::Commands:
                case Complete::Nothing: break;
            }
            out += " -d '" + escaped(o.help) + "'\n";
        }
        // The calls in parentheses stand in single quotes, so fish runs them when completion is
        // asked for and not while it reads the script.
        switch (c.complete) {
            case Complete::SecretNames: out += "complete -c qavix " + when + " -a '(__qavix_names)'\n"; break;
            case Complete::Files: out += "complete -c qavix " + when + " -F\n"; break;
            case Complete::Program: out += "complete -c qavix " + when + " -a '(__fish_complete_subcommand)'\n"; break;
            case Complete::Words: out += "complete -c qavix " + when + " -a '" + escaped(c.words) + "'\n"; break;
            case Complete::Commands: out += "complete -c qavix " + when + " -a \"$qavix_commands\"\n"; break;
            case Complete::Nothing: break;
        }
    }
    out += "complete -c qavix -n '__fish_seen_subcommand_from help' -a \"$qavix_commands\"\n";
    return out;
}

std::string manual_page(std::string_view page) {
    std::string commands;
    for (const auto& c : command_table()) {
        // Each form of the synopsis on a line of its own, without the program name.
        std::string_view synopsis = c.synopsis;
        // Takes one line of the synopsis per pass and ends when none is left. For two forms,
        // "qavix setup" and "  qavix setup --local", the first opens the entry with .TP and the
        // second follows after .br; both lose their indent and the program name. An empty synopsis
        // writes no heading.
        for (bool first = true; !synopsis.empty(); first = false) {
            const auto end = synopsis.find('\n');
            // For the last form `end` is npos, and substr then takes all that remains.
            std::string_view form = synopsis.substr(0, end);
            synopsis = end == std::string_view::npos ? std::string_view() : synopsis.substr(end + 1);
            while (form.starts_with(" ")) form.remove_prefix(1);
            if (form.starts_with("qavix ")) form.remove_prefix(6);
            commands += (first ? ".TP\n.B " : ".br\n.B ") + roff(form) + "\n";
        }
        // Ends with a line feed, because the next roff request has to begin a line of its own.
        commands += roff(c.help) + "\n";
        for (const auto& o : c.options) {
            // Only the table's text goes through roff(); the font changes around it are real roff
            // escapes and would be printed literally if they were escaped too.
            commands += ".br\n\\fB" + roff(o.name) + "\\fR";
            if (!o.value_name.empty()) commands += " \\fI" + roff(o.value_name) + "\\fR";
            commands += "  " + roff(o.help) + "\n";
        }
    }
    std::string out(page);
    constexpr std::string_view kMark = "%%QAVIX_COMMANDS%%\n";
    // The mark includes its line feed, so the commands replace its whole line and leave no blank
    // one. Only the first mark is replaced, and a page without one is returned unchanged.
    if (auto at = out.find(kMark); at != std::string::npos) out.replace(at, kMark.size(), commands);
    return out;
}

}  // namespace qavix::cli
