#include "handlers/handlers.hpp"

namespace qavix::handlers {

// Not built yet: each answers with an error until its module lands.
awaitable<Response> handle_register_encrypted(protocol::RegisterEncryptedParams) { co_return Response::fail("Not implemented"); }
awaitable<Response> handle_unregister_encrypted(protocol::IdParams) { co_return Response::fail("Not implemented"); }
awaitable<Response> handle_mark_decrypted(protocol::PathParams) { co_return Response::fail("Not implemented"); }
awaitable<Response> handle_list_encrypted() { co_return Response::fail("Not implemented"); }
awaitable<Response> handle_cleanup_encrypted(protocol::CleanupParams) { co_return Response::fail("Not implemented"); }

}  // namespace qavix::handlers
