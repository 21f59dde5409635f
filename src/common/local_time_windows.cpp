#include <time.h>

#include "common/text.h"

namespace vesk {

int LocalOffsetSeconds(std::chrono::sys_time<std::chrono::nanoseconds> t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  const __time64_t when = static_cast<__time64_t>(secs);
  struct tm local {};
  // An instant the C runtime cannot convert is shown in UTC rather than failing a log line.
  if (_localtime64_s(&local, &when) != 0) return 0;
  // Reading the local wall time back as if it were UTC gives the offset; struct tm has no
  // tm_gmtoff here.
  const __time64_t as_utc = _mkgmtime64(&local);
  if (as_utc == -1) return 0;
  return static_cast<int>(as_utc - when);
}

}  // namespace vesk
