#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vesk::platform {

// Text inside the program is UTF-8; these two are the only way between that text and a path.
// std::filesystem::path(std::string) and path::string() do not mean UTF-8 everywhere: on Windows
// they go through the C runtime's narrow code page and mangle every non-ASCII character.
inline std::filesystem::path PathFromUtf8(std::string_view text) {
  return std::filesystem::path(
      std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

inline std::string PathToUtf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace vesk::platform
