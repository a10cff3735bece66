/*
 * Hands out named spdlog loggers that share one stdout sink, and sets their levels from a filter
 * text. set_filter turns the text into target directives and a default level, stores both and
 * relevels the loggers already registered; get consults the same state when it creates a logger,
 * so a logger ends up at the right level whether it came before or after the filter. g_mu guards
 * the sink and the filter state: the public functions take it, while sink, resolve and relevel_all
 * expect it to be held already. init_from_env builds the sink and applies the first filter at
 * start-up.
 */
#include "util/log.hpp"

#include "util/codec.hpp"

#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>

namespace qavix::log {

namespace {

using spdlog::level::level_enum;

struct Directive {
    std::string target;  // empty: every target
    level_enum level;
};

std::mutex g_mu;
spdlog::sink_ptr g_sink;
std::vector<Directive> g_directives;       // target directives, in the order given
level_enum g_default = spdlog::level::info;  // level for targets no directive names

// Level names as operators read them: ERROR, WARN, INFO, DEBUG, TRACE.
class LevelName final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        std::string_view name = "INFO";
        // The cases pad to five characters (" INFO", " WARN") so that the targets after the level
        // line up. Critical has no name of its own here and shows as ERROR.
        switch (msg.level) {
            case spdlog::level::trace: name = "TRACE"; break;
            case spdlog::level::debug: name = "DEBUG"; break;
            case spdlog::level::info: name = " INFO"; break;
            case spdlog::level::warn: name = " WARN"; break;
            case spdlog::level::err: name = "ERROR"; break;
            case spdlog::level::critical: name = "ERROR"; break;
            default: break;
        }
        dest.append(name.data(), name.data() + name.size());
    }
    // spdlog copies a pattern formatter by cloning its custom flags, so the flag must be able to
    // reproduce itself.
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelName>(); }
};

spdlog::sink_ptr sink() {
    // Built once, under the caller's hold on g_mu; NO_COLOR is read at that moment, and a later
    // change to it has no effect.
    if (!g_sink) {
        const char* nc = std::getenv("NO_COLOR");
        // An empty NO_COLOR counts as unset; automatic leaves it to spdlog to colour only when
        // stdout is a terminal.
        auto mode = (nc && *nc) ? spdlog::color_mode::never : spdlog::color_mode::automatic;
        auto s = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(mode);
        auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
        // The flag is added before the pattern is set, because set_pattern compiles the pattern
        // and must already know what '*' means. %^ and %$ limit the colour to the level name, and
        // the literal Z is true because the formatter runs on UTC.
        formatter->add_flag<LevelName>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v");
        s->set_formatter(std::move(formatter));
        g_sink = s;
    }
    return g_sink;
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string trim(std::string_view s) {
    const auto b = s.find_first_not_of(" \t");
    // Blank text has to leave here: substr would throw on a start of npos. Past this point a last
    // non-blank character exists, so e needs no check.
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(" \t");
    return std::string(s.substr(b, e - b + 1));
}

// Takes a name in either case or a digit from 0 (off) to 5 (trace). The text must be trimmed
// already; nullopt lets parse_filter try a bare word as a target.
std::optional<level_enum> parse_level(std::string_view text) {
    const std::string t = lower(text);
    if (t == "off" || t == "0") return spdlog::level::off;
    if (t == "error" || t == "1") return spdlog::level::err;
    if (t == "warn" || t == "2") return spdlog::level::warn;
    if (t == "info" || t == "3") return spdlog::level::info;
    if (t == "debug" || t == "4") return spdlog::level::debug;
    if (t == "trace" || t == "5") return spdlog::level::trace;
    return std::nullopt;
}

bool valid_target(std::string_view t) {
    if (t.empty()) return false;
    for (char c : t) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == ':' || c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

struct Filter {
    level_enum fallback = spdlog::level::info;
    std::vector<Directive> directives;
};

// Splits at commas and skips blank items, but one bad item rejects the whole text. In
// "warn,qavix_daemon::session=debug" the first item has no '=' and is a level, so it becomes the
// fallback; the second splits at '=' into a target and its level. Of several bare levels the last
// one counts, and with none the fallback stays info.
Result<Filter> parse_filter(std::string_view text) {
    Filter f;
    std::optional<level_enum> global;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        auto comma = text.find(',', pos);
        if (comma == std::string_view::npos) comma = text.size();
        const std::string item = trim(text.substr(pos, comma - pos));
        // Without a further comma, comma equals the text size, so pos goes one past it and ends
        // the loop.
        pos = comma + 1;
        if (item.empty()) continue;
        const auto eq = item.find('=');
        if (eq == std::string::npos) {
            // Levels are tried before targets, so a bare "debug" or "3" cannot name a target.
            if (auto lvl = parse_level(item)) {
                global = *lvl;
                continue;
            }
            // A bare target enables everything under it.
            if (!valid_target(item)) return Err("invalid filter directive '" + item + "'");
            f.directives.push_back({item, spdlog::level::trace});
            continue;
        }
        const std::string target = trim(std::string_view(item).substr(0, eq));
        const std::string level = trim(std::string_view(item).substr(eq + 1));
        if (!valid_target(target)) return Err("invalid target in directive '" + item + "'");
        auto lvl = parse_level(level);
        if (!lvl) return Err("invalid level '" + level + "' in directive '" + item + "'");
        f.directives.push_back({target, *lvl});
    }
    if (global) f.fallback = *global;
    return f;
}

// The most specific directive naming `target` or a module above it
// ("qavix_daemon" covers "qavix_daemon::session"); later ones win ties.
level_enum resolve(std::string_view target) {
    level_enum level = g_default;
    std::size_t best = 0;
    bool found = false;
    for (const auto& d : g_directives) {
        // The "::" test keeps "qavix_daemon" from covering "qavix_daemonx". For
        // "qavix_daemon::session::x", the directives "qavix_daemon" (12 characters) and
        // "qavix_daemon::session" (21) both match, and the longer one wins in whichever order they
        // were given.
        const bool match = target == d.target ||
                           (target.size() > d.target.size() + 1 && target.substr(0, d.target.size()) == d.target &&
                            target.substr(d.target.size(), 2) == "::");
        if (match && (!found || d.target.size() >= best)) {
            level = d.level;
            best = d.target.size();
            found = true;
        }
    }
    return level;
}

void relevel_all() {
    // Loggers already handed out change level in place, so callers may keep the pointer they got
    // from get.
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->set_level(resolve(l->name())); });
}

}  // namespace

