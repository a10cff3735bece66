// What the user is told about the passkeys: the registered ones of both
// slots, and the ones added in the last seven days, from the credential
// records and the audit log. A process that can edit the user's files can
// also edit these: the notice tells, it does not defend.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "webauthn/credential.hpp"

namespace qavix::webauthn {

inline constexpr std::chrono::hours kNoticeDays{7 * 24};

struct PasskeyAddition {
    KeySlot slot;
    std::uint64_t at_seconds;  // since 1970
};

// Additions since `now_seconds` less seven days, oldest first, one per slot
// and second: the registration times of the records and the audit log's
// webauthn_registered records (written by setup_webauthn, setup_local).
std::vector<PasskeyAddition> recent_passkey_additions(std::uint64_t now_seconds);

// "the phone slot" / "the local slot".
std::string slot_label(KeySlot slot);

// The notice of recent additions, due at most once a day in this process:
// the text when one is due (and now counted as told), else nullopt.
std::optional<std::string> passkey_notice_due();

// A passkey was added by this daemon: the next request is told.
void note_passkey_added();

// Tests only: the next call may tell again.
void reset_passkey_notice_for_testing();

}  // namespace qavix::webauthn
