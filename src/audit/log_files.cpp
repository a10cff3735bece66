/*
 * Reads the daily log files back, checks that each chained record names the hash of the line
 * before it, and picks out the records that fit a query. for_each_line() splits the files for all
 * of this: read_tail() uses it to find where a file ends, verify_log() feeds its lines to
 * ChainWalk from the oldest file to the newest, and read_records() filters them. When the position
 * of a running logger is passed in, its file is read only up to that offset, so that records
 * appended meanwhile do not disturb the result.
 */
#include "audit/log_files.hpp"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <fstream>

#include "json/value.hpp"
#include "platform/crypto.hpp"
#include "platform/os_error.hpp"
#include "util/codec.hpp"

namespace qavix::audit {

namespace {

// No record comes near this; a longer line is damage, and is not kept.
constexpr std::size_t kMaxLine = 1 << 20;
// Files are read in pieces of this size; a line may run over from one piece into the next.
constexpr std::size_t kBlock = 64 * 1024;
constexpr std::uint64_t kDayMs = 86'400'000;

std::string name_of(const std::filesystem::path& p) { return p.filename().string(); }

std::string records(std::uint64_t n) { return std::to_string(n) + (n == 1 ? " record" : " records"); }

std::string at(const std::filesystem::path& file, std::uint64_t line) {
    return name_of(file) + " line " + std::to_string(line);
}

// Accepts both integer kinds of the JSON value. A negative number, a fraction or a text counts as
// absent.
std::optional<std::uint64_t> unsigned_member(const json::Value& v, std::string_view key) {
    const json::Value* m = v.find(key);
    if (m == nullptr) return std::nullopt;
    if (m->kind() == json::Value::Kind::UInt) return m->as_uint();
    if (m->kind() == json::Value::Kind::Int && m->as_int() >= 0) return static_cast<std::uint64_t>(m->as_int());
    return std::nullopt;
}

// The pointer leads into v and is good only as long as v lives.
const std::string* text_member(const json::Value& v, std::string_view key) {
    const json::Value* m = v.find(key);
    return m != nullptr && m->is_string() ? &m->as_string() : nullptr;
}

// Midnight UTC of the day in a file's name, in ms; nullopt for another name.
std::optional<std::uint64_t> day_of(const std::filesystem::path& file) {
    const std::string name = name_of(file);
    unsigned y = 0, m = 0, d = 0;
    // sscanf alone is too lenient: its widths are upper limits, and it returns 3 even when the
    // text after the day differs. The 22 characters are 6 for "audit-", 10 for the date and 6 for
    // ".jsonl".
    if (name.size() != 22 || !name.starts_with("audit-") || !name.ends_with(".jsonl") || std::sscanf(name.c_str(), "audit-%4u-%2u-%2u.jsonl", &y, &m, &d) != 3) return std::nullopt;
    if (m < 1 || m > 12 || d < 1 || d > 31 || y < 1970) return std::nullopt;
    // Days from civil (proleptic Gregorian), as in Howard Hinnant's algorithm.
    const int yy = static_cast<int>(y) - (m <= 2 ? 1 : 0);
    const int era = yy / 400;
    const unsigned yoe = static_cast<unsigned>(yy - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 2026-03-07, era is 5, yoe 26, doy 6 and doe 9502, so 730485 + 9502 - 719468 gives 20519
    // days since 1970.
    const long long days = static_cast<long long>(era) * 146097 + static_cast<long long>(doe) - 719468;
    return static_cast<std::uint64_t>(days) * kDayMs;
}

}  // namespace

// Taken over the line without its line feed. Writer and readers share this function, so changing
// it would make existing logs look broken.
std::string line_hash(std::string_view line) { return hex_encode(crypto::sha256(line)); }

std::vector<std::filesystem::path> log_files(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        // The name alone decides; other files in the folder are passed over. A folder that cannot
        // be opened gives an empty list, not an error.
        if (day_of(it->path())) files.push_back(it->path());
    }
    // The paths differ only in a fixed-width date, so this is oldest first, which the chain walk
    // and files_for() depend on.
    std::sort(files.begin(), files.end());
    return files;
}

Status for_each_line(const std::filesystem::path& path, std::optional<std::uint64_t> limit,
                     const std::function<bool(const FileLine&)>& each) {
    std::error_code regular;
    if (!std::filesystem::is_regular_file(path, regular)) return Err(regular ? os_error_text(regular) : "not a regular file");
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::error_code ec(errno, std::generic_category());
        return Err(os_error_text(ec));
    }
    // Without a limit the file is read to its end. With one, reading stops at that byte even if
    // the file has grown since.
    std::uint64_t left = limit.value_or(UINT64_MAX);
    FileLine line;
    line.number = 1;
    std::string block(kBlock, '\0');
    while (left > 0) {
        in.read(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(kBlock, left)));
        const auto got = static_cast<std::size_t>(in.gcount());
        if (got == 0) break;
        left -= got;
        std::string_view rest(block.data(), got);
        while (!rest.empty()) {
            const std::size_t nl = rest.find('\n');
            const std::string_view piece = rest.substr(0, nl);
            // Tested before appending, so no more than kMaxLine bytes of a line are held. The rest
            // of an oversized line is still scanned for its line feed, which keeps the line
            // numbers right.
            if (!line.oversized && line.text.size() + piece.size() > kMaxLine) {
                line.oversized = true;
                line.text.clear();
                line.text.shrink_to_fit();
            }
            if (!line.oversized) line.text.append(piece);
            // No line feed in what is left of this block: the line stays open and the next block
            // continues it.
            if (nl == std::string_view::npos) break;
            // Being stopped by the callback is a success, not an error.
            if (!each(line)) return {};
            const std::uint64_t number = line.number + 1;
            // A fresh object also resets the torn and oversized flags; only the number carries
            // over.
            line = FileLine();
            line.number = number;
            rest.remove_prefix(nl + 1);
        }
    }
    if (in.bad()) return Err("read error");
    // Text after the last line feed is a record whose write did not finish. A file that ends in a
    // line feed leaves nothing here.
    if (!line.text.empty() || line.oversized) {
        line.torn = true;
        each(line);
    }
    return {};
}

