#pragma once

// An exclusive lock between processes, held on a lock file.

#include <cstdint>
#include <filesystem>

#include "common/error.h"

namespace vesk::platform {

// Holds an exclusive lock on a file (flock(LOCK_EX) on POSIX, LockFileEx on Windows) until it is
// destroyed. The lock belongs to the open file, so two FileLocks on one path exclude each other
// even inside one process, and the system drops the lock when the process ends. The lock file is
// created (permission 0600) when missing and is never removed: removing it would let a waiting
// process lock a file that a newcomer no longer sees.
class FileLock {
 public:
  // Blocks until the lock is held. Errors: the lock file cannot be created or opened, or the lock
  // call fails ("open PATH: ...", "lock PATH: ...").
  [[nodiscard]] static Result<FileLock> Acquire(const std::filesystem::path& path);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(std::intptr_t handle) : handle_(handle) {}
  void release() noexcept;

  std::intptr_t handle_ = -1;  // a file descriptor or a HANDLE; -1 when nothing is held
};

}  // namespace vesk::platform
