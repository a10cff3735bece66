#include "handlers/handlers.hpp"

namespace qavix::handlers {

// Not built yet: each answers with an error until its module lands.
awaitable<Response> handle_backup_key() { co_return Response::fail("Not implemented"); }
awaitable<Response> handle_rotate_vault() { co_return Response::fail("Not implemented"); }

}  // namespace qavix::handlers
