#pragma once

// Decoding helpers private to the engine library: typed reads of JSON object members with
// decoder-style error texts, so a key of the wrong type is a clear error instead of an exception.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vesk::engine {

// The JSON type name as a decoder reports it: "string", "number", "bool", "array", "object".
std::string_view JSONTypeName(const nlohmann::ordered_json& value);

// Parses the whole text as one JSON value (trailing white space allowed). Errors read like a
// decoder's: "unexpected end of JSON input", "invalid character ..." with the position.
[[nodiscard]] Result<nlohmann::ordered_json> ParseJSON(std::string_view text);

// Parses the first JSON value of the text and ignores whatever follows it. An empty text gives
// "EOF", a value cut short "unexpected EOF".
[[nodiscard]] Result<nlohmann::ordered_json> ParseFirstJSON(std::string_view text);

// Reads members of one JSON object. A null or missing member leaves the target unchanged; the
// first member of the wrong type records an error and later reads do nothing. A value that is
// neither an object nor null is an error at once.
class ObjectReader {
 public:
  // `where` names the object in error texts ("" for the top level, "messages[0]" ...).
  ObjectReader(const nlohmann::ordered_json& value, std::string where);

  void String(const char* key, std::string& out);
  void Int(const char* key, std::int64_t& out);
  void Double(const char* key, double& out);
  void Bool(const char* key, bool& out);
  void OptionalBool(const char* key, std::optional<bool>& out);
  void Strings(const char* key, std::vector<std::string>& out);
  // The member when it is an array / object; nullptr when missing, null or mistyped.
  const nlohmann::ordered_json* Array(const char* key);
  const nlohmann::ordered_json* Object(const char* key);

  const std::optional<Error>& error() const { return error_; }

 private:
  const nlohmann::ordered_json* member(const char* key);
  void mistyped(const char* key, const nlohmann::ordered_json& value, std::string_view want);

  const nlohmann::ordered_json& value_;
  std::string where_;
  std::optional<Error> error_;
};

}  // namespace vesk::engine
