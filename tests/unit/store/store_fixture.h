#pragma once

// A temporary state directory per test and small file helpers.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <system_error>

#include "store/store.h"

namespace vesk::store {

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
      auto candidate = std::filesystem::temp_directory_path() / ("vesk-store-test-" + std::to_string(rd()));
      std::error_code ec;
      if (std::filesystem::create_directory(candidate, ec)) {
        path_ = candidate;
        return;
      }
    }
    ADD_FAILURE() << "no temporary folder";
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string ReadText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteText(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Permission bits of a file, on the platforms that have them.
inline unsigned Mode(const std::filesystem::path& p) {
  return static_cast<unsigned>(std::filesystem::status(p).permissions() & std::filesystem::perms::all);
}

#ifdef _WIN32
#define EXPECT_MODE(path, mode) (void)0
#else
#define EXPECT_MODE(path, mode) EXPECT_EQ(::vesk::store::Mode(path), static_cast<unsigned>(mode)) << (path)
#endif

class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path() / "state";
    auto s = Store::Open(dir_);
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
  }
  Store& store() { return *store_; }
  const std::filesystem::path& dir() const { return dir_; }
  // A second Store on the same folder, as another process or a restarted node would have.
  std::unique_ptr<Store> Reopen() {
    auto s = Store::Open(dir_);
    EXPECT_TRUE(s);
    return s ? std::move(*s) : nullptr;
  }

 private:
  TempDir tmp_;
  std::filesystem::path dir_;
  std::unique_ptr<Store> store_;
};

}  // namespace vesk::store
