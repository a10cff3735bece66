// The passkey ceremonies driven by the client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/secret.hpp"
#include "protocol/request.hpp"

namespace qavix::cli {

struct Args;
struct CommandSpec;

// `qavix setup` and `qavix unlock`: their rows of the command table.
extern const CommandSpec kSetupCommand;
extern const CommandSpec kUnlockCommand;
// `qavix passkeys`.
extern const CommandSpec kPasskeysCommand;

// `qavix unlock` with its checked options; the process exit status.
int run_unlock(const Args& args);

// Whether the command's --local / --remote (the last one) asks for this
// machine's browser; the phone is the default.
bool wants_local(const Args& args);

// The passkey approval of `request`: a ceremony issued for this operation
// (and its secret's name), with the phone or, when `local`, in this
// machine's browser; its messages on standard error. The token, or nullopt
// after a failure already reported.
std::optional<Secret> approve(const protocol::Request& request, bool local);
// The token of an approval ceremony's completion request, or nullopt after
// a failure already reported.
std::optional<Secret> approval_token(const protocol::Request& completion);
// The local half of it (local_ceremony.cpp).
std::optional<Secret> approve_local(const protocol::ApproveParams& scope);
// What an approval is asked for, in the user's words.
std::string approval_text(const protocol::ApproveParams& scope);

// The local-browser forms (a browser on this machine, the daemon's loopback page).
// A setup names the file holding the backup key when no fresh passkey unlock
// vouches for it.
int run_setup_local(const std::string* backup_key_file);
int run_unlock_local(std::optional<std::uint64_t> ttl);

}  // namespace qavix::cli
