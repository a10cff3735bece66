#include "runner/runner.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <unordered_set>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/platform.hpp"
#include "protocol/allow_list.hpp"
#include "util/codec.hpp"
#include "platform/files.hpp"
#include "util/log.hpp"

namespace qavix::runner {

namespace {

using protocol::find_placeholders;

// ---- multi-pattern search ----

struct Hit {
    std::size_t start;
    std::uint32_t pattern;  // index in priority order
};

// An Aho–Corasick automaton over bytes. Bytes are folded into classes (each
// byte that occurs in a value is its own class, every other byte shares one),
// the shallowest states get full transition rows and deeper ones fall back to
// their trie edges and failure links, which keeps memory bounded for long
// values.
class AutomatonSearch {
public:
    // `patterns` in priority order; equal values keep the first.
    explicit AutomatonSearch(const std::vector<std::string_view>& patterns) {
        std::uint32_t used[256] = {};
        for (auto p : patterns) {
            for (unsigned char c : p) used[c] = 1;
        }
        classes_ = 1;
        for (int c = 0; c < 256; ++c) cls_[c] = used[c] ? static_cast<std::uint8_t>(classes_++ & 0xFF) : 0;
        // With all 256 bytes in use class numbers wrap; use the identity then.
        if (classes_ > 256) {
            classes_ = 256;
            for (int c = 0; c < 256; ++c) cls_[c] = static_cast<std::uint8_t>(c);
        }

        // The trie, breadth first, straight from the values in sorted order:
        // the values sharing a state's prefix are a contiguous run of that
        // order, and its children split the run by the next byte. Byte order
        // and class order agree, so children come in class order.
        std::vector<std::uint32_t> sorted(patterns.size());
        for (std::uint32_t id = 0; id < sorted.size(); ++id) sorted[id] = id;
        std::sort(sorted.begin(), sorted.end(), [&](std::uint32_t a, std::uint32_t b) {
            return patterns[a] != patterns[b] ? patterns[a] < patterns[b] : a < b;
        });
        lengths_.reserve(patterns.size());
        for (auto p : patterns) lengths_.push_back(p.size());
        auto byte_at = [&](std::uint32_t k, std::size_t d) {
            return static_cast<unsigned char>(patterns[sorted[k]][d]);
        };
        std::vector<std::pair<std::uint32_t, std::uint32_t>> run{{0, static_cast<std::uint32_t>(sorted.size())}};
        depth_.push_back(0);
        out_.push_back(-1);
        for (std::uint32_t s = 0; s < run.size(); ++s) {
            auto [lo, hi] = run[s];
            const std::uint32_t d = depth_[s];
            // Values that end here sort first; the first of them has priority.
            if (lo < hi && patterns[sorted[lo]].size() == d) out_[s] = static_cast<std::int32_t>(sorted[lo]);
            while (lo < hi && patterns[sorted[lo]].size() == d) ++lo;
            edge_begin_.push_back(static_cast<std::uint32_t>(edges_.size()));
            while (lo < hi) {
                const unsigned char byte = byte_at(lo, d);
                std::uint32_t end = lo + 1;
                while (end < hi && byte_at(end, d) == byte) ++end;
                edges_.emplace_back(cls_[byte], static_cast<std::uint32_t>(run.size()));
                run.emplace_back(lo, end);
                depth_.push_back(d + 1);
                out_.push_back(-1);
                lo = end;
            }
        }
        edge_begin_.push_back(static_cast<std::uint32_t>(edges_.size()));
        const std::size_t n = run.size();

        // Failure and dictionary links and the full rows, breadth first: a
        // state's failure target is shallower, so its row and links are done.
        constexpr std::size_t kDenseBudget = std::size_t{1} << 20;
        dense_count_ = static_cast<std::uint32_t>(std::min<std::size_t>(n, std::max<std::size_t>(1, kDenseBudget / classes_)));
        dense_.assign(static_cast<std::size_t>(dense_count_) * classes_, 0);
        fail_.assign(n, 0);
        dict_.assign(n, -1);
        for (std::uint32_t s = 0; s < n; ++s) {
            if (s < dense_count_) {
                std::uint32_t* row = &dense_[static_cast<std::size_t>(s) * classes_];
                if (s != 0) {
                    const std::uint32_t* frow = &dense_[static_cast<std::size_t>(fail_[s]) * classes_];
                    std::copy(frow, frow + classes_, row);
                }
                for (std::uint32_t e = edge_begin_[s]; e < edge_begin_[s + 1]; ++e) row[edges_[e].first] = edges_[e].second;
            }
            for (std::uint32_t e = edge_begin_[s]; e < edge_begin_[s + 1]; ++e) {
                const auto [c, t] = edges_[e];
                const std::uint32_t f = s == 0 ? 0 : step(fail_[s], c);
                fail_[t] = f;
                dict_[t] = out_[f] >= 0 ? static_cast<std::int32_t>(f) : dict_[f];
            }
        }
        has_out_.resize(n);
        for (std::uint32_t s = 0; s < n; ++s) has_out_[s] = out_[s] >= 0 || dict_[s] >= 0;
    }

