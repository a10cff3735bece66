#include "handlers/handlers.hpp"

namespace qavix::handlers {

// Not built yet: each answers with an error until its module lands.
awaitable<Response> handle_unlock_local(protocol::TtlParams) { co_return Response::fail("Not implemented"); }
awaitable<Response> handle_unlock_local_complete(protocol::TtlParams) { co_return Response::fail("Not implemented"); }
awaitable<Response> handle_setup_local() { co_return Response::fail("Not implemented"); }
awaitable<Response> handle_setup_local_complete() { co_return Response::fail("Not implemented"); }

}  // namespace qavix::handlers
