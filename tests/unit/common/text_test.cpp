/*
 * Tests the text helpers: quoting with escapes, UTF-8 decoding and encoding, duration and float
 * formatting, RFC 3339 formatting and parsing, local and HTTP dates, and hex and Base64 encoding.
 * Most tests are tables of inputs with exact expected strings. The RFC 3339 cases are formatted
 * and then parsed back, and must round-trip. The local-time tests switch the process time zone
 * through TZ and restore it in TearDown, so they are built only where setenv and tzset exist.
 */
#include "common/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

namespace vesk {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using std::chrono::sys_days;
using std::chrono::sys_time;

TEST(Quote, EscapesLikeTheQuotedForm) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"empty", "", R"("")"},
      {"mixed", "a\tb\"\xC3\xA9\x01\xff", R"("a\tb\"é\x01\xff")"},
      {"backslash", "C:\\dir", R"("C:\\dir")"},
      {"named escapes", "\a\b\f\n\r\v", R"("\a\b\f\n\r\v")"},
      {"nul and DEL", std::string("\0\x7f", 2), R"("\x00\x7f")"},
      {"no-break space is not printable",
       "a\xC2\xA0"
       "b",
       R"("a\u00a0b")"},
      {"zero width space", "\xE2\x80\x8B", R"("\u200b")"},
      {"line separator", "\xE2\x80\xA8", R"("\u2028")"},
      {"private use", "\xEE\x80\x80", R"("\ue000")"},
      {"supplementary private use", "\xF3\xB0\x80\x80", R"("\U000f0000")"},
      {"emoji kept", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"CJK kept", "\xE6\x97\xA5\xE6\x9C\xAC", "\"\xE6\x97\xA5\xE6\x9C\xAC\""},
      {"replacement char kept", "\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
      {"encoded surrogate", "\xED\xA0\x80", R"("\xed\xa0\x80")"},
      {"overlong", "\xC0\x80", R"("\xc0\x80")"},
      {"truncated sequence", "\xE2\x82", R"("\xe2\x82")"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.name;
}

TEST(Utf8, DecodesAndCountsLikeQuoteReadsText) {
  // DecodeRune reports size 0 for empty input. RuneCount counts each stray byte as one rune, so
  // the invalid \xff in the first count still adds one.
  EXPECT_EQ(DecodeRune("").size, 0u);
  EXPECT_EQ(DecodeRune("\xC3\xA9x").value, U'\u00e9');
  EXPECT_EQ(DecodeRune("\xC3\xA9x").size, 2u);
  EXPECT_EQ(DecodeRune("\xF0\x9F\x98\x80").value, U'\U0001F600');
  EXPECT_EQ(RuneCount("h\xC3\xA9llo\xff"), 6u);
  EXPECT_EQ(RuneCount("\xE2\x82"), 2u);  // each stray byte counts once

  std::string encoded;
  // A surrogate such as 0xD800 cannot be encoded, so AppendRune writes U+FFFD in its place.
  for (char32_t r : {U'a', U'\u00e9', U'\u20ac', U'\U0001F600', char32_t{0xD800}}) AppendRune(encoded, r);
  EXPECT_EQ(encoded, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD");

  EXPECT_TRUE(IsPrint(U' '));
  EXPECT_FALSE(IsPrint(U'\t'));
  EXPECT_FALSE(IsPrint(U'\u3000'));  // ideographic space: a space, but only ASCII space is printable
  EXPECT_TRUE(IsSpace(U'\u3000'));
  EXPECT_TRUE(IsSpace(U'\u0085'));
  EXPECT_FALSE(IsSpace(U'\u200b'));
}

// Below one second the output uses ns, µs or ms with a fraction. From one second up it uses h, m
// and s, and writes zero lower units after the largest one, so 60s is 1m0s. Seconds keep up to
// nine fractional digits. The int64 limits show the minimum printed at its full magnitude, one
// nanosecond longer than the maximum.
TEST(FormatDuration, LargestUnitFirst) {
  struct Case {
    nanoseconds in;
    const char* want;
  };
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1500ns, "1.5\xC2\xB5s"},
      {1ms, "1ms"},
      {200ms, "200ms"},
      {1300ms, "1.3s"},
      {1s + 1ns, "1.000000001s"},
      {60s, "1m0s"},
      {5min, "5m0s"},
      {1h, "1h0m0s"},
      {2h + 3min + 4s, "2h3m4s"},
      {-1500ms, "-1.5s"},
      {-1ns, "-1ns"},
      {nanoseconds(std::numeric_limits<std::int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.in), c.want) << c.in.count();
}

sys_time<nanoseconds> utc(int y, unsigned m, unsigned d, std::chrono::nanoseconds time_of_day) {
  // Builds a UTC instant with nanosecond precision from a civil date plus a time of day.
  return sys_time<nanoseconds>(sys_days(std::chrono::year(y) / m / d)) + time_of_day;
}

// A Timestamp pairs a UTC instant with an offset in seconds, and the formatter shows wall time at
// that offset. For example, 17:10:00.123 UTC with offset 3600 prints as 18:10:00.123+01:00.
// Trailing fraction zeros are dropped, and zero offset prints as Z.
TEST(RFC3339, FormatsWithTrimmedFractionAndOffset) {
  struct Case {
    const char* name;
    Timestamp in;
    const char* want;
  };
  const Case cases[] = {
      {"utc whole second", {utc(2026, 11, 15, 18h + 10min), 0}, "2026-11-15T18:10:00Z"},
      {"millis", {utc(2026, 11, 15, 17h + 10min + 123ms), 3600}, "2026-11-15T18:10:00.123+01:00"},
      {"trailing zeros dropped", {utc(2026, 1, 2, 3h + 4min + 5s + 500ms), 0}, "2026-01-02T03:04:05.5Z"},
      {"nanoseconds", {utc(2026, 1, 2, 1ns), 0}, "2026-01-02T00:00:00.000000001Z"},
      {"negative half-hour offset", {utc(2026, 1, 1, 2h), -(5 * 3600 + 1800)}, "2025-12-31T20:30:00-05:30"},
      {"before 1970", {utc(1969, 12, 31, 23h + 59min + 59s + 250ms), 0}, "1969-12-31T23:59:59.25Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339Nano(c.in), c.want) << c.name;
    auto back = ParseRFC3339(c.want);
    ASSERT_TRUE(back) << c.name << ": " << back.error().message();
    // The parsed value must equal the input, offset included, so formatting loses nothing.
    EXPECT_EQ(*back, c.in) << c.name;
  }
}

TEST(RFC3339, ParsesFractionsOfAnyLength) {
  auto t = ParseRFC3339("2026-11-15T18:10:00.1+01:00");
  ASSERT_TRUE(t);
  // A short fraction is scaled up, so .1 becomes 100ms.
  EXPECT_EQ(t->utc, utc(2026, 11, 15, 17h + 10min + 100ms));
  EXPECT_EQ(t->offset_seconds, 3600);
  // Digits past nanoseconds are read and dropped, not rejected.
  auto long_fraction = ParseRFC3339("2026-11-15T18:10:00.1234567899Z");
  ASSERT_TRUE(long_fraction);
  // Extra digits are cut off, not rounded: rounding the tenth digit 9 would have given
  // 123456790ns.
  EXPECT_EQ(long_fraction->utc, utc(2026, 11, 15, 18h + 10min + 123456789ns));
  auto leap = ParseRFC3339("2024-02-29T00:00:00Z");
  EXPECT_TRUE(leap);
}

// When the layout does not match, the error quotes the remaining input and the layout element it
// failed on. A colonless offset fails after reading "+01", leaving "00". When text matches but a
// field is out of range or text trails, the error names only that problem. A February 29 outside a
// leap year, day 0 and hour 24 are all rejected.
TEST(RFC3339, RejectsMalformedTimes) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"2026-11-15 18:10:00Z",
       R"(parsing time "2026-11-15 18:10:00Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 18:10:00Z" as "T")"},
      {"", R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
      {"2026-11-15T18:10:00",
       R"(parsing time "2026-11-15T18:10:00" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"2026-11-15T18:10:00.Z",
       R"(parsing time "2026-11-15T18:10:00.Z" as "2006-01-02T15:04:05Z07:00": cannot parse ".Z" as "Z07:00")"},
      {"2026-11-15T18:10:00+0100",
       R"(parsing time "2026-11-15T18:10:00+0100" as "2006-01-02T15:04:05Z07:00": cannot parse "00" as "Z07:00")"},
      {"2026-11-15T18:10:00Zjunk", R"(parsing time "2026-11-15T18:10:00Zjunk": extra text: "junk")"},
      {"2026-13-01T00:00:00Z", R"(parsing time "2026-13-01T00:00:00Z": month out of range)"},
      {"2026-02-29T00:00:00Z", R"(parsing time "2026-02-29T00:00:00Z": day out of range)"},
      {"2026-02-00T00:00:00Z", R"(parsing time "2026-02-00T00:00:00Z": day out of range)"},
      {"2026-11-15T24:00:00Z", R"(parsing time "2026-11-15T24:00:00Z": hour out of range)"},
      {"2026-11-15T18:60:00Z", R"(parsing time "2026-11-15T18:60:00Z": minute out of range)"},
      {"2026-11-15T18:10:60Z", R"(parsing time "2026-11-15T18:10:60Z": second out of range)"},
      {"2026-11-15T18:10:00+24:00",
       R"(parsing time "2026-11-15T18:10:00+24:00": time zone offset out of range)"},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.in);
    ASSERT_FALSE(t) << c.in;
    EXPECT_EQ(t.error().message(), c.want) << c.in;
  }
}

