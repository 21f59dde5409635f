#pragma once

// Error values for failed system calls, shared by the _posix.cpp files of this folder.

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "common/error.h"
#include "platform/path.h"

namespace vesk::platform::posix {

// The system's reason for errno value err, starting in lower case ("permission denied").
inline std::string Reason(int err) {
  std::string text = std::error_code(err, std::generic_category()).message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// "OP PATH: reason", of kind kNotFound for a missing file or folder.
inline Error PathError(std::string_view op, const std::filesystem::path& path, int err) {
  std::string text(op);
  text.append(" ").append(PathToUtf8(path)).append(": ").append(Reason(err));
  return Error(std::move(text), err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kOther);
}

}  // namespace vesk::platform::posix
