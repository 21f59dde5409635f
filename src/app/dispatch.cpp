/*
 * Resolves the state directory and the global --dir option, creates that directory and opens the
 * store, then runs the command named by the first remaining argument from a fixed table. Main
 * turns the outcome into an exit status: the option parser's own status when it decided, 1 with
 * the printed error when a command fails, 0 otherwise. The version string is fixed once on first
 * use, before any command runs.
 */
#include <cstdio>
#include <string>
#include <string_view>

#include "app/app.h"
#include "app/commands.h"
#include "common/build_info.h"
#include "common/flags.h"
#include "common/text.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "store/store.h"

namespace vesk::app {
namespace {

// What a command may be given; each table entry takes what it needs.
struct Invocation {
  store::Store& store;
  std::span<const std::string> rest;  // the arguments after the command word
  bool dir_given;                     // --dir was on the command line (install registers it)
};

// A capture-free lambda converts to this plain function pointer, which lets the table stay
// constexpr.
struct Command {
  std::string_view word;
  Result<void> (*run)(Invocation&);
};

Result<void> helpCmd(Invocation&) {
  usage();
  return {};
}

Result<void> versionCmd(Invocation&) {
  std::string line = Version() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  return {};
}

// Matched exactly, case included. detach and supervise (internal) stay out of the usage text.
constexpr Command kCommands[] = {
    {"serve", [](Invocation& in) { return serveCmd(in.store, in.rest); }},
    {"token", [](Invocation& in) { return tokenCmd(in.store, in.rest); }},
    {"version", versionCmd},
    {"help", helpCmd},
    {"-h", helpCmd},
    {"--help", helpCmd},
};

// parse_status stays -1 unless option parsing settles the exit status; in that case success is
// returned and Main reports parse_status instead.
Result<void> run(std::span<const std::string> args, int& parse_status) {
  // The default is computed first, so an unnamed configuration folder fails even with --dir.
  auto default_dir = store::DefaultDir();
  if (!default_dir) return default_dir.error();

  std::string dir = platform::PathToUtf8(*default_dir);
  FlagSet flags("vesk-node");
  flags.String("dir", &dir, "state directory");
  flags.SetUsage(usage);
  switch (flags.Parse(args)) {
    case FlagSet::Outcome::kOk:
      break;
    case FlagSet::Outcome::kHelp:
      parse_status = 0;
      return {};
    case FlagSet::Outcome::kError:
      parse_status = 2;
      return {};
  }
  const auto& rest = flags.Args();
  // With no command word, usage is printed and the run succeeds without creating the directory or
  // opening the store.
  if (rest.empty()) {
    usage();
    return {};
  }

  const auto dir_path = platform::PathFromUtf8(dir);
  // The directory must exist before Store::Open; a failure here ends the run before any command.
  if (auto made = platform::MakeDirs(dir_path, 0700); !made) return made.error();
  auto opened = store::Store::Open(dir_path);
  if (!opened) return opened.error();

  bool dir_given = false;
  // Visited names only options set on the command line, so --dir counts as given even when its
  // value equals the default.
  for (const auto& name : flags.Visited()) dir_given = dir_given || name == "dir";
  // subspan(1) drops the command word: for "token list" a command receives {"list"}.
  Invocation invocation{**opened, std::span<const std::string>(rest).subspan(1), dir_given};
  for (const auto& command : kCommands) {
    // The first exact match wins, so each word needs only one entry.
    if (command.word == rest.front()) return command.run(invocation);
  }
  return Error("unknown command " + Quote(rest.front()) + " (try: vesk-node help)");
}

}  // namespace

const std::string_view kUsageText =
    "vesk-node \u2014 runs a local LLM engine for Vesk\n"
    "\n"
    "Usage:\n"
    "  vesk-node [--dir DIR] serve [--port N] [--name NAME] [--no-bonjour] [--no-supervise] [--no-gateway] "
    "[-v]\n"
    "  vesk-node [--dir DIR] enroll --code CODE [--gateway URL] [--name NAME]\n"
    "  vesk-node [--dir DIR] token create <device name>\n"
    "  vesk-node [--dir DIR] token add <device name> <token>\n"
    "  vesk-node [--dir DIR] token list\n"
    "  vesk-node [--dir DIR] token revoke <device id>\n"
    "  vesk-node [--dir DIR] info\n"
    "  vesk-node [--dir DIR] install       run in the background, start at login\n"
    "  vesk-node [--dir DIR] uninstall\n"
    "  vesk-node version\n";

void usage() { std::fwrite(kUsageText.data(), 1, kUsageText.size(), stderr); }

std::string BuildVersion(std::string_view revision, bool modified) {
  // A seven-character revision "abc1234" gives "dev"; "abc12345" gives "dev-abc1234", or
  // "dev-abc1234+dirty" when modified.
  if (revision.size() <= 7) return "dev";
  std::string version = "dev-" + std::string(revision.substr(0, 7));
  if (modified) version += "+dirty";
  return version;
}

const std::string& Version() {
  static const std::string version = BuildVersion(BuildRevision(), BuildModified());
  return version;
}

int Main(std::span<const std::string> args) {
  (void)Version();  // fixed before anything else runs
  int parse_status = -1;
  auto result = run(args, parse_status);
  // Checked before the result, because a help or parse outcome returns success with no error to
  // print.
  if (parse_status >= 0) return parse_status;
  if (!result) {
    std::string line = "vesk-node: " + result.error().message() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
  }
  return 0;
}

}  // namespace vesk::app
