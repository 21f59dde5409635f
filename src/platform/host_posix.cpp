/*
 * Host facts on POSIX: the host name from gethostname and the configuration folder from
 * $XDG_CONFIG_HOME or $HOME.
 */
#include <limits.h>
#include <unistd.h>

#include <cerrno>

#include "platform/env.h"
#include "platform/errno_posix.h"
#include "platform/host.h"
#include "platform/path.h"

namespace vesk::platform {

Result<std::string> Hostname() {
  // Zeroed, with one byte held back, so the name stays terminated even when gethostname truncates
  // it.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return Error("hostname: " + posix::Reason(errno));
  return Result<std::string>(boost::system::in_place_value, name);
}

Result<std::filesystem::path> UserConfigDir() {
  std::string dir = Getenv("XDG_CONFIG_HOME").value_or("");
  if (dir.empty()) {
    dir = Getenv("HOME").value_or("");
    if (dir.empty()) return Error("neither $XDG_CONFIG_HOME nor $HOME are defined");
    dir += "/.config";
  } else if (dir.front() != '/') {
    return Error("path in $XDG_CONFIG_HOME is relative");
  }
  return Result<std::filesystem::path>(boost::system::in_place_value, PathFromUtf8(dir));
}

}  // namespace vesk::platform
