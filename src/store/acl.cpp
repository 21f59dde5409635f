/*
 * Keeps the list of allowed devices in acl.json and checks request tokens against it. Only a
 * token's SHA-256 as lowercase hex is stored. AddDevice creates a random token and returns it
 * once, while ImportDevice accepts one supplied by the caller. Every change reads the whole list
 * through Devices, edits it and writes the whole file back through SetDevices. Authorize holds
 * mu_, checks the file's mtime, size and file id on each call, reloads only when one of them
 * differs, and looks the token's hash up in an index keyed by hash.
 */
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>
#include <memory>
#include <utility>

#include "common/text.h"
#include "platform/fs.h"
#include "store/internal.h"
#include "store/store.h"

namespace vesk::store {
namespace {

constexpr std::string_view kTokenPrefix = "vesk_";
constexpr std::size_t kTokenBytes = 32;
constexpr std::size_t kMinImportedToken = 40;
// 64 characters, two hex digits per digest byte; the buffers carry no terminator and are always
// used with this explicit length.
constexpr std::size_t kHashHexSize = 2 * SHA256_DIGEST_LENGTH;

// The digest algorithm, fetched once: OpenSSL 3's SHA256() one-shot looks it up on every call,
// which costs several times the hashing of a token.
const EVP_MD* sha256Algorithm() {
  // Initialized once, and thread-safely by the language rules; a null result sends sha256 on to
  // its fallbacks.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

// SHA-256 of the bytes, with `ctx` (reset here) when there is one.
void sha256(std::string_view data, unsigned char (&digest)[SHA256_DIGEST_LENGTH], EVP_MD_CTX* ctx = nullptr) {
  const EVP_MD* md = sha256Algorithm();
  unsigned int size = 0;
  // Preferred path: it reuses the caller's context, so repeated token checks create no new
  // context. Every step and the digest size must succeed.
  if (md != nullptr && ctx != nullptr && EVP_DigestInit_ex2(ctx, md, nullptr) == 1 &&
      EVP_DigestUpdate(ctx, data.data(), data.size()) == 1 && EVP_DigestFinal_ex(ctx, digest, &size) == 1 &&
      size == SHA256_DIGEST_LENGTH) {
    return;
  }
  // Used when there is no context or the path above failed: a one-shot call with the algorithm
  // fetched above.
  if (md != nullptr && EVP_Digest(data.data(), data.size(), digest, &size, md, nullptr) == 1 &&
      size == SHA256_DIGEST_LENGTH) {
    return;
  }
  // Final fallback, taken when the algorithm could not be fetched or both calls above failed.
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
}

// The token's hash as hex in a caller's buffer: the token check runs on every request and needs no
// allocation for it.
void hashTokenHex(std::string_view token, char (&out)[kHashHexSize], EVP_MD_CTX* ctx = nullptr) {
  static constexpr char kHex[] = "0123456789abcdef";
  unsigned char digest[SHA256_DIGEST_LENGTH];
  sha256(token, digest, ctx);
  for (std::size_t i = 0; i < SHA256_DIGEST_LENGTH; ++i) {
    // High nibble first, then the low one: byte 0xA7 becomes "a" then "7".
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0xF];
  }
}

// Times that a nanosecond count since 1970 can hold; the parser must not see others.
bool representableYear(std::string_view text) {
  // Only the first four characters are read as the year. Text beginning "2300" yields 2300 and is
  // rejected, while text that is too short or does not start with digits passes here.
  if (text.size() < 4) return true;  // the parser reports the malformed text
  int year = 0;
  for (char c : text.substr(0, 4)) {
    if (c < '0' || c > '9') return true;
    year = year * 10 + (c - '0');
  }
  return year >= 1678 && year <= 2261;
}

Result<void> readTime(const nlohmann::json& obj, std::string_view where, const char* key, Timestamp& out) {
  std::string text;
  if (auto r = readString(obj, where, key, text); !r) return r;
  auto it = obj.find(key);
  // A missing or null key is accepted and leaves `out` unchanged.
  if (it == obj.end() || it->is_null()) return {};
  const std::string prefix = std::string(where) + "." + key;
  // Checked before ParseRFC3339 sees the text.
  if (!representableYear(text)) {
    return Error(prefix + ": parsing time " + Quote(text) + ": year outside 1678 to 2261");
  }
  auto t = ParseRFC3339(text);
  if (!t) return t.error().Wrap(prefix);
  out = *t;
  return {};
}

Result<std::vector<Device>> parseDeviceList(const nlohmann::json& list) {
  std::vector<Device> devices;
  if (list.is_null()) return devices;
  if (!list.is_array()) return Error("devices: expected an array, got " + std::string(list.type_name()));
  devices.reserve(list.size());
  std::string where;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& item = list[i];
    where = "devices[" + std::to_string(i) + "]";
    if (auto ok = expectObject(item, where); !ok) return ok.error();
    Device& d = devices.emplace_back();
    // All four reads run before any result is checked; the first failure in this order is the one
    // reported.
    for (auto r : {readString(item, where, "id", d.ID), readString(item, where, "name", d.Name),
                   readString(item, where, "tokenHash", d.TokenHash),
                   readTime(item, where, "createdAt", d.CreatedAt)}) {
      if (!r) return r.error();
    }
  }
  return devices;
}

nlohmann::ordered_json deviceJSON(const Device& d) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = d.ID;
  j["name"] = d.Name;
  j["tokenHash"] = d.TokenHash;
  j["createdAt"] = FormatRFC3339Nano(d.CreatedAt);
  return j;
}

