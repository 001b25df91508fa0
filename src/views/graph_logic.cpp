/*
 * Turns graphic modes, scales, ring indices and pixel rows into plain numbers and strings without
 * touching a window or a data store. RangeStep takes its limits from GraphicModeExponentLimits,
 * and the mantissa and exponent it yields go into a TGraphScale, whose UnitsPerDiv ValueToPixel
 * then divides by. TGraphAlignment::Fill notes in a ring which side-2 entry belongs to a side-1
 * column; PlanRedraw reads that ring back, and ZoomResult picks the values by the indices found
 * there. TGraphScale, TGraphAlignment and TPersistEnvelope keep state between calls, the free
 * functions keep none.
 */
#include "views/graph_logic.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace qmx {

namespace {
constexpr const char* kDelta = "\xCE\x94";  // Greek capital delta, UTF-8
}

// A plain range test, which works because the modes are numbered 0 to 7 without a gap; the Allan
// value 8 gives false.
bool IsGraphicMode(int32_t mode) { return mode >= gmPhase && mode <= gmPhasePredecessor; }

std::string GraphicModeUnit(int32_t mode) {
  switch (mode) {
    case gmFreqAbs:
      return "Hz";
    case gmFreqRel:
      return "%";
    case gmPhase:
    case gmPhaseTrim:
    case gmHMVdiff:
    case gmPhaseTheo:
    case gmPhasePredecessor:
      return "s";
    default:
      return "";
  }
}

std::string GraphicModeTitle(int32_t mode, bool average) {
  switch (mode) {
    case gmPhase:
      return fmt::format("{} ( {} Chan. 1)", average ? "Phase Average Difference" : "Phase Difference", kDelta);
    case gmFreqAbs:
      return average ? "Absolute Frequency Avg. Offset" : "Absolute Frequency Offset";
    case gmFreqRel:
      return average ? "Relative Frequency Avg. Offset" : "Relative Frequency Offset";
    case gmPhaseTrim:
      return average ? "Phase Trim Average" : "Phase Trim";
    case gmHMVdiff:
      return "Interval Difference";
    case gmPhaseTheo:
      return average ? "Phase Residuum Average" : "Phase Residuum";
    case gmPhasePredecessor:
      return fmt::format("{} ( {} Chan. n-1)", average ? "Phase Average Difference" : "Phase Difference", kDelta);
    default:
      return "";
  }
}

// Kept apart from GraphicModeTitle because the texts differ: the sensor mode has one here, and
// gmPhaseTheo reads "Phase" here but "Phase Residuum" there.
std::string GraphicCenterText(int32_t mode, bool average) {
  switch (mode) {
    case gmPhase:
      return average ? "Phase Average Difference" : "Phase Difference";
    case gmFreqAbs:
      return average ? "Absolute Frequency Avg. Offset" : "Absolute Frequency Offset";
    case gmFreqRel:
      return average ? "Relative Frequency Avg. Offset" : "Relative Frequency Offset";
    case gmSensor:
      return "Sensor";
    case gmPhaseTrim:
      return average ? "Phase Trim Average" : "Phase Trim";
    case gmHMVdiff:
      return "Interval Difference";
    case gmPhaseTheo:
      return average ? "Phase Average" : "Phase";
    case gmPhasePredecessor:
      return average ? "Phase Average Predecessor Difference" : "Phase Predecessor Difference";
    default:
      return "";
  }
}

void GraphicModeDefaultScale(int32_t mode, int32_t& mantissa, int32_t& exponent) {
  switch (mode) {
    case gmFreqAbs:
      mantissa = 1, exponent = -3;
      break;
    case gmSensor:
      mantissa = 2, exponent = -2;
      break;
    case gmHMVdiff:
      mantissa = 1, exponent = -8;
      break;
    case gmPhase:
    case gmFreqRel:
    case gmPhaseTrim:
    case gmPhaseTheo:
    case gmPhasePredecessor:
      mantissa = 1, exponent = -9;
      break;
    default:
      mantissa = 1, exponent = -3;
  }
}

// With mantissas up to 5 the widest scale is 5e8 per division, or 5e-1 for gmFreqRel; the finest
// is 1e-15 except for the sensor and interval modes.
void GraphicModeExponentLimits(int32_t mode, int32_t& lowest, int32_t& highest) {
  lowest = mode == gmSensor ? -3 : mode == gmHMVdiff ? -11 : -15;
  highest = mode == gmFreqRel ? -1 : 8;
}

