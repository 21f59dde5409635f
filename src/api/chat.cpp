// POST /v1/chat: the chat endpoint and its event stream.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <exception>
#include <optional>
#include <string>

#include "api/server.h"
#include "api/server_internal.h"
#include "common/async.h"
#include "common/json.h"
#include "common/text.h"

namespace vesk::api {

namespace {

constexpr std::size_t kMaxDecoderText = 512;

// Event data objects, built outside the coroutines (GCC 12 cannot keep braced initializer lists of
// string literals in a coroutine frame).
nlohmann::ordered_json usageData(const engine::Usage& usage) {
  return nlohmann::ordered_json{{"usage", engine::ToJSON(usage)}};
}
nlohmann::json messageData(const std::string& message) { return nlohmann::json{{"message", message}}; }

// Appends "event: NAME\ndata: {"text":TEXT}\n\n": the one-key object is written directly, which
// spares a JSON tree per chunk on the relay's hot path.
void appendTextFrame(std::string& out, std::string_view event, const std::string& text) {
  out.append("event: ").append(event).append("\ndata: {\"text\":");
  json::AppendString(out, text);
  out.append("}\n\n");
}

// Frames held back beyond this size are written at once: one TLS record's worth keeps the delay
// and the memory of a fast stream small, and a client that reads slowly holds the engine back
// instead of growing the buffer.
constexpr std::size_t kMaxHeldFrames = 16u << 10;

// Turns each engine event into its frame. Frames are not written one by one: each event appends
// its frame, and the frames go out when the chat is about to wait for the engine again (Flush). All
// frames decoded from one read of the engine's answer thus go out together, in one TLS record and
// one send, and none waits for the engine to say more. The writes run on the chat's own task: a
// client that reads slowly holds the engine back, and a failed write ends the chat.
class sseSink final : public engine::EventSink {
 public:
  explicit sseSink(sse& stream) : stream_(stream) {}

  asio::awaitable<Result<void>> OnEvent(const engine::Event& e) override {
    // Values go into locals and there is one co_return: GCC 12 mishandles temporaries that span a
    // co_await and returns that follow one in the same branch.
    Result<void> sent;
    if (!e.thinking.empty()) {
      appendTextFrame(held_, "thinking", e.thinking);
    } else if (!e.content.empty()) {
      appendTextFrame(held_, "delta", e.content);
    } else if (e.done) {
      const nlohmann::ordered_json data = usageData(*e.done);
      held_.append("event: done\ndata: ").append(json::Encode(data)).append("\n\n");
    }
    if (held_.size() >= kMaxHeldFrames) sent = co_await Send();
    co_return sent;
  }

  asio::awaitable<Result<void>> Flush() override { return Send(); }

  // Writes and flushes the frames held back, if any, in the order they were held.
  asio::awaitable<Result<void>> Send() {
    Result<void> sent;
    if (!held_.empty()) {
      // Taken before the first suspension: frames held meanwhile join the next write, behind this.
      std::string frames;
      frames.swap(held_);
      sent = co_await stream_.write(frames);
      if (held_.empty()) {
        frames.clear();
        held_.swap(frames);  // keeps the capacity for the next burst
      }
    }
    co_return sent;
  }

