#include "cli/ceremony.hpp"

#include <iostream>

namespace qavix::cli {

// Not built yet.
int run_setup(const std::vector<std::string>&) {
    std::cerr << "Error: setup is not available yet\n";
    return 1;
}
int run_unlock(const std::vector<std::string>&) {
    std::cerr << "Error: unlock is not available yet\n";
    return 1;
}

}  // namespace qavix::cli
