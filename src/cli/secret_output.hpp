// Where a secret the user asked for goes (reveal, backup-key, rotate): the
// FILE of --output, else standard output. The target is looked at, and a
// file's temporary file made, before anything is asked of the daemon. Every
// message about the target is written here.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "platform/output_file.hpp"

namespace qavix::cli {

struct Args;

class SecretOutput {
public:
    // Nullopt, with the exit status in `status` (2) and the reason printed,
    // when the target cannot take the text. `must_keep` (rotate, whose key
    // exists nowhere else): a target that keeps nothing is refused too.
    static std::optional<SecretOutput> prepare(const Args& args, std::string_view command, bool must_keep,
                                               int& status);

    // Writes `text` (wiped afterwards): to the file, with --json followed by
    // the answer on standard output with the secret taken out and "output"
    // naming the file; or to standard output (the answer itself with --json).
    // A line feed follows on a terminal unless -n. When the text must be kept
    // and cannot be written, it is shown on standard error instead.
    int deliver(std::string text, const json::Value& answer);

private:
    const Args* args_ = nullptr;
    bool must_keep_ = false;
    const std::string* path_ = nullptr;
    std::shared_ptr<platform::OutputTarget> target_;  // with --output
};

}  // namespace qavix::cli
