// Byte strings shared by every module. (Secret values and the map of them
// live in platform/secret.hpp: their buffers wipe themselves.)
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace qavix {

using Bytes = std::vector<std::uint8_t>;
// Bytes read in place: a Bytes, a Secret's span(), part of either.
using ByteView = std::span<const std::uint8_t>;

}  // namespace qavix
