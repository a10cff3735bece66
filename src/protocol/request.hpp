// The request envelope: the methods of the table and their parameters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "protocol/fields.hpp"
#include "protocol/methods.hpp"
#include "platform/secret.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace qavix::protocol {

// Longest request line the daemon's endpoint takes, line feed excluded.
inline constexpr std::size_t kMaxRequestLine = 1024 * 1024;

#define QAVIX_METHOD_ENUM(E, ...) E,
// In table order (protocol/methods.hpp); the wire names are the snake-case forms.
enum class Method { QAVIX_METHODS(QAVIX_METHOD_ENUM) };
#undef QAVIX_METHOD_ENUM
#define QAVIX_METHOD_COUNT(...) +1
inline constexpr int kMethodCount = 0 QAVIX_METHODS(QAVIX_METHOD_COUNT);
#undef QAVIX_METHOD_COUNT

// What a method's row says beyond its name and parameters.
enum MethodFlags : unsigned {
    kNone = 0,
    kRemote = 1u << 0,       // in the remote listener's default allow-list
    kWritesVault = 1u << 1,  // changes the vault or the session: runs under the write lock
    kStreams = 1u << 2,      // answers with several lines; local endpoint only
    kWaits = 1u << 3,        // may wait long on a child process or a browser
    kTakesOver = 1u << 4,    // speaks frames after its first answer; local endpoint only
    kHeld = 1u << 5,         // served, held to its allow-list, to a caller under one
};
MethodFlags method_flags(Method m);
// The wire names of the methods flagged kRemote, in table order.
std::vector<std::string> default_remote_methods();

std::string_view wire_name(Method m);     // "reveal_all_confirm"
std::string_view variant_name(Method m);  // "RevealAllConfirm"
std::optional<Method> method_from_wire(std::string_view name);

