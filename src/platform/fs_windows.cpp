#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <utility>

#include "platform/fs.h"
#include "platform/path.h"
#include "platform/wide_windows.h"

namespace vesk::platform {
namespace {

using win::Handle;

Error pathError(std::string_view op, const std::filesystem::path& path, DWORD code) {
  return win::SystemError(op, PathToUtf8(path), code);
}

// FILETIME counts 100 ns units since 1601-01-01 UTC.
std::chrono::sys_time<std::chrono::nanoseconds> fromFileTime(const FILETIME& ft) {
  constexpr std::int64_t kUnitsFrom1601To1970 = 116444736000000000;
  const std::int64_t units =
      static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
  return std::chrono::sys_time<std::chrono::nanoseconds>(
      std::chrono::nanoseconds((units - kUnitsFrom1601To1970) * 100));
}

// Readers let writers replace the file under them: without FILE_SHARE_DELETE an open reader makes
// a rename over the file fail.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

Result<FileInfo> Stat(const std::filesystem::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
    return pathError("stat", path, ::GetLastError());
  }
  FileInfo info;
  if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    // A symbolic link or junction: the attributes above are the link's own; opening follows it.
    Handle file(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    BY_HANDLE_FILE_INFORMATION by_handle;
    if (!file) return pathError("stat", path, ::GetLastError());
    if (!::GetFileInformationByHandle(file.get(), &by_handle))
      return pathError("stat", path, ::GetLastError());
    data.dwFileAttributes = by_handle.dwFileAttributes;
    data.ftLastWriteTime = by_handle.ftLastWriteTime;
    data.nFileSizeHigh = by_handle.nFileSizeHigh;
    data.nFileSizeLow = by_handle.nFileSizeLow;
  }
  // file_id stays 0: the file index needs an open handle, and a handle held open on acl.json, even
  // briefly and with every sharing flag, makes another process's rename over it fail.
  info.mtime = fromFileTime(data.ftLastWriteTime);
  info.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  info.directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  return info;
}

Result<std::string> ReadFile(const std::filesystem::path& path) {
  Handle file(::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return pathError("open", path, ::GetLastError());
  std::string data;
  LARGE_INTEGER size;
  if (::GetFileSizeEx(file.get(), &size) && size.QuadPart > 0)
    data.reserve(static_cast<size_t>(size.QuadPart));
  char buffer[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr))
      return pathError("read", path, ::GetLastError());
    if (n == 0) break;
    data.append(buffer, n);
  }
  return Result<std::string>(boost::system::in_place_value, std::move(data));
}

Result<void> WriteFile(const std::filesystem::path& path, std::string_view data, unsigned mode) {
  // Windows has no permission bits; the one that maps is the owner's write bit (read-only).
  const DWORD attributes = (mode & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  Handle file(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                            CREATE_ALWAYS, attributes, nullptr));
  if (!file) return pathError("open", path, ::GetLastError());
  while (!data.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    DWORD n = 0;
    if (!::WriteFile(file.get(), data.data(), chunk, &n, nullptr))
      return pathError("write", path, ::GetLastError());
    data.remove_prefix(n);
  }
  if (!::FlushFileBuffers(file.get())) return pathError("sync", path, ::GetLastError());
  if (!::CloseHandle(file.release())) return pathError("close", path, ::GetLastError());
  return {};
}

Result<UniqueFile> OpenAppend(const std::filesystem::path& path, unsigned mode) {
  const DWORD attributes = (mode & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  // FILE_APPEND_DATA without FILE_WRITE_DATA makes every write land at the current end, as O_APPEND
  // does. Others may read, append and rotate the file while it is open.
  Handle file(::CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, kShareAll, nullptr, OPEN_ALWAYS,
                            attributes, nullptr));
  if (!file) return pathError("open", path, ::GetLastError());
  const int fd = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(file.get()), _O_APPEND | _O_BINARY);
  if (fd < 0) return pathError("open", path, ERROR_TOO_MANY_OPEN_FILES);
  file.release();
  UniqueFile stream(::_fdopen(fd, "ab"));
  if (!stream) {
    ::_close(fd);
    return pathError("open", path, ERROR_TOO_MANY_OPEN_FILES);
  }
  return stream;
}

Result<void> Rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Replacing a file is refused (access denied) even while a reader that shares delete access has
  // it open, as the node does for a moment whenever acl.json changes. Such a moment passes, so the
  // rename is tried again for up to about a quarter of a second. A program that holds the target
  // without sharing, or runs it, is still refused: the target then stays as it was, whole.
  DWORD code = ERROR_SUCCESS;
  for (DWORD pause = 1; pause <= 128; pause *= 2) {
    if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return {};
    code = ::GetLastError();
    if (code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION) break;
    ::Sleep(pause);
  }
  return win::SystemError("rename", PathToUtf8(from) + " " + PathToUtf8(to), code);
}

Result<void> RemoveFile(const std::filesystem::path& path) {
  if (::DeleteFileW(path.c_str())) return {};
  DWORD code = ::GetLastError();
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return {};
  if (code == ERROR_ACCESS_DENIED) {
    // A read-only file can be removed on POSIX (the folder's permission decides); do the same.
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) &&
        ::SetFileAttributesW(path.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY})) {
      if (::DeleteFileW(path.c_str())) return {};
      code = ::GetLastError();
      ::SetFileAttributesW(path.c_str(), attributes);
    }
  }
  return pathError("remove", path, code);
}

Result<void> MakeDirs(const std::filesystem::path& path, unsigned /*mode: no permission bits here*/) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return {};
    return Error("mkdir " + PathToUtf8(path) + ": not a directory");
  }
  // A drive or share root that does not exist cannot be made.
  if (!path.has_relative_path()) return pathError("mkdir", path, ::GetLastError());
  const std::filesystem::path parent = path.parent_path();
  if (!parent.empty() && parent != path) {
    auto made = MakeDirs(parent, 0);
    if (!made) return made;
  }
  if (!::CreateDirectoryW(path.c_str(), nullptr)) {
    const DWORD code = ::GetLastError();
    // Another process may have made it since the check above.
    const DWORD now = ::GetFileAttributesW(path.c_str());
    if (code == ERROR_ALREADY_EXISTS && now != INVALID_FILE_ATTRIBUTES && (now & FILE_ATTRIBUTE_DIRECTORY))
      return {};
    return pathError("mkdir", path, code);
  }
  return {};
}

}  // namespace vesk::platform
