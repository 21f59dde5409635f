/*
 * Tests the engine Supervisor end to end. Each test builds one through the fixture's make(), which
 * installs a captured logger, a short probe interval, a RecordingSleeper in place of real waiting,
 * and a finder that returns nothing, then drives Run() on a single io_context with RunCo. The
 * engine is either an in-process FakeEngine that already answers, or the fake program at
 * VESK_FAKE_OLLAMA. That program is steered by environment variables it inherits and writes what
 * it saw to a record file. Run ends when the sleeper answers false at its limit, or when a
 * TaskGroup cancels it. The last tests check hostPort, findOllamaIn and Backoff directly.
 */
#include "engine/supervisor.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/fake_engine.h"
#include "support/log_capture.h"
#include "support/run_co.h"

namespace vesk::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeEngine;
using test::RunCo;

// Path of the fake engine program, fixed at build time through the VESK_FAKE_OLLAMA macro.
const char* const kFakeOllama = VESK_FAKE_OLLAMA;

// Creates a fresh, uniquely named directory under the system temp directory and removes it with
// everything inside when destroyed.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the trailing XXXXXX in place, so the pattern must be a writable buffer
    // ending in exactly those six characters.
    std::string pattern = (fs::temp_directory_path() / "vesk-engine-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing if removal fails.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Sets an environment variable for one test (the started engine inherits it).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The previous value is kept so the destructor can restore it; a variable that was unset
    // before is unset again rather than left empty.
    if (const char* old = std::getenv(name)) old_ = old;
    // The third argument 1 overwrites any existing value.
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Binding port 0 lets the kernel choose a free loopback port. The acceptor closes on return, so
// nothing listens there and probes of that address fail until a started engine takes it.
std::uint16_t freePort() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// Reads the whole file; a missing file gives an empty string because the stream yields no
// characters.
std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The value of `key=` in the fake program's record line.
std::string recorded(const std::string& record, const std::string& key) {
  // Example: for "pid=42 child=43\n" and key "child", the match is at 7, the value starts at 13
  // and runs to the newline at 15, giving "43".
  auto at = record.find(key + "=");
  if (at == std::string::npos) return {};
  at += key.size() + 1;
  // If no space or newline follows the value, find_first_of returns npos and the substring runs to
  // the end.
  return record.substr(at, record.find_first_of(" \n", at) - at);
}

// A killed process may linger as a zombie until its parent collects it; either way it is gone.
bool processGone(pid_t pid) {
  // Polls 300 times at 10 ms, about three seconds, before giving up.
  for (int i = 0; i < 300; ++i) {
    // Signal 0 only checks that the process exists; ESRCH means there is no such process at all.
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    // The command name in /proc/PID/stat sits in parentheses and may contain spaces or parentheses
    // itself, so the last ')' is used. The state letter follows after one space, so "123 (fake) Z
    // ..." gives 'Z'.
    auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Records the supervisor's pauses instead of waiting; says "stop" at the `limit`-th one.
struct RecordingSleeper {
  // Every duration the supervisor asked to wait, in order.
  std::vector<Duration> pauses;
  // The pause count at which the bound function answers false; with the default 1, the first pause
  // already stops.
  std::size_t limit = 1;
  // Optional hook called with the new pause count after each pause is recorded, before the answer
  // is returned; tests use it to change the engine between probes.
  std::function<void(std::size_t)> on_pause;

  // The lambda captures this, so the RecordingSleeper must outlive the supervisor holding it; as a
  // fixture member it does.
  std::function<asio::awaitable<bool>(Duration)> Bind() {
    return [this](Duration d) -> asio::awaitable<bool> {
      pauses.push_back(d);
      if (on_pause) on_pause(pauses.size());
      // Keeps going while fewer than limit pauses have been seen; with limit 3 the answers are
      // true, true, false.
      co_return pauses.size() < limit;
    };
  }
};

class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    capture = std::make_shared<test::LogCapture>();
    timing.probe_interval = 20ms;
  }

  std::unique_ptr<Supervisor> make(Ollama& ollama) {
    // Every captured line carries component=engine, which the exact log comparisons below rely on.
    auto s = std::make_unique<Supervisor>(ollama, test::CaptureLogger(capture).With("component", std::string("engine")));
    s->timing = timing;
    s->sleep = sleeper.Bind();
    // An empty path from the finder means there is no program to start unless a test sets binary
    // itself.
    s->find = [] { return std::string(); };
    return s;
  }

  // Captured log lines whose message matches msg.
  std::vector<std::string> logged(std::string_view msg) { return capture->Matching(msg); }

  asio::io_context io;
  std::shared_ptr<test::LogCapture> capture;
  SupervisorTiming timing;
  RecordingSleeper sleeper;
  // Each test gets its own temporary directory, removed afterwards.
  TempDir dir;
};

TEST_F(SupervisorTest, WatchesAnEngineThatAlreadyAnswers) {
  FakeEngine engine(io.get_executor());
  Ollama ollama(engine.URL());
  auto supervisor = make(ollama);
  // The version changes during the second pause, so the next probe sees 1.1 and the fourth pause
  // ends Run.
  sleeper.limit = 4;
  sleeper.on_pause = [&](std::size_t n) {
    if (n == 2) engine.SetVersion("1.1");
  };
  RunCo(io, supervisor->Run());

  EXPECT_EQ(supervisor->Status(), (Status{true, "1.1", false, ""}));
  // While the engine answers, every pause is a flat 10 s with no backoff.
  EXPECT_EQ(sleeper.pauses, std::vector<Duration>(4, 10s));
  // Same version again is not logged; a new version is.
  EXPECT_EQ(capture->Untimed(), (std::vector<std::string>{
                                    "level=INFO msg=\"engine ready\" component=engine version=0.9.0-fake managed=false\n",
                                    "level=INFO msg=\"engine ready\" component=engine version=1.1 managed=false\n"}));
  // An engine that already answers is only watched, never started.
  EXPECT_TRUE(logged("starting engine").empty());
}

TEST_F(SupervisorTest, BacksOffWhenNoProgramIsFound) {
  // Nothing listens on the freed port and no program is found, so every attempt fails the same
  // way.
  Ollama ollama("http://127.0.0.1:" + std::to_string(freePort()));
  auto supervisor = make(ollama);
  sleeper.limit = 9;
  RunCo(io, supervisor->Run());

  // The delay doubles from 1 s and is capped at 60 s.
  std::vector<Duration> want = {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s};
  EXPECT_EQ(sleeper.pauses, want);
  const std::string error = "ollama not found: install it from https://ollama.com/download";
  EXPECT_EQ(supervisor->Status(), (Status{false, "", false, error}));
  // Nine identical failures are logged as a single warning.
  EXPECT_EQ(capture->Untimed(), std::vector<std::string>{"level=WARN msg=\"engine unavailable\" component=engine "
                                                         "error=\"" + error + "\"\n"});
}

TEST_F(SupervisorTest, ProgramThatExitsAtOnceIsRestartedWithOneEnvironmentEntry) {
  // In this mode the fake program exits at once with the status given in FAKE_OLLAMA_EXIT.
  ScopedEnv mode("FAKE_OLLAMA_MODE", "exit");
  ScopedEnv status("FAKE_OLLAMA_EXIT", "3");
  ScopedEnv record("FAKE_OLLAMA_RECORD", (dir.path() / "record").string());
  // The record's hosts= field must show only the supervisor's value, proving the inherited entry
  // was replaced.
  ScopedEnv inherited("OLLAMA_HOST", "0.0.0.0:1");  // replaced, not duplicated
  // The trailing slash checks that the path part is dropped when the host is derived.
  Ollama ollama("http://127.0.0.1:" + std::to_string(freePort()) + "/");
  auto supervisor = make(ollama);
  supervisor->binary = kFakeOllama;
  sleeper.limit = 3;
  RunCo(io, supervisor->Run());

  // One start per attempt, each followed by one of the three pauses.
  EXPECT_EQ(logged("starting engine").size(), 3u);
  auto unavailable = logged("engine unavailable");
  // Three identical failures still produce only one warning.
  ASSERT_EQ(unavailable.size(), 1u);
  EXPECT_NE(unavailable[0].find("error=\"engine exited during startup: exit status 3\""), std::string::npos);
  EXPECT_EQ(sleeper.pauses, (std::vector<Duration>{1s, 2s, 4s}));

  // The host:port from hostPort must match both what the program received and what the start log
  // names.
  std::string host = *hostPort(ollama.BaseURL());
  std::string lines = readFile(dir.path() / "record");
  EXPECT_EQ(recorded(lines, "args"), "serve");
  EXPECT_EQ(recorded(lines, "hosts"), host);
  auto starting = logged("starting engine")[0];
  EXPECT_NE(starting.find("binary=" + std::string(kFakeOllama) + " host=" + host), std::string::npos) << starting;
}

TEST_F(SupervisorTest, StartsAnEngineAndKillsItWithItsChildrenOnCancellation) {
  // The fake answers only after 100 ms, so the supervisor has to keep probing before it sees
  // ready.
  ScopedEnv ready("FAKE_OLLAMA_READY_AFTER_MS", "100");
  // The fake starts a child of its own; the checks at the end make sure the child dies along with
  // it.
  ScopedEnv child("FAKE_OLLAMA_CHILD", "1");
  ScopedEnv record("FAKE_OLLAMA_RECORD", (dir.path() / "record").string());
  // The fake prints this text to its output, which the supervisor writes to log_path.
  ScopedEnv print("FAKE_OLLAMA_PRINT", "engine says hello");
  Ollama ollama("http://127.0.0.1:" + std::to_string(freePort()));
  auto supervisor = make(ollama);
  supervisor->binary = kFakeOllama;
  supervisor->log_path = (dir.path() / "engine.log").string();

  TaskGroup tasks(io.get_executor());
  tasks.Spawn("engine", supervisor->Run());
  auto body = [&]() -> asio::awaitable<void> {
    // Polls up to 1000 times at 10 ms for readiness, then cancels the running supervisor.
    for (int i = 0; i < 1000 && !supervisor->Status().ok; ++i) co_await SleepFor(10ms);
    // Total cancellation ends Run while the engine is up, and the engine must be killed as a
    // result.
    tasks.Cancel(asio::cancellation_type::total);
    const bool ended = co_await tasks.WaitFor(5s);
    EXPECT_TRUE(ended);
  };
  RunCo(io, body());

  EXPECT_EQ(supervisor->Status(), (Status{true, "0.9.0-fake", true, ""}));
  // Cancellation leaves the status as it was and logs nothing.
  EXPECT_EQ(capture->Untimed().size(), 2u);  // starting, ready; nothing on cancellation
  ASSERT_EQ(logged("engine ready").size(), 1u);
  EXPECT_NE(logged("engine ready")[0].find("version=0.9.0-fake managed=true"), std::string::npos);
  // Becoming ready on the first attempt means no restart pause was ever requested.
  EXPECT_TRUE(sleeper.pauses.empty());

  std::string lines = readFile(dir.path() / "record");
  EXPECT_TRUE(processGone(std::stoi(recorded(lines, "pid"))));
  EXPECT_TRUE(processGone(std::stoi(recorded(lines, "child")))) << "the engine's own child outlived it";

  struct stat st{};
  ASSERT_EQ(::stat((dir.path() / "engine.log").c_str(), &st), 0);
  // The engine log is created readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(readFile(dir.path() / "engine.log"), "engine says hello\nengine says hello\n");
}

TEST_F(SupervisorTest, EngineThatNeverAnswersIsKilledAtTheDeadline) {
  ScopedEnv mode("FAKE_OLLAMA_MODE", "hang");
  ScopedEnv record("FAKE_OLLAMA_RECORD", (dir.path() / "record").string());
  Ollama ollama("http://127.0.0.1:" + std::to_string(freePort()));
  auto supervisor = make(ollama);
  supervisor->binary = kFakeOllama;
  // Time runs out once the program is surely up (it has written its record), however slow the
  // machine is.
  supervisor->now = [record = dir.path() / "record"] {
    return Clock::now() + (fs::exists(record) ? 1h : 0h);
  };
  RunCo(io, supervisor->Run(), 60s);

  EXPECT_EQ(supervisor->Status().error, "engine did not become ready within 60s");
  // The program that never answered is killed when the deadline passes.
  EXPECT_TRUE(processGone(std::stoi(recorded(readFile(dir.path() / "record"), "pid"))));
}

TEST_F(SupervisorTest, ReadyEngineThatEndsIsReportedAndDelayIsNotReset) {
  // The fake answers and then exits with status 4 after 300 ms, once per start.
  ScopedEnv lifetime("FAKE_OLLAMA_LIFETIME_MS", "300");
  ScopedEnv status("FAKE_OLLAMA_EXIT", "4");
  Ollama ollama("http://127.0.0.1:" + std::to_string(freePort()));
  auto supervisor = make(ollama);
  supervisor->binary = kFakeOllama;
  // Two lifetimes: the second restart pause ends Run.
  sleeper.limit = 2;
  RunCo(io, supervisor->Run());

  EXPECT_EQ(supervisor->Status(), (Status{false, "", false, "engine exited: exit status 4"}));
  // The delays are 1 s then 2 s, so becoming ready in between did not reset the backoff.
  EXPECT_EQ(sleeper.pauses, (std::vector<Duration>{1s, 2s}));
  // ready, gone, ready again, gone again: each a change of state.
  EXPECT_EQ(logged("engine ready").size(), 2u);
  EXPECT_EQ(logged("engine unavailable").size(), 2u);
}

TEST_F(SupervisorTest, ProgramThatCannotStart) {
  Ollama ollama("http://127.0.0.1:" + std::to_string(freePort()));
  auto supervisor = make(ollama);
  // A binary path that does not exist makes the start fail at once.
  supervisor->binary = (dir.path() / "missing" / "ollama").string();
  supervisor->log_path = (dir.path() / "no-such-dir" / "engine.log").string();  // ignored
  RunCo(io, supervisor->Run());
  EXPECT_EQ(supervisor->Status().error, "start " + supervisor->binary + ": no such file or directory");
}

TEST_F(SupervisorTest, CancellingDuringARestartDelayEndsRunAtOnce) {
  Ollama ollama("http://127.0.0.1:" + std::to_string(freePort()));
  auto supervisor = make(ollama);
  // Real sleeping is used here, so the one-hour first delay could only end through cancellation.
  supervisor->sleep = [](Duration d) { return SleepFor(d); };
  supervisor->timing.first_delay = 1h;
  TaskGroup tasks(io.get_executor());
  tasks.Spawn("engine", supervisor->Run());
  auto body = [&]() -> asio::awaitable<void> {
    // A reported error means the first attempt failed and Run is inside its one-hour delay.
    for (int i = 0; i < 1000 && supervisor->Status().error.empty(); ++i) co_await SleepFor(10ms);
    tasks.Cancel(asio::cancellation_type::total);
    const bool ended = co_await tasks.WaitFor(5s);
    EXPECT_TRUE(ended);
  };
  RunCo(io, body());
  // The last error is still reported after cancellation.
  EXPECT_FALSE(supervisor->Status().error.empty());
}

// Without a port, 11434 is filled in for both http and https, and IPv6 literals keep their
// brackets.
TEST(HostPort, FromEngineURL) {
  struct Case {
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {"http://127.0.0.1", "127.0.0.1:11434"},
      {"http://127.0.0.1:11434", "127.0.0.1:11434"},
      {"http://localhost:8080/", "localhost:8080"},
      {"https://engine.lan", "engine.lan:11434"},
      {"http://[::1]:9000", "[::1]:9000"},
      {"http://[::1]", "[::1]:11434"},
  };
  for (const auto& c : cases) {
    auto got = hostPort(c.url);
    ASSERT_TRUE(got) << c.url;
    EXPECT_EQ(*got, c.want) << c.url;
  }
  // An unclosed bracket cannot be parsed; the error message starts with the quoted URL.
  auto bad = hostPort("http://[::1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("parse \"http://[::1\": ", 0), 0u) << bad.error().message();
}

