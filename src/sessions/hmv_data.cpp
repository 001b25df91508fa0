/*
 * Parses interval reports into per-channel ring buffers and serves them as numbers, aligned
 * strings and view texts. A report enters through ExtractHmvData, which applies offset and
 * calibration, writes the slot at the current write index, passes the strings on and commits with
 * BaseAfterAddValues. Averages arrive separately through AddShort and AddLong and go to their own
 * rings. Readers work under lock_ and often call one another while holding it, so lock_ has to
 * stay recursive. Calibration in use has its own non-recursive lock, and changing it empties the
 * store.
 */
#include "sessions/hmv_data.h"

#include <cmath>
#include <limits>

#include "base/logger.h"
#include "base/messages.h"
#include "base/utils.h"
#include "sessions/store_format.h"
#include "sources/source_api.h"

namespace qmx {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr int32_t kMaxBody = THMV_DataManagement::kFieldWidth * kStoreChannels;  // 336
// Channel numbers are 1-based while the arrays are 0-based, so Ch(1) is 0. Channel 0 would wrap to
// a huge index, so callers check the range first.
constexpr size_t Ch(int32_t c) { return static_cast<size_t>(c - 1); }
}  // namespace

THMV_DataManagement::THMV_DataManagement(int32_t logId, int32_t index, bool sessIsCopy)
    : TDataManagement(logId, index, sessIsCopy, "THMV_DataManagement") {
  LogF("{}.Create", Name);
  ValueOffset = GetDefaultOffset();
  LogSep.store(SettingsLogSeparator());
  WinSep.store(SettingsWinSeparator());
  Reset();
}

THMV_DataManagement::~THMV_DataManagement() { LogF("{}.Destroy", Name); }

void THMV_DataManagement::SetDecimalSeparators(char logSep, char winSep) {
  LogSep.store(logSep);
  WinSep.store(winSep);
}

// The exchange returns the previous setting, so a repeated call with the same value writes no log
// line.
void THMV_DataManagement::SetAddLogStrings(bool value) {
  if (FAddLogStrings.exchange(value) != value) LogF("{}.SetAddLogStrings {}", Name, BoolText(value));
}

void THMV_DataManagement::SetDeviceDateTimeText(std::string_view text) {
  std::lock_guard lock(lock_);
  DeviceDateTimeText = text;
}

std::string THMV_DataManagement::GetServerText() const {
  std::lock_guard lock(lock_);
  return ServerText;
}

// SetCalibrationData calls this with CalibLock held, so neither this method nor an override may
// take CalibLock. The calibration values are left as they are. The lock_ scope ends before the
// base class reset runs.
void THMV_DataManagement::BaseReset() {
  LogF("{}.Reset", Name);
  {
    std::lock_guard lock(lock_);
    for (int32_t c = 1; c <= kStoreChannels; ++c) {
      LastValue[Ch(c)] = 0.0;
      ValueRing[Ch(c)].fill(0.0);
      // Zero doubles as the mark for "not started": the next difference is then taken over whole
      // instead of being smoothed in.
      SmoothedDiff[Ch(c)] = 0.0;
      // NaN stands for "no average stored yet"; the view texts test for it and show "---".
      LongLast[Ch(c)] = kNaN;
      ShortLast[Ch(c)] = kNaN;
      ShortText[Ch(c)].clear();
      LongText[Ch(c)].clear();
    }
  }
  TDataManagement::BaseReset();
}

// Compares with the channel 1 value in the slot now being filled, so channel 1 of the same report
// must already be stored. ExtractHmvData ensures this by going through the channels in ascending
// order.
double THMV_DataManagement::DiffToChannel1(int32_t channel, double value) const {
  if (channel == 1) return 0.0;
  // NaN fails the comparison with NoValue and needs its own test; it then yields a NaN difference,
  // while a missing value yields 0.
  if (value > NoValue || std::isnan(value)) return value - ValueRing[0][static_cast<size_t>(GetWriteIndex(0))];
  return 0.0;
}