    // Every occurrence of every pattern, overlapping ones included.
    std::vector<Hit> find_all(std::string_view text) const {
        std::vector<Hit> hits;
        const auto* p = reinterpret_cast<const unsigned char*>(text.data());
        const std::size_t n = text.size();
        const std::uint32_t* dense = dense_.data();
        const std::uint32_t classes = classes_;
        const std::uint32_t dense_count = dense_count_;
        const std::uint8_t* has_out = has_out_.data();
        std::uint32_t s = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint8_t c = cls_[p[i]];
            if (s < dense_count) [[likely]] {
                s = dense[static_cast<std::size_t>(s) * classes + c];
            } else {
                s = step_slow(s, c);
            }
            if (has_out[s]) [[unlikely]] {
                std::int32_t t = out_[s] >= 0 ? static_cast<std::int32_t>(s) : dict_[s];
                while (t >= 0) {
                    const auto id = static_cast<std::uint32_t>(out_[t]);
                    hits.push_back({i + 1 - lengths_[id], id});
                    t = dict_[t];
                }
            }
        }
        return hits;
    }

    // The length of the longest end of `text` that is the start of some value
    // and not a whole value that nothing longer continues.
    std::size_t open_suffix(std::string_view text) const {
        std::uint32_t s = 0;
        for (unsigned char byte : text) {
            const std::uint8_t c = cls_[byte];
            s = step(s, c);
        }
        while (s != 0 && edge_begin_[s] == edge_begin_[s + 1]) s = fail_[s];
        return depth_[s];
    }

private:
    std::int64_t child(std::uint32_t s, std::uint8_t c) const {
        const auto first = edges_.begin() + edge_begin_[s];
        const auto last = edges_.begin() + edge_begin_[s + 1];
        auto it = std::lower_bound(first, last, c, [](const auto& e, std::uint8_t k) { return e.first < k; });
        if (it != last && it->first == c) return it->second;
        return -1;
    }

    // The full transition function.
    std::uint32_t step(std::uint32_t s, std::uint8_t c) const {
        return s < dense_count_ ? dense_[static_cast<std::size_t>(s) * classes_ + c] : step_slow(s, c);
    }

    std::uint32_t step_slow(std::uint32_t s, std::uint8_t c) const {
        while (s >= dense_count_) {
            auto to = child(s, c);
            if (to >= 0) return static_cast<std::uint32_t>(to);
            s = fail_[s];
        }
        return dense_[static_cast<std::size_t>(s) * classes_ + c];
    }

