/*
 * Takes the POSIX file lock by opening or creating the lock file, then blocking in flock until the
 * exclusive lock is granted; closing the descriptor releases it.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/errno_posix.h"
#include "platform/filelock.h"

namespace vesk::platform {

Result<FileLock> FileLock::Acquire(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return posix::PathError("open", path, errno);
  // A signal cuts the wait short with EINTR, and the wait starts again.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    // Saved before close, which may change errno.
    int err = errno;
    ::close(fd);
    return posix::PathError("lock", path, err);
  }
  return FileLock(fd);
}

void FileLock::release() noexcept {
  // Closing the descriptor drops the lock.
  if (handle_ >= 0) ::close(static_cast<int>(std::exchange(handle_, -1)));
}

}  // namespace vesk::platform
