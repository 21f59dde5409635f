#pragma once

// The async base every subsystem uses: one io_context per run, every concurrent thing a C++20
// coroutine on it, cancellation flowing down through Asio's per-operation cancellation slots.
//
// The "context" of a task is its coroutine's cancellation state. What is bound at co_spawn reaches
// every operation the coroutine awaits, including nested coroutines, so no context parameter is
// passed. Time limits are deadlines layered on that scope (WithTimeout), never sleeps.
//
// Cancellation types: `terminal` (the default that every coroutine obeys) means "stop now";
// `total` is the graceful stage, obeyed only by tasks that opt in with
//   co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
// Once a coroutine's scope has been cancelled, Asio throws operation_aborted at its next co_await
// unless it set `co_await asio::this_coro::throw_if_cancelled(false)`; a task that must clean up
// after cancellation (kill and wait for a child process) sets it and checks IsCancelled().

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/error.h"
#include "common/log.h"

namespace vesk {

namespace asio = boost::asio;

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

// Waits for `d`. True when the time elapsed; false as soon as the calling scope is cancelled.
// (Like every co_await, the call itself throws operation_aborted when the caller's scope was
// already cancelled and the caller did not set throw_if_cancelled(false).)
asio::awaitable<bool> SleepFor(Duration d);

// Completes only when the calling scope is cancelled. Used as one side of a race ("whichever comes
// first") where the other side must see cancellation as an outcome of its own.
asio::awaitable<void> UntilCancelled();

// True when the calling coroutine's scope has been cancelled with a type its filter lets through.
asio::awaitable<bool> IsCancelled();

// The errors of a cancelled scope and of a missed deadline, as the rest of the node reports them.
Error CancelledError();  // "context canceled", kind kCancelled
Error DeadlineError();   // "context deadline exceeded", kind kTimeout

// The error value of an exception caught at a module boundary: Asio's operation_aborted (a
// coroutine resumed after its scope was cancelled) becomes CancelledError(), others their what().
Error ErrorFromException(std::exception_ptr error);

namespace detail {
// Waits for the deadline on the calling executor; true when it passed, false when cancelled.
asio::awaitable<bool> deadlineTimer(Duration d);

template <class T>
asio::awaitable<std::optional<T>> wrapOptional(asio::awaitable<T> op) {
  co_return std::optional<T>(co_await std::move(op));
}
}  // namespace detail

// Runs `op` with a deadline derived from the calling scope: `op` is cancelled (terminal) when
// `timeout` passes first, and also when the caller is cancelled. Returns nullopt when the deadline
// passed first, else whatever `op` returned (after a cancellation of the caller that is usually
// `op`'s own cancellation error). `op` has always finished when this returns: nothing is left
// running. Exceptions escaping `op` are rethrown.
template <class T>
asio::awaitable<std::optional<T>> WithTimeout(asio::awaitable<T> op, Duration timeout) {
  auto ex = co_await asio::this_coro::executor;
  auto [order, op_error, value, timer_error, elapsed] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, detail::wrapOptional(std::move(op)), asio::deferred),
          asio::co_spawn(ex, detail::deadlineTimer(timeout), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  if (op_error) std::rethrow_exception(op_error);
  if (order[0] == 1 && elapsed && !timer_error) co_return std::nullopt;
  co_return std::move(value);
}

// The same for an operation without a result: true when `op` finished before the deadline.
asio::awaitable<bool> WithTimeout(asio::awaitable<void> op, Duration timeout);

// Owns a set of background tasks, each a coroutine with its own cancellation signal. Tasks end on
// their own when cancelled; an exception escaping a task is logged at ERROR ("task failed" with
// `task` and `error`) instead of being lost. Use from the executor's thread only.
//
// The group must outlive its tasks: wait for them (Wait/WaitFor) before destroying it. The
// destructor cancels (terminal) any task still running but cannot wait for it.
class TaskGroup {
 public:
  explicit TaskGroup(asio::any_io_executor ex, log::Logger log = {});
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void Spawn(std::string name, asio::awaitable<void> task);

  // Emits `type` to every running task (total: graceful; terminal: stop now).
  void Cancel(asio::cancellation_type type = asio::cancellation_type::terminal);

  // Waits until every task has ended. Cancelling the waiter ends the wait (not the tasks).
  asio::awaitable<void> Wait();
  // Waits at most `d`; true when every task ended in time.
  asio::awaitable<bool> WaitFor(Duration d);

  std::size_t Size() const { return running_; }  // tasks still running

 private:
  struct Task {
    std::string name;
    asio::cancellation_signal signal;
    bool done = false;
  };
  void finished(std::list<Task>::iterator it, std::exception_ptr error);

  asio::any_io_executor ex_;
  log::Logger log_;
  std::list<Task> tasks_;
  // Woken (cancelled) whenever a task ends, so waiters re-check.
  struct Waiters;
  std::shared_ptr<Waiters> waiters_;
  std::shared_ptr<bool> alive_;
  std::size_t running_ = 0;
};

}  // namespace vesk