    std::uint8_t cls_[256] = {};
    std::uint32_t classes_ = 1;
    std::vector<std::size_t> lengths_;
    // Trie edges, class and target, grouped by state in class order: the
    // edges of state s are [edge_begin_[s], edge_begin_[s + 1]).
    std::vector<std::uint32_t> edge_begin_;
    std::vector<std::pair<std::uint8_t, std::uint32_t>> edges_;
    std::vector<std::int32_t> out_;
    std::vector<std::uint32_t> depth_;
    std::vector<std::uint32_t> fail_;
    std::vector<std::int32_t> dict_;
    std::vector<std::uint8_t> has_out_;
    std::vector<std::uint32_t> dense_;
    std::uint32_t dense_count_ = 0;
};

// Texts shorter than this go through the automaton even when block skipping
// applies: building the skipping tables costs about as much as scanning this
// much text byte by byte.
constexpr std::size_t kSkipFrom = 16 * 1024;

// Block skipping (Wu–Manber) for values of some length: the two bytes at the
// end of a window of the shortest value's length tell how far the window can
// move without passing the end of any value's leading part; only where they
// allow no move are the values ending their leading part in those two bytes
// compared. Far faster than stepping through every byte when values are long.
class SkipSearch {
public:
    static constexpr std::size_t kMinLength = 6;

    // `patterns` in priority order, none shorter than kMinLength.
    explicit SkipSearch(const std::vector<std::string_view>& patterns) : patterns_(patterns) {
        min_ = patterns_.front().size();
        for (auto p : patterns_) min_ = std::min(min_, p.size());
        const std::size_t longest = std::min<std::size_t>(min_ - 1, 255);
        shift_.assign(1 << 16, static_cast<std::uint8_t>(longest));
        // Candidates grouped by the block that ends their leading part, in
        // priority order within a group.
        std::vector<std::pair<std::uint32_t, std::uint32_t>> by_block;  // block, pattern
        by_block.reserve(patterns_.size());
        for (std::uint32_t id = 0; id < patterns_.size(); ++id) {
            const auto* p = reinterpret_cast<const unsigned char*>(patterns_[id].data());
            for (std::size_t q = 1; q < min_; ++q) {
                std::size_t s = std::min<std::size_t>(min_ - 1 - q, 255);
                auto& slot = shift_[block(p + q - 1)];
                slot = std::min<std::uint8_t>(slot, static_cast<std::uint8_t>(s));
            }
            by_block.emplace_back(block(p + min_ - 2), id);
        }
        std::sort(by_block.begin(), by_block.end());
        first_.assign((1 << 16) + 1, 0);
        for (const auto& [b, id] : by_block) ++first_[b + 1];
        for (std::size_t i = 1; i < first_.size(); ++i) first_[i] += first_[i - 1];
        candidates_.reserve(by_block.size());
        for (const auto& [b, id] : by_block) candidates_.push_back(id);
    }

    std::vector<Hit> find_all(std::string_view text) const {
        std::vector<Hit> hits;
        const auto* p = reinterpret_cast<const unsigned char*>(text.data());
        const std::size_t n = text.size();
        if (n < min_) return hits;
        const std::uint8_t* shift = shift_.data();
        std::size_t j = min_ - 1;  // last byte of the window
        while (j < n) {
            const std::uint32_t b = block(p + j - 1);
            const std::uint8_t s = shift[b];
            if (s != 0) [[likely]] {
                j += s;
                continue;
            }
            const std::size_t start = j + 1 - min_;
            for (std::uint32_t k = first_[b]; k < first_[b + 1]; ++k) {
                const std::uint32_t id = candidates_[k];
                const auto& pat = patterns_[id];
                if (start + pat.size() <= n && std::memcmp(p + start, pat.data(), pat.size()) == 0) {
                    hits.push_back({start, id});
                }
            }
            ++j;
        }
        return hits;
    }

private:
    static std::uint32_t block(const unsigned char* at) { return (std::uint32_t{at[0]} << 8) | at[1]; }

    std::vector<std::string_view> patterns_;
    std::size_t min_ = 0;
    std::vector<std::uint8_t> shift_;
    std::vector<std::uint32_t> first_;
    std::vector<std::uint32_t> candidates_;
};

}  // namespace

// ---- masking ----

