#pragma once

// Starting, waiting for and killing child processes: the engine started by the supervisor and,
// later, the background chain (detach/supervise/serve). One interface, one implementation per
// platform (process_posix.cpp, process_windows.cpp).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace vesk::platform {

// A file opened for a child's output, appending; the caller's handle closes on destruction (the
// child keeps its own). Move-only.
class OutputFile {
 public:
  // Opens `path` for appending, creating it when missing with owner-only access (0600 on POSIX).
  [[nodiscard]] static Result<OutputFile> OpenAppend(const std::filesystem::path& path);

  OutputFile() = default;
  OutputFile(OutputFile&& other) noexcept : handle_(std::exchange(other.handle_, kNone)) {}
  OutputFile& operator=(OutputFile&& other) noexcept;
  ~OutputFile();

  bool IsOpen() const { return handle_ != kNone; }
  // The file descriptor (POSIX) or HANDLE (Windows).
  std::intptr_t Native() const { return handle_; }

 private:
  static constexpr std::intptr_t kNone = -1;
  explicit OutputFile(std::intptr_t handle) : handle_(handle) {}
  void close();
  std::intptr_t handle_ = kNone;
};

// Where one standard stream of a started process goes. The default is the null device.
struct Stdio {
  enum class Kind { kNull, kInherit, kFile };
  Kind kind = Kind::kNull;
  const OutputFile* file = nullptr;  // with kFile; must stay open until Start returns

  static Stdio Null() { return {}; }
  static Stdio Inherit() { return {Kind::kInherit, nullptr}; }
  static Stdio To(const OutputFile& f) { return {Kind::kFile, &f}; }
};

struct ProcessOptions {
  std::filesystem::path program;  // a path; no search is made
  std::vector<std::string> args;  // after the program name, UTF-8
  // Variables set in the child's environment on top of this process's own. An inherited variable of
  // the same name (compared as the platform compares names) is replaced, never duplicated: with two
  // entries a Windows child would see the first one.
  std::vector<std::pair<std::string, std::string>> env;
  Stdio std_in, std_out, std_err;
  // Windows: CREATE_NO_WINDOW and a hidden window. POSIX: no effect.
  bool hidden = false;
  // The child and whatever it starts form one group that Kill ends as a whole (POSIX: a process
  // group of its own; Windows: a job object). When the child ends on its own, what remains of its
  // group is ended when Wait observes the end, so nothing it started is left orphaned.
  bool new_group = false;
  // The child outlives this process and its console/session (POSIX: a new session; Windows:
  // DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_BREAKAWAY_FROM_JOB, retried without
  // breakaway where the job forbids it). Pair with Release().
  bool detached = false;
  std::optional<std::filesystem::path> working_dir;
};

// How a process ended.
struct ExitStatus {
  int code = 0;    // the exit code when it exited; -1 when a signal ended it
  int signal = 0;  // POSIX: the signal that ended it, else 0

  bool Success() const { return code == 0 && signal == 0; }
  // The text of an unsuccessful end: "exit status 3", "signal: killed" (empty on success).
  std::string Text() const;
};

// A started child process. Move-only. Use from the executor's thread.
class Process {
 public:
  // Starts the program. Errors: "start PROGRAM: reason" (kind kNotFound when it does not exist).
  [[nodiscard]] static Result<Process> Start(const boost::asio::any_io_executor& ex, const ProcessOptions& options);

  Process();
  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  // A process neither waited for nor released is killed and reaped here, so none is leaked.
  ~Process();

  std::int64_t Id() const;

  // Waits until the process ends and returns how it ended; once ended, returns the same at once.
  // Cancelling the calling scope ends the wait (not the process) with CancelledError().
  boost::asio::awaitable<Result<ExitStatus>> Wait();

  // Forcibly ends the process (its whole group with new_group). Harmless after it ended.
  [[nodiscard]] Result<void> Kill();

  // Forgets the process without ending it (for detached children).
  void Release();

  struct Impl;

 private:
  // Impl is complete only in each platform's file, so it is deleted there.
  struct ImplDelete {
    void operator()(Impl* impl) const noexcept;
  };
  explicit Process(Impl* impl);  // takes ownership
  // Each platform's own: whether the process is still ours to end (neither released nor known to
  // have ended), and, after Kill, waiting for it and collecting it.
  bool unsettled() const;
  void reapKilled();
  std::unique_ptr<Impl, ImplDelete> impl_;
};

// Finds an executable named `name` on the PATH the way a process launcher does (with the system's
// executable extensions on Windows), skipping empty and relative entries so that nothing is ever
// found through the current directory. Nothing when not found.
std::optional<std::filesystem::path> LookPath(std::string_view name);

// The same over a given PATH value (entries separated by the platform's list separator).
std::optional<std::filesystem::path> LookPathIn(std::string_view name, std::string_view path_value);

// The places where an installed engine program is looked for after the PATH, in order (POSIX:
// /usr/local/bin/ollama, /usr/bin/ollama; Windows: %LOCALAPPDATA%\Programs\Ollama\ollama.exe when
// LOCALAPPDATA is set and not empty, then C:\Program Files\Ollama\ollama.exe).
std::vector<std::filesystem::path> EngineInstallCandidates();

}  // namespace vesk::platform
