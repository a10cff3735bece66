// The request lines each client command sends, byte for byte, against a
// stand-in daemon that answers from a script: members sorted, optional
// parameters left out when not given, the ceremonies' second requests
// carrying what the first answers handed out.
#include <gtest/gtest.h>

#include "json/value.hpp"
#include "support/daemon_fixture.hpp"

namespace qavix::testing {
namespace {

// A success without data is enough for rows where only the request matters, such as status or rm.
const std::string kOk = R"({"success":true})";
// A refusal that ends the exchange. Its text asks for no approval, so the client sends nothing
// after it, and a row can stop a longer ceremony at the point it wants to check.
const std::string kStop = R"({"success":false,"error":"stop here"})";
// Answers check_wa_state in the setup rows: with nothing configured, the client goes on to
// setup_webauthn.
const std::string kFresh = R"({"success":true,"data":{"configured":false,"enabled":false,"unlock_enabled":false}})";
// The challenge and the code must come back in the confirming request, while the prompt is not
// sent back. With --yes the client takes the code from here, so no input is scripted.
const std::string kChallenge = R"({"success":true,"data":{"challenge":"c1","prompt":"Reveal","code":"123456"}})";
// Nothing has to serve this page: the client's next request is the matching complete step, and the
// script answers that.
const std::string kLocalPage = R"({"success":true,"data":{"url":"http://127.0.0.1:9/page"}})";

// A JSON string's text as the client writes it.
std::string quoted(const std::string& s) {
    // append_quoted also writes the surrounding quotation marks, which is why the expected
    // requests below join this text in without adding any.
    std::string out;
    json::append_quoted(out, s);
    return out;
}

// The client sends its own working directory, and it is started from the test's, so both name the
// same folder.
std::string here() { return quoted(fs::current_path().string()); }

// No real daemon runs here. Each row puts a scripted one on the socket path, runs the client once
// and compares the whole list of requests, so a missing, extra or reordered request fails as
// surely as a changed byte.
TEST(ClientRequests, EachCommandSendsItsRequestExactly) {
    // Answers are given out in order, one for each request expected, so both lists have the same
    // length in a row. A ceremony that goes on needs a further answer; one that is cut short ends
    // in kStop.
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> answers;
        std::vector<std::string> requests;
        // The default lets most rows leave this out; only a row that sets it goes through
        // cli_with_input.
        std::optional<std::string> input = std::nullopt;  // standard input
    };
    // Several rows fix a rule by their values. A ttl of 0 is sent, not taken as missing. Names to
    // remove keep the order typed, B before A, because they are an array, while the members of an
    // object are sorted. For set, one final newline of the input is dropped and the other stays in
    // the value. For import, the quotes around 'x y' are removed and the later A=2 replaces A=1.
    // An unlock without --ttl sends 7200.
    const std::vector<Case> cases = {
        {{"status"}, {kOk}, {R"({"method":"status"})"}},
        {{"extend"}, {kOk}, {R"({"method":"extend"})"}},
        {{"extend", "--ttl", "0"}, {kOk}, {R"({"method":"extend","params":{"ttl":0}})"}},
        {{"2fa", "enable", "--unlock"}, {kOk}, {R"({"method":"enable_wa_unlock"})"}},
        {{"2fa", "disable"}, {kOk}, {R"({"method":"disable_wa"})"}},
        {{"backup-key"}, {kStop}, {R"({"method":"backup_key"})"}},
        {{"rotate", "--yes"}, {kStop}, {R"({"method":"rotate_vault"})"}},
        {{"rm", "B", "A"}, {kOk}, {R"({"method":"remove_secrets","params":{"names":["B","A"]}})"}},
        {{"run", "--live", "echo", "$env[A]"},
         {R"({"success":true,"data":{"exit_code":0}})"},
         {R"({"method":"run_stream","params":{"command":"echo $env[A]","working_dir":)" + here() + "}}"}},
        {{"set", "TOKEN"}, {kOk}, {R"({"method":"add_secrets","params":{"secrets":{"TOKEN":"v \"1\"\n"}}})"},
         "v \"1\"\n\n"},
        {{"import", "-"}, {kOk}, {R"({"method":"add_secrets","params":{"secrets":{"A":"2","B":"x y"}}})"},
         "B='x y'\nA=1\nA=2\n"},
        {{"reveal", "--yes", "NAME"}, {kChallenge, R"({"success":true,"data":{"value":"v"}})"},
         {R"({"method":"reveal","params":{"name":"NAME"}})",
          R"({"method":"reveal_confirm","params":{"challenge":"c1","code":"123456"}})"}},
        {{"reveal", "--all", "--yes"}, {kChallenge, R"({"success":true,"data":{"secrets":{}}})"},
         {R"({"method":"reveal_all"})",
          R"({"method":"reveal_all_confirm","params":{"challenge":"c1","code":"123456"}})"}},
        // A refusal for want of an approval: the client asks one for exactly
        // this request, and sends the request again with its token.
        {{"reveal", "--yes", "NAME"},
         {R"({"success":false,"error":"WebAuthn verification required for reveal operations"})", kStop},
         {R"({"method":"reveal","params":{"name":"NAME"}})",
          R"({"method":"approve","params":{"name":"NAME","operation":"reveal"}})"}},
        {{"backup-key", "--local"},
         {R"({"success":false,"error":"WebAuthn verification required for backup key access"})", kLocalPage,
          R"({"success":true,"data":{"approval":"T1","operation":"backup_key"}})", kStop},
         {R"({"method":"backup_key"})", R"({"method":"approve_local","params":{"operation":"backup_key"}})",
          R"({"method":"approve_local_complete"})", R"({"approval":"T1","method":"backup_key"})"}},
        {{"passkeys"}, {kStop}, {R"({"method":"passkeys"})"}},
        {{"folders", "list"}, {kStop}, {R"({"method":"list_encrypted"})"}},
        {{"folders", "rm", "abc"}, {kStop}, {R"({"method":"unregister_encrypted","params":{"id":"abc"}})"}},
        {{"folders", "mark-decrypted", "/x/a.qvx"}, {kStop},
         {R"({"method":"mark_decrypted","params":{"path":"/x/a.qvx"}})"}},
        {{"folders", "cleanup"}, {kStop}, {R"({"method":"cleanup_encrypted","params":{"remove_missing":false}})"}},
        {{"folders", "cleanup", "--remove-missing"}, {kStop},
         {R"({"method":"cleanup_encrypted","params":{"remove_missing":true}})"}},
        {{"unlock"}, {kStop}, {R"({"method":"unlock_webauthn","params":{"ttl":7200}})"}},
        {{"unlock", "--local", "--ttl", "0"}, {kLocalPage, kStop},
         {R"({"method":"unlock_local","params":{"ttl":0}})", R"({"method":"unlock_local_complete","params":{"ttl":0}})"}},
        {{"unlock", "--local"}, {kStop}, {R"({"method":"unlock_local","params":{"ttl":7200}})"}},
        {{"setup", "--local"}, {kLocalPage, kOk}, {R"({"method":"setup_local"})", R"({"method":"setup_local_complete"})"}},
        {{"setup", "--force"}, {kFresh, kStop}, {R"({"method":"check_wa_state"})", R"({"method":"setup_webauthn"})"}},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        SCOPED_TRACE(shown);
        // A new fixture for each row keeps sockets and recorded requests apart. It is never
        // started, since the scripted daemon takes its place.
        TestDaemon d;
        d.set_env("QAVIX_NO_BROWSER", "1");
        FakeDaemon fake(d.socket_path());
        // The whole script is queued before the client starts, because cli returns only when the
        // client has ended.
        for (const auto& a : c.answers) fake.respond(a);
        auto r = c.input ? d.cli_with_input(c.args, *c.input) : d.cli(c.args);
        // The exit status is left unchecked, since rows ending in kStop fail by design. The
        // client's error text is printed to show where it gave up.
        EXPECT_EQ(fake.requests(), c.requests) << r.err;
    }
}

