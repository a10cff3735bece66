// The second half of an approval ceremony, common to the phone and the
// local page: the assertion checked against the slot's registered passkey,
// then the token that lets the approved operation go ahead once.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "keystore/paths.hpp"
#include "platform/secret.hpp"
#include "util/result.hpp"
#include "webauthn/approvals.hpp"
#include "webauthn/assertion.hpp"
#include "webauthn/relay.hpp"

namespace qavix::handlers {

// Whether `scope` names an operation that asks for an approval, with the
// parameter it takes (the secret's name for reveal, nothing otherwise).
Status approvable(const webauthn::ApprovalScope& scope);

// The assertion of `answer`, made for the ceremony `issued`, verifies with
// the passkey registered in `slot`, and its signature counter grows (it is
// saved; one that does not grow is refused as a possible clone): the
// approval's token, audited (the secret's name masked against the
// session's values). It does not depend on the PRF output opening the vault
// (after a rotation the passkeys still wrap the old key); only a record that
// holds no usable key falls back to the PRF output unwrapping that slot's
// own key file.
boost::asio::awaitable<Result<Secret>> grant(keystore::KeySlot slot, const webauthn::ApprovalScope& scope,
                                             const webauthn::Authentication& answer,
                                             const webauthn::IssuedCeremony& issued);

}  // namespace qavix::handlers
