/*
 * Checks the Windows side of the filesystem, lock and host layer against real Win32 behaviour.
 * Each test works in a temp folder whose name holds a space, a non-ASCII letter, the process id
 * and the test name. Raw Win32 calls create, stamp or hold files to set up conditions the layer
 * must report. Paths go in through PathFromUtf8 and messages are compared through PathToUtf8, so
 * the UTF-8 and wide conversion is exercised throughout.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>

#include "platform/filelock.h"
#include "platform/fs.h"
#include "platform/host.h"
#include "platform/path.h"
#include "platform/program.h"
#include "platform/wide_windows.h"

namespace vesk::platform {
namespace {

using win::Handle;

class FsWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           PathFromUtf8("vesk fs ü " + std::to_string(CurrentProcessId()) + " " +
                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears anything left from an earlier run with the same process id and test name before
    // creating the folder.
    std::filesystem::remove_all(dir_);
    ASSERT_TRUE(MakeDirs(dir_, 0700));
  }
  void TearDown() override {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_)) {
      ::SetFileAttributesW(entry.path().c_str(), FILE_ATTRIBUTE_NORMAL);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string read(const std::filesystem::path& path) {
    auto data = ReadFile(path);
    EXPECT_TRUE(data) << data.error().message();
    // A failed read is recorded as a test failure and yields an empty string, so later comparisons
    // still run.
    return data ? *data : std::string();
  }

  std::filesystem::path dir_;
};

// A save writes NAME.tmp and renames it over NAME. While another program holds NAME open without
// sharing delete access the rename is refused: the error says so and NAME stays whole.
TEST_F(FsWindowsTest, RenameOverALockedFileFailsAndKeepsIt) {
  const auto target = dir_ / PathFromUtf8("acl.json");
  const auto tmp = dir_ / PathFromUtf8("acl.json.tmp");
  ASSERT_TRUE(WriteFile(target, "old", 0600));
  ASSERT_TRUE(WriteFile(tmp, "new", 0600));
  {
    // Sharing read and write but not delete is what makes a rename over this file fail.
    Handle holder(::CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(holder);
    auto renamed = Rename(tmp, target);
    ASSERT_FALSE(renamed);
    // The failure is kOther, not kNotFound, and the message names both paths.
    EXPECT_EQ(renamed.error().kind(), ErrorKind::kOther);
    EXPECT_EQ(
        renamed.error().message().rfind("rename " + PathToUtf8(tmp) + " " + PathToUtf8(target) + ": ", 0), 0u)
        << renamed.error().message();
    EXPECT_EQ(read(target), "old");
    EXPECT_EQ(read(tmp), "new");
  }
  // Once the other program lets go, the same save goes through.
  ASSERT_TRUE(Rename(tmp, target));
  EXPECT_EQ(read(target), "new");
  EXPECT_FALSE(std::filesystem::exists(tmp));
}

TEST_F(FsWindowsTest, MissingFilesAreNotFound) {
  const auto missing = dir_ / PathFromUtf8("no dir") / PathFromUtf8("node.json");
  // Read, stat and rename of a path under a missing folder all report kNotFound.
  for (auto error : {ReadFile(missing).error(), Stat(missing).error(), Rename(missing, dir_ / "x").error()}) {
    EXPECT_EQ(error.kind(), ErrorKind::kNotFound) << error.message();
  }
  EXPECT_EQ(ReadFile(missing).error().message().rfind("open " + PathToUtf8(missing) + ": ", 0), 0u);
  // RemoveFile of a missing path succeeds here as on other platforms.
  EXPECT_TRUE(RemoveFile(missing));
}

TEST_F(FsWindowsTest, StatKeepsTheFullPrecisionOfTheModificationTime) {
  const auto file = dir_ / PathFromUtf8("stamp ä");
  ASSERT_TRUE(WriteFile(file, "12345", 0600));
  // An instant in 100 ns units since 1601, down to the last unit.
  const std::uint64_t units = 134078118001234567;
  // FILETIME stores the 64-bit count as low and high 32-bit halves.
  FILETIME ft{static_cast<DWORD>(units & 0xffffffff), static_cast<DWORD>(units >> 32)};
  {
    // FILE_WRITE_ATTRIBUTES is enough for SetFileTime, and the handle closes at the end of the
    // block, before Stat runs.
    Handle h(::CreateFileW(file.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                           nullptr));
    ASSERT_TRUE(h);
    ASSERT_TRUE(::SetFileTime(h.get(), nullptr, nullptr, &ft));
  }
  auto info = Stat(file);
  ASSERT_TRUE(info) << info.error().message();
  // The expected value subtracts the 1601-to-1970 offset in 100 ns units and multiplies by 100 for
  // nanoseconds. The trailing 7 shows no unit was lost.
  EXPECT_EQ(info->mtime.time_since_epoch().count(), (134078118001234567 - 116444736000000000) * 100);
  EXPECT_EQ(info->size, 5u);
  EXPECT_FALSE(info->directory);
  auto folder = Stat(dir_);
  ASSERT_TRUE(folder);
  EXPECT_TRUE(folder->directory);
}

TEST_F(FsWindowsTest, PermissionsMapToTheReadOnlyAttribute) {
  struct Case {
    unsigned mode;
    bool read_only;
  };
  // Modes without the owner write bit, 0400 and 0444, come out read-only; 0600 and 0644 stay
  // writable.
  for (auto c : {Case{0600, false}, Case{0644, false}, Case{0400, true}, Case{0444, true}}) {
    const auto file = dir_ / PathFromUtf8("mode " + std::to_string(c.mode));
    ASSERT_TRUE(WriteFile(file, "x", c.mode));
    const DWORD attributes = ::GetFileAttributesW(file.c_str());
    EXPECT_EQ((attributes & FILE_ATTRIBUTE_READONLY) != 0, c.read_only) << std::oct << c.mode;
    EXPECT_TRUE(RemoveFile(file)) << std::oct << c.mode;  // read-only files can still be removed
    // The attribute query fails after removal, so the file is really gone.
    EXPECT_EQ(::GetFileAttributesW(file.c_str()), INVALID_FILE_ATTRIBUTES);
  }
}

TEST_F(FsWindowsTest, MakeDirsMakesEveryMissingParent) {
  const auto deep = dir_ / PathFromUtf8("état") / PathFromUtf8("日本 語") / PathFromUtf8("vesk-node");
  ASSERT_TRUE(MakeDirs(deep, 0700));
  EXPECT_TRUE(std::filesystem::is_directory(deep));
  EXPECT_TRUE(MakeDirs(deep, 0700));  // already there

  const auto file = dir_ / PathFromUtf8("a file");
  ASSERT_TRUE(WriteFile(file, "x", 0600));
  auto blocked = MakeDirs(file / "sub", 0700);
  ASSERT_FALSE(blocked);
  // A file in the way gives this exact message, which names the file rather than the subfolder.
  EXPECT_EQ(blocked.error().message(), "mkdir " + PathToUtf8(file) + ": not a directory");
}

// A state folder on another drive letter than the program, the temporary folder and the current
// folder: the drive is this test's own mapping of a folder.
TEST_F(FsWindowsTest, WorksOnAnotherDriveLetter) {
  wchar_t letter = 0;
  const DWORD used = ::GetLogicalDrives();
  // Searches Q through Y for an unused letter; bit n of GetLogicalDrives stands for letter 'A'
  // plus n.
  for (wchar_t c = L'Q'; c <= L'Y' && letter == 0; ++c) {
    if (!(used & (1u << (c - L'A')))) letter = c;
  }
  ASSERT_NE(letter, 0) << "no free drive letter";
  const std::wstring drive = {letter, L':'};
  // Maps the free letter to this test's folder. The Unmap guard below removes exactly this mapping
  // at scope exit, including after a skip.
  ASSERT_TRUE(::DefineDosDeviceW(0, drive.c_str(), dir_.c_str())) << win::SystemMessage(::GetLastError());
  struct Unmap {
    std::wstring drive, target;
    ~Unmap() {
      ::DefineDosDeviceW(DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE, drive.c_str(), target.c_str());
    }
  } unmap{drive, dir_.wstring()};
  // If the new drive's root cannot be seen, the mapping did not take effect and the test is
  // skipped.
  if (::GetFileAttributesW((drive + L"\\").c_str()) == INVALID_FILE_ATTRIBUTES) {
    GTEST_SKIP() << "this system does not map drive letters with DefineDosDevice (Wine); "
                    "the end-to-end checks use a drive of their own";
  }

  const auto state = std::filesystem::path(drive + L"\\") / PathFromUtf8("Vesk state ö") / "vesk-node";
  ASSERT_TRUE(MakeDirs(state, 0700));
  ASSERT_TRUE(WriteFile(state / "node.json.tmp", "{}\n", 0600));
  ASSERT_TRUE(Rename(state / "node.json.tmp", state / "node.json"));
  EXPECT_EQ(read(state / "node.json"), "{}\n");
  // The file saved through the drive letter must appear in the mapped folder.
  EXPECT_EQ(read(dir_ / PathFromUtf8("Vesk state ö") / "vesk-node" / "node.json"), "{}\n");

  const auto missing_drive = std::filesystem::path(L"B:\\") / "vesk-node";
  // Bit 1 is B:; MakeDirs is expected to fail there only when no B: drive exists.
  if (!(used & (1u << 1))) {
    EXPECT_FALSE(MakeDirs(missing_drive, 0700));
  }
}

// The lock belongs to the open handle: another handle in the same process cannot take it while
// the FileLock lives, and can once it is gone.
TEST_F(FsWindowsTest, FileLockExcludesOtherHandles) {
  const auto path = dir_ / PathFromUtf8("tls lock ü");
  // Opens a second handle on the same file and tries an exclusive lock over the whole range
  // without waiting. It returns whether that lock was taken, and closing the handle releases it
  // again.
  auto tryLock = [&] {
    Handle other(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               0, nullptr));
    EXPECT_TRUE(other);
    OVERLAPPED at{};
    return ::LockFileEx(other.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                        MAXDWORD, &at) != 0;
  };
  {
    auto lock = FileLock::Acquire(path);
    ASSERT_TRUE(lock) << lock.error().message();
    EXPECT_FALSE(tryLock());
    FileLock moved = std::move(*lock);
    // After the move, the new object still holds the lock.
    EXPECT_FALSE(tryLock());
  }
  // Leaving the block destroys the holder, so another handle can now take the lock.
  EXPECT_TRUE(tryLock());
  EXPECT_TRUE(std::filesystem::exists(path));  // never removed

  auto blocked = FileLock::Acquire(dir_ / "no such dir" / "lock");
  ASSERT_FALSE(blocked);
  // A lock in a missing folder fails when the file is opened.
  EXPECT_EQ(blocked.error().message().rfind("open ", 0), 0u) << blocked.error().message();
}

TEST(HostWindows, ConfigDirIsAppData) {
  wchar_t saved[32768];
  // Saves APPDATA so the guard can put it back; a zero length restores it as unset.
  const DWORD saved_size = ::GetEnvironmentVariableW(L"APPDATA", saved, 32768);
  struct Restore {
    const wchar_t* value;
    ~Restore() { ::SetEnvironmentVariableW(L"APPDATA", value); }
  } restore{saved_size > 0 ? saved : nullptr};

  ASSERT_TRUE(::SetEnvironmentVariableW(L"APPDATA", L"D:\\Profiles\\Zoë\\Roaming"));
  auto dir = UserConfigDir();
  ASSERT_TRUE(dir) << dir.error().message();
  // The non-ASCII value comes back unchanged as a wide path.
  EXPECT_EQ(dir->wstring(), L"D:\\Profiles\\Zo\u00eb\\Roaming");
  ASSERT_TRUE(::SetEnvironmentVariableW(L"APPDATA", L""));
  // An empty APPDATA is treated the same as an unset one.
  EXPECT_EQ(UserConfigDir().error().message(), "%AppData% is not defined");
  ASSERT_TRUE(::SetEnvironmentVariableW(L"APPDATA", nullptr));
  EXPECT_EQ(UserConfigDir().error().message(), "%AppData% is not defined");
}

TEST(HostWindows, HostnameIsTheComputerName) {
  auto name = Hostname();
  ASSERT_TRUE(name) << name.error().message();
  EXPECT_FALSE(name->empty());
}

}  // namespace
}  // namespace vesk::platform