// Modes other than these two use class 0 whatever the horizontal scale is; for these two the clamp
// keeps the result usable as an index of three classes.
int32_t ActiveDataClass(int32_t modeSide1, int32_t hscale) {
  if (modeSide1 != gmHMVdiff && modeSide1 != gmPhaseTheo) return 0;
  return std::clamp(hscale, 0, 2);
}

// Sets the three fields together so that UnitsPerDiv always matches the pair set here: 2 and -2
// give 0.02. Changing RangeDiff or RangeFaktor directly would leave UnitsPerDiv stale.
void TGraphScale::SetScaleValue(int32_t mantissa, int32_t exponent) {
  RangeDiff = mantissa;
  RangeFaktor = exponent;
  UnitsPerDiv = mantissa * std::pow(10.0, exponent);
}

// Changes m and e in place. Stepping up from m=5, e=-3 gives m=1, e=-2, so 0.005 becomes 0.01. A
// mantissa other than 1, 2 or 5 is not moved by step.
void RangeStep(int32_t mode, int32_t step, int32_t decade, int32_t& m, int32_t& e) {
  int32_t lo = 0, hi = 0;
  GraphicModeExponentLimits(mode, lo, hi);
  if (step > 0) {
    if (m == 1) {
      m = 2;
    } else if (m == 2) {
      m = 5;
    } else if (m == 5) {
      if (e < hi) {
        m = 1;
        ++e;
      } else {
        e = hi;
      }
    }
  } else if (step < 0) {
    if (m == 1) {
      if (e > lo) {
        m = 5;
        --e;
      } else {
        e = lo;
      }
    } else if (m == 2) {
      m = 1;
    } else if (m == 5) {
      m = 2;
    }
  }
  // Runs after the step part, so one call can do both. With no decade left the mantissa goes to
  // the outer end instead: m=1, e=8 becomes 5e8 going up, and m=5 at the lowest exponent becomes 1
  // going down.
  if (decade > 0) {
    if (e < hi) {
      ++e;
    } else {
      m = 5;
      e = hi;
    }
  } else if (decade < 0) {
    if (e > lo) {
      --e;
    } else {
      m = 1;
      e = lo;
    }
  }
}

double ValueToPixel(int32_t mode, int32_t scale, const TGraphScale& s, double v) {
  if (std::isnan(v)) return v;
  // Scales 25 and 26 are linear combinations; their values are taken in display units already, so
  // no mode divisor applies.
  if (scale > 24) return (v - s.CenterValue) * 100.0 / s.UnitsPerDiv;
  switch (mode) {
    case gmPhase:
    case gmPhaseTrim:
    case gmPhaseTheo:
    case gmPhasePredecessor: {
      // Dividing by 1e12 brings the value to the seconds of the scale: 2000 above the centre at
      // 1e-9 per division is 2e-9 s, or 200 pixels. The centre is subtracted first, in long
      // double, so that a small difference of two large values loses as little as possible.
      const long double d = (static_cast<long double>(v) - s.CenterValue) / 1e12L * 100.0L / s.UnitsPerDiv;
      return static_cast<double>(d);
    }
    case gmHMVdiff:
      // The same with 1e9: 20 above the centre at 1e-8 per division gives 200 pixels.
      return (v - s.CenterValue) / 1e9 * 100.0 / s.UnitsPerDiv;
    case gmSensor:
      // Sensor traces are measured from Offset, not from CenterValue, so a change of CenterValue
      // alone does not move them.
      return (v - s.Offset) / s.UnitsPerDiv * 100.0;
    default:
      return (v - s.CenterValue) * 100.0 / s.UnitsPerDiv;
  }
}

std::string ScaleSettingText(const TGraphScale& s) {
  return fmt::format("{}, {}, {}, {}", s.RangeDiff, s.RangeFaktor, s.AvgValue, s.OffsetDiv);
}

