// reveal, backup-key, rotate, 2fa, folders and status --check through the real
// qavix and qavix-daemon programs. A development-mode daemon needs no passkey
// step-up, so these run the whole exchange after it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <ctime>

#include "support/daemon_fixture.hpp"

namespace qavix::testing {
namespace {

// A value that every quoting layer has to get right.
const std::string kAwkward = "p w\"'\\$`!#;&|<>\nline two\t=end";

TEST(VaultCommands, RevealGivesTheExactValueAndRoundTripsThroughImport) {
    TestDaemon d(dev_daemon());
    ASSERT_TRUE(d.start());
    // The line feed only ends the input: `reveal` must give kAwkward back without it, but with the
    // line feed inside the value.
    ASSERT_EQ(d.cli_with_input({"set", "AWK"}, kAwkward + "\n").exit_code, 0);
    ASSERT_EQ(d.cli({"add", "PLAIN=plain-value"}).exit_code, 0);

    // Not a terminal: no line feed is added, options may follow the name.
    auto one = d.cli({"reveal", "AWK", "--yes"});
    EXPECT_EQ(one.exit_code, 0) << one.err;
    EXPECT_EQ(one.out, kAwkward);

    // An unknown name is a failed run (exit status 1), a refused command line is status 2.
    // Standard output stays empty both times, so a script that captures the value does not take an
    // error text for it.
    auto missing = d.cli({"reveal", "--yes", "NOPE"});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_NE(missing.err.find("Error: "), std::string::npos);
    EXPECT_EQ(missing.out, "");

    // Confirming needs a terminal or --yes; nothing is asked of the daemon.
    auto unconfirmed = d.cli({"reveal", "AWK"});
    EXPECT_EQ(unconfirmed.exit_code, 2);
    EXPECT_NE(unconfirmed.err.find("--yes"), std::string::npos);
    EXPECT_EQ(unconfirmed.out, "");

    auto json = d.cli({"reveal", "--all", "--format", "json", "--yes"});
    EXPECT_EQ(json.exit_code, 0);
    // Unlike a single raw value, the JSON form ends with a line feed. The value's one backslash
    // becomes two.
    EXPECT_EQ(json.out, "{\"AWK\":\"p w\\\"'\\\\$`!#;&|<>\\nline two\\t=end\",\"PLAIN\":\"plain-value\"}\n");

    // The dotenv form reads back to the same values in another vault.
    auto dotenv = d.cli({"reveal", "--all", "--yes"});
    ASSERT_EQ(dotenv.exit_code, 0) << dotenv.err;
    TestDaemon other(dev_daemon());
    ASSERT_TRUE(other.start());
    ASSERT_EQ(other.cli_with_input({"import", "-"}, dotenv.out).exit_code, 0);
    auto again = other.cli({"reveal", "--yes", "AWK"});
    EXPECT_EQ(again.out, kAwkward);

    // In order: neither a name nor --all, a name beside --all, two names, an unknown format, and
    // JSON for a single name. Each is a usage error.
    for (const auto& bad : std::vector<std::vector<std::string>>{
             {"reveal", "--yes"}, {"reveal", "--all", "A", "--yes"}, {"reveal", "A", "B", "--yes"},
             {"reveal", "--format", "xml", "--all", "--yes"}, {"reveal", "--format", "json", "A", "--yes"}}) {
        EXPECT_EQ(d.cli(bad).exit_code, 2) << bad.size();
    }
}

TEST(VaultCommands, BackupKeyAndRotate) {
    // The key in the key file, which a rotation updates.
    DaemonOptions o;
    // nullopt removes the variable, so the daemon is not handed a key and works with
    // dev-master.key in its data folder.
    o.env["QAVIX_DEV_MASTER_KEY"] = std::nullopt;
    TestDaemon d(o);
    ASSERT_TRUE(d.start());
    // Read after start(), because the folder is fresh and the daemon writes this file itself. The
    // cut at 44 characters keeps anything after the key, such as a line feed, out of the
    // comparisons; the rotated key is held to the same length.
    const std::string dev_key = read_file(d.data_dir() / "dev-master.key").substr(0, 44);
    ASSERT_EQ(d.cli({"add", "K1=value-one", "K2=value-two"}).exit_code, 0);

    auto key = d.cli({"backup-key"});
    EXPECT_EQ(key.exit_code, 0) << key.err;
    // The key goes to standard output with nothing added and the advice to standard error, so a
    // redirect captures the key alone.
    EXPECT_EQ(key.out, dev_key);
    EXPECT_NE(key.err.find("offline"), std::string::npos);

    const fs::path file = d.root() / "backup.key";
    ASSERT_EQ(d.cli({"backup-key", "--output", file.string()}).exit_code, 0);
    EXPECT_EQ(read_file(file), dev_key);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Rotation asks first: without a terminal only --yes goes ahead.
    EXPECT_EQ(d.cli({"rotate"}).exit_code, 2);
    auto rotated = d.cli({"rotate", "--yes"});
    ASSERT_EQ(rotated.exit_code, 0) << rotated.err;
    EXPECT_EQ(rotated.out.size(), 44u);
    EXPECT_NE(rotated.out, dev_key);
    EXPECT_NE(rotated.err.find("2 secret(s) re-encrypted"), std::string::npos) << rotated.err;
    // The session goes on under the new key.
    EXPECT_EQ(d.cli({"backup-key"}).out, rotated.out);
    EXPECT_EQ(d.cli({"reveal", "K2", "--yes"}).out, "value-two");
}

TEST(VaultCommands, TwoFactorSwitches) {
    TestDaemon d(dev_daemon());
    ASSERT_TRUE(d.start());
    auto status = d.cli({"2fa"});
    EXPECT_EQ(status.exit_code, 0);
    EXPECT_EQ(status.out,
              "WebAuthn configured: false\nWebAuthn 2FA (reveal): disabled\nWebAuthn 2FA (unlock): disabled\n");
    auto enabled = d.cli({"2fa", "enable", "--unlock"});
    EXPECT_EQ(enabled.exit_code, 0) << enabled.err;
    EXPECT_EQ(enabled.out, "WebAuthn 2FA (unlock): enabled\n");
    auto disabled = d.cli({"2fa", "--json", "disable"});
    EXPECT_EQ(disabled.out, "{\"success\":true}\n");
    // Usage errors: an unknown subcommand, and --unlock on `status`, which shows both switches
    // anyway.
    EXPECT_EQ(d.cli({"2fa", "toggle"}).exit_code, 2);
    EXPECT_EQ(d.cli({"2fa", "status", "--unlock"}).exit_code, 2);
}

TEST(VaultCommands, FoldersInventory) {
    TestDaemon d(dev_daemon());
    ASSERT_TRUE(d.start());
    const fs::path archive = d.root() / "photos.tar.enc";
    // Only the size matters and comes back as "1234 bytes". The 7 files are what the caller states
    // with --files; nothing in this content could be counted.
    write_file(archive, std::string(1234, 'x'));

    auto added = d.cli({"folders", "add", archive.string(), "--files", "7"});
    ASSERT_EQ(added.exit_code, 0) << added.err;
    // rfind at position 0 is a prefix test. "Registered " has 11 characters, so the id is the 24
    // characters from index 11.
    ASSERT_EQ(added.out.rfind("Registered ", 0), 0u);
    const std::string id = added.out.substr(11, 24);

    auto listed = d.cli({"folders"});
    EXPECT_EQ(listed.exit_code, 0);
    EXPECT_EQ(listed.out, "1 encrypted folder(s):\n  " + id + "  " + archive.string() +
                              "  (7 files, 1234 bytes, never decrypted)\n");
    EXPECT_EQ(d.cli({"folders", "mark-decrypted", archive.string()}).exit_code, 0);
    EXPECT_NE(d.cli({"folders", "list"}).out.find("bytes, decrypted)"), std::string::npos);

    fs::remove(archive);
    // Plain cleanup only reports, and the entry stays listed as missing. It takes --remove-missing
    // to drop it, after which the JSON listing is empty.
    auto report = d.cli({"folders", "cleanup"});
    EXPECT_EQ(report.out, "Present: 0, missing: 1, removed: 0\n  missing: " + archive.string() + "\n");
    EXPECT_NE(d.cli({"folders"}).out.find(", missing)"), std::string::npos);
    EXPECT_EQ(d.cli({"folders", "cleanup", "--remove-missing"}).out, "Present: 0, missing: 1, removed: 1\n  missing: " + archive.string() + "\n");
    EXPECT_EQ(d.cli({"folders", "--json"}).out, "{\"success\":true,\"data\":{\"entries\":[]}}\n");

    // The inventory is empty by now, so this id matches nothing: a failed run with status 1, like
    // the absent path at the end. The two command lines between them are usage errors.
    auto unknown = d.cli({"folders", "rm", "000000000000000000000000"});
    EXPECT_EQ(unknown.exit_code, 1);
    EXPECT_EQ(d.cli({"folders", "add"}).exit_code, 2);
    EXPECT_EQ(d.cli({"folders", "list", "--files", "3"}).exit_code, 2);
    EXPECT_EQ(d.cli({"folders", "add", (d.root() / "absent").string()}).exit_code, 1);
}

TEST(VaultCommands, StatusCheckTellsScriptsWhetherASessionIsActive) {
    TestDaemon d(dev_daemon());
    ASSERT_TRUE(d.start());
    // With --check the exit status carries the answer: 0 while a session is active, 1 when there
    // is none.
    auto active = d.cli({"status", "--check"});
    EXPECT_EQ(active.exit_code, 0);
    EXPECT_EQ(active.out, "Session active (no expiry)\n");
    ASSERT_EQ(d.cli({"clear"}).exit_code, 0);
    auto none = d.cli({"status", "--check"});
    EXPECT_EQ(none.exit_code, 1);
    EXPECT_EQ(none.out, "No active session\n");
    // Plain status keeps exit status 0 either way.
    EXPECT_EQ(d.cli({"status"}).exit_code, 0);
}

// A passkey added in the last 7 days is told on the next client's standard
// error, once (not again that day), from the credential records and the
// audit log; `qavix passkeys` lists the records. An older addition is not told.
TEST(VaultCommands, ARecentlyAddedPasskeyIsToldOnceAndListed) {
    DaemonOptions o;
    o.dev_mode = false;
    TestDaemon d(o);
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    fs::create_directories(d.data_dir());
    const fs::path record = d.data_dir() / "webauthn.json";
    // registered_at is in whole seconds followed by a Z, whereas the audit records below count
    // milliseconds.
    write_file(record, R"({"credential_id":"Y3JlZA==","public_key":"cHVi","rp_id":"localhost","aaguid":"unknown",)"
                       R"("authenticator_name":"Phone","registered_at":")" +
                           std::to_string(now) + R"(Z"})");
    ::chmod(record.c_str(), 0600);
    // UTC, as in the client's output; local time could name another day near midnight.
    auto day_of = [](std::int64_t seconds) {
        char text[16];
        const std::time_t t = seconds;
        std::strftime(text, sizeof text, "%Y-%m-%d", std::gmtime(&t));
        return std::string(text);
    };
    const std::string date = day_of(now);
    // A daemon started ten days ago writes on into the file named after that day.
    const std::string started = day_of(now - 10 * 24 * 3600);
    const fs::path audit = d.home_state_dir() / "audit";
    fs::create_directories(audit);
    auto line = [](std::int64_t seconds, const char* command) {
        return R"({"timestamp":)" + std::to_string(seconds * 1000) +
               R"(,"timestamp_iso":"x","event_type":"webauthn_registered","result":"success","command":")" + command +
               "\"}\n";
    };
    const fs::path file = audit / ("audit-" + started + ".jsonl");
    // The two additions lie on either side of the 7-day limit: 8 days old, not to be told, and one
    // minute old, to be told. Both sit in a file named ten days back, so picking files by the date
    // in their name would lose the recent one.
    write_file(file, line(now - 8 * 24 * 3600, "setup_webauthn") + line(now - 60, "setup_local"));
    ::chmod(file.c_str(), 0600);
    ASSERT_TRUE(d.start());

    auto first = d.cli({"status"});
    EXPECT_EQ(first.out, "No active session\n");
    EXPECT_EQ(first.err.rfind("qavix: Note: in the last 7 days a passkey was added: ", 0), 0u) << first.err;
    EXPECT_NE(first.err.find(" UTC to the local slot; "), std::string::npos) << first.err;
    EXPECT_NE(first.err.find(" UTC to the phone slot. "), std::string::npos) << first.err;
    // The phone entry comes last and ends with a full stop. The search starts at the first "phone
    // slot", so an older phone entry told ahead of it would be caught by its "; ".
    EXPECT_EQ(first.err.find("slot; ", first.err.find("phone slot")), std::string::npos) << "the old one is not told";
    // This is a new client process, so the fact that the note was given has to be remembered
    // outside the first one.
    auto second = d.cli({"status", "--json"});
    EXPECT_EQ(second.err, "");
    EXPECT_EQ(second.out, "{\"success\":true,\"data\":{\"active\":false,\"remaining\":0}}\n");

    auto listed = d.cli({"passkeys"});
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    // One credential record is on disk, hence the count of 1. The local slot is known only from
    // the audit log, so it appears just under the recent additions, which this command lists even
    // after the note was given.
    EXPECT_EQ(listed.out.rfind("1 passkey(s):\n  phone  registered " + date + " ", 0), 0u) << listed.out;
    EXPECT_NE(listed.out.find(" UTC  Phone (relying party localhost, id Y3JlZA==)\nAdded in the last 7 days:\n"),
              std::string::npos)
        << listed.out;
    EXPECT_NE(listed.out.find(" local slot\n"), std::string::npos) << listed.out;
}

}  // namespace
}  // namespace qavix::testing
