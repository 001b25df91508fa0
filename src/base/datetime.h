#pragma once
// Calendar date-time as days since 1899-12-30 00:00 (local time), the form the
// settings, logs, archives and peers use. Only for what is shown or written:
// every time-out and pacing uses the monotonic ticks instead.
#include <chrono>
#include <cstdint>
#include <functional>

namespace qmx {

using TDateTime = double;

struct DateTimeParts {
  int year = 1899, month = 12, day = 30;
  int hour = 0, minute = 0, second = 0, millisecond = 0;
  friend bool operator==(const DateTimeParts&, const DateTimeParts&) = default;
};

// Days between 1899-12-30 and 1970-01-01.
inline constexpr int64_t kUnixEpochDays = 25569;
inline constexpr int64_t kMsPerDay = 86'400'000;

// Exact for whole milliseconds; out-of-range fields are not checked.
TDateTime EncodeDateTime(const DateTimeParts& p);
// Rounds to the nearest millisecond.
DateTimeParts DecodeDateTime(TDateTime t);
// Whole days since 1899-12-30 for a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int year, int month, int day);

// Local date-time of a system clock instant.
TDateTime LocalDateTime(std::chrono::system_clock::time_point tp);
// Local time minus UTC now, in days (the zone offset with daylight saving).
double LocalUtcOffsetDays();
// Current local date-time; a test may replace the source.
TDateTime NowDateTime();
void SetNowDateTimeSource(std::function<TDateTime()> source);  // empty: system clock
// Whether a test source replaces the system clock in NowDateTime.
bool HasNowDateTimeSource();

}  // namespace qmx
