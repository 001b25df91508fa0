// The graph view's channel grids and its centre and persistence dialogs.
#include "views/graphic_child.h"

#include <fmt/format.h>

#include <QCursor>
#include <QMouseEvent>
#include <QPointer>
#include <QToolTip>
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

using graphic::PaintPanel;

// ---- Grid events --------------------------------------------------------------------------------

void TGraphicChild::MarkGrid(TZT_Channels& grid, int32_t value) {
  // The flag is saved and put back rather than simply cleared, so a call made while it is already
  // up leaves it up. The grid handlers in this class return at once while it is set, so an event
  // raised by SetSelectedChannel cannot change activeBase_ or start a redraw.
  const bool saved = inChannelEvent_;
  inChannelEvent_ = true;
  grid.SetSelectedChannel(value);
  inChannelEvent_ = saved;
}

// The colours are kept in the fields as well as painted, and PaintPanel skips a null label, so the
// fields are right even when a label does not exist.
void TGraphicChild::SetLabelColors(TColor c1, TColor c2) {
  label1Color_ = c1;
  label2Color_ = c2;
  PaintPanel(label1_, c1);
  PaintPanel(label2_, c2);
}

// Marks of 0 and -1 name no channel, so the side's Selected, clamped to 1..24, stands in for them:
// with a mark of -1 and Selected 3, label 1 gets channel 3's colour.
void TGraphicChild::UpdateLabels(int32_t side, TZT_Channels& grid) {
  const TGraphSide& s = S(side);
  const int32_t marked = grid.SelectedChannel();
  const TColor c1 = grid.GetChannelColor(marked >= 1 ? marked : std::clamp(s.Selected, 1, 24));
  SetLabelColors(c1, s.Session != nullptr ? s.Session->Color : clBtnFace);
}

void TGraphicChild::ChannelEnabled(TZT_Channels& grid, int32_t channel, bool enabled) {
  if (inChannelEvent_ || GetMainSession() == nullptr) return;
  const int32_t side = &grid == rightChannels_ ? 2 : 1;
  // This check comes before activeBase_ is set, so a right grid without a second session cannot
  // become the active side here.
  if (side == 2 && GetSecondSession() == nullptr) return;
  Dbg(fmt::format(".ChannelEnabled[{}] Channel={}, enabled={}", FromQ(grid.objectName()), channel, BoolText(enabled)));
  activeBase_ = side;
  // The active side's grid gets its mark and the other grid is set to 0. On side 1 a sensor marks
  // its Selected channel, while a counter gets -1 when a second session exists and 0 when it does
  // not.
  if (side == 2) {
    MarkGrid(*rightChannels_, S(2).IsCounter ? -1 : S(2).Selected);
    MarkGrid(*leftChannels_, 0);
  } else {
    MarkGrid(*leftChannels_, S(1).IsSensor ? S(1).Selected : GetSecondSession() != nullptr ? -1 : 0);
    MarkGrid(*rightChannels_, 0);
  }
  UpdateLabels(side, grid);
  // RedrawGraph draws envelopes but does not create them, so a missing one has to be made first. A
  // negative channel refreshes marks and labels without a redraw.
  if (enabled) CheckPersistBuffer(side);
  if (channel >= 0) RedrawGraph();
}

