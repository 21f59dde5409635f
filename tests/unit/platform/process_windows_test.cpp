#include <gtest/gtest.h>
#include <windows.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "child_windows.h"
#include "common/async.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/program.h"
#include "platform/spawn_windows.h"
#include "support/run_co.h"

namespace vesk::platform {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using test::kChildFilter;
using vesk::test::RunCo;
using win::Handle;

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Ends a process this test left running on purpose.
void terminate(std::int64_t pid) {
  Handle h(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  if (!h) return;
  ::TerminateProcess(h.get(), 1);
  ::WaitForSingleObject(h.get(), 60'000);
}

// Waits up to a minute for a process to end; true when it did (or was gone already).
bool ends(std::int64_t pid) {
  Handle h(::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  return !h || ::WaitForSingleObject(h.get(), 60'000) == WAIT_OBJECT_0;
}

class ProcessWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto self = ExecutablePath();
    ASSERT_TRUE(self) << self.error().message();
    self_ = *self;
    dir_ = std::filesystem::temp_directory_path() /
           PathFromUtf8("vesk process ü " + std::to_string(CurrentProcessId()) + " " +
                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    out_ = dir_ / "out";
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  ProcessOptions child(const std::string& mode) {
    ProcessOptions options;
    options.program = self_;
    options.args = {kChildFilter};
    options.env = {{"VESK_SPAWN_HELPER", mode}, {"VESK_SPAWN_OUT", PathToUtf8(out_)}};
    return options;
  }

  // What the child wrote to the out file, once it has written it (a minute at most).
  std::string report() {
    for (int i = 0; i < 600; ++i) {
      std::string text = readFile(out_);
      if (!text.empty()) return text;
      ::Sleep(100);
    }
    return {};
  }

  boost::asio::io_context io_;
  std::filesystem::path self_, dir_, out_;
};

// The engine's way: hidden, output appended to a log, extra variables, the exit status.
TEST_F(ProcessWindowsTest, OutputGoesToTheFileAndTheStatusComesBack) {
  const auto log = dir_ / PathFromUtf8("engine ö.log");
  std::ofstream(log, std::ios::binary) << "before\n";
  auto file = OutputFile::OpenAppend(log);
  ASSERT_TRUE(file) << file.error().message();
  auto options = child("print");
  options.env.emplace_back("VESK_SPAWN_EXIT", "3");
  options.std_out = Stdio::To(*file);
  options.std_err = Stdio::To(*file);
  options.hidden = true;
  options.new_group = true;
  auto process = Process::Start(io_.get_executor(), options);
  ASSERT_TRUE(process) << process.error().message();
  EXPECT_GT(process->Id(), 0);
  auto status = RunCo(io_, process->Wait(), std::chrono::seconds(60));
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->code, 3);
  EXPECT_EQ(status->Text(), "exit status 3");
  auto again = RunCo(io_, process->Wait());  // once ended, the same at once
  ASSERT_TRUE(again);
  EXPECT_EQ(again->code, 3);
  *file = OutputFile();
  // The child is a test program too, so its own lines are in the log as well.
  const std::string text = readFile(log);
  EXPECT_EQ(text.rfind("before\n", 0), 0u) << text;
  EXPECT_NE(text.find("out ünï\nerr\n"), std::string::npos) << text;
}

// A wait that loses a race is cancelled and leaves the process running; Kill then ends it.
TEST_F(ProcessWindowsTest, CancelledWaitLeavesItRunningUntilKilled) {
  auto options = child("linger");
  options.new_group = true;
  auto process = Process::Start(io_.get_executor(), options);
  ASSERT_TRUE(process) << process.error().message();

  auto timer_won = RunCo(
      io_,
      [&]() -> boost::asio::awaitable<bool> {
        auto outcome = co_await (process->Wait() || SleepFor(std::chrono::milliseconds(200)));
        co_return outcome.index() == 1;
      }(),
      std::chrono::seconds(30));
  EXPECT_TRUE(timer_won);
  EXPECT_TRUE(ProcessRunning(process->Id()));

  ASSERT_TRUE(process->Kill());
  auto status = RunCo(io_, process->Wait(), std::chrono::seconds(60));
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->Text(), "exit status 1");
  EXPECT_FALSE(ProcessRunning(process->Id()));
  EXPECT_TRUE(process->Kill());  // harmless after the end
}

// With a group, Kill ends what the child started; and a child that ends on its own does not leave
// what it started behind either.
TEST_F(ProcessWindowsTest, GroupEndsWithTheChild) {
  for (bool child_exits : {false, true}) {
    std::filesystem::remove(out_);
    auto options = child("grandchild");
    if (child_exits) options.env.emplace_back("VESK_SPAWN_EXIT", "0");
    options.new_group = true;
    auto process = Process::Start(io_.get_executor(), options);
    ASSERT_TRUE(process) << process.error().message();
    std::int64_t grandchild = 0;
    std::istringstream(report()) >> grandchild;
    ASSERT_GT(grandchild, 0) << child_exits;
    if (!child_exits) {
      ASSERT_TRUE(process->Kill());
    }
    auto status = RunCo(io_, process->Wait(), std::chrono::seconds(60));
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_TRUE(ends(grandchild)) << child_exits;
  }
}

TEST_F(ProcessWindowsTest, ReleasedChildOutlivesItsProcessObject) {
  auto options = child("linger");
  options.new_group = true;
  std::int64_t pid = 0;
  {
    auto process = Process::Start(io_.get_executor(), options);
    ASSERT_TRUE(process) << process.error().message();
    pid = process->Id();
    process->Release();
  }
  EXPECT_TRUE(ProcessRunning(pid));
  terminate(pid);
}

TEST_F(ProcessWindowsTest, DroppedChildIsKilled) {
  std::int64_t pid = 0;
  {
    auto process = Process::Start(io_.get_executor(), child("linger"));
    ASSERT_TRUE(process) << process.error().message();
    pid = process->Id();
  }
  EXPECT_FALSE(ProcessRunning(pid));
}

// A detached start leaves the caller's job where it may; inside a job that forbids that, the first
// try is refused and the second starts it without breaking away, so it stays in that job.
TEST_F(ProcessWindowsTest, DetachedStartFallsBackInsideAJobThatForbidsBreakaway) {
  for (bool parent_in_job : {false, true}) {
    std::filesystem::remove(out_);
    win::SpawnOptions options;
    options.program = self_;
    options.args = {kChildFilter};
    options.env = win::MergeEnvironment(win::CurrentEnvironment(),
                                        {"VESK_SPAWN_HELPER=detach", "VESK_SPAWN_OUT=" + PathToUtf8(out_)});
    options.own_job = parent_in_job;  // a job without JOB_OBJECT_LIMIT_BREAKAWAY_OK
    auto parent = win::Spawn(options);
    ASSERT_TRUE(parent) << parent.error().message();
    ASSERT_EQ(parent_in_job, static_cast<bool>(parent->job));
    ASSERT_EQ(::WaitForSingleObject(parent->process.get(), 60'000), WAIT_OBJECT_0);
    DWORD code = 1;
    ::GetExitCodeProcess(parent->process.get(), &code);
    EXPECT_EQ(code, 0u) << parent_in_job;
    std::int64_t pid = 0;
    std::istringstream(report()) >> pid;
    ASSERT_GT(pid, 0) << parent_in_job;
    EXPECT_TRUE(ProcessRunning(pid)) << "a detached child outlives its parent";
    if (parent_in_job) {
      // Closing the kill-on-close job ends what is still in it: the child, since it stayed.
      parent->job.reset();
      EXPECT_TRUE(ends(pid));
    } else {
      terminate(pid);
    }
  }
}

TEST_F(ProcessWindowsTest, MissingProgramIsNotFound) {
  ProcessOptions options;
  options.program = dir_ / PathFromUtf8("ollama ü.exe");
  auto process = Process::Start(io_.get_executor(), options);
  ASSERT_FALSE(process);
  EXPECT_EQ(process.error().kind(), ErrorKind::kNotFound);
  EXPECT_EQ(process.error().message().rfind("start " + PathToUtf8(options.program) + ": ", 0), 0u)
      << process.error().message();
}

// The search follows the launcher's rules without ever looking in the current folder.
TEST_F(ProcessWindowsTest, LookPathInFollowsTheLauncherRules) {
  const auto a = dir_ / PathFromUtf8("prög a");
  const auto b = dir_ / "b";
  const auto c = dir_ / "c";
  for (const auto& d : {a, b, c}) std::filesystem::create_directories(d);
  std::ofstream(b / "ollama.exe") << "x";
  std::ofstream(c / "ollama.cmd") << "x";
  std::ofstream(c / "tool") << "x";
  std::filesystem::create_directories(a / "ollama.exe");  // a folder is not a program
  std::ofstream(dir_ / "here.exe") << "x";

  const std::string sa = PathToUtf8(a), sb = PathToUtf8(b), sc = PathToUtf8(c);
  struct Case {
    const char* name;
    std::string name_arg, path;
    std::optional<std::filesystem::path> want;
  };
  const Case cases[] = {
      {"skips a folder and finds .exe", "ollama", sa + ";" + sb, b / "ollama.exe"},
      {"quoted entry", "ollama", "\"" + sb + "\"", b / "ollama.exe"},
      {"extensions in PATHEXT order", "ollama", sc + ";" + sb, c / "ollama.cmd"},
      {"name with its extension", "ollama.exe", sc + ";" + sb, b / "ollama.exe"},
      {"no extension from PATHEXT", "tool", sc, std::nullopt},
      {"relative and empty entries are skipped", "here", ";.;" + PathToUtf8(dir_.filename()), std::nullopt},
      {"a path is not searched", "b\\ollama", PathToUtf8(dir_), std::nullopt},
      {"nothing", "ollama", "", std::nullopt},
  };
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  for (const auto& t : cases) {
    EXPECT_EQ(LookPathIn(t.name_arg, t.path), t.want) << t.name;
  }
  std::filesystem::current_path(cwd);
}

TEST(EngineInstallCandidates, LocalAppDataFirstWhenSet) {
  wchar_t saved[32768];
  const DWORD saved_size = ::GetEnvironmentVariableW(L"LOCALAPPDATA", saved, 32768);
  struct Restore {
    const wchar_t* value;
    ~Restore() { ::SetEnvironmentVariableW(L"LOCALAPPDATA", value); }
  } restore{saved_size > 0 ? saved : nullptr};

  ASSERT_TRUE(::SetEnvironmentVariableW(L"LOCALAPPDATA", L"C:\\Users\\Zo\u00eb\\AppData\\Local"));
  std::vector<std::filesystem::path> want = {
      L"C:\\Users\\Zo\u00eb\\AppData\\Local\\Programs\\Ollama\\ollama.exe",
      L"C:\\Program Files\\Ollama\\ollama.exe"};
  EXPECT_EQ(EngineInstallCandidates(), want);
  for (const wchar_t* unset : {L"", static_cast<const wchar_t*>(nullptr)}) {
    ::SetEnvironmentVariableW(L"LOCALAPPDATA", unset);
    EXPECT_EQ(EngineInstallCandidates(),
              std::vector<std::filesystem::path>{L"C:\\Program Files\\Ollama\\ollama.exe"});
  }
}

}  // namespace
}  // namespace vesk::platform