namespace {

// How a form of a value was written, and so how its marker is: as bytes
// (UTF-8 or a code page: the marker in ASCII) or as UTF-16 text.
enum class FormEncoding : std::uint8_t { Bytes, Utf16 };
enum class ByteOrder : std::uint8_t { Little, Big };

struct Form {
    Secret bytes;
    FormEncoding encoding = FormEncoding::Bytes;
};

// `text` (UTF-8) in UTF-16 of the given byte order; nothing when it is not
// UTF-8.
std::optional<Secret> utf16_of(std::string_view text, ByteOrder order) {
    if (!is_valid_utf8(text)) return std::nullopt;
    Secret out;
    out.reserve(2 * text.size());
    auto unit = [&](std::uint32_t u) {
        const char hi = static_cast<char>((u >> 8) & 0xFF);
        const char lo = static_cast<char>(u & 0xFF);
        out.push_back(order == ByteOrder::Little ? lo : hi);
        out.push_back(order == ByteOrder::Big ? lo : hi);
    };
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t i = 0; i < text.size();) {
        std::uint32_t c = p[i];
        std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        c &= len == 1 ? 0x7F : len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07;
        for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (p[i + k] & 0x3F);
        i += len;
        if (c >= 0x10000) {
            c -= 0x10000;
            unit(0xD800 | (c >> 10));
            unit(0xDC00 | (c & 0x3FF));
        } else {
            unit(c);
        }
    }
    return out;
}

// Programs that write wide characters to a pipe or a file (cmd /u,
// PowerShell's redirection, wmic) print the value, and each text form of
// it, in UTF-16, little-endian as a rule, big-endian at times. Each form
// leaves out the byte on the side where the two orders meet (the last of a
// little-endian form, the first of a big-endian one): for letters below
// U+0100 that byte is a zero, the two forms are then one, and a form cannot
// start in the zero of the character before it and end a byte short, which
// would leave a half of the last character unmasked. The marker leaves it out
// too, and the byte in the output completes it.
std::vector<Form> utf16_forms(const std::vector<std::string_view>& texts) {
    std::vector<Form> forms;
    for (const std::string_view text : texts) {
        for (const ByteOrder order : {ByteOrder::Little, ByteOrder::Big}) {
            auto wide = utf16_of(text, order);
            if (!wide || wide->size() < 2) continue;
            Secret inner;
            inner.append(wide->view().substr(order == ByteOrder::Little ? 0 : 1, wide->size() - 1));
            forms.push_back({std::move(inner), FormEncoding::Utf16});
        }
    }
    return forms;
}

// "[REDACTED:NAME]" as a stream of `encoding` carries it.
std::string marker_text(std::string_view name, FormEncoding encoding) {
    const std::string ascii = "[REDACTED:" + std::string(name) + "]";
    if (encoding == FormEncoding::Bytes) return ascii;
    auto wide = utf16_of(ascii, ByteOrder::Little);
    if (!wide) return ascii;
    std::string marker(wide->view());
    marker.pop_back();  // the zero the output holds on
    return marker;
}

}  // namespace

struct OutputMasker::Table {
    // Values in priority order: longest first, then by name. A value held
    // under several names keeps the first.
    std::vector<std::string_view> values;
    std::vector<std::string_view> names;
    // The marker that replaces each value, in the encoding of its form.
    std::vector<std::string> markers;
    // Values in the other forms a command may print them in (code pages, UTF-16).
    std::vector<Secret> other_forms;
    std::size_t longest = 0;
    // The map the views point into, when the tables are shared.
    std::shared_ptr<const SecretMap> owner;

