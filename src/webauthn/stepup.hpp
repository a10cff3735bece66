// The step-up rule: a passkey unlock less than 120 seconds old allows one
// protected operation.
#pragma once

#include <chrono>

#include "session/session.hpp"

namespace qavix::webauthn {

inline constexpr std::chrono::seconds kStepUpWindow{120};

// Call with the store's write lock held. Takes the verification mark out of
// the session (it is gone afterwards whatever the result) and tells whether
// it was fewer than 120 whole seconds old.
bool consume_wa_verification(session::Session& session);

}  // namespace qavix::webauthn
