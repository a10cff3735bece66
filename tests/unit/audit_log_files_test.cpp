// The audit files read back: the chain verified against tampering, and the
// records a query picks.
#include "audit/log_files.hpp"

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audit/audit.hpp"
#include "platform/crypto.hpp"

namespace fs = std::filesystem;
using namespace qavix;
using namespace qavix::audit;

namespace {

// Files by name, each its lines (a line feed after each) and an optional torn tail.
struct Log {
    struct File {
        std::string name;
        std::vector<std::string> lines;
        // Written after the last line without a line feed, like a record cut off in mid-write.
        std::string torn = "";
    };
    std::vector<File> files;
};

// A record of `type` at `ms`, linked to `prev`.
std::string record_line(std::string_view type, std::uint64_t ms, const std::string& prev,
                        const Details& details = {}) {
    EventType t = EventType::CommandRun;
    if (type == "daemon_start") t = EventType::DaemonStart;
    if (type == "secret_list") t = EventType::SecretList;
    auto e = build(t, AuditResult::Success, details);
    // Time and link are set before the line is made, because the hash of a record is taken over
    // its whole line, link included. The fixed time also puts the record on the day its file is
    // named after.
    e.timestamp = ms;
    e.timestamp_iso = iso_utc(ms / 1000);
    e.prev = prev;
    return to_json_line(e);
}

// Three files of three chained records each, a day apart (2026-12-16 to 18).
Log chained_log() {
    Log log;
    // prev runs on across the files: the first record of a file links to the last one of the file
    // before, and only the very first record has kNoPrevious.
    std::string prev(kNoPrevious);
    const std::uint64_t day0 = 1797379200000;  // 2026-12-16T00:00:00Z
    for (int f = 0; f < 3; ++f) {
        Log::File file{"audit-2026-12-1" + std::to_string(6 + f) + ".jsonl", {}};
        for (int i = 0; i < 3; ++i) {
            const std::string names[] = {"N" + std::to_string(f)};
            const std::string line = record_line(i == 0 ? "daemon_start" : "command_run",
                                                 day0 + f * 86'400'000ull + i * 1000, prev,
                                                 {.command = "cmd " + std::to_string(f * 3 + i), .secret_names = names});
            prev = line_hash(line);
            file.lines.push_back(line);
        }
        log.files.push_back(std::move(file));
    }
    return log;
}

class AuditFiles : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("qavix-audit-files-" + crypto::random_hex(6));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    void write(const Log& log) {
        // Start from an empty folder, or a file that a test took out of the log would still be
        // there from an earlier write.
        for (const auto& e : fs::directory_iterator(dir_)) fs::remove(e.path());
        for (const auto& f : log.files) {
            std::ofstream out(dir_ / f.name, std::ios::binary);
            for (const auto& l : f.lines) out << l << '\n';
            out << f.torn;
        }
    }
    fs::path dir_;
};

