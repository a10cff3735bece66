// Byte strings shared by every module. (Secret values and the map of them
// live in platform/secret.hpp: their buffers wipe themselves.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qavix {

using Bytes = std::vector<std::uint8_t>;
// Bytes read in place: a Bytes, a Secret's span(), part of either.
using ByteView = std::span<const std::uint8_t>;

// Overwrites `size` bytes with zeros in a way the compiler cannot drop as a
// dead store. Needs no crypto library, so every program can use it.
void wipe_memory(void* data, std::size_t size) noexcept;

}  // namespace qavix
