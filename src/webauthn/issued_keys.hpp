// The wrapping keys the relay ceremonies' first phase handed out, each with
// its ceremony's challenge. The second phase is accepted only with a key
// issued here, for the same kind of ceremony, within the last five minutes,
// and only once: an old pair of payload and key, or a pair the daemon never
// issued, opens nothing; and the browser's answer must name the challenge.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/request.hpp"

namespace qavix::webauthn {

enum class CeremonyKind { Setup, Unlock, Approve };

inline constexpr std::chrono::minutes kIssuedKeyLifetime{5};
// At most this many keys are remembered; the oldest goes first.
inline constexpr std::size_t kMaxIssuedKeys = 64;

// The message for a key that was not issued, has expired or was used.
inline constexpr const char* kUnknownCeremony = "WebAuthn auth failed: unknown or used ceremony";

// What an issued key stands for: its ceremony's challenge, and for an
// approval the operation it approves.
struct IssuedKey {
    std::string challenge_b64;
    protocol::ApproveParams approves;
};

void note_issued_key(CeremonyKind kind, std::string_view wrapping_key_hex, std::string challenge_b64,
                     protocol::ApproveParams approves = {});
// The ceremony when the key was issued for this kind of ceremony within the
// lifetime and not used before; it is used up by this call. Empty otherwise.
std::optional<IssuedKey> take_issued_key(CeremonyKind kind, std::string_view wrapping_key_hex);

// Tests only.
void forget_issued_keys_for_testing();

}  // namespace qavix::webauthn
