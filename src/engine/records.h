#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace vesk::engine {

// One model the engine offers, as the node reports it to devices.
struct Model {
  std::string name;
  std::int64_t size = 0;
  std::string family;          // from the engine's details.family
  std::string parameter_size;  // from details.parameter_size
  std::string quantization;    // from details.quantization_level
  std::vector<std::string> capabilities;  // empty when none are known; always written, as []

  friend bool operator==(const Model&, const Model&) = default;
};

// One chat message, the same in the node's API and in the request to the engine.
struct Message {
  std::string role;
  std::string content;
  std::vector<std::string> images;  // passed to the engine unchanged

  friend bool operator==(const Message&, const Message&) = default;
};

// One chat turn. `think` keeps the difference between absent, true and false; `options` is passed
// to the engine unchanged (any JSON values, in the order they came).
struct ChatRequest {
  std::string model;
  std::vector<Message> messages;
  std::optional<bool> think;
  nlohmann::ordered_json options = nlohmann::ordered_json::object();

  friend bool operator==(const ChatRequest&, const ChatRequest&) = default;
};

// Statistics of one finished answer.
struct Usage {
  std::int64_t prompt_tokens = 0;
  std::int64_t output_tokens = 0;
  double tokens_per_second = 0;  // 0 when the engine reported no generation time
  std::int64_t total_ms = 0;

  friend bool operator==(const Usage&, const Usage&) = default;
};

// One step of a streamed answer. Exactly one member is set: a piece of reasoning, a piece of the
// answer, or (last, only on success) the usage figures.
struct Event {
  std::string thinking;
  std::string content;
  std::optional<Usage> done;

  static Event Thinking(std::string text) { return Event{std::move(text), {}, std::nullopt}; }
  static Event Content(std::string text) { return Event{{}, std::move(text), std::nullopt}; }
  static Event Done(Usage usage) { return Event{{}, {}, usage}; }

  friend bool operator==(const Event&, const Event&) = default;
};

// Receives the events of one chat, one at a time on the chatting task, and may await I/O (an
// event-stream write) before it answers. An error result ends the chat at once with that error.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual boost::asio::awaitable<Result<void>> OnEvent(const Event& event) = 0;
  // Called before the chat waits for the engine to say more: a sink that holds events back (to
  // send several in one write) sends them now. An error result ends the chat as OnEvent's does.
  virtual boost::asio::awaitable<Result<void>> Flush() { co_return Result<void>{}; }
};

// The engine's state as the supervisor last saw it; the zero value stands until its first outcome.
struct Status {
  bool ok = false;
  std::string version;  // when ok
  bool managed = false;  // the answering engine is the process the node started
  std::string error;    // why the engine is unavailable, when not ok

  friend bool operator==(const Status&, const Status&) = default;
};

// An error reported by the engine itself: kind kEngine with the HTTP status in engineStatus()
// (0 for an error reported inside a chat stream). Its text is the message alone for status 0,
// else "engine returned <status>: <message>".
Error EngineError(int status, std::string_view message);

// JSON forms. Keys follow the records' field order; empty optional fields are left out; a model's
// capabilities are always written ([] when none).
nlohmann::ordered_json ToJSON(const Model& model);
nlohmann::ordered_json ToJSON(const Message& message);
nlohmann::ordered_json ToJSON(const ChatRequest& request);
nlohmann::ordered_json ToJSON(const Usage& usage);
nlohmann::ordered_json ToJSON(const Status& status);

// Decoders of the JSON forms. Unknown keys are ignored, a missing key or null leaves the field
// empty, a key of the wrong JSON type is an error whose text names the key and the types
// (for example "json: cannot unmarshal number into field messages[0].content of type string").
[[nodiscard]] Result<Model> ModelFromJSON(const nlohmann::ordered_json& value);
[[nodiscard]] Result<Message> MessageFromJSON(const nlohmann::ordered_json& value);
[[nodiscard]] Result<ChatRequest> ChatRequestFromJSON(const nlohmann::ordered_json& value);
[[nodiscard]] Result<Usage> UsageFromJSON(const nlohmann::ordered_json& value);
[[nodiscard]] Result<Status> StatusFromJSON(const nlohmann::ordered_json& value);

// Parses one JSON text into a ChatRequest: the syntax error or the type error as above. Anything
// after the first JSON value is not looked at.
[[nodiscard]] Result<ChatRequest> DecodeChatRequest(std::string_view text);

}  // namespace vesk::engine