bool THMV_DataManagement::ExtractHmvData(std::string_view line) {
  {
    std::lock_guard lock(lock_);
    // AverageString returns nothing while the text of channel 1 is empty, so clearing this one
    // entry withdraws the whole average line until StoreAverages fills it again.
    ShortText[0].clear();
    LongText[0].clear();
  }
  // The first five characters are the prefix before the fields. A line with nothing after them
  // gives an empty body and zero channels.
  std::string_view body = line.size() > 5 ? line.substr(5) : std::string_view{};
  // The cap keeps n at 24 or less, which the array indexes in the loop below rely on.
  if (static_cast<int32_t>(body.size()) > kMaxBody) {
    BaseAddError(kMsgDataLoss, fmt::format("HMV data too long! Truncated to {} Bytes!", kMaxBody));
    body = body.substr(0, static_cast<size_t>(kMaxBody));
  }
  // Integer division ignores an incomplete field at the end: 30 characters give 2 channels and the
  // last 2 characters are not read.
  const int32_t n = static_cast<int32_t>(body.size()) / kFieldWidth;
  const auto cal = GetCalibrationData();  // CalibLock before the store's lock

  // Held until the report is committed, so readers never see a half-written report unless a bad
  // field ends it early with an exception.
  std::lock_guard lock(lock_);
  const size_t w = static_cast<size_t>(GetWriteIndex(0));
  for (int32_t c = 1; c <= n; ++c) {
    ChannelsInReport.store(c);
    // Takes the 13 value characters and leaves out the separator: channel 2 starts at offset 14
    // and its semicolon sits at 27.
    const std::string_view t = TrimText(body.substr(static_cast<size_t>(kFieldWidth * (c - 1)), 13));
    double v = 0;
    if (!ParseStoreNumber(t, v)) throw EConvertError(fmt::format("'{}' is not a valid floating point value", t));
    // Values at or below -9.99 mean "no value". They are set to exactly NoValue and bypass offset
    // and calibration, which could otherwise lift them above the limit and make them look like
    // measurements.
    if (v <= NoValue) {
      v = NoValue;
    } else {
      v += ValueOffset;
      // Taken before this channel's own calibration is subtracted, so the smoothed difference
      // still contains the deviation that the calibration removes.
      const double d = DiffToChannel1(c, v);
      double& s = SmoothedDiff[Ch(c)];
      // Each new difference moves the smoothed value by one thirtieth of the gap: with s = 30 and
      // d = 60 the result is 31.
      s = (s == 0.0) ? d : s - (s - d) / 30.0;
      v = TransformValue(v - cal[Ch(c)]);
    }
    LastValue[Ch(c)] = v;
    ValueRing[Ch(c)][w] = v;
  }

  const int32_t old = ChannelCount.load();
  if (n != old) {
    LogF("{}: HMVCount={}", Name, n);
    // The new count is set whenever it differs, but the session event is sent only if the earlier
    // count was above zero, so the step from no channels to the first report raises none.
    if (BaseSetChannelCount(n) && old > 0) {
      if (auto* s = Sampler()) s->UpdateSession(Index, SessIsCopy, seHMVChannels, {});
    }
  }

  // The strings are built before the commit because the virtual string reads the slot at the write
  // index, which still holds this report here.
  if (FAddLogStrings.load()) {
    const std::string s1 = GenerateSamplerString();
    const std::string s2 = GenerateSamplerDiffString();
    if (auto* s = Sampler()) {
      TMultiSamplerStrings strings;
      // Slot 0 carries the intervals, slot 1 the differences to channel 1 and slot 8 the device
      // time text; the virtual strings use slots 0 and 8 in the same way.
      strings[0] = s1;
      strings[1] = s2;
      strings[8] = DeviceDateTimeText;
      s->BaseAddStrings(Index, SessIsCopy, strings);
      if (GetVirtualChannelCount() > 0) {
        TMultiSamplerStrings v;
        v[0] = GenerateSamplerVirtualString();
        v[8] = DeviceDateTimeText;
        s->BaseAddStringsVirtual(Index, SessIsCopy, v);
      }
    }
    // A stopped data server is turned into handle -1, so the one test on the handle covers both
    // conditions.
    const int32_t handle = DataServerRunning.load() ? SourceHandle.load() : -1;
    if (handle >= 0 && !s1.empty()) {
      ServerText = s1;
      Multi_TakeLogData(handle, ServerText.c_str(), HMVLOG);
    }
    if (handle >= 0 && !s2.empty()) {
      // Overwrites the interval line, so after a report with both strings GetServerText returns
      // the difference line.
      ServerText = s2;
      Multi_TakeLogData(handle, ServerText.c_str(), HMVDIFFLOG);
    }
  } else {
    LogF("{}: FAddLogStrings=False", Name);
  }
  // Not reached when a field fails to parse, so the slot of a broken report stays uncommitted and
  // the next report writes over it.
  BaseAfterAddValues(0);
  return true;
}

