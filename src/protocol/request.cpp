// Request decoding. The envelope is {"method": name, "params": {...}} with the
// two members in either order (params held back until the method is known),
// or the array form [name, params]. Messages and positions are the reader's.
#include "protocol/request.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <type_traits>
#include <tuple>
#include <utility>

#include "json/reader.hpp"
#include "platform/crypto.hpp"

namespace qavix::protocol {

namespace {

using json::Content;
using json::Reader;
using json::StructSpec;

// The columns of a method's row that decoding and encoding use. The handler and the gate are
// dropped, so the names in those columns need not be declared here.
struct MethodInfo {
    std::string_view wire;
    std::string_view variant;
    MethodFlags flags;
    bool unit;             // no parameters
    bool params_optional;  // every member may be left out, and so may `params`
};

// Whether every member of P may be left out of a request.
template <class P>
constexpr bool every_field_optional() {
    // For a type without members the fold over nothing is true, so unit methods count as optional
    // too. That is why read_envelope_object asks for `unit` first.
    return std::apply([](const auto&... f) { return (f.optional && ...); }, kFields<P>);
}

#define QAVIX_METHOD_INFO(E, name, handler, flags, gate, ...)                                        \
    MethodInfo{#name, #E, static_cast<MethodFlags>(flags),                                            \
               std::is_same_v<ParamsOf<__VA_ARGS__>::type, NoParams>,                                 \
               every_field_optional<ParamsOf<__VA_ARGS__>::type>()},
// Indexed by the value of Method: info() and method_from_wire() cast between the two, so the rows
// and the enumerators must keep the same order.
constexpr std::array<MethodInfo, kMethodCount> kMethods = {{QAVIX_METHODS(QAVIX_METHOD_INFO)}};
#undef QAVIX_METHOD_INFO

// The names an unknown method is told about: the original set, whose message
// clients already match; rows added after it are accepted but not listed.
constexpr int kListedMethodCount = 32;
static_assert(kListedMethodCount <= kMethodCount);
// Takes the first 32 rows, store to cleanup_encrypted. A new row placed among them would change
// the list in the message, so it belongs further down the table.
constexpr std::array<std::string_view, kListedMethodCount> kWireNames = [] {
    std::array<std::string_view, kListedMethodCount> names{};
    for (int i = 0; i < kListedMethodCount; ++i) names[i] = kMethods[i].wire;
    return names;
}();

const MethodInfo& info(Method m) { return kMethods[static_cast<std::size_t>(m)]; }

// "unit variant Request::Status" / "struct variant Request::Reveal", made once.
const std::string& variant_expecting(Method m) {
    // A local static is filled on the first call, even when several threads arrive together, and
    // lives on, so the reference stays good.
    static const std::array<std::string, kMethodCount> texts = [] {
        std::array<std::string, kMethodCount> t;
        for (int i = 0; i < kMethodCount; ++i) {
            t[i] = std::string(kMethods[i].unit ? "unit" : "struct") + " variant Request::" +
                   std::string(kMethods[i].variant);
        }
        return t;
    }();
    return texts[static_cast<std::size_t>(m)];
}

// ---- Where parameter values come from: the text itself, or a `params`
// value that was held back because it came before `method`. Both give the
// same messages; held-back values get their position from the envelope.

struct StreamAccess {
    Reader& r;

    template <class F>
    bool structure(const StructSpec& layout, F&& read_field) { return r.read_struct(layout, read_field); }
    bool unit(std::string_view expected) { return r.read_unit(expected); }
    bool string(std::string& out) { return r.read_string(out); }
    bool u64(std::uint64_t& out) { return r.read_u64(out); }
    bool u32(std::uint32_t& out) { return r.read_u32(out); }
    bool boolean(bool& out) { return r.read_bool(out); }
    bool opt_string(std::optional<std::string>& out) { return r.read_optional_string(out); }
    bool secret(Secret& out) {
        std::string text;
        if (!r.read_string(text)) return false;
        out = Secret::take(text);
        return true;
    }
    bool opt_u64(std::optional<std::uint64_t>& out) { return r.read_optional_u64(out); }
    bool opt_strings(std::optional<std::vector<std::string>>& out) { return r.read_optional_string_list(out); }
    bool strings(std::vector<std::string>& out) {
        std::optional<std::vector<std::string>> list;
        if (!r.read_optional_string_list(list)) return false;
        // The optional reader takes null for "no list". A plain list has no such state, so null is
        // refused here, as ContentAccess::strings refuses it.
        if (!list) return r.fail(Reader::invalid_type_msg("null", "a sequence"));
        out = std::move(*list);
        return true;
    }
    bool string_map(SecretMap& out) { return r.read_string_map(out); }
    bool opt_string_map(std::optional<SecretMap>& out) { return r.read_optional_string_map(out); }
};

// Reads from a value already parsed. `cur` is the value the next read looks at: structure() points
// it at each member in turn and then back at the object, so the read functions need no argument
// for it.
struct ContentAccess {
    Reader& r;  // collects the error
    const Content* cur;