// The setup has an executable in bin, a non-executable file in other, and a directory named ollama
// as a candidate. It also has a candidate that does not exist and a plain file as the last
// candidate.
TEST(FindOllama, SearchPathNeverCurrentDirectoryThenCandidates) {
  TempDir dir;
  fs::create_directories(dir.path() / "bin");
  fs::create_directories(dir.path() / "other");
  fs::create_directories(dir.path() / "dir-candidate" / "ollama");
  auto program = dir.path() / "bin" / "ollama";
  std::ofstream(program) << "#!/bin/sh\n";
  fs::permissions(program, fs::perms::owner_all);
  std::ofstream(dir.path() / "other" / "ollama") << "not executable";
  auto installed = dir.path() / "installed-ollama";
  std::ofstream(installed) << "x";

  const std::vector<fs::path> none;
  const std::vector<fs::path> candidates = {dir.path() / "dir-candidate" / "ollama", dir.path() / "absent", installed};
  const std::string bin = (dir.path() / "bin").string();
  const std::string other = (dir.path() / "other").string();
  EXPECT_EQ(findOllamaIn(bin, none), program.string());
  EXPECT_EQ(findOllamaIn(other + ":" + bin, none), program.string()) << "a file that is not executable is skipped";
  // An empty search path finds nothing.
  EXPECT_EQ(findOllamaIn("", none), "");
  // Candidates are tried after the search path, in order. The directory and the missing path are
  // skipped, and the plain file is taken even though it was never made executable.
  EXPECT_EQ(findOllamaIn(other, candidates), installed.string()) << "a directory is not a candidate";

  // Through the current directory only (empty or relative entries): not found.
  auto cwd = fs::current_path();
  // From inside bin, the empty entry and "." would both reach the program through the current
  // directory; they are refused.
  fs::current_path(dir.path() / "bin");
  EXPECT_EQ(findOllamaIn(":.:bin", none), "");
  fs::current_path(dir.path());
  // From the parent, the relative entry "bin" would reach the program; it is refused too.
  EXPECT_EQ(findOllamaIn("bin", none), "");
  // Restores the working directory for the tests that follow.
  fs::current_path(cwd);
}

TEST(Backoff, DoublesToTheCapAndResets) {
  Backoff b;
  std::vector<Duration> seen;
  for (int i = 0; i < 9; ++i) {
    // Current is read before Advance, so the first value seen is the starting delay of 1 s.
    seen.push_back(b.Current());
    b.Advance();
  }
  EXPECT_EQ(seen, (std::vector<Duration>{1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s}));
  // Reset goes back to the starting delay.
  b.Reset();
  EXPECT_EQ(b.Current(), 1s);
}

}  // namespace
}  // namespace vesk::engine