    explicit Table(const SecretMap& secrets) {
        struct Entry {
            std::string_view value;
            std::string_view name;
            FormEncoding encoding;
        };
        std::vector<Entry> order;
        std::vector<Form> forms;
        for (const auto& [name, value] : secrets) {
            if (value.empty()) continue;
            order.push_back({value, name, FormEncoding::Bytes});
            forms.clear();
            std::vector<std::string_view> texts{value};
            for (Secret& form : platform::output_encodings(value)) forms.push_back({std::move(form), FormEncoding::Bytes});
            for (const Form& f : forms) texts.push_back(f.bytes.view());
            std::vector<Form> wide = utf16_forms(texts);
            for (Form& f : wide) forms.push_back(std::move(f));
            for (Form& f : forms) {
                // A moved Secret keeps its buffer, so these views stay valid.
                other_forms.push_back(std::move(f.bytes));
                order.push_back({other_forms.back().view(), name, f.encoding});
            }
        }
        std::stable_sort(order.begin(), order.end(), [](const Entry& a, const Entry& b) {
            return a.value.size() != b.value.size() ? a.value.size() > b.value.size() : a.name < b.name;
        });
        std::unordered_set<std::string_view> seen;
        seen.reserve(order.size());
        for (const Entry& e : order) {
            if (!seen.insert(e.value).second) continue;
            values.push_back(e.value);
            names.push_back(e.name);
            markers.push_back(marker_text(e.name, e.encoding));
            longest = std::max(longest, e.value.size());
        }
    }

    // The search tables are built when first needed: most commands print
    // little or nothing, and a run pays for no table it does not use.
    const AutomatonSearch& automaton() const {
        std::call_once(automaton_built_, [this] { automaton_.emplace(values); });
        return *automaton_;
    }

    // Block skipping needs every value to be long enough, and its tables pay
    // for themselves only on long texts; both searches find the same hits.
    std::vector<Hit> find_all(std::string_view text) const {
        if (text.size() >= kSkipFrom && values.back().size() >= SkipSearch::kMinLength) {
            std::call_once(skip_built_, [this] { skip_.emplace(values); });
            return skip_->find_all(text);
        }
        return automaton().find_all(text);
    }

private:
    mutable std::once_flag automaton_built_;
    mutable std::optional<AutomatonSearch> automaton_;
    mutable std::once_flag skip_built_;
    mutable std::optional<SkipSearch> skip_;
};

std::shared_ptr<const OutputMasker::Table> OutputMasker::tables_for(std::shared_ptr<const SecretMap> secrets) {
    auto table = std::make_shared<Table>(*secrets);
    table->owner = std::move(secrets);
    return table;
}

OutputMasker::OutputMasker(std::shared_ptr<const Table> tables) : table_(std::move(tables)) {}
OutputMasker::OutputMasker(const SecretMap& secrets) : table_(std::make_shared<const Table>(secrets)) {}
OutputMasker::~OutputMasker() = default;
OutputMasker::OutputMasker(const OutputMasker& other)
    : table_(other.table_),
      held_(other.held_),
      covered_(other.covered_),
      pending_(other.pending_),
      pending_end_(other.pending_end_) {}

void OutputMasker::feed(std::string_view bytes, std::string& out) { advance(bytes, false, out); }
void OutputMasker::finish(std::string& out) { advance({}, true, out); }

void OutputMasker::advance(std::string_view bytes, bool final, std::string& out) {
    const Table& t = *table_;
    if (t.values.empty()) {
        out.append(bytes);
        return;
    }
    // What is held back may be the start of a value: it lives in Secrets.
    Secret joined;
    std::string_view text = bytes;
    if (!held_.empty()) {
        joined.reserve(held_.size() + bytes.size());
        joined.append(held_);
        joined.append(bytes);
        text = joined.view();
    }
    if (text.empty()) return;  // nothing held, nothing new
    const std::size_t n = text.size();
    // Places before `frontier` cannot begin a value that is still incomplete.
    std::size_t frontier = n;
    if (!final) {
        const std::size_t window = std::min(n, t.longest - 1);
        frontier = n - t.automaton().open_suffix(text.substr(n - window));
    }

    std::vector<Hit> hits = t.find_all(text);
    std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
        return a.start != b.start ? a.start < b.start : a.pattern < b.pattern;
    });
    auto marker = [&](std::uint32_t pattern) { out.append(t.markers[pattern]); };

    std::size_t p = 0;
    std::size_t h = 0;
    std::size_t covered = covered_;
    while (p < frontier) {
        const std::size_t next = h < hits.size() ? std::min(hits[h].start, frontier) : frontier;
        if (next == p && h < hits.size()) {
            // The first hit here is the longest value starting here.
            const std::uint32_t best = hits[h].pattern;
            const std::size_t end = p + t.values[best].size();
            if (p < covered) {
                if (end > covered && (pending_ < 0 || end > pending_end_)) {
                    pending_ = best;
                    pending_end_ = end;
                }
            } else {
                marker(best);
                covered = end;
                if (pending_ >= 0 && pending_end_ <= covered) pending_ = -1;
            }
            while (h < hits.size() && hits[h].start == p) ++h;
            ++p;
            continue;
        }
        if (p < covered) {
            p = std::min(covered, next);
            continue;
        }
        if (pending_ >= 0) {  // an occurrence that ran past the masked part
            marker(static_cast<std::uint32_t>(pending_));
            covered = pending_end_;
            pending_ = -1;
            continue;
        }
        out.append(text.substr(p, next - p));
        p = next;
    }
    // Keep the undecided end, and what is known about it.
    covered_ = covered > frontier ? covered - frontier : 0;
    if (pending_ >= 0) pending_end_ -= frontier;
    held_.clear();
    held_.append(text.substr(frontier));
}

