// Whether a person sits at the other end of standard input.
#pragma once

namespace qavix::platform {

// Whether standard input is a terminal (a question can be answered).
bool stdin_is_terminal();

}  // namespace qavix::platform