// Builds one column of 15 characters for each channel of the last report, so 3 channels give 45
// characters. With diff set, channel 1 itself becomes 0, and a missing value stays -9.99 instead
// of being subtracted.
std::string THMV_DataManagement::GenerateValueString(bool diff) const {
  std::lock_guard lock(lock_);
  const int32_t n = ChannelsInReport.load();
  const char sep = LogSep.load();
  std::string out;
  out.reserve(static_cast<size_t>(kStringWidth * (n > 0 ? n : 0)));
  for (int32_t c = 1; c <= n; ++c) {
    double v = LastValue[Ch(c)];
    if (diff && v > NoValue) v -= LastValue[0];
    AppendRightAligned(out, FixedPrecField(v, 15, 2, kStringWidth, sep), kStringWidth);
  }
  return out;
}

std::string THMV_DataManagement::GenerateSamplerString() const {
  std::string s = GenerateValueString(false);
  LogF("{}.GenerateSamplerStringHMV={}", Name, s);
  return s;
}

std::string THMV_DataManagement::GenerateSamplerDiffString() const { return GenerateValueString(true); }

std::string THMV_DataManagement::GenerateSamplerVirtualString() const {
  const int32_t nv = GetVirtualChannelCount();
  if (nv <= 0) return {};
  std::lock_guard lock(lock_);
  const int32_t w = GetWriteIndex(0);
  const char sep = LogSep.load();
  std::string out;
  for (int32_t v = 1; v <= nv; ++v) {
    const double x = GetVirtualValue(0, v, w);
    if (std::isnan(x)) {
      // Blanks of full column width keep the following channels in their places.
      out.append(kStringWidth, ' ');
    } else {
      AppendRightAligned(out, FixedPrecField(x, 15, 2, kStringWidth, sep), kStringWidth);
    }
  }
  LogF("{}.GenerateSamplerVirtualStringHMV={}", Name, out);
  return out;
}

// Works on a copy and writes it back only after the last item has parsed, which is how a rejected
// report leaves the old values whole. The result goes to DeviceCalibration only; reports are
// corrected with Calibration, which SetCalibrationData sets.
bool THMV_DataManagement::AddCalibration(std::string_view line) {
  const std::vector<std::string> items = SplitString(line, ";");
  std::array<double, kStoreChannels> values{};
  {
    std::lock_guard lock(lock_);
    values = DeviceCalibration;
  }
  const size_t first = FirstChannelIsReference ? 2 : 1;
  if (FirstChannelIsReference) values[0] = 0.0;
  // Item 0 is the report code, so item i belongs to channel i. "7901;0;1.5;;2" sets channel 2 to
  // 1.5, channel 3 to 0 and channel 4 to 2; channels beyond the last item keep their values.
  for (size_t i = first; i < items.size() && i <= static_cast<size_t>(kStoreChannels); ++i) {
    const std::string_view t = TrimText(items[i]);
    double v = 0;
    if (t.empty()) {
      v = 0.0;
    } else if (!ParseStoreNumber(t, v)) {
      LogErrF("{}.AddCalibration rejected, item {} is no number: {}", Name, i, line);
      return false;
    }
    values[i - 1] = v;
  }
  bool changed = false;
  std::string text;
  {
    std::lock_guard lock(lock_);
    for (int32_t c = 1; c <= kStoreChannels; ++c) {
      if (values[Ch(c)] != DeviceCalibration[Ch(c)]) changed = true;
      DeviceCalibration[Ch(c)] = values[Ch(c)];
      if (Logging()) text += FloatToStr(values[Ch(c)]) + " ";
    }
    CalibrationReceived.store(true);
  }
  LogF("{}.AddCalibration {}, changed={}", Name, text, BoolText(changed));
  return changed;
}

