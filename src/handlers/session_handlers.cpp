#include "handlers/handlers.hpp"

namespace qavix::handlers {

// Not built yet: each answers with an error until its module lands.
awaitable<Response> handle_store(protocol::StoreParams) { co_return Response::fail("Not implemented"); }
awaitable<Response> handle_clear() { co_return Response::fail("Not implemented"); }
awaitable<Response> handle_status() { co_return Response::fail("Not implemented"); }
awaitable<Response> handle_list() { co_return Response::fail("Not implemented"); }
awaitable<Response> handle_add_secrets(protocol::SecretsParams) { co_return Response::fail("Not implemented"); }
awaitable<Response> handle_extend(protocol::TtlParams) { co_return Response::fail("Not implemented"); }
awaitable<Response> handle_run(protocol::RunParams) { co_return Response::fail("Not implemented"); }

}  // namespace qavix::handlers
