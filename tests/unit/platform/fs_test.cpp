// The contract of fs.h, filelock.h and host.h that the store relies on, on every platform.

#include "platform/fs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/filelock.h"
#include "platform/host.h"
#include "platform/path.h"

namespace vesk::platform {
namespace {

// Each test gets its own directory under the temp directory, named with a random number, created
// owner-only and removed afterwards.
class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ =
        std::filesystem::temp_directory_path() / ("vesk-fs-test-" + std::to_string(std::random_device{}()));
    // An ASSERT in SetUp stops the test if the directory cannot be made.
    ASSERT_TRUE(MakeDirs(dir_, 0700));
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing.
    std::filesystem::remove_all(dir_, ec);
  }
  std::filesystem::path dir_;
};

TEST_F(FsTest, WriteReadRenameRemove) {
  const auto a = dir_ / "a.json";
  const auto b = dir_ / "b.json";
  // The explicit length keeps the embedded NUL, so three bytes are written and the next write must
  // truncate them.
  ASSERT_TRUE(WriteFile(a, std::string("x\0y", 3), 0600));
  ASSERT_TRUE(WriteFile(a, "shorter", 0600));  // truncates
  auto read = ReadFile(a);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, "shorter");

  ASSERT_TRUE(WriteFile(b, "old", 0600));
  // Rename replaces an existing target file.
  ASSERT_TRUE(Rename(a, b));
  EXPECT_EQ(ReadFile(b).value(), "shorter");
  EXPECT_FALSE(std::filesystem::exists(a));

  ASSERT_TRUE(RemoveFile(b));
  // Removing a file that is already gone counts as success.
  ASSERT_TRUE(RemoveFile(b));  // already gone
  EXPECT_FALSE(std::filesystem::exists(b));

  // An empty file reads back as an empty string, not an error.
  ASSERT_TRUE(WriteFile(a, "", 0600));
  EXPECT_EQ(ReadFile(a).value(), "");
}

TEST_F(FsTest, MissingThingsAreNotFoundAndNamed) {
  const auto missing = dir_ / "nope" / "node.json";
  auto read = ReadFile(missing);
  ASSERT_FALSE(read);
  // A missing parent directory is reported as kNotFound. The message starts with the operation and
  // the UTF-8 path.
  EXPECT_TRUE(read.error().Is(ErrorKind::kNotFound));
  EXPECT_TRUE(read.error().message().starts_with("open " + PathToUtf8(missing) + ": "))
      << read.error().message();
  auto stat = Stat(missing);
  ASSERT_FALSE(stat);
  EXPECT_TRUE(stat.error().Is(ErrorKind::kNotFound));
  EXPECT_TRUE(stat.error().message().starts_with("stat " + PathToUtf8(missing) + ": "))
      << stat.error().message();
  // Writing does not create a missing parent directory.
  auto write = WriteFile(missing, "x", 0600);
  ASSERT_FALSE(write);
  EXPECT_TRUE(write.error().message().starts_with("open " + PathToUtf8(missing) + ": "))
      << write.error().message();
}

TEST_F(FsTest, StatSeesTheModificationTimeAndTellsReplacedFilesApart) {
  const auto p = dir_ / "acl.json";
  ASSERT_TRUE(WriteFile(p, "12345", 0600));
  // Whole microseconds: every platform's file time holds them exactly.
  const auto when = std::filesystem::file_time_type::clock::now() - std::chrono::hours(2) +
                    std::chrono::microseconds(123457);
  // The time is set two hours back, with a fraction of a second, so the comparisons below cannot
  // be confused with the write itself.
  std::filesystem::last_write_time(p, when);
  auto first = Stat(p);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->size, 5u);
  EXPECT_FALSE(first->directory);
  auto again = Stat(p);
  ASSERT_TRUE(again);
  // Two Stats of an unchanged file agree on both time and identity.
  EXPECT_EQ(again->mtime, first->mtime);
  EXPECT_EQ(again->file_id, first->file_id);

  const auto later = when + std::chrono::microseconds(1);
  std::filesystem::last_write_time(p, later);
  auto moved = Stat(p);
  ASSERT_TRUE(moved);
  // Some standard libraries (mingw's) set file times in whole seconds only; compare where the
  // microsecond step was really made.
  if (std::filesystem::last_write_time(p) == later) {
    // A one-microsecond step in the file time must show up exactly in Stat's mtime.
    EXPECT_EQ(moved->mtime - first->mtime, std::chrono::microseconds(1));
  }

  // A replacement by rename is another file, even with the same time and size.
  const auto tmp = dir_ / "acl.json.tmp";
  ASSERT_TRUE(WriteFile(tmp, "54321", 0600));
  std::filesystem::last_write_time(tmp, later);
  ASSERT_TRUE(Rename(tmp, p));
  auto replaced = Stat(p);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->mtime, moved->mtime);
  // A file_id of 0 is not compared; otherwise the renamed-over file must have a new id.
  if (replaced->file_id != 0) {
    EXPECT_NE(replaced->file_id, moved->file_id);
  }

  auto folder = Stat(dir_);
  ASSERT_TRUE(folder);
  EXPECT_TRUE(folder->directory);
}

TEST_F(FsTest, MakeDirsMakesParentsAndAcceptsWhatExists) {
  const auto deep = dir_ / "a" / "b" / "c";
  ASSERT_TRUE(MakeDirs(deep, 0700));
  EXPECT_TRUE(std::filesystem::is_directory(deep));
  // A second call on a directory that already exists succeeds.
  EXPECT_TRUE(MakeDirs(deep, 0700));
#ifndef _WIN32
  // On POSIX the created parents get the requested 0700, which is exactly owner_all.
  EXPECT_EQ(std::filesystem::status(dir_ / "a").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
#endif
  ASSERT_TRUE(WriteFile(dir_ / "file", "x", 0600));
  // A regular file at the path, or partway along it, makes MakeDirs fail.
  EXPECT_FALSE(MakeDirs(dir_ / "file", 0700));
  EXPECT_FALSE(MakeDirs(dir_ / "file" / "sub", 0700));
}

TEST_F(FsTest, FileLockExcludesOtherHoldersEvenInOneProcess) {
  const auto lock_path = dir_ / "tls.lock";
  constexpr int kThreads = 4;
  constexpr int kRounds = 25;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // Four threads each take the lock 25 times. inside counts current holders, and an acquire that
  // finds someone already inside counts as an overlap.
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        // The lock is a local of each round, so it is released when the round's scope ends.
        auto lock = FileLock::Acquire(lock_path);
        if (!lock) {
          ++failures;
          continue;
        }
        if (inside.fetch_add(1) != 0) ++overlaps;
        // Yielding while inside widens the window in which an overlap would show.
        for (int spin = 0; spin < 1000; ++spin) std::this_thread::yield();
        inside.fetch_sub(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(overlaps.load(), 0);
  // Releasing the lock leaves its file in place.
  EXPECT_TRUE(std::filesystem::exists(lock_path));

  // Moving hands the lock on; the moved-from object releases nothing.
  auto first = FileLock::Acquire(lock_path);
  ASSERT_TRUE(first);
  FileLock held = std::move(*first);
  (void)held;
}

TEST(Hostname, IsNotEmpty) {
  // Hostname must succeed and return a non-empty name.
  auto name = Hostname();
  ASSERT_TRUE(name) << name.error().message();
  EXPECT_FALSE(name->empty());
}

}  // namespace
}  // namespace vesk::platform
