// Diagnostic log: one named logger per module target under "qavix_daemon".
#pragma once

#include <memory>
#include <string_view>

#include <spdlog/spdlog.h>

#include "util/result.hpp"

namespace qavix::log {

// The logger of a target such as "qavix_daemon::session"; created on first
// use with the level the filter gives that target.
std::shared_ptr<spdlog::logger> get(std::string_view target);

// Reads the filter from QAVIX_LOG ("info" when unset; directives such as
// "warn,qavix_daemon::session=debug") and NO_COLOR. Call once at start-up.
void init_from_env();

// Applies a filter text; on a parse error nothing is logged and the error is
// returned. level_for tells the level a target gets (tests use both).
Status set_filter(std::string_view directives);
spdlog::level::level_enum level_for(std::string_view target);

}  // namespace qavix::log