// Channel 0 asks for a suitable channel to be found, a positive number picks that channel, and a
// negative number keeps the side's current selection.
void TGraphicChild::ChannelSelected(TZT_Channels& grid, int32_t channel) {
  if (inChannelEvent_) return;
  const int32_t side = &grid == rightChannels_ ? 2 : 1;
  activeBase_ = side;
  TGraphSide& s = S(side);
  if (s.Session == nullptr) return;
  // The count is at least 1, so the searches below test channel 1 even while the side reports no
  // channels.
  const int32_t count = std::max(1, std::min(SideChannelCount(side), 24));
  int32_t choice = s.Selected;
  if (channel == 0) {
    choice = 0;
    // The search runs upward from the current selection and then starts again at 1. With Selected
    // 5 of 8 channels, and 2 and 7 enabled, it finds 7; with only 2 enabled, the second loop finds
    // 2. If none is enabled the choice is 1.
    for (int32_t n = std::max(1, s.Selected); n <= count && choice == 0; ++n)
      if (grid.GetChannelEnabled(n)) choice = n;
    for (int32_t n = 1; n <= count && choice == 0; ++n)
      if (grid.GetChannelEnabled(n)) choice = n;
    if (choice == 0) choice = 1;
  } else if (channel > 0) {
    choice = channel;
    // On a counter the selection stays with the lowest enabled channel. Picking 4 while 2 is the
    // first enabled one switches 4 off and selects 2. If no channel is enabled, the picked one
    // stands.
    if (s.IsCounter) {
      int32_t firstEnabled = 0;
      for (int32_t n = 1; n <= count && firstEnabled == 0; ++n)
        if (grid.GetChannelEnabled(n)) firstEnabled = n;
      if (firstEnabled != 0 && channel != firstEnabled) {
        // SetChannelEnabled may report back through ChannelEnabled, so the flag is raised around
        // it to keep that handler from running in the middle of this selection.
        const bool saved = inChannelEvent_;
        inChannelEvent_ = true;
        grid.SetChannelEnabled(channel, false);
        inChannelEvent_ = saved;
        choice = firstEnabled;
      }
    }
  }
  // The result indexes Scales below, so it is clamped to the channel slots 1..24; slots 25 and 26
  // belong to the linear combinations.
  s.Selected = std::clamp(choice, 1, 24);
  const int32_t mark = s.IsSensor ? s.Selected : GetSecondSession() != nullptr ? -1 : 0;
  MarkGrid(grid, mark);
  MarkGrid(side == 1 ? *rightChannels_ : *leftChannels_, 0);
  SetLabelColors(grid.GetChannelColor(s.Selected), s.Session->Color);
  const double u = s.Scales[static_cast<size_t>(s.Selected)].UnitsPerDiv;
  Dbg(fmt::format(".ChannelSelected({}) FBaseIndex={}: selected={} UnitsPerDiff={}", FromQ(grid.objectName()), side,
                  s.Selected, u));
  SetUnitsPerDiv(side, u);
  UpdateAxes();
  RedrawGraph();
}

// Unlike ChannelEnabled, this leaves activeBase_, the marks and the labels alone. Whatever grid is
// not rightLinCo_ counts as side 1.
void TGraphicChild::LinCoChannelEnabled(TZT_Channels& grid, int32_t channel, bool enabled) {
  if (inChannelEvent_) return;
  Dbg(fmt::format(".LinCoChannelEnabled Channel={}, enabled={}", channel, BoolText(enabled)));
  if (enabled) CheckPersistBuffer(&grid == rightLinCo_ ? 2 : 1);
  RedrawGraph();
}

// Channel grids and LinCo grids both report here, hence the two tests for side 2. Switching
// persistence off does not free the envelope; it just stops being drawn, while UpdateDisplay goes
// on writing to it.
void TGraphicChild::ChannelsPersistEnabled(TZT_Channels& grid, int32_t channel, bool enabled) {
  if (inChannelEvent_) return;
  Dbg(fmt::format(".ChannelsPersistEnabled({}) Channel={}, enabled={}", FromQ(grid.objectName()), channel,
                  BoolText(enabled)));
  if (enabled) CheckPersistBuffer(&grid == rightChannels_ || &grid == rightLinCo_ ? 2 : 1);
  RedrawGraph();
}

// A channel grid passes its cell size and layout to its LinCo grid: fewer than two columns make it
// vertical, otherwise horizontal. A hidden LinCo grid is left as it is.
void TGraphicChild::ChannelsDimChanged(TZT_Channels& grid) {
  if (inChannelEvent_) return;
  TZT_LinCombs* lin = &grid == leftChannels_ ? leftLinCo_ : &grid == rightChannels_ ? rightLinCo_ : nullptr;
  if (lin == nullptr || lin->isHidden()) return;
  lin->SetOrientation(grid.ColCount() < 2 ? coVertical : coHorizontal);
  lin->SetCellSize(grid.CellSize());
}

