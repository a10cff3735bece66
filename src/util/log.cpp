#include "util/log.hpp"

#include <cstdlib>
#include <mutex>
#include <string>

#include <spdlog/sinks/stdout_color_sinks.h>

namespace qavix::log {

namespace {
std::mutex g_mu;
spdlog::sink_ptr g_sink;
spdlog::level::level_enum g_default = spdlog::level::info;

spdlog::sink_ptr sink() {
    if (!g_sink) {
        const char* nc = std::getenv("NO_COLOR");
        auto mode = (nc && *nc) ? spdlog::color_mode::never : spdlog::color_mode::automatic;
        g_sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(mode);
    }
    return g_sink;
}
}  // namespace

std::shared_ptr<spdlog::logger> get(std::string_view target) {
    std::lock_guard lk(g_mu);
    std::string name(target);
    if (auto existing = spdlog::get(name)) return existing;
    auto logger = std::make_shared<spdlog::logger>(name, sink());
    logger->set_level(g_default);
    spdlog::register_logger(logger);
    return logger;
}

void init_from_env() {
    std::lock_guard lk(g_mu);
    sink();
}

}  // namespace qavix::log