    bool invalid(std::string_view expected) {
        return r.fail(Reader::invalid_type_msg(json::describe(*cur), expected));
    }

    template <class F>
    bool structure(const StructSpec& layout, F&& read_field) {
        // Parameters must be an object here too, matching allow_array=false in the layout that
        // read_fields builds.
        if (cur->kind == Content::Kind::Array) return r.fail(Reader::invalid_type_msg("sequence", layout.expecting));
        if (cur->kind != Content::Kind::Object) return invalid(layout.expecting);
        const Content* object = cur;
        // One bit per field of the layout, in layout order. This relies on the limit of 64 members
        // that read_fields asserts.
        std::uint64_t seen = 0;
        for (std::size_t k = 0; k < object->keys.size(); ++k) {
            std::size_t idx = layout.fields.size();
            for (std::size_t f = 0; f < layout.fields.size(); ++f) {
                if (layout.fields[f] == object->keys[k]) idx = f;
            }
            // A member the layout does not know is skipped without an error, however often it
            // occurs.
            if (idx == layout.fields.size()) continue;
            const std::uint64_t bit = std::uint64_t{1} << idx;
            if (seen & bit) return r.fail("duplicate field `" + std::string(layout.fields[idx]) + "`");
            seen |= bit;
            cur = &object->items[k];
            const bool ok = read_field(idx);
            // Put back before the result is looked at, so that `cur` is the object again on
            // failure as well.
            cur = object;
            if (!ok) return false;
        }
        // The first missing field in declaration order is the one reported, wherever the others
        // stood in the object. Fields whose bit is set in `optional` are passed over.
        for (std::size_t f = 0; f < layout.fields.size(); ++f) {
            const std::uint64_t bit = std::uint64_t{1} << f;
            if (!(seen & bit) && !(layout.optional & bit)) {
                return r.fail("missing field `" + std::string(layout.fields[f]) + "`");
            }
        }
        return true;
    }
    bool unit(std::string_view expected) { return cur->kind == Content::Kind::Null || invalid(expected); }
    bool string(std::string& out) {
        if (cur->kind != Content::Kind::String) return invalid("a string");
        out = cur->text.str();
        return true;
    }
    // A whole number outside the range is a wrong value, anything else a wrong type. For a u32,
    // 4294967296 is a UInt above `max` and falls through to the value error, as a negative number
    // does, while "5" in quotes gets the type error.
    bool integer(std::uint64_t max, std::string_view expected, std::uint64_t& out) {
        switch (cur->kind) {
            case Content::Kind::UInt:
                if (cur->u <= max) {
                    out = cur->u;
                    return true;
                }
                [[fallthrough]];
            case Content::Kind::Int:
            case Content::Kind::BigInt:
                return r.fail(Reader::invalid_value_msg(json::describe(*cur), expected));
            default: return invalid(expected);
        }
    }
    bool u64(std::uint64_t& out) { return integer(UINT64_MAX, "u64", out); }
    bool u32(std::uint32_t& out) {
        std::uint64_t v = 0;
        if (!integer(UINT32_MAX, "u32", v)) return false;
        out = static_cast<std::uint32_t>(v);
        return true;
    }
    bool boolean(bool& out) {
        if (cur->kind != Content::Kind::Bool) return invalid("a boolean");
        out = cur->b;
        return true;
    }
    bool opt_string(std::optional<std::string>& out) {
        // Null counts as left out: `out` is not touched, and in the freshly made parameters it is
        // still empty.
        if (cur->kind == Content::Kind::Null) return true;
        std::string s;
        if (!string(s)) return false;
        out = std::move(s);
        return true;
    }
    bool secret(Secret& out) {
        if (cur->kind != Content::Kind::String) return invalid("a string");
        // Assigned as a Secret directly, without a plain string in between.
        out = cur->text;
        return true;
    }
    bool opt_u64(std::optional<std::uint64_t>& out) {
        if (cur->kind == Content::Kind::Null) return true;
        std::uint64_t v = 0;
        if (!u64(v)) return false;
        out = v;
        return true;
    }
    bool opt_strings(std::optional<std::vector<std::string>>& out) {
        if (cur->kind == Content::Kind::Null) return true;
        if (cur->kind != Content::Kind::Array) return invalid("a sequence");
        // Filled aside, so a wrong item in the middle leaves `out` as it was.
        std::vector<std::string> list;
        for (const Content& item : cur->items) {
            if (item.kind != Content::Kind::String) {
                return r.fail(Reader::invalid_type_msg(json::describe(item), "a string"));
            }
            list.push_back(item.text.str());
        }
        out = std::move(list);
        return true;
    }
    bool strings(std::vector<std::string>& out) {
        // Has to come first: opt_strings() succeeds on null without making a list, and the
        // dereference below would then read an empty optional.
        if (cur->kind == Content::Kind::Null) return invalid("a sequence");
        std::optional<std::vector<std::string>> list;
        if (!opt_strings(list)) return false;
        out = std::move(*list);
        return true;
    }
    bool string_map(SecretMap& out) {
        if (cur->kind != Content::Kind::Object) return invalid("a map");
        // Entries are written straight into `out`, so a failure can leave it partly filled.
        // opt_string_map() avoids that by reading into a map of its own.
        out.clear();
        for (std::size_t k = 0; k < cur->keys.size(); ++k) {
            const Content& v = cur->items[k];
            if (v.kind != Content::Kind::String) {
                return r.fail(Reader::invalid_type_msg(json::describe(v), "a string"));
            }
            // When a name occurs twice, the later value replaces the earlier one.
            out.insert_or_assign(cur->keys[k], v.text);
        }
        return true;
    }
    bool opt_string_map(std::optional<SecretMap>& out) {
        if (cur->kind == Content::Kind::Null) return true;
        SecretMap m;
        if (!string_map(m)) return false;
        out = std::move(m);
        return true;
    }
};

// One member's value, by its type.
template <class Access> bool read_member(Access& a, std::string& v) { return a.string(v); }
// The declared type of the member picks the overload. A parameter type with a new kind of member
// needs one here, a matching read in both access types and a value() in LineWriter.
template <class Access> bool read_member(Access& a, Secret& v) { return a.secret(v); }
template <class Access> bool read_member(Access& a, SecretMap& v) { return a.string_map(v); }
template <class Access> bool read_member(Access& a, std::optional<SecretMap>& v) { return a.opt_string_map(v); }
template <class Access> bool read_member(Access& a, std::uint64_t& v) { return a.u64(v); }
template <class Access> bool read_member(Access& a, std::uint32_t& v) { return a.u32(v); }
template <class Access> bool read_member(Access& a, bool& v) { return a.boolean(v); }
template <class Access> bool read_member(Access& a, std::vector<std::string>& v) { return a.strings(v); }
template <class Access> bool read_member(Access& a, std::optional<std::string>& v) { return a.opt_string(v); }
template <class Access> bool read_member(Access& a, std::optional<std::uint64_t>& v) { return a.opt_u64(v); }
template <class Access> bool read_member(Access& a, std::optional<std::vector<std::string>>& v) {
    return a.opt_strings(v);
}

// The record layout the reader checks a parameter type against.
template <class P>
struct Layout {
    static constexpr auto names = std::apply(
        [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.name...}; }, kFields<P>);
    // Bit i stands for entry i of fields(). With a required member followed by two optional ones,
    // `bit` runs through 1, 2 and 4 and the mask becomes 6.
    static constexpr std::uint64_t optional = [] {
        std::uint64_t mask = 0;
        std::uint64_t bit = 1;
        std::apply([&](const auto&... f) { ((mask |= f.optional ? bit : 0, bit <<= 1), ...); }, kFields<P>);
        return mask;
    }();
};

// The members of a parameter type, read from `a` (the record's layout named
// by `expecting`); a type without members is a unit.
template <class Access, class P>
bool read_fields(Access& a, const std::string& expecting, P& p) {
    static_assert(describes_every_member<P>(), "fields() must describe every member once, in declaration order");
    // The masks are 64 bits wide, and a shift by 64 or more would be undefined.
    static_assert(kFieldCount<P> <= 64, "the reader tracks at most 64 members");
    if constexpr (kFieldCount<P> == 0) {
        return a.unit(expecting);
    } else {
        const StructSpec layout{expecting, Layout<P>::names, Layout<P>::optional, /*allow_array=*/false};
        // The reader knows the member by a run-time index, but std::get needs a constant. The fold
        // compares `i` with each constant and reads at the match. The `true` after the comma ends
        // the fold there even when the read failed; the outcome itself is kept in `ok`.
        return a.structure(layout, [&](std::size_t i) {
            return [&]<std::size_t... I>(std::index_sequence<I...>) {
                bool ok = false;
                (void)((i == I && (ok = read_member(a, p.*std::get<I>(kFields<P>).member), true)) || ...);
                return ok;
            }(std::make_index_sequence<kFieldCount<P>>{});
        });
    }
}

template <class P, class Access>
bool read_typed(Access& a, Method m, Params& out) {
    // Members left out of the request keep the defaults this object starts with.
    P p;
    const bool ok = read_fields(a, variant_expecting(m), p);
    // Stored on failure too, possibly half read, so callers must go by the returned flag.
    out = std::move(p);
    return ok;
}

// The parameters of method `m` from `a`.
template <class Access>
bool read_params(Access& a, Method m, Params& out) {
// Each row becomes one case that reads that method's own parameter type, so the alternative held
// by `out` matches `m`.
#define QAVIX_READ_PARAMS(E, name, handler, flags, gate, ...) \
    case Method::E: return read_typed<ParamsOf<__VA_ARGS__>::type>(a, m, out);
    switch (m) { QAVIX_METHODS(QAVIX_READ_PARAMS) }
#undef QAVIX_READ_PARAMS
    // Reached only with a value of Method that has no row.
    out = NoParams{};
    return true;
}

// The parameters of method `m` with every member left out.
Params empty_params(Method m) {
// Meant for methods whose members may all be left out: the braces give each member its default,
// and nothing checks here whether one was required.
#define QAVIX_EMPTY_PARAMS(E, name, handler, flags, gate, ...) \
    case Method::E: return ParamsOf<__VA_ARGS__>::type{};
    switch (m) { QAVIX_METHODS(QAVIX_EMPTY_PARAMS) }
#undef QAVIX_EMPTY_PARAMS
    return NoParams{};
}

// The method name (a variant identifier).
bool read_method(Reader& r, Method& out) {
    std::string_view name;
    if (!r.read_str(name, "variant identifier")) return false;
    // Looks through all rows, so a method missing from the list in the error message is still
    // accepted.
    const auto m = method_from_wire(name);
    if (!m) {
        r.fail(Reader::unknown_variant_msg(name, kWireNames));
        r.fix_position();
        return false;
    }
    out = *m;
    return true;
}

enum class Key { Method, Params };

// The next `method` or `params` member name, skipping any other member;
// has = false at the end of the object.
bool next_envelope_key(Reader& r, bool& first, Key& key, bool& has) {
    // `first` belongs to the caller and is passed on from call to call, as all calls walk the same
    // object. When a key is found its colon is still unread, so the caller must take that before
    // the value.
    for (;;) {
        std::string_view name;
        if (!r.next_key(first, name, has)) return false;
        if (!has) return true;
        if (name == "method") {
            key = Key::Method;
            return true;
        }
        if (name == "params") {
            key = Key::Params;
            return true;
        }
        // The value has to be consumed as well, or the next round would not start at a member
        // name.
        if (!r.colon() || !r.skip_value()) return false;
    }
}

bool no_more_envelope_keys(Reader& r, bool& first) {
    // Both members have been read by now, so meeting either again is a duplicate. Other names are
    // still skipped up to the end of the object.
    Key key = Key::Method;
    bool has = false;
    if (!next_envelope_key(r, first, key, has)) return false;
    if (has) return r.fail(key == Key::Method ? "duplicate field `method`" : "duplicate field `params`");
    return true;
}

bool read_envelope_object(Reader& r, Request& req) {
    bool first = true;
    Key key = Key::Method;
    bool has = false;
    if (!next_envelope_key(r, first, key, has)) return false;
    if (!has) return r.fail("missing field `method`");

    // The common order: the type of the parameters is known before they arrive, so they are read
    // straight from the text into it.
    if (key == Key::Method) {
        if (!r.colon() || !read_method(r, req.method)) return false;
        if (!next_envelope_key(r, first, key, has)) return false;
        if (!has) {
            // The object ended after `method`. {"method":"status"} is complete, since status has
            // no parameters; a method whose members are all optional gets its defaults; for the
            // rest, `params` is required.
            const MethodInfo& mi = info(req.method);
            if (mi.unit) {
                req.params = NoParams{};
                return true;
            }
            if (mi.params_optional) {
                req.params = empty_params(req.method);
                return true;
            }
            return r.fail("missing field `params`");
        }
        if (key == Key::Method) return r.fail("duplicate field `method`");
        StreamAccess a{r};
        if (!r.colon() || !read_params(a, req.method, req.params)) return false;
        return no_more_envelope_keys(r, first);
    }

    // `params` first: hold it until the method is known.
    Content params;
    // Broken JSON is reported here already, but a wrong type or a missing member inside `params`
    // comes to light only once the method is known.
    if (!r.colon() || !r.read_content(params)) return false;
    if (!next_envelope_key(r, first, key, has)) return false;
    if (!has) return r.fail("missing field `method`");
    if (key == Key::Params) return r.fail("duplicate field `params`");
    if (!r.colon() || !read_method(r, req.method)) return false;
    // Points at the local `params`, which therefore has to stay alive until read_params() is done.
    ContentAccess a{r, &params};
    if (!read_params(a, req.method, req.params)) return false;
    return no_more_envelope_keys(r, first);
}

// Both elements are required, also for a method without parameters: ["status"] fails with "invalid
// length 1", although the object form may leave `params` out.
bool read_envelope_array(Reader& r, Request& req) {
    bool first = true;
    bool has = false;
    if (!r.next_element(first, has)) return false;
    if (!has) return r.fail("invalid length 0, expected adjacently tagged enum Request");
    if (!read_method(r, req.method)) return false;
    if (!r.next_element(first, has)) return false;
    if (!has) return r.fail("invalid length 1, expected adjacently tagged enum Request");
    StreamAccess a{r};
    return read_params(a, req.method, req.params);
}

// Picks the form by the first character that is not white space. In both forms leave() runs
// whether or not the reading went well, to match the enter() before it, and the closing call is
// given the outcome.
bool read_request(Reader& r, Request& req) {
    const int c = r.peek_ws();
    if (c < 0) return r.fail_peek("EOF while parsing a value");
    if (c == '{') {
        if (!r.enter()) return false;
        r.eat();
        const bool ok = read_envelope_object(r, req);
        r.leave();
        return r.close_object(ok);
    }
    if (c == '[') {
        if (!r.enter()) return false;
        r.eat();
        const bool ok = read_envelope_array(r, req);
        r.leave();
        return r.close_array(ok);
    }
    return r.peek_invalid_type("adjacently tagged enum Request");
}

}  // namespace

