/*
 * POSIX side of the process interface: Start builds posix_spawn file actions for the three
 * streams, a signal setup, group or session flags and a merged environment, then keeps the child
 * in an Impl holding its pid, group flag, reaped and released flags, final status and an optional
 * pidfd. Wait alternates between ended(), which looks without collecting, and a pidfd wait or a 20
 * ms sleep. Once the child has ended, finish() kills what remains of its group and reaps it. Kill
 * signals the pid or group only until the reap, and LookPathIn scans the absolute entries of a
 * colon-separated list.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/syscall.h>
#endif

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>

#include "common/async.h"
#include "platform/process.h"

extern char** environ;

namespace vesk::platform {

namespace {

namespace asio = boost::asio;

// System error texts start lower-case in our messages ("no such file or directory").
std::string errnoText(int err) {
  std::string text = std::strerror(err);
  // Only the first letter is lowered, and only when the second is not also a capital, so "Bad
  // address" becomes "bad address" while text opening with an all-capital word keeps its case.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error startError(const std::filesystem::path& program, int err) {
  return Error("start " + program.string() + ": " + errnoText(err),
               err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kOther);
}

// An entry without '=' is all name, so "PATH=/bin" yields "PATH" and a bare "FOO" yields "FOO".
std::string_view envName(std::string_view entry) {
  auto eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

ExitStatus fromWaitStatus(int status) {
  // The signal case is checked first so that a killed child reports code -1 with the signal; any
  // other status becomes {-1, 0}.
  if (WIFSIGNALED(status)) return ExitStatus{-1, WTERMSIG(status)};
  if (WIFEXITED(status)) return ExitStatus{WEXITSTATUS(status), 0};
  return ExitStatus{-1, 0};
}

// RAII for the spawn attribute and file-action objects.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Returns an errno-style value (0 on success) so Start can chain the calls. A kFile without an
// open file gives EBADF, and the null device is opened read-only for stdin (target 0) and
// write-only for the other streams.
int addStdio(posix_spawn_file_actions_t* actions, const Stdio& stdio, int target) {
  switch (stdio.kind) {
    case Stdio::Kind::kInherit:
      return 0;
    case Stdio::Kind::kFile:
      if (stdio.file == nullptr || !stdio.file->IsOpen()) return EBADF;
      return posix_spawn_file_actions_adddup2(actions, static_cast<int>(stdio.file->Native()), target);
    case Stdio::Kind::kNull:
    default:
      return posix_spawn_file_actions_addopen(actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
  }
}

int openPidfd(pid_t pid) {
#if defined(__linux__) && defined(SYS_pidfd_open)
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // Close-on-exec keeps this descriptor out of children started later.
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#else
  (void)pid;
  return -1;
#endif
}

}  // namespace

// ---- OutputFile ----

Result<OutputFile> OutputFile::OpenAppend(const std::filesystem::path& path) {
  // O_CLOEXEC keeps the file out of every child; a child gets it only through addStdio's dup2
  // action, whose copy is inherited.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Error("open " + path.string() + ": " + errnoText(errno));
  return OutputFile(fd);
}

void OutputFile::close() {
  // Resetting to kNone makes a second close, from the destructor or a move, do nothing.
  if (handle_ != kNone) ::close(static_cast<int>(handle_));
  handle_ = kNone;
}

// ---- Process ----

struct Process::Impl {
  pid_t pid = -1;
  // Set for new_group or detached; Kill and finish then signal -pid, the whole group.
  bool group = false;
  bool reaped = false;
  bool released = false;
  ExitStatus status;
  // Readable once the child has ended (Linux); without it, Wait polls.
  std::optional<asio::posix::stream_descriptor> pidfd;

  // Collects the ended child. With a group of its own, the rest of the group is ended first, while
  // the unreaped leader still holds the group's id so it cannot name anyone else's processes.
  bool reap(bool block) {
    if (reaped) return true;
    int wstatus = 0;
    pid_t r;
    do {
      // With block false, r == 0 means the child is still running and nothing is recorded.
      r = ::waitpid(pid, &wstatus, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return false;
    if (r < 0) {
      status = ExitStatus{-1, 0};  // already collected elsewhere; nothing more to learn
    } else {
      status = fromWaitStatus(wstatus);
    }
    reaped = true;
    // After the reap the descriptor has nothing left to report.
    if (pidfd) {
      boost::system::error_code ignored;
      pidfd->close(ignored);
    }
    return true;
  }

  bool ended() {
    if (reaped) return true;
    siginfo_t info{};
    // WNOWAIT: look without collecting, so the group can still be ended by its id.
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
    // info is zeroed and WNOHANG returns at once, so si_pid stays 0 while the child is still
    // running.
    return info.si_pid == pid;
  }

  void finish() {
    // The group is killed before the blocking reap, while the leader's unreaped pid still reserves
    // the group id.
    if (group) ::kill(-pid, SIGKILL);
    reap(true);
  }
};

void Process::ImplDelete::operator()(Impl* impl) const noexcept { delete impl; }

bool Process::unsettled() const { return !impl_->released && !impl_->reaped; }

void Process::reapKilled() { impl_->finish(); }

std::int64_t Process::Id() const { return impl_ ? impl_->pid : -1; }

void Process::Release() {
  if (impl_) impl_->released = true;
}

Result<void> Process::Kill() {
  // After the reap the pid may belong to another process, so nothing is signalled.
  if (!impl_ || impl_->reaped) return {};
  // Until reaped, the child's id cannot be reused, so this reaches only our child (or its group).
  pid_t target = impl_->group ? -impl_->pid : impl_->pid;
  // ESRCH means no process is left to signal, which counts as success.
  if (::kill(target, SIGKILL) != 0 && errno != ESRCH) {
    return Error("kill process " + std::to_string(impl_->pid) + ": " + errnoText(errno));
  }
  return {};
}

asio::awaitable<Result<ExitStatus>> Process::Wait() {
  if (!impl_) co_return Error("wait: no process");
  Impl& p = *impl_;
  while (!p.reaped) {
    if (p.ended()) {
      p.finish();
      break;
    }
    if (p.pidfd) {
      // A readable pidfd means the child has exited; the loop goes round again so ended() and
      // finish() collect it.
      auto [ec] = co_await p.pidfd->async_wait(asio::posix::descriptor_base::wait_read,
                                                asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted) co_return CancelledError();
      if (ec) p.pidfd.reset();  // fall back to polling
    } else {
      // SleepFor returning false means the calling scope was cancelled.
      const bool slept = co_await SleepFor(std::chrono::milliseconds(20));
      if (!slept) co_return CancelledError();
    }
  }
  // A later Wait skips the loop because reaped is set and returns the same status.
  co_return p.status;
}

Result<Process> Process::Start(const asio::any_io_executor& ex, const ProcessOptions& options) {
  const std::filesystem::path& program = options.program;
  SpawnSetup setup;
  int err = 0;
  // Each step runs only while err is still 0, so the first failure is kept and reported.
  err = err ? err : addStdio(&setup.actions, options.std_in, 0);
  err = err ? err : addStdio(&setup.actions, options.std_out, 1);
  err = err ? err : addStdio(&setup.actions, options.std_err, 2);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Descriptors of the node (its listener, engine connections) must not leak into the child.
  err = err ? err : posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
#endif
  if (options.working_dir) {
    err = err ? err : posix_spawn_file_actions_addchdir_np(&setup.actions, options.working_dir->c_str());
  }
  if (err != 0) return startError(program, err);

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // A detached child gets SETSID instead, which also makes it leader of a new group whose id
  // equals its pid.
  if (options.new_group && !options.detached) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&setup.attr, 0);
  }
  if (options.detached) flags |= POSIX_SPAWN_SETSID;
  sigset_t none, all_default;
  sigemptyset(&none);
  sigemptyset(&all_default);
  // Whatever this process ignores or handles (SIGPIPE, the stop signals) starts as default there.
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&all_default, sig);
  // An empty mask leaves the child blocking no signals, whatever this thread blocks.
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &all_default);
  posix_spawnattr_setflags(&setup.attr, flags);

  std::vector<std::string> args;
  args.reserve(options.args.size() + 1);
  // argv[0] is the program path as given, followed by the caller's arguments.
  args.push_back(program.string());
  args.insert(args.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // std::less<> lets the set be searched with the string_view from envName without building a
  // string. With env {"PATH", "/x"}, the inherited PATH entry is dropped and "PATH=/x" is
  // appended.
  std::set<std::string, std::less<>> overridden;
  for (const auto& [name, value] : options.env) overridden.insert(name);
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (!overridden.contains(envName(*e))) env.emplace_back(*e);
  }
  for (const auto& [name, value] : options.env) env.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  err = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  if (err != 0) return startError(program, err);

  auto impl = std::make_unique<Impl>();
  impl->pid = pid;
  impl->group = options.new_group || options.detached;
  // Without a pidfd, Wait falls back to polling.
  if (int fd = openPidfd(pid); fd >= 0) impl->pidfd.emplace(ex, fd);
  return Process(impl.release());
}

// ---- Finding programs ----

namespace {

bool isExecutableFile(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return false;
  // Any execute bit (owner, group or other) counts; stat follows symlinks, so a link to an
  // executable is found.
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

}  // namespace

std::optional<std::filesystem::path> LookPathIn(std::string_view name, std::string_view path_value) {
  // A name containing '/' is a path and is not searched. For "/usr/bin::bin", only /usr/bin is
  // tried.
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  while (true) {
    auto sep = path_value.find(':');
    std::string_view dir = path_value.substr(0, sep);
    // An empty or relative entry would search the current directory: never trusted.
    if (!dir.empty() && dir.front() == '/') {
      std::filesystem::path candidate = std::filesystem::path(dir) / name;
      if (isExecutableFile(candidate)) return candidate;
    }
    if (sep == std::string_view::npos) break;
    path_value.remove_prefix(sep + 1);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> LookPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  // With PATH unset nothing is searched, not even a default list.
  if (path == nullptr) return std::nullopt;
  return LookPathIn(name, path);
}

std::vector<std::filesystem::path> EngineInstallCandidates() {
  return {"/usr/local/bin/ollama", "/usr/bin/ollama"};
}

}  // namespace vesk::platform
