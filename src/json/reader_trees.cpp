// Whole values: read into a tree (Value, or Content to be decoded later) by
// one walk over the grammar, or skipped after checking their syntax.
#include <unordered_map>
#include <utility>

#include "json/reader.hpp"
#include "json/reader_internal.hpp"

namespace qavix::json {

using detail::is_digit;
using detail::npos;

// How read_tree fills a tree of each kind. An Array / Object builder hands out
// the place of the next element or member, is told when it was read whole
// (commit), and completes the tree after the closing bracket (finish).
template <>
struct Reader::Builder<Value> {
    // Each Value setter assigns a whole new Value, so whatever the target held before is replaced
    // and needs no reset first.
    static void null(Value& out) { out = Value(); }
    static void boolean(Value& out, bool b) { out = Value(b); }
    // The text is copied here, because the view may point into scratch space that the reader uses
    // again for the next string.
    static void string(Value& out, std::string_view s) { out = Value(std::string(s)); }
    // The literal text goes unused: a number flagged big is kept as its double, unlike in the
    // Content builder below.
    static void number(Value& out, const Number& n, std::string_view) {
        switch (n.kind) {
            case Number::Kind::UInt: out = Value(n.u); break;
            case Number::Kind::Int: out = Value(n.i); break;
            case Number::Kind::Float: out = Value(n.f); break;
        }
    }

    // Elements gather in the builder itself and move into the target only in finish. The reference
    // from next() lasts until the next call grows the vector, which is long enough because
    // read_tree fills one element before asking for another.
    struct List {
        explicit List(Value&) {}
        Value& next() { return items.emplace_back(); }
        void commit() {}
        void finish(Value& out) { out = Value(std::move(items)); }
        Array items;
    };

    // A member's value is read into a holding slot instead of its final place, since commit has
    // yet to decide whether it is appended or replaces an earlier one.
    struct Members {
        explicit Members(Value&) {}
        Value& next(std::string_view key) {
            // The name needs its own copy: reading the value may overwrite the scratch space
            // behind the key.
            name.assign(key);
            value = Value();
            return value;
        }
        // A repeated member keeps its first place and takes the later value.
        void commit() {
            // Position of an earlier member with this name, or npos for a new one. With
            // {"a":1,"b":2,"a":3} the third commit finds position 0, so the result is a=3, b=2.
            std::size_t at = npos;
            // Below 16 members a linear scan does the lookup and no hash table is built.
            if (members.size() < 16) {
                for (std::size_t k = 0; k < members.size(); ++k) {
                    if (members[k].first == name) {
                        at = k;
                        break;
                    }
                }
            } else {
                // The index is built once, by the first commit that finds 16 members already
                // stored, and covers positions 0 to 15. Line by line additions below then keep it
                // complete.
                if (index.empty()) {
                    for (std::size_t k = 0; k < members.size(); ++k) index.emplace(members[k].first, k);
                }
                auto it = index.find(name);
                if (it != index.end()) at = it->second;
            }
            if (at != npos) {
                members[at].second = std::move(value);
            } else {
                // Must run before the append: the name is still intact, and the current size is
                // the position the new member will get. The 17th distinct member is indexed as 16.
                // An empty index means the object is still small and needs no entry.
                if (!index.empty()) index.emplace(name, members.size());
                members.emplace_back(std::move(name), std::move(value));
            }
        }
        void finish(Value& out) { out = Value(std::move(members)); }
        Object members;
        std::unordered_map<std::string, std::size_t> index;  // used for large objects only
        std::string name;
        Value value;
    };
};

template <>
struct Reader::Builder<Content> {
    // Leaves the node as it is. This relies on each node arriving freshly constructed, either from
    // the reset in read_content or from emplace_back in the builders below.
    static void null(Content&) {}
    static void boolean(Content& out, bool b) {
        out.kind = Content::Kind::Bool;
        out.b = b;
    }
    static void string(Content& out, std::string_view s) {
        out.kind = Content::Kind::String;
        out.text = Secret(s);
    }
    static void number(Content& out, const Number& n, std::string_view literal) {
        switch (n.kind) {
            case Number::Kind::UInt:
                out.kind = Content::Kind::UInt;
                out.u = n.u;
                break;
            case Number::Kind::Int:
                out.kind = Content::Kind::Int;
                out.i = n.i;
                break;
            case Number::Kind::Float:
                // A number flagged big keeps its literal text instead of a double, so none of its
                // digits is lost before it is decoded.
                if (n.big) {
                    out.kind = Content::Kind::BigInt;
                    out.text = Secret(literal);
                } else {
                    out.kind = Content::Kind::Float;
                    out.f = n.f;
                }
                break;
        }
    }