// The parameter types, each with the description the decoder and the encoder
// share (protocol/fields.hpp).
struct NoParams {
    static constexpr auto fields() { return std::tuple{}; }
};
struct StoreParams {
    std::string token;
    SecretMap secrets;
    std::uint64_t ttl = 0;
    static constexpr auto fields() {
        return std::tuple{field("token", &StoreParams::token), field("secrets", &StoreParams::secrets),
                          field("ttl", &StoreParams::ttl)};
    }
};
// `scope` narrows the secrets a run substitutes and masks; `allow` and
// `allow_prefixes` (an allow-list: the names it may substitute, exactly or
// by prefix) refuse a run that names any other secret, while every secret
// of the session (or of the scope) is still masked. `client_name` is what
// the caller says it is, recorded in the audit as claimed.
struct RunParams {
    std::string command;
    std::optional<std::string> working_dir;
    std::optional<std::vector<std::string>> scope;
    // The caller's umask, limits and nice value (platform::caller_attributes);
    // left out, the command gets the daemon's.
    std::optional<std::vector<std::string>> attributes;
    std::optional<std::vector<std::string>> allow;
    std::optional<std::vector<std::string>> allow_prefixes;
    std::optional<std::string> client_name;
    // Read only to be refused: a command's output is always masked.
    std::optional<std::string> masking;
    static constexpr auto fields() {
        return std::tuple{field("command", &RunParams::command),       field("working_dir", &RunParams::working_dir),
                          field("scope", &RunParams::scope),           field("attributes", &RunParams::attributes),
                          field("allow", &RunParams::allow),           field("allow_prefixes", &RunParams::allow_prefixes),
                          field("client_name", &RunParams::client_name), field("masking", &RunParams::masking)};
    }
};
struct RevealParams {
    std::string name;
    static constexpr auto fields() { return std::tuple{field("name", &RevealParams::name)}; }
};
// reveal_confirm, reveal_all_confirm
struct ConfirmParams {
    std::string challenge;
    std::string code;
    static constexpr auto fields() {
        return std::tuple{field("challenge", &ConfirmParams::challenge), field("code", &ConfirmParams::code)};
    }
};
// add_secrets
struct SecretsParams {
    SecretMap secrets;
    static constexpr auto fields() { return std::tuple{field("secrets", &SecretsParams::secrets)}; }
};
// unlock_webauthn, extend, unlock_local(_complete): every member may be left
// out, and so may the parameters themselves.
struct TtlParams {
    std::optional<std::uint64_t> ttl;
    static constexpr auto fields() { return std::tuple{field("ttl", &TtlParams::ttl)}; }
};
// The wrapping key opens the payload: it is kept in a buffer that wipes itself.
struct SetupCompleteParams {
    std::string encrypted_payload;
    Secret wrapping_key;
    std::string prf_salt_b64;
    static constexpr auto fields() {
        return std::tuple{field("encrypted_payload", &SetupCompleteParams::encrypted_payload),
                          field("wrapping_key", &SetupCompleteParams::wrapping_key),
                          field("prf_salt_b64", &SetupCompleteParams::prf_salt_b64)};
    }
};
struct UnlockCompleteParams {
    std::string encrypted_payload;
    Secret wrapping_key;
    std::optional<std::uint64_t> ttl;
    static constexpr auto fields() {
        return std::tuple{field("encrypted_payload", &UnlockCompleteParams::encrypted_payload),
                          field("wrapping_key", &UnlockCompleteParams::wrapping_key),
                          field("ttl", &UnlockCompleteParams::ttl)};
    }
};
struct RegisterEncryptedParams {
    std::string path;
    std::string folder_name;
    std::uint32_t file_count = 0;
    std::uint64_t archive_size = 0;
    static constexpr auto fields() {
        return std::tuple{field("path", &RegisterEncryptedParams::path),
                          field("folder_name", &RegisterEncryptedParams::folder_name),
                          field("file_count", &RegisterEncryptedParams::file_count),
                          field("archive_size", &RegisterEncryptedParams::archive_size)};
    }
};
// unregister_encrypted
struct IdParams {
    std::string id;
    static constexpr auto fields() { return std::tuple{field("id", &IdParams::id)}; }
};
// mark_decrypted
struct PathParams {
    std::string path;
    static constexpr auto fields() { return std::tuple{field("path", &PathParams::path)}; }
};
struct CleanupParams {
    bool remove_missing = false;
    static constexpr auto fields() { return std::tuple{field("remove_missing", &CleanupParams::remove_missing)}; }
};
// remove_secrets
struct NamesParams {
    std::vector<std::string> names;
    static constexpr auto fields() { return std::tuple{field("names", &NamesParams::names)}; }
};
// setup_local_with_backup_key: the master key as `qavix backup-key` exports
// it, vouching for a new local passkey in place of a fresh passkey unlock.
struct BackupKeyParams {
    Secret backup_key;
    static constexpr auto fields() { return std::tuple{field("backup_key", &BackupKeyParams::backup_key)}; }
};

// approve, approve_local: a passkey approval asked for one operation (the
// wire name of the method it lets go ahead) and, for reveal, the secret's name.
struct ApproveParams {
    std::string operation;
    std::optional<std::string> name;
    static constexpr auto fields() {
        return std::tuple{field("operation", &ApproveParams::operation), field("name", &ApproveParams::name)};
    }
    bool operator==(const ApproveParams&) const = default;
};
// approve_complete: the phone's answer to an approval ceremony.
struct ApproveCompleteParams {
    std::string encrypted_payload;
    Secret wrapping_key;
    static constexpr auto fields() {
        return std::tuple{field("encrypted_payload", &ApproveCompleteParams::encrypted_payload),
                          field("wrapping_key", &ApproveCompleteParams::wrapping_key)};
    }
};

