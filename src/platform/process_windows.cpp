#include "platform/process.h"

// The other Windows headers rely on <windows.h> coming first.
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/windows/object_handle.hpp>
#include <optional>

#include "common/async.h"
#include "platform/env.h"
#include "platform/path.h"
#include "platform/spawn_windows.h"
#include "platform/wide_windows.h"

namespace vesk::platform {

namespace {

namespace asio = boost::asio;
using win::Handle;

HANDLE nativeFor(const Stdio& stdio, DWORD which) {
  switch (stdio.kind) {
    case Stdio::Kind::kInherit: {
      // A process without a console (detached, or started hidden) has no standard handles: then the
      // child gets the null device too.
      HANDLE h = ::GetStdHandle(which);
      return h == INVALID_HANDLE_VALUE ? nullptr : h;
    }
    case Stdio::Kind::kFile:
      return stdio.file != nullptr && stdio.file->IsOpen() ? reinterpret_cast<HANDLE>(stdio.file->Native())
                                                           : INVALID_HANDLE_VALUE;
    case Stdio::Kind::kNull:
    default:
      return nullptr;
  }
}

}  // namespace

// ---- OutputFile ----

Result<OutputFile> OutputFile::OpenAppend(const std::filesystem::path& path) {
  // Appending access only: every write lands at the end, also a child's. Sharing lets the log be
  // read, and rotated or removed, while the child writes to it.
  HANDLE h = ::CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return win::LastError("open", PathToUtf8(path));
  return OutputFile(reinterpret_cast<std::intptr_t>(h));
}

void OutputFile::close() {
  if (handle_ != kNone) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = kNone;
}

// ---- Process ----

struct Process::Impl {
  Handle process;
  Handle job;  // with new_group: the child and everything it starts
  DWORD pid = 0;
  bool ended = false;
  bool released = false;
  ExitStatus status;
  // Signalled when the process ends; holds its own duplicate of the process handle.
  std::optional<asio::windows::object_handle> waiter;

  bool hasEnded() const { return ended || ::WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0; }

