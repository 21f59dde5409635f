/*
 * Implements the state directory's file operations on POSIX with plain system calls. Each open
 * uses O_CLOEXEC so descriptors never reach started child processes, and the descriptor sits in Fd
 * so every early return closes it. Reads and writes cut short by a signal are retried, and
 * failures become PathError values naming the operation, the path and the system's reason.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/errno_posix.h"
#include "platform/fs.h"
#include "platform/path.h"

namespace vesk::platform {
namespace {

using posix::PathError;

// Closes a descriptor on every way out; close errors that matter are checked by hand.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Gives up ownership so the destructor no longer closes the descriptor; used where the caller
  // closes it by hand or a stream takes it over.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

Result<FileInfo> Stat(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return PathError("stat", path, errno);
  FileInfo info;
  // st_mtim keeps the nanosecond part that the plain seconds field drops.
  info.mtime = std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                               std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.file_id = static_cast<std::uint64_t>(st.st_ino);
  info.directory = S_ISDIR(st.st_mode);
  return info;
}

Result<std::string> ReadFile(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return PathError("open", path, errno);
  std::string data;
  struct stat st;
  // Reserving the reported size only saves regrowth: the loop still reads to end of file, so a
  // file that grows meanwhile is read whole and a failed fstat costs nothing but the reservation.
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("read", path, errno);
    }
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return Result<std::string>(boost::system::in_place_value, std::move(data));
}

Result<void> WriteFile(const std::filesystem::path& path, std::string_view data, unsigned mode) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode)));
  if (fd.get() < 0) return PathError("open", path, errno);
  // write may take fewer bytes than asked; the written part is dropped and the rest is written
  // again.
  while (!data.empty()) {
    ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  // Delayed allocation can report a full disk only here, so neither step may be skipped.
  if (::fsync(fd.get()) != 0) return PathError("sync", path, errno);
  // Released first so the destructor cannot close the descriptor a second time.
  if (::close(fd.release()) != 0) return PathError("close", path, errno);
  return {};
}

Result<UniqueFile> OpenAppend(const std::filesystem::path& path, unsigned mode) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode)));
  if (fd.get() < 0) return PathError("open", path, errno);
  // fdopen wraps the descriptor without duplicating it; on failure Fd still owns it and closes it,
  // and only after success does the stream take ownership.
  UniqueFile file(::fdopen(fd.get(), "a"));
  if (!file) return PathError("open", path, errno);
  fd.release();
  return file;
}

Result<void> Rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    int err = errno;
    std::string text = "rename " + PathToUtf8(from) + " " + PathToUtf8(to) + ": " + posix::Reason(err);
    return Error(std::move(text), err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kOther);
  }
  return {};
}

Result<void> RemoveFile(const std::filesystem::path& path) {
  // ENOENT counts as success, so removing a file twice is harmless.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return PathError("remove", path, errno);
  return {};
}

Result<void> MakeDirs(const std::filesystem::path& path, unsigned mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    // A file in the way is reported as ENOTDIR.
    return PathError("mkdir", path, ENOTDIR);
  }
  // Parents first; a relative single-component path has none left to make.
  std::filesystem::path parent = path.parent_path();
  // Recursion stops at an empty parent, at the root, or where parent_path no longer shortens the
  // path; for /a/b/c with only /a present, /a/b is made first, then /a/b/c.
  if (!parent.empty() && parent != path && parent != path.root_path()) {
    auto made = MakeDirs(parent, mode);
    if (!made) return made;
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    int err = errno;
    // Another process may have made it since the check above.
    if ((err == EEXIST) && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return PathError("mkdir", path, err);
  }
  return {};
}

}  // namespace vesk::platform
