// The server's tools: their descriptions for tools/list and their calls,
// each one or a few requests to the daemon.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "json/value.hpp"
#include "mcp/server.hpp"
#include "platform/platform.hpp"

namespace qavix::mcp {

// The tools, as tools/list gives them.
json::Value tool_list(const Settings& settings);

// Whether `name` is one of the tools offered.
bool has_tool(const Settings& settings, const std::string& name);

// Arguments that do not fit the tool's input schema: the message.
std::optional<std::string> check_arguments(const std::string& tool, const json::Value& arguments);

// One call in progress. Its connection to the daemon is kept here so that
// a cancellation from another thread can end it.
class Call {
public:
    // Ends the call: its connection closes, and the daemon ends the
    // command's process group.
    void cancel();
    bool cancelled() const { return cancelled_; }
    // The connection the call waits on; false when it was cancelled first.
    bool attach(platform::ClientConnection* conn);
    void detach();

private:
    std::mutex mutex_;
    platform::ClientConnection* conn_ = nullptr;
    std::atomic<bool> cancelled_{false};
};

// Runs a tool whose arguments were checked: the CallToolResult.
json::Value call_tool(const Settings& settings, const std::string& client_name, const std::string& tool,
                      const json::Value& arguments, Call& call);

}  // namespace qavix::mcp
