#include <time.h>

#include "common/text.h"

namespace vesk {

int LocalOffsetSeconds(std::chrono::sys_time<std::chrono::nanoseconds> t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  const time_t when = static_cast<time_t>(secs);
  struct tm local {};
  // An instant the C library cannot convert is shown in UTC rather than failing a log line.
  if (localtime_r(&when, &local) == nullptr) return 0;
  return static_cast<int>(local.tm_gmtoff);
}

}  // namespace vesk
