#include <gtest/gtest.h>
#include <windows.h>

#include <optional>
#include <string>

#include "platform/env.h"

namespace vesk::platform {
namespace {

// Values are set through the wide API, as another program or the shell would set them.
TEST(GetenvWindows, ReadsWideValuesAsUtf8) {
  ASSERT_TRUE(::SetEnvironmentVariableW(L"VESK_TEST_VALUE", L"C:\\Users\\Zo\u00eb \u65e5\u672c\\AppData"));
  EXPECT_EQ(Getenv("VESK_TEST_VALUE"), "C:\\Users\\Zo\xc3\xab \xe6\x97\xa5\xe6\x9c\xac\\AppData");

  ASSERT_TRUE(::SetEnvironmentVariableW(L"VESK_TEST_VALUE", L""));
  EXPECT_EQ(Getenv("VESK_TEST_VALUE"), std::optional<std::string>(""));

  ASSERT_TRUE(::SetEnvironmentVariableW(L"VESK_TEST_VALUE", nullptr));
  EXPECT_EQ(Getenv("VESK_TEST_VALUE"), std::nullopt);

  // Longer than the first buffer, so the lookup has to grow it.
  const std::wstring long_value(5000, L'\u00e9');
  ASSERT_TRUE(::SetEnvironmentVariableW(L"VESK_TEST_VALUE", long_value.c_str()));
  auto got = Getenv("VESK_TEST_VALUE");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 10000u);

  // Names are matched without regard to case on Windows, and may be non-ASCII themselves.
  ASSERT_TRUE(::SetEnvironmentVariableW(L"VESK_\u00c9T\u00c9", L"summer"));
  EXPECT_EQ(Getenv("VESK_\xc3\x89T\xc3\x89"), "summer");
  EXPECT_EQ(Getenv("vesk_\xc3\x89t\xc3\x89"), "summer");
  ::SetEnvironmentVariableW(L"VESK_\u00c9T\u00c9", nullptr);
  ::SetEnvironmentVariableW(L"VESK_TEST_VALUE", nullptr);
}

}  // namespace
}  // namespace vesk::platform
