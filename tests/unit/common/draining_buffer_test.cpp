#include "common/draining_buffer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/run_co.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

struct Received {
  std::string data;
  std::vector<std::size_t> reads;  // the size of every read, in order
  bool ended = false;
};

asio::awaitable<void> readAll(tcp::socket& socket, std::size_t read_size, Received& out) {
  std::string buffer(read_size, '\0');
  while (true) {
    auto [ec, n] = co_await socket.async_read_some(DrainingBuffer{asio::buffer(buffer)}, kAwait);
    if (ec) {
      out.ended = ec == asio::error::eof;
      co_return;
    }
    out.data.append(buffer, 0, n);
    out.reads.push_back(n);
  }
}

// Each piece is written only once the reader holds everything before it and waits again, so every
// piece after the first arrives at a socket whose last read drained it.
asio::awaitable<Received> relay(std::vector<std::string> pieces, std::size_t read_size) {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket writer(ex);
  co_await writer.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  tcp::socket reader = co_await acceptor.async_accept(asio::use_awaitable);

  Received got;
  bool reader_done = false;
  asio::co_spawn(ex, readAll(reader, read_size, got), [&](std::exception_ptr) { reader_done = true; });
  asio::steady_timer tick(ex);
  std::size_t sent = 0;
  for (const auto& piece : pieces) {
    co_await asio::async_write(writer, asio::buffer(piece), asio::use_awaitable);
    sent += piece.size();
    while (got.data.size() < sent && !reader_done) {
      tick.expires_after(1ms);
      co_await tick.async_wait(asio::use_awaitable);
    }
  }
  writer.shutdown(tcp::socket::shutdown_send);
  while (!reader_done) {
    tick.expires_after(1ms);
    co_await tick.async_wait(asio::use_awaitable);
  }
  co_return got;
}

TEST(DrainingBuffer, ReadsEveryPieceWhetherAReadFillsItsBufferOrDrainsTheSocket) {
  const std::vector<std::string> pieces = {"abc", "defgh", "0123456789", "wxyz", "!"};
  const struct {
    std::size_t read_size;
    std::vector<std::size_t> reads;
  } cases[] = {
      // A full read leaves the rest for the next one; a short read leaves the next one waiting.
      {4, {3, 4, 1, 4, 4, 2, 4, 1}},
      {64, {3, 5, 10, 4, 1}},
      {1, std::vector<std::size_t>(23, 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("read size " + std::to_string(c.read_size));
    asio::io_context io;
    Received got = test::RunCo(io, relay(pieces, c.read_size));
    EXPECT_EQ(got.data, "abcdefgh0123456789wxyz!");
    EXPECT_EQ(got.reads, c.reads);
    EXPECT_TRUE(got.ended) << "the end of the stream must reach a reader that drained the socket";
  }
}

}  // namespace
}  // namespace vesk
