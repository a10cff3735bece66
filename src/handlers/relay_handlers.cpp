#include "handlers/handlers.hpp"

namespace qavix::handlers {

// Not built yet: each answers with an error until its module lands.
awaitable<Response> handle_unlock_webauthn(protocol::TtlParams) { co_return Response::fail("Not implemented"); }
awaitable<Response> handle_setup_webauthn() { co_return Response::fail("Not implemented"); }
awaitable<Response> handle_setup_webauthn_complete(protocol::SetupCompleteParams) { co_return Response::fail("Not implemented"); }
awaitable<Response> handle_unlock_webauthn_complete(protocol::UnlockCompleteParams) { co_return Response::fail("Not implemented"); }

}  // namespace qavix::handlers
