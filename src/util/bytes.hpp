// Byte strings and the secret map shared by every module.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qavix {

using Bytes = std::vector<std::uint8_t>;

// Secret name -> secret value.
using SecretMap = std::map<std::string, std::string>;

}  // namespace qavix