// exec: a program started with exactly these arguments in the caller's
// world, secrets in its environment. `inject` maps a variable to its text,
// in which each $env[NAME] stands for that secret's value (the texts are
// kept in wiping buffers: a file of them may hold literal values too);
// `all` adds every secret whose name can be a variable. With `rows` and
// `cols` the program gets a terminal of that size. `allow`,
// `allow_prefixes` and `client_name` as for a run.
struct ExecParams {
    std::string program;                // the file to start, as the caller's PATH found it
    std::vector<std::string> args;      // its arguments, the first one its name as typed
    std::vector<std::string> env;       // the caller's environment, NAME=value
    SecretMap inject;
    bool all = false;
    std::optional<std::string> working_dir;
    std::optional<std::uint64_t> rows;
    std::optional<std::uint64_t> cols;
    std::optional<std::vector<std::string>> attributes;  // as in RunParams
    std::optional<std::vector<std::string>> allow;
    std::optional<std::vector<std::string>> allow_prefixes;
    std::optional<std::string> client_name;
    // "off": the output passes unmasked (exec --no-masking); nothing else is taken.
    std::optional<std::string> masking;
    // VAR -> the text of a secret file (with $env[NAME] references): VAR is
    // set to the file's path.
    std::optional<SecretMap> files;
    // With a terminal: the caller's streams ("stdin", "stdout", "stderr")
    // that are not it, which the program gets as pipes.
    std::optional<std::vector<std::string>> redirected;
    static constexpr auto fields() {
        return std::tuple{field("program", &ExecParams::program),   field("args", &ExecParams::args),
                          field("env", &ExecParams::env),           field("inject", &ExecParams::inject),
                          may_be_left_out("all", &ExecParams::all), field("working_dir", &ExecParams::working_dir),
                          field("rows", &ExecParams::rows),         field("cols", &ExecParams::cols),
                          field("attributes", &ExecParams::attributes), field("allow", &ExecParams::allow),
                          field("allow_prefixes", &ExecParams::allow_prefixes),
                          field("client_name", &ExecParams::client_name), field("masking", &ExecParams::masking),
                          field("files", &ExecParams::files),
                          field("redirected", &ExecParams::redirected)};
    }
};

// audit_query: which records (times in ms since 1970; a list left out asks
// nothing of its member), how many of the newest, and whether to keep
// sending new ones as they are written.
struct AuditQueryParams {
    std::optional<std::uint64_t> since;
    std::optional<std::uint64_t> until;
    std::optional<std::vector<std::string>> types;
    std::optional<std::vector<std::string>> secrets;
    std::optional<std::string> result;
    std::optional<std::uint64_t> limit;
    bool follow = false;
    static constexpr auto fields() {
        return std::tuple{field("since", &AuditQueryParams::since),     field("until", &AuditQueryParams::until),
                          field("types", &AuditQueryParams::types),     field("secrets", &AuditQueryParams::secrets),
                          field("result", &AuditQueryParams::result),   field("limit", &AuditQueryParams::limit),
                          may_be_left_out("follow", &AuditQueryParams::follow)};
    }
};
// audit_verify: a head kept elsewhere, as audit_head gave it.
struct AuditVerifyParams {
    std::optional<std::string> head;
    static constexpr auto fields() { return std::tuple{field("head", &AuditVerifyParams::head)}; }
};

// The parameter type of a table row: NoParams when the row names none.
template <class... P>
struct ParamsOf { using type = NoParams; };
template <class P>
struct ParamsOf<P> { using type = P; };

// Params: one alternative per parameter type the table names, NoParams first.
template <class Variant, class... P>
struct DistinctParams { using type = Variant; };
template <class... Known, class P, class... Rest>
struct DistinctParams<std::variant<Known...>, P, Rest...>
    : DistinctParams<std::conditional_t<(std::is_same_v<P, Known> || ...), std::variant<Known...>,
                                        std::variant<Known..., P>>,
                     Rest...> {};
#define QAVIX_PARAMS_TYPE(E, name, handler, flags, gate, ...) , ParamsOf<__VA_ARGS__>::type
using Params = DistinctParams<std::variant<NoParams> QAVIX_METHODS(QAVIX_PARAMS_TYPE)>::type;
#undef QAVIX_PARAMS_TYPE

struct Request {
    Method method = Method::Status;
    Params params;
    // The envelope's "approval": the token a passkey approval of this very
    // operation handed out (approve_complete, approve_local_complete).
    std::optional<Secret> approval = std::nullopt;
};

// Decodes one request text (a trailing line feed is allowed). The error is the
// decoder message with its " at line L column C" suffix.
Result<Request> decode_request(std::string_view text);

// The decoded request written back compactly: "method", then "params" for
// methods with parameters (absent optional members left out, secrets sorted).
std::string request_to_compact(const Request& r);
// The request as the client sends it, appended to `out`: compact, the
// members of every object in ascending byte order of their names, and
// "params" left out when it would be empty. Written straight from the
// request: the only copies of its values are the ones in `out`.
void append_request_line(Secret& out, const Request& r);

}  // namespace qavix::protocol
