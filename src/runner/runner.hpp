// Runs a command with secrets substituted and masks them in its output.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/process.hpp"
#include "platform/secret.hpp"
#include "platform/secret_file.hpp"
#include "protocol/allow_list.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace qavix::runner {

// Output kept from one command, both streams together, after masking. What
// comes after it is read and dropped, and the result says so.
inline constexpr std::size_t kOutputLimit = 8 * 1024 * 1024;

struct RunResult {
    std::int32_t exit_code = 0;
    std::string output;  // masked
    // The command was ended early because its requester went away.
    bool cancelled = false;
};

// The interpreter's invocation for a command text: each $env[NAME] stands
// for exactly its value wherever it is placed; "Secret not found: NAME" for
// the rightmost unknown name. With `files`, each $file[NAME] stands for the
// path of a file holding the value (platform::SecretFile, one per name),
// made into `files`: the command keeps their descriptors (the ones in
// `keep`) and the caller keeps the files until the command has ended.
Result<platform::ShellCommand> substitute_secrets(const std::string& command, const SecretMap& secrets,
                                                  std::vector<platform::SecretFile>* files = nullptr);

// The names of the placeholders in `text` that name one of `secrets`, each
// once, in the order they first appear. A placeholder that names no secret
// is left out: its text may be a value typed by mistake.
std::vector<std::string> secrets_named(std::string_view text, const SecretMap& secrets,
                                       protocol::Placeholders kinds = protocol::Placeholders::Values);

// Masks secret values in output that arrives piece by piece. Every byte that
// belongs to an occurrence of a value is replaced: scanning left to right,
// the longest value starting at a place (the first name on a tie) is written
// as "[REDACTED:NAME]"; an occurrence that starts inside one already masked
// and runs past it adds its own marker. Bytes that could begin a value are
// held back until it is clear whether they do (at most the longest value's
// length minus one); everything else is passed on at once. The result does
// not depend on how the output was cut into pieces. Refers to the values in
// `secrets`, which must outlive it. Copies share the search tables.
class OutputMasker {
public:
    struct Table;
    // The search tables for `secrets`, to be built once and shared by the
    // maskers of every run that uses the same map; they keep it alive.
    static std::shared_ptr<const Table> tables_for(std::shared_ptr<const SecretMap> secrets);
    explicit OutputMasker(std::shared_ptr<const Table> tables);
    explicit OutputMasker(const SecretMap& secrets);
    ~OutputMasker();
    OutputMasker(const OutputMasker&);
    OutputMasker& operator=(const OutputMasker&) = delete;

    // Appends to `out` the masked form of what can be decided so far.
    void feed(std::string_view bytes, std::string& out);
    // The output has ended: appends the rest.
    void finish(std::string& out);

private:
    void advance(std::string_view bytes, bool final, std::string& out);

    std::shared_ptr<const Table> table_;
    Secret held_;
    std::size_t covered_ = 0;  // bytes of held_ inside a masked occurrence
    std::int64_t pending_ = -1;  // value of an occurrence running past `covered_`, not yet marked
    std::size_t pending_end_ = 0;
};

// Replaces every secret value in a whole text, as OutputMasker does.
std::string redact_output(std::string_view text, const SecretMap& secrets);
std::string redact_output(std::string_view text, const OutputMasker& masker);

// Variables of the daemon that no program it starts may see.
const std::vector<std::string>& withheld_variables();

// Told the supervisor of a command once it runs (platform::Started).
using StartedHook = std::function<void(const platform::Started&)>;

// `masker` (when given) masks `secrets`, with tables built beforehand; the
// command gets `attributes` (platform::caller_attributes), else the daemon's.
boost::asio::awaitable<Result<RunResult>> run_command(const std::string& command, const SecretMap& secrets,
                                                      const std::optional<std::string>& working_dir,
                                                      const OutputMasker* masker = nullptr,
                                                      const std::vector<std::string>& attributes = {},
                                                      StartedHook started = {});

// Receives masked output as the command prints it.
using ChunkSink = std::function<boost::asio::awaitable<Status>(platform::OutputStream, std::string_view)>;
struct StreamResult {
    std::int32_t exit_code = 0;
    // Ended early: the sink failed or the requester went away.
    bool cancelled = false;
};
// Runs the command and hands its masked output to `sink` as it comes,
// standard output and standard error apart: the bytes unchanged on POSIX,
// text decoded from the console code pages on Windows (platform::OutputDecoder).
boost::asio::awaitable<Result<StreamResult>> run_command_streamed(const std::string& command,
                                                                  const SecretMap& secrets,
                                                                  const std::optional<std::string>& working_dir,
                                                                  ChunkSink sink,
                                                                  const OutputMasker* masker = nullptr,
                                                                  const std::vector<std::string>& attributes = {},
                                                                  StartedHook started = {});

}  // namespace qavix::runner
