/*
 * Tests the record of encrypted archives both as text and as a file in the user's home directory.
 * Each test gets a temporary HOME, through which the inventory functions find their file, so
 * nothing is passed to them but archive paths, ids and sizes. Registering creates or updates an
 * entry, marking and unregistering change one, and listing and cleaning up compare entries with
 * the archives on disk. The tests read the file directly as well, to see when it is written and
 * when it must stay untouched.
 */
#include "inventory/inventory.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/crypto.hpp"

namespace fs = std::filesystem;
using namespace qavix::inventory;

namespace {

// A file that cannot be opened gives an empty string and no error, so a test that needs the file
// to exist must check more than equality of two reads.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Creates the parent directories first and replaces existing content. The stream is a temporary
// that closes at the end of the statement, so the text can be read back at once.
void spill(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

class InventoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("qavix-inv-" + qavix::crypto::random_hex(6));
        fs::create_directories(root_ / "home");
        // The environment belongs to the whole process. Both variables below are cleared each time
        // because a test that sets them does not put them back, and a leftover development mode
        // would move the file elsewhere.
        setenv("HOME", (root_ / "home").c_str(), 1);
        unsetenv("QAVIX_DEV_MODE");
        unsetenv("QAVIX_CONFIG_DIR");
    }
    void TearDown() override { fs::remove_all(root_); }

    // Spelled out rather than taken from inventory_path(), so the tests pin the location instead
    // of repeating whatever the code returns. It holds only outside development mode.
    fs::path file() const { return root_ / "home" / ".qavix" / "encrypted-inventory.json"; }
    // A real archive path that exists until removed.
    std::string archive(const std::string& name) {
        fs::path p = root_ / name;
        spill(p, "x");
        return p.string();
    }

    fs::path root_;
};

TEST_F(InventoryTest, EntryIdHashesPathAndLittleEndianTime) {
    // A fixed answer, because ids are stored in existing files: a change in the hashing or byte
    // order would give the same archive and time another id. The 24 hex digits stand for 12 bytes.
    EXPECT_EQ(entry_id("/srv/a.qvx", 1700000000123ull), "98b25b210a6d05c646ffce4d");
    EXPECT_NE(entry_id("/srv/a.qvx", 1700000000124ull), entry_id("/srv/a.qvx", 1700000000123ull));
    EXPECT_NE(entry_id("/srv/b.qvx", 1700000000123ull), entry_id("/srv/a.qvx", 1700000000123ull));
}

TEST_F(InventoryTest, ListWithoutFileIsEmptyAndCreatesNothing) {
    EXPECT_TRUE(list_encrypted().empty());
    EXPECT_FALSE(fs::exists(file()));
    // Listing may not even create the directory, so merely looking leaves no trace in the home
    // directory.
    EXPECT_FALSE(fs::exists(file().parent_path()));
}

