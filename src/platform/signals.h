#pragma once

// The process's stop requests as one awaitable event: interrupt (Ctrl+C, Ctrl+Break; SIGINT) and
// terminate (SIGTERM; on Windows the console being closed, log-off and shut-down). While a
// StopSignals exists, these requests no longer end the process: they complete Wait(). Destroying
// it gives the requests back to the system's default handling.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

namespace vesk::platform {

// At most one per process at a time. Requests that arrive before Wait() is awaited are kept.
class StopSignals {
 public:
  explicit StopSignals(const boost::asio::any_io_executor& ex);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Completes with the name of the first stop request: "interrupt" or "terminate". Cancelling the
  // calling scope ends the wait with operation_aborted, like any other awaited operation.
  boost::asio::awaitable<std::string> Wait();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vesk::platform
