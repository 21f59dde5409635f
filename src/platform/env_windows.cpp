#include "platform/env.h"
#include "platform/wide_windows.h"

namespace vesk::platform {

std::optional<std::string> Getenv(std::string_view name) {
  // The C runtime's getenv sees the ANSI code page; the wide API keeps non-ASCII values intact.
  const std::wstring wname = win::Widen(name);
  std::wstring value(64, L'\0');
  for (int attempt = 0; attempt < 4; ++attempt) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableW(wname.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();  // set but empty
    }
    if (n < value.size()) {
      value.resize(n);
      return win::Narrow(value);
    }
    value.resize(n);  // n includes the terminator when the buffer was too small
  }
  return std::nullopt;  // changing under us faster than we can read it
}

}  // namespace vesk::platform
