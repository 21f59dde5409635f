#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <optional>
#include <string>

#include "platform/signals.h"

namespace vesk::platform {
namespace {

// The disposition the system would apply to the signal right now.
bool isDefault(int number) {
  struct sigaction current {};
  ::sigaction(number, nullptr, &current);
  return current.sa_handler == SIG_DFL;
}

TEST(StopSignals, TurnsInterruptAndTerminateIntoOneEventThenGivesThemBack) {
  const struct {
    int number;
    const char* name;
  } kCases[] = {{SIGINT, "interrupt"}, {SIGTERM, "terminate"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(isDefault(c.number));
    boost::asio::io_context io;
    std::optional<std::string> got;
    {
      StopSignals signals(io.get_executor());
      // Raised before anyone waits: the request must be kept, not lost and not fatal.
      ASSERT_EQ(::raise(c.number), 0);
      boost::asio::co_spawn(
          io, [&]() -> boost::asio::awaitable<void> { got = co_await signals.Wait(); }, boost::asio::detached);
      io.run_for(std::chrono::seconds(5));
      EXPECT_EQ(got, c.name);
    }
    EXPECT_TRUE(isDefault(c.number));
  }
}

}  // namespace
}  // namespace vesk::platform
