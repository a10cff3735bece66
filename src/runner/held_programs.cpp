/*
 * Keeps one process-wide map from process id to allow-list, guarded by its mutex: HeldProgram
 * objects add and remove entries, and lookups combine those found along a caller's lineage.
 */
#include "runner/held_programs.hpp"

#include <map>
#include <mutex>
#include <utility>

#include "platform/process.hpp"

namespace qavix::runner {

namespace {

struct Registry {
    std::mutex mutex;
    std::map<std::int64_t, protocol::AllowList> programs;
};

Registry& registry() {
    static Registry r;
    return r;
}

}  // namespace

void HeldProgram::hold(std::int64_t process_id, protocol::AllowList allow) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.programs.insert_or_assign(process_id, std::move(allow));
    // Set after the insert, so if that throws, the destructor has no new id to erase.
    id_ = process_id;
}

HeldProgram::~HeldProgram() {
    if (!id_) return;
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.programs.erase(*id_);
}

std::optional<protocol::AllowList> allow_list_of_caller(std::optional<std::int64_t> process_id) {
    if (!process_id) return std::nullopt;
    auto& r = registry();
    {
        std::lock_guard lock(r.mutex);
        if (r.programs.empty()) return std::nullopt;  // the common case: no /proc reads
    }
    // Read outside the lock: the lineage is the system's, not ours.
    const auto lineage = platform::process_lineage(*process_id);
    // Entries may have come or gone since the empty check, so each id is looked up afresh.
    std::lock_guard lock(r.mutex);
    std::optional<protocol::AllowList> held;
    for (const std::int64_t id : lineage) {
        auto it = r.programs.find(id);
        // No stop at the first match: if 40 runs under 10 and both are held, a caller below 40
        // gets both lists intersected.
        if (it != r.programs.end()) held = protocol::intersect(held, it->second);
    }
    return held;
}

}  // namespace qavix::runner
