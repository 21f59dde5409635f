#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vesk::platform {

// The value of an environment variable in UTF-8, or nothing when it is not set.
std::optional<std::string> Getenv(std::string_view name);

}  // namespace vesk::platform
