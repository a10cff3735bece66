// The encrypted-folder methods of a real daemon, over its local socket.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/daemon_fixture.hpp"

namespace qavix::testing {
namespace {

// The path and folder name go into the JSON unescaped, so callers must pass text without quotes or
// backslashes. The line has no newline at its end; a caller that writes it with a raw client's
// send adds one.
std::string register_line(const std::string& path, const std::string& folder, int files, int size) {
    return R"({"method":"register_encrypted","params":{"path":")" + path + R"(","folder_name":")" + folder +
           R"(","file_count":)" + std::to_string(files) + R"(,"archive_size":)" + std::to_string(size) + "}}";
}

// The text of one member's value in a compact response ("id" -> "0a1b...").
std::string member_text(const std::string& response, const std::string& name) {
    // The key includes the colon and the opening quote, so only a string value written without
    // spaces matches; a number, null or absent member gives an empty string. The first match in
    // the response wins, and the value ends at the next quote, escaped or not.
    const std::string key = "\"" + name + "\":\"";
    const auto at = response.find(key);
    if (at == std::string::npos) return "";
    const auto start = at + key.size();
    return response.substr(start, response.find('"', start) - start);
}

// The content is a placeholder, not a real archive: the tests register sizes such as 300 for this
// 7-byte file and depend only on whether it exists.
fs::path make_archive(TestDaemon& d, const std::string& name) {
    const fs::path p = d.root() / name;
    write_file(p, "archive");
    return p;
}

TEST(InventoryMethods, EveryMethodNeedsASession) {
    TestDaemon d(DaemonOptions{false, true, {}, {}});
    ASSERT_TRUE(d.start());
    const std::string lines[] = {
        register_line("/tmp/a.qvx", "a", 1, 1),
        R"({"method":"unregister_encrypted","params":{"id":"x"}})",
        R"({"method":"mark_decrypted","params":{"path":"/tmp/a.qvx"}})",
        R"({"method":"list_encrypted"})",
        R"({"method":"cleanup_encrypted","params":{"remove_missing":true}})",
    };
    // Each request carries plausible parameters, and all five must get the same answer.
    for (const auto& line : lines) {
        EXPECT_EQ(d.request(line), R"({"success":false,"error":"No active session"})") << line;
    }
    // A refused registration must not leave an inventory file behind either.
    EXPECT_FALSE(fs::exists(d.home_state_dir() / "encrypted-inventory.json"));
}

