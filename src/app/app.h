#pragma once

// The program's entry: command dispatch and the version string.

#include <span>
#include <string>
#include <string_view>

namespace vesk::app {

// Runs the program on its arguments (without the program name) and returns the exit status:
// 0 for success and help, 1 when a command fails (its error printed on standard error after
// "vesk-node: "), 2 when the global options cannot be parsed. Commands with options of their own
// may end the process themselves with status 0 or 2.
int Main(std::span<const std::string> args);

// "dev-" and the first seven characters of the revision, with "+dirty" for a modified tree, when
// the revision is longer than seven characters; "dev" otherwise.
std::string BuildVersion(std::string_view revision, bool modified);

// The version of this build, computed once; every component that reports a version uses it.
const std::string& Version();

// The fixed usage text (585 bytes), written to standard error unchanged.
extern const std::string_view kUsageText;
void usage();

}  // namespace vesk::app