std::string_view wire_name(Method m) { return info(m).wire; }

std::string_view variant_name(Method m) { return info(m).variant; }

MethodFlags method_flags(Method m) { return info(m).flags; }

// In table order; with the present rows that is status, list and run.
std::vector<std::string> default_remote_methods() {
    std::vector<std::string> out;
    for (const MethodInfo& mi : kMethods) {
        if (mi.flags & kRemote) out.emplace_back(mi.wire);
    }
    return out;
}

std::optional<Method> method_from_wire(std::string_view name) {
    // An exact match that minds upper and lower case. The index found is the value of the
    // enumerator.
    for (int i = 0; i < kMethodCount; ++i) {
        if (kMethods[i].wire == name) return static_cast<Method>(i);
    }
    return std::nullopt;
}

Result<Request> decode_request(std::string_view text) {
    Reader r(text);
    Request req;
    // finish() is asked only after a whole request was read, so an earlier error is the one
    // reported. A partly filled request is dropped on failure.
    if (!read_request(r, req) || !r.finish()) return Err(r.error_text());
    return req;
}

namespace {

// ---- The encoder: compact JSON written straight from the request into a
// wiping buffer, members in declaration order or in byte order of their names.

enum class Order { Declared, ByName };

// The positions of P's members in the order `order` writes them.
template <class P, Order order>
constexpr auto kFieldOrder = [] {
    constexpr auto& names = Layout<P>::names;
    std::array<std::size_t, names.size()> positions{};
    for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = i;
    // Only the positions are sorted, and fields() keeps its order. Members declared as "name",
    // "env" give 1, 0 here, so "env" is written first.
    if (order == Order::ByName) {
        std::sort(positions.begin(), positions.end(),
                  [&](std::size_t a, std::size_t b) { return names[a] < names[b]; });
    }
    return positions;
}();

// Values pass through `scratch` (escaped), which the caller wipes.
struct LineWriter {
    Secret& out;
    std::string& scratch;

