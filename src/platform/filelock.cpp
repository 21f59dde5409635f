#include "platform/filelock.h"

#include <utility>

namespace vesk::platform {

// Move and destruction are the same everywhere; Acquire and release() are each platform's own.
FileLock::FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

FileLock::~FileLock() { release(); }

}  // namespace vesk::platform
