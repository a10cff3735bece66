/*
 * Converts between bytes and base64 or hexadecimal text, and checks, repairs and trims UTF-8. The
 * decoders are strict: they return the complete result or an error, never part of the output.
 * Three functions walk UTF-8 separately, one to describe an error, one for a plain yes or no and
 * one to replace bad sequences; they accept the same set of sequences, so a change to one belongs
 * in all three.
 */
#include "util/codec.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <cstdint>

namespace qavix {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xff;
constexpr std::uint8_t kPad = '=';

// Inverse of kAlphabet, with an entry for all 256 byte values so that input bytes index it without
// a range check: 'A' gives 0, '/' gives 63, and '=' stays kInvalid because padding is handled
// apart.
constexpr std::array<std::uint8_t, 256> make_decode_table() {
    std::array<std::uint8_t, 256> t{};
    for (auto& v : t) v = kInvalid;
    for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<std::uint8_t>(kAlphabet[i])] = i;
    return t;
}
constexpr auto kDecode = make_decode_table();

Err invalid_byte(std::size_t offset, std::uint8_t b) {
    return Err("Invalid symbol " + std::to_string(b) + ", offset " + std::to_string(offset) + ".");
}

// How a byte read as a Latin-1 character is shown in decoder messages:
// quoted, with the usual escapes for control and invisible characters.
std::string quoted_char(std::uint8_t b) {
    std::string out = "'";
    switch (b) {
        case 0: out += "\\0"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\'': out += "\\'"; break;
        case '\\': out += "\\\\"; break;
        default:
            if (b < 0x20 || (b >= 0x7f && b <= 0xa0) || b == 0xad) {
                static const char* digits = "0123456789abcdef";
                out += "\\u{";
                if (b >= 0x10) out += digits[b >> 4];
                out += digits[b & 0xf];
                out += "}";
            } else if (b < 0x80) {
                out += static_cast<char>(b);
            } else {
                // A Latin-1 byte from 0xa1 up needs two bytes in UTF-8: 0xe9 becomes 0xc3 0xa9.
                out += static_cast<char>(0xc0 | (b >> 6));
                out += static_cast<char>(0x80 | (b & 0x3f));
            }
    }
    out += "'";
    return out;
}

}  // namespace

std::string base64_encode(const std::uint8_t* data, std::size_t size) {
    // Each started group of three bytes takes four symbols, so 4 bytes give (4 + 2) / 3 * 4 = 8.
    // Filling with '=' first means the tail below writes only its real symbols.
    std::string out((size + 2) / 3 * 4, '=');
    char* o = out.data();
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3, o += 4) {
        const std::uint32_t n = (std::uint32_t(data[i]) << 16) | (std::uint32_t(data[i + 1]) << 8) | data[i + 2];
        o[0] = kAlphabet[(n >> 18) & 63];
        o[1] = kAlphabet[(n >> 12) & 63];
        o[2] = kAlphabet[(n >> 6) & 63];
        o[3] = kAlphabet[n & 63];
    }
    const std::size_t rest = size - i;  // the padding is already in place
    if (rest > 0) {
        // One leftover byte fills two symbols and two fill three, the missing low bits being zero.
        // The single byte 0x4d gives 19 and 16, hence "TQ==".
        std::uint32_t n = std::uint32_t(data[i]) << 16;
        if (rest == 2) n |= std::uint32_t(data[i + 1]) << 8;
        o[0] = kAlphabet[(n >> 18) & 63];
        o[1] = kAlphabet[(n >> 12) & 63];
        if (rest == 2) o[2] = kAlphabet[(n >> 6) & 63];
    }
    return out;
}

std::string base64_encode(const Bytes& data) { return base64_encode(data.data(), data.size()); }

