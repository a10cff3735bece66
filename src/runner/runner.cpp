#include "runner/runner.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/platform.hpp"
#include "util/codec.hpp"
#include "util/log.hpp"

namespace qavix::runner {

namespace {

constexpr std::string_view kOpen = "$env[";

// ---- placeholders ----

struct Placeholder {
    std::size_t begin;  // at '$'
    std::size_t end;    // one past ']'
    std::string_view name;
};

// Non-overlapping $env[NAME] occurrences, left to right; NAME is one or more
// characters other than ']'.
std::vector<Placeholder> find_placeholders(std::string_view text) {
    std::vector<Placeholder> found;
    std::size_t pos = 0;
    for (;;) {
        std::size_t at = text.find(kOpen, pos);
        if (at == std::string_view::npos) break;
        std::size_t name_begin = at + kOpen.size();
        std::size_t close = text.find(']', name_begin);
        if (close == std::string_view::npos) break;  // no later opening can close either
        if (close == name_begin) {                   // "$env[]" names nothing
            pos = at + 1;
            continue;
        }
        found.push_back({at, close + 1, text.substr(name_begin, close - name_begin)});
        pos = close + 1;
    }
    return found;
}

// ---- output text ----

// Drops a tail that could be the start of a secret cut off by the output
// limit, so no part of a value survives the cut unmasked.
void drop_partial_secret(std::string& text, const SecretMap& secrets) {
    for (;;) {
        std::size_t drop = 0;
        for (const auto& [name, value] : secrets) {
            std::size_t k = std::min(value.size() - (value.empty() ? 0 : 1), text.size());
            for (; k > drop; --k) {
                if (std::memcmp(text.data() + text.size() - k, value.data(), k) == 0) break;
            }
            drop = std::max(drop, k);
        }
        if (drop == 0) return;
        text.resize(text.size() - drop);
    }
}

std::string truncation_marker() {
    return "\n[output truncated: more than " + std::to_string(kOutputLimit / (1024 * 1024)) + " MiB]";
}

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
        identity_ = classes_ > 256;
        if (identity_) {
            classes_ = 256;
            for (int c = 0; c < 256; ++c) cls_[c] = static_cast<std::uint8_t>(c);
        }

        // Trie in insertion order.
        std::vector<std::vector<std::pair<std::uint8_t, std::uint32_t>>> kids(1);
        std::vector<std::int32_t> out(1, -1);
        lengths_.reserve(patterns.size());
        for (std::uint32_t id = 0; id < patterns.size(); ++id) {
            lengths_.push_back(patterns[id].size());
            std::uint32_t s = 0;
            for (unsigned char byte : patterns[id]) {
                std::uint8_t c = cls_[byte];
                auto& ks = kids[s];
                auto it = std::find_if(ks.begin(), ks.end(), [&](const auto& e) { return e.first == c; });
                if (it != ks.end()) {
                    s = it->second;
                } else {
                    auto next = static_cast<std::uint32_t>(kids.size());
                    kids[s].emplace_back(c, next);
                    kids.emplace_back();
                    out.push_back(-1);
                    s = next;
                }
            }
            if (out[s] < 0) out[s] = static_cast<std::int32_t>(id);
        }

        // Renumber breadth first, so shallow states come first.
        const std::size_t n = kids.size();
        std::vector<std::uint32_t> order;
        std::vector<std::uint32_t> renum(n);
        order.reserve(n);
        order.push_back(0);
        for (std::size_t q = 0; q < order.size(); ++q) {
            for (const auto& e : kids[order[q]]) order.push_back(e.second);
        }
        for (std::uint32_t i = 0; i < n; ++i) renum[order[i]] = i;
        kids_.resize(n);
        out_.resize(n);
        for (std::uint32_t i = 0; i < n; ++i) {
            out_[i] = out[order[i]];
            for (const auto& e : kids[order[i]]) kids_[i].emplace_back(e.first, renum[e.second]);
            std::sort(kids_[i].begin(), kids_[i].end());
        }

        // Failure and dictionary links, breadth first.
        fail_.assign(n, 0);
        dict_.assign(n, -1);
        for (std::uint32_t s = 0; s < n; ++s) {
            for (const auto& [c, t] : kids_[s]) {
                if (s != 0) {
                    std::uint32_t f = fail_[s];
                    for (;;) {
                        auto to = child(f, c);
                        if (to >= 0) {
                            fail_[t] = static_cast<std::uint32_t>(to);
                            break;
                        }
                        if (f == 0) {
                            fail_[t] = 0;
                            break;
                        }
                        f = fail_[f];
                    }
                }
                std::uint32_t f = fail_[t];
                dict_[t] = out_[f] >= 0 ? static_cast<std::int32_t>(f) : dict_[f];
            }
        }
        has_out_.resize(n);
        for (std::uint32_t s = 0; s < n; ++s) has_out_[s] = out_[s] >= 0 || dict_[s] >= 0;

