// An allow-list: the secret names a caller may use, given exactly or by
// prefix. A request carries one in its `allow` and `allow_prefixes`
// members; a caller the daemon started under one is held to it as well.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qavix::protocol {

struct AllowList {
    std::vector<std::string> names;
    std::vector<std::string> prefixes;

    bool allows(std::string_view name) const;
    // The names both lists allow, itself an allow-list.
    AllowList intersect(const AllowList& other) const;
    // "A, B, DEV_*": for messages.
    std::string describe() const;
};

// The allow-list of a request's members, nullopt when neither is given.
std::optional<AllowList> allow_list_of(const std::optional<std::vector<std::string>>& names,
                                       const std::optional<std::vector<std::string>>& prefixes);

// Both, when both are there.
std::optional<AllowList> intersect(const std::optional<AllowList>& a, const std::optional<AllowList>& b);

// A $env[NAME] placeholder (the value), or in a command a $file[NAME] one
// (the path of a file holding the value): the bytes [begin, end) of the
// text, and NAME, one or more characters other than ']'.
struct Placeholder {
    std::size_t begin;  // at '$'
    std::size_t end;    // one past ']'
    std::string_view name;
    bool file = false;  // $file[NAME]
};
// Which placeholders a text may hold: a command's take both kinds, the
// texts that become a value (a variable, a template) only $env[NAME].
enum class Placeholders { Values, ValuesAndFiles };
// The placeholders of `text`, left to right, none overlapping another.
std::vector<Placeholder> find_placeholders(std::string_view text, Placeholders kinds = Placeholders::Values);

// The names of the placeholders in `text`, in order, each once.
std::vector<std::string> placeholder_names(std::string_view text, Placeholders kinds = Placeholders::Values);

// The first of `names` that `allow` refuses, when there is one.
std::optional<std::string> first_refused(const AllowList& allow, const std::vector<std::string>& names);

}  // namespace qavix::protocol
