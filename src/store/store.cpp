/*
 * Implements node.json and the helpers the store's files share: JSON parsing with readable errors,
 * typed member readers, whole-file JSON saves, random ids and the host-derived node name.
 * Store::Identity reads node.json through parseIdentity, which chains parseJSON, expectObject and
 * the member readers; a missing file instead yields defaults that SaveIdentity writes through
 * identityJSON and writeJSON. writeJSON takes pathMutex's lock for the path, so saves of one file
 * in this process never share its ".tmp".
 */
#include "store/store.h"

#include <openssl/rand.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <utility>

#include "common/json.h"
#include "common/text.h"
#include "platform/fs.h"
#include "platform/host.h"
#include "platform/path.h"
#include "store/internal.h"

namespace vesk::store {
namespace {

constexpr unsigned kDirMode = 0700;
constexpr unsigned kFileMode = 0600;

// One mutex per file path, so two tasks saving the same file cannot interleave on its ".tmp".
// Entries are never dropped: the program writes a handful of files.
std::mutex& pathMutex(const std::filesystem::path& path) {
  static std::mutex registry_mu;
  static std::map<std::filesystem::path, std::unique_ptr<std::mutex>> registry;  // Guarded by registry_mu
  std::error_code ec;
  // The key is made absolute and lexically normal so that "node.json" and "./node.json" from the
  // same working directory share one mutex; if absolute() fails, the path as given is used.
  std::filesystem::path key = std::filesystem::absolute(path, ec);
  if (ec) key = path;
  key = key.lexically_normal();
  std::lock_guard lock(registry_mu);
  auto& slot = registry[key];
  // Entries are never erased, so the reference returned below stays valid after registry_mu is
  // released.
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

// Integers, signed or unsigned, both read as "number"; floats are named apart so readInt can say
// "got number with a fraction".
const char* typeName(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "boolean";
    case nlohmann::json::value_t::number_float:
      return "number with a fraction";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return "number";
    default:
      return "value";
  }
}

// Example: where "devices[3]", key "id", want "a string" and a JSON 5 give "devices[3].id:
// expected a string, got number"; empty where and null key give "expected an object, got array".
Error typeError(std::string_view where, const char* key, const char* want, const nlohmann::json& got) {
  std::string text(where);
  if (key != nullptr) {
    if (!text.empty()) text += '.';
    text += key;
  }
  if (!text.empty()) text += ": ";
  text.append("expected ").append(want).append(", got ").append(typeName(got));
  return Error(std::move(text));
}

// ordered_json keeps the members in this order; gateway and nodeToken are written only when set,
// so a node that is not enrolled has four members.
nlohmann::ordered_json identityJSON(const Identity& id) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["nodeId"] = id.NodeID;
  j["name"] = id.Name;
  j["port"] = id.Port;
  j["engineUrl"] = id.EngineURL;
  if (!id.Gateway.empty()) j["gateway"] = id.Gateway;
  if (!id.NodeToken.empty()) j["nodeToken"] = id.NodeToken;
  return j;
}

Result<Identity> parseIdentity(std::string_view text) {
  auto doc = parseJSON(text);
  if (!doc) return doc.error();
  if (auto ok = expectObject(*doc, ""); !ok) return ok.error();
  Identity id;
  // A file holding only null yields an Identity with empty strings and port 0.
  if (doc->is_null()) return id;
  // Every reader in the list runs before any result is checked; the first failure in list order is
  // returned and the partly filled id is dropped.
  for (auto r :
       {readString(*doc, "", "nodeId", id.NodeID), readString(*doc, "", "name", id.Name),
        readInt(*doc, "", "port", id.Port), readString(*doc, "", "engineUrl", id.EngineURL),
        readString(*doc, "", "gateway", id.Gateway), readString(*doc, "", "nodeToken", id.NodeToken)}) {
    if (!r) return r.error();
  }
  return id;
}

}  // namespace

// --- helpers -----------------------------------------------------------------------------------

