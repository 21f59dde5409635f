#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace vesk::json {

// Encodes a JSON value the way the node writes JSON everywhere: strings escaped as JSON requires,
// plus < > & as \u003c \u003e \u0026 and U+2028/U+2029 as \u2028/\u2029; invalid UTF-8 replaced
// by U+FFFD; integers in decimal; floating-point numbers in their shortest round-trip form without
// a trailing ".0" (50, 12.5, 1e+21, 1e-07).
//
// indent 0 gives the compact form; indent 2 gives one member per line with two spaces per level,
// "[]" and "{}" for empty containers. No trailing line feed is added.
// nlohmann::json keeps keys in byte order (the API's own objects); ordered_json keeps insertion
// order (records and state files).
std::string Encode(const nlohmann::json& value, int indent = 0);
std::string Encode(const nlohmann::ordered_json& value, int indent = 0);

}  // namespace vesk::json
