#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace vesk::json {

// Encodes a JSON value the way the node writes JSON everywhere: strings escaped as JSON requires
// (\b \f \n \r \t, other control characters as \u00XX), plus < > & as \u003c \u003e \u0026 and
// U+2028/U+2029 as \u2028/\u2029; each byte of invalid UTF-8 as \ufffd; integers in decimal;
// floating-point numbers in their shortest round-trip form without a trailing ".0", in exponent form
// below 1e-6 and from 1e21 on (50, 12.5, 0.000001, 1e+21, 1e-7). NaN and infinities, which JSON
// cannot spell, are written as null.
//
// indent 0 gives the compact form; indent 2 gives one member per line with two spaces per level,
// "[]" and "{}" for empty containers. No trailing line feed is added.
// nlohmann::json keeps keys in byte order (the API's own objects); ordered_json keeps insertion
// order (records and state files).
std::string Encode(const nlohmann::json& value, int indent = 0);
std::string Encode(const nlohmann::ordered_json& value, int indent = 0);

// Appends `s` quoted and escaped exactly as Encode writes strings, for hot paths that write known
// shapes of JSON as text instead of building a tree of values.
void AppendString(std::string& out, std::string_view s);

}  // namespace vesk::json