TEST_F(InventoryTest, FirstRegisterCreatesPrivateFile) {
    const std::string path = archive("a.qvx");
    auto e = register_encrypted(path, "docs", 3, 1234);
    ASSERT_TRUE(e.ok()) << e.error();
    // The id can be recomputed from the path and the time returned with it. This holds for a first
    // registration; a later one for the same path keeps the old id.
    EXPECT_EQ(e->id, entry_id(path, e->created_at));
    EXPECT_EQ(e->id.size(), 24u);
    EXPECT_FALSE(e->last_decrypted_at.has_value());

    auto store = parse_inventory(slurp(file()));
    ASSERT_TRUE(store.ok()) << store.error();
    EXPECT_EQ(store->version, 1u);
    ASSERT_EQ(store->entries.size(), 1u);
    EXPECT_EQ(store->entries[0].folder_name, "docs");
    EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(InventoryTest, FileTextRoundTripsExactly) {
    // Pretty, members in record order, null written for a missing time, no
    // final line feed; a version other than 1 is kept.
    const std::string text =
        "{\n"
        "  \"version\": 7,\n"
        "  \"entries\": [\n"
        "    {\n"
        "      \"id\": \"0123456789abcdef01234567\",\n"
        "      \"path\": \"/srv/\\\"q\\\".qvx\",\n"
        "      \"folder_name\": \"docs\",\n"
        "      \"file_count\": 4294967295,\n"
        "      \"archive_size\": 18446744073709551615,\n"
        "      \"created_at\": 1700000000000,\n"
        "      \"last_decrypted_at\": null\n"
        "    }\n"
        "  ]\n"
        "}";
    // The numbers are the largest that fit: 4294967295 is 2^32 - 1 and 18446744073709551615 is
    // 2^64 - 1. The second cannot be held exactly by a double, so sizes must stay integers from
    // parsing to writing.
    auto store = parse_inventory(text);
    ASSERT_TRUE(store.ok()) << store.error();
    EXPECT_EQ(inventory_to_text(*store), text);

    // The same file without last_decrypted_at reads the same.
    std::string without = text;
    // The comma before the member is removed with it; otherwise the text would end in a trailing
    // comma and fail as JSON.
    without.replace(without.find(",\n      \"last_decrypted_at\": null"),
                    std::string(",\n      \"last_decrypted_at\": null").size(), "");
    auto again = parse_inventory(without);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(inventory_to_text(*again), text);
}

TEST_F(InventoryTest, InvalidFilesAreRejected) {
    // Stops after file_count with the entry still open, so each case below adds the remaining
    // members and the closing brackets itself.
    const std::string entry_start = R"({"version":1,"entries":[{"id":"a","path":"/p","folder_name":"f","file_count":1,)";
    struct Case {
        const char* what;
        std::string text;
    } cases[] = {
        {"not json", "{"},
        {"entry without archive_size", entry_start + R"("created_at":1}]})"},
        {"member given twice", entry_start + R"("archive_size":1,"archive_size":2,"created_at":1}]})"},
        {"file_count over 32 bits", R"({"version":1,"entries":[{"id":"a","path":"/p","folder_name":"f","file_count":4294967296,"archive_size":1,"created_at":1}]})"},
        {"negative size", entry_start + R"("archive_size":-1,"created_at":1}]})"},
        {"string time", entry_start + R"("archive_size":1,"created_at":1,"last_decrypted_at":"now"}]})"},
        {"no version", R"({"entries":[]})"},
        {"entries not a list", R"({"version":1,"entries":{}})"},
    };
    // One bad entry makes the whole text invalid; it is not dropped while the rest is kept. The
    // limits are exact: 4294967296 is 2^32, one more than file_count can hold. A repeated member
    // is an error too, rather than the last one winning.
    for (const auto& c : cases) EXPECT_FALSE(parse_inventory(c.text).ok()) << c.what;
    // Unknown members are ignored.
    EXPECT_TRUE(parse_inventory(entry_start + R"("archive_size":1,"created_at":1,"extra":[1]}],"x":true})").ok());
}

TEST_F(InventoryTest, RegisterSamePathTwiceUpdatesInPlace) {
    const std::string a = archive("a.qvx");
    const std::string b = archive("b.qvx");
    auto first = register_encrypted(a, "docs", 1, 10);
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(register_encrypted(b, "pics", 2, 20).ok());
    // Sets a decryption time on the first entry so that the check further down can show that
    // registering again clears it.
    ASSERT_TRUE(mark_decrypted(a).ok());

    auto second = register_encrypted(a, "docs2", 5, 50);
    ASSERT_TRUE(second.ok());
    // The id stays as first given even if created_at moves on, so ids already handed out keep
    // working. After an update it can no longer be derived from the entry's own time.
    EXPECT_EQ(second->id, first->id);
    // Both calls may fall within the same tick of the clock, so equal times are allowed.
    EXPECT_GE(second->created_at, first->created_at);

    auto listed = list_encrypted();
    ASSERT_EQ(listed.size(), 2u);
    const auto& e = listed[0].entry;  // keeps its position
    EXPECT_EQ(e.path, a);
    EXPECT_EQ(e.id, first->id);
    EXPECT_EQ(e.folder_name, "docs2");
    EXPECT_EQ(e.file_count, 5u);
    EXPECT_EQ(e.archive_size, 50u);
    EXPECT_FALSE(e.last_decrypted_at.has_value());
    EXPECT_EQ(listed[1].entry.path, b);
}

TEST_F(InventoryTest, UnknownIdOrPathChangesNothing) {
    ASSERT_TRUE(register_encrypted(archive("a.qvx"), "docs", 1, 10).ok());
    const std::string before = slurp(file());
    // The time is compared as well as the content, because a rewrite with identical bytes would
    // otherwise go unnoticed.
    const auto mtime = fs::last_write_time(file());

    auto removed = unregister_encrypted("000000000000000000000000");
    ASSERT_TRUE(removed.ok());
    // An unknown id is a success with the value false, whereas marking an unknown path gives a
    // plain success without telling the caller that nothing matched.
    EXPECT_FALSE(*removed);
    EXPECT_TRUE(mark_decrypted("/no/such/archive").ok());
    EXPECT_EQ(slurp(file()), before);
    EXPECT_EQ(fs::last_write_time(file()), mtime);
}

TEST_F(InventoryTest, MarkAndUnregisterKnownEntries) {
    const std::string a = archive("a.qvx");
    auto e = register_encrypted(a, "docs", 1, 10);
    ASSERT_TRUE(e.ok());
    ASSERT_TRUE(mark_decrypted(a).ok());
    auto listed = list_encrypted();
    ASSERT_EQ(listed.size(), 1u);
    ASSERT_TRUE(listed[0].entry.last_decrypted_at.has_value());
    EXPECT_GE(*listed[0].entry.last_decrypted_at, e->created_at);

    // Entries are removed by id but marked by path, so a caller needs the id from registration or
    // from the list.
    auto removed = unregister_encrypted(e->id);
    ASSERT_TRUE(removed.ok());
    EXPECT_TRUE(*removed);
    EXPECT_TRUE(list_encrypted().empty());
}

TEST_F(InventoryTest, ListAndCleanupSeeDeletedArchives) {
    const std::string a = archive("a.qvx");
    const std::string gone1 = archive("gone1.qvx");
    const std::string b = archive("b.qvx");
    const std::string gone2 = archive("gone2.qvx");
    // All four are registered while their archives exist, and two archives are deleted afterwards.
    // Present and missing entries alternate, which shows that both removal and listing keep the
    // order.
    for (const auto& p : {a, gone1, b, gone2}) ASSERT_TRUE(register_encrypted(p, "f", 1, 1).ok());
    fs::remove(gone1);
    fs::remove(gone2);

    auto listed = list_encrypted();
    ASSERT_EQ(listed.size(), 4u);
    EXPECT_TRUE(listed[0].exists);
    EXPECT_FALSE(listed[1].exists);
    EXPECT_TRUE(listed[2].exists);
    EXPECT_FALSE(listed[3].exists);

    const std::string before = slurp(file());
    // Passing false only reports: the missing paths are counted and named, but removed_count stays
    // 0 and the file keeps its exact bytes.
    auto dry = cleanup_encrypted(false);
    ASSERT_TRUE(dry.ok());
    EXPECT_EQ(dry->present_count, 2u);
    EXPECT_EQ(dry->missing_count, 2u);
    EXPECT_EQ(dry->removed_count, 0u);
    EXPECT_EQ(dry->missing_paths, (std::vector<std::string>{gone1, gone2}));
    EXPECT_EQ(slurp(file()), before);

    auto wet = cleanup_encrypted(true);
    ASSERT_TRUE(wet.ok());
    // The missing count describes what was found before the removal, so it is 2 here even though
    // those entries are gone afterwards.
    EXPECT_EQ(wet->missing_count, 2u);
    EXPECT_EQ(wet->removed_count, 2u);
    auto left = list_encrypted();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].entry.path, a);
    EXPECT_EQ(left[1].entry.path, b);
}