        // Full rows for as many shallow states as the budget allows.
        constexpr std::size_t kDenseBudget = std::size_t{1} << 20;
        dense_count_ = static_cast<std::uint32_t>(std::min<std::size_t>(n, std::max<std::size_t>(1, kDenseBudget / classes_)));
        dense_.assign(static_cast<std::size_t>(dense_count_) * classes_, 0);
        for (std::uint32_t s = 0; s < dense_count_; ++s) {
            std::uint32_t* row = &dense_[static_cast<std::size_t>(s) * classes_];
            if (s != 0) {
                const std::uint32_t* frow = &dense_[static_cast<std::size_t>(fail_[s]) * classes_];
                std::copy(frow, frow + classes_, row);
            }
            for (const auto& [c, t] : kids_[s]) row[c] = t;
        }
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

private:
    std::int64_t child(std::uint32_t s, std::uint8_t c) const {
        const auto& ks = kids_[s];
        auto it = std::lower_bound(ks.begin(), ks.end(), std::make_pair(c, std::uint32_t{0}));
        if (it != ks.end() && it->first == c) return it->second;
        return -1;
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
    bool identity_ = false;
    std::vector<std::size_t> lengths_;
    std::vector<std::vector<std::pair<std::uint8_t, std::uint32_t>>> kids_;
    std::vector<std::int32_t> out_;
    std::vector<std::uint32_t> fail_;
    std::vector<std::int32_t> dict_;
    std::vector<std::uint8_t> has_out_;
    std::vector<std::uint32_t> dense_;
    std::uint32_t dense_count_ = 0;
};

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
        std::vector<std::uint32_t> count((1 << 16) + 1, 0);
        for (std::uint32_t id = 0; id < patterns_.size(); ++id) {
            const auto* p = reinterpret_cast<const unsigned char*>(patterns_[id].data());
            for (std::size_t q = 1; q < min_; ++q) {
                std::size_t s = std::min<std::size_t>(min_ - 1 - q, 255);
                auto& slot = shift_[block(p + q - 1)];
                slot = std::min<std::uint8_t>(slot, static_cast<std::uint8_t>(s));
            }
            ++count[block(p + min_ - 2) + 1];
        }
        for (std::size_t i = 1; i < count.size(); ++i) count[i] += count[i - 1];
        first_ = count;
        candidates_.resize(patterns_.size());
        for (std::uint32_t id = 0; id < patterns_.size(); ++id) {
            const auto* p = reinterpret_cast<const unsigned char*>(patterns_[id].data());
            candidates_[count[block(p + min_ - 2)]++] = id;
        }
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

    const std::vector<std::string_view>& patterns_;
    std::size_t min_ = 0;
    std::vector<std::uint8_t> shift_;
    std::vector<std::uint32_t> first_;
    std::vector<std::uint32_t> candidates_;
};

// Every occurrence of every value, overlapping ones included.
std::vector<Hit> find_hits(std::string_view text, const std::vector<std::string_view>& values) {
    std::size_t shortest = values.front().size();
    for (auto v : values) shortest = std::min(shortest, v.size());
    if (shortest >= SkipSearch::kMinLength) return SkipSearch(values).find_all(text);
    return AutomatonSearch(values).find_all(text);
}

// Which bytes of the text are already covered by a chosen occurrence.
class Coverage {
public:
    explicit Coverage(std::size_t n) : bits_((n + 63) / 64, 0) {}

    bool any(std::size_t begin, std::size_t end) const {
        for (std::size_t i = begin; i < end;) {
            std::size_t w = i / 64, b = i % 64;
            std::size_t span = std::min<std::size_t>(64 - b, end - i);
            std::uint64_t mask = (span == 64 ? ~std::uint64_t{0} : ((std::uint64_t{1} << span) - 1)) << b;
            if (bits_[w] & mask) return true;
            i += span;
        }
        return false;
    }

    void set(std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end;) {
            std::size_t w = i / 64, b = i % 64;
            std::size_t span = std::min<std::size_t>(64 - b, end - i);
            std::uint64_t mask = (span == 64 ? ~std::uint64_t{0} : ((std::uint64_t{1} << span) - 1)) << b;
            bits_[w] |= mask;
            i += span;
        }
    }

private:
    std::vector<std::uint64_t> bits_;
};

}  // namespace