Result<FileTail> read_tail(const std::filesystem::path& path) {
    FileTail tail;
    std::uint64_t offset = 0;
    // Reads the file from its start, adding up line lengths and one byte for each line feed. Two
    // records of 100 bytes and 30 torn bytes give whole_end 202, size 232 and two lines, and the
    // logger then cuts 30 bytes.
    auto read = for_each_line(path, std::nullopt, [&](const FileLine& l) {
        if (l.torn) {
            tail.size = offset + l.text.size();
            return true;
        }
        offset += l.text.size() + 1;
        tail.whole_end = offset;
        tail.size = offset;
        ++tail.lines;
        if (!l.oversized) tail.last = l.text;
        return true;
    });
    if (!read) return Err(read.error());
    // An oversized torn tail is not held: its size comes from the file.
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (!ec) tail.size = size;
    return tail;
}

// ---- the chain ----

namespace {

// One whole line as the walk sees it.
struct Seen {
    std::string hash;
    std::optional<std::string> prev;  // absent: no record, or one without a link
    std::filesystem::path file;
    std::uint64_t number = 0;
};

// Gives nothing both for a line that is no record and for a record without a link; the walk treats
// the two alike.
std::optional<std::string> prev_of(const json::Value* record) {
    if (record == nullptr) return std::nullopt;
    const std::string* prev = text_member(*record, "prev");
    return prev != nullptr ? std::optional<std::string>(*prev) : std::nullopt;
}

// Follows the chain one line at a time. take() must get the lines in log order, across files
// without a pause, and finish() comes once after the last. When a link fails, the walk takes one
// line more, if there is one, to tell the cause, then stops; so the verdict is about the first
// break only.
class ChainWalk {
public:
    // False once the verdict is known.
    bool take(const std::filesystem::path& file, const FileLine& l) {
        // Only noted, not hashed or remembered, so the first record of the next file is compared
        // with the last whole line.
        if (l.torn) {
            verdict_.notes.push_back(at(file, l.number) + " is a torn record (" + std::to_string(l.text.size()) +
                                     " bytes): the daemon stopped while writing it; it is cut back when the "
                                     "daemon starts, and is no break");
            return true;
        }
        // Hashed as read from the file, not rebuilt from the parsed members, so a changed space is
        // noticed as well.
        Seen s{line_hash(l.text), std::nullopt, file, l.number};
        // A line that does not parse still takes its place in the walk. Having no link, it is a
        // break once the chain has begun.
        auto parsed = l.oversized ? Result<json::Value>(Err("too long")) : json::parse(l.text);
        const json::Value* record = parsed && parsed->is_object() ? &*parsed : nullptr;
        s.prev = prev_of(record);
        if (record != nullptr) {
            if (auto torn = unsigned_member(*record, "torn_bytes")) {
                verdict_.notes.push_back("before " + at(file, l.number) + ": a torn record (" + std::to_string(*torn) +
                                         " bytes) was cut back when the daemon started after a crash");
            }
        }
        // This is the line after the break. It serves only to name the cause and is not counted.
        if (broken_) return finish_break(&s);
        ++verdict_.records;
        if (saved_ && s.hash == *saved_) saved_found_ = true;
        // The first line has nothing before it to be compared with. If it names a predecessor,
        // older files are gone, which earns a note and not a break.
        if (!seen_.empty()) check_link(s);
        else if (s.prev && *s.prev != kNoPrevious)
            verdict_.notes.push_back(at(file, l.number) +
                                     " is the oldest record kept: the records before it were deleted");
        // From here on a line without a link is a break; before, it is taken as older than the
        // chain.
        if (s.prev) chained_ = true;
        if (broken_) {
            pending_ = s;
            return true;  // one line more tells an insertion from a change
        }
        remember(std::move(s));
        return true;
    }