 private:
  sse& stream_;
  std::string held_;
};

void logChatFailed(const log::Logger& log, const std::string& model, const Error& err) {
  log.Warn("chat failed", {{"model", model}, {"error", err}});
}

}  // namespace

std::string validate(const engine::ChatRequest& request) {
  if (detail::TrimSpace(request.model).empty()) return "model is required";
  if (request.messages.empty()) return "messages are required";
  for (std::size_t i = 0; i < request.messages.size(); ++i) {
    const std::string& role = request.messages[i].role;
    if (role != "user" && role != "system" && role != "assistant") {
      return "messages[" + std::to_string(i) + "]: unknown role " + Quote(role);
    }
  }
  return {};
}

asio::awaitable<void> Server::chat(ResponseWriter& w, Request& r) const {
  Body body = co_await r.ReadBody(kChatBodyLimit);
  // A body cut short by the size limit or a broken upload is refused for why it ended; decoding
  // the truncated text would only describe the cut.
  auto request = body.error ? Result<engine::ChatRequest>(*body.error) : engine::DecodeChatRequest(body.data);
  if (!request) {
    std::string message = request.error().message();
    // Decoder texts may quote the offending input; a device gets the gist, not its upload back.
    if (message.size() > kMaxDecoderText) message.resize(kMaxDecoderText);
    message.insert(0, "invalid JSON: ");
    co_await writeError(w, 400, message);
    co_return;
  }
  std::string().swap(body.data);  // decoded: the text is not needed while the answer streams
  if (const std::string problem = validate(*request); !problem.empty()) {
    co_await writeError(w, 400, problem);
    co_return;
  }
  const engine::Status s = co_await status();
  if (!s.ok) {
    const std::string message = "engine unavailable: " + s.error;
    co_await writeError(w, 503, message);
    co_return;
  }
  if (!Engine) {
    co_await writeError(w, 503, "engine unavailable: no engine");
    co_return;
  }

  auto stream = newSSE(w);
  auto ex = co_await asio::this_coro::executor;
  sseSink sink(*stream);
  // Three tasks, whichever ends first cancels the others, and all have ended when the group
  // returns: the engine's chat (which writes the frames), the watch on the client's connection (a
  // client that leaves cancels the engine request at once, even while the engine is silent), and
  // the keep-alive.
  auto [order, chat_error, chat_result, gone_error, ping_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, Engine->Chat(*request, sink), asio::deferred),
          asio::co_spawn(ex, r.WaitClientGone(), asio::deferred),
          asio::co_spawn(ex, stream->keepAlive(pingInterval()), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  (void)gone_error;
  (void)ping_error;
  // The last frames (the done event above all) go out before the stream is judged.
  if (order[0] == 0 && !r.ClientGone()) {
    Result<void> last = co_await sink.Send();
    if (!last && !chat_error && chat_result) chat_result = last;
  }
  co_await stream->stop();

  // The client left (or the server is closing every connection): nothing more to say to anyone.
  // (Awaited values are bound to locals before they are tested: GCC 12 miscompiles co_await inside
  // conditions.)
  const bool cancelled = co_await IsCancelled();
  if (order[0] == 1 || r.ClientGone() || cancelled) co_return;
  Result<void> result = chat_error ? Result<void>(ErrorFromException(chat_error)) : std::move(chat_result);
  if (result) co_return;

  const Error& err = result.error();
  logChatFailed(Log, request->model, err);
  const bool started = co_await stream->started();
  if (started) {
    const nlohmann::json data = messageData(err.message());
    Result<void> sent = co_await stream->send("error", data);
    (void)sent;
    co_return;
  }
  const int code = err.Is(ErrorKind::kEngine) && err.engineStatus() / 100 == 4 ? err.engineStatus() : 502;
  co_await writeError(w, code, err.message());
}

// ---- sse

// A one-slot lock for tasks of one executor: taking a free lock does not suspend, and waiters are
// served in order. A waiter that is cancelled leaves the queue without the lock.
struct sse::Lock {
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : timer(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    bool granted = false;
  };

  asio::awaitable<bool> acquire() {
    if (!locked) {
      locked = true;
      co_return true;
    }
    Waiter waiter(co_await asio::this_coro::executor);
    waiters.push_back(&waiter);
    co_await waiter.timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!waiter.granted) std::erase(waiters, &waiter);
    co_return waiter.granted;
  }

  void release() {
    if (waiters.empty()) {
      locked = false;
      return;
    }
    Waiter* next = waiters.front();
    waiters.pop_front();
    next->granted = true;  // the lock passes on without being free in between
    next->timer.cancel();
  }

  // Releases the lock on every way out, an exception from a cancelled co_await included.
  struct Held {
    explicit Held(Lock* l) : lock(l) {}
    ~Held() { lock->release(); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    Lock* lock;
  };

  bool locked = false;
  std::deque<Waiter*> waiters;
};

sse::sse(ResponseWriter& w) : w_(w), mu_(std::make_unique<Lock>()) {}
sse::~sse() = default;

void sse::begin() {
  begun_ = true;
  w_.Header().Set("Content-Type", "text/event-stream");
  w_.Header().Set("Cache-Control", "no-cache");
  w_.Header().Set("X-Accel-Buffering", "no");
  w_.WriteHeader(200);
}

asio::awaitable<Result<void>> sse::writeLocked(std::string_view frame) {
  Result<void> written;
  if (!stopped_ || frame.empty() || frame.front() != ':') {
    if (!begun_) begin();
    written = co_await w_.Write(frame);
    if (written) {
      Result<void> flushed = co_await w_.Flush();
      (void)flushed;  // a failed flush shows in the next write
    }
  }
  co_return written;
}

asio::awaitable<Result<void>> sse::write(std::string_view frame) {
  const bool acquired = co_await mu_->acquire();
  Result<void> written = CancelledError();
  if (acquired) {
    Lock::Held held(mu_.get());
    written = co_await writeLocked(frame);
  }
  co_return written;
}

asio::awaitable<Result<void>> sse::send(std::string_view event, const nlohmann::json& data) {
  std::string frame;
  frame.reserve(32);
  frame.append("event: ").append(event).append("\ndata: ").append(json::Encode(data)).append("\n\n");
  Result<void> written = co_await write(frame);
  co_return written;
}

asio::awaitable<Result<void>> sse::send(std::string_view event, const nlohmann::ordered_json& data) {
  std::string frame;
  frame.append("event: ").append(event).append("\ndata: ").append(json::Encode(data)).append("\n\n");
  Result<void> written = co_await write(frame);
  co_return written;
}

asio::awaitable<bool> sse::started() {
  const bool acquired = co_await mu_->acquire();
  const bool begun = begun_;
  if (acquired) mu_->release();
  co_return begun;
}

asio::awaitable<void> sse::keepAlive(std::chrono::nanoseconds interval) {
  co_await asio::this_coro::throw_if_cancelled(false);
  asio::steady_timer ticker(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    // A fixed rate like a ticker's; ticks missed while a write was stuck are dropped, not bunched.
    next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval);
    if (const auto now = std::chrono::steady_clock::now(); next < now) {
      next = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval);
    }
    ticker.expires_at(next);
    auto [ec] = co_await ticker.async_wait(asio::as_tuple(asio::use_awaitable));
    const bool cancelled = co_await IsCancelled();
    if (ec || cancelled) co_return;
    Result<void> pinged = co_await write(": ping\n\n");
    (void)pinged;  // a dead client shows in the chat's own writes
    const bool cancelled_meanwhile = co_await IsCancelled();
    if (cancelled_meanwhile) co_return;
  }
}

asio::awaitable<void> sse::stop() {
  const bool held = co_await mu_->acquire();
  stopped_ = true;
  if (held) mu_->release();
}

}  // namespace vesk::api
