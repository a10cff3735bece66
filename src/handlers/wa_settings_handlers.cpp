#include "handlers/handlers.hpp"

namespace qavix::handlers {

// Not built yet: each answers with an error until its module lands.
awaitable<Response> handle_check_wa_state() { co_return Response::fail("Not implemented"); }
awaitable<Response> handle_disable_wa() { co_return Response::fail("Not implemented"); }
awaitable<Response> handle_enable_wa() { co_return Response::fail("Not implemented"); }
awaitable<Response> handle_disable_wa_unlock() { co_return Response::fail("Not implemented"); }
awaitable<Response> handle_enable_wa_unlock() { co_return Response::fail("Not implemented"); }

}  // namespace qavix::handlers
