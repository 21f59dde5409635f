/*
 * Converts text between UTF-8 and UTF-16 in two steps: ask for the converted length, then convert
 * into a buffer of exactly that size. It also turns Windows error codes into message text and
 * Error values, with SystemError built on SystemMessage and SystemMessage built on Narrow.
 */
#include "platform/wide_windows.h"

#include <climits>

namespace vesk::platform::win {

std::wstring Widen(std::string_view utf8) {
  // Returning here means neither conversion call is ever made with a length of zero.
  if (utf8.empty()) return {};
  // Without MB_ERR_INVALID_CHARS, invalid sequences become U+FFFD instead of failing the call.
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  // n UTF-16 units, all written by the second call; the input has an explicit length, so no
  // terminator is counted.
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0,
                                      nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr,
                        nullptr);
  return out;
}

std::string SystemMessage(DWORD code) {
  wchar_t* buffer = nullptr;
  // The system allocates the buffer, and LocalFree below releases it; US English is asked for
  // first, and IGNORE_INSERTS leaves any %1 placeholders as plain text.
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text;
  if (n == 0) {
    // No English text installed: the user's language, then the bare number.
    const DWORD m = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    if (m == 0) return "Windows error " + std::to_string(code);
    text.assign(buffer, m);
  } else {
    text.assign(buffer, n);
  }
  ::LocalFree(buffer);
  // Trims the line end the system appends, so "...specified.\r\n" ends at the full stop.
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) {
    text.pop_back();
  }
  return Narrow(text);
}

Error SystemError(std::string_view op, std::string_view path, DWORD code) {
  std::string text(op);
  if (!path.empty()) text.append(" ").append(path);
  text.append(": ").append(SystemMessage(code));
  // Only these four codes map to kNotFound; any other code, such as access denied, is kOther. For
  // example, op "open", path "NUL" gives "open NUL: <message>".
  const bool missing = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ||
                       code == ERROR_INVALID_DRIVE || code == ERROR_BAD_NETPATH;
  return Error(std::move(text), missing ? ErrorKind::kNotFound : ErrorKind::kOther);
}

}  // namespace vesk::platform::win