// Splits at a comma followed by a blank; a comma alone does not separate. "1, -3, 0, 2" gives four
// items, a trailing separator adds an empty last item, and empty text gives none.
std::vector<std::string> SplitScaleText(std::string_view text) {
  std::vector<std::string> items;
  if (text.empty()) return items;
  size_t pos = 0;
  while (true) {
    const size_t next = text.find(", ", pos);
    std::string_view item = text.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    items.emplace_back(item);
    if (next == std::string_view::npos) break;
    pos = next + 2;
  }
  return items;
}

// ---- Alignment ----------------------------------------------------------------------------------

void TGraphAlignment::Restart() {
  FirstZoomIndex = 0;
  TimeOffset = 0;
  PendingColumns = 0;
}

// Walks the waiting columns in steps of t1 and divides TimeOffset by t2 to find the entry. With
// intervals 100 and 250, five columns and two entries, the offsets 0 to 400 give entries 0, 0, 0,
// 1, 1; TimeOffset reaches 500, both entries are used up and the offset returns to 0.
TZoomFill TGraphAlignment::Fill(int32_t q, int32_t left1, int32_t left2, int32_t i1, int32_t i2) {
  TZoomFill r;
  const int64_t t1 = std::max(1, i1);
  const int64_t t2 = std::max(1, i2);
  left1 = std::max(left1, 0);
  left2 = std::clamp(left2, 0, kGraphRing);
  q &= kGraphRingMask;
  PendingColumns += left1;
  if (PendingColumns > kGraphRing) {
    // Columns older than the ring can never be drawn: skip them.
    const int32_t skip = PendingColumns - kGraphRing;
    // Position and time move on together, so the columns that remain keep their moment: with 2100
    // waiting, 52 are skipped and the time advances by 52 x t1.
    FirstZoomIndex = (FirstZoomIndex + skip) & kGraphRingMask;
    TimeOffset += t1 * skip;
    PendingColumns = kGraphRing;
  }
  int32_t p = FirstZoomIndex & kGraphRingMask;
  TimeOffset = std::max<int64_t>(0, TimeOffset);
  while (PendingColumns > 0) {
    const int64_t k = TimeOffset / t2;
    int32_t index;
    if (k < left2) {
      index = (q + static_cast<int32_t>(k)) & kGraphRingMask;
    } else if (SecondIsSensor) {
      // No sensor entry for this moment yet: the newest one again.
      index = (q + left2 - 1) & kGraphRingMask;
    } else {
      // TimeOffset and PendingColumns stay at this column, so the next call resumes here once more
      // side-2 entries are there.
      break;
    }
    ZoomRing[static_cast<size_t>(p)] = index;
    r.ZoomValues.push_back(index);
    p = (p + 1) & kGraphRingMask;
    TimeOffset += t1;
    --PendingColumns;
  }
  // Side-2 entries whose time has passed completely are used up.
  int64_t passed = std::min<int64_t>(TimeOffset / t2, left2);
  if (SecondIsSensor && r.ZoomValues.size() > 0 && passed == left2 && left2 > 0) {
    // The newest sensor entry stays for the next columns.
    passed = left2 - 1;
  }
  TimeOffset -= passed * t2;
  // Repeating the newest sensor entry pushes TimeOffset past the data at hand. Capped at the end
  // of the remaining entries, it picks up the next reading on arrival: intervals 1000 and 250 with
  // three columns and one entry end at 250, not 3000.
  if (SecondIsSensor) TimeOffset = std::min<int64_t>(TimeOffset, t2 * std::max(1, left2 - static_cast<int32_t>(passed)));
  r.Used2 = static_cast<int32_t>(passed);
  r.Columns2 = static_cast<int32_t>(r.ZoomValues.size());
  r.Span2 = 1;
  if (!r.ZoomValues.empty()) {
    // Measured from the first entry so that a wrap of the ring counts right.
    const int32_t first = r.ZoomValues.front();
    // For the indices 2046, 2047, 0, 1 the masked distances are 0, 1, 2, 3, so the span is 4.
    for (int32_t z : r.ZoomValues) r.Span2 = std::max(r.Span2, ((z - first) & kGraphRingMask) + 1);
  }
  return r;
}

std::vector<int32_t> TGraphAlignment::RingValues(int32_t start, int32_t cols) const {
  std::vector<int32_t> v;
  cols = std::clamp(cols, 0, kGraphRing);
  v.reserve(static_cast<size_t>(cols));
  for (int32_t i = 0; i < cols; ++i) v.push_back(ZoomRing[static_cast<size_t>((start + i) & kGraphRingMask)]);
  return v;
}

