#pragma once
// The pure parts of the graph view: graphic modes with their units, titles
// and default scales, the per-channel scale and its 1-2-5 range steps, the
// conversion of values to pixel offsets, the matching of a second session's
// entries to the first session's plot columns, the persist envelopes, and the
// caption and snapshot names. No Qt, no stores.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qmx {

enum TGraphicMode : int32_t {
  gmPhase = 0,
  gmFreqAbs = 1,
  gmFreqRel = 2,
  gmSensor = 3,
  gmPhaseTrim = 4,
  gmHMVdiff = 5,
  gmPhaseTheo = 6,
  gmPhasePredecessor = 7,
};
// The Allan deviation as the view selection dialog offers it (an Allan view).
inline constexpr int32_t kGraphAllanMode = 8;

inline constexpr int32_t kGraphRing = 2048;
inline constexpr int32_t kGraphRingMask = kGraphRing - 1;
// Scales 1..24 are channels, 25 and 26 the linear combinations.
inline constexpr int32_t kGraphScales = 26;

bool IsGraphicMode(int32_t mode);
// "s", "Hz", "%"; empty for the sensor mode and values outside the modes.
std::string GraphicModeUnit(int32_t mode);
// Title of a counter side's mode, plain or in an averaging mode (empty for
// the sensor mode and values outside the modes).
std::string GraphicModeTitle(int32_t mode, bool average);
// The centre dialog's text of a mode.
std::string GraphicCenterText(int32_t mode, bool average);
// Default scale of a new view in a mode, as mantissa and exponent.
void GraphicModeDefaultScale(int32_t mode, int32_t& mantissa, int32_t& exponent);
// Lowest and highest scale exponent of a mode.
void GraphicModeExponentLimits(int32_t mode, int32_t& lowest, int32_t& highest);
// Which of the three data classes a mode draws for a horizontal scale.
int32_t ActiveDataClass(int32_t modeSide1, int32_t hscale);

struct TGraphScale {
  double AvgValue = 0;
  int32_t OffsetDiv = 0;
  double Offset = 0;
  double CenterValue = 0;
  int32_t RangeDiff = 1;
  int32_t RangeFaktor = -3;
  double UnitsPerDiv = 1e-3;
  std::string UnitText;
  void SetScaleValue(int32_t mantissa, int32_t exponent);
};

// One range step: step > 0 walks 1 -> 2 -> 5 -> 10, step < 0 back; decade
// jumps a power of ten; both stop at the mode's limits.
void RangeStep(int32_t mode, int32_t step, int32_t decade, int32_t& mantissa, int32_t& exponent);

// Pixel offset above the centre row (100 pixels a division) of value v of
// scale n (1..26) in a mode. NaN stays NaN.
double ValueToPixel(int32_t mode, int32_t scale, const TGraphScale& s, double v);

// The "Scale_" settings text: "m, e, avg, offsetDiv".
std::string ScaleSettingText(const TGraphScale& s);
// Items of a settings text split at ", " (blanks trimmed).
std::vector<std::string> SplitScaleText(std::string_view text);

// ---- Second-session alignment ---------------------------------------------------------

struct TZoomFill {
  int32_t Used2 = 0;     // side-2 entries consumed
  int32_t Columns2 = 0;  // ring entries written, one per side-1 column
  int32_t Span2 = 1;     // highest - lowest side-2 index of ZoomValues, + 1
  std::vector<int32_t> ZoomValues;  // side-2 ring indices of the new columns, oldest first
};

// Remembers, for every side-1 ring index, which side-2 ring index is drawn in
// the same column. Side-1 column j (counted from the start) shows the side-2
// entry that covers the time j x i1, counted in side-2 intervals from the
// start. A column whose side-2 entry has not arrived yet waits (it is matched
// in a later refresh), so the result does not depend on how the entries are
// split into refreshes; a sensor as side 2 never makes columns wait, they
// show its newest entry.
class TGraphAlignment {
 public:
  std::array<int32_t, kGraphRing> ZoomRing{};
  int32_t FirstZoomIndex = 0;   // ring position of the next column to match
  int64_t TimeOffset = 0;       // ms from the start of side-2 entry q to the next column
  int32_t PendingColumns = 0;   // side-1 columns not matched yet
  bool SecondIsSensor = false;

