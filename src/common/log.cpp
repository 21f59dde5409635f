#include "common/log.h"

#include <mutex>
#include <type_traits>

#include "common/text.h"

namespace vesk::log {

namespace {

// Whether a key or text value must be written quoted to keep the line parseable as key=value pairs:
// empty, or holding a space, "=", a double quote, a control or other non-printable character, a
// Unicode space or invalid UTF-8. A lone backslash is safe.
bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  while (!s.empty()) {
    const auto b = static_cast<unsigned char>(s.front());
    if (b < 0x80) {
      if (b <= ' ' || b == '=' || b == '"' || b == 0x7f) return true;
      s.remove_prefix(1);
      continue;
    }
    const Rune r = DecodeRune(s);
    if (r.value == 0xFFFD || IsSpace(r.value) || !IsPrint(r.value)) return true;
    s.remove_prefix(r.size);
  }
  return false;
}

void appendText(std::string& line, std::string_view s) {
  if (needsQuoting(s)) {
    line += Quote(s);
  } else {
    line += s;
  }
}

// DEBUG, INFO, WARN, ERROR; a level between them is written as the one below plus the distance
// ("INFO+2").
std::string levelText(Level level) {
  const int v = static_cast<int>(level);
  auto named = [v](const char* base, Level at) {
    const int delta = v - static_cast<int>(at);
    std::string text = base;
    // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on the concatenation.
    if (delta > 0) text += '+';
    if (delta != 0) text += std::to_string(delta);
    return text;
  };
  if (v < static_cast<int>(Level::kInfo)) return named("DEBUG", Level::kDebug);
  if (v < static_cast<int>(Level::kWarn)) return named("INFO", Level::kInfo);
  if (v < static_cast<int>(Level::kError)) return named("WARN", Level::kWarn);
  return named("ERROR", Level::kError);
}

void appendValue(std::string& line, const Value& value) {
  std::visit(
      [&line](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          appendText(line, v);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          line += std::to_string(v);
        } else if constexpr (std::is_same_v<T, double>) {
          line += FormatFloat(v, 'g');
        } else if constexpr (std::is_same_v<T, bool>) {
          line += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
          line += FormatDuration(v);
        } else {
          static_assert(std::is_same_v<T, vesk::Error>);
          appendText(line, v.message());
        }
      },
      value);
}

void appendAttr(std::string& line, const Attr& attr) {
  line.push_back(' ');
  appendText(line, attr.key);
  line.push_back('=');
  appendValue(line, attr.value);
}

class FileSink final : public Sink {
 public:
  explicit FileSink(std::FILE* stream) : stream_(stream) {}
  void Write(std::string_view line) override {
    // One write per line under the lock, flushed at once: several tasks and, for a shared log
    // file, several processes append to the same stream, and lines must not interleave.
    std::lock_guard lock(mu_);
    std::fwrite(line.data(), 1, line.size(), stream_);
    std::fflush(stream_);
  }

 private:
  std::mutex mu_;
  std::FILE* stream_;  // Guarded by mu_
};

}  // namespace

std::shared_ptr<Sink> StreamSink(std::FILE* stream) { return std::make_shared<FileSink>(stream); }

std::string FormatLine(std::chrono::system_clock::time_point when, Level level, std::string_view msg,
                       const std::vector<Attr>& own, std::initializer_list<Attr> attrs) {
  std::string line;
  line.reserve(96 + msg.size());
  line += "time=";
  line += FormatLocalMillis(when);
  line += " level=";
  line += levelText(level);
  line += " msg=";
  appendText(line, msg);
  for (const Attr& a : own) appendAttr(line, a);
  for (const Attr& a : attrs) appendAttr(line, a);
  line.push_back('\n');
  return line;
}

Logger Logger::With(std::string key, Value value) const {
  Logger child = *this;
  child.own_.emplace_back(std::move(key), std::move(value));
  return child;
}

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const {
  if (!Enabled(level)) return;
  sink_->Write(FormatLine(std::chrono::system_clock::now(), level, msg, own_, attrs));
}

}  // namespace vesk::log