bool TGraphicChild::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::MouseMove) {
    auto* grid = qobject_cast<TZT_Channels*>(watched);
    if (grid != nullptr && grid != leftLinCo_ && grid != rightLinCo_) {
      Guarded(logPrefix_ + ".ChannelsMouseMove", [&] {
        auto* me = static_cast<QMouseEvent*>(event);
        int32_t col = -1, row = -1;
        // This leaves the lambda and not the filter, so the event still reaches the base class
        // below.
        if (!grid->CellAt(me->position().toPoint(), col, row)) return;
        // The grid's own mapping names the channel of any cell.
        const int32_t n = grid->CellToChannel(col, row);
        const QString hint = ToQ(GetChannelDataName(grid->ChannelData(), n));
        // Comparing with the current tooltip keeps mouse moves inside one cell from showing the
        // same hint again and again.
        if (hint != grid->toolTip()) {
          grid->setToolTip(hint);
          QToolTip::showText(QCursor::pos(), hint, grid);
        }
      });
    }
  }
  return TMDIChild::eventFilter(watched, event);
}

// ---- Centre and persistence dialogs -----------------------------------------------------------

void TGraphicChild::ShowCenterDialog() {
  if (S(activeBase_).IsCounter)
    CenterCounterChannels(activeBase_, false);
  else
    CenterSensorChannels();
}

// Takes the last value of each channel as its new centre. With direct set they are applied at
// once; otherwise the dialog may change them first, and a refusal there returns before a scale is
// touched.
void TGraphicChild::CenterCounterChannels(int32_t side, bool direct) {
  TGraphSide& s = S(side);
  if (s.Session == nullptr) return;
  TViewSessionSeam& seam = ViewSessionSeam();
  TGraphCenterRequest rq;
  rq.Caption = GetCenterTitle();
  rq.Session = s.Session;
  rq.Channels = s.Session->Channels;
  ClearChannelData(rq.LinCombs);
  const bool v = VirtualChannels();
  const int32_t c = ActiveHScale();
  TQMB_DataManagement* q = s.QmbData;
  // A missing store or a mode not listed leaves rq.Values empty, and then a direct call changes no
  // channel centre. In the HMV and theoretical phase modes, horizontal scale 1 takes short
  // averages and 2 long ones.
  switch (s.Mode) {
    case gmPhase:
      if (q) rq.Values = q->GetLastPhasePs();
      break;
    case gmFreqAbs:
    case gmFreqRel:
      if (q) {
        rq.Values = s.Mode == gmFreqAbs ? q->GetLastFreqAbsValues(v) : q->GetLastFreqRelValues(v);
        rq.LinCombValues = s.Mode == gmFreqAbs ? q->GetLastLinCombFreqAbs() : q->GetLastLinCombFreqRel();
      }
      if (const auto lc = seam.LinCombData(*s.Session)) rq.LinCombs = *lc;
      rq.Kind = s.Mode == gmFreqRel ? kCenterKindRelative : kCenterKindPlain;
      break;
    case gmPhaseTrim:
      if (q) rq.Values = q->GetLastPhaseTrims(s.PlotX[static_cast<size_t>(c)]);
      break;
    case gmHMVdiff:
      if (const auto h = seam.HmvChannelData(*s.Session)) rq.Channels = *h;
      if (s.HmvData)
        rq.Values = c == 1   ? s.HmvData->GetLastShortAverages(v)
                    : c == 2 ? s.HmvData->GetLastLongAverages(v)
                             : s.HmvData->GetLastValues(v);
      rq.Kind = kCenterKindHmv;
      break;
    case gmPhaseTheo:
      if (q) rq.Values = c == 1 ? q->GetLastAvgShortValues() : c == 2 ? q->GetLastAvgLongValues() : q->GetLastTheoPhaseDiffPs(v);
      break;
    case gmPhasePredecessor:
      if (q) rq.Values = q->GetLastPhasePredecessorPs();
      break;
    default:
      break;
  }
  TGraphCenterResult result{rq.Values, rq.LinCombValues};
  if (!direct) {
    TGraphDialogs* dialogs = GraphDialogs();
    if (dialogs == nullptr || !dialogs->CounterCenter(rq, result)) return;
  }
  // Values counts from 0 and Scales from 1, so Values[0] goes to channel 1. Channels beyond the
  // result keep their centre, but a linear combination without a value is set to 0.0 in slot 25 or
  // 26.
  for (size_t i = 0; i < result.Values.size() && i < 24; ++i) s.Scales[i + 1].CenterValue = result.Values[i];
  for (int32_t j = 1; j <= 2; ++j)
    s.Scales[static_cast<size_t>(24 + j)].CenterValue =
        static_cast<size_t>(j) <= result.LinCombValues.size() ? result.LinCombValues[static_cast<size_t>(j - 1)] : 0.0;
  // Envelopes hold pixel positions worked out with the scale at the time of writing, so they no
  // longer fit once the centres have moved.
  ClearPersistIntern(side, -1);
}

