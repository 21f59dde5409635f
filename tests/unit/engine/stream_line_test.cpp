#include "engine/stream_line.h"

#include <gtest/gtest.h>

namespace vesk::engine {
namespace {

TEST(StreamLine, ReadsOnlyItsKeysWhateverElseTheLineHolds) {
  auto line = ParseStreamLine(
      R"({"model":"m","message":{"role":"assistant","content":"Hi","images":[{"a":[1,{"content":5}]}],"thinking":"t"},)"
      R"("extra":{"done":"no","message":{"content":7}},"done":true,"prompt_eval_count":12,"eval_count":100,)"
      R"("eval_duration":2000000000,"total_duration":18446744073709551615e-30,"error":""})");
  ASSERT_FALSE(line) << "a float total_duration is a type error";
  EXPECT_EQ(line.error().message(), "json: cannot unmarshal number into field total_duration of type int64");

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
  EXPECT_NE(garbage.error().message().find("syntax error"), std::string::npos) << garbage.error().message();
}

}  // namespace
}  // namespace vesk::engine