#ifndef _WIN32
// Sets the process's time zone for one test from a POSIX TZ rule (no zone database needed).
class LocalZone : public ::testing::Test {
 protected:
  // Restores the TZ saved when the fixture was built, or removes TZ if it was unset, then calls
  // tzset so later tests see the original zone.
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  void Use(const char* rule) {
    // tzset makes the C library reread TZ before the next local-time conversion.
    setenv("TZ", rule, 1);
    tzset();
  }

 private:
  // Captured at construction, before any Use call has changed TZ.
  std::optional<std::string> saved_ =
      std::getenv("TZ") ? std::optional<std::string>(std::getenv("TZ")) : std::nullopt;
};

// Each case sets a POSIX rule and checks the offset and three local formats for one instant. The
// millisecond form keeps exactly three digits and truncates, so 123999us shows .123.
TEST_F(LocalZone, FormatsLocalTimes) {
  struct Case {
    const char* rule;
    sys_time<nanoseconds> at;
    const char* millis;
    const char* minutes;
    int offset;
  };
  const Case cases[] = {
      {"UTC0", utc(2026, 11, 15, 18h + 10min + 123999us), "2026-11-15T18:10:00.123Z", "2026-11-15 18:10", 0},
      {"<+0530>-5:30", utc(2026, 11, 15, 18h + 40min), "2026-11-16T00:10:00.000+05:30", "2026-11-16 00:10",
       19800},
      {"<-03>3", utc(2026, 1, 1, 1h + 5s), "2025-12-31T22:00:05.000-03:00", "2025-12-31 22:00", -10800},
      // Summer and winter time of one rule: the offset is that of the moment, not of today.
      {"CET-1CEST,M3.5.0,M10.5.0/3", utc(2026, 7, 1, 12h), "2026-07-01T14:00:00.000+02:00",
       "2026-07-01 14:00", 7200},
      {"CET-1CEST,M3.5.0,M10.5.0/3", utc(2026, 1, 1, 12h), "2026-01-01T13:00:00.000+01:00",
       "2026-01-01 13:00", 3600},
  };
  for (const auto& c : cases) {
    Use(c.rule);
    EXPECT_EQ(LocalOffsetSeconds(c.at), c.offset) << c.rule;
    EXPECT_EQ(FormatLocalMillis(std::chrono::time_point_cast<std::chrono::system_clock::duration>(c.at)),
              c.millis)
        << c.rule;
    EXPECT_EQ(FormatLocalMinutes(c.at), c.minutes) << c.rule;
    // The diagnostic stamp is the same local wall time, to the second.
    std::string stamp = std::string(c.millis).substr(0, 19);
    stamp[4] = stamp[7] = '/';
    stamp[10] = ' ';
    EXPECT_EQ(FormatLocalSeconds(c.at), stamp) << c.rule;
  }
}
#endif

