// The plain session and secret methods, driven through their handlers with
// the real session store, vault file and audit log.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "keystore/master_key.hpp"
#include "keystore/vault.hpp"
#include "support/webauthn_fixture.hpp"

namespace qavix::testing {
namespace {

using protocol::Response;

// The temporary stream closes at the end of the statement, so the file is complete on return. It
// creates no folders: the parent must exist. Tests use it to raise a flag, and to put a plain file
// where a folder is expected.
void write_file_for_test(const fs::path& p) { std::ofstream(p) << "x"; }

// The flag is written only after the add has finished, so whoever sees the file knows the add got
// through. The path is taken by value to live in the coroutine frame, while out is a reference and
// must outlive the coroutine.
boost::asio::awaitable<void> add_then_touch(Response& out, fs::path flag) {
    protocol::SecretsParams sp;
    sp.secrets = {{"B", "2"}};
    out = co_await handlers::handle_add_secrets(std::move(sp));
    write_file_for_test(flag);
}

// The static helpers build a method's parameters, drive its handler to completion and return the
// Response, so that each test reads as a sequence of requests against one session.
class SessionHandlers : public WebauthnTest {
protected:
    // The default of 32 bytes is the one size handle_store accepts; a test passes another size to
    // be refused.
    static std::string token_b64(std::size_t n = 32) { return base64_encode(crypto::random_bytes(n)); }