std::array<double, kStoreChannels> THMV_DataManagement::GetDeviceCalibration() const {
  std::lock_guard lock(lock_);
  return DeviceCalibration;
}

std::array<double, kStoreChannels> THMV_DataManagement::GetCalibrationData() const {
  std::lock_guard lock(CalibLock);
  return Calibration;
}

bool THMV_DataManagement::SetCalibrationData(const std::array<double, kStoreChannels>& values) {
  std::lock_guard calib(CalibLock);  // before the store's lock (Reset)
  bool changed = false;
  size_t first = 0;
  if (FirstChannelIsReference) {
    // The caller's value for channel 1 is ignored; only a non-zero value still in use counts as a
    // change.
    if (Calibration[0] != 0.0) changed = true;
    Calibration[0] = 0.0;
    first = 1;
  }
  std::string text;
  for (size_t i = first; i < values.size(); ++i) {
    // NaN never equals itself: a NaN value counts as a change only once.
    const bool same = values[i] == Calibration[i] || (std::isnan(values[i]) && std::isnan(Calibration[i]));
    if (!same) changed = true;
    Calibration[i] = values[i];
  }
  if (Logging()) {
    for (double v : Calibration) text += FloatToStr(v) + " ";
    Log(fmt::format("{}.SetCalibrationData {}, changed={}", Name, text, BoolText(changed)));
  }
  // Stored values were corrected with the old calibration and would not compare with new ones.
  // CalibLock is still held here, which fixes the lock order for the whole class.
  if (changed) Reset();
  return changed;
}

double THMV_DataManagement::GetChannelCalibration(int32_t channel) const {
  if (channel < 1 || channel > kStoreChannels) return 0.0;
  std::lock_guard lock(lock_);
  return SmoothedDiff[Ch(channel)];
}

// Divides the sums by n, so a sum of 600 over 30 values stores 20; n must not be zero. Entries
// beyond the store's channels are ignored, and channels without a sum keep their previous average.
void THMV_DataManagement::StoreAverages(const std::vector<double>& sums, int32_t n, bool isShort) {
  LogF("{}.{} count={}", Name, isShort ? "AddShort" : "AddLong", n);
  const int32_t cls = isShort ? scAvgShort : scAvgLong;
  {
    std::lock_guard lock(lock_);
    // Short and long averages advance separately from the reports, so each class has its own write
    // index.
    const size_t w = static_cast<size_t>(GetWriteIndex(cls));
    const size_t m = std::min(sums.size(), static_cast<size_t>(kStoreChannels));
    const char sep = LogSep.load();
    for (size_t i = 0; i < m; ++i) {
      const double a = sums[i] / n;
      (isShort ? ShortRing : LongRing)[i][w] = a;
      (isShort ? ShortLast : LongLast)[i] = a;
      std::string t = RightAligned(FixedPrecText(a, 18, 3, sep), 26);
      if (isShort) LogF("{}.AddShort[{}]={}", Name, i + 1, t);
      (isShort ? ShortText : LongText)[i] = std::move(t);
    }
  }
  BaseAfterAddValues(cls);
}

void THMV_DataManagement::AddShort(const std::vector<double>& sums, int32_t n) { StoreAverages(sums, n, true); }

void THMV_DataManagement::AddLong(const std::vector<double>& sums, int32_t n) { StoreAverages(sums, n, false); }

std::string THMV_DataManagement::AverageString(const std::array<std::string, kStoreChannels>& texts) const {
  std::lock_guard lock(lock_);
  const int32_t n = ChannelsInReport.load();
  // The column width comes from the text of channel 1, so without it no line can be laid out.
  if (n <= 0 || texts[0].empty()) return {};
  const int32_t width = static_cast<int32_t>(texts[0].size());
  const char sep = LogSep.load();
  std::string out;
  for (int32_t c = 1; c <= n; ++c) {
    std::string t = texts[Ch(c)];
    // The texts carry the separator that was set when they were stored; the copy is adapted in
    // case it has changed since.
    ReplaceSeparatorInPlace(t, sep);
    AppendRightAligned(out, t, width);
  }
  return out;
}

