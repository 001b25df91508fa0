// The graph view's drawing: traces, persist envelopes, the full redraw and clearing.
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


// Draws count ring entries from start, beginning at the given column. With zoom, the entries read
// are first rearranged so that each column shows the entry its ring index names. count1 matters
// for the no-data message and its log line.
void TGraphicChild::DrawChannels(int32_t side, int32_t start, int32_t column, int32_t count, int32_t count1,
                                 const std::vector<int32_t>* zoom) {
  TGraphSide& s = S(side);
  TZT_Channels& grid = ChannelGrid(side);
  int32_t firstChannel = 0;
  bool drawn = false;
  std::vector<double> px;
  auto remap = [&](std::vector<double> values) {
    if (zoom == nullptr) return values;
    int32_t failed = -1;
    std::vector<double> r = ZoomResult(values, *zoom, start, failed);
    // A failed index is logged, but the result is still returned and drawn.
    if (failed >= 0)
      DbgError(fmt::format(".ZoomResultArray failed at i={}, laufData={}, sollAnz={}, FZoomValues[{}]={}", failed,
                           ((*zoom)[static_cast<size_t>(failed)] - start) & kGraphRingMask, values.size(), failed,
                           (*zoom)[static_cast<size_t>(failed)]));
    return r;
  };
  const int32_t channels = std::min(SideChannelCount(side), 24);
  for (int32_t n = 1; n <= channels; ++n) {
    if (!grid.GetChannelEnabled(n) || !grid.IsChannelVisible(n)) continue;
    // The first enabled and visible channel is noted before its values are read, so the message
    // below can refer to it when nothing could be drawn.
    if (firstChannel == 0) firstChannel = n;
    const std::vector<double> values = remap(ReadChannelValues(side, n, start, column, count));
    if (!values.empty()) {
      const TGraphScale& sc = s.Scales[static_cast<size_t>(n)];
      px.resize(values.size());
      for (size_t i = 0; i < values.size(); ++i) px[i] = ValueToPixel(s.Mode, n, sc, values[i]);
      plot_->DrawValues(side, px, column, n, grid.GetChannelColor(n));
      drawn = true;
    } else if (count1 > 0 && LogOn()) {
      Dbg(fmt::format(".DrawChannels base={}, kanal={}, ResultArray=nil", side, n));
    }
  }
  // One channel with values is enough to suppress the message. It depends on the channels alone,
  // because the linear combinations are drawn after this decision.
  if (count1 > 0 && firstChannel > 0 && !drawn) {
    noDataText_ = GetNoDataText(side, firstChannel);
    if (LogOn()) Dbg(fmt::format(".DrawChannels base={}, no data for GraphicMode={}: {}", side, s.Mode, noDataText_));
    plot_->DrawMessage(side, noDataText_);
  } else {
    noDataText_.clear();
  }
  TZT_LinCombs& lin = LinCombGrid(side);
  for (int32_t j = 1; j <= 2; ++j) {
    if (!LinCombShown(side, j)) continue;
    // Values and scales of combination j are in slot 24 + j, while the LinCo grid itself counts
    // from 1.
    const std::vector<double> values = remap(ReadChannelValues(side, 24 + j, start, column, count));
    if (values.empty()) continue;
    const TGraphScale& sc = s.Scales[static_cast<size_t>(24 + j)];
    px.resize(values.size());
    for (size_t i = 0; i < values.size(); ++i) px[i] = ValueToPixel(s.Mode, 24 + j, sc, values[i]);
    plot_->DrawValues(side, px, column, 24 + j, lin.GetChannelColor(j));
  }
}

// Stores values as pixels from column x on, going back to column 0 at the right edge: with anzX_
// 100, three values from column 98 land in 98, 99 and 0. A slot without an envelope is skipped.
void TGraphicChild::WritePersist(int32_t side, int32_t n, const std::vector<double>& values, int32_t x) {
  TGraphSide& s = S(side);
  TPersistEnvelope* env = s.Persist[static_cast<size_t>(n)].get();
  if (env == nullptr || anzX_ <= 0) return;
  env->EnsureColumns(anzX_);
  const TGraphScale& sc = s.Scales[static_cast<size_t>(n)];
  x = std::clamp(x, 0, anzX_ - 1);
  for (double v : values) {
    env->Write(x, ValueToPixel(s.Mode, n, sc, v), n);
    if (++x >= anzX_) x = 0;
  }
}

