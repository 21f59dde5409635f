#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>

#include "platform/program.h"

namespace vesk::platform {

std::vector<std::string> ProgramArgs(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

Result<std::filesystem::path> ExecutablePath() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error("readlink /proc/self/exe: " + ec.message());
  // A path converts to text, which Error also accepts: say which side is meant.
  return Result<std::filesystem::path>(boost::system::in_place_value, std::move(path));
}

std::int64_t CurrentProcessId() { return static_cast<std::int64_t>(::getpid()); }

bool ProcessRunning(std::int64_t pid) {
  if (pid < 1 || pid > std::numeric_limits<pid_t>::max()) return false;
  // Signal 0 checks existence and permission without delivering anything; EPERM means it exists.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace vesk::platform
