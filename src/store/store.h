#pragma once

// The state directory and everything in it: the node's identity (node.json), the allow-list of
// devices (acl.json) with the token check that the API runs on every request, and the TLS
// certificate (tls.crt, tls.key).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "common/text.h"
#include "store/tls.h"

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX

namespace vesk::store {

inline constexpr std::int64_t kDefaultPort = 7443;
inline constexpr std::string_view kDefaultEngineURL = "http://127.0.0.1:11434";

// The node's identity and settings, persisted as node.json. Gateway and NodeToken are empty until
// the node is enrolled.
struct Identity {
  std::string NodeID;
  std::string Name;
  std::int64_t Port = 0;
  std::string EngineURL;
  std::string Gateway;
  std::string NodeToken;

  friend bool operator==(const Identity&, const Identity&) = default;
};

// One allowed device; in the API also the calling device. TokenHash is HashToken of its token.
struct Device {
  std::string ID;
  std::string Name;
  std::string TokenHash;
  Timestamp CreatedAt;

  friend bool operator==(const Device&, const Device&) = default;
};

// A device allowed with a token made here: the token is shown once and never stored.
struct NewDevice {
  Device device;
  std::string token;
};

// The default state directory: the user's configuration directory joined with "vesk-node", or the
// platform's error when it cannot name that directory.
[[nodiscard]] Result<std::filesystem::path> DefaultDir();

// SHA-256 of the token's bytes as presented, as 64 lowercase hexadecimal digits.
std::string HashToken(std::string_view token);

// The devices of a JSON array in acl.json's form (null reads as an empty list), as the gateway
// pushes them. Errors name the member: "devices[2].createdAt: parsing time ...".
[[nodiscard]] Result<std::vector<Device>> DevicesFromJSON(const nlohmann::json& list);

// Owns the state directory. One per process, passed by reference to every command and task.
//
// Files are shared with other processes of the program (a `token` command beside a running
// `serve`) only through whole-file replacement: every JSON file is written to NAME.tmp and renamed
// over NAME, so readers see the old or the new file whole. Only Authorize keeps state in memory.
class Store {
 public:
  // Creates dir and its missing parents (0700) and returns a Store on it.
  [[nodiscard]] static Result<std::unique_ptr<Store>> Open(const std::filesystem::path& dir);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::filesystem::path& Dir() const { return dir_; }
  // dir joined with a file name.
  std::filesystem::path Path(std::string_view name) const;

  // --- node.json -------------------------------------------------------------------------------

  // The identity from node.json. When the file does not exist, a new identity is made (name from
  // the host name, a fresh "n_" id, port 7443, the default engine URL) and saved; a failed save is
  // the error. Errors: reading ("open ...: permission denied", unchanged) or parsing
  // ("node.json: " and the parser's message; the file is left as it is).
  [[nodiscard]] Result<store::Identity> Identity();
  // Replaces node.json with the identity.
  [[nodiscard]] Result<void> SaveIdentity(const store::Identity& identity);

  // --- acl.json --------------------------------------------------------------------------------

  // The allowed devices in file order; empty when acl.json does not exist. Errors: reading
  // (unchanged) or parsing ("acl.json: " and the parser's message).
  [[nodiscard]] Result<std::vector<Device>> Devices();
  // Replaces acl.json with exactly this list. Takes no lock: a running node sees the new file at
  // its next Authorize by the changed modification time.
  [[nodiscard]] Result<void> SetDevices(const std::vector<Device>& devices);
  // Allows a new device under name with a fresh "vesk_" token. The name is not checked.
  [[nodiscard]] Result<NewDevice> AddDevice(std::string_view name);
  // Allows a device with a token made elsewhere. Errors: "not a vesk device token (expected
  // vesk_…)" unless it starts with "vesk_" and has at least 40 bytes; "token already allowed as %q
  // (%s)" when a listed device has the token (nothing is written).
  [[nodiscard]] Result<Device> ImportDevice(std::string_view name, std::string_view token);
  // Removes every device with this id. False, without writing, when none had it.
  [[nodiscard]] Result<bool> RemoveDevice(std::string_view id);

  // The device that the presented token belongs to, or nothing. Checks acl.json's attributes on
  // every call and rebuilds its index when the file changed (another modification time, size or
  // file behind the name); when the file turns invalid
  // the last good index stays in force, when it disappears every token is refused. Never fails;
  // safe to call from any thread (holds mu_ only, and never across anything but this file).
  std::optional<Device> Authorize(std::string_view token);

  // --- tls.crt, tls.key ------------------------------------------------------------------------

  // The node's certificate and key, made first (for name) when tls.crt does not exist. A lock on
  // tls.lock in the state directory keeps two processes from making two pairs at once. The
  // certificate is never renewed: a later name change keeps the old certificate. Errors of making
  // and loading are returned unchanged.
  [[nodiscard]] Result<TLSPair> TLSCertificate(std::string_view name);

 private:
  explicit Store(std::filesystem::path dir);

  // Hashes are compared as text, looked up without building a std::string.
  struct HashKey {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  using Index = std::unordered_map<std::string, Device, HashKey, std::equal_to<>>;

  const std::filesystem::path dir_;
  const std::filesystem::path acl_path_;

  // One version of acl.json. File times advance only with the system's clock tick (milliseconds),
  // so two saves in quick succession can share a modification time; each save is a new file by
  // rename, so its file id (and usually its size) still tells them apart.
  struct AclVersion {
    std::chrono::sys_time<std::chrono::nanoseconds> mtime{};
    std::uint64_t size = 0;
    std::uint64_t file_id = 0;
    friend bool operator==(const AclVersion&, const AclVersion&) = default;
  };

  std::mutex mu_;
  AclVersion acl_version_;          // Guarded by mu_
  std::optional<Index> acl_index_;  // Guarded by mu_
  // The token hash runs on every request: one digest context is kept and reset, not made anew.
  std::unique_ptr<evp_md_ctx_st, void (*)(evp_md_ctx_st*)> digest_{nullptr, nullptr};  // Guarded by mu_
};

}  // namespace vesk::store
