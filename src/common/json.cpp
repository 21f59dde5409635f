#include "common/json.h"

#include <array>
#include <cmath>

#include "common/text.h"

namespace vesk::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// ASCII that goes out as it is: printable, except the quote, the backslash and the HTML-significant
// < > &, which browsers could misread when a body is shown as HTML. A table, because every byte of
// every string the node writes passes this test.
constexpr auto kHTMLSafe = [] {
  std::array<bool, 256> safe{};
  for (int b = 0x20; b < 0x80; ++b) safe[b] = b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
  return safe;
}();

bool htmlSafe(unsigned char b) { return kHTMLSafe[b]; }

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t start = 0;
  std::size_t i = 0;
  auto flush = [&] { out.append(s, start, i - start); };
  while (i < s.size()) {
    while (i < s.size() && htmlSafe(static_cast<unsigned char>(s[i]))) ++i;
    if (i == s.size()) break;
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      flush();
      switch (b) {
        case '\\':
          out += "\\\\";
          break;
        case '"':
          out += "\\\"";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
      }
      start = ++i;
      continue;
    }
    const Rune r = DecodeRune(s.substr(i));
    if (r.size == 1 && r.value == 0xFFFD) {
      flush();
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // Valid JSON, but they end a line in JavaScript source.
    if (r.value == 0x2028 || r.value == 0x2029) {
      flush();
      out += r.value == 0x2028 ? "\\u2028" : "\\u2029";
      i += r.size;
      start = i;
      continue;
    }
    i += r.size;
  }
  flush();
  out.push_back('"');
}

namespace {

// Floating-point numbers as the node's peers expect them: plain decimals between 1e-6 and 1e21,
// exponent form outside, with a one-digit negative exponent kept short ("1e-7").
void appendFloat(std::string& out, double v) {
  if (!std::isfinite(v)) {
    // JSON has no spelling for these; null is what a reader can at least accept.
    out += "null";
    return;
  }
  const double abs = std::fabs(v);
  const bool exponent_form = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  std::string text = FormatFloat(v, exponent_form ? 'e' : 'f');
  if (exponent_form) {
    const std::size_t n = text.size();
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      text[n - 2] = text[n - 1];
      text.pop_back();
    }
  }
  out += text;
}

template <class Json>
class Encoder {
 public:
  Encoder(std::string& out, int indent) : out_(out), indent_(indent) {}

  void Value(const Json& v, int depth) {
    switch (v.type()) {
      case nlohmann::json::value_t::object:
        container(v, depth, '{', '}');
        return;
      case nlohmann::json::value_t::array:
        container(v, depth, '[', ']');
        return;
      case nlohmann::json::value_t::string:
        AppendString(out_, v.template get_ref<const typename Json::string_t&>());
        return;
      case nlohmann::json::value_t::boolean:
        out_ += v.template get<bool>() ? "true" : "false";
        return;
      case nlohmann::json::value_t::number_integer:
        out_ += std::to_string(v.template get<std::int64_t>());
        return;
      case nlohmann::json::value_t::number_unsigned:
        out_ += std::to_string(v.template get<std::uint64_t>());
        return;
      case nlohmann::json::value_t::number_float:
        appendFloat(out_, v.template get<double>());
        return;
      case nlohmann::json::value_t::binary: {
        // As a byte string is written in JSON: base64 text.
        const auto& bytes = v.get_binary();
        out_.push_back('"');
        out_ += Base64(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        out_.push_back('"');
        return;
      }
      case nlohmann::json::value_t::null:
      case nlohmann::json::value_t::discarded:
        out_ += "null";
        return;
    }
  }

 private:
  void container(const Json& v, int depth, char open, char close) {
    out_.push_back(open);
    if (v.empty()) {
      out_.push_back(close);
      return;
    }
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it != v.begin()) out_.push_back(',');
      newline(depth + 1);
      if (v.is_object()) {
        AppendString(out_, it.key());
        out_ += indent_ > 0 ? ": " : ":";
      }
      Value(it.value(), depth + 1);
    }
    newline(depth);
    out_.push_back(close);
  }
  void newline(int depth) {
    if (indent_ <= 0) return;
    out_.push_back('\n');
    out_.append(static_cast<std::size_t>(depth) * static_cast<std::size_t>(indent_), ' ');
  }

  std::string& out_;
  int indent_;
};

template <class Json>
std::string encode(const Json& value, int indent) {
  std::string out;
  Encoder<Json>(out, indent).Value(value, 0);
  return out;
}

}  // namespace

std::string Encode(const nlohmann::json& value, int indent) { return encode(value, indent); }
std::string Encode(const nlohmann::ordered_json& value, int indent) { return encode(value, indent); }

}  // namespace vesk::json
