// `qavix setup` and `qavix unlock` through the relay site: the daemon builds
// the ceremony, the phone runs it from a QR code, the client fetches the
// phone's encrypted result from the relay and hands it back to the daemon.
#include "cli/ceremony.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <cinttypes>
#include <cstdio>

#include "cli/client.hpp"
#include "cli/command_support.hpp"
#include "cli/options.hpp"
#include "cli/printers.hpp"
#include "cli/secret_input.hpp"
#include "json/value.hpp"
#include "platform/platform.hpp"
#include "platform/terminal.hpp"
#include "util/codec.hpp"
#include "util/qr.hpp"
#include "util/relay_origin.hpp"

namespace qavix::cli {

using protocol::Method;

namespace {

// Runs passkey ceremonies as two daemon requests with a wait for the phone in between, and lists
// the registered passkeys. relay_setup, relay_unlock and approve_with_phone each send a first
// request, take the page's URL, session id and wrapping key from its answer, and hand the first
// two to await_phone. That shows the QR code and polls the relay with curl until it has a payload,
// which goes back to the daemon with the wrapping key in a completing request. poll_relay ends the
// process itself when the wait fails, so its callers only ever see a payload. The --local route
// leaves for other functions before any of this.
constexpr std::uint64_t kDefaultUnlockTtl = 7200;
// The pause runs from the end of one poll to the start of the next; the time the poll itself takes
// comes on top.
constexpr auto kPollPause = std::chrono::milliseconds(1500);
// The relay keeps a ceremony for 5 minutes; waiting longer cannot succeed.
constexpr std::uint64_t kRelayWaitSeconds = 300;
// Consecutive failures to reach the relay at all (not an error status from
// it) that end the wait.
constexpr int kUnreachableLimit = 3;
// curl's exit status for an HTTP error status: the relay answered, it just
// has no result yet.
constexpr int kCurlHttpError = 22;
// curl's exit statuses for a certificate it cannot verify.
constexpr int kCurlCertificate = 60;
constexpr int kCurlCaCertificate = 77;

// The variable can only shorten the wait: 20 gives 20 seconds, while 0, 600 or a text
// parse_seconds does not accept gives the usual 300.
std::uint64_t relay_wait_seconds() {
    // Test knob: lets the tests see the time-out without waiting 5 minutes.
    const auto text = platform::env("QAVIX_RELAY_WAIT_SECS");
    if (!text) return kRelayWaitSeconds;
    const auto n = parse_seconds(*text);
    return n && *n > 0 && *n <= kRelayWaitSeconds ? *n : kRelayWaitSeconds;
}

// Whether curl can be started at all; checked before a ceremony begins, as
// the phone's answer can only be fetched with it.
bool curl_available() {
    // Starting at -1 means a status that was never filled in does not pass for success. Both must
    // hold: the program ran, and it exited with 0.
    int status = -1;
    auto out = platform::run_capture({"curl", "--version"}, &status);
    return out.ok() && status == 0;
}

// Ends the process, so await_phone can go on after the call as if curl were there.
[[noreturn]] void curl_missing() {
    std::cerr << "Error: curl is needed to fetch the phone's answer from the relay, and it was not found on "
                 "PATH. Install curl, or use --local for a browser on this machine.\n";
    std::exit(1);
}

enum class Route { Relay, Local };

// The last of --local / --remote decides; the relay is the default.
Route route_of(const Args& args) {
    Route route = Route::Relay;
    for (const auto& [name, value] : args.options) {
        if (name == "--local") route = Route::Local;
        if (name == "--remote") route = Route::Relay;
    }
    return route;
}

// Accepts a null or non-object `v`, so the result of data_of can be passed in unchecked and one
// null test at the end covers a missing answer, a missing member and a wrong type. The pointer
// leads into the response, which has to outlive it.
const std::string* string_member(const json::Value* v, std::string_view key) {
    if (v == nullptr || !v->is_object()) return nullptr;
    const json::Value* m = v->find(key);
    return (m != nullptr && m->is_string()) ? &m->as_string() : nullptr;
}

// Null when the response is no object or has no data member; the data itself may still be of any
// type, which is why callers test is_object before calling find on it.
const json::Value* data_of(const json::Value& response) {
    return response.is_object() ? response.find("data") : nullptr;
}

// Colours only where they are seen: a terminal that has them and a user who
// has not asked for none.
bool colour_output() {
    if (!platform::stdout_is_terminal()) return false;
    const auto no_colour = platform::env("NO_COLOR");
    // An empty NO_COLOR counts as not set. With TERM missing altogether colours stay on; only the
    // value dumb turns them off.
    if (no_colour && !no_colour->empty()) return false;
    const auto term = platform::env("TERM");
    return !term || *term != "dumb";
}

// When the URL cannot be encoded, the address alone is printed and the ceremony goes on, as it can
// be opened by hand. The flush matters because a long wait follows.
void show_qr(const std::string& url) {
    auto grid = qr_encode(url);
    if (!grid) {
        std::cerr << "Open this URL on your phone: " << url << "\n";
        return;
    }
    std::cout << "\n" << (colour_output() ? qr_draw_colour(*grid) : qr_draw(*grid)) << "\n" << std::flush;
}

// The relay the page of `url` belongs to: the daemon's setting decides, and
// the client fetches the phone's answer from the same place.
std::string origin_of(std::string_view url) {
    const auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return relay_origin();
    // The search starts after the three characters of ://, whose slashes would otherwise end the
    // origin at once. With no path, query or fragment `end` is npos and the whole URL is the
    // origin.
    const auto end = url.find_first_of("/?#", scheme + 3);
    return std::string(url.substr(0, end));
}

// Waits until the relay holds the phone's result and returns its payload
// text; ends the process when the relay's answer is unusable, when the relay
// cannot be reached, or when the ceremony's time has run out.
std::string poll_relay(const std::string& origin, const std::string& session_id, std::string_view command) {
    const std::string url = origin + "/api/relay/" + session_id;
    // -f makes curl exit with 22 on an HTTP error status, and the loop below depends on that to
    // tell a result that is not there yet from a relay out of reach. -s drops the progress meter.
    // --max-time bounds each poll to 10 seconds, so one hanging connection cannot use up the wait.
    std::vector<std::string> argv = {"curl", "-sf", "--connect-timeout", "5", "--max-time", "10"};
    // A relay whose certificate comes from a private CA: QAVIX_RELAY_CA_FILE
    // names the CA's certificate (PEM) for curl to trust.
    if (const auto ca = platform::env("QAVIX_RELAY_CA_FILE"); ca && !ca->empty()) {
        argv.push_back("--cacert");
        argv.push_back(*ca);
    }
    argv.push_back(url);
    // A steady clock, so setting the system time during the wait neither stretches nor shortens
    // it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(relay_wait_seconds());
    int unreachable = 0;
    while (true) {
        int status = -1;
        auto out = platform::run_capture(argv, &status);
        // No output at all means curl could not be run; any status besides 0 and 22 means no
        // usable contact with the relay. Both count towards the limit.
        if (!out || (status != 0 && status != kCurlHttpError)) {
            // Only failures in a row count. Failure, failure, status 22, failure takes the counter
            // through 1, 2, 0, 1 and the wait goes on; a third failure in succession ends it.
            if (++unreachable >= kUnreachableLimit) {
                std::cerr << "Error: cannot reach the relay at " << origin << " ("
                          << (out ? "curl exit status " + std::to_string(status) : out.error()) << "). "
                          << (out && (status == kCurlCertificate || status == kCurlCaCertificate)
                                  ? "Its certificate is not trusted: set QAVIX_RELAY_CA_FILE to its CA's certificate"
                                  : "Check QAVIX_RELAY_ORIGIN and the network")
                          << ", then run 'qavix " << command << "' again.\n";
                std::exit(1);
            }
        } else {
            unreachable = 0;
        }
        if (out && status == 0) {
            // The output is made valid UTF-8 before parsing, as the bytes come from the network.
            // From here there is no retry: an answer without a text payload ends the process.
            auto value = json::parse(to_utf8_lossy(*out));
            const std::string* payload = value ? string_member(&*value, "payload") : nullptr;
            if (payload == nullptr) {
                std::cerr << "Invalid relay response\n";
                std::exit(1);
            }
            return *payload;
        }
        // Gives up before a pause that would reach the deadline, instead of sleeping first and
        // failing afterwards. With a wait of 1 second the 1.5 second pause never fits, so exactly
        // one poll is made.
        if (std::chrono::steady_clock::now() + kPollPause >= deadline) {
            std::cerr << "Error: no answer from the phone in time; the ceremony has expired. Run 'qavix " << command
                      << "' again.\n";
            std::exit(1);
        }
        std::this_thread::sleep_for(kPollPause);
    }
}

// Shows the page's QR code, tells the user which button to tap and waits
// for the relay to hold the phone's result.
std::string await_phone(const std::string& url, const std::string& session_id, std::string_view button,
                        std::string_view command) {
    // Checked before the QR code appears, so nobody goes through the ceremony on the phone for an
    // answer that could not be fetched. `command` is used only in messages that tell the user what
    // to run again.
    if (!curl_available()) curl_missing();
    show_qr(url);
    std::cout << "  Scan the QR code with your phone camera.\n"
              << "  Then tap '" << button << "' on the page.\n\n"
              << "  With a browser on this machine, open instead:\n  " << url << "\n\n"
              << std::flush;
    std::cerr << "  Waiting for phone...\n";
    return poll_relay(origin_of(url), session_id, command);
}

// A phone setup starts a new vault. When a passkey is already configured,
// the user confirms on a terminal; elsewhere --force is the confirmation.
// Nullopt: go ahead; else the exit status.
std::optional<int> confirm_replacing(bool force) {
    // Asks the daemon first, so a machine without a passkey gets no question and needs no --force.
    // This runs before any setup request is sent, which is why a refusal can say that nothing
    // changed.
    auto state = send_request({Method::CheckWaState, protocol::NoParams{}});
    if (!state) {
        std::cerr << state.error() << "\n";
        return 1;
    }
    if (!succeeded(*state)) return print_failure(*state);
    const json::Value* data = data_of(*state);
    const json::Value* configured = data != nullptr && data->is_object() ? data->find("configured") : nullptr;
    if (!is_true(configured)) return std::nullopt;
    if (force) return std::nullopt;
    // Without a terminal nobody can answer, and input from a pipe must not be taken for consent,
    // so this case fails and points to --force.
    if (!platform::stdin_is_terminal()) {
        std::cerr << "Error: a passkey is already configured. Setting up again starts a new, empty vault (the old\n"
                     "files are kept aside as *.replaced-<ms>). Run 'qavix setup --force' to go ahead.\n";
        return 1;
    }
    std::cerr << "A passkey is already configured. Setting up again starts a new, empty vault;\n"
                 "the old vault and key files are kept aside as *.replaced-<ms>.\n"
                 "Continue? [y/N] "
              << std::flush;
    std::string answer;
    // End of input leaves the answer empty, which counts as no, as does anything besides the
    // listed forms of yes.
    if (!std::getline(std::cin, answer)) answer.clear();
    if (answer == "y" || answer == "Y" || answer == "yes" || answer == "YES" || answer == "Yes")
        return std::nullopt;
    std::cerr << "Setup cancelled; nothing changed.\n";
    return 1;
}

// Sends the setup request, if need be a second time with an approval, then runs the ceremony and
// completes it. `request` is kept unchanged because both the approval and the repeated request are
// made from it.
int relay_setup(bool force) {
    if (auto ended = confirm_replacing(force)) return *ended;
    const protocol::Request request{Method::SetupWebauthn, protocol::NoParams{}};
    auto first = send_request(request);
    // Replacing a registered passkey takes that passkey's approval: the
    // phone's, else (none registered there) the local one's.
    if (first && needs_step_up(*first)) {
        // Asks which passkey can approve. If this request fails, `phone` is false and the approval
        // is sought in the local browser.
        auto state = send_request({Method::CheckWaState, protocol::NoParams{}});
        const json::Value* data = state ? data_of(*state) : nullptr;
        const bool phone = data != nullptr && data->is_object() && is_true(data->find("configured"));
        auto token = approve(request, !phone);
        if (!token) return 1;
        // The approval is attached to a copy of the very request that approve was given, so the
        // operation approved and the operation sent are the same.
        protocol::Request approved = request;
        approved.approval = std::move(*token);
        first = send_request(approved);
    }
    if (!first) {
        std::cerr << first.error() << "\n";
        return 1;
    }
    if (!succeeded(*first)) return print_failure(*first);
    const json::Value* data = data_of(*first);
    const std::string* url = string_member(data, "url");
    const std::string* session_id = string_member(data, "session_id");
    const std::string* wrapping_key = string_member(data, "wrapping_key");
    const std::string* salt = string_member(data, "prf_salt_b64");
    // All four are checked before the QR code is shown, although the salt is needed only for the
    // completion; a gap found later would waste the user's ceremony. The pointers lead into
    // `first`, which must not be assigned again from here on.
    if (url == nullptr || session_id == nullptr || wrapping_key == nullptr || salt == nullptr) {
        std::cerr << "Error: the daemon's setup answer lacks the ceremony parameters\n";
        return 1;
    }

    const std::string payload = await_phone(*url, *session_id, "Register Passkey", "setup");

    // The wrapping key and the salt from the first answer go back together with the payload, so
    // all three belong to the same ceremony.
    auto second = send_request({Method::SetupWebauthnComplete,
                                protocol::SetupCompleteParams{payload, Secret(*wrapping_key), *salt}});
    if (!second) {
        std::cerr << second.error() << "\n";
        return 1;
    }
    if (!succeeded(*second)) return print_failure(*second);
    std::cout << "Credential registered successfully!\n";
    std::cerr << "A passkey was added to the phone slot; for 7 days every qavix command will say so once a day.\n";
    // aside_sets is present only in some answers; without it no note is printed. If the folder is
    // missing the note falls back to a general phrase.
    if (const json::Value* kept = data_of(*second); kept != nullptr && kept->find("aside_sets") != nullptr) {
        const json::Value* count = kept->find("aside_sets");
        const std::string* folder = string_member(kept, "folder");
        std::cout << "Note: " << json::to_compact(*count) << " earlier sets of vault and keys are kept in "
                  << (folder != nullptr ? *folder : std::string("the data folder"))
                  << " as *.replaced-<ms>; delete the ones you no longer need.\n";
    }
    return 0;
}

// The first answer decides between three endings: no data prints OK, data without a URL means the
// vault is already unlocked, and a URL starts the ceremony. The same ttl goes into both requests.
int relay_unlock(std::uint64_t ttl) {
    auto first = send_request({Method::UnlockWebauthn, protocol::TtlParams{ttl}});
    if (!first) {
        std::cerr << first.error() << "\n";
        return 1;
    }
    if (!succeeded(*first)) return print_failure(*first);
    const json::Value* data = data_of(*first);
    if (data == nullptr) {
        std::cout << "OK\n";
        return 0;
    }
    const std::string* url = string_member(data, "url");
    if (url == nullptr) return print_answer(*first, print_unlocked);  // unlocked without a ceremony
    const std::string* session_id = string_member(data, "session_id");
    const std::string* wrapping_key = string_member(data, "wrapping_key");
    if (session_id == nullptr || wrapping_key == nullptr) {
        std::cerr << "Error: the daemon's unlock answer lacks the ceremony parameters\n";
        return 1;
    }

    const std::string payload = await_phone(*url, *session_id, "Unlock with Passkey", "unlock");

    auto second = send_request({Method::UnlockWebauthnComplete,
                                protocol::UnlockCompleteParams{payload, Secret(*wrapping_key), ttl}});
    if (!second) {
        std::cerr << second.error() << "\n";
        return 1;
    }
    return print_answer(*second, print_unlocked);
}

// The answer to `request` when it succeeded; nullopt with the failure
// reported otherwise.
std::optional<json::Value> succeeded_answer(const protocol::Request& request) {
    // Prints the failure itself, whether the request did not get through or the daemon refused it,
    // so a caller that gets nullopt returns without another message. The answer is moved out, not
    // copied.
    auto answer = send_request(request);
    if (!answer) {
        std::cerr << answer.error() << "\n";
        return std::nullopt;
    }
    if (!succeeded(*answer)) {
        print_failure(*answer);
        return std::nullopt;
    }
    return std::move(answer).value();
}

// The phone's half of an approval.
std::optional<Secret> approve_with_phone(const protocol::ApproveParams& scope) {
    // `first` holds the texts the three pointers below lead to, so it has to live until the
    // completing request has been built.
    auto first = succeeded_answer({Method::Approve, scope});
    if (!first) return std::nullopt;
    const json::Value* data = data_of(*first);
    const std::string* url = string_member(data, "url");
    const std::string* session_id = string_member(data, "session_id");
    const std::string* wrapping_key = string_member(data, "wrapping_key");
    if (url == nullptr || session_id == nullptr || wrapping_key == nullptr) {
        std::cerr << "Error: the daemon's approval answer lacks the ceremony parameters\n";
        return std::nullopt;
    }
    // The QR code and the wait go to standard error: standard output
    // carries only what the command itself prints (a value, a key).
    std::streambuf* const out = std::cout.rdbuf(std::cerr.rdbuf());
    // Everything await_phone writes to std::cout lands on standard error here, because the two
    // streams share a buffer until the next line.
    const std::string payload = await_phone(*url, *session_id, "Unlock with Passkey", scope.operation);
    // The old buffer must be put back before returning, or the value the approved command prints
    // would go to standard error as well.
    std::cout.rdbuf(out);
    return approval_token(
        {Method::ApproveComplete, protocol::ApproveCompleteParams{payload, Secret(*wrapping_key)}});
}

// The route is settled first, since the options depend on it: the backup key file is refused for a
// phone setup, and only the phone setup reads --force.
int run_setup(const Args& args) {
    const std::string* backup_key_file = args.value("--backup-key-file");
    if (route_of(args) == Route::Local) return run_setup_local(backup_key_file);
    if (backup_key_file != nullptr) {
        std::cerr << "Error: --backup-key-file goes with --local (a phone setup starts a new vault)\n";
        return kUsageError;
    }
    return relay_setup(args.has("--force"));
}

constexpr OptionSpec kForce{"--force", ValueKind::Flag, "",
                            "Replace a configured passkey without asking (the old vault is kept aside)"};
constexpr OptionSpec kBackupKeyFile{"--backup-key-file", ValueKind::Text, "FILE",
                                    "With --local: the backup key, when no passkey unlock of the last two "
                                    "minutes vouches for the new passkey"};
constexpr std::array<OptionSpec, 4> kSetupOptions{kLocal, kRemote, kForce, kBackupKeyFile};

}  // namespace

// The last step of an approval: sends the completing request and wraps the token from its answer
// in a Secret. Failures are printed here, so nullopt needs no further message.
std::optional<Secret> approval_token(const protocol::Request& completion) {
    auto answer = succeeded_answer(completion);
    if (!answer) return std::nullopt;
    const std::string* token = string_member(data_of(*answer), "approval");
    if (token == nullptr) {
        std::cerr << "Error: the daemon's approval answer lacks its token\n";
        return std::nullopt;
    }
    return Secret(*token);
}

// The wording the user reads before approving. A reveal without a name shows a question mark, and
// an operation not listed is shown under its own name, so a new one still gets a prompt.
std::string approval_text(const protocol::ApproveParams& scope) {
    const std::string& op = scope.operation;
    if (op == "reveal") return "reveal " + scope.name.value_or("?");
    if (op == "reveal_all") return "reveal every secret";
    if (op == "backup_key") return "export the backup key";
    if (op == "rotate_vault") return "rotate the vault key";
    if (op == "disable_wa") return "switch off the passkey step-up for reveal";
    if (op == "disable_wa_unlock") return "switch off the passkey requirement for unlocking";
    if (op == "setup_local") return "add a passkey in this machine's browser";
    if (op == "setup_webauthn") return "register a new phone passkey (and start a new, empty vault)";
    return op;
}

bool wants_local(const Args& args) { return route_of(args) == Route::Local; }

// The scope is derived from the request itself: its method gives the operation, and only a reveal
// adds the name of the secret. The caller has to put the token on that same request, as
// relay_setup does. The prompt goes to standard error to keep a revealed value alone on standard
// output.
std::optional<Secret> approve(const protocol::Request& request, bool local) {
    protocol::ApproveParams scope{std::string(protocol::wire_name(request.method)), std::nullopt};
    if (const auto* reveal = std::get_if<protocol::RevealParams>(&request.params)) scope.name = reveal->name;
    std::cerr << "Approve with your passkey: " << approval_text(scope) << "\n";
    return local ? approve_local(scope) : approve_with_phone(scope);
}

namespace {

// "2026-12-18 06:10 UTC" for seconds since 1970.
std::string utc_text(std::uint64_t seconds) {
    using namespace std::chrono;
    const sys_seconds at{std::chrono::seconds(static_cast<std::int64_t>(seconds))};
    // Splits the time into whole days and the rest: 90060 seconds are one day and 3660 seconds,
    // shown as 1970-01-02 01:01 UTC. Seconds within the minute are dropped.
    const auto day = floor<days>(at);
    const year_month_day ymd{day};
    const hh_mm_ss time{at - day};
    char text[96];  // room for any value of the fields, which g++ checks at -O2
    std::snprintf(text, sizeof text, "%04d-%02u-%02u %02lld:%02lld UTC", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<long long>(time.hours().count()), static_cast<long long>(time.minutes().count()));
    return text;
}

// Returns a copy, unlike string_member, and a question mark for a missing member, so a passkey
// with gaps still gets its line. The function of the same name in audit_command.cpp does not
// clash, as each is in its own file's unnamed namespace.
std::string text_of(const json::Value& v, std::string_view key) {
    const std::string* s = string_member(&v, key);
    return s != nullptr ? shown(*s) : std::string("?");
}

int print_passkeys(const json::Value& response) {
    const json::Value* data = data_of(response);
    const json::Value* list = data != nullptr && data->is_object() ? data->find("passkeys") : nullptr;
    const json::Value* added = data != nullptr && data->is_object() ? data->find("added") : nullptr;
    if (list == nullptr || !list->is_array()) {
        std::cerr << "Error: Invalid response: no passkeys in the answer\n";
        return 1;
    }
    std::cout << list->as_array().size() << " passkey(s):\n";
    for (const auto& p : list->as_array()) {
        const std::string stamp = text_of(p, "registered_at");
        std::uint64_t seconds = 0;
        // The result is 1 once a number has been read, so 90060Z is shown as a date. A stamp that
        // does not start with a number is printed as it came.
        const bool timed = std::sscanf(stamp.c_str(), "%" SCNu64 "Z", &seconds) == 1;
        std::cout << "  " << text_of(p, "slot") << "  registered " << (timed ? utc_text(seconds) : stamp) << "  "
                  << text_of(p, "authenticator_name") << " (relying party " << text_of(p, "rp_id") << ", id "
                  << text_of(p, "credential_id") << ")\n";
    }
    // The heading appears only when there is something to list; a missing, empty or malformed list
    // is passed over without an error, unlike the list of passkeys above.
    if (added != nullptr && added->is_array() && !added->as_array().empty()) {
        std::cout << "Added in the last 7 days:\n";
        for (const auto& a : added->as_array()) {
            const json::Value* at = a.is_object() ? a.find("at") : nullptr;
            const std::string when = at != nullptr && at->kind() == json::Value::Kind::UInt ? utc_text(at->as_uint())
                                                                                           : std::string("?");
            std::cout << "  " << when << "  " << text_of(a, "slot") << " slot\n";
        }
    }
    return 0;
}

int cmd_passkeys(const Args& a) {
    auto response = send_request({Method::Passkeys, protocol::NoParams{}});
    if (!response) {
        std::cerr << response.error() << "\n";
        return 1;
    }
    // Comes before the check for success, so that with --json a refusal by the daemon is printed
    // as JSON too, with exit status 1.
    if (a.has("--json")) {
        std::cout << json::to_compact(*response) << "\n";
        return succeeded(*response) ? 0 : 1;
    }
    if (!succeeded(*response)) return print_failure(*response);
    return print_passkeys(*response);
}

constexpr std::array<OptionSpec, 1> kPasskeysOptions{kJson};

}  // namespace

constinit const CommandSpec kPasskeysCommand{
    "passkeys", "qavix passkeys [--json]",
    "List the registered passkeys. Both slots are shown (the phone's and\n"
    "this machine's browser's) with the time each was registered, and the\n"
    "ones added in the last 7 days as the audit log records them.",
    kPasskeysOptions, Operands::None, cmd_passkeys};

constinit const CommandSpec kSetupCommand{
    "setup", "qavix setup [--local [--backup-key-file FILE]|--remote] [--force]",
    "Register a passkey: with the phone (a QR code and the relay), or with\n"
    "--local in a browser on this machine. A new phone passkey starts a new,\n"
    "empty vault; the old one is kept aside as *.replaced-<ms>. When a passkey\n"
    "is configured, setup asks first on a terminal and needs --force elsewhere.\n"
    "A local passkey opens the existing vault, so it needs proof: the approval\n"
    "of a passkey you have (run first: the phone's, else the local one's), or\n"
    "the backup key given with --backup-key-file. Replacing a registered\n"
    "passkey needs its approval too.",
    kSetupOptions, Operands::None, run_setup};

// The local route gets the option as given, possibly unset, while the phone route fills in 7200
// seconds. value_or replaces only a missing value, so --ttl 0 stays 0 and keeps its meaning of no
// expiry.
int run_unlock(const Args& args) {
    const std::optional<std::uint64_t> ttl = args.seconds("--ttl");
    if (route_of(args) == Route::Local) return run_unlock_local(ttl);
    return relay_unlock(ttl.value_or(kDefaultUnlockTtl));
}

constexpr std::array<OptionSpec, 3> kUnlockOptions{kTtl, kLocal, kRemote};
constinit const CommandSpec kUnlockCommand{
    "unlock", "qavix unlock [--ttl SECS] [--local|--remote]",
    "Unlock the vault with a passkey and start a session (default: 2h; --ttl 0:\n"
    "no expiry). The page's address is printed under the QR code. The wait ends\n"
    "with an error when the relay cannot be reached or no answer arrives within\n"
    "5 minutes.",
    kUnlockOptions, Operands::None, run_unlock};

}  // namespace qavix::cli
