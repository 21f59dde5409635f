#pragma once

// The commands of the command table. Each returns an error for dispatch to print, or success.

#include <filesystem>
#include <span>
#include <string>

#include "common/error.h"
#include "platform/fs.h"
#include "store/store.h"

namespace vesk::app {

// token create|add|list|revoke: the node's own allow-list, while it is not enrolled.
[[nodiscard]] Result<void> tokenCmd(store::Store& store, std::span<const std::string> args);

// serve [options]: runs the node until an interrupt or terminate request (success) or until the
// server fails (its error). Option errors and -h end the process (status 2 and 0).
[[nodiscard]] Result<void> serveCmd(store::Store& store, std::span<const std::string> args);

// The text of the local IP address that outbound traffic leaves from, or "localhost" when the
// system has no route at all.
std::string localIP();

// Opens a log file for appending (created 0644). A file larger than 10 MiB is first renamed to the
// same path with ".1" appended, replacing an older one; a failed rename is ignored.
[[nodiscard]] Result<platform::UniqueFile> openLog(const std::filesystem::path& path);

}  // namespace vesk::app
