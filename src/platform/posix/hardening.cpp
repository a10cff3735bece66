#include "platform/hardening.hpp"

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/os_error.hpp"

namespace qavix::platform {

std::vector<std::string> harden_process() {
    std::vector<std::string> failed;
    // The soft limit only: a program started for a caller may have the
    // caller's limit, up to the hard one we leave as it was.
    rlimit core{};
    if (::getrlimit(RLIMIT_CORE, &core) == 0) {
        core.rlim_cur = 0;
        if (::setrlimit(RLIMIT_CORE, &core) != 0) failed.push_back("RLIMIT_CORE 0: " + os_error_text(errno));
    } else {
        failed.push_back("RLIMIT_CORE: " + os_error_text(errno));
    }
#if defined(__linux__)
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) failed.push_back("PR_SET_DUMPABLE 0: " + os_error_text(errno));
#endif
    return failed;
}

bool process_hardened() {
    rlimit core{};
    if (::getrlimit(RLIMIT_CORE, &core) != 0 || core.rlim_cur != 0) return false;
#if defined(__linux__)
    if (::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) return false;
#endif
    return true;
}

Result<std::string> raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return Err(os_error_text(errno));
    rlim_t target = limit.rlim_max;
    // "Unlimited" is not a value the kernel takes for descriptors; its own
    // ceiling (nr_open) is at least a million.
    if (target == RLIM_INFINITY) target = 1 << 20;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur >= target) return std::string();
    const rlim_t before = limit.rlim_cur;
    limit.rlim_cur = target;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return Err(os_error_text(errno));
    return std::to_string(before) + " -> " + std::to_string(target);
}

void protect_secret_memory(void* data, std::size_t size) noexcept {
    if (data == nullptr || size == 0) return;
    static const long page = ::sysconf(_SC_PAGESIZE);
    if (page <= 0) return;
    const auto mask = static_cast<std::uintptr_t>(page - 1);
    const auto begin = reinterpret_cast<std::uintptr_t>(data) & ~mask;
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + size + mask) & ~mask;
    void* start = reinterpret_cast<void*>(begin);
    // The pages stay locked when the buffer is freed: another secret may
    // share them, and the locked-memory limit bounds the total.
    (void)::mlock(start, end - begin);
#if defined(MADV_DONTDUMP)
    (void)::madvise(start, end - begin, MADV_DONTDUMP);
#endif
}

const char* other_writers() { return "group or others"; }

}  // namespace qavix::platform