void TGraphicChild::DrawPersistBuffers(int32_t side, int32_t column, int32_t count) {
  TGraphSide& s = S(side);
  if (anzX_ <= 0 || count <= 0) return;
  column = std::clamp(column, 0, anzX_ - 1);
  // More columns than the plot is wide would run over the ones already drawn.
  count = std::min(count, anzX_);
  auto draw = [&](int32_t n, TColor color) {
    TPersistEnvelope* env = s.Persist[static_cast<size_t>(n)].get();
    if (env == nullptr) return;
    // The envelope may have been sized for another width, and its data is read by column below.
    env->EnsureColumns(anzX_);
    const auto& data = env->Data();
    // A range past the right edge is drawn in two pieces: with anzX_ 100, column 90 and count 20
    // give columns 90 to 99 and then 0 to 9.
    if (column + count > anzX_) {
      plot_->DrawPixelColumns(side, data, column, anzX_ - column, color);
      plot_->DrawPixelColumns(side, data, 0, count - (anzX_ - column), color);
    } else {
      plot_->DrawPixelColumns(side, data, column, count, color);
    }
  };
  TZT_Channels& grid = ChannelGrid(side);
  const int32_t channels = std::min(SideChannelCount(side), 24);
  // The persist switch decides here, not the enabled switch, so an envelope can be shown while the
  // channel's trace is off.
  for (int32_t n = 1; n <= channels; ++n)
    if (grid.GetChannelPersist(n) && grid.IsChannelVisible(n))
      draw(n, n == 1 ? grid.GetChannelLightColor(1) : grid.GetChannelDarkColor(n));
  TZT_LinCombs& lin = LinCombGrid(side);
  for (int32_t j = 1; j <= 2; ++j)
    if (lin.GetChannelPersist(j) && lin.IsChannelVisible(j)) draw(24 + j, lin.GetChannelDarkColor(j));
}

// Creates the envelopes that are switched on but still missing. Existing ones are kept with their
// contents, so repeated calls are harmless to them.
void TGraphicChild::CheckPersistBuffer(int32_t side) {
  TGraphSide& s = S(side);
  const int32_t count = std::min(SideChannelCount(side), 24);
  // Without channels nothing can be created yet. UpdateDisplay calls again when the channel count
  // changes.
  if (count <= 0) return;
  TZT_Channels& grid = ChannelGrid(side);
  TZT_LinCombs& lin = LinCombGrid(side);
  int32_t a = 0, b = 0;
  for (int32_t n = 1; n <= count; ++n) a += grid.GetChannelPersist(n) ? 1 : 0;
  if (!lin.isHidden())
    for (int32_t j = 1; j <= 2; ++j) b += lin.GetChannelPersist(j) ? 1 : 0;
  if (a == 0 && b == 0) return;
  Dbg(fmt::format(".CheckPersistBuffer TransmittedChannels={}, PersistChannelCount={}, PersistLinCoCount={}", count, a,
                  b));
  // At least one column, so an envelope can be made before the plot has a width; EnsureColumns
  // adapts it when it is written or drawn.
  const int32_t columns = std::max(1, anzX_);
  for (int32_t n = 1; n <= count; ++n) {
    auto& e = s.Persist[static_cast<size_t>(n)];
    if (grid.GetChannelPersist(n) && !e) {
      e = std::make_unique<TPersistEnvelope>(columns, mitte_);
      Dbg(fmt::format(".CheckPersistBuffer erzeuge Array zu Kanal {}, anz={}", n, e->Words()));
    }
  }
  if (!lin.isHidden())
    for (int32_t j = 1; j <= 2; ++j) {
      auto& e = s.Persist[static_cast<size_t>(24 + j)];
      if (lin.GetChannelPersist(j) && !e) {
        e = std::make_unique<TPersistEnvelope>(columns, mitte_);
        Dbg(fmt::format(".CheckPersistBuffer erzeuge Array zu LinCo {}, anz={}", j, e->Words()));
      }
    }
}

// Channel -1 clears all envelopes of the side, 1 to kGraphScales clears one, and other numbers are
// ignored. The envelopes are emptied but stay allocated. A side without a store is left alone.
void TGraphicChild::ClearPersistIntern(int32_t side, int32_t channel) {
  TGraphSide& s = S(side);
  if (!BaseHasStore(side)) return;
  if (channel == -1) {
    Dbg(".ClearPersistIntern: all channels");
    for (auto& e : s.Persist)
      if (e) e->Clear();
    return;
  }
  if (channel < 1 || channel > kGraphScales) return;
  Dbg(fmt::format(".ClearPersistIntern.Channel: {}", channel));
  if (auto& e = s.Persist[static_cast<size_t>(channel)]) e->Clear();
}