TEST(InventoryMethods, RecordListMarkAndCleanUp) {
    TestDaemon d;
    ASSERT_TRUE(d.start());
    const std::string kept = make_archive(d, "kept.qvx").string();
    const std::string gone = make_archive(d, "gone.qvx").string();

    const std::string first = d.request(register_line(kept, "docs", 3, 300));
    const std::string id = member_text(first, "id");
    // The identifier is built into the expected answers below, so the test stops here if it is not
    // 24 characters long.
    ASSERT_EQ(id.size(), 24u) << first;
    EXPECT_EQ(first, R"({"success":true,"data":{"id":")" + id + R"(","path":")" + kept + R"("}})");
    // Registering the same path again keeps its identifier.
    EXPECT_EQ(d.request(register_line(kept, "docs-v2", 4, 400)), first);
    ASSERT_TRUE(contains(d.request(register_line(gone, "old", 1, 10)), R"("success":true)"));

    // An unknown identifier is not an error: the call succeeds and reports removed as false.
    EXPECT_EQ(d.request(R"({"method":"unregister_encrypted","params":{"id":"ffffffffffffffffffffffff"}})"),
              R"({"success":true,"data":{"removed":false,"id":"ffffffffffffffffffffffff"}})");
    // An unknown path gets the same kind of answer as a registered one, so only the listing below
    // can show that a mark was stored.
    EXPECT_EQ(d.request(R"({"method":"mark_decrypted","params":{"path":"/no/such.qvx"}})"),
              R"({"success":true,"data":{"path":"/no/such.qvx"}})");
    EXPECT_EQ(d.request(R"({"method":"mark_decrypted","params":{"path":")" + kept + R"("}})"),
              R"({"success":true,"data":{"path":")" + kept + R"("}})");

    // The file goes away after its registration, so its entry stays listed but must turn to exists
    // false.
    fs::remove(gone);
    const std::string list = d.request(R"({"method":"list_encrypted"})");
    // Size 400 shows that the second registration replaced the first one's 300. The match stops
    // before the creation time, which differs on each run, and resumes after it with kept_tail.
    const std::string entry_kept_prefix = R"({"archive_size":400,"created_at":)";
    const auto kept_at = list.find(entry_kept_prefix);
    ASSERT_NE(kept_at, std::string::npos) << list;
    const std::string kept_tail = R"(,"exists":true,"file_count":4,"folder_name":"docs-v2","id":")" + id +
                                  R"(","last_decrypted_at":)";
    EXPECT_NE(list.find(kept_tail, kept_at), std::string::npos) << list;
    // An entry holds no nested braces, so the text up to the next closing brace is this entry
    // alone. No null in it means that mark_decrypted set the time.
    EXPECT_FALSE(contains(list.substr(kept_at, list.find('}', kept_at) - kept_at), "null")) << list;
    const std::string gone_tail =
        R"(,"exists":false,"file_count":1,"folder_name":"old","id":")";
    EXPECT_TRUE(contains(list, gone_tail)) << list;
    EXPECT_TRUE(contains(list, R"(","last_decrypted_at":null,"path":")" + gone + R"("})")) << list;

    // Kept to compare with the file after the next call: with remove_missing false, cleanup
    // reports the missing path but must leave the file's content unchanged.
    const std::string file = read_file(d.home_state_dir() / "encrypted-inventory.json");
    EXPECT_EQ(d.request(R"({"method":"cleanup_encrypted","params":{"remove_missing":false}})"),
              R"({"success":true,"data":{"present_count":1,"missing_count":1,"removed_count":0,"missing_paths":[")" +
                  gone + R"("]}})");
    EXPECT_EQ(read_file(d.home_state_dir() / "encrypted-inventory.json"), file);
    // The counts describe the inventory before the removal, so missing_count is still 1 although
    // removed_count is 1 too.
    EXPECT_EQ(d.request(R"({"method":"cleanup_encrypted","params":{"remove_missing":true}})"),
              R"({"success":true,"data":{"present_count":1,"missing_count":1,"removed_count":1,"missing_paths":[")" +
                  gone + R"("]}})");
    const std::string after = d.request(R"({"method":"list_encrypted"})");
    EXPECT_TRUE(contains(after, kept));
    EXPECT_FALSE(contains(after, gone));

    EXPECT_EQ(d.request(R"({"method":"unregister_encrypted","params":{"id":")" + id + R"("}})"),
              R"({"success":true,"data":{"removed":true,"id":")" + id + R"("}})");
    EXPECT_EQ(d.request(R"({"method":"list_encrypted"})"), R"({"success":true,"data":{"entries":[]}})");
}

TEST(InventoryMethods, ConcurrentRegistrationsAreAllKept) {
    TestDaemon d;
    ASSERT_TRUE(d.start());
    constexpr int kClients = 24;
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(d.connect());
        ASSERT_TRUE(clients.back()->connected());
    }
    // Every request is in flight before the first answer is read.
    for (int i = 0; i < kClients; ++i) {
        ASSERT_TRUE(clients[i]->send(register_line("/srv/archive-" + std::to_string(i) + ".qvx", "f", 1, 1) + "\n"));
    }
    // Each answer arrives on its own connection, so reading in client order works whatever order
    // the daemon finishes in.
    for (int i = 0; i < kClients; ++i) {
        auto answer = clients[i]->read_line();
        ASSERT_TRUE(answer) << i;
        EXPECT_TRUE(contains(*answer, R"("success":true)")) << *answer;
    }
    const std::string list = d.request(R"({"method":"list_encrypted"})");
    for (int i = 0; i < kClients; ++i) {
        // The suffix keeps the numbers apart: without it, archive-1 would also be found inside
        // archive-10 and hide a lost entry.
        EXPECT_TRUE(contains(list, "/srv/archive-" + std::to_string(i) + ".qvx")) << i;
    }
}

}  // namespace
}  // namespace qavix::testing
