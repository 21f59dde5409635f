/*
 * Tests the coroutine helpers WithTimeout, SleepFor and TaskGroup on one io_context. Work is
 * either driven to completion with RunCo, or spawned with a cancellation slot bound to a signal
 * that the test emits after one poll has started it. slowValue records whether its sleep ended by
 * cancellation. That lets each test tell apart a finished operation, a timed-out one and one
 * cancelled from outside. The TaskGroup test captures log output to check that a failing task's
 * exception is logged.
 */
#include "common/async.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <stdexcept>

#include "support/log_capture.h"
#include "support/run_co.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using test::RunCo;

// Completion handler for co_spawn. It rethrows any exception from the spawned coroutine out of the
// io_context call, so the test sees the failure.
void rethrow(std::exception_ptr error) {
  if (error) std::rethrow_exception(error);
}

// Waits until cancelled, noting that it saw the cancellation; returns `value` otherwise.
asio::awaitable<int> slowValue(bool& saw_cancel, int value, Duration d) {
  // SleepFor yields false when the wait was cancelled instead of elapsing.
  bool elapsed = co_await SleepFor(d);
  if (elapsed) co_return value;
  saw_cancel = true;
  co_return -1;
}

TEST(Async, WithTimeoutReturnsTheValueOrCancelsTheOperation) {
  asio::io_context io;
  bool cancelled = false;
  auto fast = RunCo(io, WithTimeout(slowValue(cancelled, 7, 1ms), 10s));
  ASSERT_TRUE(fast.has_value());
  EXPECT_EQ(*fast, 7);
  EXPECT_FALSE(cancelled);

  // A one-hour operation against a 10ms limit gives an empty optional. WithTimeout cancels the
  // operation and waits for it to end, so cancelled is already true.
  auto late = RunCo(io, WithTimeout(slowValue(cancelled, 7, 1h), 10ms));
  EXPECT_FALSE(late.has_value());
  EXPECT_TRUE(cancelled) << "the operation must have ended before WithTimeout returned";

  EXPECT_TRUE(RunCo(io, WithTimeout(SleepFor(1ms), 10s)));
}

// A terminal cancellation of the caller is forwarded to the wrapped operation. The operation then
// finishes on its own, so WithTimeout returns its -1 instead of reporting a time-out.
TEST(Async, CancellingTheCallerReachesTheOperationUnderADeadline) {
  asio::io_context io;
  asio::cancellation_signal cancel;
  bool cancelled = false;
  std::optional<std::optional<int>> outcome;
  auto body = [&]() -> asio::awaitable<void> { outcome = co_await WithTimeout(slowValue(cancelled, 7, 1h), 1h); };
  asio::co_spawn(io, body(), asio::bind_cancellation_slot(cancel.slot(), rethrow));
  // poll runs the coroutine up to its first suspension, so the sleep is pending when the signal is
  // emitted.
  io.poll();
  cancel.emit(asio::cancellation_type::terminal);
  // The bounded loop makes a lost cancellation fail the test instead of waiting an hour.
  for (int i = 0; i < 1000 && !outcome; ++i) io.run_one_for(10ms);
  ASSERT_TRUE(outcome.has_value());
  ASSERT_TRUE(outcome->has_value()) << "the operation's own result, not a time-out";
  EXPECT_EQ(**outcome, -1);
  EXPECT_TRUE(cancelled);
}

TEST(Async, SleepForReportsCancellation) {
  asio::io_context io;
  asio::cancellation_signal cancel;
  std::optional<bool> slept;
  auto body = [&]() -> asio::awaitable<void> { slept = co_await SleepFor(1h); };
  asio::co_spawn(io, body(), asio::bind_cancellation_slot(cancel.slot(), rethrow));
  io.poll();
  cancel.emit(asio::cancellation_type::terminal);
  for (int i = 0; i < 1000 && !slept; ++i) io.run_one_for(10ms);
  ASSERT_TRUE(slept.has_value());
  EXPECT_FALSE(*slept);
  EXPECT_TRUE(RunCo(io, SleepFor(0ms)));
}

// Asio's default cancellation filter passes only terminal cancellation, so total cancellation
// reaches only the task that enabled it with reset_cancellation_state. The stubborn task needs the
// second, terminal cancel. WaitFor returns false if tasks remain at the deadline and true once all
// have ended. Ended tasks leave the group, so Size drops to 0.
TEST(Async, TaskGroupGracefulThenTerminalCancellation) {
  asio::io_context io;
  auto capture = std::make_shared<test::LogCapture>();
  TaskGroup tasks(io.get_executor(), test::CaptureLogger(capture));
  bool graceful_ended = false, stubborn_ended = false;
  tasks.Spawn("graceful", [](bool& ended) -> asio::awaitable<void> {
    co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
    co_await SleepFor(1h);
    ended = true;
  }(graceful_ended));
  tasks.Spawn("stubborn", [](bool& ended) -> asio::awaitable<void> {
    co_await SleepFor(1h);  // obeys terminal cancellation only
    ended = true;
  }(stubborn_ended));
  tasks.Spawn("failing", []() -> asio::awaitable<void> {
    co_await SleepFor(0ms);
    throw std::runtime_error("broken invariant");
  }());
  EXPECT_EQ(tasks.Size(), 3u);

  auto run = [&]() -> asio::awaitable<void> {
    co_await SleepFor(1ms);
    tasks.Cancel(asio::cancellation_type::total);
    EXPECT_FALSE(co_await tasks.WaitFor(50ms));
    EXPECT_TRUE(graceful_ended);
    EXPECT_FALSE(stubborn_ended);
    tasks.Cancel(asio::cancellation_type::terminal);
    EXPECT_TRUE(co_await tasks.WaitFor(10s));
    EXPECT_TRUE(stubborn_ended);
  };
  RunCo(io, run());
  EXPECT_EQ(tasks.Size(), 0u);
  // The failing task's exception ends up as one ERROR line carrying the task name and the
  // exception message.
  auto failures = capture->Matching("task failed");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find("level=ERROR msg=\"task failed\" task=failing error=\"broken invariant\""),
            std::string::npos)
      << failures[0];
}

}  // namespace
}  // namespace vesk
