// Operating-system errors as message texts.
#pragma once

#include <string>
#include <system_error>

namespace qavix {

// "{message} (os error {code})", the form every OS error takes in messages.
std::string os_error_text(const std::error_code& ec);
std::string os_error_text(int errno_value);

}  // namespace qavix