std::string THMV_DataManagement::GetShortAverageString() const { return AverageString(ShortText); }

std::string THMV_DataManagement::GetLongAverageString() const { return AverageString(LongText); }

// Adds factor times value over the channels: factors 1 and -1 on channels 2 and 3 with 105 and 102
// give 3. One missing value in a used channel makes the sum NaN, while channels with factor 0 are
// skipped and cannot spoil it.
double THMV_DataManagement::GetVirtualValue(int32_t kind, int32_t v, int32_t index) const {
  const TChannelFactors f = GetVirtualFactors(v);
  std::lock_guard lock(lock_);
  const size_t i = static_cast<size_t>(index & kRingMask);
  double sum = 0.0;
  for (int32_t c = 1; c <= kStoreChannels; ++c) {
    const double factor = f[Ch(c)];
    if (factor == 0.0) continue;
    double x = 0.0;
    switch (kind) {
      case 0:
        x = ValueRing[Ch(c)][i];
        if (x <= NoValue) return kNaN;
        break;
      case 1:
        // Both sides need a check, since subtracting a -9.99 marker would give a plausible but
        // false difference.
        if (ValueRing[Ch(c)][i] <= NoValue || ValueRing[0][i] <= NoValue) return kNaN;
        x = ValueRing[Ch(c)][i] - ValueRing[0][i];
        break;
      case 2:
        x = ShortRing[Ch(c)][i];
        if (std::isnan(x)) return kNaN;
        break;
      case 3:
        x = LongRing[Ch(c)][i];
        if (std::isnan(x)) return kNaN;
        break;
      default:
        x = 0.0;
    }
    sum += factor * x;
  }
  return sum;
}

std::vector<double> THMV_DataManagement::GetValues(bool isVirtual, int32_t channel, int32_t start,
                                                   int32_t count) const {
  std::lock_guard lock(lock_);
  return RingValues(channel, start, count, [&](size_t c, size_t i) {
    // The virtual branch uses the captured channel as virtual number and ignores c. Both branches
    // return differences to channel 1, not the raw intervals.
    return isVirtual ? GetVirtualValue(1, channel, static_cast<int32_t>(i)) : ValueRing[c][i] - ValueRing[0][i];
  });
}

std::vector<double> THMV_DataManagement::GetShortValues(bool isVirtual, int32_t channel, int32_t start,
                                                        int32_t count) const {
  std::lock_guard lock(lock_);
  return RingValues(channel, start, count, [&](size_t c, size_t i) {
    return isVirtual ? GetVirtualValue(2, channel, static_cast<int32_t>(i)) : ShortRing[c][i];
  });
}

std::vector<double> THMV_DataManagement::GetLongValues(bool isVirtual, int32_t channel, int32_t start,
                                                       int32_t count) const {
  std::lock_guard lock(lock_);
  return RingValues(channel, start, count, [&](size_t c, size_t i) {
    return isVirtual ? GetVirtualValue(3, channel, static_cast<int32_t>(i)) : LongRing[c][i];
  });
}

std::vector<double> THMV_DataManagement::GetLastValues(bool isVirtual) const {
  std::lock_guard lock(lock_);
  const int32_t last = GetLastIndex(0);
  const size_t l = static_cast<size_t>(last);
  std::vector<double> r;
  for (int32_t c = 1; c <= ChannelCount.load(); ++c)
    r.push_back(isVirtual ? GetVirtualValue(1, c, last) : ValueRing[Ch(c)][l] - ValueRing[0][l]);
  return r;
}

std::vector<double> THMV_DataManagement::GetLastShortAverages(bool isVirtual) const {
  std::lock_guard lock(lock_);
  const int32_t last = GetLastIndex(0);
  std::vector<double> r;
  for (int32_t c = 1; c <= ChannelsInReport.load(); ++c)
    r.push_back(isVirtual ? GetVirtualValue(2, c, last) : ShortRing[Ch(c)][static_cast<size_t>(last)]);
  return r;
}