Device newDevice(std::string_view name, std::string token_hash) {
  // The ID is "d_" followed by 8 random characters, and the creation time is taken now in UTC.
  return Device{"d_" + randomString(8), std::string(name), std::move(token_hash), NowUTC()};
}

}  // namespace

std::string HashToken(std::string_view token) {
  char hex[kHashHexSize];
  hashTokenHex(token, hex);
  return std::string(hex, sizeof hex);
}

Result<std::vector<Device>> DevicesFromJSON(const nlohmann::json& list) { return parseDeviceList(list); }

Result<std::vector<Device>> Store::Devices() {
  auto text = platform::ReadFile(acl_path_);
  if (!text) {
    // A missing file means no devices, not an error.
    if (text.error().Is(ErrorKind::kNotFound)) return std::vector<Device>{};
    return text.error();
  }
  auto doc = parseJSON(*text);
  if (!doc) return doc.error().Wrap("acl.json");
  if (auto ok = expectObject(*doc, ""); !ok) return ok.error().Wrap("acl.json");
  std::vector<Device> devices;
  if (doc->is_object()) {
    // A file without a "devices" key also yields an empty list.
    if (auto it = doc->find("devices"); it != doc->end()) {
      auto parsed = parseDeviceList(*it);
      if (!parsed) return parsed.error().Wrap("acl.json");
      devices = std::move(*parsed);
    }
  }
  return devices;
}

Result<void> Store::SetDevices(const std::vector<Device>& devices) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& d : devices) list.push_back(deviceJSON(d));
  nlohmann::ordered_json file = nlohmann::ordered_json::object();
  // The whole file is rewritten, so no top-level key other than "devices" survives a save.
  file["devices"] = std::move(list);
  return writeJSON(acl_path_, file);
}

Result<NewDevice> Store::AddDevice(std::string_view name) {
  auto devices = Devices();
  if (!devices) return devices.error();
  // Only the hash is saved, so the returned token cannot be recovered later.
  std::string token = std::string(kTokenPrefix) + Base64URL(randomBytes(kTokenBytes));
  Device device = newDevice(name, HashToken(token));
  devices->push_back(device);
  if (auto saved = SetDevices(*devices); !saved) return saved.error();
  return NewDevice{std::move(device), std::move(token)};
}

Result<Device> Store::ImportDevice(std::string_view name, std::string_view token) {
  // 40 characters at least, counting the 5-character prefix.
  if (!token.starts_with(kTokenPrefix) || token.size() < kMinImportedToken) {
    return Error("not a vesk device token (expected vesk_\u2026)");
  }
  auto devices = Devices();
  if (!devices) return devices.error();
  std::string hash = HashToken(token);
  // Compared by hash, so a token can appear only once; the name plays no part.
  for (const auto& d : *devices) {
    if (d.TokenHash == hash) return Error("token already allowed as " + Quote(d.Name) + " (" + d.ID + ")");
  }
  Device device = newDevice(name, std::move(hash));
  devices->push_back(device);
  if (auto saved = SetDevices(*devices); !saved) return saved.error();
  return device;
}

Result<bool> Store::RemoveDevice(std::string_view id) {
  auto devices = Devices();
  if (!devices) return devices.error();
  const auto before = devices->size();
  // Removes every entry with this ID; when none matches, false is returned and the file is left
  // untouched.
  std::erase_if(*devices, [&](const Device& d) { return d.ID == id; });
  if (devices->size() == before) return false;
  if (auto saved = SetDevices(*devices); !saved) return saved.error();
  return true;
}

std::optional<Device> Store::Authorize(std::string_view token) {
  if (token.empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  auto info = platform::Stat(acl_path_);
  if (!info) {
    // Gone (or unreachable): nothing is allowed until the file is back.
    acl_index_.reset();
    return std::nullopt;
  }
  // A change of time, size or file identity, as when the file is replaced, forces a reload.
  const AclVersion version{info->mtime, info->size, info->file_id};
  if (!acl_index_ || version != acl_version_) {
    // A list that does not load keeps the last good index in force; the next call tries again.
    if (auto devices = Devices()) {
      Index index;
      index.reserve(devices->size());
      for (auto& d : *devices) {
        std::string key = d.TokenHash;
        index.insert_or_assign(std::move(key), std::move(d));  // a later duplicate wins
      }
      acl_index_ = std::move(index);
      acl_version_ = version;
    }
  }
  if (!acl_index_) return std::nullopt;
  // Created on first use and then reused under mu_, which gives the hashing path above its
  // context.
  if (!digest_) digest_ = {EVP_MD_CTX_new(), EVP_MD_CTX_free};
  char hex[kHashHexSize];
  hashTokenHex(token, hex, digest_.get());
  // The 64 hex characters are looked up directly from the stack buffer.
  auto it = acl_index_->find(std::string_view(hex, sizeof hex));
  if (it == acl_index_->end()) return std::nullopt;
  // Returns a copy, so the caller is unaffected when a later reload replaces the index.
  return it->second;
}

}  // namespace vesk::store