std::string redact_output(std::string_view text, const SecretMap& secrets) {
    return redact_output(text, OutputMasker(secrets));
}

std::string redact_output(std::string_view text, const OutputMasker& prototype) {
    OutputMasker masker(prototype);
    std::string out;
    out.reserve(text.size());
    // In slices, so the list of occurrences stays small.
    constexpr std::size_t kSlice = 1 << 20;
    for (std::size_t pos = 0; pos < text.size(); pos += kSlice) masker.feed(text.substr(pos, kSlice), out);
    masker.finish(out);
    return out;
}

// ---- substitution ----

std::vector<std::string> secrets_named(std::string_view text, const SecretMap& secrets,
                                       protocol::Placeholders kinds) {
    std::vector<std::string> names;
    for (const auto& ph : find_placeholders(text, kinds)) {
        if (std::find(names.begin(), names.end(), ph.name) != names.end()) continue;
        if (secrets.find(std::string(ph.name)) != secrets.end()) names.emplace_back(ph.name);
    }
    return names;
}

Result<platform::ShellCommand> substitute_secrets(const std::string& command, const SecretMap& secrets,
                                                  std::vector<platform::SecretFile>* files) {
    const auto found =
        find_placeholders(command, files ? protocol::Placeholders::ValuesAndFiles : protocol::Placeholders::Values);
    // The rightmost unknown name is the one reported.
    for (auto it = found.rbegin(); it != found.rend(); ++it) {
        if (secrets.find(std::string(it->name)) == secrets.end()) {
            return Err("Secret not found: " + std::string(it->name));
        }
    }
    // Each value, and each file, used is handed over once.
    struct Used {
        std::string_view name;
        bool file;
    };
    std::vector<Used> used;
    std::vector<platform::ShellSlot> slots;
    for (const auto& ph : found) {
        auto at = std::find_if(used.begin(), used.end(),
                               [&](const Used& u) { return u.name == ph.name && u.file == ph.file; });
        if (at == used.end()) at = used.insert(used.end(), {ph.name, ph.file});
        slots.push_back({ph.begin, ph.end, static_cast<std::size_t>(at - used.begin())});
    }
    std::vector<std::string_view> values;
    if (files) {
        const auto count = std::count_if(used.begin(), used.end(), [](const Used& u) { return u.file; });
        if (static_cast<std::size_t>(count) > platform::kSecretFilesPerProgram)
            return Err("A command takes at most " + std::to_string(platform::kSecretFilesPerProgram) +
                       " $file[NAME] secrets");
        files->reserve(files->size() + static_cast<std::size_t>(count));
    }
    for (const Used& u : used) {
        const Secret& value = secrets.find(std::string(u.name))->second;
        if (!u.file) {
            values.push_back(value.view());
            continue;
        }
        auto made = platform::SecretFile::create(u.name, value.view());
        if (!made) return Err("$file[" + std::string(u.name) + "]: " + made.error());
        files->push_back(std::move(*made));
        values.push_back(files->back().path());
    }
    auto shell = platform::shell_command(command, slots, values);
    if (shell && files) {
        for (const auto& f : *files) {
            if (f.keep_descriptor() >= 0) shell->keep.push_back(f.keep_descriptor());
        }
    }
    return shell;
}