    // The default token is evaluated on each call, so every store that names none gets a fresh
    // random one.
    static Response store(SecretMap secrets, std::uint64_t ttl = 3600, std::string token = token_b64()) {
        protocol::StoreParams p;
        p.token = std::move(token);
        p.secrets = std::move(secrets);
        p.ttl = ttl;
        return run(handlers::handle_store(std::move(p)));
    }
    static Response add(SecretMap secrets) {
        protocol::SecretsParams p;
        p.secrets = std::move(secrets);
        return run(handlers::handle_add_secrets(std::move(p)));
    }
    // A scope of nullopt leaves the run unrestricted, while an empty list is a scope that lets no
    // secret through.
    static Response run_cmd(std::string command, std::optional<std::vector<std::string>> scope = std::nullopt,
                            std::optional<std::string> working_dir = std::nullopt) {
        protocol::RunParams p;
        p.command = std::move(command);
        p.scope = std::move(scope);
        p.working_dir = std::move(working_dir);
        return run(handlers::handle_run(std::move(p)));
    }
    // Returns -999 when the response has no data or lacks the key, which cannot be confused with
    // the -1 that "remaining" uses for a session without expiry. Unsigned numbers are a separate
    // JSON kind and need their own accessor.
    static std::int64_t data_int(const Response& r, std::string_view key) {
        const auto* m = r.data ? r.data->find(key) : nullptr;
        if (!m) return -999;
        if (m->kind() == json::Value::Kind::UInt) return static_cast<std::int64_t>(m->as_uint());
        return m->as_int();
    }
    static std::string data_json(const Response& r) { return r.data ? json::to_compact(*r.data) : ""; }
    std::string last_event_field(std::string_view key) const {
        auto events = new_events();
        return events.empty() ? "" : field(events.back(), key);
    }
};

TEST_F(SessionHandlers, StatusReflectsTheSession) {
    auto none = run(handlers::handle_status());
    ASSERT_TRUE(none.success);
    EXPECT_EQ(data_json(none), R"({"active":false,"remaining":0})");

    // A ttl of 0 means no expiry, which status reports as active with -1 remaining.
    ASSERT_TRUE(store({{"A", "1"}}, 0).success);
    EXPECT_EQ(data_json(run(handlers::handle_status())), R"({"active":true,"remaining":-1})");

    ASSERT_TRUE(store({{"A", "1"}}, 60).success);
    // One second past the 60 s lifetime, the session reads exactly like one that never existed.
    advance(std::chrono::seconds(61));
    EXPECT_EQ(data_json(run(handlers::handle_status())), R"({"active":false,"remaining":0})");
    // Neither the status calls nor the successful stores leave an audit event.
    EXPECT_TRUE(event_summary().empty());
}

// All checks come before the session is replaced: each refused request carries NEW, yet OLD is the
// only name left at the end. The ttl of 86401 is one above the largest accepted value.
TEST_F(SessionHandlers, StoreRefusesBadTokensAndKeepsTheOldSession) {
    ASSERT_TRUE(store({{"OLD", "v"}}).success);
    auto bad_b64 = store({{"NEW", "v"}}, 60, "not base64!");
    EXPECT_FALSE(bad_b64.success);
    EXPECT_EQ(bad_b64.error, "Invalid base64 token");
    auto short_token = store({{"NEW", "v"}}, 60, token_b64(16));
    EXPECT_FALSE(short_token.success);
    EXPECT_EQ(short_token.error, "Invalid token size (must be 32 bytes)");
    auto long_ttl = store({{"NEW", "v"}}, 86401);
    EXPECT_EQ(long_ttl.error, "TTL too large (max 86400)");
    EXPECT_EQ(*sess().secret_names(), std::vector<std::string>{"OLD"});
    EXPECT_TRUE(event_summary().empty());
}

TEST_F(SessionHandlers, StoreKeepsTheUnlockedKeyAndTheVaultHoldsExactlyTheNewMap) {
    const Secret key = keystore::generate_master_key();
    const SecretMap five{{"A", "1"}, {"B", "2"}, {"C", "3"}, {"D", "4"}, {"E", "5"}};
    ASSERT_TRUE(keystore::save_secrets(five, key).ok());
    // The session starts with the same key that sealed the file, as after an unlock.
    start_session(five, key);

    // Store replaces the whole map and does not merge: five names on disk become two, not seven.
    ASSERT_TRUE(store({{"X", "x"}, {"Y", "y"}}).success);
    EXPECT_EQ(sess().master_key(), key);
    auto on_disk = keystore::load_secrets(key);
    ASSERT_TRUE(on_disk.ok()) << on_disk.error();
    EXPECT_EQ(*on_disk, (SecretMap{{"X", "x"}, {"Y", "y"}}));

    // The key survived, so a later add still reaches the file.
    ASSERT_TRUE(add({{"Z", "z"}}).success);
    // X and Y from the store plus the added Z make three.
    EXPECT_EQ(keystore::load_secrets(key)->size(), 3u);
}

TEST_F(SessionHandlers, WithoutAMasterKeyNothingIsWritten) {
    ASSERT_TRUE(store({{"A", "1"}}).success);
    ASSERT_TRUE(add({{"B", "2"}}).success);
    // With no key to encrypt under, both requests succeed in memory only, and the vault file is
    // not even created.
    EXPECT_FALSE(fs::exists(keystore::vault_file_path()));
    EXPECT_EQ(sess().secrets()->size(), 2u);
}

// A write the file system refuses (a full disk, a blocked folder) is answered
// as an error naming the cause; the session and the old vault stay as they were.
TEST_F(SessionHandlers, AFailedVaultWriteIsAnErrorAndChangesNothing) {
    enum class Failure { FileTooLarge, FolderBlocked };
    enum class Op { Add, Store };
    struct Case {
        Failure failure;
        Op op;
        std::string cause;
    };
    // The causes are compared as prefixes, so the folder rows can stop before the part of the
    // message that comes from the system.
    const std::vector<Case> cases = {
        {Failure::FileTooLarge, Op::Add, "Failed to write secrets file: File too large (os error 27)"},
        {Failure::FileTooLarge, Op::Store, "Failed to write secrets file: File too large (os error 27)"},
        {Failure::FolderBlocked, Op::Add, "Failed to create vault directory: "},
        {Failure::FolderBlocked, Op::Store, "Failed to create vault directory: "},
    };
    const SecretMap old{{"A", "1"}};
    // At 65,536 bytes the value alone exceeds the file size limit set below, as long as the audit
    // log stays under 49,152 bytes.
    const std::string big(64 * 1024, 'v');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cause + (c.op == Op::Add ? " (add)" : " (store)"));
        // Each case gets its own data folder, so the plain file that blocks one vault cannot
        // affect the next case.
        const fs::path data = home() / ("data-" + crypto::random_hex(6));
        ::setenv("QAVIX_CONFIG_DIR", data.c_str(), 1);
        const Secret key = keystore::generate_master_key();
        // Saving first creates the vault folder and the old file that a failed write must leave
        // intact.
        ASSERT_TRUE(keystore::save_secrets(old, key).ok());
        sess().clear_session();
        start_session(old, key);
        // Moves the mark past the lines already logged, so the event check at the end of the loop
        // sees this case alone.
        audit_mark_ = audit_lines().size();

