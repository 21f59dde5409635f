/*
 * Tests the key=value line formatter, the level-filtering Logger and the StreamSink that several
 * threads write to. FormatLine results are compared after the leading time field is stripped,
 * because that field comes from FormatLocalMillis and depends on the local zone. The Logger tests
 * send output to an in-memory sink. They check that lines below the logger's level are dropped,
 * that loggers made with With add their own attributes, and that a default-constructed Logger
 * writes nothing. The stream test writes whole lines from several threads to a temporary file and
 * reads them back to count them.
 */
#include "common/log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <set>
#include <thread>

#include "common/text.h"

namespace vesk::log {
namespace {

using namespace std::chrono_literals;

// One fixed instant lets every expected prefix come from the same FormatLocalMillis call.
const auto kWhen = std::chrono::system_clock::time_point(1'789'000'000'123ms);

// The line without its time field, which FormatLocalMillis owns and is tested with it.
std::string body(const std::string& line) {
  const std::string prefix = "time=" + FormatLocalMillis(kWhen) + " ";
  // A line without the expected prefix fails here, but its tail is still returned so the caller's
  // comparison also runs.
  EXPECT_EQ(line.substr(0, prefix.size()), prefix);
  return line.substr(prefix.size());
}

TEST(FormatLine, QuotesOnlyWhatNeedsIt) {
  struct Case {
    const char* name;
    Attr attr;
    std::string want;
  };
  const Case cases[] = {
      {"bare word", {"name", "studio"}, "name=studio"},
      {"std::string", {"name", std::string("my studio")}, R"(name="my studio")"},
      {"empty", {"name", ""}, R"(name="")"},
      {"equals sign", {"q", "a=b"}, R"(q="a=b")"},
      {"double quote", {"q", "a\"b"}, R"(q="a\"b")"},
      {"lone backslash stays bare", {"path", "C:\\dir"}, R"(path=C:\dir)"},
      {"tab", {"q", "a\tb"}, R"(q="a\tb")"},
      {"DEL", {"q", "a\x7f"}, R"(q="a\x7f")"},
      {"printable non-ASCII stays bare", {"q", "caf\xC3\xA9"}, "q=caf\xC3\xA9"},
      {"no-break space",
       {"q",
        "a\xC2\xA0"
        "b"},
       R"(q="a\u00a0b")"},
      {"ideographic space", {"q", "a\xE3\x80\x80"}, R"(q="a\u3000")"},
      {"invalid UTF-8", {"q", "\xff"}, R"(q="\xff")"},
      {"key with space", {"my key", 1}, R"("my key"=1)"},
      {"negative int", {"n", -42}, "n=-42"},
      {"size_t", {"n", std::size_t{7}}, "n=7"},
      {"bool", {"ok", true}, "ok=true"},
      {"double", {"x", 0.5}, "x=0.5"},
      {"large double", {"x", 1e6}, "x=1e+06"},
      {"duration", {"took", 1300ms}, "took=1.3s"},
      {"micro duration", {"took", 1500ns}, "took=1.5\xC2\xB5s"},
      {"minute duration", {"retry", 5min}, "retry=5m0s"},
      {"error", {"err", Error("engine: boom")}, R"(err="engine: boom")"},
      {"bare error", {"err", Error("refused")}, "err=refused"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(body(FormatLine(kWhen, Level::kInfo, "m", {}, {c.attr})), "level=INFO msg=m " + c.want + "\n")
        << c.name;
  }
}

TEST(FormatLine, OrderAndLevels) {
  std::vector<Attr> own = {{"component", "engine"}, {"via", "gateway"}};
  // Level and msg come first, then the logger's own attributes, then the call's attributes. A
  // message with a space is quoted.
  EXPECT_EQ(body(FormatLine(kWhen, Level::kWarn, "node ready", own, {{"name", "studio"}, {"port", 7443}})),
            R"(level=WARN msg="node ready" component=engine via=gateway name=studio port=7443)"
            "\n");
  EXPECT_EQ(body(FormatLine(kWhen, Level::kInfo, "", {}, {})), "level=INFO msg=\"\"\n");

  struct Case {
    Level level;
    const char* want;
  };
  // Unnamed levels print as the nearest named level at or below them plus the difference. The
  // expectations imply kDebug is -4, kInfo 0 and kError 8: Level{-8} is DEBUG-4 and Level{12} is
  // ERROR+4.
  const Case cases[] = {{Level::kDebug, "DEBUG"}, {Level::kInfo, "INFO"}, {Level::kWarn, "WARN"},
                        {Level::kError, "ERROR"}, {Level{2}, "INFO+2"},   {Level{-8}, "DEBUG-4"},
                        {Level{12}, "ERROR+4"}};
  for (const auto& c : cases) {
    EXPECT_EQ(body(FormatLine(kWhen, c.level, "m", {}, {})), std::string("level=") + c.want + " msg=m\n")
        << c.want;
  }
}

// Collects written lines under a mutex. Lines returns a copy, so the test can read it without
// holding the lock.
class CaptureSink : public Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The part of a written line after the time field.
std::string afterTime(const std::string& line) { return line.substr(line.find(" level=") + 1); }

// Debug is below kInfo and the default Logger has no sink, so only three of the five calls produce
// lines. The plain Warn line shows that With returns a new logger and leaves root without
// attributes.
TEST(Logger, FiltersByLevelAndCarriesOwnAttributes) {
  auto sink = std::make_shared<CaptureSink>();
  Logger root(sink, Level::kInfo);
  Logger engine = root.With("component", "engine");
  Logger api = root.With("component", "api").With("via", "gateway");

  root.Debug("hidden");
  engine.Info("started", {{"pid", 42}});
  api.Error("failed", {{"err", Error("boom")}});
  root.Warn("plain");
  Logger().Error("discarded by the default logger");

  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(afterTime(lines[0]), "level=INFO msg=started component=engine pid=42\n");
  EXPECT_EQ(afterTime(lines[1]), "level=ERROR msg=failed component=api via=gateway err=boom\n");
  EXPECT_EQ(afterTime(lines[2]), "level=WARN msg=plain\n");

  Logger verbose(sink, Level::kDebug);
  EXPECT_TRUE(verbose.Enabled(Level::kDebug));
  EXPECT_FALSE(root.Enabled(Level::kDebug));
  EXPECT_FALSE(Logger().Enabled(Level::kError));
}

// Each thread writes a 300-character line unique to that thread. Interleaved writes would show up
// as extra distinct lines or a wrong count. The 512-byte buffer is longer than any line, so each
// fgets reads one whole line.
TEST(StreamSink, ConcurrentLinesStayWhole) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  auto sink = StreamSink(file);
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  {
    // Leaving this scope joins every jthread, so all writes have finished before the file is
    // rewound.
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&sink, t] {
        const std::string line = "writer=" + std::to_string(t) + " " + std::string(300, 'a' + t) + "\n";
        for (int i = 0; i < kLines; ++i) sink->Write(line);
      });
    }
  }
  std::rewind(file);
  std::set<std::string> distinct;
  int count = 0;
  char buf[512];
  while (std::fgets(buf, sizeof buf, file) != nullptr) {
    distinct.insert(buf);
    ++count;
  }
  std::fclose(file);
  EXPECT_EQ(count, kThreads * kLines);
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads));
}

}  // namespace
}  // namespace vesk::log
