/*
 * Hands a secret to the place the user chose, in two steps. prepare comes first: it opens or
 * checks the target, and refusal words the reason when the target cannot be used, which becomes a
 * usage error before there is any text to lose. deliver then writes the text and, if that fails
 * and the text must be kept, shows it on standard error. The steps are joined by target_: when it
 * is set the text goes to that target, and when it is empty to std::cout.
 */
#include "cli/secret_output.hpp"

#include <iostream>
#include <string>

#include "cli/command_support.hpp"
#include "cli/options.hpp"
#include "cli/secret_input.hpp"
#include "platform/platform.hpp"
#include "platform/terminal.hpp"

namespace qavix::cli {

using platform::OutputKind;

namespace {

// The members of an answer that carry what is being handed out.
constexpr std::string_view kSecretMembers[] = {"value", "secrets", "key", "new_master_key_b64"};

// Why a target cannot take the text, or nullopt when it can.
std::optional<std::string> refusal(const platform::OutputTarget& t, bool must_keep) {
    // must_keep changes the verdict only for a discarding target; for a closed one it just
    // lengthens the reason. Each text continues a sentence that prepare starts with the target's
    // name.
    switch (t.kind) {
        case OutputKind::NewFile:
        case OutputKind::RegularFile:
        case OutputKind::Stream:
            return std::nullopt;
        case OutputKind::Discarding:
            if (!must_keep) return std::nullopt;
            return std::string("keeps nothing written to it, and this key exists nowhere else");
        case OutputKind::Closed:
            return "is not open" + (must_keep ? std::string(", and this key exists nowhere else") : std::string());
        case OutputKind::LinkToFile:
            return "is a symbolic link to the file " + shown(t.detail) +
                   "; name that file itself (a file is replaced whole, and the link would be left behind)";
        case OutputKind::NotWritable:
            return "is " + t.detail + ", which is never replaced";
        case OutputKind::Failed:
            return "cannot be written: " + t.detail;
    }
    return std::string("cannot be written");
}

// The answer as --json prints it when the text went to a file: everything
// but the secret, and where it went.
json::Value without_secret(const json::Value& answer, const std::string& path) {
    json::Value copy = answer;
    if (!copy.is_object()) return copy;
    for (auto& [key, data] : copy.as_object()) {
        // Names are matched only directly inside the top-level "data" object. The members kept
        // stay in order with "output" last, and an answer without such an object comes back
        // unchanged.
        if (key != "data" || !data.is_object()) continue;
        json::Object kept;
        for (auto& [name, member] : data.as_object()) {
            bool secret = false;
            for (std::string_view s : kSecretMembers) secret = secret || name == s;
            if (!secret) kept.emplace_back(name, std::move(member));
        }
        kept.emplace_back("output", json::Value(path));
        data = json::Value(std::move(kept));
    }
    return copy;
}

// The last resort for a text that exists nowhere else.
int shown_instead(const std::string& where, const std::string& error, const std::string& text) {
    std::cerr << "Error: the key could not be written to " << where << " (" << error
              << "). Here it is; keep it offline, it is the only key that opens the vault now:\n"
              << text << "\n"
              << std::flush;
    // The status is a failure even though the key was shown, because it did not reach the place
    // asked for.
    return 1;
}

}  // namespace

std::optional<SecretOutput> SecretOutput::prepare(const Args& args, std::string_view command, bool must_keep,
                                                  int& status) {
    SecretOutput out;
    // Only a pointer is kept, so args must outlive the returned object; deliver still reads --json
    // and -n from it.
    out.args_ = &args;
    out.must_keep_ = must_keep;
    out.path_ = args.value("--output");
    if (must_keep) platform::ignore_write_signals();  // a failed write must not end us before the key is shown
    platform::OutputTarget target;
    if (out.path_ != nullptr) {
        target = platform::open_output(*out.path_);
    } else if (must_keep) {
        target = platform::open_standard_output();
    } else {
        // Standard output is not examined when the text need not be kept; a failed write then
        // shows up in deliver.
        return out;
    }
    if (auto why = refusal(target, must_keep)) {
        const std::string where = out.path_ != nullptr ? "--output " + shown(*out.path_) : std::string("standard output");
        status = usage_error(command, where + " " + *why);
        return std::nullopt;
    }
    // Standard output is written through std::cout; the check was what counted.
    if (out.path_ != nullptr) out.target_ = std::make_shared<platform::OutputTarget>(std::move(target));
    return out;
}

int SecretOutput::deliver(std::string text, const json::Value& answer) {
    const bool json_answer = args_->has("--json");
    const bool line_feed = !args_->has("-n");
    if (target_) {
        // A file gets the text byte for byte. The line feed is added only when the target is a
        // terminal and -n was not given.
        if (line_feed && target_->terminal) text.push_back('\n');
        Status written = target_->sink->finish(text);
        if (!written) {
            // The fallback prints the text itself, so wiping has to wait until after this call.
            const int status = must_keep_ ? shown_instead(shown(*path_), written.error(), text) : 1;
            if (!must_keep_) std::cerr << "Error: cannot write " << shown(*path_) << ": " << written.error() << "\n";
            wipe(text);
            return status;
        }
        wipe(text);
        if (json_answer) std::cout << json::to_compact(without_secret(answer, *path_)) << "\n" << std::flush;
        return 0;
    }
    if (json_answer) {
        // The full answer holds the secret as well, so its line takes the place of text and is
        // wiped with it at the end. It ends in a line feed even with -n.
        std::string line = json::to_compact(answer);
        wipe(text);
        text = std::move(line);
        text.push_back('\n');
    } else if (line_feed && platform::stdout_is_terminal()) {
        text.push_back('\n');
    }
    std::cout << text << std::flush;
    // Tested after the flush, since buffered output may fail only when it is really written.
    const bool ok = static_cast<bool>(std::cout);
    int status = 0;
    if (!ok && must_keep_) status = shown_instead("standard output", "the write failed", text);
    else if (!ok) status = (std::cerr << "Error: cannot write to standard output\n", 1);
    wipe(text);
    return status;
}

}  // namespace qavix::cli