int32_t Side2Column(int32_t plotX1, int32_t pending, int32_t columns2, int32_t anzX) {
  if (anzX <= 0) return 0;
  const int64_t c = static_cast<int64_t>(plotX1) - pending - columns2;
  // The remainder of a negative number is negative in C++, hence the added anzX: plotX1 3, pending
  // 2 and columns2 5 give -4, which is column 596 of 600.
  return static_cast<int32_t>(((c % anzX) + anzX) % anzX);
}

TRedrawPlan PlanRedraw(int32_t dataX1, int32_t plotX1, bool firstPage, int32_t anzX, int32_t filled1,
                       const TGraphAlignment* align) {
  TRedrawPlan r;
  if (dataX1 < 0 || anzX <= 0) return r;
  // On the first page just the columns left of plotX1 are filled, later the whole width; neither
  // may exceed what the store holds or the ring can keep.
  r.Cols1 = std::clamp(firstPage ? plotX1 : anzX, 0, std::min(std::max(filled1, 0), kGraphRing));
  r.Start1 = (dataX1 - r.Cols1) & kGraphRingMask;
  r.Column1 = Side2Column(plotX1, 0, r.Cols1, anzX);
  if (align == nullptr) return r;
  // The newest side-1 columns whose side-2 entries have not come yet stay empty.
  const int32_t matched = std::max(0, r.Cols1 - align->PendingColumns);
  // ZoomRing is indexed by side-1 ring position, so Start1 serves for both sides.
  r.Zoom = align->RingValues(r.Start1, matched);
  if (!r.Zoom.empty()) {
    r.Start2 = r.Zoom.front();
    r.Span2 = 1;
    for (int32_t z : r.Zoom) r.Span2 = std::max(r.Span2, ((z - r.Start2) & kGraphRingMask) + 1);
  }
  return r;
}

std::vector<double> ZoomResult(const std::vector<double>& values, const std::vector<int32_t>& zoom, int32_t start,
                               int32_t& failedAt) {
  failedAt = -1;
  std::vector<double> r;
  r.reserve(zoom.size());
  for (size_t i = 0; i < zoom.size(); ++i) {
    // start is the ring index of values[0]. The mask handles the wrap: index 1 with start 2046
    // reads values[3].
    const auto k = static_cast<size_t>((zoom[i] - start) & kGraphRingMask);
    if (k >= values.size()) {
      failedAt = static_cast<int32_t>(i);
      break;
    }
    r.push_back(values[k]);
  }
  return r;
}

void TrimCommonStart(std::array<int32_t, 2>& avail, std::array<int32_t, 2>& first, const std::array<bool, 2>& qmb,
                     const std::array<int32_t, 2>& interval) {
  const int64_t i1 = std::max(1, interval[0]), i2 = std::max(1, interval[1]);
  auto ms = [&](int k) { return (k == 0 ? i1 : i2) * avail[static_cast<size_t>(k)]; };
  auto trim = [&](int k) {
    --avail[static_cast<size_t>(k)];
    first[static_cast<size_t>(k)] = (first[static_cast<size_t>(k)] + 1) & kGraphRingMask;
  };
  // Two counter stores are left untrimmed. In the other cases the side covering more time loses
  // its oldest entries: 10 entries of 100 ms against 8 of 250 ms trims side 2 to 5, where the
  // surplus of 250 ms no longer exceeds one interval.
  if (qmb[0] && qmb[1]) return;
  if (qmb[0]) {
    while (avail[1] > 0 && ms(1) - ms(0) >= i2) trim(1);
  } else if (qmb[1]) {
    while (avail[0] > 0 && ms(0) - ms(1) > i1) trim(0);
  } else if (ms(0) < ms(1)) {
    while (avail[1] > 0 && ms(1) - ms(0) > i2) trim(1);
  } else if (ms(1) < ms(0)) {
    while (avail[0] > 0 && ms(0) - ms(1) > i1) trim(0);
  }
}

// ---- Envelope -----------------------------------------------------------------------------------

