/*
 * Spends a session's passkey mark and judges its age.
 */
#include "webauthn/stepup.hpp"

namespace qavix::webauthn {

bool consume_wa_verification(session::Session& session) {
    const auto mark = session.take_passkey_mark();
    if (!mark) return false;
    const auto now = session::now();
    // A mark later than now counts as age zero; 119.9 seconds truncates to 119 and passes.
    const auto elapsed = now > *mark ? now - *mark : session::Clock::duration::zero();
    return std::chrono::duration_cast<std::chrono::seconds>(elapsed) < kStepUpWindow;
}

}  // namespace qavix::webauthn
