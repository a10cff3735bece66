// How a parameter type describes itself: one entry per member, giving its
// wire name and the member, in the order the decoder reports them. The
// decoder, the encoder and the checks below all read this one description.
//
//   struct RevealParams {
//       std::string name;
//       static constexpr auto fields() { return std::tuple{field("name", &RevealParams::name)}; }
//   };
//
// A std::optional member may be left out of a request and is written only
// when it holds a value; `may_be_left_out` marks a plain member that may be
// left out too (it keeps its default) and is always written.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>

#include <boost/pfr/core.hpp>

namespace qavix::protocol {

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

template <class Owner, class Member>
struct Field {
    using member_type = Member;
    std::string_view name;
    Member Owner::*member;
    bool optional;
};

template <class Owner, class Member>
constexpr Field<Owner, Member> field(std::string_view name, Member Owner::*member) {
    return {name, member, kIsOptional<Member>};
}

template <class Owner, class Member>
constexpr Field<Owner, Member> may_be_left_out(std::string_view name, Member Owner::*member) {
    return {name, member, true};
}

template <class P>
inline constexpr std::size_t kFieldCount = std::tuple_size_v<decltype(P::fields())>;

template <class P>
inline constexpr auto kFields = P::fields();

namespace fields_detail {

template <class P, std::size_t I>
using MemberType = typename std::remove_cvref_t<decltype(std::get<I>(kFields<P>))>::member_type;

// Entries A and B name the same member or the same wire name.
template <class P, std::size_t A, std::size_t B>
consteval bool clash() {
    const auto& a = std::get<A>(kFields<P>);
    const auto& b = std::get<B>(kFields<P>);
    if (a.name == b.name) return true;
    if constexpr (std::is_same_v<decltype(a.member), decltype(b.member)>) return a.member == b.member;
    return false;
}

template <class P, std::size_t... I>
consteval bool describes(std::index_sequence<I...>) {
    const bool in_order = (std::is_same_v<MemberType<P, I>, boost::pfr::tuple_element_t<I, P>> && ...);
    bool clashes = false;
    auto row = [&]<std::size_t A>() { clashes = clashes || ((A < I && clash<P, A, I>()) || ...); };
    (row.template operator()<I>(), ...);
    (void)row;  // a type without members has no rows
    return in_order && !clashes;
}

}  // namespace fields_detail

// Every member of P is described once, in the order it is declared.
template <class P>
consteval bool describes_every_member() {
    if constexpr (kFieldCount<P> != boost::pfr::tuple_size_v<P>) {
        return false;
    } else {
        return fields_detail::describes<P>(std::make_index_sequence<kFieldCount<P>>{});
    }
}

}  // namespace qavix::protocol
