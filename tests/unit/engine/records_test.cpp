/*
 * Checks the JSON forms of the engine records: which keys ToJSON writes or leaves out and in what
 * order, how DecodeChatRequest reads and rejects input, that each FromJSON inverts ToJSON, and how
 * EngineError words its message. Expected encodings are compared as exact json::Encode strings, so
 * key order and omissions both matter.
 */
#include "engine/records.h"

#include <gtest/gtest.h>

#include "common/json.h"

namespace vesk::engine {
namespace {

using nlohmann::ordered_json;

TEST(Records, JSONForms) {
  // Model fields are name, size, family, parameter size, quantization and capabilities, matching
  // the keys in the expected JSON.
  Model bare{"alpha", 0, "", "", "", {}};
  Model full{"llama3:8b", 4661224676, "llama", "8.0B", "Q4_0", {"completion", "tools"}};
  // Usage fields are prompt tokens, output tokens, tokens per second and total milliseconds; 50 is
  // encoded without a fraction.
  Usage usage{12, 100, 50, 1999};
  struct Case {
    const char* name;
    ordered_json value;
    const char* want;
  };
  // Empty strings are left out of Model and Status, but size, ok, managed and capabilities are
  // always written. Message always writes content, even when empty, and writes images only when
  // there are some. Keys use camelCase, such as parameterSize and promptTokens.
  const Case cases[] = {
      {"model: empty strings omitted, capabilities always written", ToJSON(bare),
       R"({"name":"alpha","size":0,"capabilities":[]})"},
      {"model: every key", ToJSON(full),
       R"({"name":"llama3:8b","size":4661224676,"family":"llama","parameterSize":"8.0B","quantization":"Q4_0","capabilities":["completion","tools"]})"},
      {"message without images", ToJSON(Message{"user", "hi", {}}), R"({"role":"user","content":"hi"})"},
      {"message with images", ToJSON(Message{"user", "", {"aGk="}}),
       R"({"role":"user","content":"","images":["aGk="]})"},
      {"usage", ToJSON(usage), R"({"promptTokens":12,"outputTokens":100,"tokensPerSecond":50,"totalMs":1999})"},
      {"status zero", ToJSON(Status{}), R"({"ok":false,"managed":false})"},
      {"status ready", ToJSON(Status{true, "0.9.0", true, ""}), R"({"ok":true,"version":"0.9.0","managed":true})"},
      {"status down", ToJSON(Status{false, "", false, "engine exited"}),
       R"({"ok":false,"managed":false,"error":"engine exited"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::Encode(c.value), c.want) << c.name;
}

TEST(Records, ChatRequestKeepsThinkAndOptionsAsGiven) {
  struct Case {
    const char* name;
    const char* in;
    const char* out;
  };
  // ToJSON writes model, messages, think and options in that order, whatever the input order.
  // think is kept when false, empty options are dropped, options keep their own order, and null
  // counts as absent, so null messages become []. Unlike the body Chat sends, no stream key is
  // added.
  const Case cases[] = {
      {"think absent, options empty", R"({"model":"m","messages":[{"role":"user","content":"x"}],"options":{}})",
       R"({"model":"m","messages":[{"role":"user","content":"x"}]})"},
      {"think false kept", R"({"model":"m","messages":[],"think":false})",
       R"({"model":"m","messages":[],"think":false})"},
      {"think true kept", R"({"model":"m","messages":[],"think":true})", R"({"model":"m","messages":[],"think":true})"},
      {"options any values, in their order",
       R"({"options":{"z":1,"a":[1.5,"x",null],"m":{"k":true}},"model":"m","messages":[]})",
       R"({"model":"m","messages":[],"options":{"z":1,"a":[1.5,"x",null],"m":{"k":true}}})"},
      {"unknown keys ignored, null is absent", R"({"model":"m","messages":null,"think":null,"extra":1})",
       R"({"model":"m","messages":[]})"},
  };
  for (const auto& c : cases) {
    auto req = DecodeChatRequest(c.in);
    ASSERT_TRUE(req) << c.name << ": " << req.error().message();
    EXPECT_EQ(json::Encode(ToJSON(*req)), c.out) << c.name;
  }
}

TEST(Records, DecodeErrors) {
  struct Case {
    const char* name;
    const char* in;
    const char* want;
  };
  // Cut-off input gives "unexpected EOF" and an empty body "EOF". Type errors name the field path,
  // such as messages[0].content.
  const Case cases[] = {
      {"empty body", "", "EOF"},
      {"cut short", R"({"model":"m")", "unexpected EOF"},
      {"not an object", "[1]", "json: cannot unmarshal array into value of type object"},
      {"wrong type", R"({"model":1})", "json: cannot unmarshal number into field model of type string"},
      {"wrong type in a message", R"({"model":"m","messages":[{"role":"user","content":5}]})",
       "json: cannot unmarshal number into field messages[0].content of type string"},
      {"think not a bool", R"({"think":"yes"})", "json: cannot unmarshal string into field think of type bool"},
      {"options not an object", R"({"options":[1]})", "json: cannot unmarshal array into field options of type object"},
  };
  for (const auto& c : cases) {
    auto req = DecodeChatRequest(c.in);
    ASSERT_FALSE(req) << c.name;
    EXPECT_EQ(req.error().message(), c.want) << c.name;
  }
  // Whatever follows the first value is not looked at.
  EXPECT_TRUE(DecodeChatRequest(R"({"model":"m"} trailing garbage)"));
  // Malformed input only has to produce some message; its wording is not pinned here.
  EXPECT_FALSE(DecodeChatRequest("{bad").error().message().empty());
}

TEST(Records, RoundTrips) {
  Model m{"llama3:8b", 7, "llama", "8B", "Q4", {"vision"}};
  // Dereferencing assumes each FromJSON succeeds on ToJSON output. Equality then shows no field is
  // lost, including non-empty images and capabilities.
  EXPECT_EQ(*ModelFromJSON(ToJSON(m)), m);
  Usage u{1, 2, 2.5, 3};
  EXPECT_EQ(*UsageFromJSON(ToJSON(u)), u);
  Status s{true, "1", true, ""};
  EXPECT_EQ(*StatusFromJSON(ToJSON(s)), s);
  Message msg{"assistant", "a", {"b"}};
  EXPECT_EQ(*MessageFromJSON(ToJSON(msg)), msg);
}

TEST(Records, EngineErrorText) {
  Error http = EngineError(404, "model not found");
  EXPECT_EQ(http.message(), "engine returned 404: model not found");
  EXPECT_TRUE(http.Is(ErrorKind::kEngine));
  EXPECT_EQ(http.engineStatus(), 404);
  // An empty detail still keeps the colon and the space.
  EXPECT_EQ(EngineError(502, "").message(), "engine returned 502: ");
  // Status 0 stands for an error reported inside a stream: the message is left unprefixed, but the
  // kind is still kEngine.
  Error stream = EngineError(0, "out of memory");
  EXPECT_EQ(stream.message(), "out of memory");
  EXPECT_TRUE(stream.Is(ErrorKind::kEngine));
  // Wrap keeps the engine status of the error it wraps.
  EXPECT_EQ(stream.Wrap("chat").engineStatus(), 0);
}

}  // namespace
}  // namespace vesk::engine
