/*
 * Converts the engine's records (models, messages, chat requests, usage, status) to and from
 * ordered JSON and builds errors for failures the engine reports. The encoders write keys in a
 * fixed order and leave out empty optional strings, so the decoders read them back as the same
 * empty values. Each decoder reads every field through one ObjectReader and checks its error only
 * afterwards. DecodeChatRequest parses the first JSON value of a text and passes it to
 * ChatRequestFromJSON.
 */
#include "engine/records.h"

#include <sstream>
#include <string>
#include <string_view>

#include "engine/json_decode.h"

namespace vesk::engine {

using nlohmann::ordered_json;

// Status 0 keeps the message as it is; otherwise status 404 with "model not found" gives "engine
// returned 404: model not found", and 404 is kept in the error.
Error EngineError(int status, std::string_view message) {
  if (status == 0) return Error(std::string(message), ErrorKind::kEngine, 0);
  std::string text = "engine returned " + std::to_string(status) + ": ";
  text.append(message);
  return Error(std::move(text), ErrorKind::kEngine, status);
}

ordered_json ToJSON(const Model& model) {
  ordered_json out = ordered_json::object();
  out["name"] = model.name;
  out["size"] = model.size;
  // Empty strings are left out, and the decoders read a missing key as empty, so a round trip
  // keeps the value.
  if (!model.family.empty()) out["family"] = model.family;
  if (!model.parameter_size.empty()) out["parameterSize"] = model.parameter_size;
  if (!model.quantization.empty()) out["quantization"] = model.quantization;
  // Always written, so a model with no capabilities gives [] rather than no key.
  out["capabilities"] = ordered_json::array();
  for (const auto& c : model.capabilities) out["capabilities"].push_back(c);
  return out;
}

ordered_json ToJSON(const Message& message) {
  ordered_json out = ordered_json::object();
  out["role"] = message.role;
  out["content"] = message.content;
  if (!message.images.empty()) out["images"] = message.images;
  return out;
}

ordered_json ToJSON(const ChatRequest& request) {
  ordered_json out = ordered_json::object();
  out["model"] = request.model;
  out["messages"] = ordered_json::array();
  for (const auto& m : request.messages) out["messages"].push_back(ToJSON(m));
  // Written only when set, so absent, true and false each survive a round trip.
  if (request.think.has_value()) out["think"] = *request.think;
  // null counts as absent; a non-object value is passed on as it came.
  if (!request.options.is_null() && !(request.options.is_object() && request.options.empty())) {
    out["options"] = request.options;
  }
  return out;
}

ordered_json ToJSON(const Usage& usage) {
  ordered_json out = ordered_json::object();
  out["promptTokens"] = usage.prompt_tokens;
  out["outputTokens"] = usage.output_tokens;
  out["tokensPerSecond"] = usage.tokens_per_second;
  out["totalMs"] = usage.total_ms;
  return out;
}

ordered_json ToJSON(const Status& status) {
  ordered_json out = ordered_json::object();
  out["ok"] = status.ok;
  if (!status.version.empty()) out["version"] = status.version;
  out["managed"] = status.managed;
  if (!status.error.empty()) out["error"] = status.error;
  return out;
}

Result<Model> ModelFromJSON(const ordered_json& value) {
  Model m;
  // The empty path means errors name bare keys; messageFrom passes "messages[i]" so its errors can
  // name the element.
  ObjectReader r(value, "");
  r.String("name", m.name);
  r.Int("size", m.size);
  r.String("family", m.family);
  r.String("parameterSize", m.parameter_size);
  r.String("quantization", m.quantization);
  r.Strings("capabilities", m.capabilities);
  // Every field is attempted before this check, so this returns the reader's recorded error after
  // all reads.
  if (auto err = r.error()) return *err;
  return m;
}

namespace {

Result<Message> messageFrom(const ordered_json& value, const std::string& where) {
  Message m;
  ObjectReader r(value, where);
  r.String("role", m.role);
  r.String("content", m.content);
  r.Strings("images", m.images);
  if (auto err = r.error()) return *err;
  return m;
}

}  // namespace

Result<Message> MessageFromJSON(const ordered_json& value) { return messageFrom(value, ""); }

Result<ChatRequest> ChatRequestFromJSON(const ordered_json& value) {
  ChatRequest req;
  ObjectReader r(value, "");
  r.String("model", req.model);
  // A bad model stops decoding here, before the messages are read.
  if (auto err = r.error()) return *err;
  if (const ordered_json* list = r.Array("messages")) {
    for (std::size_t i = 0; i < list->size(); ++i) {
      const auto& item = (*list)[i];
      // A null entry becomes an empty Message instead of being skipped, so [null, {...}] yields
      // two messages and the indices match the input.
      if (item.is_null()) {
        req.messages.emplace_back();
        continue;
      }
      // The second element gets the path "messages[1]".
      auto m = messageFrom(item, "messages[" + std::to_string(i) + "]");
      // The first bad message ends decoding; later messages are not read.
      if (!m) return m.error();
      req.messages.push_back(std::move(*m));
    }
  }
  r.OptionalBool("think", req.think);
  // Options are replaced only when the reader returns an object; otherwise the default empty
  // object stays.
  if (const ordered_json* options = r.Object("options")) req.options = *options;
  // Catches errors from the messages array, think and options, which were read after the first
  // check.
  if (auto err = r.error()) return *err;
  return req;
}

Result<Usage> UsageFromJSON(const ordered_json& value) {
  Usage u;
  ObjectReader r(value, "");
  r.Int("promptTokens", u.prompt_tokens);
  r.Int("outputTokens", u.output_tokens);
  r.Double("tokensPerSecond", u.tokens_per_second);
  r.Int("totalMs", u.total_ms);
  if (auto err = r.error()) return *err;
  return u;
}

Result<Status> StatusFromJSON(const ordered_json& value) {
  Status s;
  ObjectReader r(value, "");
  r.Bool("ok", s.ok);
  r.String("version", s.version);
  r.Bool("managed", s.managed);
  r.String("error", s.error);
  if (auto err = r.error()) return *err;
  return s;
}

Result<ChatRequest> DecodeChatRequest(std::string_view text) {
  // Only the first JSON value in the text is used; its syntax error is returned as it is.
  auto value = ParseFirstJSON(text);
  if (!value) return value.error();
  return ChatRequestFromJSON(*value);
}

}  // namespace vesk::engine
