#pragma once

#include <boost/system/result.hpp>

#include <string>
#include <string_view>
#include <utility>

namespace vesk {

// What a caller may need to tell apart; the text is for people, the kind for code.
enum class ErrorKind {
  kOther,
  kNotFound,       // a file or record that does not exist
  kEngine,         // an error reported by the engine; engineStatus() holds its HTTP status (0 inside a stream)
  kTokenRejected,  // the gateway refused the node token
  kCancelled,      // the operation's cancellation scope was cancelled
  kTimeout,        // a deadline passed
};

// An error value. message() is what the user reads; Wrap() prefixes it and keeps the kind and
// engine status, so a cause stays recognisable through any number of wrappings.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kOther, int engine_status = 0)
      : message_(std::move(message)), kind_(kind), engine_status_(engine_status) {}

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  int engineStatus() const { return engine_status_; }
  bool Is(ErrorKind kind) const { return kind_ == kind; }

  // "prefix: " + message, same kind and status.
  [[nodiscard]] Error Wrap(std::string_view prefix) const {
    std::string text;
    text.reserve(prefix.size() + 2 + message_.size());
    text.append(prefix).append(": ").append(message_);
    return Error(std::move(text), kind_, engine_status_);
  }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::kOther;
  int engine_status_ = 0;
};

// Lets boost::system::result<T, Error>::value() throw when misused; callers test the result first.
[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

template <class T>
using Result = boost::system::result<T, Error>;

}  // namespace vesk