        rlimit saved{};
        ::getrlimit(RLIMIT_FSIZE, &saved);
        // Exceeding RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default. With the
        // signal ignored, the write fails with EFBIG instead, the error 27 expected above.
        if (c.failure == Failure::FileTooLarge) {
            // As on a nearly full disk: small files still fit, the new vault does not.
            std::signal(SIGXFSZ, SIG_IGN);
            // Only the soft limit is lowered. The hard limit stays as it was, since an
            // unprivileged process could not raise it again afterwards.
            rlimit small = saved;
            small.rlim_cur = 16 * 1024;
            // The limit applies to every file the process writes, including the audit log, which
            // grows at its end. Its present size is added, one byte per line for the line feed, so
            // that the failure event still fits.
            for (const auto& line : audit_lines()) small.rlim_cur += line.size() + 1;
            ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        } else {
            // A plain file in the folder's place makes creating the folder fail even for root,
            // whom permission bits would not stop.
            fs::remove_all(data / "vault");
            write_file_for_test(data / "vault");
        }
        // The limit covers just this one request and is lifted before the checks, which read and
        // write files of their own.
        const Response r = c.op == Op::Add ? add({{"NEW", big}}) : store({{"NEW", big}});
        ::setrlimit(RLIMIT_FSIZE, &saved);

        EXPECT_FALSE(r.success);
        EXPECT_TRUE(r.error.rfind("Failed to persist secrets to disk: " + c.cause, 0) == 0) << r.error;
        EXPECT_EQ(*sess().secrets(), old);
        EXPECT_EQ(sess().master_key(), key);
        // Only this failure leaves an old vault to compare; in the other one the test itself
        // removed the folder.
        if (c.failure == Failure::FileTooLarge) {
            auto on_disk = keystore::load_secrets(key);
            ASSERT_TRUE(on_disk.ok()) << on_disk.error();
            EXPECT_EQ(*on_disk, old);
            // No partly written file may remain beside the vault after the failed write.
            for (const auto& e : fs::directory_iterator(data / "vault"))
                EXPECT_EQ(e.path().filename(), "secrets.enc");
        }
        // A failed add is audited with the same text the caller gets, while a failed store leaves
        // no event.
        if (c.op == Op::Add)
            EXPECT_EQ(event_summary(), std::vector<std::string>{"secrets_added/failure/" + r.error});
        else
            EXPECT_TRUE(event_summary().empty());
    }
}

// Removal is all or nothing, and the vault is written before the session changes.
TEST_F(SessionHandlers, RemoveSecretsWritesTheVaultFirstAndRefusesUnknownNames) {
    auto remove = [](std::vector<std::string> names) {
        protocol::NamesParams p;
        p.names = std::move(names);
        return run(handlers::handle_remove_secrets(std::move(p)));
    };
    auto no_session = remove({"A"});
    EXPECT_FALSE(no_session.success);
    EXPECT_EQ(no_session.error, "No active session");

    const Secret key = keystore::generate_master_key();
    const SecretMap three{{"A", "1"}, {"B", "2"}, {"C", "3"}};
    ASSERT_TRUE(keystore::save_secrets(three, key).ok());
    start_session(three, key);

    struct Refused {
        std::vector<std::string> names;
        std::string error;
    };
    // A exists but must survive, because one unknown name refuses the whole request. The error
    // lists the missing names in request order, with the repeated NOPE given once.
    for (const auto& c : std::vector<Refused>{{{}, "No secret names given"},
                                              {{"A", "NOPE", "NOPE", "ALSO"}, "Secret not found: NOPE, ALSO"}}) {
        auto r = remove(c.names);
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(*sess().secrets(), three);
        // Checking the file as well as the session shows that the refusal came before either was
        // touched.
        EXPECT_EQ(*keystore::load_secrets(key), three);
    }

    // The repeated A counts once, so three names give a count of 2.
    auto ok = remove({"A", "C", "A"});
    ASSERT_TRUE(ok.success) << ok.error;
    EXPECT_EQ(data_int(ok, "count"), 2);
    EXPECT_EQ(*sess().secrets(), (SecretMap{{"B", "2"}}));
    EXPECT_EQ(*keystore::load_secrets(key), (SecretMap{{"B", "2"}}));
    EXPECT_EQ(event_summary(), (std::vector<std::string>{"secrets_removed/failure/No active session",
                                                         "secrets_removed/failure/No secret names given",
                                                         "secrets_removed/failure/Secret not found: NOPE, ALSO",
                                                         "secrets_removed/success"}));

    // A vault that cannot be written: an error, and the session keeps the secret.
    fs::create_directories(data_);
    // The configured folder now lies beneath a plain file, so it cannot be created and the write
    // must fail.
    write_file_for_test(data_ / "blocker");
    ::setenv("QAVIX_CONFIG_DIR", (data_ / "blocker" / "data").c_str(), 1);
    auto failed = remove({"B"});
    EXPECT_FALSE(failed.success);
    EXPECT_TRUE(failed.error.starts_with("Failed to persist secrets to disk: ")) << failed.error;
    // Since the vault is written first, its failure leaves B in the session. In the opposite order
    // the session would have lost a secret that the old file still holds.
    EXPECT_EQ(*sess().secrets(), (SecretMap{{"B", "2"}}));
}

