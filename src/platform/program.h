#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/error.h"

namespace vesk::platform {

// Call first thing in main. Returns the program's arguments after the program name, in UTF-8, and
// sets the standard streams up for the program's text: a line feed is written as a line feed on
// every platform, and a console shows UTF-8 text as such. On Windows the arguments are read from the
// wide command line, because argv holds them in the ANSI code page, which cannot carry every name.
std::vector<std::string> ProgramArgs(int argc, char** argv);

// Absolute path of the running executable.
[[nodiscard]] Result<std::filesystem::path> ExecutablePath();

// Id of the running process.
std::int64_t CurrentProcessId();

// Whether a process with this id exists now and has not ended. A reused id counts as running;
// ids below 1 never do. A process that exists but may not be inspected counts as running.
bool ProcessRunning(std::int64_t pid);

}  // namespace vesk::platform
