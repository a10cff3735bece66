#include "handlers/handlers.hpp"

namespace qavix::handlers {

// Not built yet: each answers with an error until its module lands.
awaitable<Response> handle_reveal(protocol::RevealParams) { co_return Response::fail("Not implemented"); }
awaitable<Response> handle_reveal_confirm(protocol::ConfirmParams) { co_return Response::fail("Not implemented"); }
awaitable<Response> handle_reveal_all() { co_return Response::fail("Not implemented"); }
awaitable<Response> handle_reveal_all_confirm(protocol::ConfirmParams) { co_return Response::fail("Not implemented"); }

}  // namespace qavix::handlers
