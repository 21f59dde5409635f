#include "common/json.h"

#include <gtest/gtest.h>

#include <limits>

namespace vesk {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

TEST(JsonEncode, Strings) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"html significant", "<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"named escapes", "\b\f\n\r\t\\", R"("\b\f\n\r\t\\")"},
      {"other controls", std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"DEL and slash pass", "\x7f/", "\"\x7f/\""},
      {"non-ASCII kept", "gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80", "\"gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80\""},
      {"line and paragraph separators",
       "a\xE2\x80\xA8"
       "b\xE2\x80\xA9",
       R"("a\u2028b\u2029")"},
      {"invalid bytes", "a\xff\xC3", R"("a\ufffd\ufffd")"},
      {"encoded surrogate", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    Json value = Json::string_t(c.in);
    EXPECT_EQ(json::Encode(value), c.want) << c.name;
  }
}

TEST(JsonEncode, Numbers) {
  struct Case {
    Json in;
    const char* want;
  };
  // Doubles print all their digits up to 1e20 and switch to exponent form at 1e21. Below 1e-6 they
  // also use exponents, so 0.000001 stays plain but 1e-7 does not. NaN and infinity become null,
  // and binary values become padded standard Base64 strings.
  const Case cases[] = {
      {50.0, "50"},
      {12.5, "12.5"},
      {0.1, "0.1"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {-2.5e-7, "-2.5e-7"},
      {-0.0, "-0"},
      {123456789.0, "123456789"},
      {-3, "-3"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {true, "true"},
      {nullptr, "null"},
      {Json::binary({0xfb, 0xff}), R"("+/8=")"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::Encode(c.in), c.want) << c.want;
}

TEST(JsonEncode, KeyOrderFollowsTheContainer) {
  // The plain json type keeps keys sorted by byte value, so uppercase "B" comes before "a".
  // ordered_json keeps insertion order.
  Json sorted = {{"b", 1}, {"a", Json::array({1, 2})}, {"B", "x"}};
  EXPECT_EQ(json::Encode(sorted), R"({"B":"x","a":[1,2],"b":1})");
  OrderedJson record;
  record["nodeId"] = "n_1";
  record["name"] = "studio";
  record["port"] = 7443;
  EXPECT_EQ(json::Encode(record), R"({"nodeId":"n_1","name":"studio","port":7443})");
}

TEST(JsonEncode, Indented) {
  OrderedJson v;
  v["devices"] = OrderedJson::array();
  v["meta"] = OrderedJson::object();
  v["list"] = {1, OrderedJson::array({"x"}), OrderedJson{{"k<", nullptr}}};
  // Empty arrays and objects stay on one line as [] and {} even when indenting. Escaping of < also
  // applies to object keys.
  EXPECT_EQ(json::Encode(v, 2),
            "{\n"
            "  \"devices\": [],\n"
            "  \"meta\": {},\n"
            "  \"list\": [\n"
            "    1,\n"
            "    [\n"
            "      \"x\"\n"
            "    ],\n"
            "    {\n"
            "      \"k\\u003c\": null\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(json::Encode(OrderedJson::array(), 2), "[]");
  // An indent of 0 gives the compact form, with no spaces after colons or commas.
  EXPECT_EQ(json::Encode(v["list"], 0), R"([1,["x"],{"k\u003c":null}])");
}

}  // namespace
}  // namespace vesk
