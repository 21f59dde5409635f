#include "platform/signals.h"

// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/signals_windows.h"

namespace vesk::platform {

namespace asio = boost::asio;

namespace {

// Requests not yet taken by Wait, and the timer Wait sleeps on (it never expires; a request cancels
// it). Touched only on the executor: the console handler runs on a thread of the system's, so it
// posts there and reaches this through a weak pointer, which is empty once the StopSignals is gone.
struct Pending {
  explicit Pending(const asio::any_io_executor& ex) : wake(ex, asio::steady_timer::time_point::max()) {}
  bool interrupt = false;
  bool terminate = false;
  asio::steady_timer wake;
};

// What the console handler's threads share with the StopSignals of the moment.
struct Registry {
  std::mutex mutex;
  bool active = false;
  asio::any_io_executor executor;  // valid while active: a StopSignals outlives no executor
  std::weak_ptr<Pending> pending;
  // Counts destroyed instances; a handler holding the process open waits for it to change.
  std::uint64_t released = 0;
  std::condition_variable releasedChanged;
};

// Never destroyed: a handler thread may still run while the process exits.
Registry& registry() {
  static Registry* const r = new Registry;
  return *r;
}

BOOL WINAPI consoleHandler(DWORD type) { return win::OnConsoleEvent(type, win::kStopGrace) ? TRUE : FALSE; }

}  // namespace

bool win::OnConsoleEvent(unsigned long type, std::chrono::milliseconds grace) {
  bool terminate = false;
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      break;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      terminate = true;
      break;
    default:
      return false;
  }
  Registry& r = registry();
  std::unique_lock lock(r.mutex);
  if (!r.active) return false;
  // Posted under the lock: while active, the executor's context is still there.
  asio::post(r.executor, [pending = r.pending, terminate] {
    auto p = pending.lock();
    if (!p) return;
    (terminate ? p->terminate : p->interrupt) = true;
    p->wake.cancel();
  });
  if (!terminate) return true;
  // The system ends the process when this returns: hold it until serve has stopped in order.
  const std::uint64_t seen = r.released;
  r.releasedChanged.wait_for(lock, grace, [&] { return r.released != seen; });
  return true;
}

struct StopSignals::Impl {
  std::shared_ptr<Pending> pending;
};

StopSignals::StopSignals(const asio::any_io_executor& ex)
    : impl_(std::make_unique<Impl>(Impl{std::make_shared<Pending>(ex)})) {
  Registry& r = registry();
  {
    std::lock_guard lock(r.mutex);
    if (r.active) {
      // Two would take each other's requests; this is a programming error, not a run-time state.
      std::fputs("vesk-node: a second StopSignals in one process\n", stderr);
      std::abort();
    }
    r.active = true;
    r.executor = ex;
    r.pending = impl_->pending;
  }
  // Fails only when the system is out of memory; then the default handling simply stays.
  ::SetConsoleCtrlHandler(consoleHandler, TRUE);
}

StopSignals::~StopSignals() {
  // Removed first, so a later event finds the system's default; one already under way sees the
  // instance gone below and also leaves the event to the default.
  ::SetConsoleCtrlHandler(consoleHandler, FALSE);
  Registry& r = registry();
  {
    std::lock_guard lock(r.mutex);
    r.active = false;
    r.executor = {};
    r.pending.reset();
    ++r.released;
  }
  r.releasedChanged.notify_all();
}

asio::awaitable<std::string> StopSignals::Wait() {
  // Held for the whole wait, so the timer outlives the operation even if the StopSignals is
  // destroyed while Wait is suspended.
  const std::shared_ptr<Pending> p = impl_->pending;
  for (;;) {
    // Interrupt first when both are pending, as the signal numbers order them on POSIX.
    if (p->interrupt) {
      p->interrupt = false;
      co_return "interrupt";
    }
    if (p->terminate) {
      p->terminate = false;
      co_return "terminate";
    }
    auto [ec] = co_await p->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    // Aborted without a request: the caller's scope was cancelled.
    if (ec == asio::error::operation_aborted && !p->interrupt && !p->terminate) {
      throw boost::system::system_error(ec);
    }
  }
}

}  // namespace vesk::platform