// The complete steps of the phone's ceremonies carry the wrapping key and the
// salt the first answer gave, and the payload the relay held. The relay here
// is a file that curl reads.
TEST(ClientRequests, PhoneCeremoniesSendTheRelayPayloadBack) {
    // Both rows share this folder and the relay file in it, as the client only reads them.
    TestDaemon d;
    const fs::path relay = d.root() / "relay";
    fs::create_directories(relay / "api" / "relay");
    // The session id leads here: its two parent steps cancel the api/relay part of the address,
    // and the rest is the absolute path of this file.
    write_file(relay / "api" / "relay" / "s1", R"({"payload":"PAYLOAD"})");
    const std::string url = "file://" + relay.string() + "/page";
    // The page's origin is the part before its path: "file://".
    const std::string session = "../.." + relay.string() + "/api/relay/s1";
    // The key holds plus, slash and equals signs to show that they arrive unchanged. Unlock
    // returns only the key, setup also the salt.
    const std::string ceremony = R"({"success":true,"data":{"url":)" + quoted(url) + R"(,"session_id":)" +
                                 quoted(session) + R"(,"wrapping_key":"K+/=","prf_salt_b64":"S","qr":""}})";
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> answers;
        std::vector<std::string> requests;
        // It begins with a newline, so the final message must stand on a line of its own; what was
        // printed earlier is not compared.
        std::string last_line;  // what standard output ends with
    };
    // The ttl of 60 must appear in both unlock requests, and the count of 2 in the last answer
    // becomes the number printed. Setup asks for the state first, so it needs three answers.
    const std::vector<Case> cases = {
        {{"unlock", "--ttl", "60"},
         {ceremony, R"({"success":true,"data":{"count":2}})"},
         {R"({"method":"unlock_webauthn","params":{"ttl":60}})",
          R"({"method":"unlock_webauthn_complete","params":{"encrypted_payload":"PAYLOAD","ttl":60,"wrapping_key":"K+/="}})"},
         "\nUnlocked (2 secrets)\n"},
        {{"setup"},
         {kFresh, ceremony, kOk},
         {R"({"method":"check_wa_state"})", R"({"method":"setup_webauthn"})",
          R"({"method":"setup_webauthn_complete","params":{"encrypted_payload":"PAYLOAD","prf_salt_b64":"S","wrapping_key":"K+/="}})"},
         "\nCredential registered successfully!\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        // It goes away at the end of each turn, which frees the socket path for the next one.
        FakeDaemon fake(d.socket_path());
        for (const auto& a : c.answers) fake.respond(a);
        auto r = d.cli(c.args);
        // Unlike the rows that stop early, these scripts run to the end, so success is required.
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(fake.requests(), c.requests) << r.err;
        EXPECT_TRUE(r.out.ends_with(c.last_line)) << r.out;
    }
}