TEST_F(AuditFiles, VerifyFindsEachKindOfTampering) {
    struct Case {
        std::string what;
        std::function<void(Log&)> change;
        bool intact;
        std::string summary;  // contained in the verdict's summary
        std::string note = "";  // contained in one of its notes
    };
    const std::vector<Case> cases = {
        {"nothing changed", [](Log&) {}, true, "9 records, chain intact"},
        {"one byte of a command changed",
         [](Log& l) { l.files[1].lines[1].replace(l.files[1].lines[1].find("cmd 4"), 5, "cmd 5"); }, false,
         "audit-2026-12-17.jsonl line 3: it does not follow audit-2026-12-17.jsonl line 2; "
         "audit-2026-12-17.jsonl line 2 was changed"},
        {"one byte of a link changed",
         [](Log& l) {
             auto& line = l.files[1].lines[1];
             const auto at = line.find("\"prev\":\"") + 8;
             line[at] = line[at] == 'a' ? 'b' : 'a';
         },
         false, "audit-2026-12-17.jsonl line 2: it was changed"},
        {"a line removed", [](Log& l) { l.files[1].lines.erase(l.files[1].lines.begin() + 1); }, false,
         "audit-2026-12-17.jsonl line 2: it does not follow audit-2026-12-17.jsonl line 1"},
        {"a forged line inserted, linked to the one before",
         [](Log& l) {
             auto& lines = l.files[1].lines;
             lines.insert(lines.begin() + 2, record_line("secret_list", 1797465700000, line_hash(lines[1])));
         },
         false, "audit-2026-12-17.jsonl line 3: it was inserted (audit-2026-12-17.jsonl line 4 follows"},
        {"a line inserted with no link",
         [](Log& l) {
             auto& lines = l.files[1].lines;
             auto e = build(EventType::SecretList, AuditResult::Success);
             lines.insert(lines.begin() + 1, to_json_line(e));
         },
         false, "audit-2026-12-17.jsonl line 2: it was inserted"},
        {"a line that is no record inserted", [](Log& l) { l.files[2].lines.insert(l.files[2].lines.begin() + 1, "{oops"); },
         false, "audit-2026-12-18.jsonl line 2: it was inserted"},
        {"the middle file removed", [](Log& l) { l.files.erase(l.files.begin() + 1); }, false,
         "audit-2026-12-18.jsonl line 1, the first record of its file: it does not follow audit-2026-12-16.jsonl line 3"},
        {"the last line of a file removed", [](Log& l) { l.files[0].lines.pop_back(); }, false,
         "audit-2026-12-17.jsonl line 1, the first record of its file"},
        {"the oldest file deleted", [](Log& l) { l.files.erase(l.files.begin()); }, true, "6 records, chain intact",
         "audit-2026-12-17.jsonl line 1 is the oldest record kept"},
        {"a torn last line", [](Log& l) { l.files[2].torn = R"({"timestamp":17974)"; }, true, "9 records, chain intact",
         "audit-2026-12-18.jsonl line 4 is a torn record (18 bytes)"},
        {"records older than the chain",
         [](Log& l) {
             auto old = build(EventType::DaemonStart, AuditResult::Success);
             const std::string line = to_json_line(old);
             l.files.insert(l.files.begin(), Log::File{"audit-2026-12-15.jsonl", {line, line}});
             // The chain's first record names the last line before it.
             std::string prev = line_hash(line);
             // Starts at 1 to skip the file just inserted. A new link changes a line's hash, so
             // every later record in the three files has to be linked again.
             for (std::size_t f = 1; f < l.files.size(); ++f) {
                 for (auto& r : l.files[f].lines) {
                     // The link is the last field of a record, so cutting there and appending a
                     // new one gives a complete record.
                     r = r.substr(0, r.find(",\"prev\":\"")) + ",\"prev\":\"" + prev + "\"}";
                     prev = line_hash(r);
                 }
             }
         },
         true, "11 records, chain intact", "2 records at the start were written before records were chained"},
        {"a link-less record after the chain began",
         [](Log& l) { l.files[2].lines.push_back(to_json_line(build(EventType::SecretList, AuditResult::Success))); },
         false, "audit-2026-12-18.jsonl line 4: it does not follow audit-2026-12-18.jsonl line 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Log log = chained_log();
        c.change(log);
        write(log);
        // Neither a live position nor a saved head is given, so the verdict rests on the files
        // alone.
        const Verdict v = verify_log(dir_, std::nullopt, std::nullopt);
        EXPECT_EQ(v.intact, c.intact) << v.summary;
        EXPECT_NE(v.summary.find(c.summary), std::string::npos) << v.summary;
        if (!c.note.empty()) {
            bool found = false;
            for (const auto& n : v.notes) found = found || n.find(c.note) != std::string::npos;
            EXPECT_TRUE(found) << (v.notes.empty() ? "(no notes)" : v.notes.front());
        }
    }
}

// A cut tail leaves a chain that is whole as far as it goes: only a head
// kept elsewhere, or the daemon's own, shows it.
TEST_F(AuditFiles, ACutTailIsSeenAgainstASavedOrLiveHead) {
    Log log = chained_log();
    const std::string head = line_hash(log.files[2].lines.back());
    write(log);
    // A saved head may be the hash followed by the place where it stood.
    EXPECT_TRUE(verify_log(dir_, std::nullopt, head + "  audit-2026-12-18.jsonl line 3").intact);

    log.files[2].lines.pop_back();
    write(log);
    // Two lines remain in the last file and their links still hold, so without a head the cut goes
    // unnoticed.
    EXPECT_TRUE(verify_log(dir_, std::nullopt, std::nullopt).intact);
    const Verdict saved = verify_log(dir_, std::nullopt, head);
    EXPECT_FALSE(saved.intact);
    EXPECT_NE(saved.summary.find("the saved head is not in the log"), std::string::npos) << saved.summary;

    // The live position carries the hash of the removed record, while the file now ends with the
    // one before it.
    LogPosition live{dir_ / "audit-2026-12-18.jsonl", 1 << 20, 3, head};
    const Verdict running = verify_log(dir_, live, std::nullopt);
    EXPECT_FALSE(running.intact);
    EXPECT_NE(running.summary.find("is not the record the daemon wrote last"), std::string::npos) << running.summary;

    // A cut-back torn record is said where the next record tells it.
    log = chained_log();
    auto& third = log.files[2].lines[0];
    // Goes in ahead of prev to keep the link as the last field, where the loop below cuts. This
    // record's own link stays valid, as the files before it are unchanged, but its hash is new, so
    // the two records after it are linked again.
    third.insert(third.find(",\"prev\""), ",\"torn_bytes\":40");
    std::string prev = line_hash(third);
    for (std::size_t i = 1; i < 3; ++i) {
        auto& r = log.files[2].lines[i];
        r = r.substr(0, r.find(",\"prev\":\"")) + ",\"prev\":\"" + prev + "\"}";
        prev = line_hash(r);
    }
    write(log);
    const Verdict cut = verify_log(dir_, std::nullopt, std::nullopt);
    EXPECT_TRUE(cut.intact) << cut.summary;
    ASSERT_EQ(cut.notes.size(), 1u);
    EXPECT_EQ(cut.notes[0],
              "before audit-2026-12-18.jsonl line 1: a torn record (40 bytes) was cut back when the daemon started "
              "after a crash");
}

TEST_F(AuditFiles, QueriesPickRecordsAcrossFilesAndShowDamage) {
    Log log = chained_log();
    log.files[1].lines.insert(log.files[1].lines.begin() + 1, "not json");
    log.files[2].lines.push_back(R"({"timestamp":1797552000500,"event_type":"from_a_newer_daemon","result":"success"})");
    log.files[2].torn = "{\"timest";
    write(log);
    fs::create_directory(dir_ / "audit-2026-12-19.jsonl");  // unreadable as a file

    auto run = [&](const Query& q) {
        std::vector<std::string> out;
        for (const auto& file : files_for(dir_, q)) {
            read_records(file, std::nullopt, q, [&](Item i) {
                if (i.note) {
                    out.push_back("note: " + i.text);
                } else {
                    // 11 is the length of the searched text and 5 that of "cmd 4". A record
                    // without a command is shown by its first 40 characters.
                    const auto at = i.text.find("\"command\":\"");
                    out.push_back(at == std::string::npos ? i.text.substr(0, 40) : i.text.substr(at + 11, 5));
                }
            });
        }
        return out;
    };
    const std::uint64_t day1 = 1797465600000;  // 2026-12-17T00:00:00Z
    Query by_secret;
    by_secret.secrets = {"N1", "N2"};
    by_secret.types = {"command_run"};
    // The secrets leave out the first file (cmd 0 to 2), and the type leaves out the daemon_start
    // records, cmd 3 and cmd 6. Notes on damage come whatever the filter, each at its place among
    // the records.
    EXPECT_EQ(run(by_secret), (std::vector<std::string>{
                                  "note: audit-2026-12-17.jsonl line 2 is not a record (damaged); skipped", "cmd 4",
                                  "cmd 5", "cmd 7", "cmd 8",
                                  "note: audit-2026-12-18.jsonl line 5 is a torn record (8 bytes): the daemon stopped "
                                  "while writing it",
                                  "note: cannot read audit-2026-12-19.jsonl: not a regular file"}));
    Query window;
    // Both ends are inclusive: cmd 4 lies exactly on since_ms and cmd 6 exactly on until_ms, while
    // cmd 3, a second before the start, is left out.
    window.since_ms = day1 + 1000;
    window.until_ms = day1 + 86'400'000;
    window.result = "success";
    const auto in_window = run(window);
    ASSERT_GE(in_window.size(), 4u);
    EXPECT_EQ(in_window[1], "cmd 4");
    EXPECT_EQ(in_window[2], "cmd 5");
    EXPECT_EQ(in_window[3], "cmd 6");  // the next day's first record, at midnight
    Query unknown;
    unknown.types = {"from_a_newer_daemon"};
    // Index 0 is again the note from the 17 December file. The type is matched by its text, so one
    // that build() is not used for here can still be queried.
    EXPECT_EQ(run(unknown)[1], R"({"timestamp":1797552000500,"event_type":)");
    Query none;
    none.secrets = {"C"};
    // No record names this secret, so only the notes on damage remain.
    for (const auto& line : run(none)) EXPECT_EQ(line.rfind("note: ", 0), 0u) << line;
}

}  // namespace
