// Reading the audit files back: their records in the order written, the
// chain that links each record to the one before, and what `qavix audit`
// asks of them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace qavix::audit {

// The SHA-256 of a record's line (without its line feed) in lower-case hex:
// what the next record's `prev` holds.
std::string line_hash(std::string_view line);
// `prev` of a record that has none before it.
inline constexpr std::string_view kNoPrevious = "0000000000000000000000000000000000000000000000000000000000000000";

// The audit files in `dir`, oldest first: audit-YYYY-MM-DD.jsonl, named after
// the day the daemon that wrote each one started.
std::vector<std::filesystem::path> log_files(const std::filesystem::path& dir);

// One line of a file as read back.
struct FileLine {
    std::string text;          // without its line feed; empty when oversized
    std::uint64_t number = 0;  // 1 for the first line
    bool torn = false;         // the file ends inside it: no line feed
    bool oversized = false;    // longer than any record can be; not kept
};
// Hands on every line of `path`, reading at most `limit` bytes when given;
// `each` returns false to stop. The OS error when the file cannot be read.
Status for_each_line(const std::filesystem::path& path, std::optional<std::uint64_t> limit,
                     const std::function<bool(const FileLine&)>& each);

// The end of a file's last whole record, for the writer that appends to it.
struct FileTail {
    std::uint64_t whole_end = 0;  // bytes up to and including the last line feed
    std::uint64_t size = 0;       // more than whole_end: the file ends in a torn record
    std::uint64_t lines = 0;      // whole lines
    std::optional<std::string> last;  // the last whole line
};
Result<FileTail> read_tail(const std::filesystem::path& path);

// Where the daemon's log stands while it writes: the file, the bytes of it
// that are whole records, and the hash of the last one it wrote.
struct LogPosition {
    std::filesystem::path file;
    std::uint64_t end = 0;
    std::uint64_t lines = 0;
    std::string head;  // line_hash of the last record, or empty when none was written
};

// The outcome of walking the chain. `intact` is what `qavix audit verify`
// exits by; `summary` says where it broke, or how many records it checked;
// `notes` tell what is no break: torn records, records older than the chain,
// a record cut back after a crash.
struct Verdict {
    bool intact = true;
    std::uint64_t records = 0;
    std::string summary;
    std::vector<std::string> notes;
};
// Walks every file of `dir` in order. `live`: the daemon's own position (its
// file is read only up to `end`, and its last record must be `head`).
// `saved_head`: a head kept elsewhere (as `qavix audit head` printed it),
// which must be in the log.
Verdict verify_log(const std::filesystem::path& dir, const std::optional<LogPosition>& live,
                   const std::optional<std::string>& saved_head);

// Which records `qavix audit` shows; an empty list asks nothing of its member.
struct Query {
    std::optional<std::uint64_t> since_ms;
    std::optional<std::uint64_t> until_ms;
    std::vector<std::string> types;
    std::vector<std::string> secrets;  // any of them used, or named
    std::optional<std::string> result;
};
// Whether the record on `line` is one `q` asks for; nullopt when the line is
// no record at all.
std::optional<bool> matches(const Query& q, std::string_view line);

// What a reader is shown: a record as stored, or a note about a line that is
// not one (torn, unreadable, too long) or a file that cannot be read.
struct Item {
    bool note = false;
    std::string text;
};
// The files of `dir` that can hold records in q's time range, oldest first:
// the records of all of them in this order are the records in the order written.
std::vector<std::filesystem::path> files_for(const std::filesystem::path& dir, const Query& q);
// Hands on, in the order written, each record of `file` that `q` asks for and
// a note for each damaged line, or for the file when it cannot be read. The
// file `live` names is read only up to its `end`.
void read_records(const std::filesystem::path& file, const std::optional<LogPosition>& live, const Query& q,
                  const std::function<void(Item)>& each);

}  // namespace qavix::audit
