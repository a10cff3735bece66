#include <io.h>
#include <stdio.h>

#include "platform/terminal.hpp"

namespace qavix::platform {

bool stdin_is_terminal() { return _isatty(_fileno(stdin)) != 0; }

}  // namespace qavix::platform
