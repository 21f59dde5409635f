/*
 * Checks how UserConfigDir picks the configuration folder on POSIX from XDG_CONFIG_HOME and HOME,
 * setting each case's values with a ScopedEnv that restores the previous ones.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "platform/env.h"
#include "platform/host.h"

namespace vesk::platform {
namespace {

// Sets or clears an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  // The old value is read before the new one is set; a null value unsets the variable.
  ScopedEnv(const char* name, const char* value) : name_(name), old_(Getenv(name)) { set(value); }
  ~ScopedEnv() { set(old_ ? old_->c_str() : nullptr); }

 private:
  void set(const char* value) {
    if (value == nullptr) {
      ::unsetenv(name_);
    } else {
      ::setenv(name_, value, 1);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

TEST(UserConfigDir, FollowsXDGThenHome) {
  struct Case {
    const char* xdg;
    const char* home;
    const char* want;   // the folder, or
    const char* error;  // the error text
  };
  // An absolute XDG_CONFIG_HOME wins, while an empty or unset one falls back to HOME plus .config.
  // A relative one is an error rather than a fallback, and an empty HOME counts as unset.
  const Case kCases[] = {
      {"/x/config", "/home/u", "/x/config", nullptr},
      {nullptr, "/home/u", "/home/u/.config", nullptr},
      {"", "/home/u", "/home/u/.config", nullptr},
      {"relative/dir", "/home/u", nullptr, "path in $XDG_CONFIG_HOME is relative"},
      {nullptr, nullptr, nullptr, "neither $XDG_CONFIG_HOME nor $HOME are defined"},
      {"", "", nullptr, "neither $XDG_CONFIG_HOME nor $HOME are defined"},
  };
  for (const auto& c : kCases) {
    // The guards live for one iteration, so each case starts from the variables as they were
    // before the test.
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    auto dir = UserConfigDir();
    if (c.want != nullptr) {
      ASSERT_TRUE(dir) << dir.error().message();
      EXPECT_EQ(dir->string(), c.want);
    } else {
      ASSERT_FALSE(dir) << dir->string();
      EXPECT_EQ(dir.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace vesk::platform
