#include <windows.h>

#include <utility>

#include "platform/filelock.h"
#include "platform/path.h"
#include "platform/wide_windows.h"

namespace vesk::platform {

Result<FileLock> FileLock::Acquire(const std::filesystem::path& path) {
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return win::LastError("open", PathToUtf8(path));
  // The whole possible range, so every locker contends for the same bytes; blocks until granted.
  OVERLAPPED at{};
  if (!::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &at)) {
    Error error = win::LastError("lock", PathToUtf8(path));
    ::CloseHandle(file);
    return error;
  }
  return FileLock(reinterpret_cast<std::intptr_t>(file));
}

void FileLock::release() noexcept {
  // Closing the handle drops the lock (-1 is INVALID_HANDLE_VALUE: nothing held).
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(std::exchange(handle_, -1)));
}

}  // namespace vesk::platform