std::string base64_encode(std::string_view data) {
    return base64_encode(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
}

// The input is split into whole quads and a final group of one to four
// symbols that may carry padding. Errors are reported for the first offending
// byte in reading order, except that a lone trailing byte outside the
// alphabet (typically a line feed) is reported first.
Result<Bytes> base64_decode(std::string_view text) {
    const auto* in = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::size_t len = text.size();
    const std::size_t rem = len % 4;

    // A remainder of one can never be valid. Testing that byte first makes "TWE=" plus a line feed
    // fail as symbol 10 at offset 4, rather than at the padding.
    if (rem == 1) {
        std::uint8_t last = in[len - 1];
        if (last != kPad && kDecode[last] == kInvalid) return invalid_byte(len - 1, last);
    }

    std::size_t body = len - rem;
    // The last full quad may hold padding, so it goes to the final group. For 8 symbols the body
    // is 4, for 6 it is also 4, and for empty input the size test keeps it from wrapping below
    // zero.
    if (rem == 0 && body >= 4) body -= 4;

    Bytes out(body / 4 * 3);
    out.reserve(body / 4 * 3 + 3);
    std::uint8_t* o = out.data();
    for (std::size_t i = 0; i < body; i += 4, o += 3) {
        const std::uint8_t a = kDecode[in[i]], b = kDecode[in[i + 1]], c = kDecode[in[i + 2]], d = kDecode[in[i + 3]];
        if (((a | b | c | d) & 0xC0) != 0) {  // symbols are below 64; kInvalid is not
            // The combined test only says that one of the four is bad; this pass finds the first.
            // A '=' inside the body ends here too, since the table does not know it.
            for (std::size_t k = 0; k < 4; ++k)
                if (kDecode[in[i + k]] == kInvalid) return invalid_byte(i + k, in[i + k]);
        }
        const std::uint32_t n = (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(c) << 6) | d;
        o[0] = static_cast<std::uint8_t>(n >> 16);
        o[1] = static_cast<std::uint8_t>(n >> 8);
        o[2] = static_cast<std::uint8_t>(n);
    }

    // Final group.
    std::size_t morsels = 0;
    std::size_t pads = 0;
    std::size_t first_pad = 0;
    std::uint8_t last_symbol = 0;
    std::uint8_t vals[4] = {0, 0, 0, 0};
    for (std::size_t k = 0; body + k < len; ++k) {
        std::uint8_t b = in[body + k];
        if (b == kPad) {
            // A group needs two symbols to make one byte, so padding can stand only in its third
            // and fourth place.
            if (k < 2) return invalid_byte(body + k, b);
            if (pads == 0) first_pad = k;
            ++pads;
            continue;
        }
        // A symbol after padding is reported at the padding: "TQ=A" gives symbol 61 at offset 2.
        if (pads > 0) return invalid_byte(body + first_pad, kPad);
        last_symbol = b;
        std::uint8_t v = kDecode[b];
        if (v == kInvalid) return invalid_byte(body + k, b);
        vals[morsels++] = v;
    }
    // Six bits cannot make a byte. "TWFuT" has a body of 4 and one symbol left, so the length
    // reported is 5.
    if (len > 0 && morsels < 2) return Err("Invalid input length: " + std::to_string(body + morsels));
    if ((pads + morsels) % 4 != 0) return Err("Invalid padding");

    if (morsels > 0) {
        std::uint32_t n = (std::uint32_t(vals[0]) << 26) | (std::uint32_t(vals[1]) << 20) |
                          (std::uint32_t(vals[2]) << 14) | (std::uint32_t(vals[3]) << 8);
        std::size_t nbytes = morsels * 6 / 8;
        // Two symbols carry 12 bits for one byte, three carry 18 for two; the spare 4 or 2 bits
        // must be zero, so that each byte string has a single accepted spelling. "TR==" leaves a
        // spare bit set and fails at offset 1, where "TQ==" passes.
        std::uint32_t mask = ~std::uint32_t(0) >> (nbytes * 8);
        if ((n & mask) != 0) {
            return Err("Invalid last symbol " + std::to_string(last_symbol) + ", offset " +
                       std::to_string(body + morsels - 1) + ".");
        }
        for (std::size_t k = 0; k < nbytes; ++k) out.push_back(static_cast<std::uint8_t>(n >> (24 - 8 * k)));
    }
    return out;
}

std::string hex_encode(const Bytes& data) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(data.size() * 2);
    for (auto b : data) {
        out += digits[b >> 4];
        out += digits[b & 0xf];
    }
    return out;
}

