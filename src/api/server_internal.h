#pragma once

// Helpers shared by the API's source files.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <optional>
#include <string_view>
#include <utility>

#include "api/http.h"

namespace vesk::api::detail {

// White space removed at both ends, as Unicode defines it (the ASCII blanks, U+0085, U+00A0 and
// the space separators), so a model name of non-breaking spaces counts as blank too.
std::string_view TrimSpace(std::string_view text);

// Runs `op` until it finishes or the client of `r` goes away, whichever comes first; the loser is
// cancelled and has finished when this returns. nullopt when the client went away first.
template <class T>
boost::asio::awaitable<std::optional<T>> UntilClientGone(Request& r, boost::asio::awaitable<T> op) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  auto [order, op_error, value, gone_error] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(op), asio::deferred),
                                                       asio::co_spawn(ex, r.WaitClientGone(), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  (void)gone_error;
  if (order[0] != 0) co_return std::nullopt;
  if (op_error) std::rethrow_exception(op_error);
  co_return std::optional<T>(std::move(value));
}

}  // namespace vesk::api::detail
