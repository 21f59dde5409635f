#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace vesk {

// The double-quoted form of a text: \" \\ \a \b \f \n \r \t \v escaped, other control or
// non-printable characters and bytes of invalid UTF-8 as \x.., \u.... or \U........, printable
// non-ASCII characters kept as they are.
std::string Quote(std::string_view text);

// Duration text, largest unit first: "0s", "1.5µs", "200ms", "1.3s", "1m0s", "5m0s", "2h3m4s".
std::string FormatDuration(std::chrono::nanoseconds d);

// A point in time with the zone offset it was written in, so a time read from a file is written
// back as it came.
struct Timestamp {
  std::chrono::sys_time<std::chrono::nanoseconds> utc{};
  int offset_seconds = 0;  // east of UTC

  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// Now, in UTC, with full sub-second precision.
Timestamp NowUTC();

// RFC 3339 with up to nine fractional digits, trailing zeros of the fraction dropped (none when
// it is zero), "Z" for a zero offset, else "+hh:mm"/"-hh:mm".
std::string FormatRFC3339Nano(const Timestamp& t);

// Parses RFC 3339 date-times as written by FormatRFC3339Nano (and any fraction length 1..9).
[[nodiscard]] Result<Timestamp> ParseRFC3339(std::string_view text);

// The computer's local time: RFC 3339 with exactly three fractional digits and the zone offset
// ("Z" when the local zone is UTC), as log lines carry it.
std::string FormatLocalMillis(std::chrono::system_clock::time_point t);

// Local time as "2006-01-02 15:04".
std::string FormatLocalMinutes(std::chrono::sys_time<std::chrono::nanoseconds> t);

// Local time as "2006/01/02 15:04:05", the stamp that starts a plain diagnostic line.
std::string FormatLocalSeconds(std::chrono::sys_time<std::chrono::nanoseconds> t);

// The HTTP date of a moment, always in GMT: "Mon, 02 Jan 2006 15:04:05 GMT".
std::string FormatHTTPDate(std::chrono::sys_time<std::chrono::nanoseconds> t);

// Offset of the local zone from UTC at the given moment, in seconds east.
int LocalOffsetSeconds(std::chrono::sys_time<std::chrono::nanoseconds> t);

// Lowercase hexadecimal, two digits per byte.
std::string HexLower(std::string_view bytes);

// RFC 4648 URL-safe base64 without padding.
std::string Base64URL(std::string_view bytes);

// RFC 4648 standard base64 with padding.
std::string Base64(std::string_view bytes);

// One code point read from the front of UTF-8 text. A byte that does not begin a valid shortest-form
// encoding of a Unicode scalar value reads as U+FFFD with size 1, so every byte of any input is
// accounted for exactly once; empty text gives U+FFFD with size 0.
struct Rune {
  char32_t value;
  std::size_t size;
};
Rune DecodeRune(std::string_view text);

// Code points in the text, each invalid byte counting as one.
std::size_t RuneCount(std::string_view text);

// Letters, marks, numbers, punctuation, symbols and the ASCII space: what Quote keeps as it is.
bool IsPrint(char32_t r);

// White space as Unicode defines it (tab, line feed, NEL, no-break space, ...).
bool IsSpace(char32_t r);

// Appends the UTF-8 encoding of r; surrogates and values past U+10FFFF become U+FFFD.
void AppendRune(std::string& out, char32_t r);

// The shortest decimal text that reads back as exactly v, in one of three forms: 'e' (1.5e+06,
// 1e-07), 'f' (1500000, 0.0000001) or 'g' ('e' when the decimal exponent is below -4 or at least 6,
// as in 1e-05 and 1e+06, else 'f', as in 0.0001 and 100000). NaN is "NaN", infinities "+Inf" and
// "-Inf".
std::string FormatFloat(double v, char format);

}  // namespace vesk
