#pragma once

// Starting a Windows process: the one place that builds command lines, environment blocks and
// start-up information. Included only by the _windows.cpp files of this folder.

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "platform/wide_windows.h"

namespace vesk::platform::win {

// One argument quoted so that CommandLineToArgvW and the C runtime read it back unchanged: empty
// becomes "", an argument without blank, tab, double quote or backslash stays as it is, otherwise
// backslashes before a double quote are doubled and the quote escaped, and an argument with a blank
// or tab is enclosed in double quotes (its trailing backslashes doubled).
std::wstring QuoteArg(std::wstring_view arg);

// The command line for CreateProcessW: the program (quoted when it holds a blank or tab; a path
// cannot hold a double quote) followed by the quoted arguments, separated by single blanks.
std::wstring CommandLine(const std::filesystem::path& program, const std::vector<std::string>& args);

// The environment given as NAME=VALUE entries with later entries replacing earlier ones of the same
// name, compared without regard to case as Windows does. A child that sees two entries of one name
// takes the first, so an override must replace the inherited entry, never follow it.
std::vector<std::string> MergeEnvironment(const std::vector<std::string>& base,
                                          const std::vector<std::string>& overrides);

// The environment of this process as NAME=VALUE entries (including the "=C:=C:\..." entries that
// carry the current folder of each drive).
std::vector<std::string> CurrentEnvironment();

struct SpawnOptions {
  std::filesystem::path program;  // absolute, or found the way CreateProcessW finds it
  std::vector<std::string> args;  // after the program name, UTF-8
  // The whole environment of the child; nothing means this process's own.
  std::optional<std::vector<std::string>> env;
  // Standard handles; a null handle means the null device. They need not be inheritable: the child
  // gets inheritable duplicates, and no other handle of this process.
  HANDLE std_in = nullptr;
  HANDLE std_out = nullptr;
  HANDLE std_err = nullptr;
  DWORD creation_flags = 0;  // e.g. CREATE_NO_WINDOW, DETACHED_PROCESS, CREATE_NEW_PROCESS_GROUP
  bool hide_window = false;  // STARTF_USESHOWWINDOW with SW_HIDE
  // Put the child in a job of its own that ends every process in it when the job is terminated or
  // its last handle is closed, so that killing the child also ends whatever it started.
  bool own_job = false;
  std::optional<std::filesystem::path> working_dir;
};

struct Spawned {
  Handle process;
  Handle job;  // only with own_job
  DWORD pid = 0;
};

// Starts the process. Errors carry the system's text, e.g. "start C:\x\ollama.exe: The system cannot
// find the file specified." (kind kNotFound for a missing program).
[[nodiscard]] Result<Spawned> Spawn(const SpawnOptions& options);

}  // namespace vesk::platform::win
