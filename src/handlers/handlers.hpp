// The handler of each method, grouped by the file that implements it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "protocol/request.hpp"
#include "protocol/response.hpp"

namespace qavix::handlers {

using boost::asio::awaitable;
using protocol::Response;

// session_handlers.cpp
awaitable<Response> handle_store(protocol::StoreParams p);
awaitable<Response> handle_clear();
awaitable<Response> handle_status();
awaitable<Response> handle_list();
awaitable<Response> handle_add_secrets(protocol::SecretsParams p);
awaitable<Response> handle_remove_secrets(protocol::NamesParams p);
awaitable<Response> handle_extend(protocol::TtlParams p);
awaitable<Response> handle_run(protocol::RunParams p);

// reveal_handlers.cpp
awaitable<Response> handle_reveal(protocol::RevealParams p);
awaitable<Response> handle_reveal_confirm(protocol::ConfirmParams p);
awaitable<Response> handle_reveal_all();
awaitable<Response> handle_reveal_all_confirm(protocol::ConfirmParams p);

// relay_handlers.cpp (setup_webauthn and initialize_keys_webauthn share one handler)
awaitable<Response> handle_unlock_webauthn(protocol::TtlParams p);
awaitable<Response> handle_setup_webauthn();
awaitable<Response> handle_setup_webauthn_complete(protocol::SetupCompleteParams p);
awaitable<Response> handle_unlock_webauthn_complete(protocol::UnlockCompleteParams p);

// local_handlers.cpp
awaitable<Response> handle_unlock_local(protocol::TtlParams p);
awaitable<Response> handle_unlock_local_complete(protocol::TtlParams p);
awaitable<Response> handle_setup_local();
awaitable<Response> handle_setup_local_complete();

// wa_settings_handlers.cpp
awaitable<Response> handle_check_wa_state();
awaitable<Response> handle_disable_wa();
awaitable<Response> handle_enable_wa();
awaitable<Response> handle_disable_wa_unlock();
awaitable<Response> handle_enable_wa_unlock();

// maintenance_handlers.cpp
awaitable<Response> handle_backup_key();
awaitable<Response> handle_rotate_vault();

// inventory_handlers.cpp
awaitable<Response> handle_register_encrypted(protocol::RegisterEncryptedParams p);
awaitable<Response> handle_unregister_encrypted(protocol::IdParams p);
awaitable<Response> handle_mark_decrypted(protocol::PathParams p);
awaitable<Response> handle_list_encrypted();
awaitable<Response> handle_cleanup_encrypted(protocol::CleanupParams p);

}  // namespace qavix::handlers
