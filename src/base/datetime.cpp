/*
 * Converts between day-count doubles and calendar fields with integer day arithmetic, and supplies
 * the current local time. Encoding and decoding rest on a pair of inverse day and civil date
 * functions. Clock instants pass through the C library's local time conversion and are then
 * encoded like any other fields. A replacement clock sits behind a mutex, with an atomic flag that
 * lets the ordinary path skip the lock.
 */
#include "base/datetime.h"

#include <atomic>
#include <climits>
#include <cmath>
#include <ctime>
#include <mutex>

namespace qmx {

namespace {

std::mutex g_nowMutex;
std::function<TDateTime()> g_nowSource;
std::atomic<bool> g_hasNowSource{false};

// Takes days since 1970-01-01 and works in years that start on 1 March, so a leap day comes last.
// For z = 0 the shifted 719468 gives era 4, doe 135080, yoe 369, doy 306 and mp 10, which is 1
// January 1970.
void CivilFromDays(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yoe + era * 400 + (m <= 2 ? 1 : 0));
}

}  // namespace

int64_t DaysFromCivil(int year, int month, int day) {
  const int64_t y = year - (month <= 2 ? 1 : 0);
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // March is month 0, so (153 * mp + 2) / 5 gives the days before the month: 31 for April (mp =
  // 1).
  const int64_t mp = month > 2 ? month - 3 : month + 9;
  const int64_t doy = (153 * mp + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468 + kUnixEpochDays;  // days since 1899-12-30
}

TDateTime EncodeDateTime(const DateTimeParts& p) {
  const int64_t days = DaysFromCivil(p.year, p.month, p.day);
  const int64_t ms = ((static_cast<int64_t>(p.hour) * 60 + p.minute) * 60 + p.second) * 1000 + p.millisecond;
  return static_cast<double>(days) + static_cast<double>(ms) / static_cast<double>(kMsPerDay);
}

DateTimeParts DecodeDateTime(TDateTime t) {
  DateTimeParts p;
  // NaN and infinities yield the default fields, since llround has no defined result for them.
  if (!std::isfinite(t)) return p;
  const int64_t total = std::llround(t * static_cast<double>(kMsPerDay));
  int64_t days = total / kMsPerDay;
  int64_t ms = total % kMsPerDay;
  // Division truncates toward zero, but the time of day must count forward from midnight. For t =
  // -0.25, ms becomes 64800000 and days -1: 1899-12-29 18:00.
  if (ms < 0) {
    ms += kMsPerDay;
    --days;
  }
  CivilFromDays(days - kUnixEpochDays, p.year, p.month, p.day);
  p.millisecond = static_cast<int>(ms % 1000);
  ms /= 1000;
  p.second = static_cast<int>(ms % 60);
  ms /= 60;
  p.minute = static_cast<int>(ms % 60);
  p.hour = static_cast<int>(ms / 60);
  return p;
}

double LocalUtcOffsetDays() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const double utc = double(duration_cast<milliseconds>(now.time_since_epoch()).count()) / double(kMsPerDay) +
                     double(kUnixEpochDays);
  return LocalDateTime(now) - utc;
}

TDateTime LocalDateTime(std::chrono::system_clock::time_point tp) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(tp.time_since_epoch()).count();
  int64_t secs = ms / 1000;
  int64_t rem = ms % 1000;
  // Instants before 1970 need the same floor: -1 ms is second -1 with 999 ms.
  if (rem < 0) {
    rem += 1000;
    --secs;
  }
  // The local time of a second is converted once per thread: the conversion
  // takes the C library's time-zone lock.
  thread_local int64_t cachedSecs = INT64_MIN;
  thread_local DateTimeParts cached{};
  if (secs != cachedSecs) {
    const std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    localtime_r(&tt, &tm);
    cached = DateTimeParts{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, 0};
    cachedSecs = secs;
  }
  DateTimeParts p = cached;
  p.millisecond = static_cast<int>(rem);
  return EncodeDateTime(p);
}

TDateTime NowDateTime() {
  if (g_hasNowSource.load(std::memory_order_acquire)) {
    std::lock_guard lock(g_nowMutex);
    // Tested again under the lock, because the source may have been removed since the flag was
    // read. It runs with the mutex held, so it must not call NowDateTime or SetNowDateTimeSource.
    if (g_nowSource) return g_nowSource();
  }
  return LocalDateTime(std::chrono::system_clock::now());
}

bool HasNowDateTimeSource() { return g_hasNowSource.load(std::memory_order_acquire); }

void SetNowDateTimeSource(std::function<TDateTime()> source) {
  std::lock_guard lock(g_nowMutex);
  g_nowSource = std::move(source);
  g_hasNowSource.store(static_cast<bool>(g_nowSource), std::memory_order_release);
}

}  // namespace qmx
