#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"

namespace vesk::log {

enum class Level { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// One attribute value. Strings are quoted in the line only when they need it; durations are written
// with unit letters; errors as their message.
using Value = std::variant<std::string, std::int64_t, double, bool, std::chrono::nanoseconds, Error>;

struct Attr {
  // One constructor per kind of value, so that {"key", value} picks the intended kind: a string
  // stays a string, a bool stays a bool and a double is not narrowed to an integer.
  Attr(std::string k, Value v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, bool v) : key(std::move(k)), value(v) {}
  Attr(std::string k, double v) : key(std::move(k)), value(v) {}
  Attr(std::string k, int v) : key(std::move(k)), value(std::int64_t{v}) {}
  Attr(std::string k, long v) : key(std::move(k)), value(std::int64_t{v}) {}
  Attr(std::string k, long long v) : key(std::move(k)), value(std::int64_t{v}) {}
  Attr(std::string k, unsigned v) : key(std::move(k)), value(std::int64_t{v}) {}
  // Values above the int64 range (never counts in practice) wrap; kept for size_t on every platform.
  Attr(std::string k, unsigned long v) : key(std::move(k)), value(static_cast<std::int64_t>(v)) {}
  Attr(std::string k, unsigned long long v) : key(std::move(k)), value(static_cast<std::int64_t>(v)) {}
  Attr(std::string k, vesk::Error v) : key(std::move(k)), value(std::move(v)) {}
  template <class Rep, class Period>
  Attr(std::string k, std::chrono::duration<Rep, Period> d)
      : key(std::move(k)), value(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}
  std::string key;
  Value value;
};

// Where finished lines go. Write receives one whole line with its line feed and must be safe to
// call from several threads.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view line) = 0;
};

// Writes to a stdio stream (standard error, or a log file); never closes it.
std::shared_ptr<Sink> StreamSink(std::FILE* stream);

// One line: time=... level=... msg=... then the logger's own attributes and the record's, in order,
// and a line feed.
std::string FormatLine(std::chrono::system_clock::time_point when, Level level, std::string_view msg,
                       const std::vector<Attr>& own, std::initializer_list<Attr> attrs);

// A structured text logger. Cheap to copy; copies share the sink. Safe for concurrent use.
class Logger {
 public:
  Logger() = default;  // discards everything
  Logger(std::shared_ptr<Sink> sink, Level min) : sink_(std::move(sink)), min_(min) {}

  // A child that writes `key=value` after msg on every line, before the record's attributes.
  [[nodiscard]] Logger With(std::string key, Value value) const;

  bool Enabled(Level level) const { return sink_ && level >= min_; }
  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kDebug, msg, attrs);
  }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kInfo, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kWarn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kError, msg, attrs);
  }

 private:
  std::shared_ptr<Sink> sink_;
  Level min_ = Level::kInfo;
  std::vector<Attr> own_;
};

}  // namespace vesk::log