TEST_F(SessionHandlers, AddSecretsCountsTheRequestEntries) {
    auto without = add({{"A", "1"}});
    EXPECT_EQ(without.error, "No active session");
    start_session({{"A", "old"}, {"B", "old"}});
    // Two names are replaced and one is new, yet the count is 3: it gives the entries of the
    // request, not the growth of the session.
    auto r = add({{"A", "new"}, {"B", "new"}, {"C", "new"}});
    ASSERT_TRUE(r.success);
    EXPECT_EQ(data_json(r), R"({"count":3})");
    EXPECT_EQ(sess().secrets()->at("A"), "new");
    EXPECT_EQ(event_summary(),
              (std::vector<std::string>{"secrets_added/failure/No active session", "secrets_added/success"}));
    EXPECT_EQ(last_event_field("secret_count"), "3");
}

TEST_F(SessionHandlers, ListIsSortedAndAudited) {
    auto without = run(handlers::handle_list());
    EXPECT_EQ(without.error, "No active session");
    // The order is by byte value, so the capital A comes before both small letters: A, a, b.
    start_session({{"b", "1"}, {"A", "2"}, {"a", "3"}});
    auto r = run(handlers::handle_list());
    ASSERT_TRUE(r.success);
    EXPECT_EQ(data_json(r), R"({"names":["A","a","b"]})");
    EXPECT_EQ(event_summary(), (std::vector<std::string>{"secret_list/failure/No active session", "secret_list/success"}));
    EXPECT_EQ(last_event_field("secret_count"), "3");
}

TEST_F(SessionHandlers, ExtendAndClear) {
    // With no ttl set, extend keeps the session's lifetime and only restarts its clock.
    protocol::TtlParams none;
    EXPECT_EQ(run(handlers::handle_extend(none)).error, "No active session");

    start_session({{"A", "1"}});
    advance(std::chrono::seconds(100));
    auto kept = run(handlers::handle_extend(none));
    ASSERT_TRUE(kept.success);
    // For a lifetime of 3600 s, a clock that kept running would show at most 3500 after the 100 s
    // advance, so a larger number proves the restart.
    EXPECT_GT(data_int(kept, "remaining"), 3500);  // the clock restarts: the 100 s are not lost
    // The record writes a request without a ttl as 0.
    EXPECT_EQ(last_event_field("ttl"), "0");

    protocol::TtlParams too_long;
    too_long.ttl = 86401;
    EXPECT_EQ(run(handlers::handle_extend(too_long)).error, "TTL too large (max 86400)");
    // An explicit 0 removes the expiry, unlike a ttl left unset, and remaining becomes -1.
    protocol::TtlParams forever;
    forever.ttl = 0;
    EXPECT_EQ(data_int(run(handlers::handle_extend(forever)), "remaining"), -1);

    ASSERT_TRUE(run(handlers::handle_clear()).success);
    ASSERT_TRUE(run(handlers::handle_clear()).success);  // also with no session
    EXPECT_FALSE(sess().is_active());
    // Every call leaves one event, in call order, including the second clear, which had no session
    // to end.
    EXPECT_EQ(event_summary(), (std::vector<std::string>{
                                   "session_extend/failure/No active session", "session_extend/success",
                                   "session_extend/failure/TTL too large (max 86400)", "session_extend/success",
                                   "session_end/success", "session_end/success"}));
}

