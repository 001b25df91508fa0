#pragma once
// TSamplerRing: a sampler session's ring of data strings of one string class.
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "base/datetime.h"
#include "sessions/sampler_intf.h"

namespace qmx {

inline constexpr int32_t kStringsPerReport = 9;

// A report's time string (position 9) as the ring keeps it: the report's
// date-time (its line's day, file and clock steps are decided by it) and
// either the computer time at which it was taken (the line's text follows
// the options in force when it is written) or the device's time text.
// takenAt: the moment the source measured the report as known when it came
// (NaN: the source tells none), by which the reports of different sources
// are joined. run, place: the source's run the report belongs to (0: none)
// and its place in that run (the moment follows the run's clock, which the
// later reports refine).
void SetReportTimeMark(std::string& s, TDateTime reportTime, TDateTime pcTime,
                       TDateTime takenAt = std::numeric_limits<double>::quiet_NaN(), uint32_t run = 0,
                       int64_t place = 0);
TDateTime ReportTakenAt(std::string_view s);
// The run and place of a report (false: none).
bool ReadReportRun(std::string_view s, uint32_t& run, int64_t& place);
// text: the device's time text (empty with a computer time).
bool ReadReportTimeMark(std::string_view s, TDateTime& reportTime, TDateTime& pcTime, std::string_view& text);

// A ring of strings; positions count from the oldest string kept. The slots
// keep their strings (and their buffers) when reports are removed, so a
// report appended later is copied into buffers that are already there.
class TSamplerRing {
 public:
  int32_t Count() const { return count_; }
  const std::string& Get(int32_t i) const;
  void Append(const TMultiSamplerStrings& s);
  void Append(std::string_view first);  // one report with strings 2..9 empty
  // String position0 (0..8) of the last report appended.
  std::string& Last(int32_t position0) { return Slot(count_ - kStringsPerReport + position0); }
  void Remove(int32_t n);
  void Clear();
  // Slots held (a power of two, 0 before the first report).
  int32_t Capacity() const { return static_cast<int32_t>(slots_.size()); }

 private:
  std::string& Slot(int32_t i) { return slots_[static_cast<size_t>((head_ + i) & (Capacity() - 1))]; }
  const std::string& Slot(int32_t i) const { return slots_[static_cast<size_t>((head_ + i) & (Capacity() - 1))]; }
  // Moves the strings in order into a ring of the given size (a power of two).
  void Resize(int32_t capacity);

  std::vector<std::string> slots_;  // a power of two
  int32_t head_ = 0;
  int32_t count_ = 0;
};

}  // namespace qmx
