/*
 * Tests ParseStreamLine, which decodes one chat stream line into fixed fields: whether a message
 * object was present, its content and thinking, the error text, done, and two counts and two
 * durations. Unknown keys are skipped wherever they appear, while a known key of the wrong type
 * fails with a message naming its path. The last test compares ParseStreamLine field by field with
 * detail::ParseStreamLineGeneral over many awkward inputs.
 */
#include "engine/stream_line.h"

#include <gtest/gtest.h>

#include <string>

namespace vesk::engine {
namespace {

TEST(StreamLine, ReadsOnlyItsKeysWhateverElseTheLineHolds) {
  // Keys named content, done or message nested under images or extra are ignored; only the
  // top-level known keys are read.
  auto line = ParseStreamLine(
      R"({"model":"m","message":{"role":"assistant","content":"Hi","images":[{"a":[1,{"content":5}]}],"thinking":"t"},)"
      R"("extra":{"done":"no","message":{"content":7}},"done":true,"prompt_eval_count":12,"eval_count":100,)"
      R"("eval_duration":2000000000,"total_duration":18446744073709551615e-30,"error":""})");
  // The only bad field is total_duration, written with an exponent. That form is rejected for an
  // int64 field even though every other key is valid.
  ASSERT_FALSE(line) << "a float total_duration is a type error";
  EXPECT_EQ(line.error().message(), "json: cannot unmarshal number into field total_duration of type int64");

  // The same line without the exponent form and without the empty error decodes every known field.
  auto ok = ParseStreamLine(
      R"({"model":"m","message":{"role":"assistant","content":"Hi","images":[{"a":[1,{"content":5}]}],"thinking":"t"},)"
      R"("extra":{"done":"no","message":{"content":7}},"done":true,"prompt_eval_count":12,"eval_count":100,)"
      R"("eval_duration":2000000000,"total_duration":1999999})");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_TRUE(ok->has_message);
  EXPECT_EQ(ok->content, "Hi");
  EXPECT_EQ(ok->thinking, "t");
  EXPECT_TRUE(ok->done);
  EXPECT_EQ(ok->prompt_eval_count, 12);
  EXPECT_EQ(ok->eval_count, 100);
  EXPECT_EQ(ok->eval_duration, 2000000000);
  EXPECT_EQ(ok->total_duration, 1999999);

  // null for message, done or error is treated as if the key were absent, and a bare null line
  // parses.
  auto nulls = ParseStreamLine(R"({"message":null,"done":null,"error":null})");
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->has_message);
  EXPECT_FALSE(nulls->done);
  EXPECT_TRUE(ParseStreamLine("null"));
}

TEST(StreamLine, Errors) {
  struct Case {
    const char* line;
    const char* want;
  };
  // Type errors name the path, such as message.content, and a non-object line says "into value of
  // type object". 18446744073709551615 is out of int64 range and fails with the same wording as a
  // fraction. A line cut mid-value gives "unexpected end of JSON input", unlike
  // DecodeChatRequest's "unexpected EOF".
  const Case cases[] = {
      {R"({"message":"hi"})", "json: cannot unmarshal string into field message of type object"},
      {R"({"message":[1]})", "json: cannot unmarshal array into field message of type object"},
      {R"({"message":{"content":5}})", "json: cannot unmarshal number into field message.content of type string"},
      {R"({"message":{"thinking":{}}})", "json: cannot unmarshal object into field message.thinking of type string"},
      {R"({"done":"yes"})", "json: cannot unmarshal string into field done of type bool"},
      {R"({"error":false})", "json: cannot unmarshal bool into field error of type string"},
      {R"({"eval_count":1.5})", "json: cannot unmarshal number into field eval_count of type int64"},
      {R"({"eval_count":18446744073709551615})", "json: cannot unmarshal number into field eval_count of type int64"},
      {R"([1])", "json: cannot unmarshal array into value of type object"},
      {R"("text")", "json: cannot unmarshal string into value of type object"},
      {R"({"message":)", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    auto line = ParseStreamLine(c.line);
    ASSERT_FALSE(line) << c.line;
    EXPECT_EQ(line.error().message(), c.want) << c.line;
  }
  auto garbage = ParseStreamLine("not json");
  ASSERT_FALSE(garbage);
  // Only the "syntax error" part of the message is checked.
  EXPECT_NE(garbage.error().message().find("syntax error"), std::string::npos) << garbage.error().message();
}

// The fast scanner must decode every line exactly as the general parser does, or leave it to it.
TEST(StreamLine, FastScannerAgreesWithTheGeneralParser) {
  // Forty nested arrays under an unknown key, for skipping deep nesting.
  const std::string deep = std::string(40, '[') + std::string(40, ']');
  const std::string lines[] = {
      R"({"model":"m","created_at":"2026-01-01T00:00:00Z","message":{"role":"assistant","content":"Hi"},"done":false})",
      R"({"message":{"content":"a\"b\\c\/d\b\f\n\r\t"},"done":false})",
      R"({"message":{"content":"\u00e9\u4e2d\ud83d\ude00 \u0000end"}})",
      "{\"message\":{\"content\":\"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\"}}",
      R"({"message":{"content":"\ud83d"}})",
      R"({"message":{"content":"\ude00"}})",
      R"({"message":{"content":"\ud83dx"}})",
      R"({"message":{"content":"\u12G4"}})",
      R"({"message":{"content":"\x"}})",
      "{\"message\":{\"content\":\"\xc0\x80\"}}",
      "{\"message\":{\"content\":\"\xe0\x80\x80\"}}",
      "{\"message\":{\"content\":\"\xed\xa0\x80\"}}",
      "{\"message\":{\"content\":\"\xf4\x90\x80\x80\"}}",
      "{\"message\":{\"content\":\"\xf0\x9f\x98\"}}",
      "{\"message\":{\"content\":\"\xff\"}}",
      "{\"message\":{\"content\":\"tab\there\"}}",
      "{\"message\":{\"content\":\"del\x7f\"}}",
      R"({"eval_count":0,"prompt_eval_count":-0,"total_duration":-9223372036854775808,"eval_duration":9223372036854775807})",
      R"({"eval_count":9223372036854775808})",
      R"({"eval_count":-9223372036854775809})",
      R"({"eval_count":18446744073709551616})",
      R"({"eval_count":01})",
      R"({"eval_count":-})",
      R"({"eval_count":1.0})",
      R"({"eval_count":1e3})",
      R"({"other":1E3,"x":-0.5})",
      R"({"eval_count":12a})",
      R"({"done":truex})",
      R"({"done":nul})",
      R"({"done":true,"done":false,"message":{"content":"a","content":"b"}})",
      " \t\r\n{ \"message\" : { \"content\" : \"x\" } , \"done\" : true } \n",
      R"({"message":{}})",
      R"({"message":{},"images":[],"o":{}})",
      R"({"a":[1,[2,[3,{"content":"no"}]]],"message":{"thinking":"hm"}})",
      R"({"message":{"content":"x"}} {})",
      R"({"message":{"content":"x"},})",
      R"({"message":{"content":"x"})",
      R"({"message" {"content":"x"}})",
      R"({,"done":true})",
      R"({"done":true]})",
      R"([1,2,])",
      "\xef\xbb\xbf{\"done\":true}",
      R"("top")",
      "5",
      "-5",
      "true",
      "null",
      "",
      "   ",
      "{",
      "\"unterminated",
      "{\"a\":" + deep + ",\"done\":true}",
  };
  for (const auto& line : lines) {
    const auto fast = ParseStreamLine(line);
    const auto general = detail::ParseStreamLineGeneral(line);
    // Both parsers must first agree on success or failure; on failure the exact messages must
    // match, so error wording is part of what they share.
    ASSERT_EQ(bool(fast), bool(general)) << line;
    if (!fast) {
      EXPECT_EQ(fast.error().message(), general.error().message()) << line;
      continue;
    }
    // On success every field is compared, including has_message, so both must agree whether an
    // empty message object counts as present.
    EXPECT_EQ(fast->has_message, general->has_message) << line;
    EXPECT_EQ(fast->content, general->content) << line;
    EXPECT_EQ(fast->thinking, general->thinking) << line;
    EXPECT_EQ(fast->error, general->error) << line;
    EXPECT_EQ(fast->done, general->done) << line;
    EXPECT_EQ(fast->prompt_eval_count, general->prompt_eval_count) << line;
    EXPECT_EQ(fast->eval_count, general->eval_count) << line;
    EXPECT_EQ(fast->eval_duration, general->eval_duration) << line;
    EXPECT_EQ(fast->total_duration, general->total_duration) << line;
  }
}

}  // namespace
}  // namespace vesk::engine
