// A stand-in for the `ollama` program. Started as `fake_ollama serve` (or under the name `ollama`),
// it serves the engine API at OLLAMA_HOST (default 127.0.0.1:11434) with the test support's fake
// engine. Its behaviour is chosen by environment variables:
//
//   FAKE_OLLAMA_MODE        serve (default) | exit (exit at once) | hang (never listen)
//   FAKE_OLLAMA_EXIT        exit status for mode exit, and for FAKE_OLLAMA_LIFETIME_MS (default 1)
//   FAKE_OLLAMA_READY_AFTER_MS  wait this long before listening
//   FAKE_OLLAMA_LIFETIME_MS serve this long, then exit with FAKE_OLLAMA_EXIT
//   FAKE_OLLAMA_PRINT       text written to standard output and standard error at start
//   FAKE_OLLAMA_RECORD      file to which one line is appended at start: pid, arguments, the
//                           OLLAMA_HOST entries seen, and the pid of the child of FAKE_OLLAMA_CHILD
//   FAKE_OLLAMA_CHILD       1: start a child process that only waits (to see it killed with its group)
//   FAKE_OLLAMA_VERSION     the version text answered at /api/version
//   FAKE_OLLAMA_CHAT_LINES  content lines per /api/chat answer before the done line; 0 = endless
//   FAKE_OLLAMA_CHAT_INTERVAL_MS  pause before each line
//   FAKE_OLLAMA_CONTENT     the content of each line (default "tok")
//
// As the fast engine of the chat benchmarks each NDJSON line is one chunk written with one send().

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "support/fake_engine.h"

extern char** environ;

namespace {

std::string env(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v != nullptr ? v : fallback;
}

long envNumber(const char* name, long fallback) {
  std::string v = env(name);
  return v.empty() ? fallback : std::strtol(v.c_str(), nullptr, 10);
}

[[noreturn]] void waitForever() {
  while (true) pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::strcmp(argv[1], "serve") != 0) {
    std::fprintf(stderr, "usage: ollama serve\n");
    return 2;
  }
  const std::string mode = env("FAKE_OLLAMA_MODE", "serve");
  const int exit_status = static_cast<int>(envNumber("FAKE_OLLAMA_EXIT", 1));

  pid_t child = 0;
  if (env("FAKE_OLLAMA_CHILD") == "1") {
    child = fork();
    if (child == 0) waitForever();
  }
  if (std::string record = env("FAKE_OLLAMA_RECORD"); !record.empty()) {
    // Appended through a whole-file replacement, so that a reader never sees half a line.
    std::string previous;
    {
      std::ifstream in(record);
      previous.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const std::string staging = record + ".tmp";
    {
      std::ofstream out(staging, std::ios::trunc);
      out << previous << "pid=" << getpid() << " child=" << child << " args=";
      for (int i = 1; i < argc; ++i) out << (i > 1 ? "," : "") << argv[i];
      out << " hosts=";
      int count = 0;
      for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "OLLAMA_HOST=", 12) == 0) out << (count++ > 0 ? "," : "") << (*e + 12);
      }
      out << "\n";
    }
    std::rename(staging.c_str(), record.c_str());
  }
  if (std::string text = env("FAKE_OLLAMA_PRINT"); !text.empty()) {
    std::fprintf(stdout, "%s\n", text.c_str());
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(nullptr);
  }
  if (mode == "exit") return exit_status;
  if (mode == "hang") waitForever();

  if (long ms = envNumber("FAKE_OLLAMA_READY_AFTER_MS", 0); ms > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }

  std::string host_port = env("OLLAMA_HOST", "127.0.0.1:11434");
  std::string host = host_port, port = "11434";
  if (auto colon = host_port.rfind(':'); colon != std::string::npos) {
    host = host_port.substr(0, colon);
    port = host_port.substr(colon + 1);
  }
  if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);

  boost::asio::io_context io;
  vesk::test::FakeEngine engine(io.get_executor(), host, static_cast<std::uint16_t>(std::stoi(port)));
  if (std::string version = env("FAKE_OLLAMA_VERSION"); !version.empty()) engine.SetVersion(version);

  const long lines = envNumber("FAKE_OLLAMA_CHAT_LINES", 2);
  const auto interval = std::chrono::milliseconds(envNumber("FAKE_OLLAMA_CHAT_INTERVAL_MS", 0));
  const std::string token_line = vesk::test::FakeEngine::ContentLine(env("FAKE_OLLAMA_CONTENT", "tok"));
  const std::string done_line = vesk::test::FakeEngine::DoneLine(10, lines, 1000000000, 1500000000);
  engine.Handle("POST", "/api/chat", [=](const vesk::test::FakeEngine::Request&) {
    vesk::test::FakeEngine::Reply reply;
    reply.content_type = "application/x-ndjson";
    reply.generate = [=](std::size_t i) -> std::optional<vesk::test::FakeEngine::Piece> {
      if (lines == 0 || i < static_cast<std::size_t>(lines)) return vesk::test::FakeEngine::Piece{token_line, interval};
      if (i == static_cast<std::size_t>(lines)) return vesk::test::FakeEngine::Piece{done_line, interval};
      return std::nullopt;
    };
    return reply;
  });

  boost::asio::steady_timer lifetime(io);
  if (long ms = envNumber("FAKE_OLLAMA_LIFETIME_MS", 0); ms > 0) {
    lifetime.expires_after(std::chrono::milliseconds(ms));
    lifetime.async_wait([exit_status](boost::system::error_code) { std::_Exit(exit_status); });
  }
  signal(SIGPIPE, SIG_IGN);
  io.run();
  return 0;
}