    void quoted(std::string_view text) {
        // Cleared but not wiped between values: one buffer serves the whole request, and
        // write_request() wipes it at the end.
        scratch.clear();
        json::append_quoted(scratch, text);
        out.append(scratch);
    }
    void value(const std::string& v) { quoted(v); }
    void value(const Secret& v) { quoted(v.view()); }
    void value(std::uint64_t v) { out.append(std::to_string(v)); }
    void value(std::uint32_t v) { out.append(std::to_string(v)); }
    void value(bool v) { out.append(v ? "true" : "false"); }
    void value(const std::vector<std::string>& v) {
        out.push_back('[');
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i > 0) out.push_back(',');
            quoted(v[i]);
        }
        out.push_back(']');
    }
    void value(const SecretMap& m) {  // a std::map: already in byte order
        out.push_back('{');
        bool first = true;
        for (const auto& [name, v] : m) {
            if (!first) out.push_back(',');
            first = false;
            quoted(name);
            out.push_back(':');
            quoted(v.view());
        }
        out.push_back('}');
    }

    template <class T>
    static bool present(const T&) { return true; }
    // More specialised than the overload above, so it is chosen for an optional. A plain member is
    // thus written even when it still has its default.
    template <class T>
    static bool present(const std::optional<T>& v) { return v.has_value(); }
    template <class T>
    void member(bool& first, std::string_view name, const T& v) {
        if (!present(v)) return;
        // The brace comes with the first member that is really written, so leading members without
        // a value leave no stray comma, and with no member at all nothing is opened.
        out.push_back(first ? '{' : ',');
        first = false;
        quoted(name);
        out.push_back(':');
        // Decided at compile time, because a plain member has no `*` to apply.
        if constexpr (kIsOptional<T>) {
            value(*v);
        } else {
            value(v);
        }
    }

    // The members as an object; nothing, and false, when none is written.
    template <Order order, class P>
    bool params(const P& p) {
        bool first = true;
        for (const std::size_t i : kFieldOrder<P, order>) {
            // Turns the run-time position into a constant index as read_fields() does; the `true`
            // ends the fold after the one member is written.
            [&]<std::size_t... I>(std::index_sequence<I...>) {
                (void)((i == I && (member(first, std::get<I>(kFields<P>).name,
                                          p.*std::get<I>(kFields<P>).member),
                                   true)) ||
                       ...);
            }(std::make_index_sequence<kFieldCount<P>>{});
        }
        if (!first) out.push_back('}');
        return !first;
    }
};

