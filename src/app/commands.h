#pragma once

// The commands of the command table. Each returns an error for dispatch to print, or success.

#include <span>
#include <string>

#include "common/error.h"
#include "store/store.h"

namespace vesk::app {

// token create|add|list|revoke: the node's own allow-list, while it is not enrolled.
[[nodiscard]] Result<void> tokenCmd(store::Store& store, std::span<const std::string> args);

}  // namespace vesk::app