std::shared_ptr<spdlog::logger> get(std::string_view target) {
    std::lock_guard lk(g_mu);
    std::string name(target);
    // Lookup and registration share one hold of g_mu: register_logger throws on a name already
    // taken, which two first uses at once could otherwise cause.
    if (auto existing = spdlog::get(name)) return existing;
    auto logger = std::make_shared<spdlog::logger>(name, sink());
    logger->set_level(resolve(name));
    spdlog::register_logger(logger);
    return logger;
}

Status set_filter(std::string_view directives) {
    // Parsing touches no shared state and runs before the lock. After a failure the previous
    // filter is not kept: its directives are cleared and the default becomes off.
    auto f = parse_filter(directives);
    std::lock_guard lk(g_mu);
    if (!f) {
        g_directives.clear();
        g_default = spdlog::level::off;
        relevel_all();
        return Err(f.error());
    }
    g_directives = std::move(f->directives);
    g_default = f->fallback;
    relevel_all();
    return {};
}

spdlog::level::level_enum level_for(std::string_view target) {
    std::lock_guard lk(g_mu);
    return resolve(target);
}

void init_from_env() {
    {
        // This block ends before set_filter is called, which locks g_mu itself; std::mutex is not
        // recursive, so holding it across that call would deadlock.
        std::lock_guard lk(g_mu);
        sink();
    }
    const char* raw = std::getenv("QAVIX_LOG");
    if (!raw) {
        (void)set_filter("info");
        return;
    }
    if (!is_valid_utf8(raw)) {
        std::cerr << "Warning: the log filter variable QAVIX_LOG is not valid Unicode; using info\n";
        (void)set_filter("info");
        return;
    }
    if (auto st = set_filter(raw); !st) {
        std::cerr << "Warning: invalid log filter in QAVIX_LOG: " << st.error() << "; logging is off\n";
    }
}

}  // namespace qavix::log
