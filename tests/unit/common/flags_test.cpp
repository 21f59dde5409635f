#include "common/flags.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace vesk {
namespace {

// The serve command's options, as a realistic fixture.
struct ServeOptions {
  std::int64_t port = 0;
  std::string name;
  bool no_bonjour = false;
  bool no_supervise = false;
  bool no_gateway = false;
  bool verbose = false;
  std::string log;

  void Register(FlagSet& fs) {
    fs.Int("port", &port, "LAN port (default from node.json, 7443)");
    fs.String("name", &name, "display name (saved to node.json)");
    fs.Bool("no-bonjour", &no_bonjour, "don't announce on the LAN");
    fs.Bool("no-supervise", &no_supervise, "don't start Ollama; only use an already running one");
    fs.Bool("no-gateway", &no_gateway, "LAN only, even if enrolled");
    fs.Bool("v", &verbose, "debug logging");
    fs.String("log", &log, "append logs to this file instead of stderr");
  }
};

constexpr const char* kServeListing =
    "Usage of serve:\n"
    "  -log string\n"
    "    \tappend logs to this file instead of stderr\n"
    "  -name string\n"
    "    \tdisplay name (saved to node.json)\n"
    "  -no-bonjour\n"
    "    \tdon't announce on the LAN\n"
    "  -no-gateway\n"
    "    \tLAN only, even if enrolled\n"
    "  -no-supervise\n"
    "    \tdon't start Ollama; only use an already running one\n"
    "  -port int\n"
    "    \tLAN port (default from node.json, 7443)\n"
    "  -v\tdebug logging\n";

// Captures what a FlagSet prints.
class Output {
 public:
  Output() : file_(std::tmpfile()) {}
  ~Output() { std::fclose(file_); }
  std::FILE* file() { return file_; }
  std::string Text() {
    std::fflush(file_);
    std::rewind(file_);
    std::string text;
    char buf[256];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) text.append(buf, n);
    return text;
  }

 private:
  std::FILE* file_;
};

struct Run {
  FlagSet::Outcome outcome;
  std::string printed;
  std::vector<std::string> rest;
};

Run parseServe(ServeOptions& o, std::vector<std::string> args) {
  FlagSet fs("serve");
  o.Register(fs);
  Output out;
  fs.SetOutput(out.file());
  auto outcome = fs.Parse(args);
  return {outcome, out.Text(), fs.Args()};
}

TEST(FlagSet, ParsesValuesInEveryForm) {
  ServeOptions o;
  auto run = parseServe(o, {"-port", "8080", "--name=my studio", "-v", "--no-bonjour=true", "--log", "x.log",
                            "-no-gateway=false", "extra", "-no-supervise"});
  EXPECT_EQ(run.outcome, FlagSet::Outcome::kOk);
  EXPECT_EQ(run.printed, "");
  EXPECT_EQ(o.port, 8080);
  EXPECT_EQ(o.name, "my studio");
  EXPECT_TRUE(o.verbose);
  EXPECT_TRUE(o.no_bonjour);
  EXPECT_FALSE(o.no_gateway);
  EXPECT_FALSE(o.no_supervise);  // after the first non-option, nothing is an option
  EXPECT_EQ(o.log, "x.log");
  EXPECT_EQ(run.rest, (std::vector<std::string>{"extra", "-no-supervise"}));
}

TEST(FlagSet, WhereOptionsEnd) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {"nothing", {}, {}},
      {"double dash is consumed", {"-v", "--", "-port", "1"}, {"-port", "1"}},
      {"only the first double dash", {"--", "--"}, {"--"}},
      {"lone dash is an argument", {"-", "-v"}, {"-", "-v"}},
      {"switch does not take the next argument", {"-v", "false"}, {"false"}},
      {"value may look like an option", {"-name", "-v"}, {}},
      {"empty value after equals", {"-name=", "x"}, {"x"}},
  };
  for (const auto& c : cases) {
    ServeOptions o;
    auto run = parseServe(o, c.args);
    EXPECT_EQ(run.outcome, FlagSet::Outcome::kOk) << c.name;
    EXPECT_EQ(run.rest, c.rest) << c.name;
  }
  ServeOptions o;
  parseServe(o, {"-name", "-v"});
  EXPECT_EQ(o.name, "-v");
  EXPECT_FALSE(o.verbose);
}

TEST(FlagSet, IntegersTakeTheirBaseFromThePrefix) {
  struct Case {
    const char* in;
    std::int64_t want;
  };
  const Case ok[] = {{"0", 0},
                     {"+7", 7},
                     {"-12", -12},
                     {"0x1F", 31},
                     {"0X1f", 31},
                     {"0o17", 15},
                     {"017", 15},
                     {"0b101", 5},
                     {"1_000", 1000},
                     {"0x_1f", 31},
                     {"0_7", 7},
                     {"-9223372036854775808", INT64_MIN},
                     {"9223372036854775807", INT64_MAX}};
  for (const auto& c : ok) {
    ServeOptions o;
    auto run = parseServe(o, {"-port", c.in});
    EXPECT_EQ(run.outcome, FlagSet::Outcome::kOk) << c.in << ": " << run.printed;
    EXPECT_EQ(o.port, c.want) << c.in;
  }
  struct Bad {
    const char* in;
    const char* reason;
  };
  const Bad bad[] = {{"", "parse error"},
                     {"abc", "parse error"},
                     {"12a", "parse error"},
                     {"0x", "parse error"},
                     {"08", "parse error"},
                     {"-", "parse error"},
                     {"1__0", "parse error"},
                     {"_1", "parse error"},
                     {"1_", "parse error"},
                     {" 1", "parse error"},
                     {"9223372036854775808", "value out of range"},
                     {"-9223372036854775809", "value out of range"},
                     {"0x8000000000000000", "value out of range"}};
  for (const auto& c : bad) {
    ServeOptions o;
    auto run = parseServe(o, {"-port", c.in});
    EXPECT_EQ(run.outcome, FlagSet::Outcome::kError) << c.in;
    EXPECT_EQ(run.printed, "invalid value \"" + std::string(c.in) + "\" for flag -port: " + c.reason + "\n" +
                               kServeListing)
        << c.in;
    EXPECT_EQ(o.port, 0) << "a bad value changes nothing: " << c.in;
  }
}

