// Commands over the vault as a whole and the passkey settings: their rows of
// the command table.
#pragma once

namespace qavix::cli {

struct CommandSpec;

extern const CommandSpec kRevealCommand;
extern const CommandSpec kBackupKeyCommand;
extern const CommandSpec kRotateCommand;
extern const CommandSpec k2faCommand;
extern const CommandSpec kFoldersCommand;

}  // namespace qavix::cli
