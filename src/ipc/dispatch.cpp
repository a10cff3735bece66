// The daemon's endpoint server answers with the request dispatcher. Kept apart
// from the server so the server links without the handlers.
#include "handlers/dispatcher.hpp"
#include "ipc/server.hpp"

namespace qavix::ipc {

WatchingHandler dispatcher() {
    return [](std::string_view line, const protocol::Emit& emit, const ClientWatch& gone) {
        return handlers::handle_request(line, emit, gone);
    };
}

}  // namespace qavix::ipc
