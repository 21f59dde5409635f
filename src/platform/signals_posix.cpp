#include "platform/signals.h"

#include <signal.h>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vesk::platform {

// Asio's signal set turns the asynchronous signal into a completion on the executor, and restores
// the default disposition when the last set watching the signal goes away.
struct StopSignals::Impl {
  explicit Impl(const boost::asio::any_io_executor& ex) : set(ex, SIGINT, SIGTERM) {}
  boost::asio::signal_set set;
};

StopSignals::StopSignals(const boost::asio::any_io_executor& ex) : impl_(std::make_unique<Impl>(ex)) {}

StopSignals::~StopSignals() = default;

boost::asio::awaitable<std::string> StopSignals::Wait() {
  const int number = co_await impl_->set.async_wait(boost::asio::use_awaitable);
  co_return number == SIGINT ? "interrupt" : "terminate";
}

}  // namespace vesk::platform