void TGraphicChild::ClearPersist(int32_t side, int32_t channel) {
  ClearPersistIntern(side, channel);
  RedrawGraph();
}

// RedrawGraph raises the same flag while it draws, so a call arriving from inside that drawing
// ends here instead of starting another one.
void TGraphicChild::DrawMeasurement() {
  if (inChannelEvent_) return;
  // The plot learns its size after the window: columns follow its real width.
  if (GetMainSession() != nullptr && plot_->GetDataWidth() != anzX_)
    FormResize();
  else
    RedrawGraph();
}

// Rebuilds the picture from the stores. It reads DataX and PlotX but leaves moving them on to
// UpdateDisplay, so it can run between two timer ticks without losing entries. A DataX of -1 means
// that no start position has been found yet.
void TGraphicChild::RedrawGraph() {
  const int32_t c = ActiveHScale();
  const size_t cc = static_cast<size_t>(c);
  TGraphSide& s1 = S(1);
  if (s1.DataX[cc] == -1 || s1.Source == nullptr || anzX_ <= 0) return;
  const bool second = GetSecondSession() != nullptr && S(2).DataX[cc] != -1;
  // Side 2 takes part in the plan only with a start position of its own; otherwise the plan gets
  // no alignment.
  const TRedrawPlan plan =
      PlanRedraw(s1.DataX[cc], s1.PlotX[cc], firstPage_, anzX_, s1.Source->GetNewCount(-1, c), second ? &align_ : nullptr);
  bool saved = inChannelEvent_;
  inChannelEvent_ = true;
  try {
    plot_->StartNewLines();
    plot_->Reset();
    if (plan.Cols1 > 0) {
      // Envelopes go to the plot before the traces, in the same order as in UpdateDisplay.
      DrawPersistBuffers(1, plan.Column1, plan.Cols1);
      DrawChannels(1, plan.Start1, plan.Column1, plan.Cols1, plan.Cols1, nullptr);
    }
    if (!plan.Zoom.empty()) {
      // Side 2 starts in side 1's oldest column: each column shows the entry
      // the alignment gave that side-1 entry.
      DrawPersistBuffers(2, plan.Column1, static_cast<int32_t>(plan.Zoom.size()));
      DrawChannels(2, plan.Start2, plan.Column1, plan.Span2, plan.Cols1, &plan.Zoom);
      plot_->StartNewLines();
    }
    plot_->DrawMarker(s1.PlotX[cc]);
    plot_->Flush();
  } catch (...) {
    // Without this, an exception would leave the flag up and the grid handlers would ignore later
    // events.
    inChannelEvent_ = saved;
    throw;
  }
  inChannelEvent_ = saved;
}

// Empties the picture and returns the columns of all horizontal scales to 0. DataX is kept, so the
// next tick reads on from the same entry but draws it at the left edge.
void TGraphicChild::ClearGraph() {
  ClearPersistIntern(1, -1);
  ClearPersistIntern(2, -1);
  firstPage_ = true;
  for (auto& s : sides_) s.PlotX.fill(0);
  const bool saved = inChannelEvent_;
  inChannelEvent_ = true;
  plot_->StartNewLines();
  plot_->Reset();
  inChannelEvent_ = saved;
  const size_t cc = static_cast<size_t>(ActiveHScale());
  Dbg(fmt::format(".ClearGraph END FDataX={}/{}, FPlotX={}/{}", S(1).DataX[cc], S(2).DataX[cc], S(1).PlotX[cc],
                  S(2).PlotX[cc]));
}

void TGraphicChild::DataReset() {
  Dbg(".DataReset");
  for (auto& s : sides_) s.PlotX.fill(0);
  align_.ZoomRing.fill(0);
  // With two sessions this looks for a new common start. With one it leaves DataX at -1 for the
  // active scale, and the next UpdateDisplay chooses the start.
  SetCommonStartPosition();
  ClearGraph();
  const size_t cc = static_cast<size_t>(ActiveHScale());
  Dbg(fmt::format(".DataReset END FDataX={}/{}, FPlotX={}/{}", S(1).DataX[cc], S(2).DataX[cc], S(1).PlotX[cc],
                  S(2).PlotX[cc]));
}

// Drops the envelopes and starts new lines, but keeps the read and column positions, so drawing
// goes on where it was.
void TGraphicChild::PhaseDiffResetted() {
  ClearPersistIntern(1, -1);
  ClearPersistIntern(2, -1);
  plot_->StartNewLines();
}

}  // namespace qmx