Result<Bytes> hex_decode(std::string_view text) {
    if (text.size() % 2 != 0) return Err("Odd number of digits");
    auto val = [](std::uint8_t c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    Bytes out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        auto hi_c = static_cast<std::uint8_t>(text[i]);
        auto lo_c = static_cast<std::uint8_t>(text[i + 1]);
        // The high digit is judged before the low one, so the error names the earliest bad
        // position.
        int hi = val(hi_c);
        if (hi < 0) return Err("Invalid character " + quoted_char(hi_c) + " at position " + std::to_string(i));
        int lo = val(lo_c);
        if (lo < 0) return Err("Invalid character " + quoted_char(lo_c) + " at position " + std::to_string(i + 1));
        out.push_back(static_cast<std::uint8_t>((hi << 4) | lo));
    }
    return out;
}

// Walks one sequence at a time with `i` on its first byte. Input that ends inside a so far valid
// sequence is called incomplete. A byte that does not fit makes it invalid, with the count of
// bytes to reject: f0 9f 98 41 is reported as 3 bytes.
std::optional<std::string> utf8_error(std::string_view text) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    auto invalid = [](std::size_t at, int len) {
        return "invalid utf-8 sequence of " + std::to_string(len) + " bytes from index " + std::to_string(at);
    };
    auto incomplete = [](std::size_t at) { return "incomplete utf-8 byte sequence from index " + std::to_string(at); };
    auto is_cont = [](std::uint8_t b) { return (b & 0xc0) == 0x80; };
    while (i < n) {
        std::uint8_t first = s[i];
        if (first < 0x80) {
            ++i;
            continue;
        }
        int width = 0;
        // 0xc0 and 0xc1 could only start overlong forms, and leads above 0xf4 would pass U+10FFFF,
        // so these keep width 0, as do stray continuation bytes.
        if (first >= 0xc2 && first <= 0xdf) width = 2;
        else if (first >= 0xe0 && first <= 0xef) width = 3;
        else if (first >= 0xf0 && first <= 0xf4) width = 4;
        if (width == 0) return invalid(i, 1);
        if (i + 1 >= n) return incomplete(i);
        std::uint8_t second = s[i + 1];
        bool second_ok = false;
        if (width == 2) {
            second_ok = is_cont(second);
        } else if (width == 3) {
            // Some leads narrow the range of the second byte: below 0xa0 after 0xe0 the form would
            // be overlong, and above 0x9f after 0xed it would be a surrogate. The four-byte case
            // does the same for 0xf0 and 0xf4.
            second_ok = (first == 0xe0 && second >= 0xa0 && second <= 0xbf) ||
                        (first >= 0xe1 && first <= 0xec && is_cont(second)) ||
                        (first == 0xed && second >= 0x80 && second <= 0x9f) ||
                        (first >= 0xee && is_cont(second));
        } else {
            second_ok = (first == 0xf0 && second >= 0x90 && second <= 0xbf) ||
                        (first >= 0xf1 && first <= 0xf3 && is_cont(second)) ||
                        (first == 0xf4 && second >= 0x80 && second <= 0x8f);
        }
        if (!second_ok) return invalid(i, 1);
        for (int k = 2; k < width; ++k) {
            if (i + k >= n) return incomplete(i);
            if (!is_cont(s[i + k])) return invalid(i, k);
        }
        i += width;
    }
    return std::nullopt;
}

namespace {

// Decodes the character starting at `i` (valid UTF-8 assumed); sets `len`.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
    auto b = static_cast<std::uint8_t>(s[i]);
    if (b < 0x80) {
        len = 1;
        return b;
    }
    std::size_t w = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : 2;
    // A sequence cut off by the end counts as one byte of U+FFFD, which keeps the read inside the
    // view and gives the caller a length above zero.
    if (i + w > s.size()) {
        len = 1;
        return 0xfffd;
    }
    // The shift leaves the lead byte's payload bits: for e3 80 80, `w` is 3, the mask is 0x0f and
    // the result is 0x3000.
    char32_t c = b & (0x7f >> w);
    for (std::size_t k = 1; k < w; ++k) c = (c << 6) | (static_cast<std::uint8_t>(s[i + k]) & 0x3f);
    len = w;
    return c;
}

