// Operating-system errors as message texts. Kept on its own so programs that
// only need the text link nothing else from the file helpers.
#include "platform/os_error.hpp"

namespace qavix {

std::string os_error_text(const std::error_code& ec) {
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

std::string os_error_text(int errno_value) {
    return os_error_text(std::error_code(errno_value, std::system_category()));
}

}  // namespace qavix
