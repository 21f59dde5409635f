#include "platform/process.h"

#include <csignal>
#include <string>
#include <utility>

namespace vesk::platform {

namespace {

// Signal names as they appear in exit texts ("signal: killed").
const char* signalName(int sig) {
  switch (sig) {
#ifdef SIGHUP
    case SIGHUP:
      return "hangup";
#endif
    case SIGINT:
      return "interrupt";
#ifdef SIGQUIT
    case SIGQUIT:
      return "quit";
#endif
    case SIGILL:
      return "illegal instruction";
#ifdef SIGTRAP
    case SIGTRAP:
      return "trace/breakpoint trap";
#endif
    case SIGABRT:
      return "aborted";
#ifdef SIGBUS
    case SIGBUS:
      return "bus error";
#endif
    case SIGFPE:
      return "floating point exception";
#ifdef SIGKILL
    case SIGKILL:
      return "killed";
#endif
#ifdef SIGUSR1
    case SIGUSR1:
      return "user defined signal 1";
#endif
    case SIGSEGV:
      return "segmentation fault";
#ifdef SIGUSR2
    case SIGUSR2:
      return "user defined signal 2";
#endif
#ifdef SIGPIPE
    case SIGPIPE:
      return "broken pipe";
#endif
#ifdef SIGALRM
    case SIGALRM:
      return "alarm clock";
#endif
    case SIGTERM:
      return "terminated";
    default:
      return nullptr;
  }
}

}  // namespace

// Move and destruction are the same everywhere; close() is each platform's own.
OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, kNone);
  }
  return *this;
}

OutputFile::~OutputFile() { close(); }

// Construction, move and the start of destruction are the same everywhere; what ending and
// collecting a process takes is each platform's own.
Process::Process() = default;
Process::Process(Impl* impl) : impl_(impl) {}
Process::Process(Process&&) noexcept = default;

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    Process previous(std::move(*this));  // ended here, as its destructor says
    impl_ = std::move(other.impl_);
  }
  return *this;
}

Process::~Process() {
  if (!impl_ || !unsettled()) return;
  (void)Kill();
  reapKilled();
}

std::string ExitStatus::Text() const {
  if (signal != 0) {
    const char* name = signalName(signal);
    return std::string("signal: ") + (name != nullptr ? name : "signal " + std::to_string(signal));
  }
  if (code == 0) return {};
  return "exit status " + std::to_string(code);
}

}  // namespace vesk::platform
