#pragma once

// Helpers shared by the store's own files, declared here so tests can reach them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/error.h"
#include "store/tls.h"

namespace vesk::store {

// Replaces the file at path with value as JSON (two-space indentation, the node's escapes, a line
// feed at the end): writes path + ".tmp" (0600) and renames it over path, so the old file stays
// whole until the new one is complete. Saves of one path within this process run one at a time.
[[nodiscard]] Result<void> writeJSON(const std::filesystem::path& path, const nlohmann::ordered_json& value);

// n characters of a-z, 0-9, "-" and "_" from the cryptographic random source (lower-cased URL-safe
// base64). Ends the process when the random source fails.
std::string randomString(std::size_t n);

// n bytes from the cryptographic random source; ends the process when it fails.
std::string randomBytes(std::size_t n);

// The node's default name for a host name: a trailing ".local" (exactly, in lower case) is dropped.
std::string nodeNameFromHost(std::string_view host);

// Makes a new P-256 key and self-signed certificate for name, as of now, and writes the key to
// key_path, then the certificate to cert_path (both 0600). The certificate appears only complete:
// it is written to cert_path + ".tmp" and renamed into place.
[[nodiscard]] Result<void> generateCert(const std::filesystem::path& cert_path,
                                        const std::filesystem::path& key_path, std::string_view name,
                                        std::chrono::system_clock::time_point now);

// Reads and checks the pair from the two files.
[[nodiscard]] Result<TLSPair> loadPair(const std::filesystem::path& cert_path,
                                       const std::filesystem::path& key_path);

// --- decoding the state files ---------------------------------------------------------------------

// One JSON document; the error is the parser's message ("parse error at line 1, column 2: ...").
[[nodiscard]] Result<nlohmann::json> parseJSON(std::string_view text);

// Member readers for the records of the state files. A missing or null member leaves out as it is;
// a member of another type is an error naming it: "port: expected a number, got string". where is
// the path of obj inside the document ("" at the top, "devices[3]" inside the list).
[[nodiscard]] Result<void> readString(const nlohmann::json& obj, std::string_view where, const char* key,
                                      std::string& out);
[[nodiscard]] Result<void> readInt(const nlohmann::json& obj, std::string_view where, const char* key,
                                   std::int64_t& out);
// Fails unless value is an object (or null, which reads as an empty record).
[[nodiscard]] Result<void> expectObject(const nlohmann::json& value, std::string_view where);

}  // namespace vesk::store
