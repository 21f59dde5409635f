#include "platform/program.h"

// The other Windows headers rely on <windows.h> coming first.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "platform/wide_windows.h"

namespace vesk::platform {

namespace {

UINT savedConsoleCodePage = 0;

void restoreConsoleCodePage() {
  if (savedConsoleCodePage != 0) ::SetConsoleOutputCP(savedConsoleCodePage);
}

bool isConsole(FILE* stream) {
  DWORD mode = 0;
  return ::GetConsoleMode(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream))), &mode) != 0;
}

}  // namespace

std::vector<std::string> ProgramArgs(int argc, char** argv) {
  // Text mode would turn every "\n" into "\r\n"; output is byte-for-byte what the program writes.
  std::fflush(stdout);
  std::fflush(stderr);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  // The program writes UTF-8. The console's code page is shared with the shell, so it is put back
  // when the program exits.
  if ((isConsole(stdout) || isConsole(stderr)) && ::GetConsoleOutputCP() != CP_UTF8) {
    savedConsoleCodePage = ::GetConsoleOutputCP();
    if (::SetConsoleOutputCP(CP_UTF8)) {
      std::atexit(restoreConsoleCodePage);
    } else {
      savedConsoleCodePage = 0;
    }
  }

  std::vector<std::string> args;
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) {
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);  // best effort: ANSI text
    return args;
  }
  for (int i = 1; i < count; ++i) args.push_back(win::Narrow(wide[i]));
  ::LocalFree(wide);
  return args;
}

Result<std::filesystem::path> ExecutablePath() {
  std::wstring buffer(MAX_PATH, L'\0');
  // The path may be longer than MAX_PATH; a full buffer means it was cut, so grow and ask again.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return win::LastError("GetModuleFileName");
    if (n < buffer.size()) {
      buffer.resize(n);
      return Result<std::filesystem::path>(boost::system::in_place_value, std::filesystem::path(buffer));
    }
    buffer.resize(buffer.size() * 2);
  }
  return Error("GetModuleFileName: path too long");
}

std::int64_t CurrentProcessId() { return static_cast<std::int64_t>(::GetCurrentProcessId()); }

bool ProcessRunning(std::int64_t pid) {
  if (pid < 1 || pid > std::numeric_limits<DWORD>::max()) return false;
  win::Handle process(
      ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  if (!process) {
    // Another user's (or an elevated) process exists but may not be opened.
    return ::GetLastError() == ERROR_ACCESS_DENIED;
  }
  // Opening can still succeed for a process that has ended while something holds a handle to it
  // (and briefly after): only an object that is not yet signalled is a running process.
  return ::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

}  // namespace vesk::platform
