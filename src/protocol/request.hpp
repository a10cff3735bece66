// The request envelope: 32 methods and their parameters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/value.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace qavix::protocol {

// In declaration order; the wire names are the snake-case forms.
enum class Method {
    Store, Clear, Status, List, Run, Reveal, RevealConfirm, RevealAll, RevealAllConfirm,
    AddSecrets, UnlockWebauthn, SetupWebauthn, SetupWebauthnComplete, UnlockWebauthnComplete,
    Extend, BackupKey, InitializeKeysWebauthn, CheckWaState, DisableWa, EnableWa,
    DisableWaUnlock, EnableWaUnlock, UnlockLocal, UnlockLocalComplete, SetupLocal,
    SetupLocalComplete, RotateVault, RegisterEncrypted, UnregisterEncrypted, MarkDecrypted,
    ListEncrypted, CleanupEncrypted, RemoveSecrets,
};
inline constexpr int kMethodCount = 33;

std::string_view wire_name(Method m);     // "reveal_all_confirm"
std::string_view variant_name(Method m);  // "RevealAllConfirm"
std::optional<Method> method_from_wire(std::string_view name);

struct NoParams {};
struct StoreParams { std::string token; SecretMap secrets; std::uint64_t ttl = 0; };
struct RunParams {
    std::string command;
    std::optional<std::string> working_dir;
    std::optional<std::vector<std::string>> scope;
};
struct RevealParams { std::string name; };
struct ConfirmParams { std::string challenge; std::string code; };  // reveal_confirm, reveal_all_confirm
struct SecretsParams { SecretMap secrets; };                       // add_secrets
struct TtlParams { std::optional<std::uint64_t> ttl; };            // unlock_webauthn, extend, unlock_local(_complete)
struct SetupCompleteParams { std::string encrypted_payload; std::string wrapping_key; std::string prf_salt_b64; };
struct UnlockCompleteParams { std::string encrypted_payload; std::string wrapping_key; std::optional<std::uint64_t> ttl; };
struct RegisterEncryptedParams {
    std::string path;
    std::string folder_name;
    std::uint32_t file_count = 0;
    std::uint64_t archive_size = 0;
};
struct IdParams { std::string id; };           // unregister_encrypted
struct PathParams { std::string path; };       // mark_decrypted
struct CleanupParams { bool remove_missing = false; };
struct NamesParams { std::vector<std::string> names; };  // remove_secrets

using Params = std::variant<NoParams, StoreParams, RunParams, RevealParams, ConfirmParams, SecretsParams,
                            TtlParams, SetupCompleteParams, UnlockCompleteParams, RegisterEncryptedParams,
                            IdParams, PathParams, CleanupParams, NamesParams>;

struct Request {
    Method method = Method::Status;
    Params params;
};

// Decodes one request text (a trailing line feed is allowed). The error is the
// decoder message with its " at line L column C" suffix.
Result<Request> decode_request(std::string_view text);

// The decoded request written back compactly: "method", then "params" for
// methods with parameters (absent optional members left out, secrets sorted).
std::string request_to_compact(const Request& r);

}  // namespace qavix::protocol