  // Records how it ended and ends what it left behind in its job.
  void finish() {
    if (ended) return;
    DWORD code = 0;
    if (!::GetExitCodeProcess(process.get(), &code)) code = static_cast<DWORD>(-1);
    status = ExitStatus{static_cast<int>(code), 0};
    if (job) ::TerminateJobObject(job.get(), 1);
    ended = true;
    if (waiter) {
      boost::system::error_code ignored;
      waiter->close(ignored);
    }
  }
};

void Process::ImplDelete::operator()(Impl* impl) const noexcept { delete impl; }

bool Process::unsettled() const { return !impl_->released && !impl_->ended; }

void Process::reapKilled() {
  // Termination completes asynchronously; the bound only guards against a process that cannot end.
  ::WaitForSingleObject(impl_->process.get(), 10'000);
  impl_->finish();
}

std::int64_t Process::Id() const { return impl_ ? static_cast<std::int64_t>(impl_->pid) : -1; }

void Process::Release() {
  if (!impl_) return;
  impl_->released = true;
  if (impl_->job) {
    // Closing the last handle of a kill-on-close job would end the child: lift that first.
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    ::SetInformationJobObject(impl_->job.get(), JobObjectExtendedLimitInformation, &limits, sizeof(limits));
  }
}

Result<void> Process::Kill() {
  if (!impl_ || impl_->ended || impl_->hasEnded()) return {};
  const bool killed =
      impl_->job ? ::TerminateJobObject(impl_->job.get(), 1) : ::TerminateProcess(impl_->process.get(), 1);
  if (!killed) {
    const DWORD code = ::GetLastError();
    if (impl_->hasEnded()) return {};  // ended meanwhile: access is denied to an ended process
    return win::SystemError("kill process " + std::to_string(impl_->pid), {}, code);
  }
  return {};
}

asio::awaitable<Result<ExitStatus>> Process::Wait() {
  if (!impl_) co_return Error("wait: no process");
  Impl& p = *impl_;
  while (!p.ended) {
    if (p.hasEnded()) {
      p.finish();
      break;
    }
    if (!p.waiter) {
      // No waitable copy of the handle: look again shortly.
      const bool slept = co_await SleepFor(std::chrono::milliseconds(20));
      if (!slept) co_return CancelledError();
      continue;
    }
    // The wait on a handle ignores per-operation cancellation, so the caller's cancellation is
    // passed on by hand: it cancels the wait, and this reports the cancelled scope.
    auto state = co_await asio::this_coro::cancellation_state;
    asio::cancellation_slot slot = state.slot();
    if (slot.is_connected()) {
      slot.assign([&p](asio::cancellation_type) {
        boost::system::error_code ignored;
        if (p.waiter) p.waiter->cancel(ignored);
      });
    }
    auto [ec] = co_await p.waiter->async_wait(asio::as_tuple(asio::use_awaitable));
    if (slot.is_connected()) slot.clear();
    if (ec == asio::error::operation_aborted && !p.hasEnded()) co_return CancelledError();
    if (ec && !p.hasEnded()) p.waiter.reset();  // fall back to looking now and then
  }
  co_return p.status;
}

Result<Process> Process::Start(const asio::any_io_executor& ex, const ProcessOptions& options) {
  win::SpawnOptions spawn;
  spawn.program = options.program;
  spawn.args = options.args;
  if (!options.env.empty()) {
    std::vector<std::string> overrides;
    for (const auto& [name, value] : options.env) overrides.push_back(name + "=" + value);
    spawn.env = win::MergeEnvironment(win::CurrentEnvironment(), overrides);
  }
  spawn.std_in = nativeFor(options.std_in, STD_INPUT_HANDLE);
  spawn.std_out = nativeFor(options.std_out, STD_OUTPUT_HANDLE);
  spawn.std_err = nativeFor(options.std_err, STD_ERROR_HANDLE);
  if (spawn.std_in == INVALID_HANDLE_VALUE || spawn.std_out == INVALID_HANDLE_VALUE ||
      spawn.std_err == INVALID_HANDLE_VALUE) {
    return Error("start " + PathToUtf8(options.program) + ": output file is not open");
  }
  spawn.working_dir = options.working_dir;
  if (options.hidden) {
    spawn.creation_flags |= CREATE_NO_WINDOW;
    spawn.hide_window = true;
  }
  spawn.own_job = options.new_group && !options.detached;

  Result<win::Spawned> started = Error("not started");
  if (options.detached) {
    // Out of the caller's job, so that the job ending (a finished scheduled task) does not end it;
    // a job that forbids breaking away refuses the first try, and then the child stays in it.
    spawn.creation_flags |= DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_BREAKAWAY_FROM_JOB;
    started = win::Spawn(spawn);
    if (!started) {
      spawn.creation_flags &= ~DWORD{CREATE_BREAKAWAY_FROM_JOB};
      started = win::Spawn(spawn);
    }
  } else {
    started = win::Spawn(spawn);
  }
  if (!started) return started.error();

  auto impl = std::make_unique<Impl>();
  impl->pid = started->pid;
  impl->job = std::move(started->job);
  impl->process = std::move(started->process);
  HANDLE copy = nullptr;
  if (::DuplicateHandle(::GetCurrentProcess(), impl->process.get(), ::GetCurrentProcess(), &copy, SYNCHRONIZE,
                        FALSE, 0)) {
    boost::system::error_code ec;
    impl->waiter.emplace(ex);
    impl->waiter->assign(copy, ec);
    if (ec) {
      ::CloseHandle(copy);
      impl->waiter.reset();
    }
  }
  return Process(impl.release());
}

// ---- Finding programs ----

namespace {

bool isFile(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// A drive path (C:\...) or a share (\\server\...): anything else depends on the current folder.
bool isAbsolute(std::wstring_view dir) {
  if (dir.size() >= 3 && dir[1] == L':' && (dir[2] == L'\\' || dir[2] == L'/')) return true;
  return dir.size() >= 2 && (dir[0] == L'\\' || dir[0] == L'/') && (dir[1] == L'\\' || dir[1] == L'/');
}

std::vector<std::wstring> executableExtensions() {
  std::wstring value = win::Widen(Getenv("PATHEXT").value_or(""));
  if (value.empty()) value = L".com;.exe;.bat;.cmd";
  std::vector<std::wstring> exts;
  size_t start = 0;
  while (start <= value.size()) {
    size_t end = value.find(L';', start);
    if (end == std::wstring::npos) end = value.size();
    std::wstring ext = value.substr(start, end - start);
    if (!ext.empty()) {
      if (ext.front() != L'.') ext.insert(ext.begin(), L'.');
      exts.push_back(ext);
    }
    start = end + 1;
  }
  return exts;
}

}  // namespace

std::optional<std::filesystem::path> LookPathIn(std::string_view name, std::string_view path_value) {
  const std::wstring file = win::Widen(name);
  if (file.empty() || file.find_first_of(L"\\/:") != std::wstring::npos) return std::nullopt;
  const auto exts = executableExtensions();
  const bool has_ext = file.find(L'.') != std::wstring::npos;
  const std::wstring list = win::Widen(path_value);
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(L';', start);
    if (end == std::wstring::npos) end = list.size();
    std::wstring dir = list.substr(start, end - start);
    start = end + 1;
    // Entries may be quoted ("C:\Program Files\x"); a quote is never part of a folder name.
    std::erase(dir, L'"');
    if (!isAbsolute(dir)) continue;  // empty and relative entries would search the current folder
    if (dir.back() != L'\\' && dir.back() != L'/') dir.push_back(L'\\');
    const std::wstring base = dir + file;
    if (has_ext && isFile(base)) return std::filesystem::path(base);
    for (const auto& ext : exts) {
      if (isFile(base + ext)) return std::filesystem::path(base + ext);
    }
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> LookPath(std::string_view name) {
  auto path = Getenv("PATH");
  if (!path) return std::nullopt;
  return LookPathIn(name, *path);
}

std::vector<std::filesystem::path> EngineInstallCandidates() {
  std::vector<std::filesystem::path> candidates;
  const std::string local = Getenv("LOCALAPPDATA").value_or("");
  if (!local.empty()) candidates.push_back(PathFromUtf8(local) / "Programs" / "Ollama" / "ollama.exe");
  candidates.emplace_back(L"C:\\Program Files\\Ollama\\ollama.exe");
  return candidates;
}

}  // namespace vesk::platform
