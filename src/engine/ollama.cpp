/*
 * Implements the engine client on top of HttpClient. JSON GET and POST go through doRequest, which
 * decodes a 2xx body and turns any other status into an EngineError built from the first part of
 * the body. Version adds a 2-second timeout, and Models fills missing capability lists through
 * concurrent "/api/show" lookups whose results are cached in caps_ under mu_. Chat streams one
 * turn: LineReader splits the response body into lines over a growable buffer, each line is
 * parsed, and thinking, content and done events go to the sink, with the sink flushed before each
 * wait for more input. The public entry points catch exceptions and return them as errors.
 */
#include "engine/ollama.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "common/async.h"
#include "common/json.h"
#include "common/text.h"
#include "engine/http_client.h"
#include "engine/json_decode.h"
#include "engine/stream_line.h"

namespace vesk::engine {

namespace {

using nlohmann::ordered_json;

constexpr auto kVersionTimeout = std::chrono::seconds(2);

// Returns an empty view when the text is all white space.
std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

std::string lowered(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Turns an unsuccessful answer into an EngineError: at most the first 64 KiB of the body, trimmed;
// a JSON object's non-empty `error` string is preferred. A failed read keeps what arrived.
asio::awaitable<Error> readError(HttpResponse& response) {
  // The buffer is sized to the limit up front; reading stops when it is full, at the end of the
  // body or on a read error. A longer body is left unread, so by HttpResponse's contract the
  // connection is closed rather than recycled.
  std::string body(kMaxErrorBody, '\0');
  std::size_t got = 0;
  while (got < body.size()) {
    auto n = co_await response.ReadSome(body.data() + got, body.size() - got);
    if (!n || *n == 0) break;
    got += *n;
  }
  body.resize(got);
  std::string_view message = trimSpace(body);
  // The non-throwing parse yields a discarded value for invalid JSON, so is_object is false.
  // {"error":"model not found"} gives "model not found"; {"error":""} or the plain text "bad
  // gateway\n" gives the trimmed body.
  auto parsed = ordered_json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_object()) {
    auto it = parsed.find("error");
    if (it != parsed.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      co_return EngineError(response.Status(), it->get_ref<const std::string&>());
    }
  }
  co_return EngineError(response.Status(), message);
}

bool success(int status) { return status >= 200 && status <= 299; }

// Sends one request and decodes a successful answer as one JSON value (the decoder's error is
// returned unwrapped); any other status becomes an EngineError.
asio::awaitable<Result<ordered_json>> doRequest(HttpClient& http, bool post, std::string_view path, std::string body) {
  auto response = co_await http.Send(post, path, std::move(body));
  if (!response) co_return response.error();
  HttpResponse& r = **response;
  if (!success(r.Status())) co_return co_await readError(r);
  // Reading to the end lets the connection go back to the pool.
  auto text = co_await r.ReadAll();
  if (!text) co_return text.error();
  // Anything after the first JSON value is ignored.
  co_return ParseFirstJSON(*text);
}

// Grows as lines need it, from a small start, so that many idle streams stay cheap; holds at most
// one line of kMaxStreamLine bytes.
class LineReader {
 public:
  explicit LineReader(HttpResponse& response) : response_(response) {}

  // The next whole line already read, without its line feed (after the end of the body, the last
  // unfinished line too); nullopt when more must be read first. Valid until the next call.
  std::optional<std::string_view> TryNext() {
    // Invariant: start_ <= scan_ <= end_ <= cap_, where [start_, end_) is unconsumed data and
    // scan_ marks how far it was already searched for '\n', so a Fill never causes a rescan.
    if (const void* nl = scan_ < end_ ? std::memchr(buf_.get() + scan_, '\n', end_ - scan_) : nullptr) {
      const std::size_t at = static_cast<const char*>(nl) - buf_.get();
      std::string_view line(buf_.get() + start_, at - start_);
      start_ = scan_ = at + 1;
      return line;
    }
    scan_ = end_;
    // After the end of the body, a final line without a line feed is returned once.
    if (eof_ && start_ < end_) {
      std::string_view line(buf_.get() + start_, end_ - start_);
      start_ = scan_ = end_;
      return line;
    }
    return std::nullopt;
  }

