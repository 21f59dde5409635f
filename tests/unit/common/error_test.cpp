#include "common/error.h"

#include <gtest/gtest.h>

namespace vesk {
namespace {

TEST(Error, WrapKeepsKindAndEngineStatus) {
  Error cause("model not found", ErrorKind::kEngine, 404);
  Error wrapped = cause.Wrap("chat").Wrap("tunnel closed");
  EXPECT_EQ(wrapped.message(), "tunnel closed: chat: model not found");
  EXPECT_TRUE(wrapped.Is(ErrorKind::kEngine));
  EXPECT_EQ(wrapped.engineStatus(), 404);
}

TEST(Error, ResultCarriesValueOrError) {
  Result<int> ok = 7;
  Result<int> bad = Error("nope");
  Result<void> done;
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "nope");
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace vesk
