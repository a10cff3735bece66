// Numbers: integers stay exact while they fit 64 bits; everything else
// becomes a double built from a decimal significand and a power of ten.
#include <cmath>
#include <limits>

#include "json/reader.hpp"
#include "json/reader_internal.hpp"

namespace qavix::json {

using detail::backticked;
using detail::float_found;
using detail::integer_found;
using detail::is_digit;

namespace {

// Turns the numeric literal at the read position into a Number and narrows it to the integer type
// asked for. The typed readers go through read_integer_number, which settles the sign;
// parse_number then gathers a 64-bit significand and hands over to the fraction, exponent and
// scaling steps, which share the position i_. Malformed literals and values beyond a double are
// positioned where they fail, while a well-formed number of the wrong kind or size gets its
// position from the typed reader.
constexpr double kPow10[309] = {
    1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18,
    1e19, 1e20, 1e21, 1e22, 1e23, 1e24, 1e25, 1e26, 1e27, 1e28, 1e29, 1e30, 1e31, 1e32, 1e33, 1e34, 1e35,
    1e36, 1e37, 1e38, 1e39, 1e40, 1e41, 1e42, 1e43, 1e44, 1e45, 1e46, 1e47, 1e48, 1e49, 1e50, 1e51, 1e52,
    1e53, 1e54, 1e55, 1e56, 1e57, 1e58, 1e59, 1e60, 1e61, 1e62, 1e63, 1e64, 1e65, 1e66, 1e67, 1e68, 1e69,
    1e70, 1e71, 1e72, 1e73, 1e74, 1e75, 1e76, 1e77, 1e78, 1e79, 1e80, 1e81, 1e82, 1e83, 1e84, 1e85, 1e86,
    1e87, 1e88, 1e89, 1e90, 1e91, 1e92, 1e93, 1e94, 1e95, 1e96, 1e97, 1e98, 1e99, 1e100, 1e101, 1e102,
    1e103, 1e104, 1e105, 1e106, 1e107, 1e108, 1e109, 1e110, 1e111, 1e112, 1e113, 1e114, 1e115, 1e116, 1e117,
    1e118, 1e119, 1e120, 1e121, 1e122, 1e123, 1e124, 1e125, 1e126, 1e127, 1e128, 1e129, 1e130, 1e131, 1e132,
    1e133, 1e134, 1e135, 1e136, 1e137, 1e138, 1e139, 1e140, 1e141, 1e142, 1e143, 1e144, 1e145, 1e146, 1e147,
    1e148, 1e149, 1e150, 1e151, 1e152, 1e153, 1e154, 1e155, 1e156, 1e157, 1e158, 1e159, 1e160, 1e161, 1e162,
    1e163, 1e164, 1e165, 1e166, 1e167, 1e168, 1e169, 1e170, 1e171, 1e172, 1e173, 1e174, 1e175, 1e176, 1e177,
    1e178, 1e179, 1e180, 1e181, 1e182, 1e183, 1e184, 1e185, 1e186, 1e187, 1e188, 1e189, 1e190, 1e191, 1e192,
    1e193, 1e194, 1e195, 1e196, 1e197, 1e198, 1e199, 1e200, 1e201, 1e202, 1e203, 1e204, 1e205, 1e206, 1e207,
    1e208, 1e209, 1e210, 1e211, 1e212, 1e213, 1e214, 1e215, 1e216, 1e217, 1e218, 1e219, 1e220, 1e221, 1e222,
    1e223, 1e224, 1e225, 1e226, 1e227, 1e228, 1e229, 1e230, 1e231, 1e232, 1e233, 1e234, 1e235, 1e236, 1e237,
    1e238, 1e239, 1e240, 1e241, 1e242, 1e243, 1e244, 1e245, 1e246, 1e247, 1e248, 1e249, 1e250, 1e251, 1e252,
    1e253, 1e254, 1e255, 1e256, 1e257, 1e258, 1e259, 1e260, 1e261, 1e262, 1e263, 1e264, 1e265, 1e266, 1e267,
    1e268, 1e269, 1e270, 1e271, 1e272, 1e273, 1e274, 1e275, 1e276, 1e277, 1e278, 1e279, 1e280, 1e281, 1e282,
    1e283, 1e284, 1e285, 1e286, 1e287, 1e288, 1e289, 1e290, 1e291, 1e292, 1e293, 1e294, 1e295, 1e296, 1e297,
    1e298, 1e299, 1e300, 1e301, 1e302, 1e303, 1e304, 1e305, 1e306, 1e307, 1e308
};

// Would `value * 10 + digit` exceed `max`?
template <class T>
bool overflows(T value, T digit, T max) {
    // Compares before multiplying, so the check itself cannot overflow. For 64 bits max / 10 is
    // 1844674407370955161 and max % 10 is 5: after that value a digit 5 still fits, a 6 does not.
    return value >= max / 10 && (value > max / 10 || digit > max % 10);
}

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

}  // namespace

// Any '-' must already be consumed, with `begin` pointing at it so that the literal can be quoted
// with its sign. What follows the literal is not checked here.
bool Reader::parse_number(bool positive, std::size_t begin, Number& n) {
    n = Number{};
    n.begin = begin;
    const int c = next();
    if (c < 0) return fail_here("EOF while parsing a value");
    if (c == '0') {
        // A leading zero must be the whole integer part, so `01` is refused. The second digit is
        // only peeked, hence fail_peek rather than fail_here.
        if (is_digit(peek())) return fail_peek("invalid number");
        return parse_number_tail(positive, 0, n);
    }
    if (c < '1' || c > '9') return fail_here("invalid number");
    std::uint64_t sig = static_cast<std::uint64_t>(c - '0');
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    for (;;) {
        const int p = peek();
        if (!is_digit(p)) return parse_number_tail(positive, sig, n);
        const auto digit = static_cast<std::uint64_t>(p - '0');
        // The digit that does not fit stays unread and is counted below: 18446744073709551616
        // leaves sig at 1844674407370955161 with exponent 1.
        if (overflows(sig, digit, kMax)) break;
        eat();
        sig = sig * 10 + digit;
    }
    // Too long for 64 bits: further digits only scale the value.
    int exponent = 0;
    for (;;) {
        const int p = peek();
        if (is_digit(p)) {
            eat();
            ++exponent;
            continue;
        }
        n.kind = Number::Kind::Float;
        bool ok;
        if (p == '.') {
            ok = parse_decimal(positive, sig, exponent, n.f);
        } else if (p == 'e' || p == 'E') {
            ok = parse_exponent(positive, sig, exponent, n.f);
        } else {
            ok = f64_from_parts(positive, sig, exponent, n.f);
            // Set only when no fraction or exponent follows, so that messages call the literal an
            // integer and quote its digits, not the rounded double.
            n.big = true;
        }
        n.end = i_;
        return ok;
    }
}

bool Reader::parse_number_tail(bool positive, std::uint64_t sig, Number& n) {
    const int p = peek();
    bool ok = true;
    if (p == '.') {
        n.kind = Number::Kind::Float;
        ok = parse_decimal(positive, sig, 0, n.f);
    } else if (p == 'e' || p == 'E') {
        n.kind = Number::Kind::Float;
        ok = parse_exponent(positive, sig, 0, n.f);
    } else if (positive) {
        n.kind = Number::Kind::UInt;
        n.u = sig;
    } else if (sig == 0) {
        // An integer cannot hold a negative zero; as a double it keeps its sign, and the integer
        // readers refuse it as a floating point.
        n.kind = Number::Kind::Float;  // "-0"
        n.f = -0.0;
    } else if (sig <= (std::uint64_t{1} << 63)) {
        // The magnitude may reach 2^63. Subtracting unsigned before the cast gives
        // -9223372036854775808 for it, where negating a signed value would overflow.
        n.kind = Number::Kind::Int;
        n.i = static_cast<std::int64_t>(0 - sig);
    } else {
        n.kind = Number::Kind::Float;
        n.f = -static_cast<double>(sig);
        n.big = true;
    }
    n.end = i_;
    return ok;
}

// Appends each fraction digit to the significand and lowers the exponent by one: `1.25` gives 125
// and -2. `exponent_before` counts the integer digits parse_number had to drop.
bool Reader::parse_decimal(bool positive, std::uint64_t sig, int exponent_before, double& out) {
    eat();  // '.'
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    int exponent_after = 0;
    for (;;) {
        const int p = peek();
        if (!is_digit(p)) break;
        const auto digit = static_cast<std::uint64_t>(p - '0');
        // Once the significand is full, further fraction digits are consumed without changing the
        // exponent, since they lie below its last place.
        if (overflows(sig, digit, kMax)) {
            while (is_digit(peek())) eat();
            const int q = peek();
            if (q == 'e' || q == 'E') return parse_exponent(positive, sig, exponent_before + exponent_after, out);
            return f64_from_parts(positive, sig, exponent_before + exponent_after, out);
        }
        eat();
        sig = sig * 10 + digit;
        --exponent_after;
    }
    if (exponent_after == 0) {
        // At least one digit must follow the point; `1.x` and a text ending in `1.` get different
        // messages.
        if (peek() >= 0) return fail_peek("invalid number");
        return fail_peek("EOF while parsing a value");
    }
    const int exponent = exponent_before + exponent_after;
    const int q = peek();
    if (q == 'e' || q == 'E') return parse_exponent(positive, sig, exponent, out);
    return f64_from_parts(positive, sig, exponent, out);
}

// Adds the written exponent to the shift already gathered from the digits: `1.5e3` arrives as 15
// with -1 and is scaled as 15 with 2, giving 1500.
bool Reader::parse_exponent(bool positive, std::uint64_t sig, int starting_exp, double& out) {
    eat();  // 'e'
    bool positive_exp = true;
    const int sign = peek();
    if (sign == '+') {
        eat();
    } else if (sign == '-') {
        eat();
        positive_exp = false;
    }
    const int first = next();
    if (!is_digit(first)) return fail_here("invalid number");
    std::int32_t exp = first - '0';
    constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
    for (;;) {
        const int p = peek();
        if (!is_digit(p)) break;
        eat();
        const std::int32_t digit = p - '0';
        if (overflows(exp, digit, kMax)) {
            // The exponent exceeds 32 bits, so the result is settled without scaling. A nonzero
            // significand with a positive exponent is too large; otherwise the value is zero with
            // the literal's sign, and the remaining digits must still be consumed.
            if (sig != 0 && positive_exp) return fail_here("number out of range");
            while (is_digit(peek())) eat();
            out = positive ? 0.0 : -0.0;
            return true;
        }
        exp = exp * 10 + digit;
    }
    // Summed in 64 bits because the total can leave the int range. Clamping does not change the
    // outcome, as exponents of that size end in zero or out of range anyway.
    std::int64_t final_exp = positive_exp ? std::int64_t{starting_exp} + exp : std::int64_t{starting_exp} - exp;
    if (final_exp > kMax) final_exp = kMax;
    if (final_exp < std::numeric_limits<std::int32_t>::min()) final_exp = std::numeric_limits<std::int32_t>::min();
    return f64_from_parts(positive, sig, static_cast<int>(final_exp), out);
}

// Negative exponents divide by a positive power, because values such as 0.01 have no exact double:
// 125 with -2 is computed as 125 / 100.
bool Reader::f64_from_parts(bool positive, std::uint64_t sig, int exponent, double& out) {
    double f = static_cast<double>(sig);
    for (;;) {
        // Widened before negating, since the smallest int has no positive counterpart in int.
        const std::uint64_t magnitude =
            exponent < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(static_cast<std::int64_t>(exponent))
                         : static_cast<std::uint64_t>(exponent);
        if (magnitude < 309) {
            if (exponent >= 0) {
                f *= kPow10[magnitude];
                if (std::isinf(f)) return fail_here("number out of range");
            } else {
                f /= kPow10[magnitude];
            }
            break;
        }
        // Zero stays zero at any exponent, so `0e400` is accepted; a value that has underflowed
        // also stops here instead of stepping on.
        if (f == 0.0) break;
        if (exponent >= 0) return fail_here("number out of range");
        // Very small values take steps of 308: 5 with -320 becomes 5 / 1e308 with -12 left, and
        // the next round divides by 1e12.
        f /= 1e308;
        exponent += 308;
    }
    out = positive ? f : -f;
    return true;
}

// Expects the sign to be consumed already, like parse_number, but computes no value, so `1e999`
// passes here although parse_number finds it out of range.
bool Reader::ignore_number() {
    const int c = next();
    if (c == '0') {
        if (is_digit(peek())) return fail_peek("invalid number");
    } else if (c >= '1' && c <= '9') {
        while (is_digit(peek())) eat();
    } else {
        return fail_here("invalid number");
    }
    int p = peek();
    if (p == '.') {
        eat();
        bool digits = false;
        while (is_digit(peek())) {
            eat();
            digits = true;
        }
        if (!digits) return fail_peek("invalid number");
        p = peek();
    }
    if (p == 'e' || p == 'E') {
        eat();
        const int sign = peek();
        if (sign == '+' || sign == '-') eat();
        if (!is_digit(next())) return fail_here("invalid number");
        while (is_digit(peek())) eat();
    }
    return true;
}

std::string Reader::number_found(const Number& n) const {
    switch (n.kind) {
        case Number::Kind::UInt: return integer_found(n.u);
        case Number::Kind::Int: return integer_found(n.i);
        case Number::Kind::Float:
            if (n.big) return backticked("integer", s_.substr(n.begin, n.end - n.begin));
            return float_found(n.f);
    }
    return {};
}

// An integer outside 0 to `max` is an invalid value; a literal with a fraction or exponent is an
// invalid type, even `1.0`. Int holds only negative numbers, so it never fits. `out` is written
// only on success.
bool Reader::number_to_u64(const Number& n, std::uint64_t max, std::string_view expected, std::uint64_t& out) {
    switch (n.kind) {
        case Number::Kind::UInt:
            if (n.u <= max) {
                out = n.u;
                return true;
            }
            return fail(invalid_value_msg(integer_found(n.u), expected));
        case Number::Kind::Int: return fail(invalid_value_msg(integer_found(n.i), expected));
        case Number::Kind::Float:
            if (n.big) return fail(invalid_value_msg(number_found(n), expected));
            return fail(invalid_type_msg(float_found(n.f), expected));
    }
    return false;
}

// A '-' is consumed here after its place is noted, but a first digit is left for parse_number to
// read. Other values become a type error naming `expected`.
bool Reader::read_integer_number(Number& n, std::string_view expected) {
    const int c = peek_ws();
    if (c < 0) return fail_peek("EOF while parsing a value");
    if (c == '-') {
        const std::size_t begin = i_;
        eat();
        return parse_number(false, begin, n);
    }
    if (is_digit(c)) return parse_number(true, i_, n);
    return peek_invalid_type(expected);
}

bool Reader::read_u64(std::uint64_t& out) {
    Number n;
    if (!read_integer_number(n, "u64")) return false;
    if (!number_to_u64(n, kU64Max, "u64", out)) {
        // Must run while i_ still stands just after the literal, so that the error is reported
        // where the number ends.
        fix_position();
        return false;
    }
    return true;
}

bool Reader::read_u32(std::uint32_t& out) {
    Number n;
    if (!read_integer_number(n, "u32")) return false;
    // Held in 64 bits and compared with the maximum before the cast, so 4294967296 is refused
    // rather than cut to 0.
    std::uint64_t v = 0;
    if (!number_to_u64(n, kU32Max, "u32", v)) {
        fix_position();
        return false;
    }
    out = static_cast<std::uint32_t>(v);
    return true;
}

bool Reader::read_i64(std::int64_t& out) {
    Number n;
    if (!read_integer_number(n, "i64")) return false;
    bool ok = true;
    switch (n.kind) {
        case Number::Kind::UInt:
            // 9223372036854775807 is the last value accepted; one more fits UInt but is an invalid
            // value here.
            if (n.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                out = static_cast<std::int64_t>(n.u);
            } else {
                ok = fail(invalid_value_msg(integer_found(n.u), "i64"));
            }
            break;
        case Number::Kind::Int: out = n.i; break;
        case Number::Kind::Float:
            ok = n.big ? fail(invalid_value_msg(number_found(n), "i64"))
                       : fail(invalid_type_msg(float_found(n.f), "i64"));
            break;
    }
    if (!ok) fix_position();
    return ok;
}

}  // namespace qavix::json
