// Windows keeps no parent chain a caller could not fake (a parent process
// id is only a number, reused after the parent ends): a program's processes
// are told apart by the job object they live in, not by their lineage.
#include "platform/process.hpp"

namespace qavix::platform {

std::vector<std::int64_t> process_lineage(std::int64_t) { return {}; }

}  // namespace qavix::platform