Result<nlohmann::json> parseJSON(std::string_view text) {
  try {
    return Result<nlohmann::json>(boost::system::in_place_value,
                                  nlohmann::json::parse(text.begin(), text.end()));
  } catch (const nlohmann::json::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " tag; the rest is for people.
    std::string_view what = e.what();
    if (!what.empty() && what.front() == '[') {
      if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return Error(std::string(what));
  }
}

Result<void> expectObject(const nlohmann::json& value, std::string_view where) {
  if (value.is_object() || value.is_null()) return {};
  return typeError(where, nullptr, "an object", value);
}

Result<void> readString(const nlohmann::json& obj, std::string_view where, const char* key,
                        std::string& out) {
  // A non-object (a null record) leaves out untouched, which is how null reads as an empty record.
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return typeError(where, key, "a string", *it);
  out = it->get_ref<const std::string&>();
  return {};
}

Result<void> readInt(const nlohmann::json& obj, std::string_view where, const char* key, std::int64_t& out) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  // nlohmann's is_number_integer is also true for unsigned values, so those are excluded here and
  // range-checked below.
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    out = it->get<std::int64_t>();
    return {};
  }
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    // Example: 9223372036854775808 parses as unsigned and exceeds INT64_MAX, giving "port:
    // expected a number that fits 64 bits, got number".
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) {
      out = static_cast<std::int64_t>(u);
      return {};
    }
    return typeError(where, key, "a number that fits 64 bits", *it);
  }
  return typeError(where, key, "a whole number", *it);
}

Result<void> writeJSON(const std::filesystem::path& path, const nlohmann::ordered_json& value) {
  std::string data = json::Encode(value, 2);
  data.push_back('\n');
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  // The lock is taken after encoding, so only the write and rename are serialized.
  std::lock_guard lock(pathMutex(path));
  if (auto written = platform::WriteFile(tmp, data, kFileMode); !written) {
    // Best effort: a partial temporary file is of no use to anyone.
    (void)platform::RemoveFile(tmp);
    return written.error();
  }
  // When the rename fails, its error is returned and the ".tmp" file is left behind.
  return platform::Rename(tmp, path);
}

std::string randomBytes(std::size_t n) {
  std::string bytes(n, '\0');
  // n of 0 skips RAND_bytes and returns an empty string.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) != 1) {
    // Nothing sensible can follow: ids and tokens must not be guessable.
    std::fputs("vesk-node: fatal: the cryptographic random source failed\n", stderr);
    std::abort();
  }
  return bytes;
}

std::string randomString(std::size_t n) {
  // Base64 makes four characters per three bytes, so the text is never shorter than n and resize
  // only cuts; 8 bytes give at least 11 characters, cut to 8.
  std::string text = Base64URL(randomBytes(n));
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  text.resize(n);
  return text;
}

std::string nodeNameFromHost(std::string_view host) {
  constexpr std::string_view kSuffix = ".local";
  // "box.local" becomes "box"; "BOX.LOCAL" stays as it is; ".local" alone becomes "".
  if (host.size() >= kSuffix.size() && host.substr(host.size() - kSuffix.size()) == kSuffix) {
    host.remove_suffix(kSuffix.size());
  }
  return std::string(host);
}

// --- Store -------------------------------------------------------------------------------------

Result<std::filesystem::path> DefaultDir() {
  auto config = platform::UserConfigDir();
  if (!config) return config.error();
  return Result<std::filesystem::path>(boost::system::in_place_value, *config / "vesk-node");
}

// acl_path_ is built from dir_, which works only because dir_ is declared first in the class.
Store::Store(std::filesystem::path dir) : dir_(std::move(dir)), acl_path_(dir_ / "acl.json") {}

Result<std::unique_ptr<Store>> Store::Open(const std::filesystem::path& dir) {
  // The directory is created before any Store exists, so later saves can write into it.
  if (auto made = platform::MakeDirs(dir, kDirMode); !made) return made.error();
  return std::unique_ptr<Store>(new Store(dir));
}

std::filesystem::path Store::Path(std::string_view name) const { return dir_ / platform::PathFromUtf8(name); }

Result<Identity> Store::Identity() {
  auto text = platform::ReadFile(Path("node.json"));
  if (!text) {
    // Only a missing file leads to a new identity; any other read error is returned unchanged.
    if (!text.error().Is(ErrorKind::kNotFound)) return text.error();
    store::Identity id;
    // No host name is no reason to fail: the name can be set with --name.
    if (auto host = platform::Hostname()) id.Name = nodeNameFromHost(*host);
    id.NodeID = "n_" + randomString(8);
    id.Port = kDefaultPort;
    id.EngineURL = std::string(kDefaultEngineURL);
    // The new identity is saved before it is returned, so the next call reads the same id; if the
    // save fails, the id is discarded and the error is returned.
    if (auto saved = SaveIdentity(id); !saved) return saved.error();
    return id;
  }
  auto id = parseIdentity(*text);
  // The parse error gets the "node.json" prefix, and the file is not touched.
  if (!id) return id.error().Wrap("node.json");
  return id;
}

Result<void> Store::SaveIdentity(const store::Identity& identity) {
  return writeJSON(Path("node.json"), identityJSON(identity));
}

}  // namespace vesk::store