std::vector<double> THMV_DataManagement::GetLastLongAverages(bool isVirtual) const {
  std::lock_guard lock(lock_);
  const int32_t last = GetLastIndex(0);
  std::vector<double> r;
  for (int32_t c = 1; c <= ChannelsInReport.load(); ++c)
    r.push_back(isVirtual ? GetVirtualValue(3, c, last) : LongRing[Ch(c)][static_cast<size_t>(last)]);
  return r;
}

// Uses the window separator, unlike the log strings, and shows averages with two decimals where
// the stored texts have three.
std::string THMV_DataManagement::GetValueText(int32_t kind, int32_t channel) const {
  std::lock_guard lock(lock_);
  if (channel < 1 || channel > ChannelCount.load()) return {};
  const char sep = WinSep.load();
  const double v = LastValue[Ch(channel)];
  switch (kind) {
    case 0:
      return v <= NoValue ? "---" : FixedPrecText(v, 15, 2, sep);
    case 1:
      return v <= NoValue ? "---" : FixedPrecText(v - LastValue[0], 15, 2, sep);
    case 2:
      return std::isnan(ShortLast[Ch(channel)]) ? "---" : FixedPrecText(ShortLast[Ch(channel)], 18, 2, sep);
    case 3:
      return std::isnan(LongLast[Ch(channel)]) ? "---" : FixedPrecText(LongLast[Ch(channel)], 18, 2, sep);
    default:
      return {};
  }
}

std::string THMV_DataManagement::GetVirtualValueText(int32_t kind, int32_t v) const {
  if (v < 1 || v > GetVirtualChannelCount()) return {};
  std::lock_guard lock(lock_);
  // A channel of the sum that the counter does not deliver, or (averages) that
  // has none stored yet: no value, as for the real channels.
  const TChannelFactors f = GetVirtualFactors(v);
  const int32_t delivered = ChannelCount.load();
  for (int32_t c = 1; c <= kStoreChannels; ++c) {
    if (f[Ch(c)] == 0.0) continue;
    // With 4 channels delivered, a factor on channel 5 ends here; its ring would otherwise add the
    // 0.0 left by the reset.
    if (c > delivered) return "---";
    if ((kind == 2 && std::isnan(ShortLast[Ch(c)])) || (kind == 3 && std::isnan(LongLast[Ch(c)]))) return "---";
  }
  const double x = GetVirtualValue(kind, v, GetLastIndex(0));
  if (std::isnan(x)) return "---";
  return FixedPrecText(x, (kind == 2 || kind == 3) ? 18 : 15, 2, WinSep.load());
}

std::string THMV_DataManagement::GetDataKindCaption(int32_t kind) const {
  switch (kind) {
    case 0: return "Time Interval [ns]";
    case 1: return "Interval Difference [ns]";
    case 2: return "Interval Diff. Short Average [ns]";
    case 3: return "Interval Diff. Long Average [ns]";
    default: return {};
  }
}

bool THMV_DataManagement::HasDataKind(int32_t kind) const {
  if (kind == 0) return ChannelCount.load() > 0;
  // A difference to channel 1 needs at least a second channel.
  if (kind >= 1 && kind <= 3) return ChannelCount.load() >= 2;
  return false;
}

void THMV_DataManagement::BufferCleared(int32_t headerCode, int64_t lostReports) {
  LogF("{}.BufferCleared header={:04X}", Name, headerCode & 0xFFFF);
  Reset();
  // The counter's own files hear of the loss from its counter store; a copy
  // session's files from here (the count is of counter reports, not of these).
  if (headerCode == 0x7F23 && SessIsCopy) {
    // The count argument stays -1 and the number of lost reports appears only in the text.
    if (auto* s = Sampler()) s->BaseReportsLost(Index, SessIsCopy, -1, OverflowLossText(Index, lostReports));
  }
}

void THMV_DataManagement::DeviceOpened() {
  LogF("{}.DeviceOpened", Name);
  Reset();
}

}  // namespace qmx