// The expected text here depends on files and the environment, so each block builds its own. The
// block scopes matter: one scripted daemon is gone before the next takes the same path.
TEST(ClientRequests, SecretBearingRequests) {
    TestDaemon d;
    d.set_env("QAVIX_NO_BROWSER", "1");
    {  // the backup key as the file holds it, less surrounding white space
        const fs::path key = d.root() / "backup.key";
        // The newline and spaces before the key and the CRLF after it must not reach the request.
        write_file(key, "\n  QUFB+/==\r\n");
        FakeDaemon fake(d.socket_path());
        fake.respond(kStop);
        d.cli({"setup", "--local", "--backup-key-file", key.string()});
        EXPECT_EQ(fake.requests(),
                  std::vector<std::string>{R"({"method":"setup_local_with_backup_key","params":{"backup_key":"QUFB+/=="}})"});
    }
    {  // exec: the program and its arguments, the caller's environment, the injections
        const fs::path env_file = d.root() / "vars.env";
        // The value of an env file is passed on as text with its placeholder, whereas --env V=A
        // names a secret and becomes $env[A].
        write_file(env_file, "Z=lit $env[B]\n");
        FakeDaemon fake(d.socket_path());
        fake.respond(kStop);
        d.cli({"exec", "--env", "V=A", "--env-file", env_file.string(), "--all", "--", "/usr/bin/true", "x y"});
        std::string env;
        // The order of the environment is kept. A quoted entry is never empty, so env is empty
        // only before the first one and no comma leads the list.
        for (const auto& e : d.environment()) env += (env.empty() ? "" : ",") + quoted(e);
        // The program is sent twice, as program and as the first of args.
        EXPECT_EQ(fake.requests(),
                  std::vector<std::string>{R"({"method":"exec","params":{"all":true,"args":["/usr/bin/true","x y"],"env":[)" +
                                           env + R"(],"inject":{"V":"$env[A]","Z":"lit $env[B]"},"program":"/usr/bin/true","working_dir":)" +
                                           here() + "}}"});
    }
    {  // folders add: the archive's absolute path, its size and name
        const fs::path archive = d.root() / "photos.qvx";
        // Five bytes, so archive_size must be 5. The folder name is the file name without .qvx,
        // and file_count comes from --files.
        write_file(archive, "12345");
        FakeDaemon fake(d.socket_path());
        fake.respond(kStop);
        d.cli({"folders", "add", archive.string(), "--files", "7"});
        EXPECT_EQ(fake.requests(),
                  std::vector<std::string>{R"({"method":"register_encrypted","params":{"archive_size":5,"file_count":7,"folder_name":"photos","path":)" +
                                           quoted(archive.string()) + "}}"});
    }
}

}  // namespace
}  // namespace qavix::testing
