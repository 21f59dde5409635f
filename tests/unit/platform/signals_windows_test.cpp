#include "platform/signals_windows.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <thread>

#include "platform/signals.h"
#include "support/run_co.h"

namespace vesk::platform {
namespace {

using vesk::test::RunCo;

// Long enough that a handler holding the process open is never let go by the time limit here.
constexpr std::chrono::milliseconds kHoldForever = std::chrono::minutes(10);

// A console event delivered on a thread of its own, as the system does.
class Delivery {
 public:
  Delivery(DWORD type, std::chrono::milliseconds grace)
      : thread_([this, type, grace] {
          handled_ = win::OnConsoleEvent(type, grace);
          returned_ = true;
        }) {}
  ~Delivery() {
    if (thread_.joinable()) thread_.join();
  }
  bool Returned() const { return returned_; }
  bool Handled() {
    thread_.join();
    return handled_;
  }

 private:
  std::atomic<bool> handled_ = false;
  std::atomic<bool> returned_ = false;
  std::thread thread_;
};

TEST(StopSignalsWindows, TurnsConsoleEventsIntoOneEventThenGivesThemBack) {
  const struct {
    DWORD type;
    const char* event;
    const char* name;
    bool holds;  // the system ends the process when the handler returns
  } kCases[] = {
      {CTRL_C_EVENT, "ctrl+c", "interrupt", false},
      {CTRL_BREAK_EVENT, "ctrl+break", "interrupt", false},
      {CTRL_CLOSE_EVENT, "close", "terminate", true},
      {CTRL_LOGOFF_EVENT, "log-off", "terminate", true},
      {CTRL_SHUTDOWN_EVENT, "shut-down", "terminate", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.event);
    boost::asio::io_context io;
    // Declared first so that a failed check still releases a holding handler before joining it.
    std::optional<Delivery> delivery;
    std::optional<StopSignals> signals(std::in_place, io.get_executor());
    delivery.emplace(c.type, kHoldForever);
    if (!c.holds) {
      // Taken before anyone waits: the request must be kept.
      EXPECT_TRUE(delivery->Handled());
    }
    EXPECT_EQ(RunCo(io, signals->Wait(), std::chrono::seconds(60)), c.name);
    if (c.holds) {
      EXPECT_FALSE(delivery->Returned()) << "the process would end before serve has stopped";
      signals.reset();
      EXPECT_TRUE(delivery->Handled());
    }
    signals.reset();
    // Given back: the next event goes to the system's default handling, without any hold.
    EXPECT_FALSE(win::OnConsoleEvent(c.type, kHoldForever));
  }
}

TEST(StopSignalsWindows, KeepsBothKindsInterruptFirstAndEndsTheWaitOnCancellation) {
  boost::asio::io_context io;
  StopSignals signals(io.get_executor());
  // A zero grace: the hold is bounded, the request still counts.
  EXPECT_TRUE(Delivery(CTRL_CLOSE_EVENT, std::chrono::milliseconds(0)).Handled());
  EXPECT_TRUE(win::OnConsoleEvent(CTRL_C_EVENT, kHoldForever));
  // An event that is not a stop request stays with the other handlers.
  EXPECT_FALSE(win::OnConsoleEvent(0x7fff, kHoldForever));

  EXPECT_EQ(RunCo(io, signals.Wait()), "interrupt");
  EXPECT_EQ(RunCo(io, signals.Wait()), "terminate");

  // Nothing is left: a third wait only ends when its scope is cancelled.
  boost::asio::cancellation_signal cancel;
  std::exception_ptr error;
  bool done = false;
  io.restart();
  boost::asio::co_spawn(
      io, signals.Wait(),
      boost::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, std::string) {
        error = e;
        done = true;
      }));
  // Runs after the wait has started and suspended.
  boost::asio::post(io, [&] { cancel.emit(boost::asio::cancellation_type::terminal); });
  io.run_for(std::chrono::seconds(60));
  ASSERT_TRUE(done);
  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), boost::asio::error::operation_aborted);
  }
}

}  // namespace
}  // namespace vesk::platform
