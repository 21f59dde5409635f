#pragma once

// The one place where UTF-8 (everything inside the program) meets UTF-16 (the Windows API).
// Included only by the _windows.cpp files of this folder.

#include <windows.h>

#include <string>
#include <string_view>

#include "common/error.h"

namespace vesk::platform::win {

// UTF-8 to UTF-16. Invalid UTF-8 becomes U+FFFD, so a bad byte never truncates a path.
std::wstring Widen(std::string_view utf8);

// UTF-16 to UTF-8. An unpaired surrogate becomes U+FFFD.
std::string Narrow(std::wstring_view utf16);

// The system's text for an error code without the line end Windows adds, e.g. "The system cannot
// find the file specified.".
std::string SystemMessage(DWORD code);

// An error value for a failed call: "OP PATH: message" (or "OP: message" without a path).
// Missing files and folders are kNotFound so callers can tell them apart as on POSIX.
Error SystemError(std::string_view op, std::string_view path, DWORD code);
inline Error LastError(std::string_view op, std::string_view path = {}) {
  return SystemError(op, path, ::GetLastError());
}

// Closes a handle when it goes out of scope; empty handles are both null and
// INVALID_HANDLE_VALUE, because Windows functions return either.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& o) noexcept : h_(o.release()) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  ~Handle() { reset(); }

  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HANDLE h = nullptr) {
    if (*this) ::CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace vesk::platform::win
