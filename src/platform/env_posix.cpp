/*
 * Reads a variable with the C library's getenv: unset gives nothing, set but empty gives an empty
 * string.
 */
#include "platform/env.h"

#include <cstdlib>

namespace vesk::platform {

std::optional<std::string> Getenv(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace vesk::platform
