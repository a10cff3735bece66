// Strict base64 (standard alphabet, "=" padding) and hexadecimal codecs, and
// the UTF-8 checks the file readers share.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/bytes.hpp"
#include "util/result.hpp"

namespace qavix {

std::string base64_encode(const std::uint8_t* data, std::size_t size);
std::string base64_encode(const Bytes& data);
std::string base64_encode(std::string_view data);
// Rejects missing or non-canonical padding and bytes outside the alphabet,
// with messages such as "Invalid symbol 61, offset 2." or "Invalid padding".
Result<Bytes> base64_decode(std::string_view text);

std::string hex_encode(const Bytes& data);  // lower case
// Either case; "Odd number of digits", "Invalid character 'g' at position 1".
Result<Bytes> hex_decode(std::string_view text);

// nullopt when `text` is valid UTF-8, else a description such as
// "invalid utf-8 sequence of 1 bytes from index 3".
std::optional<std::string> utf8_error(std::string_view text);
// Whether the bytes are well-formed UTF-8 (fast path for ASCII runs).
bool is_valid_utf8(std::string_view text);
// The bytes as UTF-8 text, every ill-formed sequence replaced by U+FFFD
// (one per maximal subpart, as a lossy decoder does).
std::string to_utf8_lossy(std::string bytes);

// Removes leading and trailing Unicode white space (expects valid UTF-8).
std::string_view trim_whitespace(std::string_view text);

}  // namespace qavix