void TGraphicChild::CenterSensorChannels() {
  TGraphSide& s = S(activeBase_);
  if (s.Session == nullptr) return;
  const TGraphScale& sc = s.Scales[static_cast<size_t>(std::clamp(s.Selected, 1, 24))];
  TSensorCenterRequest rq;
  rq.Caption = GetCenterTitle();
  rq.Color = s.Session->Color;
  rq.CenterValue = sc.AvgValue;
  rq.OffsetDiv = sc.OffsetDiv;
  double value = sc.AvgValue;
  int32_t offset = sc.OffsetDiv;
  TGraphDialogs* dialogs = GraphDialogs();
  if (dialogs == nullptr || !dialogs->SensorCenter(rq, value, offset)) return;
  // sc refers to the very scale SetSensorCenter overwrites, so the comparison must come first;
  // afterwards it would find no difference.
  const bool changed = value != sc.AvgValue || offset != sc.OffsetDiv;
  SetSensorCenter(offset, value);
  if (changed) {
    UpdateAxes();
    RedrawGraph();
  }
}

// The centre goes to all scales whose channel kind equals that of the selected channel, or to all
// scales when there is no device. Offset is the value less the shifted divisions: value 20,
// offsetDiv 2 and 5 units per division give 10.
void TGraphicChild::SetSensorCenter(int32_t offsetDiv, double value) {
  TGraphSide& s = S(activeBase_);
  auto device = SideDevice(activeBase_);
  const int32_t kind = device ? device->GetChannelKind(std::clamp(s.Selected, 1, 24)) : 0;
  for (int32_t n = 1; n <= kGraphScales; ++n) {
    if (device && device->GetChannelKind(n) != kind) continue;
    TGraphScale& sc = s.Scales[static_cast<size_t>(n)];
    sc.AvgValue = value;
    sc.OffsetDiv = offsetDiv;
    sc.Offset = value - offsetDiv * s.AxisUnitsPerDiv;
  }
}

void TGraphicChild::ShowPersistSelection() {
  TGraphDialogs* dialogs = GraphDialogs();
  if (dialogs == nullptr) return;
  // The active side's grids, which the callbacks change.
  const int32_t side = activeBase_;
  const TGraphSide& s = S(side);
  TPersistRequest rq;
  rq.HmvLayout = s.Mode == gmHMVdiff;
  rq.MaxChannels = s.DataManagement != nullptr ? s.DataManagement->GetChannelCount() : 0;
  rq.Channels = ChannelGrid(side).ChannelData();
  rq.HasLinCombs = !LinCombGrid(side).isHidden();
  if (rq.HasLinCombs) rq.LinCombs = LinCombGrid(side).ChannelData();
  rq.Color = s.Session != nullptr ? s.Session->Color : clBtnFace;
  rq.Caption = CaptionText();
  // The callbacks may outlive this window. QPointer becomes null when the window is destroyed, and
  // they then do nothing.
  QPointer<TGraphicChild> self(this);
  rq.OnEnableChannel = [self](int32_t ch, bool v) {
    if (!self) return;
    const int32_t sd = self->activeBase_;
    // The dialog numbers channels as the scales do: 1..24 go to the channel grid, and 25 and 26
    // become combinations 1 and 2 of the LinCo grid.
    if (ch >= 1 && ch <= 24) self->ChannelGrid(sd).SetChannelEnabled(ch, v);
    if (ch == 25 || ch == 26) self->LinCombGrid(sd).SetChannelEnabled(ch - 24, v);
  };
  rq.OnEnablePersist = [self](int32_t ch, bool v) {
    if (!self) return;
    const int32_t sd = self->activeBase_;
    if (ch >= 1 && ch <= 24) self->ChannelGrid(sd).SetChannelPersist(ch, v);
    if (ch == 25 || ch == 26) self->LinCombGrid(sd).SetChannelPersist(ch - 24, v);
  };
  rq.OnClearPersist = [self](int32_t ch) {
    if (self) self->ClearPersist(self->activeBase_, ch);
  };
  dialogs->PersistSelection(rq);
}

}  // namespace qmx
