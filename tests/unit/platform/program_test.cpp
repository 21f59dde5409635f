/*
 * Checks the program helpers: that ProcessRunning knows this process and refuses ids that name
 * none, that ExecutablePath finds this test binary, and that UTF-8 names survive conversion to
 * paths and a trip through the file system. Utf8PathTest gives each test an empty temporary folder
 * of its own and removes it afterwards.
 */
#include "platform/program.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <system_error>

#include "platform/path.h"

namespace vesk::platform {
namespace {

TEST(ProcessRunning, ThisProcessRuns) { EXPECT_TRUE(ProcessRunning(CurrentProcessId())); }

TEST(ProcessRunning, IdsThatNameNoProcess) {
  // Zero, a negative id and both int64 extremes must all read as not running.
  for (std::int64_t pid : {std::int64_t{0}, std::int64_t{-1}, std::numeric_limits<std::int64_t>::min(),
                           std::numeric_limits<std::int64_t>::max()}) {
    EXPECT_FALSE(ProcessRunning(pid)) << pid;
  }
}

TEST(ExecutablePath, NamesThisTestProgram) {
  auto path = ExecutablePath();
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_TRUE(path->is_absolute()) << PathToUtf8(*path);
  EXPECT_TRUE(std::filesystem::is_regular_file(*path)) << PathToUtf8(*path);
  // The stem leaves out any extension, so the check holds whether or not the binary has one.
  EXPECT_EQ(PathToUtf8(path->stem()), "vesk_platform_tests");
}

class Utf8PathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep concurrent runs apart, and remove_all clears anything left
    // by an earlier run.
    dir_ = std::filesystem::temp_directory_path() /
           ("vesk-path-" + std::to_string(CurrentProcessId()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // The error_code overload keeps a failed cleanup from throwing.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::filesystem::path dir_;
};

// The name reaches the file system as the same characters and comes back as the same UTF-8,
// whatever the platform's own encoding of names is.
TEST_F(Utf8PathTest, NonAsciiNamesRoundTripThroughTheFileSystem) {
  const std::string names[] = {"café", "with blanks", "日本語 ノード", "emoji 🦙", "Ünïcödé+dirty"};
  for (const auto& name : names) {
    EXPECT_EQ(PathToUtf8(PathFromUtf8(name)), name);
    std::ofstream(dir_ / PathFromUtf8(name)) << name;
  }
  int seen = 0;
  // Each entry must be one of the names and hold that name as its text, and the count must match,
  // so no name was lost or turned into another.
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    const std::string name = PathToUtf8(entry.path().filename());
    EXPECT_NE(std::find(std::begin(names), std::end(names), name), std::end(names)) << name;
    std::ifstream in(entry.path());
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, name);
    ++seen;
  }
  EXPECT_EQ(seen, static_cast<int>(std::size(names)));
}

}  // namespace
}  // namespace vesk::platform