TEST_F(SessionHandlers, RunMasksSecretsAndPassesTheExitCode) {
    auto without = run_cmd("echo $env[A]");
    EXPECT_EQ(without.error, "No active session - authenticate first");
    // The audit keeps a shorter reason than the caller's error, which adds the hint to
    // authenticate first.
    EXPECT_EQ(event_summary(), std::vector<std::string>{"command_run/failure/No active session"});

    start_session({{"A", "alpha-value"}, {"B", "beta-value"}});
    // A non-zero exit is still a successful response: success says that the command ran, and
    // exit_code carries its result.
    auto r = run_cmd("echo $env[A] $env[B]; exit 1");
    ASSERT_TRUE(r.success) << r.error;
    EXPECT_EQ(data_json(r), R"({"exit_code":1,"output":"[REDACTED:A] [REDACTED:B]\n"})");
    EXPECT_EQ(last_event_field("result"), "success");
    EXPECT_EQ(last_event_field("exit_code"), "1");
    EXPECT_EQ(last_event_field("secret_count"), "2");
    // The audit record keeps the placeholders, never a value.
    EXPECT_EQ(last_event_field("command"), "echo $env[A] $env[B]; exit 1");
    EXPECT_EQ(last_event_field("secret_names"), R"(["A","B"])");
    for (const auto& line : audit_lines()) EXPECT_EQ(line.find("alpha-value"), std::string::npos);
}

TEST_F(SessionHandlers, RunScopeNarrowsTheSecrets) {
    start_session({{"A", "alpha-value"}, {"B", "beta-value"}});
    struct Case {
        std::vector<std::string> scope;
        std::string command;
        bool success;
        std::string expect;  // output or error
        std::string count;
        std::string names;       // the secrets the record says were used
        std::string error_kept = "";  // the error as the record keeps it, when it differs
    };
    // A scope may name unknown or repeated secrets without harm: MISSING and the second A change
    // nothing. A secret outside the scope is reported as not found even though the session holds
    // it. Names are recorded in order of first use, so using B before A gives B, A.
    const std::vector<Case> cases = {
        {{"A", "MISSING", "A"}, "echo $env[A] $env[A]", true, "[REDACTED:A] [REDACTED:A]\n", "1", R"(["A"])"},
        {{"A"}, "echo $env[B]", false, "Secret not found: B", "", "[]"},
        {{}, "echo $env[A]", false, "Secret not found: A", "", "[]"},
        {{}, "echo plain", true, "plain\n", "0", "[]"},
        {{"A", "B"}, "echo $env[B] $env[A]", true, "[REDACTED:B] [REDACTED:A]\n", "2", R"(["B","A"])"},
        // A value typed where a name goes is no name, and is masked in the record.
        {{"A", "B"}, "echo $env[A] $env[alpha-value]", false, "Secret not found: alpha-value", "", R"(["A"])",
         "Secret not found: [REDACTED:A]"},
    };
    for (const auto& c : cases) {
        auto r = run_cmd(c.command, c.scope);
        ASSERT_EQ(r.success, c.success) << c.command << " " << r.error;
        if (c.success) {
            EXPECT_EQ(data_string(r, "output"), c.expect);
            EXPECT_EQ(last_event_field("event_type"), "command_run");
            EXPECT_EQ(last_event_field("secret_count"), c.count);
        } else {
            EXPECT_EQ(r.error, c.expect);
            EXPECT_EQ(last_event_field("event_type"), "command_error");
            // An empty error_kept means that the record holds the same text the caller got. Only
            // the row where a secret's value stands in the name's place differs.
            EXPECT_EQ(last_event_field("error"), c.error_kept.empty() ? c.expect : c.error_kept);
        }
        EXPECT_EQ(last_event_field("secret_names"), c.names);
    }
}