    Verdict finish(const std::optional<LogPosition>& live) {
        if (broken_) {
            // Still marked intact means that the break was at the very last line, so it has to be
            // explained without a line after it.
            if (verdict_.intact) finish_break(nullptr);
            return verdict_;
        }
        // Removing lines from the end leaves the remaining links whole, so the chain alone cannot
        // show it. The last line read has to match the hash the running logger holds.
        if (live && !live->head.empty() && (seen_.empty() || seen_.back().hash != live->head)) {
            verdict_.intact = false;
            verdict_.summary = "the end of " + name_of(live->file) +
                               " is not the record the daemon wrote last: its newest records were removed or changed";
            return verdict_;
        }
        // The saved head may be the hash of a line anywhere in the log, as records may have been
        // added after it was saved.
        if (saved_ && !saved_found_) {
            verdict_.intact = false;
            verdict_.summary =
                "the saved head is not in the log: records up to it were removed or changed, or the log was rewritten";
            return verdict_;
        }
        if (unchained_ > 0)
            verdict_.notes.push_back(records(unchained_) + " at the start " + (unchained_ == 1 ? "was" : "were") +
                                     " written before records were chained");
        verdict_.summary = records(verdict_.records) + ", chain intact";
        if (saved_) verdict_.summary += ", the saved head included";
        return verdict_;
    }

    explicit ChainWalk(const std::optional<std::string>& saved) : saved_(saved) {}

private:
    void remember(Seen s) {
        // Counts the lines before the first linked one; for that one chained_ is already set.
        if (!chained_) ++unchained_;
        seen_.push_back(std::move(s));
        // Two lines are enough: the one before a break, and the one before that to recognise an
        // insertion.
        if (seen_.size() > 2) seen_.pop_front();
    }

