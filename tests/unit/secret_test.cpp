// The self-wiping secret buffer, and the process hardening at start-up.
#include "platform/secret.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "keystore/master_key.hpp"
#include "platform/crypto.hpp"
#include "platform/hardening.hpp"
#include "protocol/request.hpp"
#include "session/session.hpp"

namespace qavix {
namespace {

// Every buffer a Secret frees, with whether it was all zeros at that moment.
struct Released {
    const char* data;
    std::size_t capacity;
    bool zeroed;
};
std::vector<Released>& released() {
    static std::vector<Released> r;
    return r;
}
void record_release(const char* data, std::size_t capacity) {
    released().push_back({data, capacity, std::all_of(data, data + capacity, [](char c) { return c == 0; })});
}

class SecretTest : public ::testing::Test {
protected:
    void SetUp() override {
        released().clear();
        Secret::set_release_hook_for_testing(&record_release);
    }
    void TearDown() override { Secret::set_release_hook_for_testing(nullptr); }
    static bool released_zeroed(const char* data) {
        for (const auto& r : released())
            if (r.data == data) return r.zeroed;
        return false;
    }
};

TEST_F(SecretTest, BuffersAreWipedWhenTheyGoAway) {
    const char* first = nullptr;
    {
        Secret s("correct horse battery staple");
        first = s.data();
        EXPECT_EQ(s, "correct horse battery staple");
    }
    ASSERT_EQ(released().size(), 1u);
    EXPECT_TRUE(released_zeroed(first));

    // Growing moves the content to a new buffer and wipes the old one.
    Secret grown("abc");
    const char* small = grown.data();
    grown.append(std::string(1000, 'x'));
    EXPECT_NE(grown.data(), small);
    EXPECT_TRUE(released_zeroed(small));
    EXPECT_EQ(grown.size(), 1003u);

    // Assigning over a secret wipes what it held.
    Secret target("old value of the target");
    const char* old = target.data();
    target = Secret("new");
    EXPECT_TRUE(released_zeroed(old));
    EXPECT_EQ(target, "new");
}

TEST_F(SecretTest, MovesLeaveNothingBehind) {
    Secret a("a moved secret value");
    const char* buffer = a.data();
    Secret b(std::move(a));
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(a.data(), nullptr);  // the source holds no copy
    EXPECT_EQ(b.data(), buffer);   // the bytes were not copied anywhere
    EXPECT_TRUE(released().empty());

    std::map<std::string, Secret> m;
    m.emplace("K", std::move(b));
    EXPECT_EQ(m.at("K").data(), buffer);
    m.clear();
    EXPECT_TRUE(released_zeroed(buffer));
}

TEST_F(SecretTest, ShrinkingWipesWhatIsDropped) {
    const std::string first = "{\"secrets\":{\"A\":\"v\"}}\n";
    Secret line(first + "{\"method\":\"status\"}\n");
    const char* data = line.data();
    const std::size_t before = line.size();
    line.erase_front(first.size());
    EXPECT_EQ(line, "{\"method\":\"status\"}\n");
    EXPECT_TRUE(std::all_of(data + line.size(), data + before, [](char c) { return c == 0; }));

    line.clear();
    EXPECT_TRUE(line.empty());
    EXPECT_TRUE(std::all_of(data, data + before, [](char c) { return c == 0; }));

    std::string plain = "taken from a plain string";
    const char* plain_data = plain.data();
    const std::size_t plain_size = plain.size();
    Secret taken = Secret::take(plain);
    EXPECT_EQ(taken, "taken from a plain string");
    EXPECT_TRUE(plain.empty());
    EXPECT_TRUE(std::all_of(plain_data, plain_data + plain_size, [](char c) { return c == 0; }));
}

// Small buffers share locked chunks: holding many values takes a chunk per
// many values, a freed buffer is handed out again only wiped, and a buffer
// too large for a chunk is still wiped when it goes.
TEST_F(SecretTest, ManySmallValuesShareChunks) {
    const std::size_t chunks_before = Secret::arena_chunks_for_testing();
    std::vector<Secret> held;
    for (int i = 0; i < 10000; ++i) held.emplace_back("value-" + std::to_string(i) + "-of-a-vault");
    EXPECT_LT(Secret::arena_chunks_for_testing() - chunks_before, 100u);
    for (int i = 0; i < 10000; i += 997) EXPECT_EQ(held[i], "value-" + std::to_string(i) + "-of-a-vault");

    const char* freed = held[5].data();
    held[5].release();
    EXPECT_TRUE(released_zeroed(freed));
    Secret again("x");
    EXPECT_EQ(again, "x");
    EXPECT_EQ(again.view().size(), 1u);
    // Whatever block of the arena it got (sanitizer builds have none), nothing
    // of an earlier value shows past its size.
    if (Secret::arena_chunks_for_testing() > 0) {
        EXPECT_TRUE(std::all_of(again.data() + 1, again.data() + 32, [](char c) { return c == 0; }));
    }

    const std::size_t chunks_now = Secret::arena_chunks_for_testing();
    held.clear();
    for (int i = 0; i < 10000; ++i) held.emplace_back("another-value-" + std::to_string(i));
    EXPECT_EQ(Secret::arena_chunks_for_testing(), chunks_now);  // the freed blocks are reused

    Secret large(std::string(100000, 'k'));
    const char* big = large.data();
    large.release();
    EXPECT_TRUE(released_zeroed(big));
}

// Secret values, the master key and decrypted plaintext are held in Secrets
// from the moment they are decoded: their buffers are wiped when they go.
TEST_F(SecretTest, DaemonKeepsValuesKeysAndPlaintextInSecrets) {
    const char* value = nullptr;
    {
        auto request = protocol::decode_request(R"({"method":"add_secrets","params":{"secrets":{"A":"value-one"}}})");
        ASSERT_TRUE(request.ok()) << request.error();
        const auto& params = std::get<protocol::SecretsParams>(request->params);
        value = params.secrets.at("A").data();
    }
    EXPECT_TRUE(released_zeroed(value));

    // A value the reader holds on its way (members before the one that says
    // how to read them; an escape to undo) passes through a Secret as well.
    for (const char* text : {R"({"params":{"secrets":{"A":"held-back-value"}},"method":"add_secrets"})",
                             R"({"method":"add_secrets","params":{"secrets":{"A":"escaped\nvalue"}}})"}) {
        released().clear();
        auto request = protocol::decode_request(text);
        ASSERT_TRUE(request.ok()) << request.error();
        EXPECT_FALSE(released().empty()) << text;
        for (const auto& r : released()) EXPECT_TRUE(r.zeroed) << text;
    }

    session::Session session;
    SecretMap secrets{{"B", "value-two"}};
    ASSERT_TRUE(session.store_session(Bytes(session::kTokenSize, 7), std::move(secrets), 60).ok());
    session.set_master_key(keystore::generate_master_key());
    const char* stored = session.secrets()->at("B").data();
    const char* key = session.master_key()->data();
    session.clear_session();
    EXPECT_TRUE(released_zeroed(stored));
    EXPECT_TRUE(released_zeroed(key));

    const Bytes aes_key(32, 1), nonce(12, 2), plain{'p', 'l', 'a', 'i', 'n'};
    const char* opened = nullptr;
    {
        auto sealed = crypto::aes256_gcm_encrypt(aes_key, nonce, plain);
        auto back = crypto::aes256_gcm_decrypt(aes_key, nonce, *sealed);
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(*back, "plain");
        opened = back->data();
    }
    EXPECT_TRUE(released_zeroed(opened));
}

TEST(ProcessHardening, NoCoreFilesAndNoAttach) {
    const auto failed = platform::harden_process();
    for (const auto& f : failed) ADD_FAILURE() << f;
    EXPECT_TRUE(platform::process_hardened());
}

}  // namespace
}  // namespace qavix
