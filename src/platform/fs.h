#pragma once

// File operations of the state directory. Paths are std::filesystem::path (build them from UTF-8
// with PathFromUtf8); error texts name the operation and the path, then the system's reason in
// lower case: "open /x/node.json: permission denied", "rename /x/a.tmp /x/a: ...". A missing file
// or folder gives ErrorKind::kNotFound, every other failure kOther.

#include <chrono>
#include <cstdio>
#include <memory>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"

namespace vesk::platform {

struct FileInfo {
  // Last modification, with the file system's full precision (nanoseconds on Linux, 100 ns units
  // on NTFS).
  std::chrono::sys_time<std::chrono::nanoseconds> mtime{};
  std::uint64_t size = 0;
  // Tells files apart that replace one another at one path (the inode on POSIX, the file index on
  // Windows); 0 when the platform cannot tell cheaply.
  std::uint64_t file_id = 0;
  bool directory = false;
};

// Attributes of the file or folder at path, following symbolic links. Must not allocate on
// success: it sits on the token check of every request.
[[nodiscard]] Result<FileInfo> Stat(const std::filesystem::path& path);

// The whole content of a file.
[[nodiscard]] Result<std::string> ReadFile(const std::filesystem::path& path);

// Creates or truncates the file and writes data, then flushes it to the disk (fsync,
// FlushFileBuffers) so that a later rename over an older file cannot leave an empty one behind
// after a crash. mode is the permission for a newly created file (subject to the umask); Windows
// applies it on a best-effort basis (read-only when the owner cannot write, otherwise nothing).
// An existing file keeps its permission. On failure the file may hold part of the data.
[[nodiscard]] Result<void> WriteFile(const std::filesystem::path& path, std::string_view data, unsigned mode);

// Moves from over to, replacing an existing file at to in one step (rename(2),
// MoveFileExW with MOVEFILE_REPLACE_EXISTING): a reader of to sees the old or the new file whole.
[[nodiscard]] Result<void> Rename(const std::filesystem::path& from, const std::filesystem::path& to);

// A stdio stream that closes its file when it goes away.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;

// Opens the file for writing at its end, creating it with permission mode when missing (subject to
// the umask; Windows applies the read-only bit only). Every write lands at the end of the file even
// when other processes append to it too. Not inherited by child processes.
[[nodiscard]] Result<UniqueFile> OpenAppend(const std::filesystem::path& path, unsigned mode);

// Removes a file; a file that is already gone is no error.
[[nodiscard]] Result<void> RemoveFile(const std::filesystem::path& path);

// Creates the folder and every missing parent with permission mode (subject to the umask; Windows
// ignores it). A folder that exists already is success; a file in the way is an error.
[[nodiscard]] Result<void> MakeDirs(const std::filesystem::path& path, unsigned mode);

}  // namespace vesk::platform