    void check_link(const Seen& s) {
        const Seen& before = seen_.back();
        // The first linked record gets no such exception: its link has to match the last unlinked
        // line.
        if (!s.prev && !chained_) return;  // older records, before the chain began
        if (s.prev && *s.prev == before.hash) return;
        broken_ = true;
    }

    // Says where the chain broke at `pending_`, with `next` the line after it (if any).
    bool finish_break(const Seen* next) {
        // Needs pending_ and at least one remembered line; both are given, since a link is checked
        // only when a line came before.
        const Seen& k = *pending_;
        const Seen& before = seen_.back();
        const Seen* two_before = seen_.size() > 1 ? &seen_.front() : nullptr;
        verdict_.intact = false;
        const std::string here = at(k.file, k.number);
        const std::string previous = at(before.file, before.number);
        // Lines A, X, C, where X links properly to A but C names A as well: the break shows at C,
        // yet X is the one that does not belong.
        if (two_before != nullptr && k.prev && *k.prev == two_before->hash) {
            verdict_.summary = "the chain breaks at " + previous + ": it was inserted (" + here + " follows " +
                               at(two_before->file, two_before->number) + ")";
        } else if (next != nullptr && next->prev && *next->prev == before.hash) {
            // Lines A, X, C, where X has a wrong link and C names A: without X the chain would
            // close, so X was put in.
            verdict_.summary = "the chain breaks at " + here + ": it was inserted (" + at(next->file, next->number) +
                               " follows " + previous + ")";
        } else if (next != nullptr && (!next->prev || *next->prev != k.hash)) {
            // The next line names neither this line nor the one before it, so this line is not
            // what it was when its successor was written.
            verdict_.summary = "the chain breaks at " + here + ": it was changed";
        } else if (k.file != before.file) {
            verdict_.summary = "the chain breaks at " + here + ", the first record of its file: it does not follow " +
                               previous + ", the last of the file before; that record was changed, or records (or "
                               "whole files) between them were removed";
        } else {
            // Either no line follows, or the next one fits this line, so the cause lies before it.
            // If B in A, B, C was altered, its own link to A still fits and the mismatch shows
            // only at C.
            verdict_.summary = "the chain breaks at " + here + ": it does not follow " + previous + "; " + previous +
                               " was changed, or records after it were removed";
        }
        // Passed on by take(), which ends the reading in verify_log().
        return false;
    }

