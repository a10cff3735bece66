// Programs the daemon started under an allow-list, and the allow-list a
// caller that descends from one of them is held to. A program is known by
// the process its descendants descend from (its process id), from its start
// until it has been waited for.
#pragma once

#include <cstdint>
#include <optional>

#include "protocol/allow_list.hpp"

namespace qavix::runner {

// One program's entry, removed when this goes.
class HeldProgram {
public:
    HeldProgram() = default;
    ~HeldProgram();
    HeldProgram(const HeldProgram&) = delete;
    HeldProgram& operator=(const HeldProgram&) = delete;

    void hold(std::int64_t process_id, protocol::AllowList allow);

private:
    std::optional<std::int64_t> id_;
};

// The allow-list a caller is held to: that of every held program among
// its ancestors (their intersection), nullopt when it descends from none.
std::optional<protocol::AllowList> allow_list_of_caller(std::optional<std::int64_t> process_id);

}  // namespace qavix::runner
