// Copies of a secret left in this process's memory, found by reading
// /proc/self/mem. The test holds the secret only masked (each byte XOR
// kMask), so that the search itself adds no copy to find.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "util/bytes.hpp"

namespace qavix::testing {

inline constexpr std::uint8_t kMask = 0x5a;

inline Bytes masked(std::string_view secret) {
    Bytes out(secret.begin(), secret.end());
    for (auto& b : out) b ^= kMask;
    return out;
}

// Occurrences of the masked secrets in every private writable mapping (heap,
// stacks, anonymous memory, data segments) of this process. Mappings over
// 1 GiB (a sanitizer's shadow memory) are passed over.
inline std::size_t copies_in_memory(const std::vector<Bytes>& secrets) {
    constexpr std::size_t kChunk = 1 << 20;
    constexpr std::uintptr_t kLargest = std::uintptr_t{1} << 30;
    std::size_t longest = 0;
    for (const auto& s : secrets) longest = std::max(longest, s.size());
    const int fd = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return static_cast<std::size_t>(-1);
    static std::vector<std::uint8_t> buf(kChunk);
    std::size_t found = 0;
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        std::istringstream in(line);
        std::string range, perms;
        in >> range >> perms;
        if (perms.size() < 4 || perms[0] != 'r' || perms[1] != 'w' || perms[3] != 'p') continue;
        const auto dash = range.find('-');
        const std::uintptr_t begin = std::stoull(range.substr(0, dash), nullptr, 16);
        const std::uintptr_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
        if (end - begin > kLargest) continue;
        for (std::uintptr_t at = begin; at < end;) {
            const std::size_t want = std::min<std::uintptr_t>(kChunk, end - at);
            const ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(at));
            if (n <= 0) break;
            const std::size_t got = static_cast<std::size_t>(n);
            // Chunks overlap by the longest secret, so none is missed at a
            // seam; a match is counted only where it starts before the overlap.
            const bool last = at + got >= end || got < want;
            const std::size_t starts = last || got <= longest ? got : got - longest;
            for (const auto& s : secrets) {
                if (s.empty()) continue;
                const std::uint8_t first = s[0] ^ kMask;
                for (std::size_t i = 0; i < starts && i + s.size() <= got; ++i) {
                    if (buf[i] != first) continue;
                    std::size_t j = 1;
                    while (j < s.size() && (buf[i + j] ^ kMask) == s[j]) ++j;
                    if (j == s.size()) ++found;
                }
            }
            if (last) break;
            at += starts;
        }
    }
    std::fill(buf.begin(), buf.end(), 0);
    ::close(fd);
    return found;
}

}  // namespace qavix::testing
