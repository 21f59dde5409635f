#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "app/app.h"

namespace vesk::app {
namespace {

TEST(BuildVersion, FromTheRecordedRevision) {
  struct Case {
    const char* revision;
    bool modified;
    const char* want;
  };
  constexpr Case kCases[] = {
      {"", false, "dev"},
      {"", true, "dev"},
      {"abcdef1", true, "dev"},  // seven characters are not enough
      {"abcdef12", false, "dev-abcdef1"},
      {"abcdef12", true, "dev-abcdef1+dirty"},
      {"0123456789abcdef0123456789abcdef01234567", false, "dev-0123456"},
  };
  for (const auto& c : kCases) EXPECT_EQ(BuildVersion(c.revision, c.modified), c.want) << c.revision;
}

TEST(UsageText, ThirteenLinesOf585Bytes) {
  EXPECT_EQ(kUsageText.size(), 585u);
  std::size_t lines = 0;
  for (char c : kUsageText) lines += c == '\n';
  EXPECT_EQ(lines, 13u);
  EXPECT_TRUE(kUsageText.ends_with("  vesk-node version\n"));
  EXPECT_TRUE(kUsageText.starts_with("vesk-node \xE2\x80\x94 runs"));
  EXPECT_NE(kUsageText.find("  vesk-node [--dir DIR] install       run in"), std::string_view::npos);
}

}  // namespace
}  // namespace vesk::app