    // Unlike the Value builder, this one fills the target in place, so finish has nothing to do
    // and a failed read leaves the elements read so far in it. The held reference stays good
    // because the parent's vector does not grow while a child is being read.
    struct List {
        explicit List(Content& out) : out(out) { out.kind = Content::Kind::Array; }
        Content& next() { return out.items.emplace_back(); }
        void commit() {}
        void finish(Content&) {}
        Content& out;
    };

    // Keys and items are parallel vectors: keys[k] names items[k], so both must grow together.
    // Repeated names are all kept, in input order, and nothing is merged here.
    struct Members {
        explicit Members(Content& out) : out(out) { out.kind = Content::Kind::Object; }
        Content& next(std::string_view key) {
            out.keys.emplace_back(key);
            return out.items.emplace_back();
        }
        void commit() {}
        void finish(Content&) {}
        Content& out;
    };
};

// Recurses once per nesting level, with enter() and leave() bounding the depth. The first
// character that is not whitespace selects the branch, and the builder for Tree does all the
// storing, so both kinds of tree share one grammar.
template <class Tree>
bool Reader::read_tree(Tree& out) {
    using B = Builder<Tree>;
    const int c = peek_ws();
    if (c < 0) return fail_peek("EOF while parsing a value");
    switch (c) {
        case 'n':
            eat();
            // The first letter is already eaten, so only the rest of the word is matched.
            if (!parse_ident("ull")) return false;
            B::null(out);
            return true;
        case 't':
        case 'f':
            eat();
            if (!parse_ident(c == 't' ? "rue" : "alse")) return false;
            B::boolean(out, c == 't');
            return true;
        case '"': {
            eat();
            std::string_view sv;
            if (!parse_str(sv)) return false;
            B::string(out, sv);
            return true;
        }
        case '[': {
            // Depth is claimed before the bracket is eaten. When enter() refuses, the function
            // returns without a matching leave().
            if (!enter()) return false;
            eat();
            typename B::List list(out);
            bool ok = true;
            bool first = true;
            for (;;) {
                bool has = false;
                // Success with has still false means the array has no further element, which is
                // different from a failed read.
                if (!next_element(first, has)) {
                    ok = false;
                    break;
                }
                if (!has) break;
                if (!read_tree(list.next())) {
                    ok = false;
                    break;
                }
                list.commit();
            }
            // Failures inside the loop break out instead of returning, so that leave() balances
            // enter() on every path through here.
            leave();
            if (!close_array(ok)) return false;
            // Comes after close_array, so a Value target is assigned only once the closing bracket
            // was accepted.
            list.finish(out);
            return true;
        }
        case '{': {
            if (!enter()) return false;
            eat();
            typename B::Members members(out);
            bool ok = true;
            bool first = true;
            for (;;) {
                std::string_view key;
                bool has = false;
                if (!next_key(first, key, has)) {
                    ok = false;
                    break;
                }
                if (!has) break;
                // The key lives in the reader's scratch space: taken before the colon.
                Tree& slot = members.next(key);
                // When the colon or the value fails, commit is skipped and a Value object never
                // takes in the half-read member.
                if (!colon() || !read_tree(slot)) {
                    ok = false;
                    break;
                }
                members.commit();
            }
            leave();
            if (!close_object(ok)) return false;
            members.finish(out);
            return true;
        }
        default: break;
    }
    Number n;
    if (c == '-') {
        // Taken before the minus sign is eaten, so that the literal includes it: for -12 the
        // number begins at the sign, not at the 1.
        const std::size_t begin = i_;
        eat();
        if (!parse_number(false, begin, n)) return false;
    } else if (is_digit(c)) {
        // The digit is not eaten here; parse_number starts on it.
        if (!parse_number(true, i_, n)) return false;
    } else {
        return fail_peek("expected value");
    }
    B::number(out, n, s_.substr(n.begin, n.end - n.begin));
    return true;
}

// A failed read leaves the old value of out in place, since the Value builder assigns only after
// the whole value was read.
bool Reader::read_value(Value& out) { return read_tree(out); }

bool Reader::read_content(Content& out) {
    // Needed for a reused target: the Content builder appends to the existing items and keys, and
    // a null changes nothing.
    out = Content{};
    return read_tree(out);
}

// Skipping keeps its own stack of open brackets, so any nesting is walked
// without recursion; nesting beyond the limit is reported (at the bracket
// that crossed it) only once the value proved well-formed.
bool Reader::skip_value() {
    // The stack is a member that outlives the call, and an earlier skip that failed may have left
    // brackets on it.
    skip_stack_.clear();
    std::size_t too_deep_at = npos;
    // The innermost open bracket is held here, outside the stack; 0 means that no bracket is open.
    // The outer loop reads the start of one value per pass, and the inner loop handles the commas
    // and closing brackets after it.
    char enclosing = 0;
    for (;;) {
        int c = peek_ws();
        if (c < 0) return fail_peek("EOF while parsing a value");
        char frame = 0;
        switch (c) {
            case 'n':
                eat();
                if (!parse_ident("ull")) return false;
                break;
            case 't':
                eat();
                if (!parse_ident("rue")) return false;
                break;
            case 'f':
                eat();
                if (!parse_ident("alse")) return false;
                break;
            case '-':
                // Eating the sign lets ignore_number start at the first digit, as it does for
                // numbers without a sign.
                eat();
                if (!ignore_number()) return false;
                break;
            case '"':
                eat();
                if (!ignore_str()) return false;
                break;
            case '[':
            case '{':
                if (enclosing) skip_stack_.push_back(enclosing);
                enclosing = 0;
                // After the push the stack holds all outer brackets, so its size plus one is the
                // depth of the new one. With depth_left_ at 3, the third bracket of [[[ gives 2 +
                // 1 >= 3 and is marked. Only the first crossing is recorded.
                if (too_deep_at == npos && static_cast<long>(skip_stack_.size()) + 1 >= depth_left_) {
                    too_deep_at = i_ + 1 < s_.size() ? i_ + 1 : s_.size();
                }
                eat();
                frame = static_cast<char>(c);
                break;
            default:
                if (is_digit(c)) {
                    if (!ignore_number()) return false;
                    break;
                }
                return fail_peek("expected value");
        }

        bool accept_comma;
        if (frame) {
            // A bracket was just opened, so a first element or the closing bracket may follow, but
            // no comma.
            accept_comma = false;
        } else if (enclosing) {
            accept_comma = true;
            frame = enclosing;
            enclosing = 0;
        } else if (!skip_stack_.empty()) {
            accept_comma = true;
            frame = skip_stack_.back();
            skip_stack_.pop_back();
        } else {
            // A scalar outside any bracket is the whole value.
            break;
        }

        bool done = false;
        for (;;) {
            c = peek_ws();
            // After a comma the matching closing bracket is no longer looked for, so [1,] fails
            // with "expected value" and {"a":1,} with "key must be a string".
            if (c == ',' && accept_comma) {
                eat();
                break;
            }
            const bool closes = (c == ']' && frame == '[') || (c == '}' && frame == '{');
            if (!closes) {
                if (c < 0) return fail_peek(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
                // After a complete element only a comma or the matching bracket will do, so [1}
                // fails here. Right after an opening bracket, anything else is taken as the start
                // of the first element.
                if (accept_comma) return fail_peek(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
                break;
            }
            eat();
            if (skip_stack_.empty()) {
                done = true;
                break;
            }
            // A closed container is itself a complete element of its parent, so the loop goes on
            // in the parent, where a comma or another closing bracket may follow. This is how the
            // end of [[1]] is consumed without starting a new value.
            frame = skip_stack_.back();
            skip_stack_.pop_back();
            accept_comma = true;
        }
        if (done) break;

        // Key and colon are consumed here, so the outer loop finds itself at the start of a value
        // in arrays and objects alike.
        if (frame == '{') {
            c = peek_ws();
            if (c == '"') {
                eat();
            } else if (c >= 0) {
                return fail_peek("key must be a string");
            } else {
                return fail_peek("EOF while parsing an object");
            }
            if (!ignore_str()) return false;
            c = peek_ws();
            if (c == ':') {
                eat();
            } else if (c >= 0) {
                return fail_peek("expected `:`");
            } else {
                return fail_peek("EOF while parsing an object");
            }
        }
        enclosing = frame;
    }
    if (too_deep_at != npos) return err_at(too_deep_at, "recursion limit exceeded");
    return true;
}

}  // namespace qavix::json
