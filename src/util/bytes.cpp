#include "util/bytes.hpp"

#include <cstring>

namespace qavix {

namespace {
// Called through a volatile pointer: the compiler cannot prove what it
// calls, so it cannot drop the call however dead the buffer looks.
void* (*volatile const g_memset)(void*, int, std::size_t) = std::memset;
}  // namespace

void wipe_memory(void* data, std::size_t size) noexcept {
    if (data != nullptr && size > 0) g_memset(data, 0, size);
}

}  // namespace qavix
