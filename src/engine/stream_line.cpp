/*
 * Decodes one line of the engine's chat stream straight into a StreamLine through SAX-style
 * callbacks on Reader, without building a JSON tree. A hand-written scanner feeds Reader for
 * ordinary lines. When it meets anything it does not decode exactly as nlohmann's sax_parse would,
 * it gives up, and the line is parsed again from the start with a fresh Reader. Reader tracks the
 * nesting depth and the current key to route each value to its field. It reports wrongly typed
 * values in the record decoders' wording. Any callback that returns false stops either parser with
 * Reader::error set.
 */
#include "engine/stream_line.h"

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "common/text.h"

namespace vesk::engine {

namespace {

using json = nlohmann::json;

// kContent and kThinking can arise only inside the message object; the others name top-level keys.
enum class Slot { kNone, kMessage, kContent, kThinking, kDone, kError, kPromptEval, kEval, kEvalDuration, kTotal };

// Unknown keys map to kNone, so their values are accepted whatever their type; "content" at the
// top level is also kNone.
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
  // Callers never pass kNone here, because every callback returns true for it before reaching
  // mistyped; the default therefore serves kTotal.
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

  // Set by mistyped or parse_error just before a callback returns false.
  std::optional<Error> error;

  // The line "null" itself decodes to an empty StreamLine.
  bool null() { return true; }  // null leaves every field as it is
  bool boolean(bool value) {
    // A bare top-level value is an error against the expected object, for example "true" gives
    // "cannot unmarshal bool into value of type object".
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
    // Values above the int64 range are still accepted under unknown keys; only a typed field
    // reports them as a mistyped number.
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return integer(0, false);
    return integer(static_cast<std::int64_t>(value), true);
  }
  // A fraction never fits the int64 fields, so "eval_count":1.5 is an error, while 1.5 under an
  // unknown key is skipped.
  bool number_float(double, const std::string&) { return integer(0, false); }
  bool string(std::string& value) {
    if (depth_ == 0) return mistyped("string");
    switch (slot()) {
      case Slot::kContent:
        // If a key repeats, the last value wins.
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
    // A message that is null or missing leaves has_message false.
    if (depth_ == 1 && key_ == Slot::kMessage) {
      out_.has_message = true;
      in_message_ = true;
    } else if (depth_ > 0 && slot() != Slot::kNone) {
      return mistyped("object");
    }
    // The depth rises after the check, so slot() above still sees the key this object belongs to.
    ++depth_;
    return true;
  }
  bool end_object() {
    --depth_;
    // Dropping back to depth 1 means an object at depth 2 has closed, which ends any message
    // object.
    if (depth_ == 1) in_message_ = false;
    return true;
  }
  bool start_array(std::size_t) {
    // Arrays are allowed only under keys the chat does not read; "message":[] reports "message of
    // type object".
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
      // Keys at depth 2 outside the message, and all deeper keys, are ignored, because slot()
      // returns kNone there.
      message_key_ = name == "content" ? Slot::kContent : name == "thinking" ? Slot::kThinking : Slot::kNone;
    }
    return true;
  }
  // nlohmann's messages are normalised: any truncated input becomes one fixed text, and otherwise
  // the "[json.exception...] " prefix is cut off.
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
    // At depth 1 the slot is the current top-level key.
    if (depth_ == 1) return key_ == Slot::kMessage ? Slot::kMessage : key_;
    if (depth_ == 2 && in_message_) return message_key_;
    return Slot::kNone;
  }

  // The slot is checked before `fits`, so numbers of any size or kind under unknown keys are
  // accepted, and a number under a string field reports "number".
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

  // For example "done":1 gives "json: cannot unmarshal number into field done of type bool".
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
  // The number of containers currently open; the top-level object is depth 1.
  int depth_ = 0;
  // True from the message object's opening to its closing, including anything nested inside it.
  bool in_message_ = false;
  Slot key_ = Slot::kNone;
  Slot message_key_ = Slot::kNone;
};

// How far the fast scanner got with a line.
enum class Scan { kDone, kStopped, kGiveUp };

