/*
 * Host facts on Windows: the DNS host name from the wide API, converted to UTF-8, and the
 * configuration folder from %AppData%.
 */
#include <windows.h>

#include "platform/env.h"
#include "platform/host.h"
#include "platform/path.h"
#include "platform/wide_windows.h"

namespace vesk::platform {

Result<std::string> Hostname() {
  wchar_t name[256];
  DWORD size = static_cast<DWORD>(std::size(name));
  // On success size holds the characters written without the terminator, so it bounds the view
  // passed to Narrow.
  if (!::GetComputerNameExW(ComputerNameDnsHostname, name, &size)) return win::LastError("hostname");
  return Result<std::string>(boost::system::in_place_value, win::Narrow(std::wstring_view(name, size)));
}

Result<std::filesystem::path> UserConfigDir() {
  // The roaming application-data folder, as the variable names it (it may point elsewhere).
  const std::string dir = Getenv("AppData").value_or("");
  if (dir.empty()) return Error("%AppData% is not defined");
  return Result<std::filesystem::path>(boost::system::in_place_value, PathFromUtf8(dir));
}

}  // namespace vesk::platform
