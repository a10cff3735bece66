// Passkey record files, the two switch files and the step-up rule.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "support/webauthn_fixture.hpp"
#include "webauthn/credential.hpp"
#include "webauthn/stepup.hpp"

namespace qavix::testing {
namespace {

using webauthn::KeySlot;
using webauthn::WebAuthnCredential;

// The values follow the order of the struct's fields. The counter is 17 rather than 0 because a
// missing counter reads as 0, and a lost one would go unnoticed.
WebAuthnCredential sample() {
    return {"Y3JlZC1pZA==", "cHVibGljLWtleQ==", "localhost", "00112233445566778899aabbccddeeff", "WebAuthn",
            "1765670400Z", 17};
}

void write(const fs::path& p, const std::string& text) {
    // SetUp() only picks a name for the data directory, so it has to be created before a file can
    // be placed in it.
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

class CredentialTest : public WebauthnTest {};

TEST_F(CredentialTest, SavedRecordIsPrettyOwnerOnlyAndReadsBack) {
    ASSERT_TRUE(webauthn::save_credential(KeySlot::Relay, sample()).ok());
    const auto path = keystore::credential_path(KeySlot::Relay);
    // Comparing the whole text fixes the member order, the two-space indent, the unquoted counter
    // and the absence of a final newline.
    EXPECT_EQ(*read_text_file(path),
              "{\n"
              "  \"credential_id\": \"Y3JlZC1pZA==\",\n"
              "  \"public_key\": \"cHVibGljLWtleQ==\",\n"
              "  \"rp_id\": \"localhost\",\n"
              "  \"aaguid\": \"00112233445566778899aabbccddeeff\",\n"
              "  \"authenticator_name\": \"WebAuthn\",\n"
              "  \"registered_at\": \"1765670400Z\",\n"
              "  \"sign_count\": 17\n"
              "}");
    // The mask leaves only the permission bits of owner, group and others. The result must be read
    // and write for the owner, mode 0600.
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    auto back = webauthn::load_credential(KeySlot::Relay);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back->credential_id, "Y3JlZC1pZA==");
    EXPECT_EQ(back->registered_at, "1765670400Z");
    EXPECT_EQ(back->sign_count, 17u);
    EXPECT_TRUE(webauthn::credential_exists(KeySlot::Relay));
    // Saving to one slot must not make the other look occupied.
    EXPECT_FALSE(webauthn::credential_exists(KeySlot::Local));
}

TEST_F(CredentialTest, SlotsUseTheirOwnFiles) {
    auto local = sample();
    // The two records need different ids, or reading the wrong file would go unnoticed.
    local.credential_id = "bG9jYWw=";
    ASSERT_TRUE(webauthn::save_credential(KeySlot::Local, local).ok());
    ASSERT_TRUE(webauthn::save_credential(KeySlot::Relay, sample()).ok());
    EXPECT_TRUE(fs::exists(data_ / "webauthn-local.json"));
    EXPECT_EQ(webauthn::load_credential(KeySlot::Local)->credential_id, "bG9jYWw=");
    EXPECT_EQ(webauthn::load_credential(KeySlot::Relay)->credential_id, "Y3JlZC1pZA==");
}

TEST_F(CredentialTest, MissingFileMessagesPerSlot) {
    auto relay = webauthn::load_credential(KeySlot::Relay);
    ASSERT_FALSE(relay.ok());
    const std::string path = keystore::credential_path(KeySlot::Relay).string();
    // The message is checked in three pieces: the prefix with the path, the system's error number,
    // and the advice at the end. The system's own wording in between is left open.
    EXPECT_EQ(relay.error().rfind("Failed to read WebAuthn credential at " + path + ": ", 0), 0u) << relay.error();
    // Error 2 is ENOENT, no such file or directory.
    EXPECT_NE(relay.error().find("(os error 2)"), std::string::npos);
    EXPECT_TRUE(relay.error().ends_with(". Run 'qavix setup' first.")) << relay.error();

    auto local = webauthn::load_credential(KeySlot::Local);
    ASSERT_FALSE(local.ok());
    // The local slot has its own opening text, so a user can tell which passkey is missing.
    EXPECT_EQ(local.error().rfind("No localhost credential: ", 0), 0u) << local.error();
}

TEST_F(CredentialTest, ReadingAcceptsAnyOrderAndUnknownMembers) {
    // The members come in reverse order, with an unknown array among them and no sign_count. The
    // reader must go by name, skip what it does not know and fall back to 0 for the counter.
    write(keystore::credential_path(KeySlot::Relay),
          R"({"registered_at":"1Z","extra":[1,2],"authenticator_name":"n","aaguid":"a","rp_id":"r",)"
          R"("public_key":"p","credential_id":"c"})");
    auto c = webauthn::load_credential(KeySlot::Relay);
    ASSERT_TRUE(c.ok()) << c.error();
    EXPECT_EQ(c->credential_id, "c");
    EXPECT_EQ(c->rp_id, "r");
    EXPECT_EQ(c->registered_at, "1Z");
    EXPECT_EQ(c->sign_count, 0u) << "a record written before the counter was kept";
}

TEST_F(CredentialTest, DamagedFilesAreRejectedWithTheSlotsMessage) {
    // Everything required except registered_at, and without braces, so each case below can
    // complete it or damage it in one place.
    const std::string full =
        R"("credential_id":"c","public_key":"p","rp_id":"r","aaguid":"a","authenticator_name":"n")";
    struct Case {
        const char* what;
        std::string text;
        const char* detail;  // expected somewhere in the message
    };
    // 4294967296 is 2^32, one more than a 32-bit counter can hold, and must be refused rather than
    // wrapped to 0. A repeated member is an error too, instead of the first or last one winning.
    const Case cases[] = {
        {"lacks registered_at", "{" + full + "}", "registered_at"},
        {"member twice", "{" + full + R"(,"registered_at":"1Z","rp_id":"x"})", "rp_id"},
        {"member not a string", "{" + full + R"(,"registered_at":17})", ""},
        {"not JSON", "{" + full, ""},
        {"empty file", "", ""},
        {"an array", "[]", ""},
        {"counter not a number", "{" + full + R"(,"registered_at":"1Z","sign_count":"5"})", ""},
        {"counter past 32 bits", "{" + full + R"(,"registered_at":"1Z","sign_count":4294967296})", ""},
        {"counter twice", "{" + full + R"(,"registered_at":"1Z","sign_count":1,"sign_count":2})", "sign_count"},
    };
    for (const auto& c : cases) {
        for (auto slot : {KeySlot::Relay, KeySlot::Local}) {
            // Both slots get the same damaged text, so the messages may differ only in their
            // prefix.
            write(keystore::credential_path(slot), c.text);
            auto r = webauthn::load_credential(slot);
            ASSERT_FALSE(r.ok()) << c.what;
            const std::string prefix = slot == KeySlot::Relay ? "Invalid WebAuthn credential file: "
                                                              : "Invalid localhost credential file: ";
            EXPECT_EQ(r.error().rfind(prefix, 0), 0u) << c.what << ": " << r.error();
            EXPECT_NE(r.error().find(c.detail), std::string::npos) << c.what << ": " << r.error();
        }
    }
}

TEST_F(CredentialTest, SaveFailsWhenTheDataDirectoryCannotBeMade) {
    // A regular file sits at the path of the data directory, so creating the directory fails
    // before any record or switch is written.
    write(data_, "a file where the directory should be");
    auto r = webauthn::save_credential(KeySlot::Relay, sample());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("Failed to create ~/.qavix directory: ", 0), 0u) << r.error();
    auto s = webauthn::set_wa_state(true);
    ASSERT_FALSE(s.ok());
    // Both writers need the directory first and report its failure in the same words.
    EXPECT_EQ(s.error().rfind("Failed to create ~/.qavix directory: ", 0), 0u) << s.error();
}

TEST_F(CredentialTest, RegistrationTimestampIsWholeSecondsWithZ) {
    const std::string t = webauthn::registration_timestamp_now();
    // Seconds since 1970 have ten digits today, which with the "Z" makes 11 characters, as in
    // "1765670400Z".
    ASSERT_GE(t.size(), 11u);
    EXPECT_EQ(t.back(), 'Z');
    // The first character that is not a digit must be the last one, which rules out a sign, a
    // fraction or a formatted date.
    EXPECT_EQ(t.find_first_not_of("0123456789"), t.size() - 1);
}

class SwitchTest : public WebauthnTest {};

TEST_F(SwitchTest, ReadingRules) {
    struct Case {
        bool relay_credential;
        const char* file;  // nullptr: no state file
        bool expected;
    };
    // With a relay passkey a switch is off only if its file, with surrounding whitespace trimmed,
    // is exactly "disabled". Other words such as "off" or "Disabled" leave it on, so a spoiled
    // file does not turn the protection off. Without the passkey the answer is false whatever the
    // file says.
    const Case cases[] = {
        {false, "enabled", false},    {false, nullptr, false},     {true, nullptr, true},
        {true, "enabled", true},      {true, "disabled", false},   {true, "disabled\n", false},
        {true, "  disabled \r\n", false}, {true, "Disabled", true}, {true, "", true},
        {true, "off", true},
    };
    for (const auto& c : cases) {
        // Removes the passkey and the switch files of the previous case, which would otherwise
        // decide this one.
        fs::remove_all(data_);
        if (c.relay_credential) { ASSERT_TRUE(webauthn::save_credential(KeySlot::Relay, sample()).ok()); }
        if (c.file != nullptr) {
            // Both files get the same text, so one expected value serves both readers.
            write(keystore::wa_state_path(), c.file);
            write(keystore::wa_unlock_state_path(), c.file);
        }
        const std::string label = std::string(c.relay_credential ? "credential, " : "no credential, ") +
                                  (c.file != nullptr ? "'" + std::string(c.file) + "'" : "no file");
        EXPECT_EQ(webauthn::wa_state_enabled(), c.expected) << label;
        EXPECT_EQ(webauthn::wa_unlock_enabled(), c.expected) << label;
    }
}

TEST_F(SwitchTest, OnlyTheRelayPasskeyCounts) {
    // No switch file exists here. With a relay passkey that would mean enabled, so the two false
    // results show that the local slot is not considered.
    ASSERT_TRUE(webauthn::save_credential(KeySlot::Local, sample()).ok());
    EXPECT_FALSE(webauthn::wa_state_enabled());
    EXPECT_FALSE(webauthn::wa_unlock_enabled());
}

TEST_F(SwitchTest, WritingStoresTheBareWordPerSwitch) {
    ASSERT_TRUE(webauthn::save_credential(KeySlot::Relay, sample()).ok());
    // The switches are set to opposite values, so writing to or reading from the wrong file would
    // show.
    ASSERT_TRUE(webauthn::set_wa_state(false).ok());
    ASSERT_TRUE(webauthn::set_wa_unlock_state(true).ok());
    EXPECT_EQ(*read_text_file(data_ / "wa-2fa.state"), "disabled");
    EXPECT_EQ(*read_text_file(data_ / "wa-2fa-unlock.state"), "enabled");
    EXPECT_FALSE(webauthn::wa_state_enabled());
    EXPECT_TRUE(webauthn::wa_unlock_enabled());
    ASSERT_TRUE(webauthn::set_wa_state(true).ok());
    // "enabled" is one character shorter than the "disabled" it replaces, so a leftover from the
    // old text would show here.
    EXPECT_EQ(*read_text_file(data_ / "wa-2fa.state"), "enabled");
}

TEST_F(SwitchTest, WriteFailureNamesTheSwitch) {
    // This also creates the data directory, so the failure comes from writing the file and not
    // from making the directory.
    fs::create_directories(keystore::wa_state_path());  // a directory in the file's place
    fs::create_directories(keystore::wa_unlock_state_path());
    auto a = webauthn::set_wa_state(true);
    auto b = webauthn::set_wa_unlock_state(false);
    ASSERT_FALSE(a.ok());
    ASSERT_FALSE(b.ok());
    // Each message must name its own switch, because the system error behind it can be the same
    // for both.
    EXPECT_EQ(a.error().rfind("Failed to write WA 2FA state: ", 0), 0u) << a.error();
    EXPECT_EQ(b.error().rfind("Failed to write WA 2FA unlock state: ", 0), 0u) << b.error();
}

class StepUpTest : public WebauthnTest {};

TEST_F(StepUpTest, WindowIsUnder120WholeSecondsAndTheMarkIsUsedUp) {
    using std::chrono::milliseconds;
    struct Case {
        std::optional<milliseconds> age;  // nullopt: no mark
        bool expected;
    };
    // The age is cut to whole seconds before the comparison: 119,900 ms counts as 119 and is
    // accepted, 120,000 ms counts as 120 and is refused.
    const Case cases[] = {
        {std::nullopt, false},       {milliseconds(0), true},      {milliseconds(119'900), true},
        {milliseconds(120'000), false}, {milliseconds(600'000), false},
        {milliseconds(-5'000), true},  // a mark in the future counts as no time elapsed
    };
    for (const auto& c : cases) {
        auto& s = sess();
        // Clears the stored mark itself, so the case without an age really starts with none.
        s.passkey_verified_at().reset();
        // The mark is set back from the session clock. An age of -5,000 ms puts it five seconds
        // ahead of now.
        if (c.age) s.mark_passkey_verified(session::now() - *c.age);
        const auto label = c.age ? std::to_string(c.age->count()) + " ms" : std::string("no mark");
        EXPECT_EQ(webauthn::consume_wa_verification(s), c.expected) << label;
        // The mark must be gone after a refusal too: one that is too old is removed, not kept for
        // another try.
        EXPECT_FALSE(s.passkey_verified_at().has_value()) << label;
        EXPECT_FALSE(webauthn::consume_wa_verification(s)) << label << " (second use)";
    }
}

TEST_F(StepUpTest, FollowsTheSessionClock) {
    sess().mark_passkey_verified(session::now());
    // Moves the clock instead of the mark, which shows that the check reads the session clock. The
    // age is then at least 120 seconds, just outside the window.
    advance(std::chrono::seconds(120));
    EXPECT_FALSE(webauthn::consume_wa_verification(sess()));
}

}  // namespace
}  // namespace qavix::testing