    Verdict verdict_;
    std::deque<Seen> seen_;  // the last two whole lines
    // The line whose link failed, held until the cause is worked out; set together with broken_.
    std::optional<Seen> pending_;
    std::optional<std::string> saved_;
    bool saved_found_ = false;
    bool chained_ = false;
    bool broken_ = false;
    std::uint64_t unchained_ = 0;
};

// The head as `qavix audit head` prints it: the hash first.
std::optional<std::string> saved_hash(const std::optional<std::string>& saved) {
    if (!saved) return std::nullopt;
    // Keeps the text up to the first blank or line end, so a whole printed line can be given:
    // "AB12 x" becomes "ab12". With no blank the whole text is kept.
    std::string text = saved->substr(0, saved->find_first_of(" \t\r\n"));
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

}  // namespace

Verdict verify_log(const std::filesystem::path& dir, const std::optional<LogPosition>& live,
                   const std::optional<std::string>& saved_head) {
    ChainWalk walk(saved_hash(saved_head));
    bool going = true;
    for (const auto& file : log_files(dir)) {
        if (!going) break;
        std::optional<std::uint64_t> limit;
        // Compared by name, so the folder may be spelled differently. Stopping at end keeps the
        // last line read equal to the head in live, even if records are being added.
        if (live && name_of(file) == name_of(live->file)) limit = live->end;
        // The walk's answer both stops this file and, through going, keeps the next ones from
        // being opened.
        auto read = for_each_line(file, limit, [&](const FileLine& l) { return going = walk.take(file, l); });
        // A file that cannot be read leaves a gap the chain cannot be followed across, so the log
        // is not called intact.
        if (!read) {
            Verdict v;
            v.intact = false;
            v.summary = "cannot read " + name_of(file) + ": " + read.error();
            return v;
        }
    }
    return walk.finish(live);
}

// ---- queries ----

std::optional<bool> matches(const Query& q, std::string_view line) {
    auto parsed = json::parse(line);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const json::Value& r = *parsed;
    const auto ts = unsigned_member(r, "timestamp");
    const std::string* type = text_member(r, "event_type");
    // Nullopt says that the line is no record at all, which differs from false, a record that does
    // not fit the query.
    if (!ts || type == nullptr) return std::nullopt;
    // Both ends of the time range are included.
    if (q.since_ms && *ts < *q.since_ms) return false;
    if (q.until_ms && *ts > *q.until_ms) return false;
    // An empty list of types sets no condition, and the same goes for secrets below.
    if (!q.types.empty() && std::find(q.types.begin(), q.types.end(), *type) == q.types.end()) return false;
    if (q.result) {
        const std::string* result = text_member(r, "result");
        if (result == nullptr || *result != *q.result) return false;
    }
    if (!q.secrets.empty()) {
        auto named = [&](const std::string& s) { return std::find(q.secrets.begin(), q.secrets.end(), s) != q.secrets.end(); };
        bool any = false;
        // A record may name one secret, a list of them or both; one match in either place is
        // enough.
        if (const std::string* one = text_member(r, "secret_name")) any = named(*one);
        if (const json::Value* names = r.find("secret_names"); names != nullptr && names->is_array()) {
            for (const auto& n : names->as_array()) any = any || (n.is_string() && named(n.as_string()));
        }
        if (!any) return false;
    }
    return true;
}

std::vector<std::filesystem::path> files_for(const std::filesystem::path& dir, const Query& q) {
    const auto files = log_files(dir);
    std::vector<std::filesystem::path> wanted;
    for (std::size_t i = 0; i < files.size(); ++i) {
        // A file holds records from the day in its name until the next file's
        // first record, which was written on the day in that file's name.
        const auto day = day_of(files[i]);
        // The files are in date order, so those after this one begin later still.
        if (q.until_ms && day && *day > *q.until_ms) break;
        if (q.since_ms && i + 1 < files.size()) {
            const auto next_day = day_of(files[i + 1]);
            // The next file may have been started late on its day, so this one counts until that
            // day is over. With files of 03-01 and 03-05, the first is passed over from 03-06
            // 00:00 on, but kept for 03-05 12:00.
            if (next_day && *next_day + kDayMs <= *q.since_ms) continue;
        }
        wanted.push_back(files[i]);
    }
    return wanted;
}

void read_records(const std::filesystem::path& file, const std::optional<LogPosition>& live, const Query& q,
                  const std::function<void(Item)>& each) {
    std::optional<std::uint64_t> limit;
    if (live && name_of(file) == name_of(live->file)) limit = live->end;
    auto read = for_each_line(file, limit, [&](const FileLine& l) {
        // Tested before torn, because an oversized line carries no text and its size could not be
        // told.
        if (l.oversized) {
            // In an item, true marks a remark about the file and false the text of a record.
            each({true, at(file, l.number) + " is too long to be a record (damaged); skipped"});
        } else if (l.torn) {
            each({true, at(file, l.number) + " is a torn record (" + std::to_string(l.text.size()) +
                            " bytes): the daemon stopped while writing it"});
        } else if (auto m = matches(q, l.text); !m) {
            // Blank lines are passed over without a remark.
            if (!l.text.empty()) each({true, at(file, l.number) + " is not a record (damaged); skipped"});
        } else if (*m) {
            each({false, l.text});
        }
        // Damage does not stop the reading; the lines after it are still handed out.
        return true;
    });
    // Comes as a last item, after the records that could be read before the error.
    if (!read) each({true, "cannot read " + name_of(file) + ": " + read.error()});
}

}  // namespace qavix::audit