// ---- running ----

const std::vector<std::string>& withheld_variables() {
    static const std::vector<std::string> names = {"QAVIX_DEV_MASTER_KEY"};
    return names;
}

namespace {

// `files` keeps the command's secret files: until it has ended.
Result<platform::ChildLaunch> child_launch(const std::string& command, const SecretMap& secrets,
                                           const std::optional<std::string>& working_dir,
                                           const std::vector<std::string>& attributes,
                                           std::vector<platform::SecretFile>& files) {
    auto shell = substitute_secrets(command, secrets, &files);
    if (!shell) return Err(shell.error());
    platform::ChildLaunch launch;
    launch.argv = std::move(shell->argv);
    launch.env = std::move(shell->env);
    launch.keep = std::move(shell->keep);
    launch.env_remove = withheld_variables();
    launch.attributes = attributes;
    if (working_dir) {
        // Name the folder: "No such file or directory" alone does not say which.
        std::error_code ec;
        const std::filesystem::path dir(*working_dir);
        if (!std::filesystem::is_directory(dir, ec)) {
            if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
            return Err("Failed to run command: working folder " + *working_dir + ": " + os_error_text(ec));
        }
        launch.working_dir = dir;
    }
    return launch;
}

void wipe_launch(platform::ChildLaunch& launch) {
    for (auto& [name, value] : launch.env) std::fill(value.begin(), value.end(), '\0');
}

std::string truncation_marker() {
    return "\n[output truncated: more than " + std::to_string(kOutputLimit / (1024 * 1024)) + " MiB]";
}

// Masks both streams as they arrive and keeps them within the output limit.
struct Collector {
    OutputMasker out_masker;
    OutputMasker err_masker;
    std::string out;
    std::string err;
    bool truncated = false;

    explicit Collector(const OutputMasker& masker) : out_masker(masker), err_masker(masker) {}

    void keep(std::string& into, std::string& masked) {
        const std::size_t room = kOutputLimit - std::min(kOutputLimit, out.size() + err.size());
        if (masked.size() > room) {
            truncated = true;
            masked.resize(room);
        }
        into.append(masked);
        masked.clear();
    }

    void take(platform::OutputStream which, std::string_view bytes) {
        if (truncated) return;  // read and dropped
        std::string masked;
        const bool is_out = which == platform::OutputStream::Out;
        (is_out ? out_masker : err_masker).feed(bytes, masked);
        keep(is_out ? out : err, masked);
    }

    void finish() {
        if (truncated) return;
        std::string masked;
        out_masker.finish(masked);
        keep(out, masked);
        err_masker.finish(masked);
        keep(err, masked);
    }
};

boost::asio::awaitable<Status> collect_into(Collector& c, platform::OutputStream which, std::string_view bytes) {
    c.take(which, bytes);
    co_return Status{};
}

}  // namespace

