#include "cli/ceremony.hpp"

#include <iostream>

namespace qavix::cli {

// Not built yet.
int run_setup_local() {
    std::cerr << "Error: setup --local is not available yet\n";
    return 1;
}
int run_unlock_local(std::optional<std::uint64_t>) {
    std::cerr << "Error: unlock --local is not available yet\n";
    return 1;
}

}  // namespace qavix::cli