TPersistEnvelope::TPersistEnvelope(int32_t columns, int32_t half)
    : half_(std::max(1, half)), words_((2 * std::max(1, half)) / 32 + 1) {
  // The extra word gives row 2 x half a bit as well: half 16 needs rows 0 to 32, and row 32 lies
  // in the second word.
  EnsureColumns(columns);
}

void TPersistEnvelope::EnsureColumns(int32_t columns) {
  if (columns > Columns()) data_.resize(static_cast<size_t>(columns), TColumn(static_cast<size_t>(words_), 0u));
}

void TPersistEnvelope::Write(int32_t x, double y, int32_t n) {
  if (x < 0 || x >= Columns()) return;
  if (std::isnan(y)) {
    // A gap, as on the plot: the next value starts a new band.
    lastRow_ = -1;
    return;
  }
  // Trace n is clipped n rows short of the edge, so clipped traces do not cover each other. With
  // half 180 and n 3, y=500 becomes 177 and lands on row 3; rows count downwards.
  const double lim = std::max(0, half_ - n);
  y = std::clamp(y, -lim, lim);
  const int32_t z = half_ - static_cast<int32_t>(std::nearbyint(y));
  // The band runs from the row of the previous value to the new one, both included, so a steep
  // trace leaves no hole: 100 followed by 104 marks rows 100 to 104 in this column.
  const int32_t from = lastRow_ < 0 ? z : std::min(lastRow_, z);
  const int32_t to = lastRow_ < 0 ? z : std::max(lastRow_, z);
  TColumn& col = data_[static_cast<size_t>(x)];
  for (int32_t row = std::max(0, from); row <= to; ++row) {
    const auto w = static_cast<size_t>(row / 32);
    if (w >= col.size()) break;
    col[w] |= 1u << (row % 32);
  }
  lastRow_ = z;
}

void TPersistEnvelope::Clear() {
  for (auto& c : data_) std::fill(c.begin(), c.end(), 0u);
  // Without this the first value after clearing would be joined to a row that is no longer marked.
  lastRow_ = -1;
}

bool TPersistEnvelope::Test(int32_t x, int32_t row) const {
  if (x < 0 || x >= Columns() || row < 0) return false;
  const auto w = static_cast<size_t>(row / 32);
  const TColumn& col = data_[static_cast<size_t>(x)];
  return w < col.size() && ((col[w] >> (row % 32)) & 1u) != 0;
}

// ---- Captions -----------------------------------------------------------------------------------

std::string SessionTag(char letter, const std::string& name) {
  return name.empty() ? fmt::format("[{}] ", letter) : fmt::format("[{}: {}] ", letter, name);
}

std::string SafeFilePrefix(std::string_view text) {
  std::string s(text);
  // The cast to unsigned char matters where char is signed: UTF-8 bytes from 0x80 up would be
  // negative, count as control characters and be replaced.
  for (char& c : s)
    if (c == '/' || c == '\\' || c == ':' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '_';
  return s;
}

// A user title replaces everything else. Otherwise A named Ref with "Phase Trim" and an unnamed B
// with "Sensor" give "[A: Ref] Graph: Phase Trim + [B] Sensor"; the prefix is "A_Ref_Phase Trim",
// without the second session.
TGraphCaption BuildGraphCaption(const TGraphCaptionParts& p) {
  TGraphCaption r;
  if (!p.Title.empty()) {
    r.Caption = p.Title;
    r.ImagePrefix = SafeFilePrefix(p.Title);
    return r;
  }
  r.Caption = SessionTag(p.Letter1, p.Name1) + "Graph";
  if (!p.VirtualDescription.empty()) r.Caption += " " + p.VirtualDescription;
  r.Caption += ": " + p.ModeTitle1;
  std::string prefix(1, p.Letter1);
  if (!p.Name1.empty()) prefix += "_" + p.Name1;
  prefix += "_" + p.ModeTitle1;
  r.ImagePrefix = SafeFilePrefix(prefix);
  if (p.HasSecond) r.Caption += " + " + SessionTag(p.Letter2, p.Name2) + p.ModeTitle2;
  return r;
}

std::string SnapshotFileName(const std::string& prefix, int year, int month, int day, int hour, int minute,
                             int second) {
  return fmt::format("{}_{:02}{:02}{:02}_{:02}{:02}{:02}.jpg", prefix, year % 100, month, day, hour, minute, second);
}

}  // namespace qmx