  // Start of an alignment (the ring kept).
  void Restart();
  // left1 new side-1 columns (interval i1 ms); left2 side-2 entries available
  // from ring index q on (interval i2 ms). Writes the ring from FirstZoomIndex
  // on; the caller advances FirstZoomIndex by Columns2 and q by Used2.
  // Intervals below 1 ms count as 1 ms.
  TZoomFill Fill(int32_t q, int32_t left1, int32_t left2, int32_t i1, int32_t i2);
  // Side-2 ring indices of the columns cols of the side-1 ring from start on.
  std::vector<int32_t> RingValues(int32_t start, int32_t cols) const;
};

// Plot column of the first of `columns2` side-2 columns just matched: side 1
// wrote up to (not including) column plotX1, and `pending` side-1 columns
// behind that still wait for their side-2 entries.
int32_t Side2Column(int32_t plotX1, int32_t pending, int32_t columns2, int32_t anzX);

// What a full redraw draws: side 1's filled columns from their ring entries,
// side 2's matched columns from the entries the alignment ring gives the same
// side-1 entries (column Column1 + j shows side-1 entry Start1 + j and side-2
// entry Zoom[j]).
struct TRedrawPlan {
  int32_t Cols1 = 0;    // side-1 columns to draw
  int32_t Start1 = 0;   // ring index of the oldest of them
  int32_t Column1 = 0;  // plot column of the oldest (side 2 starts there too)
  std::vector<int32_t> Zoom;  // side-2 ring index per matched column, oldest first
  int32_t Start2 = 0;   // Zoom.front()
  int32_t Span2 = 0;    // side-2 entries to read from Start2 (0: none)
};
// dataX1/plotX1: side 1's next ring index and plot column; filled1: entries
// the store holds; align: the second session's alignment (nullptr: single).
TRedrawPlan PlanRedraw(int32_t dataX1, int32_t plotX1, bool firstPage, int32_t anzX, int32_t filled1,
                       const TGraphAlignment* align);

// One value per zoom index: values[(zoom[i] - start) and 2047]. An index
// outside values cuts the result there; failedAt gets i (else -1).
std::vector<double> ZoomResult(const std::vector<double>& values, const std::vector<int32_t>& zoom, int32_t start,
                               int32_t& failedAt);

// Trims the older entries of two sides until their time spans match.
// avail/first: entries and first ring index per side; qmb: the side reads a
// counter store; interval: ms per side (at least 1).
void TrimCommonStart(std::array<int32_t, 2>& avail, std::array<int32_t, 2>& first, const std::array<bool, 2>& qmb,
                     const std::array<int32_t, 2>& interval);

// ---- Persist envelope --------------------------------------------------------------------

// Every row a trace has touched, per plot column: bit b of word j is row 32 j + b
// of a band of 2 x half rows around the centre row (row `half`).
class TPersistEnvelope {
 public:
  using TColumn = std::vector<uint32_t>;
  TPersistEnvelope(int32_t columns, int32_t half);
  int32_t Columns() const { return static_cast<int32_t>(data_.size()); }
  int32_t Half() const { return half_; }
  int32_t Words() const { return words_; }
  // Grows to at least columns (a wider plot); contents kept.
  void EnsureColumns(int32_t columns);
  // Marks value y (pixels above the centre) of trace n at column x: clipped to
  // +-(half - n), joined to the last marked row. NaN marks row 0.
  void Write(int32_t x, double y, int32_t n);
  void Clear();
  bool Test(int32_t x, int32_t row) const;
  int32_t LastRow() const { return lastRow_; }
  const std::vector<TColumn>& Data() const { return data_; }

 private:
  std::vector<TColumn> data_;
  int32_t half_ = 0;
  int32_t words_ = 1;
  int32_t lastRow_ = -1;
};

// ---- Captions and names ----------------------------------------------------------------

struct TGraphCaptionParts {
  std::string Title;  // the user's title; when set it is the caption
  char Letter1 = 'A';
  std::string Name1;
  std::string VirtualDescription;  // appended when not empty
  std::string ModeTitle1;
  bool HasSecond = false;
  char Letter2 = 'B';
  std::string Name2;
  std::string ModeTitle2;
};
struct TGraphCaption {
  std::string Caption;
  std::string ImagePrefix;
};
TGraphCaption BuildGraphCaption(const TGraphCaptionParts& parts);
// "[" + letter + ": " + name + "] " or "[" + letter + "] ".
std::string SessionTag(char letter, const std::string& name);
// A file-name prefix with "/", "\", ":" and control characters replaced by "_".
std::string SafeFilePrefix(std::string_view text);
// prefix + "_" + "YYMMDD_HHNNSS" + ".jpg" for the given local time parts.
std::string SnapshotFileName(const std::string& prefix, int year, int month, int day, int hour, int minute,
                             int second);

}  // namespace qmx