// A scanner for the lines an engine actually writes, several times faster than the general parser
// (which copies every byte twice to be able to quote it in an error). It feeds the same Reader and
// gives up on anything it does not decode exactly as the general parser would: any syntax error,
// fractions and exponents, integers beyond 64 bits, escapes of lone surrogates, invalid UTF-8,
// deep nesting. The general parser then decodes the line from the start, with its own messages.
class fastScanner {
 public:
  fastScanner(std::string_view text, Reader& reader)
      : p_(text.data()), end_(text.data() + text.size()), reader_(reader) {}

  // Runs without recursion, keeping open containers on an explicit stack, in two phases: read one
  // value, then consume separators and closing brackets.
  Scan Run() {
    char open[kMaxDepth];  // the containers around the next value: '{' or '['
    int depth = 0;
    skipSpace();
    for (;;) {
      // A value; a container that opens goes on with its first value, anything else is complete.
      if (p_ == end_) return Scan::kGiveUp;
      switch (*p_) {
        case '{':
        case '[': {
          const bool object = *p_ == '{';
          ++p_;
          // The size argument is ignored by Reader.
          if (!(object ? reader_.start_object(kUnknownSize) : reader_.start_array(kUnknownSize)))
            return Scan::kStopped;
          skipSpace();
          // An empty container closes at once and is never pushed, so only non-empty containers
          // count toward kMaxDepth.
          if (p_ != end_ && *p_ == (object ? '}' : ']')) {
            ++p_;
            if (!(object ? reader_.end_object() : reader_.end_array())) return Scan::kStopped;
            break;
          }
          // Nesting deeper than 32 non-empty containers is left to the general parser.
          if (depth == kMaxDepth) return Scan::kGiveUp;
          open[depth++] = object ? '{' : '[';
          // After '{' the first member's name and colon are consumed, so the loop continues with
          // that member's value.
          if (object && !member()) return Scan::kGiveUp;
          continue;
        }
        case '"':
          if (!string(text_)) return Scan::kGiveUp;
          if (!reader_.string(text_)) return Scan::kStopped;
          break;
        case 't':
          // Only a prefix is checked; "trueX" passes here, and the separator loop then gives up on
          // the X.
          if (!literal("true")) return Scan::kGiveUp;
          if (!reader_.boolean(true)) return Scan::kStopped;
          break;
        case 'f':
          if (!literal("false")) return Scan::kGiveUp;
          if (!reader_.boolean(false)) return Scan::kStopped;
          break;
        case 'n':
          if (!literal("null")) return Scan::kGiveUp;
          if (!reader_.null()) return Scan::kStopped;
          break;
        default: {
          // Any character that cannot start a value ends up here and fails in number().
          const Scan scanned = number();
          if (scanned != Scan::kDone) return scanned;
        }
      }
      // What follows a complete value: the end, a separator, or the end of containers.
      for (;;) {
        skipSpace();
        // Non-space text after the top-level value gives up, so the general parser reports it.
        if (depth == 0) return p_ == end_ ? Scan::kDone : Scan::kGiveUp;
        if (p_ == end_) return Scan::kGiveUp;
        const bool object = open[depth - 1] == '{';
        // After a trailing comma, as in "[1,]", the next value is ']', which number() rejects.
        if (*p_ == ',') {
          ++p_;
          skipSpace();
          if (object && !member()) return Scan::kGiveUp;
          break;  // the next value
        }
        if (*p_ != (object ? '}' : ']')) return Scan::kGiveUp;
        ++p_;
        --depth;
        if (!(object ? reader_.end_object() : reader_.end_array())) return Scan::kStopped;
      }
    }
  }

 private:
  static constexpr int kMaxDepth = 32;
  static constexpr std::size_t kUnknownSize = static_cast<std::size_t>(-1);

  // A member's name and colon; false to give up (the Reader never refuses a key).
  bool member() {
    // Reader::key always returns true, so only the syntax can fail here.
    if (p_ == end_ || *p_ != '"' || !string(text_)) return false;
    reader_.key(text_);
    skipSpace();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    skipSpace();
    return true;
  }

  void skipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool literal(std::string_view word) {
    if (!std::string_view(p_, static_cast<std::size_t>(end_ - p_)).starts_with(word)) return false;
    p_ += word.size();
    return true;
  }

