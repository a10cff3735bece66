/*
 * Checks secret names against allow-lists and finds the names a text asks for. A text is scanned
 * for placeholders, their names are gathered without repeats, and first_refused then holds those
 * names against a list. Two lists are narrowed to what both permit by intersect. A missing list
 * and an empty one differ: the missing one leaves its partner unchanged, the empty one allows
 * nothing.
 */
#include "protocol/allow_list.hpp"

#include <algorithm>

namespace qavix::protocol {

namespace {

// substr stops at the end of the text, so a text shorter than the prefix compares unequal. An
// empty prefix matches every name.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

void add_once(std::vector<std::string>& to, std::string_view item) {
    if (std::find(to.begin(), to.end(), item) == to.end()) to.emplace_back(item);
}

}  // namespace

bool AllowList::allows(std::string_view name) const {
    if (std::find(names.begin(), names.end(), name) != names.end()) return true;
    return std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) { return starts_with(name, p); });
}

AllowList AllowList::intersect(const AllowList& other) const {
    AllowList both;
    for (const auto& n : names) {
        if (other.allows(n)) add_once(both.names, n);
    }
    // The second pass finds names that this list allows by prefix alone. With A and DEV_* here and
    // A and DEV_X there, the first pass adds A, and this one skips A and adds DEV_X.
    for (const auto& n : other.names) {
        if (allows(n)) add_once(both.names, n);
    }
    // A name with both prefixes starts with the longer one, which must
    // itself start with the shorter.
    for (const auto& a : prefixes) {
        for (const auto& b : other.prefixes) {
            // DEV_ and DEV_DB_ leave DEV_DB_, equal prefixes are kept once through this branch,
            // and unrelated ones add nothing.
            if (starts_with(a, b)) add_once(both.prefixes, a);
            else if (starts_with(b, a)) add_once(both.prefixes, b);
        }
    }
    return both;
}

std::string AllowList::describe() const {
    std::string out;
    auto add = [&](std::string_view item, bool prefix) {
        if (!out.empty()) out += ", ";
        out += item;
        if (prefix) out += '*';
    };
    for (const auto& n : names) add(n, false);
    for (const auto& p : prefixes) add(p, true);
    return out.empty() ? "no secret" : out;
}

std::optional<AllowList> allow_list_of(const std::optional<std::vector<std::string>>& names,
                                       const std::optional<std::vector<std::string>>& prefixes) {
    // A member that is given but empty still makes a list, one that refuses every name.
    if (!names && !prefixes) return std::nullopt;
    return AllowList{names.value_or(std::vector<std::string>{}), prefixes.value_or(std::vector<std::string>{})};
}

std::optional<AllowList> intersect(const std::optional<AllowList>& a, const std::optional<AllowList>& b) {
    if (!a) return b;
    if (!b) return a;
    return a->intersect(*b);
}

std::vector<Placeholder> find_placeholders(std::string_view text, Placeholders kinds) {
    constexpr std::string_view kEnv = "$env[";
    constexpr std::string_view kFile = "$file[";
    const bool files = kinds == Placeholders::ValuesAndFiles;
    std::vector<Placeholder> found;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t at = text.find('$', pos);
        if (at == std::string_view::npos) break;
        const std::string_view rest = text.substr(at);
        const bool is_file = files && rest.substr(0, kFile.size()) == kFile;
        if (!is_file && rest.substr(0, kEnv.size()) != kEnv) {
            // Going on one byte later, not past the whole opening, still finds the placeholder in
            // "$$env[A]".
            pos = at + 1;
            continue;
        }
        const std::size_t name_begin = at + (is_file ? kFile.size() : kEnv.size());
        const std::size_t close = text.find(']', name_begin);
        if (close == std::string_view::npos) break;  // no later opening can close either
        if (close == name_begin) {                   // "$env[]" names nothing
            pos = at + 1;
            continue;
        }
        // In "x$env[A]y" this gives begin 1, end 8 and name A. The name points into `text`, which
        // must outlive the result.
        found.push_back({at, close + 1, text.substr(name_begin, close - name_begin), is_file});
        pos = close + 1;
    }
    return found;
}

std::vector<std::string> placeholder_names(std::string_view text, Placeholders kinds) {
    std::vector<std::string> names;
    for (const auto& p : find_placeholders(text, kinds)) add_once(names, p.name);
    return names;
}

std::optional<std::string> first_refused(const AllowList& allow, const std::vector<std::string>& names) {
    for (const auto& n : names) {
        if (!allow.allows(n)) return n;
    }
    return std::nullopt;
}

}  // namespace qavix::protocol