// Writes the method, then its parameters if it takes any. The type written is the one `r.params`
// holds, which must be the one belonging to `r.method`; this is not checked here.
template <Order order>
void write_request(Secret& out, const Request& r, bool keep_empty_params) {
    std::string scratch;
    LineWriter w{out, scratch};
    out.append("{\"method\":");
    w.quoted(wire_name(r.method));
    if (!info(r.method).unit) {
        // Remembered so that the start of the `params` member can be taken back if no member
        // follows.
        const std::size_t before = out.size();
        out.append(",\"params\":");
        const bool any = std::visit([&](const auto& p) { return w.template params<order>(p); }, r.params);
        if (!any && keep_empty_params) out.append("{}");
        // Leaving `params` out can still be decoded: when nothing was written, every member was an
        // empty optional, and decoding such a method allows `params` to be absent.
        if (!any && !keep_empty_params) out.resize(before);
    }
    out.push_back('}');
    crypto::wipe(scratch);
}

}  // namespace

// Members go in byte order of their names, and parameters without any value are dropped. No line
// end is added here.
void append_request_line(Secret& out, const Request& r) { write_request<Order::ByName>(out, r, false); }

// Keeps the declared order and writes "params":{} when no member has a value. The text is built in
// a Secret, but the copy returned is a plain string, so wiping it is left to the caller.
std::string request_to_compact(const Request& r) {
    Secret out;
    write_request<Order::Declared>(out, r, true);
    return out.str();
}

}  // namespace qavix::protocol