TEST_F(InventoryTest, CorruptFileIsKeptAsideNotOverwritten) {
    // Breaks off in the middle of an entry, as a half-written file would.
    const std::string garbage = "{\"version\":1,\"entries\":[{\"id\":";
    spill(file(), garbage);

    // Reading alone leaves it where it is.
    EXPECT_TRUE(list_encrypted().empty());
    // An unreadable inventory lists as empty without any sign of an error, and reading does not
    // move or repair it.
    EXPECT_EQ(slurp(file()), garbage);

    // The first call that has to write sets the broken file aside and starts a new inventory,
    // which then holds only this entry.
    ASSERT_TRUE(register_encrypted(archive("a.qvx"), "docs", 1, 1).ok());
    EXPECT_EQ(list_encrypted().size(), 1u);
    int aside = 0;
    for (const auto& f : fs::directory_iterator(file().parent_path())) {
        const std::string name = f.path().filename().string();
        // A match at position 0 means that the name starts with this prefix. The rest of the name
        // is left open, and the new inventory beside it does not match.
        if (name.rfind("encrypted-inventory.json.corrupt-", 0) == 0) {
            ++aside;
            EXPECT_EQ(slurp(f.path()), garbage);
        }
    }
    // Exactly one copy: the listing after the registration finds a valid file and must not set
    // anything aside again.
    EXPECT_EQ(aside, 1);
}

TEST_F(InventoryTest, LocationFollowsDevelopmentMode) {
    struct Case {
        const char* value;
        const char* dir;
    } cases[] = {{"1", ".qavix-dev"}, {"TrUe", ".qavix-dev"}, {"0", ".qavix"}, {"yes", ".qavix"}};
    setenv("QAVIX_CONFIG_DIR", (root_ / "elsewhere").c_str(), 1);  // not consulted
    for (const auto& c : cases) {
        // The variable changes between calls within one process, so the path has to be worked out
        // anew each time; a value remembered from the first case would fail at "0". The word true
        // counts in mixed case, while "yes" does not switch the mode on.
        setenv("QAVIX_DEV_MODE", c.value, 1);
        EXPECT_EQ(inventory_path(), root_ / "home" / c.dir / "encrypted-inventory.json") << c.value;
    }
}

}  // namespace