Result<std::string> substitute_secrets(const std::string& command, const SecretMap& secrets) {
    const auto found = find_placeholders(command);
    // The rightmost unknown name is the one reported.
    for (auto it = found.rbegin(); it != found.rend(); ++it) {
        if (secrets.find(std::string(it->name)) == secrets.end()) {
            return Err("Secret not found: " + std::string(it->name));
        }
    }
    std::string out;
    out.reserve(command.size());
    std::size_t pos = 0;
    for (const auto& ph : found) {
        out.append(command, pos, ph.begin - pos);
        out += platform::shell_quote(secrets.find(std::string(ph.name))->second);
        pos = ph.end;
    }
    out.append(command, pos, std::string::npos);
    return out;
}

std::string redact_output(std::string text, const SecretMap& secrets) {
    // Longest value first, ties by name: a value that contains another is
    // masked whole, and the outcome never depends on the map's order.
    std::vector<std::pair<std::string_view, std::string_view>> order;  // value, name
    for (const auto& [name, value] : secrets) {
        if (!value.empty()) order.emplace_back(value, name);
    }
    if (order.empty() || text.empty()) return text;
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    std::vector<std::string_view> values;
    values.reserve(order.size());
    for (const auto& o : order) values.push_back(o.first);

    // Equal values under several names: the first by priority keeps them.
    std::vector<std::string_view> distinct;
    std::vector<std::uint32_t> rank;  // index in `order` of each distinct value
    {
        std::vector<std::uint32_t> by_value(values.size());
        for (std::uint32_t i = 0; i < values.size(); ++i) by_value[i] = i;
        std::stable_sort(by_value.begin(), by_value.end(),
                         [&](std::uint32_t a, std::uint32_t b) { return values[a] < values[b]; });
        std::vector<bool> keep(values.size(), true);
        for (std::size_t i = 1; i < by_value.size(); ++i) {
            if (values[by_value[i]] == values[by_value[i - 1]]) keep[by_value[i]] = false;
        }
        for (std::uint32_t i = 0; i < values.size(); ++i) {
            if (keep[i]) {
                distinct.push_back(values[i]);
                rank.push_back(i);
            }
        }
    }
    auto hits = find_hits(text, distinct);
    if (hits.empty()) return text;
    for (auto& h : hits) h.pattern = rank[h.pattern];

    // Resolve by priority: each value claims its occurrences left to right,
    // skipping any that overlap text claimed before. Markers are never
    // searched again.
    std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
        return a.pattern != b.pattern ? a.pattern < b.pattern : a.start < b.start;
    });
    Coverage covered(text.size());
    std::vector<Hit> chosen;
    for (const auto& h : hits) {
        const std::size_t end = h.start + values[h.pattern].size();
        if (covered.any(h.start, end)) continue;
        covered.set(h.start, end);
        chosen.push_back(h);
    }
    hits.clear();
    hits.shrink_to_fit();
    std::sort(chosen.begin(), chosen.end(),
              [](const Hit& a, const Hit& b) { return a.start < b.start; });

    std::size_t size = text.size();
    for (const auto& h : chosen) size += order[h.pattern].second.size() + 11 - values[h.pattern].size();
    std::string out;
    out.reserve(size);
    std::size_t pos = 0;
    for (const auto& h : chosen) {
        out.append(text, pos, h.start - pos);
        out.append("[REDACTED:");
        out.append(order[h.pattern].second);
        out.push_back(']');
        pos = h.start + values[h.pattern].size();
    }
    out.append(text, pos, std::string::npos);
    return out;
}

boost::asio::awaitable<Result<RunResult>> run_command(const std::string& command, const SecretMap& secrets,
                                                      const std::optional<std::string>& working_dir) {
    auto substituted = substitute_secrets(command, secrets);
    if (!substituted) co_return Err(substituted.error());
    log::get("qavix_daemon::subprocess")->info("Running command (secrets substituted)");

    std::optional<std::filesystem::path> dir;
    if (working_dir) dir = std::filesystem::path(*working_dir);
    auto argv = platform::shell_command(*substituted);
    auto child = co_await platform::run_child(std::move(argv), std::move(dir), kOutputLimit);
    if (!child) co_return Err("Failed to run command: " + child.error());

    platform::ChildResult& r = *child;
    if (r.truncated) {
        // Only a stream that reached the limit was cut.
        if (r.out.size() >= kOutputLimit) drop_partial_secret(r.out, secrets);
        if (r.err.size() >= kOutputLimit) drop_partial_secret(r.err, secrets);
    }
    std::string output = to_utf8_lossy(std::move(r.out));
    std::string err = to_utf8_lossy(std::move(r.err));
    if (!err.empty()) {
        output += "\n[stderr]\n";
        output += err;
    }
    RunResult result;
    result.exit_code = r.exit_code;
    result.output = redact_output(std::move(output), secrets);
    if (r.truncated) result.output += truncation_marker();
    co_return result;
}

}  // namespace qavix::runner
