// The graph view's refresh on the display timer: reading the stores, start positions, the second session's alignment.
#include "views/graphic_child.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/debug_conf.h"
#include "base/messages.h"
#include "base/qmx_settings.h"
#include "base/settings_store.h"
#include "base/utils.h"
#include "sessions/hmv_data.h"
#include "sessions/qmb_data.h"
#include "sessions/sensor_data.h"
#include "sessions/session_item.h"
#include "transports/sensor_device.h"
#include "widgets/channels.h"
#include "widgets/colors.h"
#include "widgets/guarded.h"
#include "widgets/plot.h"
#include "widgets/screens.h"
#include "widgets/text.h"
#include "views/graphic_child_helpers.h"

namespace qmx {

using graphic::RingCount;

// ---- Reading values ------------------------------------------------------------------------------

std::vector<double> TGraphicChild::ReadChannelValues(int32_t side, int32_t channel, int32_t start, int32_t column,
                                                     int32_t count) const {
  const TGraphSide& s = S(side);
  // The count is limited to one ring, and a start beyond the ring is masked back into it, so
  // callers may pass sums that have run over the end.
  count = RingCount(count);
  if (count <= 0) return {};
  start &= kGraphRingMask;
  const bool v = VirtualChannels();
  const int32_t c = ActiveHScale();
  // Channels 25 and 26 are combinations 1 and 2. They have values in the two frequency modes; the
  // other modes give an empty result.
  if (channel > 24) {
    if (s.QmbData == nullptr) return {};
    if (s.Mode == gmFreqAbs) return s.QmbData->GetLinCombFreqAbs(channel - 24, start, count);
    if (s.Mode == gmFreqRel) return s.QmbData->GetLinCombFreqRel(channel - 24, start, count);
    return {};
  }
  switch (s.Mode) {
    case gmPhase:
      return s.QmbData ? s.QmbData->GetPhasePs(channel, start, count) : std::vector<double>{};
    case gmFreqAbs:
      return s.QmbData ? s.QmbData->GetFreqAbsValues(v, channel, start, count) : std::vector<double>{};
    case gmFreqRel:
      return s.QmbData ? s.QmbData->GetFreqRelValues(v, channel, start, count) : std::vector<double>{};
    case gmSensor: {
      std::vector<double> r;
      if (s.SensorData != nullptr) {
        // The values are copied into r while the sensor store's mutex is held, so the store's data
        // is not read without the lock.
        std::lock_guard lock(s.SensorData->Mutex());
        s.SensorData->GetValues(r, channel, start, count);
      }
      return r;
    }
    // Phase trim is the one mode whose read also depends on the plot column, which is why callers
    // pass it along.
    case gmPhaseTrim:
      return s.QmbData ? s.QmbData->GetPhaseTrim(channel, start, column, count) : std::vector<double>{};
    case gmHMVdiff:
      if (s.HmvData == nullptr) return {};
      // Horizontal scale 1 reads the short averages, 2 the long ones, and other scales the plain
      // values. The theoretical phase below follows the same pattern.
      if (c == 1) return s.HmvData->GetShortValues(v, channel, start, count);
      if (c == 2) return s.HmvData->GetLongValues(v, channel, start, count);
      return s.HmvData->GetValues(v, channel, start, count);
    case gmPhaseTheo:
      if (s.QmbData == nullptr) return {};
      if (c == 1) return s.QmbData->GetAvgShortValues(v, channel, start, count);
      if (c == 2) return s.QmbData->GetAvgLongValues(v, channel, start, count);
      return s.QmbData->GetTheoPhaseDiffPs(v, channel, start, count);
    case gmPhasePredecessor:
      return s.QmbData ? s.QmbData->GetPhasePredecessorPs(channel, start, count) : std::vector<double>{};
    default:
      return {};
  }
}

// Texts exist only for counter stores, and only in the phase, frequency, theoretical phase and
// predecessor modes. Elsewhere the result is empty.
std::string TGraphicChild::GetNoDataText(int32_t side, int32_t channel) const {
  const TGraphSide& s = S(side);
  if (s.QmbData == nullptr) return "";
  switch (s.Mode) {
    case gmPhase:
    case gmPhasePredecessor:
      return s.QmbData->GetPhaseMissingText(channel);
    case gmFreqAbs:
    case gmFreqRel:
      return s.QmbData->GetFrequencyMissingText();
    case gmPhaseTheo:
      return s.QmbData->GetTheoPhaseMissingText(channel);
    default:
      return "";
  }
}

// The null check on Session must come before the seam call, which dereferences it. A combination
// is shown when it is active in the session, enabled in the grid, and the grid is not hidden.
bool TGraphicChild::LinCombShown(int32_t side, int32_t comb) const {
  const TGraphSide& s = S(side);
  if (GetLinCombsHidden(side) || comb < 1 || comb > 2 || s.Session == nullptr || !s.IsCounter) return false;
  const TZT_LinCombs& lin = LinCombGrid(side);
  return ViewSessionSeam().LinCombActive(*s.Session, comb) && lin.GetChannelEnabled(comb) && !lin.isHidden();
}

// ---- Refresh ----------------------------------------------------------------------------------------

void TGraphicChild::UpdateDisplay() {
  // One tick settles the width, the channel counts and the start positions, then counts new
  // entries, writes and draws the envelopes, and draws the traces last. The trace loop moves DataX
  // and PlotX on, so the envelope steps must come before it.
  const TBaseInfo& b1 = Base(1);
  if (b1.ChangePending || GetMainSession() == nullptr) return;
  if (plot_->GetDataWidth() != anzX_) FormResize();
  TGraphSide& s1 = S(1);
  TGraphSide& s2 = S(2);
  // Serial numbers of two counters decide how their starts are matched.
  if (checkSerialNumbers_ && s1.IsCounter && s2.IsCounter) {
    const uint32_t n1 = s1.Session->Snapshot()->DeviceSerialNumber;
    const uint32_t n2 = s2.Session->Snapshot()->DeviceSerialNumber;
    // While either number is all ones the check stays pending and the next tick tries again. Equal
    // numbers ask for the same time stamps on both sides, different ones for the same count of
    // time stamps.
    if (n1 != 0xFFFFFFFFu && n2 != 0xFFFFFFFFu) {
      sameTimestampsNeeded_ = n1 == n2;
      sameTimeCountNeeded_ = !sameTimestampsNeeded_;
      checkSerialNumbers_ = false;
      Dbg(fmt::format(".UpdateDisplay SerialNumber={:08X}/{:08X}, SameTimestampsNeeded={}", n1, n2,
                      BoolText(sameTimestampsNeeded_)));
    }
  }
  // Channel counts.
  std::array<int32_t, 2> count{};
  bool scalesChanged = false;
  try {
    for (int32_t k = 1; k <= 2; ++k) {
      count[static_cast<size_t>(k - 1)] = SideChannelCount(k);
      // The unit is asked for on each tick until channel 1 has a text, because the device may
      // appear later than the window.
      if (S(k).Scales[1].UnitText.empty() && SideDevice(k) != nullptr) {
        ReadDeviceUnitName(k);
        UpdateAxes();
      }
    }
    if (count[0] == 0) {
      if (LogOn()) Dbg(".UpdateDisplay: no channels");
      if (s1.Session->OpenString == "none") {
        Dbg(".UpdateDisplay(1) no connection");
        plot_->DrawMessage(1, "no connection");
      }
      return;
    }
    for (int32_t k = 1; k <= 2; ++k) {
      TGraphSide& s = S(k);
      const int32_t n = count[static_cast<size_t>(k - 1)];
      // The work below is done when the number of channels has changed, not on each tick.
      if (s.RangeChannels != n) {
        Dbg(fmt::format(".UpdateDisplay: base={} ScaleChannelCount old={} new={}", k, s.RangeChannels, n));
        s.RangeChannels = n;
        scalesChanged = true;
        // Envelopes switched on before the channels were known start now.
        CheckPersistBuffer(k);
        if (s.Mode != gmSensor) {
          // Outside sensor mode, channel 1's range is copied to the other channels, so all traces
          // share one scale. Sensor channels keep their own ranges.
          const int32_t m = s.Scales[1].RangeDiff, e = s.Scales[1].RangeFaktor;
          for (int32_t c = 2; c <= std::min(n, 24); ++c) s.Scales[static_cast<size_t>(c)].SetScaleValue(m, e);
          if (n > 1)
            Dbg(fmt::format(".UpdateDisplay QMB: same scale for all channels: base={} SetRange({},{})", k, m, e));
        }
      }
      if (n > 0) ChannelGrid(k).SetMaxChannels(n);
    }
    if (scalesChanged) UpdateAxes();
  } catch (const std::exception& e) {
    DebugLogException(logPrefix_ + ".UpdateDisplay Kanalanzahl failed", e);
    throw;
  }
  const bool twoSides = BaseHasStore(2) && s2.Session != nullptr;
  int32_t c = ActiveHScale();
  // Start positions.
  try {
    bool restart = false;
    if (twoSides) {
      // Neither side has a start, so a common one must be found before anything can be drawn.
      if (s1.DataX[static_cast<size_t>(c)] == -1 && s2.DataX[static_cast<size_t>(c)] == -1) {
        restart = true;
        if (LogOn()) Dbg(".UpdateDisplay FDataX=-1/-1");
      } else {
        for (int32_t k = 1; k <= 2; ++k) {
          TGraphSide& s = S(k);
          if (!SideIsQmb(k) || s.LastTimeStamp == -1) continue;
          const int64_t current = s.QmbData->GetLastTimeStamp();
          // A side that has fallen too far behind is started afresh instead of catching up. The
          // allowance is 5 plus the interval in whole seconds: with an interval of 2000 ms and a
          // last stamp of 100, a current stamp of 107 is still accepted and 108 restarts.
          if (s.LastTimeStamp + 5 + SideInterval(k) / 1000 < current) {
            restart = true;
            Dbg(fmt::format(".UpdateDisplay zu viele Daten: base={}, LastTimeStamp={}, aktuell={}", k,
                            s.LastTimeStamp, current));
          }
        }
        if (restart) {
          inChannelEvent_ = true;
          ClearGraph();
          inChannelEvent_ = false;
        }
      }
    }
    if (restart) {
      Dbg(".UpdateDisplay: SetCommonStartPosition");
      // ClearGraph has already done this after a lag, but the branch in which neither side had a
      // start comes here without it.
      for (auto& s : sides_) s.PlotX.fill(0);
      c = ActiveHScale();
      SetCommonStartPosition();
      // SetCommonStartPosition found no match, so both sides stay at -1 and the next tick tries
      // again.
      if (s1.DataX[static_cast<size_t>(c)] == -1 && s2.DataX[static_cast<size_t>(c)] == -1) {
        if (LogOn()) Dbg(".UpdateDisplay: Abbruch, SetCommonStartPosition meldet keine Daten");
        return;
      }
      align_.FirstZoomIndex = s1.DataX[static_cast<size_t>(c)];
      Dbg(fmt::format(".UpdateDisplay: SetCommonStartPosition FirstZoomIndex={}", align_.FirstZoomIndex));
    }
    c = ActiveHScale();
    // With a single session the start is chosen here, since SetCommonStartPosition sets one for
    // two sessions only.
    if (s1.DataX[static_cast<size_t>(c)] == -1) {
      if (s1.Source == nullptr) return;
      int32_t avail = 0;
      if (SideIsQmb(1) && c == 0) {
        // On horizontal scale 0 a counter's time stamps decide how far back the graph begins. The
        // stamp noted here is also what the lag check compares with.
        avail = s1.QmbData->GetNewCountTimeStamp(-1);
        s1.LastTimeStamp = s1.QmbData->GetLastTimeStamp();
        Dbg(fmt::format(".UpdateDisplay base=1, LastTimeStamp={}", s1.LastTimeStamp));
      } else {
        avail = s1.Source->GetNewCount(-1, c);
      }
      // From the oldest entry the store really holds, also after its ring wrapped.
      const int32_t filled = s1.Source->GetNewCount(-1, c);
      const int32_t oldest = s1.Source->GetOldestIndex(c);
      // A full ring's oldest entry sits at the write index, where nothing
      // counts as new: the graph starts one entry later.
      const int32_t take = std::clamp(avail, 0, std::min(filled, kGraphRing - 1));
      // Oldest plus filled is the write index, and going back by take gives the first entry to
      // draw: oldest 0, filled 50 and take 20 start at 30. The mask brings a sum past the ring's
      // end back to its beginning.
      s1.DataX[static_cast<size_t>(c)] = (oldest + filled - take) & kGraphRingMask;
      align_.FirstZoomIndex = s1.DataX[static_cast<size_t>(c)];
      Dbg(fmt::format(".UpdateDisplay Hauptsession FDataX=FFirstZoomIndex={}", align_.FirstZoomIndex));
    }
  } catch (const std::exception& e) {
    DebugLogException(logPrefix_ + ".UpdateDisplay Start-Koordinate Datenhaltung failed", e);
    throw;
  }
  const size_t cc = static_cast<size_t>(c);
  // New entries.
  auto newCount = [&](int32_t k) {
    TGraphSide& s = S(k);
    // A side without data, store or start position counts as having nothing new, so the steps
    // below skip it.
    if (!s.DataAvailable || s.Source == nullptr || s.DataX[cc] < 0) return 0;
    return RingCount(s.Source->GetNewCount(s.DataX[cc], c));
  };
  const int32_t new1 = newCount(1);
  const int32_t new2 = twoSides ? newCount(2) : 0;
  // Side 1 sets the pace: without new entries there, nothing is drawn for side 2 either. Side 2's
  // stamp is still brought up to date, so that waiting for side 1 does not look like a lag and
  // force a restart.
  if (new1 == 0) {
    if (twoSides && SideIsQmb(2)) s2.LastTimeStamp = s2.QmbData->GetLastTimeStamp();
    return;
  }
  TZoomFill fill;
  if (twoSides && s2.DataX[cc] >= 0) {
    // Matches side 2's entries to the new side-1 columns by the two intervals. With one session
    // the fill keeps its defaults.
    fill = align_.Fill(s2.DataX[cc], new1, new2, SideInterval(1), SideInterval(2));
    // Side 2 draws in the columns of the side-1 entries just matched (columns
    // skipped as older than the ring move it on as well).
    s2.PlotX[cc] = Side2Column(s1.PlotX[cc] + new1, align_.PendingColumns, fill.Columns2, anzX_);
  }
  // Envelopes: write.
  try {
    // The loop covers all slots, including the linear combinations, and goes by whether an
    // envelope exists, not by the persist switch.
    for (int32_t n = 1; n <= kGraphScales; ++n) {
      if (s1.Persist[static_cast<size_t>(n)])
        WritePersist(1, n, ReadChannelValues(1, n, s1.DataX[cc], s1.PlotX[cc], new1), s1.PlotX[cc]);
      if (fill.Columns2 > 0 && s2.Persist[static_cast<size_t>(n)]) {
        int32_t failed = -1;
        const std::vector<double> raw =
            ReadChannelValues(2, n, fill.ZoomValues.front(), s2.PlotX[cc], fill.Span2);
        // The raw values begin at the first zoom index, so that same index is passed as the start
        // from which the others are counted.
        WritePersist(2, n, ZoomResult(raw, fill.ZoomValues, fill.ZoomValues.front(), failed), s2.PlotX[cc]);
      }
    }
  } catch (const std::exception& e) {
    DebugLogException(logPrefix_ + ".UpdateDisplay write persist buffer failed", e);
    throw;
  }
  // Envelopes: draw (side 1 clears its columns first).
  try {
    for (int32_t k = 1; k <= 2; ++k) {
      const int32_t cnt = k == 1 ? new1 : fill.Columns2;
      if (cnt <= 0) continue;
      int32_t column = S(k).PlotX[cc], n = cnt;
      // More new entries than columns cover the whole plot, so the full width is drawn once from
      // column 0.
      if (anzX_ < cnt) column = 0, n = anzX_;
      // Clearing for side 2 as well would wipe out the side-1 envelopes just drawn in the same
      // columns.
      if (k == 1) plot_->ClearColumns(column, n);
      DrawPersistBuffers(k, column, n);
    }
  } catch (const std::exception& e) {
    DebugLogException(logPrefix_ + ".UpdateDisplay draw persist buffer failed", e);
    throw;
  }
  // Traces.
  for (int32_t k = 1; k <= 2; ++k) {
    if (k == 2 && !twoSides) break;
    TGraphSide& s = S(k);
    try {
      // Side 1 uses one entry per column. For side 2 the entries consumed and the columns filled
      // are separate numbers, because its interval may differ.
      const int32_t used = k == 1 ? new1 : fill.Used2;
      const int32_t cols = k == 1 ? new1 : fill.Columns2;
      if (used == 0 && cols == 0) continue;
      if (k == 1)
        DrawChannels(1, s.DataX[cc], s.PlotX[cc], new1, new1, nullptr);
      else if (!fill.ZoomValues.empty())
        DrawChannels(2, fill.ZoomValues.front(), s.PlotX[cc], fill.Span2, new1, &fill.ZoomValues);
      // The read position moves by entries around the ring, the plot position by columns around
      // the plot. Both move after drawing, which still needs the old values.
      s.DataX[cc] = (s.DataX[cc] + used) & kGraphRingMask;
      s.PlotX[cc] += cols;
      // With anzX_ 400, column 390 and 25 new columns the next column is 15, and the first page is
      // over. Several widths may have to be taken off, and the test for a positive width keeps the
      // loop from running forever.
      while (anzX_ > 0 && s.PlotX[cc] >= anzX_) {
        s.PlotX[cc] -= anzX_;
        firstPage_ = false;
      }
      if (k == 2) align_.FirstZoomIndex = (align_.FirstZoomIndex + cols) & kGraphRingMask;
      // Marks the side as up to date for the lag check on the next tick.
      if (SideIsQmb(k)) s.LastTimeStamp = s.QmbData->GetLastTimeStamp();
    } catch (const std::exception& e) {
      DebugLogException(fmt::format("{}.UpdateDisplay draw last page failed, base={}", logPrefix_, k), e);
      throw;
    }
  }
  plot_->DrawMarker(s1.PlotX[cc]);
  plot_->Flush();
}

// Looks for the entries at which both sessions can start together on the active horizontal scale.
// Both DataX are set to -1 first, so an early return leaves the two sides without a start and the
// caller can try again later.
void TGraphicChild::SetCommonStartPosition() {
  const int32_t c = ActiveHScale();
  const size_t cc = static_cast<size_t>(c);
  // Time stamps are compared on horizontal scale 0 only; on the other scales the plain entry
  // counts decide.
  const bool stamps = c == 0;
  std::array<int32_t, 2> tc{};
  for (int32_t k = 1; k <= 2; ++k) {
    TGraphSide& s = S(k);
    s.DataX[cc] = -1;
    if (SideIsQmb(k) && stamps) {
      s.LastTimeStamp = s.QmbData->GetLastTimeStamp();
      tc[static_cast<size_t>(k - 1)] = s.QmbData->GetTimeStampCount();
      Dbg(fmt::format(".SetCommonStartPosition base={}, LastTimeStamp={}", k, s.LastTimeStamp));
    }
  }
  align_.Restart();
  if (GetSecondSession() == nullptr) return;
  TGraphSide& s1 = S(1);
  TGraphSide& s2 = S(2);
  Dbg(fmt::format(".SetCommonStartPosition FSameTimeCountNeeded={}, FSameTimestampsNeeded={}",
                  BoolText(sameTimeCountNeeded_), BoolText(sameTimestampsNeeded_)));
  // A session that has no stamps yet receives the other's count as its offset. With counts 0 and
  // 7, session 1 gets offset 7 and both stand at 7, so later counts can be compared although the
  // sessions began at different times.
  if (sameTimeCountNeeded_) {
    if (tc[0] == 0 && tc[1] >= 1) {
      s1.TimeCountOffset = tc[1];
      Dbg(fmt::format(".SetCommonStartPosition Session 1 TimeCountOffset={}", tc[1]));
    }
    if (tc[1] == 0 && tc[0] >= 1) {
      s2.TimeCountOffset = tc[0];
      Dbg(fmt::format(".SetCommonStartPosition Session 2 TimeCountOffset={}", tc[0]));
    }
    tc[0] += s1.TimeCountOffset;
    tc[1] += s2.TimeCountOffset;
  }
  // Until the serial numbers are known it is open which of the two matching rules applies.
  if (checkSerialNumbers_) {
    if (LogOn()) Dbg(".SetCommonStartPosition Abbruch Seriennummer unbekannt");
    return;
  }
  // With the same device on both sides, the stores must have reached the same stamp; otherwise the
  // starts, counted back from the newest entries, would be shifted against each other.
  if (sameTimestampsNeeded_ && s1.LastTimeStamp != s2.LastTimeStamp) {
    if (LogOn())
      Dbg(fmt::format(".SetCommonStartPosition Abbruch verschiedene Timestamps: {}/{}", s1.LastTimeStamp,
                      s2.LastTimeStamp));
    return;
  }
  // Different devices have unrelated stamps, so the adjusted numbers of stamps must agree instead.
  if (sameTimeCountNeeded_ && tc[0] != tc[1]) {
    if (LogOn()) Dbg(fmt::format(".SetCommonStartPosition Abbruch Anzahl Timestamps verschieden: {}/{}", tc[0], tc[1]));
    return;
  }
  std::array<int32_t, 2> avail{}, first{};
  std::array<bool, 2> qmb{};
  for (int32_t k = 1; k <= 2; ++k) {
    TGraphSide& s = S(k);
    const size_t i = static_cast<size_t>(k - 1);
    qmb[i] = SideIsQmb(k);
    if (qmb[i] && stamps)
      avail[i] = s.QmbData->GetNewCountTimeStamp(-1);
    else
      avail[i] = s.Source != nullptr ? s.Source->GetNewCount(-1, c) : 0;
  }
  const std::array<int32_t, 2> interval{SideInterval(1), SideInterval(2)};
  // Both sides need at least one entry, or there is no common start.
  if (avail[0] == 0 || avail[1] == 0) {
    if (LogOn()) Dbg(fmt::format(".SetCommonStartPosition Abbruch keine Daten: anzData={}/{}", avail[0], avail[1]));
    return;
  }
  Dbg(fmt::format(".SetCommonStartPosition: anzData={}/{}, ms={}/{}", avail[0], avail[1],
                  static_cast<int64_t>(interval[0]) * avail[0], static_cast<int64_t>(interval[1]) * avail[1]));
  for (int32_t k = 1; k <= 2; ++k) {
    TGraphSide& s = S(k);
    const size_t i = static_cast<size_t>(k - 1);
    // The oldest entry of the store, also after its ring wrapped.
    const int32_t filled = s.Source->GetNewCount(-1, c);
    avail[i] = std::clamp(avail[i], 0, std::min(filled, kGraphRing - 1));
    // Counts back from the write index as UpdateDisplay does for one session: oldest 10, filled 90
    // and 30 available give 70, so entries 70 to 99 are read.
    first[i] = (s.Source->GetOldestIndex(c) + filled - avail[i]) & kGraphRingMask;
  }
  TrimCommonStart(avail, first, qmb, interval);
  // The starts are stored together after the trimming, so this method does not leave one side
  // started and the other waiting.
  s1.DataX[cc] = first[0];
  s2.DataX[cc] = first[1];
  // The alignment counts its columns from side 1's first entry, and UpdateDisplay moves this index
  // on with the columns side 2 fills.
  align_.FirstZoomIndex = s1.DataX[cc];
  Dbg(fmt::format(".SetCommonStartPosition: FDataX={}/{}, FPlotX={}/{} FirstZoomIndex={}", s1.DataX[cc], s2.DataX[cc],
                  s1.PlotX[cc], s2.PlotX[cc], align_.FirstZoomIndex));
}

}  // namespace qmx
