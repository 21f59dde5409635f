#include "engine/stream_line.h"

#include <nlohmann/json.hpp>

#include <limits>
#include <optional>

namespace vesk::engine {

namespace {

using json = nlohmann::json;

enum class Slot { kNone, kMessage, kContent, kThinking, kDone, kError, kPromptEval, kEval, kEvalDuration, kTotal };

Slot topSlot(std::string_view key) {
  if (key == "message") return Slot::kMessage;
  if (key == "done") return Slot::kDone;
  if (key == "error") return Slot::kError;
  if (key == "prompt_eval_count") return Slot::kPromptEval;
  if (key == "eval_count") return Slot::kEval;
  if (key == "eval_duration") return Slot::kEvalDuration;
  if (key == "total_duration") return Slot::kTotal;
  return Slot::kNone;
}

// The field and type named in a type error.
std::string_view fieldOf(Slot slot) {
  switch (slot) {
    case Slot::kMessage:
      return "message of type object";
    case Slot::kContent:
      return "message.content of type string";
    case Slot::kThinking:
      return "message.thinking of type string";
    case Slot::kDone:
      return "done of type bool";
    case Slot::kError:
      return "error of type string";
    case Slot::kPromptEval:
      return "prompt_eval_count of type int64";
    case Slot::kEval:
      return "eval_count of type int64";
    case Slot::kEvalDuration:
      return "eval_duration of type int64";
    default:
      return "total_duration of type int64";
  }
}

// Streams the line's events into a StreamLine, tracking only the depth and the current key.
class Reader {
 public:
  explicit Reader(StreamLine& out) : out_(out) {}

  std::optional<Error> error;

  bool null() { return true; }  // null leaves every field as it is
  bool boolean(bool value) {
    if (depth_ == 0) return mistyped("bool");
    switch (slot()) {
      case Slot::kDone:
        out_.done = value;
        return true;
      case Slot::kNone:
        return true;
      default:
        return mistyped("bool");
    }
  }
  bool number_integer(std::int64_t value) { return integer(value, true); }
  bool number_unsigned(std::uint64_t value) {
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return integer(0, false);
    return integer(static_cast<std::int64_t>(value), true);
  }
  bool number_float(double, const std::string&) { return integer(0, false); }
  bool string(std::string& value) {
    if (depth_ == 0) return mistyped("string");
    switch (slot()) {
      case Slot::kContent:
        out_.content = std::move(value);
        return true;
      case Slot::kThinking:
        out_.thinking = std::move(value);
        return true;
      case Slot::kError:
        out_.error = std::move(value);
        return true;
      case Slot::kNone:
        return true;
      default:
        return mistyped("string");
    }
  }
  bool binary(json::binary_t&) { return true; }
  bool start_object(std::size_t) {
    if (depth_ == 1 && key_ == Slot::kMessage) {
      out_.has_message = true;
      in_message_ = true;
    } else if (depth_ > 0 && slot() != Slot::kNone) {
      return mistyped("object");
    }
    ++depth_;
    return true;
  }
  bool end_object() {
    --depth_;
    if (depth_ == 1) in_message_ = false;
    return true;
  }
  bool start_array(std::size_t) {
    if (depth_ == 0 || slot() != Slot::kNone) return mistyped("array");
    ++depth_;
    return true;
  }
  bool end_array() {
    --depth_;
    return true;
  }
  bool key(std::string& name) {
    if (depth_ == 1) {
      key_ = topSlot(name);
    } else if (depth_ == 2 && in_message_) {
      message_key_ = name == "content" ? Slot::kContent : name == "thinking" ? Slot::kThinking : Slot::kNone;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const json::exception& e) {
    std::string_view what = e.what();
    if (what.find("unexpected end of input") != std::string_view::npos) {
      error = Error("unexpected end of JSON input");
    } else {
      if (auto pos = what.find("] "); pos != std::string_view::npos) what.remove_prefix(pos + 2);
      error = Error(std::string(what));
    }
    return false;
  }

 private:
  // The field the next value belongs to; kNone for anything the chat does not read.
  Slot slot() const {
    if (depth_ == 1) return key_ == Slot::kMessage ? Slot::kMessage : key_;
    if (depth_ == 2 && in_message_) return message_key_;
    return Slot::kNone;
  }

  bool integer(std::int64_t value, bool fits) {
    if (depth_ == 0) return mistyped("number");
    std::int64_t* target = nullptr;
    switch (slot()) {
      case Slot::kPromptEval:
        target = &out_.prompt_eval_count;
        break;
      case Slot::kEval:
        target = &out_.eval_count;
        break;
      case Slot::kEvalDuration:
        target = &out_.eval_duration;
        break;
      case Slot::kTotal:
        target = &out_.total_duration;
        break;
      case Slot::kNone:
        return true;
      default:
        return mistyped("number");
    }
    if (!fits) return mistyped("number");
    *target = value;
    return true;
  }

  bool mistyped(std::string_view got) {
    std::string text = "json: cannot unmarshal ";
    text.append(got);
    if (depth_ == 0) {
      text.append(" into value of type object");
    } else {
      text.append(" into field ").append(fieldOf(slot()));
    }
    error = Error(std::move(text));
    return false;
  }

  StreamLine& out_;
  int depth_ = 0;
  bool in_message_ = false;
  Slot key_ = Slot::kNone;
  Slot message_key_ = Slot::kNone;
};

}  // namespace

Result<StreamLine> ParseStreamLine(std::string_view line) {
  StreamLine out;
  Reader reader(out);
  const bool ok = json::sax_parse(line.begin(), line.end(), &reader);
  if (!ok || reader.error) return reader.error ? *reader.error : Error("invalid JSON");
  return out;
}

}  // namespace vesk::engine