TEST(FlagSet, ErrorsPrintTheMessageThenTheListing) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--dir", "/tmp"}, "flag provided but not defined: -dir"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"-v", "--log"}, "flag needs an argument: -log"},
      {{"-v=maybe"}, "invalid boolean value \"maybe\" for -v: parse error"},
      {{"-v="}, "invalid boolean value \"\" for -v: parse error"},
      {{"-port=1\t2"}, "invalid value \"1\\t2\" for flag -port: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
  };
  for (const auto& c : cases) {
    ServeOptions o;
    auto run = parseServe(o, c.args);
    EXPECT_EQ(run.outcome, FlagSet::Outcome::kError) << c.message;
    EXPECT_EQ(run.printed, std::string(c.message) + "\n" + kServeListing);
  }
}

TEST(FlagSet, HelpPrintsTheListing) {
  for (const char* arg : {"-h", "-help", "--h", "--help", "-help=1"}) {
    ServeOptions o;
    auto run = parseServe(o, {"-v", arg, "-port", "1"});
    EXPECT_EQ(run.outcome, FlagSet::Outcome::kHelp) << arg;
    EXPECT_EQ(run.printed, kServeListing) << arg;
  }
  // A set that defines h itself gets the value, not help.
  FlagSet fs("x");
  bool h = false;
  fs.Bool("h", &h, "hosts");
  Output out;
  fs.SetOutput(out.file());
  std::vector<std::string> args = {"-h"};
  EXPECT_EQ(fs.Parse(args), FlagSet::Outcome::kOk);
  EXPECT_TRUE(h);
}

TEST(FlagSet, ReplacedUsageIsPrintedInstead) {
  FlagSet fs("vesk-node");
  std::string dir = "/home/u/.config/vesk-node";
  fs.String("dir", &dir, "state directory");
  Output out;
  fs.SetOutput(out.file());
  int calls = 0;
  fs.SetUsage([&] {
    ++calls;
    std::fputs("fixed usage\n", out.file());
  });
  std::vector<std::string> help = {"--help"};
  EXPECT_EQ(fs.Parse(help), FlagSet::Outcome::kHelp);
  std::vector<std::string> bad = {"--nope"};
  EXPECT_EQ(fs.Parse(bad), FlagSet::Outcome::kError);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(out.Text(), "fixed usage\nflag provided but not defined: -nope\nfixed usage\n");
}

TEST(FlagSet, ListingShowsNonZeroDefaultsAndNamedValues) {
  FlagSet fs("enroll");
  std::string gateway = "https://gw.example";
  std::string code;
  std::int64_t retries = 3;
  bool color = true;
  std::string dir;
  fs.String("gateway", &gateway, "gateway `URL`");
  fs.String("code", &code, "one-time code");
  fs.Int("n", &retries, "retries");
  fs.Bool("color", &color, "colour output\nwhen a terminal");
  fs.String("d", &dir, "a `` oddity");
  Output out;
  fs.SetOutput(out.file());
  fs.PrintDefaults();
  EXPECT_EQ(out.Text(),
            "Usage of enroll:\n"
            "  -code string\n"
            "    \tone-time code\n"
            "  -color\n"
            "    \tcolour output\n"
            "    \twhen a terminal (default true)\n"
            "  -d\ta  oddity\n"
            "  -gateway URL\n"
            "    \tgateway URL (default \"https://gw.example\")\n"
            "  -n int\n"
            "    \tretries (default 3)\n");
}

TEST(FlagSet, RemembersWhichOptionsWereSet) {
  FlagSet fs("vesk-node");
  std::string dir = "/default";
  bool v = false;
  fs.String("dir", &dir, "state directory");
  fs.Bool("v", &v, "verbose");
  std::vector<std::string> args = {"-v", "--dir=/default", "-v", "install"};
  ASSERT_EQ(fs.Parse(args), FlagSet::Outcome::kOk);
  EXPECT_EQ(fs.Visited(), (std::vector<std::string>{"v", "dir"}));
  EXPECT_EQ(fs.Args(), (std::vector<std::string>{"install"}));
  EXPECT_EQ(fs.Name(), "vesk-node");
}

TEST(FlagSetDeathTest, ExitStatusFollowsTheOutcome) {
  auto parseOrExit = [](std::vector<std::string> args) {
    FlagSet fs("t");
    bool v = false;
    fs.Bool("v", &v, "verbose");
    fs.ParseOrExit(args);
    std::exit(7);
  };
  // Messages go to standard error unless told otherwise.
  EXPECT_EXIT(parseOrExit({"-h"}), ::testing::ExitedWithCode(0), "Usage of t:");
  EXPECT_EXIT(parseOrExit({"-x"}), ::testing::ExitedWithCode(2), "flag provided but not defined: -x");
  EXPECT_EXIT(parseOrExit({"-v"}), ::testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace vesk