boost::asio::awaitable<Result<RunResult>> run_command(const std::string& command, const SecretMap& secrets,
                                                      const std::optional<std::string>& working_dir,
                                                      const OutputMasker* masker,
                                                      const std::vector<std::string>& attributes, StartedHook started) {
    std::vector<platform::SecretFile> files;
    auto launch = child_launch(command, secrets, working_dir, attributes, files);
    if (!launch) co_return Err(launch.error());
    launch->started = std::move(started);
    log::get("qavix_daemon::subprocess")->info("Running command (secrets substituted)");

    std::optional<OutputMasker> own;
    if (!masker) masker = &own.emplace(secrets);
    Collector collector(*masker);
    platform::OutputSink sink = [&collector](platform::OutputStream which, std::string_view bytes) {
        return collect_into(collector, which, bytes);
    };
    auto child = co_await platform::run_child(*launch, sink);
    wipe_launch(*launch);
    if (!child) co_return Err("Failed to run command: " + child.error());
    collector.finish();

    // Masking came first, on the bytes; the text is made valid afterwards.
    RunResult result;
    result.exit_code = child->exit_code;
    result.cancelled = child->stopped;
    result.output = platform::output_text(std::move(collector.out));
    if (!collector.err.empty()) {
        std::string err = platform::output_text(std::move(collector.err));
        result.output.reserve(result.output.size() + 10 + err.size() + 64);
        result.output += "\n[stderr]\n";
        result.output += err;
    }
    if (collector.truncated) result.output += truncation_marker();
    co_return result;
}

namespace {

// Each stream is masked first, on the bytes the command wrote, and then
// made text (platform::OutputDecoder), as a whole run's output is.
struct Streamer {
    OutputMasker out_masker;
    OutputMasker err_masker;
    platform::OutputDecoder out_decoder;
    platform::OutputDecoder err_decoder;
    ChunkSink& sink;
    std::string masked;
    std::string text;  // where the decoder writes text that differs from the bytes

    Streamer(const OutputMasker& masker, ChunkSink& s) : out_masker(masker), err_masker(masker), sink(s) {}
};

boost::asio::awaitable<Status> stream_piece(Streamer& s, platform::OutputStream which, std::string_view bytes) {
    const bool out = which == platform::OutputStream::Out;
    s.masked.clear();
    (out ? s.out_masker : s.err_masker).feed(bytes, s.masked);
    const std::string_view text = (out ? s.out_decoder : s.err_decoder).feed(s.masked, s.text);
    if (text.empty()) co_return Status{};
    co_return co_await s.sink(which, text);
}

// What the masker and the decoder of one stream held back, at its end.
std::string stream_rest(Streamer& s, platform::OutputStream which) {
    const bool out = which == platform::OutputStream::Out;
    std::string rest;
    (out ? s.out_masker : s.err_masker).finish(rest);
    std::string scratch;
    std::string text((out ? s.out_decoder : s.err_decoder).feed(rest, scratch));
    std::string last;
    (out ? s.out_decoder : s.err_decoder).finish(last);
    text += last;
    return text;
}

}  // namespace

boost::asio::awaitable<Result<StreamResult>> run_command_streamed(const std::string& command,
                                                                  const SecretMap& secrets,
                                                                  const std::optional<std::string>& working_dir,
                                                                  ChunkSink sink, const OutputMasker* masker,
                                                                  const std::vector<std::string>& attributes,
                                                                  StartedHook started) {
    std::vector<platform::SecretFile> files;
    auto launch = child_launch(command, secrets, working_dir, attributes, files);
    if (!launch) co_return Err(launch.error());
    launch->started = std::move(started);
    log::get("qavix_daemon::subprocess")->info("Running command (secrets substituted)");

    std::optional<OutputMasker> own;
    if (!masker) masker = &own.emplace(secrets);
    Streamer streamer(*masker, sink);
    platform::OutputSink child_sink = [&streamer](platform::OutputStream which, std::string_view bytes) {
        return stream_piece(streamer, which, bytes);
    };
    auto child = co_await platform::run_child(*launch, child_sink);
    wipe_launch(*launch);
    if (!child) co_return Err("Failed to run command: " + child.error());

    StreamResult result;
    result.exit_code = child->exit_code;
    result.cancelled = child->stopped;
    if (!result.cancelled) {
        static constexpr std::array<platform::OutputStream, 2> kStreams{platform::OutputStream::Out,
                                                                        platform::OutputStream::Err};
        for (const platform::OutputStream which : kStreams) {
            const std::string rest = stream_rest(streamer, which);
            if (rest.empty()) continue;
            Status sent = co_await sink(which, rest);
            if (!sent) {
                result.cancelled = true;
                break;
            }
        }
    }
    co_return result;
}

}  // namespace qavix::runner