  // An integer as the general parser reports it: unsigned when not negative, else signed.
  Scan number() {
    // Digits are collected into an unsigned 64-bit value with an overflow check before each step.
    const bool negative = *p_ == '-';
    const char* digits = negative ? p_ + 1 : p_;
    const char* q = digits;
    std::uint64_t value = 0;
    while (q != end_ && *q >= '0' && *q <= '9') {
      const auto d = static_cast<std::uint64_t>(*q - '0');
      if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return Scan::kGiveUp;
      value = value * 10 + d;
      ++q;
    }
    // Rejects "-" alone and leading zeros such as "01".
    if (q == digits || (*digits == '0' && q - digits > 1)) return Scan::kGiveUp;
    // Fractions and exponents go to the general parser, which reports them through number_float.
    if (q != end_ && (*q == '.' || *q == 'e' || *q == 'E')) return Scan::kGiveUp;
    p_ = q;
    bool accepted = false;
    if (!negative) {
      // Non-negative integers are reported as unsigned, matching the general parser's callbacks.
      accepted = reader_.number_unsigned(value);
    } else if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      accepted = reader_.number_integer(-static_cast<std::int64_t>(value));
    } else if (value == static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
      accepted = reader_.number_integer(std::numeric_limits<std::int64_t>::min());
    } else {
      return Scan::kGiveUp;
    }
    // kStopped means Reader refused the value and its error is set.
    return accepted ? Scan::kDone : Scan::kStopped;
  }

  static int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool hex4(std::uint32_t& out) {
    // Fewer than four characters left gives up.
    if (end_ - p_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = hexDigit(p_[i]);
      if (d < 0) return false;
      out = out * 16 + static_cast<std::uint32_t>(d);
    }
    p_ += 4;
    return true;
  }

  // A string from its opening quote, into `out`; false to give up.
  bool string(std::string& out) {
    // Clearing also restores text_ after Reader has moved a previous string out of it.
    out.clear();
    ++p_;
    for (;;) {
      const char* run = p_;
      while (p_ != end_) {
        const auto b = static_cast<unsigned char>(*p_);
        // Plain ASCII runs are appended in one block; quotes, backslashes, control bytes and
        // non-ASCII bytes need the slower paths below.
        if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
        ++p_;
      }
      out.append(run, p_);
      if (p_ == end_) return false;
      const auto b = static_cast<unsigned char>(*p_);
      if (b == '"') {
        ++p_;
        return true;
      }
      // A raw control character is not allowed inside a JSON string.
      if (b < 0x20) return false;
      if (b >= 0x80) {
        // Only well-formed UTF-8 (RFC 3629) passes, as in the general parser.
        const Rune r = DecodeRune(std::string_view(p_, static_cast<std::size_t>(end_ - p_)));
        // A decoded size of one or less for a byte at or above 0x80 gives up.
        if (r.size <= 1) return false;
        out.append(p_, r.size);
        p_ += r.size;
        continue;
      }
      // An escape.
      if (end_ - p_ < 2) return false;
      const char e = p_[1];
      p_ += 2;
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out.push_back(e);
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!hex4(cp)) return false;
          // A lone low surrogate gives up.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t low = 0;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          AppendRune(out, static_cast<char32_t>(cp));
          break;
        }
        default:
          // Unknown escapes such as \x give up.
          return false;
      }
    }
  }

  const char* p_;
  const char* end_;
  Reader& reader_;
  std::string text_;  // the string or key being read; the Reader may take it
};
}  // namespace

Result<StreamLine> ParseStreamLine(std::string_view line) {
  {
    StreamLine out;
    Reader reader(out);
    switch (fastScanner(line, reader).Run()) {
      case Scan::kDone:
        return out;
      case Scan::kStopped:
        // A type error found by the fast scanner is final; the line is not parsed again.
        return *reader.error;
      case Scan::kGiveUp:
        break;
    }
  }
  return detail::ParseStreamLineGeneral(line);
}

namespace detail {

Result<StreamLine> ParseStreamLineGeneral(std::string_view line) {
  StreamLine out;
  Reader reader(out);
  // Passes the whole line to sax_parse with Reader as the callback handler.
  const bool ok = json::sax_parse(line.begin(), line.end(), &reader);
  // Prefers the Reader's error, with a generic text only if sax_parse failed without setting one.
  if (!ok || reader.error) return reader.error ? *reader.error : Error("invalid JSON");
  return out;
}

}  // namespace detail

}  // namespace vesk::engine