// An allow-list refuses a run that names another secret before anything
// starts; masking still covers every secret of the session.
TEST_F(SessionHandlers, RunAllowListRefusesOtherNamesAndMasksEverySecret) {
    // In the first case B is not allowed, but its value typed as plain text still comes out
    // masked.
    start_session({{"A", "alpha-value"}, {"B", "beta-value"}, {"DEV_X", "dev-value"}});
    // The refused commands begin by touching this file, so its absence shows that not even the
    // part before the forbidden placeholder ran.
    const fs::path flag = home() / "ran";
    struct Case {
        std::vector<std::string> names;
        std::vector<std::string> prefixes;
        std::string command;
        std::string expect;  // output, or the refusal
    };
    const std::vector<Case> cases = {
        {{"A"}, {}, "echo $env[A] beta-value", "[REDACTED:A] [REDACTED:B]\n"},
        {{"A"}, {}, "touch " + flag.string() + "; echo $env[B]",
         "Refused: B is not on this caller's allow-list (A); nothing was run"},
        {{}, {"DEV_"}, "echo $env[DEV_X]", "[REDACTED:DEV_X]\n"},
        {{}, {"DEV_"}, "touch " + flag.string() + "; echo $env[DEV_X] $env[A]",
         "Refused: A is not on this caller's allow-list (DEV_*); nothing was run"},
        {{}, {}, "echo plain", "plain\n"},
        {{}, {}, "touch " + flag.string() + "; echo $env[A]",
         "Refused: A is not on this caller's allow-list (no secret); nothing was run"},
    };
    for (const auto& c : cases) {
        protocol::RunParams p;
        p.command = c.command;
        // Both lists are set even when empty, which means that no secret is allowed; runs in the
        // other tests leave them unset and are not restricted.
        p.allow = c.names;
        p.allow_prefixes = c.prefixes;
        // The name ends in a control byte to show that the record keeps it in escaped form.
        p.client_name = "mcp:agent\x01";
        auto r = run(handlers::handle_run(std::move(p)));
        EXPECT_EQ(r.success ? data_string(r, "output") : r.error, c.expect) << c.command;
        EXPECT_EQ(last_event_field("client_name"), "mcp:agent\\x01") << c.command;
    }
    // One check after the loop is enough, because no case deletes the file.
    EXPECT_FALSE(fs::exists(flag));
}

TEST_F(SessionHandlers, RunFailsClearlyWhenTheCommandCannotStart) {
    start_session({{"A", "1"}});
    // The missing working folder stops the start itself, so this is an error response and a
    // command_error event, not a run with a non-zero exit code.
    auto r = run_cmd("echo hi", std::nullopt, (data_ / "no-such-dir").string());
    EXPECT_FALSE(r.success);
    EXPECT_FALSE(r.error.empty());
    EXPECT_EQ(last_event_field("event_type"), "command_error");
}

// The read lock is let go before the command runs: a writer gets the lock
// while the command is still running and waiting for that writer.
TEST_F(SessionHandlers, RunDoesNotHoldTheLockWhileTheCommandRuns) {
    start_session({{"A", "1"}});
    const fs::path flag = data_ / "flag";
    // The flag's folder must exist beforehand, because writing the flag does not create it.
    fs::create_directories(data_);
    // The loop polls every 0.01 s and gives up with exit code 7 after 3000 rounds, at least 30 s.
    // If the lock were held during the run, the add would wait, the flag would not appear, and the
    // test would fail instead of hanging.
    const std::string script = "i=0; while [ ! -f '" + flag.string() +
                               "' ]; do i=$((i+1)); [ $i -gt 3000 ] && exit 7; sleep 0.01; done; exit 0";
    boost::asio::io_context ctx;
    Response run_result;
    Response add_result;
    protocol::RunParams rp;
    rp.command = script;
    // The run is spawned first, so it is already under way when the add asks for the lock. Both
    // coroutines share one context and take turns on the thread that calls ctx.run().
    boost::asio::co_spawn(ctx, handlers::handle_run(rp), [&](std::exception_ptr, Response r) { run_result = r; });
    boost::asio::co_spawn(ctx, add_then_touch(add_result, flag), boost::asio::detached);
    // Returns only when both coroutines have finished, so the references they hold to the local
    // results stay valid.
    ctx.run();
    ASSERT_TRUE(run_result.success) << run_result.error;
    EXPECT_TRUE(add_result.success);
    // Exit code 0 is reached only after the script saw the flag, that is, after the add completed
    // during the run.
    EXPECT_EQ(data_int(run_result, "exit_code"), 0);
}

}  // namespace
}  // namespace qavix::testing