// The output is GMT whatever TZ is set to, and it drops fractional seconds without rounding, so
// 05.999 shows as 05.
TEST(HTTPDate, IsGMTWhateverTheLocalZone) {
  const struct {
    sys_time<nanoseconds> at;
    const char* want;
  } cases[] = {
      {utc(2006, 1, 2, 15h + 4min + 5s + 999ms), "Mon, 02 Jan 2006 15:04:05 GMT"},
      {utc(2026, 12, 15, 0h), "Tue, 15 Dec 2026 00:00:00 GMT"},
      {utc(2024, 2, 29, 23h + 59min + 59s), "Thu, 29 Feb 2024 23:59:59 GMT"},
      {utc(1970, 1, 1, 0h), "Thu, 01 Jan 1970 00:00:00 GMT"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatHTTPDate(c.at), c.want);
}

// Base64URL uses - and _ where Base64 uses + and /, and it omits padding, so two input bytes give
// three characters. Base64 pads with =.
TEST(Bytes, HexAndBase64URL) {
  EXPECT_EQ(HexLower(std::string("\x00\x0f\xab\xff", 4)), "000fabff");
  EXPECT_EQ(HexLower(""), "");
  struct Case {
    std::string in;
    const char* want;
  };
  const Case cases[] = {{"", ""},           {"f", "Zg"},         {"fo", "Zm8"},           {"foo", "Zm9v"},
                        {"foob", "Zm9vYg"}, {"\xfb\xff", "-_8"}, {"\xfb\xef\xbe", "----"}};
  for (const auto& c : cases) EXPECT_EQ(Base64URL(c.in), c.want) << c.want;
  EXPECT_EQ(Base64("\xfb\xff"), "+/8=");
  EXPECT_EQ(Base64("f"), "Zg==");
  EXPECT_EQ(Base64("foo"), "Zm9v");
}

// 'g' uses the shortest digits that round-trip. It switches to exponent form when the decimal
// exponent is below -4 or at least 6, so 100000 stays plain while 1e6 becomes 1e+06. Exponents
// have at least two digits. 'f' never uses an exponent. NaN and infinities are spelled NaN, +Inf
// and -Inf.
TEST(FormatFloat, ShortestForms) {
  struct Case {
    double in;
    char format;
    const char* want;
  };
  const Case cases[] = {
      {50, 'g', "50"},
      {0.1, 'g', "0.1"},
      {12.5, 'g', "12.5"},
      {100000, 'g', "100000"},
      {1e6, 'g', "1e+06"},
      {123456789, 'g', "1.23456789e+08"},
      {0.0001, 'g', "0.0001"},
      {0.00001, 'g', "1e-05"},
      {1e21, 'g', "1e+21"},
      {-2.5, 'g', "-2.5"},
      {0, 'g', "0"},
      {-0.0, 'g', "-0"},
      {1.0 / 3, 'g', "0.3333333333333333"},
      {1e21, 'f', "1000000000000000000000"},
      {1e-7, 'f', "0.0000001"},
      {123.456, 'f', "123.456"},
      {1e-7, 'e', "1e-07"},
      {1e100, 'e', "1e+100"},
      {12345, 'e', "1.2345e+04"},
      {0, 'e', "0e+00"},
      {std::numeric_limits<double>::quiet_NaN(), 'g', "NaN"},
      {std::numeric_limits<double>::infinity(), 'g', "+Inf"},
      {-std::numeric_limits<double>::infinity(), 'f', "-Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.in, c.format), c.want) << c.want;
}

}  // namespace
}  // namespace vesk
