// Passkey approvals: the step-up of one operation. A ceremony issued for an
// operation (and its parameter: the secret's name for reveal) whose
// assertion verifies against a registered passkey yields a token; a request
// of that very operation carrying the token goes ahead once, within two
// minutes. An unlock approves nothing, and a token serves no other
// operation, name or requester.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/secret.hpp"
#include "protocol/request.hpp"
#include "session/session.hpp"
#include "util/bytes.hpp"

namespace qavix::webauthn {

// The operation (a method's wire name) and its parameter.
using ApprovalScope = protocol::ApproveParams;

inline constexpr std::chrono::seconds kApprovalWindow{120};

// A granted approval, as kept (only a digest of its token).
struct Grant {
    Bytes digest;
    ApprovalScope scope;
    session::Clock::time_point at;
};

// After a verified assertion of a ceremony issued for `scope`: the token
// (64 hex digits) the requester presents with the operation.
Secret grant_approval(ApprovalScope scope);
// The grant of `scope` under `token`, taken out: nullopt when there is none,
// it is older than two minutes, or it approves something else (which stays).
std::optional<Grant> take_approval(const ApprovalScope& scope, std::string_view token);
// Puts a grant taken for an operation that did not go ahead back.
void give_back(Grant grant);

// Tests only.
void forget_approvals_for_testing();

}  // namespace qavix::webauthn
