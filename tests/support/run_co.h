#pragma once

// Runs one coroutine test body on an io_context and fails the test when it does not finish in time.

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "common/async.h"

namespace vesk::test {

namespace detail {

template <class T>
struct Outcome {
  bool done = false;
  std::exception_ptr error;
  std::optional<T> value;
};
template <>
struct Outcome<void> {
  bool done = false;
  std::exception_ptr error;
};

// After a time-out the body is cancelled (terminal) and given this long to unwind, so its sockets
// and child coroutines are released before the test ends.
constexpr auto kUnwindTime = std::chrono::seconds(2);

}  // namespace detail

// Runs `body` on `io` until it completes and returns its result (rethrowing what it threw). When
// `timeout` passes first, the test fails, the body is cancelled, and std::runtime_error is thrown,
// which gtest reports as the test's failure. Other work queued on `io` runs meanwhile.
template <class T>
T RunCo(asio::io_context& io, asio::awaitable<T> body, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto outcome = std::make_shared<detail::Outcome<T>>();
  asio::cancellation_signal cancel;
  auto handler = [outcome](std::exception_ptr error, auto... value) {
    outcome->done = true;
    outcome->error = error;
    if constexpr (sizeof...(value) > 0) {
      if (!error) outcome->value.emplace(std::move(value)...);
    }
  };
  if (io.stopped()) io.restart();
  asio::co_spawn(io, std::move(body), asio::bind_cancellation_slot(cancel.slot(), handler));
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!outcome->done && std::chrono::steady_clock::now() < deadline) {
    io.run_one_until(deadline);
    if (io.stopped()) io.restart();
  }
  if (!outcome->done) {
    ADD_FAILURE() << "coroutine did not finish within " << timeout.count() << " ms";
    cancel.emit(asio::cancellation_type::terminal);
    const auto unwind = std::chrono::steady_clock::now() + detail::kUnwindTime;
    while (!outcome->done && std::chrono::steady_clock::now() < unwind) {
      io.run_one_until(unwind);
      if (io.stopped()) io.restart();
    }
    throw std::runtime_error("RunCo: time-out");
  }
  if (outcome->error) std::rethrow_exception(outcome->error);
  if constexpr (!std::is_void_v<T>) return std::move(*outcome->value);
}

}  // namespace vesk::test
