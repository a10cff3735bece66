// Strict base64 (standard alphabet, "=" padding) and hexadecimal codecs.
#pragma once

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

}  // namespace qavix