// The characters with the Unicode White_Space property. The zero width space U+200B and the byte
// order mark U+FEFF are not among them, so trimming keeps them.
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
           c == 0x3000;
}

}  // namespace

// Returns a view into the caller's buffer, which must outlive it. Text that is all white space
// gives an empty view.
std::string_view trim_whitespace(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t len = 0;
        char32_t c = decode_at(text, start, len);
        if (!is_unicode_space(c)) break;
        start += len;
    }
    std::size_t end = text.size();
    while (end > start) {
        // Step back to the first byte of the previous character.
        std::size_t p = end - 1;
        while (p > start && (static_cast<std::uint8_t>(text[p]) & 0xc0) == 0x80) --p;
        std::size_t len = 0;
        char32_t c = decode_at(text, p, len);
        // The decoded character must end exactly at `end`; if it does not, the tail is not one
        // whole character and stays.
        if (p + len != end || !is_unicode_space(c)) break;
        end = p;
    }
    return text.substr(start, end - start);
}

bool is_valid_utf8(std::string_view bytes) {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        // Eight ASCII bytes at a time.
        if (i + 8 <= n) {
            std::uint64_t w;
            // memcpy reads the word at any alignment, and the mask tests the top bit of all eight
            // bytes, so byte order does not matter.
            std::memcpy(&w, s + i, 8);
            if ((w & 0x8080808080808080ULL) == 0) {
                i += 8;
                continue;
            }
        }
        unsigned char b = s[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        std::size_t need;
        // These bounds apply to the second byte only; later ones take the full continuation range.
        // `need` counts the bytes after the lead.
        unsigned char lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) need = 1;
        else if (b == 0xE0) need = 2, lo = 0xA0;
        else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) need = 2;
        else if (b == 0xED) need = 2, hi = 0x9F;
        else if (b == 0xF0) need = 3, lo = 0x90;
        else if (b >= 0xF1 && b <= 0xF3) need = 3;
        else if (b == 0xF4) need = 3, hi = 0x8F;
        else return false;
        if (i + need >= n) return false;  // cut short
        if (s[i + 1] < lo || s[i + 1] > hi) return false;
        for (std::size_t k = 2; k <= need; ++k) {
            if (s[i + k] < 0x80 || s[i + k] > 0xBF) return false;
        }
        i += need + 1;
    }
    return true;
}

// Replaces every ill-formed UTF-8 sequence by U+FFFD, one per maximal
// subpart, as a lossy decoder does.
std::string to_utf8_lossy(std::string bytes) {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n && s[i] < 0x80) ++i;
    if (i == n) return bytes;

    std::string out;
    out.reserve(n + 16);
    out.append(bytes, 0, i);
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";
    while (i < n) {
        unsigned char b = s[i];
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        std::size_t need = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) need = 1;
        else if (b == 0xE0) need = 2, lo = 0xA0;
        else if (b >= 0xE1 && b <= 0xEC) need = 2;
        else if (b == 0xED) need = 2, hi = 0x9F;
        else if (b >= 0xEE && b <= 0xEF) need = 2;
        else if (b == 0xF0) need = 3, lo = 0x90;
        else if (b >= 0xF1 && b <= 0xF3) need = 3;
        else if (b == 0xF4) need = 3, hi = 0x8F;
        if (need == 0) {
            out.append(kReplacement, 3);
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        bool ok = j < n && s[j] >= lo && s[j] <= hi;
        if (ok) {
            ++j;
            for (std::size_t k = 1; k < need; ++k, ++j) {
                if (j >= n || s[j] < 0x80 || s[j] > 0xBF) {
                    ok = false;
                    break;
                }
            }
        }
        if (ok) out.append(bytes, i, j - i);
        else out.append(kReplacement, 3);
        // After a failure the scan resumes on the byte that did not fit, which may start a
        // character of its own: e2 82 41 becomes one U+FFFD followed by 'A'.
        i = ok ? j : std::max(j, i + 1);
    }
    return out;
}

}  // namespace qavix
