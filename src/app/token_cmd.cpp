/*
 * Implements the `token` command, which manages the devices allowed to use the node through the
 * store. tokenCmd reads the subcommand from the first argument and refuses every subcommand except
 * list once the node's identity names a gateway. It then passes the remaining arguments to one
 * handler. Each handler checks its own argument count, calls one store method, returns any store
 * failure as the error, and reports through writeOut, whose failure becomes the command's result.
 */
#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>
#include <system_error>

#include "app/commands.h"
#include "common/tabwriter.h"
#include "common/text.h"

namespace vesk::app {
namespace {

// Writes to standard output and reports a failure (a closed pipe, a full disk) as an error, so a
// token that never reached the user does not pass for success.
Result<void> writeOut(std::string_view text) {
  // fwrite may leave the text in the stdio buffer, so only the flush reveals a failed write; errno
  // then holds the reason from whichever call failed.
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    return Error("write /dev/stdout: " + std::error_code(errno, std::generic_category()).message());
  }
  return {};
}

Result<void> createDevice(store::Store& store, std::span<const std::string> args) {
  if (args.empty()) return Error("usage: token create <device name>");
  // The store produces the token, and the message below is the only place this command prints it.
  auto added = store.AddDevice(args[0]);
  if (!added) return added.error();
  return writeOut("Device " + Quote(added->device.Name) + " allowed (id " + added->device.ID +
                  ").\nToken (shown once, store it in the app):\n\n  " + added->token + "\n\n");
}

Result<void> addDevice(store::Store& store, std::span<const std::string> args) {
  if (args.size() < 2) return Error("usage: token add <device name> <token>");
  auto device = store.ImportDevice(args[0], args[1]);
  if (!device) return device.error();
  return writeOut("Device " + Quote(device->Name) + " allowed (id " + device->ID +
                  ") with the existing token.\n");
}

Result<void> listDevices(store::Store& store) {
  auto devices = store.Devices();
  if (!devices) return devices.error();
  // An empty store gets a hint instead of a table that has only a header.
  if (devices->empty()) return writeOut("No devices allowed. Run `vesk-node token create <name>`.\n");
  TabWriter table(2);
  table.Write("ID\tNAME\tCREATED\n");
  for (const auto& d : *devices) {
    table.Write(d.ID + "\t" + d.Name + "\t" + FormatLocalMinutes(d.CreatedAt.utc) + "\n");
  }
  return writeOut(table.Flush());
}

Result<void> revokeDevice(store::Store& store, std::span<const std::string> args) {
  if (args.empty()) return Error("usage: token revoke <device id>");
  auto removed = store.RemoveDevice(args[0]);
  if (!removed) return removed.error();
  // The store call succeeded but removed nothing, so the id matched no device.
  if (!*removed) return Error("no device with id " + Quote(args[0]));
  return writeOut("Revoked. Takes effect immediately on a running node.\n");
}

}  // namespace

Result<void> tokenCmd(store::Store& store, std::span<const std::string> args) {
  if (args.empty()) {
    return Error("usage: token create <name> | token add <name> <token> | token list | token revoke <id>");
  }
  const std::string& sub = args[0];
  // Even an unknown subcommand passes through this check first, so an enrolled node reports the
  // gateway rather than the unknown name.
  if (sub != "list") {
    // Once enrolled, the gateway owns the list. A node.json that does not load is no reason to
    // refuse: the command only needs acl.json.
    if (auto identity = store.Identity(); identity && !identity->Gateway.empty()) {
      return Error("devices are managed by the gateway (" + identity->Gateway +
                   "): pair or revoke them in the app");
    }
  }
  // The handlers receive the arguments after the subcommand; list takes none.
  const auto rest = args.subspan(1);
  if (sub == "create") return createDevice(store, rest);
  if (sub == "add") return addDevice(store, rest);
  if (sub == "list") return listDevices(store);
  if (sub == "revoke") return revokeDevice(store, rest);
  return Error("unknown token command " + Quote(sub));
}

}  // namespace vesk::app
