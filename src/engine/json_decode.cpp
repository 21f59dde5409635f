/*
 * Wraps nlohmann ordered_json parsing and member reads so that malformed input or a member of the
 * wrong type becomes an Error with a decoder-style text instead of an exception. ParseJSON
 * requires the whole text to be one value, while ParseFirstJSON stops after the first complete
 * value. ObjectReader holds a reference to one value plus a sticky error: every typed read goes
 * through member(), which returns nullptr once an error is set, so the first mismatch is the one
 * reported and later reads leave their outputs untouched.
 */
#include "engine/json_decode.h"

#include <limits>
#include <sstream>

namespace vesk::engine {

using nlohmann::ordered_json;

namespace {

// Also true for an empty text, since find_first_not_of then returns npos; so ParseFirstJSON
// answers "EOF" both for "" and for " \n".
bool isBlank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// nlohmann's texts start with "[json.exception.parse_error.101] "; people need only the rest.
std::string parseErrorText(const ordered_json::exception& e) {
  std::string_view what = e.what();
  // Only the first "] " is cut, so a bracket later in the message stays; without one the text is
  // kept whole.
  if (auto pos = what.find("] "); pos != std::string_view::npos) what.remove_prefix(pos + 2);
  return std::string(what);
}

// Truncated input is told apart from other syntax errors only by the library's message text, so
// each parse function can give its own EOF wording.
bool atEndOfInput(const ordered_json::exception& e) {
  return std::string_view(e.what()).find("unexpected end of input") != std::string_view::npos;
}

}  // namespace

// All three number kinds map to "number"; the default covers null and any other kind, which are
// all reported as "null".
std::string_view JSONTypeName(const ordered_json& value) {
  switch (value.type()) {
    case ordered_json::value_t::string:
      return "string";
    case ordered_json::value_t::number_integer:
    case ordered_json::value_t::number_unsigned:
    case ordered_json::value_t::number_float:
      return "number";
    case ordered_json::value_t::boolean:
      return "bool";
    case ordered_json::value_t::array:
      return "array";
    case ordered_json::value_t::object:
      return "object";
    default:
      return "null";
  }
}

Result<ordered_json> ParseJSON(std::string_view text) {
  try {
    // parse throws on any syntax error, including non-space text after the value; only
    // ordered_json::exception and its subclasses are caught here.
    return Result<ordered_json>(boost::system::in_place_value, ordered_json::parse(text));
  } catch (const ordered_json::exception& e) {
    if (atEndOfInput(e)) return Error("unexpected end of JSON input");
    return Error(parseErrorText(e));
  }
}

Result<ordered_json> ParseFirstJSON(std::string_view text) {
  // Checked first so that blank input gives "EOF" rather than the end-of-input text.
  if (isBlank(text)) return Error("EOF");
  // The stream extractor stops after the first complete value, as a streaming decoder does.
  std::istringstream in{std::string(text)};
  ordered_json value;
  try {
    in >> value;
  } catch (const ordered_json::exception& e) {
    if (atEndOfInput(e)) return Error("unexpected EOF");
    return Error(parseErrorText(e));
  }
  return Result<ordered_json>(boost::system::in_place_value, std::move(value));
}

ObjectReader::ObjectReader(const ordered_json& value, std::string where)
    : value_(value), where_(std::move(where)) {
  // Null is accepted like an empty object: no error, and member() then returns nullptr for every
  // key. A top-level number gives "json: cannot unmarshal number into value of type object"; with
  // where "messages[0]" the text ends "into field messages[0] of type object".
  if (!value_.is_object() && !value_.is_null()) {
    std::string text = "json: cannot unmarshal ";
    text.append(JSONTypeName(value_)).append(" into ");
    text.append(where_.empty() ? std::string("value") : "field " + where_).append(" of type object");
    error_ = Error(std::move(text));
  }
}

const ordered_json* ObjectReader::member(const char* key) {
  if (error_ || !value_.is_object()) return nullptr;
  auto it = value_.find(key);
  // An explicit null member is treated exactly like a missing key.
  if (it == value_.end() || it->is_null()) return nullptr;
  return &*it;
}

// For where_ "models[2]", key "size" and a string value the text is "json: cannot unmarshal string
// into field models[2].size of type int64".
void ObjectReader::mistyped(const char* key, const ordered_json& value, std::string_view want) {
  std::string text = "json: cannot unmarshal ";
  text.append(JSONTypeName(value)).append(" into field ");
  if (!where_.empty()) text.append(where_).append(".");
  text.append(key).append(" of type ").append(want);
  error_ = Error(std::move(text));
}

void ObjectReader::String(const char* key, std::string& out) {
  const ordered_json* v = member(key);
  if (v == nullptr) return;
  if (!v->is_string()) return mistyped(key, *v, "string");
  out = v->get_ref<const std::string&>();
}

void ObjectReader::Int(const char* key, std::int64_t& out) {
  const ordered_json* v = member(key);
  if (v == nullptr) return;
  // nlohmann reports unsigned numbers as integers too, hence the exclusion. An unsigned value up
  // to INT64_MAX is accepted, 9223372036854775808 is mistyped, and so is any float such as 1.5.
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<std::int64_t>();
  } else if (v->is_number_unsigned() &&
             v->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(v->get<std::uint64_t>());
  } else {
    mistyped(key, *v, "int64");
  }
}

void ObjectReader::Double(const char* key, double& out) {
  const ordered_json* v = member(key);
  if (v == nullptr) return;
  // Any number is accepted; integers are converted to double.
  if (!v->is_number()) return mistyped(key, *v, "float64");
  out = v->get<double>();
}

void ObjectReader::Bool(const char* key, bool& out) {
  const ordered_json* v = member(key);
  if (v == nullptr) return;
  if (!v->is_boolean()) return mistyped(key, *v, "bool");
  out = v->get<bool>();
}

// Like Bool, but out stays nullopt when the key is missing or null.
void ObjectReader::OptionalBool(const char* key, std::optional<bool>& out) {
  const ordered_json* v = member(key);
  if (v == nullptr) return;
  if (!v->is_boolean()) return mistyped(key, *v, "bool");
  out = v->get<bool>();
}

void ObjectReader::Strings(const char* key, std::vector<std::string>& out) {
  const ordered_json* v = member(key);
  if (v == nullptr) return;
  if (!v->is_array()) return mistyped(key, *v, "[]string");
  // Built in a local vector so that out is left unchanged when an element is mistyped.
  std::vector<std::string> items;
  items.reserve(v->size());
  for (std::size_t i = 0; i < v->size(); ++i) {
    const auto& item = (*v)[i];
    // Null elements become empty strings.
    if (item.is_null()) {
      items.emplace_back();
    } else if (item.is_string()) {
      items.push_back(item.get<std::string>());
    } else {
      // The key names the bad element, e.g. "capabilities[3]"; the temporary string lives until
      // mistyped has copied it.
      return mistyped((std::string(key) + "[" + std::to_string(i) + "]").c_str(), item, "string");
    }
  }
  out = std::move(items);
}

// The returned pointer points into value_ and is valid only while that JSON value lives.
const ordered_json* ObjectReader::Array(const char* key) {
  const ordered_json* v = member(key);
  if (v == nullptr) return nullptr;
  if (!v->is_array()) {
    mistyped(key, *v, "array");
    return nullptr;
  }
  return v;
}

const ordered_json* ObjectReader::Object(const char* key) {
  const ordered_json* v = member(key);
  if (v == nullptr) return nullptr;
  if (!v->is_object()) {
    mistyped(key, *v, "object");
    return nullptr;
  }
  return v;
}

}  // namespace vesk::engine