  bool AtEnd() const { return eof_ && start_ == end_; }

  // Reads more of the body: the reading error, or a line longer than the limit.
  asio::awaitable<Result<void>> Fill() {
    // Room is made before each read; Fill may move or reallocate the buffer, which is why a line
    // from TryNext is valid only until the next call.
    if (auto err = makeRoom()) co_return *err;
    auto n = co_await response_.ReadSome(buf_.get() + end_, cap_ - end_);
    if (!n) co_return n.error();
    // Zero bytes means the body has ended; the next TryNext hands out any trailing partial line.
    if (*n == 0) eof_ = true;
    end_ += *n;
    co_return Result<void>{};
  }

 private:
  static constexpr std::size_t kFirstSize = 4096;
  static constexpr std::size_t kMinRead = 1024;

  std::optional<Error> makeRoom() {
    // Once everything is consumed, the offsets go back to the front without copying.
    if (start_ == end_) start_ = scan_ = end_ = 0;
    // At least kMinRead free bytes means the read can go in place; at full size with the line
    // already at the front, the last few free bytes may still be used.
    if (cap_ - end_ >= kMinRead || (cap_ == kMaxStreamLine && end_ < cap_ && start_ == 0)) return std::nullopt;
    // Compacting the partial line to the front may free enough room without growing.
    if (start_ > 0) {  // move the partial line to the front
      std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
      end_ -= start_;
      scan_ -= start_;
      start_ = 0;
      if (cap_ - end_ >= kMinRead) return std::nullopt;
    }
    // At full size, a buffer filled by a single line means the line is longer than kMaxStreamLine.
    if (cap_ == kMaxStreamLine) {
      if (end_ < cap_) return std::nullopt;
      return Error("engine stream line too long: more than 8388608 bytes");
    }
    // Sizes go 4096, 8192, 16384 and so on, each doubling capped at kMaxStreamLine, which is
    // reached after eleven doublings.
    std::size_t bigger = std::min(kMaxStreamLine, std::max(kFirstSize, cap_ * 2));
    std::unique_ptr<char[]> next(new char[bigger]);  // not zero-filled: only written bytes are read
    if (end_ > 0) std::memcpy(next.get(), buf_.get(), end_);
    buf_ = std::move(next);
    cap_ = bigger;
    return std::nullopt;
  }

  HttpResponse& response_;
  std::unique_ptr<char[]> buf_;
  std::size_t cap_ = 0, start_ = 0, end_ = 0, scan_ = 0;
  bool eof_ = false;
};

// Durations are divided down as nanoseconds: eval_count 50 over an eval_duration of 2e9 gives 25
// tokens per second. With eval_duration 0, tokens_per_second keeps Usage's default.
Usage usageOf(const StreamLine& line) {
  Usage u;
  u.prompt_tokens = line.prompt_eval_count;
  u.output_tokens = line.eval_count;
  u.total_ms = line.total_duration / 1000000;
  if (line.eval_duration > 0) {
    u.tokens_per_second = static_cast<double>(line.eval_count) / (static_cast<double>(line.eval_duration) / 1e9);
  }
  return u;
}

class CallbackSink final : public EventSink {
 public:
  // Holds only a reference, so the callback must outlive the sink; Chat(request, callback) keeps
  // both on its own frame.
  explicit CallbackSink(Ollama::Callback& callback) : callback_(callback) {}
  asio::awaitable<Result<void>> OnEvent(const Event& event) override { return callback_(event); }

