#include "platform/spawn_windows.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "child_windows.h"
#include "platform/env.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/program.h"

namespace vesk::platform::win {
namespace {

using test::kChildFilter;

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(PathFromUtf8(path), std::ios::binary) << text;
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(SpawnHelper, Child) {
  const auto mode = Getenv("VESK_SPAWN_HELPER");
  if (!mode) GTEST_SKIP() << "only runs as the child of the other tests";
  const std::string out = Getenv("VESK_SPAWN_OUT").value_or("");
  if (*mode == "args") {
    // Every argument after the filter, each on its own line.
    auto args = ProgramArgs(0, nullptr);
    std::string text;
    for (size_t i = 1; i < args.size(); ++i) text += args[i] + "\n";
    writeFile(out, text);
  } else if (*mode == "env") {
    std::string text;
    for (const auto& entry : CurrentEnvironment()) {
      if (entry.rfind("VESK_DUP=", 0) == 0 || entry.rfind("vesk_dup=", 0) == 0) text += entry + "\n";
    }
    writeFile(out, text);
  } else if (*mode == "wait") {
    // Runs until its standard input ends (or ten minutes pass, so nothing lingers for ever).
    char buffer[16];
    DWORD n = 0;
    for (int i = 0; i < 600; ++i) {
      if (!::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof(buffer), &n, nullptr) || n == 0) break;
    }
  } else if (*mode == "print") {
    // Writes to both standard streams and ends with the status given in VESK_SPAWN_EXIT.
    const std::string text = "out ünï\n";
    DWORD n = 0;
    ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
    ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), "err\n", 4, &n, nullptr);
    std::exit(std::atoi(Getenv("VESK_SPAWN_EXIT").value_or("0").c_str()));
  } else if (*mode == "detach") {
    // Starts a detached lingering child and reports its id.
    auto self = ExecutablePath();
    ASSERT_TRUE(self);
    boost::asio::io_context io;
    ProcessOptions options;
    options.program = *self;
    options.args = {kChildFilter};
    options.env = {{"VESK_SPAWN_HELPER", "linger"}};
    options.detached = true;
    auto child = Process::Start(io.get_executor(), options);
    ASSERT_TRUE(child) << child.error().message();
    writeFile(out, std::to_string(child->Id()));
    child->Release();
  } else if (*mode == "hold") {
    // Holds VESK_SPAWN_OUT open the way an editor or a virus scanner might (sharing reading and
    // writing, not deletion), announces that with a file NAME.held, and lingers until killed.
    const std::wstring path = PathFromUtf8(out).wstring();
    Handle held(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(held) << SystemMessage(::GetLastError());
    writeFile(out + ".held", "");
    ::Sleep(600'000);
  } else if (*mode == "linger") {
    ::Sleep(600'000);  // until killed; ten minutes at most
  } else if (*mode == "grandchild") {
    // Starts a lingering child of its own and reports its id; then waits for it, or with
    // VESK_SPAWN_EXIT set ends at once with that status, leaving it behind.
    auto self = ExecutablePath();
    ASSERT_TRUE(self);
    SpawnOptions options;
    options.program = *self;
    options.args = {kChildFilter};
    options.env = MergeEnvironment(CurrentEnvironment(), {"VESK_SPAWN_HELPER=linger"});
    auto child = Spawn(options);
    ASSERT_TRUE(child) << child.error().message();
    writeFile(out, std::to_string(child->pid));
    if (auto code = Getenv("VESK_SPAWN_EXIT")) std::exit(std::atoi(code->c_str()));
    ::WaitForSingleObject(child->process.get(), 600'000);
  }
}

class SpawnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto self = ExecutablePath();
    ASSERT_TRUE(self) << self.error().message();
    self_ = *self;
    out_ = std::filesystem::temp_directory_path() /
           PathFromUtf8("vesk spawn ünï " + std::to_string(CurrentProcessId()) + " " +
                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove(out_, ec);
  }

  // Runs the helper in the given mode to its end, within a minute, and returns its exit code.
  DWORD runHelper(const std::string& mode, std::vector<std::string> args = {},
                  std::vector<std::string> env_overrides = {}) {
    SpawnOptions options;
    options.program = self_;
    options.args = {kChildFilter};
    options.args.insert(options.args.end(), args.begin(), args.end());
    env_overrides.push_back("VESK_SPAWN_HELPER=" + mode);
    env_overrides.push_back("VESK_SPAWN_OUT=" + PathToUtf8(out_));
    options.env = MergeEnvironment(CurrentEnvironment(), env_overrides);
    options.creation_flags = CREATE_NO_WINDOW;
    options.hide_window = true;
    auto child = Spawn(options);
    EXPECT_TRUE(child) << child.error().message();
    if (!child) return 255;
    EXPECT_EQ(::WaitForSingleObject(child->process.get(), 60'000), WAIT_OBJECT_0);
    DWORD code = 255;
    ::GetExitCodeProcess(child->process.get(), &code);
    return code;
  }

  std::filesystem::path self_;
  std::filesystem::path out_;
};

TEST(QuoteArg, FollowsTheCommandLineRules) {
  struct Case {
    const wchar_t* arg;
    const wchar_t* want;
  };
  const Case cases[] = {
      {L"", L"\"\""},
      {L"serve", L"serve"},
      {L"C:\\Program Files\\x", L"\"C:\\Program Files\\x\""},
      {L"C:\\dir\\", L"C:\\dir\\"},
      {L"C:\\my dir\\", L"\"C:\\my dir\\\\\""},
      {L"say \"hi\"", L"\"say \\\"hi\\\"\""},
      {L"a\\\"b", L"a\\\\\\\"b"},
      {L"tab\there", L"\"tab\there\""},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteArg(c.arg), c.want) << Narrow(c.arg);
}

// What the child reads back from its own command line is exactly what was given, whatever the
// characters: blanks, quotes, trailing backslashes, empty arguments, non-ASCII text.
TEST_F(SpawnTest, ArgumentsArriveUnchanged) {
  const std::vector<std::string> args = {
      "serve",
      "",
      "two words",
      "C:\\Users\\Zoë\\state dir\\",
      "say \"hi\"",
      "a\\\\\"b",
      "\\\\server\\share",
      "日本語",
      "--dir=D:\\état",
      "tab\there",
      "-v",
  };
  ASSERT_EQ(runHelper("args", args), 0u);
  std::string want;
  for (const auto& a : args) want += a + "\n";
  EXPECT_EQ(readFile(out_), want);
}

// An override replaces the inherited entry of the same name, whatever its case: a child that saw
// both would take the first one.
TEST_F(SpawnTest, EnvironmentOverrideReplacesTheInheritedEntry) {
  ASSERT_TRUE(::SetEnvironmentVariableW(L"VESK_DUP", L"inherited"));
  ASSERT_EQ(runHelper("env", {}, {"vesk_dup=127.0.0.1:11500"}), 0u);
  ::SetEnvironmentVariableW(L"VESK_DUP", nullptr);
  EXPECT_EQ(readFile(out_), "vesk_dup=127.0.0.1:11500\n");
}

TEST(MergeEnvironment, LaterEntriesReplaceEarlierOnesOfTheSameName) {
  const std::vector<std::string> base = {"=C:=C:\\work", "Path=C:\\Windows", "OLLAMA_HOST=0.0.0.0", "HOME=x"};
  const auto merged = MergeEnvironment(base, {"OLLAMA_HOST=127.0.0.1:11434", "PATH=C:\\bin", "NEW=1"});
  const std::vector<std::string> want = {"=C:=C:\\work", "PATH=C:\\bin", "OLLAMA_HOST=127.0.0.1:11434",
                                         "HOME=x", "NEW=1"};
  EXPECT_EQ(merged, want);
}

TEST_F(SpawnTest, MissingProgramIsNotFound) {
  SpawnOptions options;
  options.program = self_.parent_path() / PathFromUtf8("no such program ü.exe");
  auto child = Spawn(options);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().kind(), ErrorKind::kNotFound) << child.error().message();
  EXPECT_EQ(child.error().message().rfind("start " + PathToUtf8(options.program) + ": ", 0), 0u)
      << child.error().message();
}

// Process liveness must not trust OpenProcess alone: it succeeds for an ended process while a
// handle to it is open, as this test's own handle is.
TEST_F(SpawnTest, EndedChildIsNotRunningWhileItsHandleIsOpen) {
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, FALSE};
  HANDLE read_end = nullptr, write_end = nullptr;
  ASSERT_TRUE(::CreatePipe(&read_end, &write_end, &sa, 0));
  Handle r(read_end), w(write_end);
  SpawnOptions options;
  options.program = self_;
  options.args = {kChildFilter};
  options.env = MergeEnvironment(CurrentEnvironment(), {"VESK_SPAWN_HELPER=wait"});
  options.std_in = r.get();
  auto child = Spawn(options);
  ASSERT_TRUE(child) << child.error().message();
  r.reset();
  EXPECT_TRUE(ProcessRunning(child->pid));
  w.reset();  // end of input: the child ends
  ASSERT_EQ(::WaitForSingleObject(child->process.get(), 60'000), WAIT_OBJECT_0);
  EXPECT_FALSE(ProcessRunning(child->pid));
}

// Only the three standard handles reach the child. An inherited write end of some other pipe would
// keep that pipe open while the child runs, and a reader waiting for its end would hang.
TEST_F(SpawnTest, OtherInheritableHandlesStayBehind) {
  SECURITY_ATTRIBUTES inheritable{sizeof(inheritable), nullptr, TRUE};
  HANDLE other_read = nullptr, other_write = nullptr;
  ASSERT_TRUE(::CreatePipe(&other_read, &other_write, &inheritable, 0));
  Handle other_r(other_read), other_w(other_write);
  SECURITY_ATTRIBUTES plain{sizeof(plain), nullptr, FALSE};
  HANDLE read_end = nullptr, write_end = nullptr;
  ASSERT_TRUE(::CreatePipe(&read_end, &write_end, &plain, 0));
  Handle r(read_end), w(write_end);

  SpawnOptions options;
  options.program = self_;
  options.args = {kChildFilter};
  options.env = MergeEnvironment(CurrentEnvironment(), {"VESK_SPAWN_HELPER=wait"});
  options.std_in = r.get();
  auto child = Spawn(options);
  ASSERT_TRUE(child) << child.error().message();

  other_w.reset();  // with the child still running, this was the last write end
  DWORD available = 0;
  EXPECT_FALSE(::PeekNamedPipe(other_r.get(), nullptr, 0, nullptr, &available, nullptr));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
  w.reset();
  EXPECT_EQ(::WaitForSingleObject(child->process.get(), 60'000), WAIT_OBJECT_0);
}

// A child in its own job takes what it started with it when it is killed.
TEST_F(SpawnTest, KillingTheJobEndsTheGrandchildToo) {
  SpawnOptions options;
  options.program = self_;
  options.args = {kChildFilter};
  options.env = MergeEnvironment(CurrentEnvironment(),
                                 {"VESK_SPAWN_HELPER=grandchild", "VESK_SPAWN_OUT=" + PathToUtf8(out_)});
  options.own_job = true;
  auto child = Spawn(options);
  ASSERT_TRUE(child) << child.error().message();
  ASSERT_TRUE(child->job);

  DWORD grandchild = 0;
  for (int i = 0; i < 600 && grandchild == 0; ++i) {  // up to a minute for it to start
    std::istringstream(readFile(out_)) >> grandchild;
    if (grandchild == 0) ::Sleep(100);
  }
  ASSERT_NE(grandchild, 0u);
  Handle watched(::OpenProcess(SYNCHRONIZE, FALSE, grandchild));
  ASSERT_TRUE(watched);
  ASSERT_TRUE(::TerminateJobObject(child->job.get(), 1));
  EXPECT_EQ(::WaitForSingleObject(child->process.get(), 60'000), WAIT_OBJECT_0);
  EXPECT_EQ(::WaitForSingleObject(watched.get(), 60'000), WAIT_OBJECT_0);
  EXPECT_FALSE(ProcessRunning(grandchild));
}

}  // namespace
}  // namespace vesk::platform::win
