#include "common/async.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace vesk {

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

bool cancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

std::string describe(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// A task that ends by Asio's own "cancelled at co_await" exception simply obeyed its cancellation.
bool isCancellation(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace

asio::awaitable<bool> SleepFor(Duration d) {
  auto state = co_await asio::this_coro::cancellation_state;
  // Checked first: a wait started after the signal was emitted would not see it.
  if (cancelled(state)) co_return false;
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto [ec] = co_await timer.async_wait(kAwait);
  co_return !ec;
}

asio::awaitable<void> UntilCancelled() {
  // (co_await stays out of conditions: GCC 12 miscompiles some of those coroutine forms.)
  for (bool slept = true; slept;) slept = co_await SleepFor(std::chrono::hours(24));
}

asio::awaitable<bool> IsCancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return cancelled(state);
}

Error CancelledError() { return Error("context canceled", ErrorKind::kCancelled); }
Error DeadlineError() { return Error("context deadline exceeded", ErrorKind::kTimeout); }

Error ErrorFromException(std::exception_ptr error) {
  if (isCancellation(error)) return CancelledError();
  return Error(describe(error));
}

namespace detail {

asio::awaitable<bool> deadlineTimer(Duration d) {
  // The group cancels this side when the operation finishes first; that is not an error.
  co_await asio::this_coro::throw_if_cancelled(false);
  co_return co_await SleepFor(d);
}

asio::awaitable<bool> finishVoid(asio::awaitable<void> op) {
  co_await std::move(op);
  co_return true;
}

}  // namespace detail

asio::awaitable<bool> WithTimeout(asio::awaitable<void> op, Duration timeout) {
  auto done = co_await WithTimeout(detail::finishVoid(std::move(op)), timeout);
  co_return done.has_value();
}

struct TaskGroup::Waiters {
  explicit Waiters(asio::any_io_executor ex) : timer(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
};

TaskGroup::TaskGroup(asio::any_io_executor ex, log::Logger log)
    : ex_(ex), log_(std::move(log)), waiters_(std::make_shared<Waiters>(ex)), alive_(std::make_shared<bool>(true)) {}

TaskGroup::~TaskGroup() {
  *alive_ = false;
  for (auto& task : tasks_) {
    if (!task.done) task.signal.emit(asio::cancellation_type::terminal);
  }
}

void TaskGroup::Spawn(std::string name, asio::awaitable<void> task) {
  auto it = tasks_.emplace(tasks_.end());
  it->name = std::move(name);
  ++running_;
  auto on_done = [this, it, alive = alive_, log = log_, task_name = it->name](std::exception_ptr error) {
    if (*alive) return finished(it, error);
    if (error && !isCancellation(error)) {
      log.Error("task failed", {{"task", std::string_view(task_name)}, {"error", std::string_view(describe(error))}});
    }
  };
  asio::co_spawn(ex_, std::move(task), asio::bind_cancellation_slot(it->signal.slot(), std::move(on_done)));
}

void TaskGroup::finished(std::list<Task>::iterator it, std::exception_ptr error) {
  if (error && !isCancellation(error)) {
    log_.Error("task failed", {{"task", std::string_view(it->name)}, {"error", std::string_view(describe(error))}});
  }
  it->done = true;
  --running_;
  // The task's signal holds Asio's cancellation handler, which may still have an emit queued on
  // the executor (from Cancel); the entry is removed only after everything queued so far has run.
  asio::post(ex_, [this, it, alive = alive_] {
    if (*alive) tasks_.erase(it);
  });
  waiters_->timer.cancel();
}

void TaskGroup::Cancel(asio::cancellation_type type) {
  for (auto& task : tasks_) {
    if (!task.done) task.signal.emit(type);
  }
}

asio::awaitable<void> TaskGroup::Wait() {
  auto waiters = waiters_;
  while (running_ > 0) {
    auto state = co_await asio::this_coro::cancellation_state;
    if (cancelled(state)) co_return;
    co_await waiters->timer.async_wait(kAwait);
  }
}

asio::awaitable<bool> TaskGroup::WaitFor(Duration d) {
  if (running_ == 0) co_return true;
  const bool cancelled_already = co_await IsCancelled();
  if (cancelled_already) co_return false;
  co_await WithTimeout(Wait(), d);
  co_return running_ == 0;
}

}  // namespace vesk