 private:
  Ollama::Callback& callback_;
};

}  // namespace

Ollama::Ollama(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  base_url_ = std::string(base_url);
  http_ = std::make_unique<HttpClient>(base_url_);
}

Ollama::~Ollama() = default;

std::shared_ptr<Ollama> NewOllama(std::string_view base_url) { return std::make_shared<Ollama>(base_url); }

asio::awaitable<Result<ordered_json>> Ollama::getJSON(std::string path) {
  return doRequest(*http_, false, path, {});
}

asio::awaitable<Result<ordered_json>> Ollama::postJSON(std::string path, ordered_json body) {
  return doRequest(*http_, true, path, json::Encode(body));
}

asio::awaitable<Result<std::string>> Ollama::Version() {
  try {
    // An empty outer result means the timeout fired; it is wrapped with the method and the quoted
    // URL, like a transport error.
    auto answer = co_await WithTimeout(getJSON("/api/version"), kVersionTimeout);
    if (!answer) co_return DeadlineError().Wrap("Get " + Quote(base_url_ + "/api/version"));
    // The inner result carries the transport, status or decode error.
    if (!*answer) co_return answer->error();
    std::string version;
    // A missing or null "version" gives an empty string with success.
    ObjectReader r(**answer, "");
    r.String("version", version);
    if (r.error()) co_return *r.error();
    co_return Result<std::string>(boost::system::in_place_value, std::move(version));
  } catch (...) {
    co_return ErrorFromException(std::current_exception());
  }
}

asio::awaitable<std::vector<std::string>> Ollama::capabilities(std::string name, std::string digest) {
  // Keyed by digest as well as name, so a model whose digest changes is looked up again.
  const std::string key = name + "@" + digest;
  {
    // The lock is scoped to this block so it is not held across the request below.
    std::lock_guard lock(mu_);
    if (caps_) {
      if (auto it = caps_->find(key); it != caps_->end()) co_return it->second;
    }
  }
  std::vector<std::string> found;
  try {
    ordered_json body = ordered_json::object();
    body["model"] = name;
    auto answer = co_await postJSON("/api/show", std::move(body));
    // Failures are not cached; an error-valued answer lands here.
    if (!answer) co_return found;  // nothing cached: the next listing asks again
    ObjectReader r(*answer, "");
    r.Strings("capabilities", found);
    // A mistyped list also gives an empty result and is not cached.
    if (r.error()) co_return std::vector<std::string>{};
  } catch (...) {
    co_return std::vector<std::string>{};
  }
  // Two concurrent lookups of the same key may both send a request; the later write wins.
  std::lock_guard lock(mu_);
  if (!caps_) caps_.emplace();
  (*caps_)[key] = found;
  co_return found;
}

asio::awaitable<Result<std::vector<Model>>> Ollama::Models() {
  try {
    auto answer = co_await getJSON("/api/tags");
    if (!answer) co_return answer.error();

    std::vector<Model> models;
    // lookups holds indices into models, and digests is parallel to it.
    std::vector<std::size_t> lookups;  // models whose capabilities must be looked up
    std::vector<std::string> digests;
    ObjectReader top(*answer, "");
    if (const ordered_json* list = top.Array("models")) {
      for (std::size_t i = 0; i < list->size(); ++i) {
        const std::string where = "models[" + std::to_string(i) + "]";
        const ordered_json& entry = (*list)[i];
        Model m;
        std::string digest;
        ObjectReader r(entry, where);
        r.String("name", m.name);
        r.Int("size", m.size);
        r.String("digest", digest);
        r.Strings("capabilities", m.capabilities);
        if (const ordered_json* details = r.Object("details")) {
          ObjectReader d(*details, where + ".details");
          d.String("family", m.family);
          d.String("parameter_size", m.parameter_size);
          d.String("quantization_level", m.quantization);
          if (d.error()) co_return *d.error();
        }
        if (r.error()) co_return *r.error();
        // Only a missing or null list is looked up; an explicit [] is the engine's answer.
        auto caps = entry.is_object() ? entry.find("capabilities") : entry.end();
        if (!entry.is_object() || caps == entry.end() || caps->is_null()) {
          lookups.push_back(models.size());
          digests.push_back(std::move(digest));
        }
        models.push_back(std::move(m));
      }
    }
    if (top.error()) co_return *top.error();

    if (!lookups.empty()) {
      auto ex = co_await asio::this_coro::executor;
      using Op = decltype(asio::co_spawn(ex, capabilities({}, {}), asio::deferred));
      std::vector<Op> ops;
      ops.reserve(lookups.size());
      for (std::size_t i = 0; i < lookups.size(); ++i) {
        ops.push_back(asio::co_spawn(ex, capabilities(models[lookups[i]].name, digests[i]), asio::deferred));
      }
      // wait_for_all runs every lookup concurrently on this executor; results are indexed like ops
      // whatever the completion order, so order is unused.
      auto [order, errors, results] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                          .async_wait(asio::experimental::wait_for_all(), asio::deferred);
      (void)order;
      for (std::size_t i = 0; i < lookups.size(); ++i) {
        // A lookup that ended with an exception leaves the list as it was read.
        if (!errors[i]) models[lookups[i]].capabilities = std::move(results[i]);
      }
    }
    // The comparison lowers ASCII case; std::sort is not stable, so names equal after lowering may
    // come out in either order.
    std::sort(models.begin(), models.end(),
              [](const Model& a, const Model& b) { return lowered(a.name) < lowered(b.name); });
    co_return models;
  } catch (...) {
    co_return ErrorFromException(std::current_exception());
  }
}

asio::awaitable<Result<void>> Ollama::Chat(ChatRequest request, EventSink& sink) {
  try {
    co_return co_await chat(std::move(request), sink);
  } catch (...) {
    co_return ErrorFromException(std::current_exception());
  }
}

asio::awaitable<Result<void>> Ollama::Chat(ChatRequest request, Callback callback) {
  // The sink lives on this frame for the whole inner Chat.
  CallbackSink sink(callback);
  co_return co_await Chat(std::move(request), sink);
}

asio::awaitable<Result<void>> Ollama::chat(ChatRequest request, EventSink& sink) {
  ordered_json body = ToJSON(request);
  // Streaming is forced whatever ToJSON produced.
  body["stream"] = true;
  auto response = co_await http_->Send(true, "/api/chat", json::Encode(body));
  if (!response) co_return response.error();
  HttpResponse& r = **response;
  if (!success(r.Status())) co_return co_await readError(r);

  LineReader lines(r);
  while (true) {
    auto next = lines.TryNext();
    if (!next) {
      // The body ended without a done line.
      if (lines.AtEnd()) co_return Error("engine stream ended without completion");
      // The sink is flushed before waiting for more input, so events already delivered go out
      // while the engine is still generating.
      auto flushed = co_await sink.Flush();
      if (!flushed) co_return flushed.error();
      auto filled = co_await lines.Fill();
      if (!filled) co_return filled.error();
      continue;
    }
    std::string_view text = trimSpace(*next);
    if (text.empty()) continue;
    auto line = ParseStreamLine(text);
    if (!line) co_return line.error().Wrap("decode engine stream");
    // An error field inside a successful stream becomes an EngineError with status 0.
    if (!line->error.empty()) co_return EngineError(0, line->error);
    // Events are named before they are awaited on: GCC 12 mishandles class temporaries that live
    // across a co_await.
    if (line->has_message) {
      // Within one line, thinking is delivered before content.
      if (!line->thinking.empty()) {
        const Event event = Event::Thinking(std::move(line->thinking));
        auto accepted = co_await sink.OnEvent(event);
        if (!accepted) co_return accepted.error();
      }
      if (!line->content.empty()) {
        const Event event = Event::Content(std::move(line->content));
        auto accepted = co_await sink.OnEvent(event);
        if (!accepted) co_return accepted.error();
      }
    }
    // Done ends the chat with the sink's own result; any remaining body is left unread.
    if (line->done) {
      const Event event = Event::Done(usageOf(*line));
      co_return co_await sink.OnEvent(event);
    }
  }
}

}  // namespace vesk::engine
