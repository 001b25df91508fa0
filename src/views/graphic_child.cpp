/*
 * Builds and runs a graph window that draws one session, or two side by side in time, on a single
 * plot. Each side has a TGraphSide with its session, mode, stores and scales: AssignSideBase binds
 * the session, SetSource then picks the store the mode reads, and CheckSideData notes whether it
 * has values. Scale changes pass through SetUnitsPerDiv or UpdateAxes, which drop the persist
 * envelopes and redraw when the axis scale differs. The main session must be bound before
 * OnFormCreate, and FormClose drops the session and store pointers again.
 */
#include "views/graphic_child.h"

#include <fmt/format.h>

#include <QApplication>
#include <QCursor>
#include <QDateTime>
#include <QFileDialog>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QResizeEvent>
#include <QScreen>
#include <QToolTip>
#include <QVBoxLayout>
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

namespace {

constexpr TColor kYellow = 0x00FFFF;

// Default-constructed format settings stand in while there is no global Settings object.
TFormatSettings WinFormat() { return Settings ? Settings->FormatWin : TFormatSettings{}; }

}  // namespace

using graphic::PaintPanel;
using graphic::RectText;

// ---- Construction ------------------------------------------------------------------------------

TGraphicChild::TGraphicChild(int32_t index, TChildNotifyCallback callback) : TMDIChild(index, std::move(callback)) {
  // rfind with position 0 tests for a leading "TMDIChild": such a prefix or an empty one is
  // replaced, another is kept. This must come before BuildForm, where the buttons copy the prefix
  // into their log text.
  if (logPrefix_.empty() || logPrefix_.rfind("TMDIChild", 0) == 0) logPrefix_ = fmt::format("TGraphicChild[{}]", index);
  kindText_ = "Graph";
  setWindowTitle(QStringLiteral("GraphicChild"));
  BuildForm();
  for (auto& s : sides_) {
    // Scale numbers start at 1, so the slots 1 to 26 are set and slot 0 is left alone.
    for (int32_t n = 1; n <= kGraphScales; ++n) s.Scales[static_cast<size_t>(n)].SetScaleValue(1, -3);
  }
  screens_ = nullptr;
}

TGraphicChild::~TGraphicChild() {
  Dbg(".FormDestroy");
  // The plot is a child widget, deleted by the QWidget destructor after this class's members are
  // gone. Its callback holds this object, so it is taken off first.
  if (plot_ != nullptr) plot_->OnDrawMeasurement = nullptr;
}

void TGraphicChild::BuildForm() {
  setMinimumSize(632, 284);
  setMaximumWidth(2144);
  resize(632, 380);
  QFont f(QStringLiteral("Tahoma"));
  f.setPixelSize(11);
  setFont(f);
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);

  auto* top = new QWidget(this);
  top->setFixedHeight(8);
  auto* topLayout = new QHBoxLayout(top);
  topLayout->setContentsMargins(0, 0, 0, 0);
  topLayout->setSpacing(0);
  colorPanel_ = new QWidget(top);
  colorPanel2_ = new QWidget(top);
  colorPanel2_->setFixedWidth(150);
  colorPanel2_->hide();
  topLayout->addWidget(colorPanel_, 1);
  topLayout->addWidget(colorPanel2_);
  root->addWidget(top);

  auto* middle = new QWidget(this);
  auto* midLayout = new QHBoxLayout(middle);
  midLayout->setContentsMargins(0, 0, 0, 0);
  midLayout->setSpacing(0);
  // Builds one side's column of grids and stores the pointers in the members passed by reference.
  // The stored callbacks capture this object and no locals of BuildForm; the grid they receive as
  // an argument tells the handler which side it is.
  auto makeSide = [&](TZT_Channels*& grid, TZT_LinCombs*& lin) {
    auto* panel = new QWidget(middle);
    panel->setFixedWidth(36);
    auto* l = new QVBoxLayout(panel);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(0);
    grid = new TZT_Channels(panel);
    lin = new TZT_LinCombs(panel);
    l->addWidget(grid, 1);
    l->addWidget(lin);
    grid->SetCellSize(15);
    lin->SetCellSize(16);
    // The cast gives both list elements one pointer type, which the braced list needs for the
    // loop.
    for (TZT_Channels* g : {grid, static_cast<TZT_Channels*>(lin)}) {
      g->SetChannelFontSize(7);
      g->SetSelectedColor1(clRed);
      g->SetSelectedColor2(kYellow);
      g->SetMouseClickAction(mcaToggleEnabled);
      g->installEventFilter(this);
      g->setMouseTracking(true);
    }
    TZT_ChannelData d;
    InitChannelData(d, cdkReal);
    grid->SetChannelData(d);
    grid->SetMaxChannels(24);
    grid->SetOrientation(coVertical);
    grid->SetVisibleMask(0xFFFFFFFFu);
    TZT_ChannelData lc;
    InitChannelData(lc, cdkLinComb);
    lin->SetChannelData(lc);
    lin->SetMaxChannels(2);
    lin->SetOrientation(coHorizontal);
    // Bits 0 and 1 stand for the two linear combinations.
    lin->SetVisibleMask(3);
    grid->OnChannelEnabled = [this](TZT_Channels& g, int32_t c, bool e) {
      Guarded(logPrefix_ + ".ChannelEnabled", [&] { ChannelEnabled(g, c, e); });
    };
    grid->OnChannelSelected = [this](TZT_Channels& g, int32_t c, bool) {
      Guarded(logPrefix_ + ".ChannelSelected", [&] { ChannelSelected(g, c); });
    };
    grid->OnDimChanged = [this](TZT_Channels& g) {
      Guarded(logPrefix_ + ".ChannelsDimChanged", [&] { ChannelsDimChanged(g); });
    };
    auto persist = [this](TZT_Channels& g, int32_t c, bool e) {
      Guarded(logPrefix_ + ".ChannelsPersistEnabled", [&] { ChannelsPersistEnabled(g, c, e); });
    };
    grid->OnPersistEnabled = persist;
    lin->OnPersistEnabled = persist;
    lin->OnChannelEnabled = [this](TZT_Channels& g, int32_t c, bool e) {
      Guarded(logPrefix_ + ".LinCoChannelEnabled", [&] { LinCoChannelEnabled(g, c, e); });
    };
    return panel;
  };
  leftPanel_ = makeSide(leftChannels_, leftLinCo_);
  plot_ = new TZT_Plot(middle);
  plot_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  plot_->OnDrawMeasurement = [this] { DrawMeasurement(); };
  rightPanel_ = makeSide(rightChannels_, rightLinCo_);
  rightPanel_->hide();
  leftChannels_->setObjectName(QStringLiteral("LeftChannels"));
  rightChannels_->setObjectName(QStringLiteral("RightChannels"));
  leftLinCo_->setObjectName(QStringLiteral("LeftLinCo"));
  rightLinCo_->setObjectName(QStringLiteral("RightLinCo"));
  midLayout->addWidget(leftPanel_);
  midLayout->addWidget(plot_, 1);
  midLayout->addWidget(rightPanel_);
  root->addWidget(middle, 1);

  auto* bottom = new QWidget(this);
  bottom->setObjectName(QStringLiteral("BottomPanel"));
  bottom->setFixedHeight(34);
  auto* bl = new QHBoxLayout(bottom);
  bl->setContentsMargins(4, 0, 4, 0);
  bl->setSpacing(4);
  // Takes caption and action by value into the connection, since both outlive this call. The
  // button is also kept in buttons_, where Button() finds it by its caption, and it takes no
  // keyboard focus from the window.
  auto button = [&](const char* caption, QWidget* parent, const std::function<void()>& action) {
    auto* b = new QPushButton(QString::fromUtf8(caption), parent);
    b->setFocusPolicy(Qt::NoFocus);
    const std::string where = logPrefix_ + ".Button " + caption;
    connect(b, &QPushButton::clicked, this, [where, action] { Guarded(where, action); });
    buttons_.push_back(b);
    return b;
  };
  bl->addWidget(button("Clear graph", bottom, [this] { ClearGraph(); }));
  bl->addWidget(button("Save Image", bottom, [this] { SaveImageClick(); }));
  horzRangePanel_ = new QWidget(bottom);
  auto* hl = new QHBoxLayout(horzRangePanel_);
  hl->setContentsMargins(0, 0, 0, 0);
  radio1_ = new QRadioButton(QStringLiteral("1 : 1"), horzRangePanel_);
  radioShort_ = new QRadioButton(QStringLiteral("1 : 5"), horzRangePanel_);
  radioLong_ = new QRadioButton(QStringLiteral("1 : 100"), horzRangePanel_);
  radio1_->setChecked(true);
  int32_t cls = 0;
  for (QRadioButton* r : {radio1_, radioShort_, radioLong_}) {
    hl->addWidget(r);
    // cls is captured by value, so the three buttons keep 0, 1 and 2 although the counter runs on.
    connect(r, &QRadioButton::clicked, this, [this, cls] {
      Guarded(logPrefix_ + ".HorizontalScaleClick", [&] { HorizontalScaleClick(cls); });
    });
    ++cls;
  }
  horzRangePanel_->hide();
  bl->addWidget(horzRangePanel_);
  bl->addStretch(1);
  auto* right = new QWidget(bottom);
  auto* rv = new QVBoxLayout(right);
  rv->setContentsMargins(0, 0, 0, 0);
  rv->setSpacing(2);
  label1_ = new QWidget(right);
  label1_->setFixedHeight(3);
  label2_ = new QWidget(right);
  label2_->setFixedHeight(3);
  auto* row = new QWidget(right);
  auto* rl = new QHBoxLayout(row);
  rl->setContentsMargins(0, 0, 0, 0);
  rl->setSpacing(3);
  rl->addWidget(button("Persist...", row, [this] { ShowPersistSelection(); }));
  // The active side is looked up at the click, not here, so the button follows a later change of
  // activeBase_.
  rl->addWidget(button("Center", row, [this] {
    if (S(activeBase_).IsCounter)
      CenterCounterChannels(activeBase_, true);
    else
      CenterSensorChannels();
  }));
  rl->addWidget(button("Range --", row, [this] { DoRange(0, -1); }));
  rl->addWidget(button("Range -", row, [this] { DoRange(-1, 0); }));
  rl->addWidget(button("Range +", row, [this] { DoRange(1, 0); }));
  rl->addWidget(button("Range ++", row, [this] { DoRange(0, 1); }));
  rv->addWidget(label1_);
  rv->addWidget(row, 1);
  rv->addWidget(label2_);
  bl->addWidget(right);
  root->addWidget(bottom);
}

// Needs the exact caption, as "Range -" and "Range --" are different buttons; nullptr when none
// matches.
QPushButton* TGraphicChild::Button(const std::string& caption) const {
  for (QPushButton* b : buttons_)
    if (FromQ(b->text()) == caption) return b;
  return nullptr;
}

TZT_LinCombs& TGraphicChild::LinCombGrid(int32_t side) const { return side == 2 ? *rightLinCo_ : *leftLinCo_; }

// A number outside 1 to 26 gives the nearest scale: 0 returns scale 1 and 40 returns scale 26.
TGraphScale& TGraphicChild::Scale(int32_t side, int32_t n) {
  return S(side).Scales[static_cast<size_t>(std::clamp(n, 1, kGraphScales))];
}

bool TGraphicChild::LogOn() const { return DebugConf && DebugConf->IsCategoryEnabled(dcGraphicChild); }

void TGraphicChild::Dbg(const std::string& text, int32_t category) const { DebugLog(category, logPrefix_ + text); }

void TGraphicChild::DbgError(const std::string& text) const { DebugLogError(dcGraphicChild, logPrefix_ + text); }

// The side is bound first because the code below asks for IsSensor. The base class's OnFormCreate
// runs after the mode is set, and the plot width is read after the segment width.
void TGraphicChild::OnFormCreate() {
  AssignSideBase(1);
  for (auto& s : sides_) {
    // -1 means no ring index yet, the value for which PlanRedraw gives an empty plan.
    s.DataX.fill(-1);
    s.PlotX.fill(0);
    s.Selected = 1;
    s.LastTimeStamp = -1;
    s.TimeCountOffset = 0;
  }
  TSessionItem* s1 = GetMainSession();
  if (s1 != nullptr)
    Dbg(fmt::format(".FormCreate {}/{}{}, Bounds={}", s1->Index, BoolText(s1->IsCopy),
                    s1->FriendlyName.empty() ? std::string() : " (" + s1->FriendlyName + ")", RectText(Bounds())));
  plot_->SetFormatSettings(WinFormat());
  activeBase_ = 1;
  if (S(1).IsSensor) SetGraphicMode(gmSensor);
  TMDIChild::OnFormCreate();
  mitte_ = plot_->HalfScreenHeight();
  plot_->SetSegmentWidth(20);
  if (s1 != nullptr) {
    anzX_ = plot_->GetDataWidth();
    // SetGraphicMode above may already have redrawn through UpdateSession, so both sides start
    // from empty positions again before their scales are loaded.
    for (int32_t k = 1; k <= 2; ++k) {
      TGraphSide& s = S(k);
      s.DataX.fill(-1);
      s.PlotX.fill(0);
      s.Selected = 1;
      s.LastTimeStamp = -1;
      s.TimeCountOffset = 0;
      if (SideDevice(k) != nullptr) {
        ReadDeviceDefaults(k);
      } else {
        // The units are kept here (clearUnits false), because SetGraphicMode may have written them
        // already.
        SetDefaultScales(k, s.IsSensor, false);
      }
      SetUnitsPerDiv(k, s.Scales[1].UnitsPerDiv);
    }
  }
  Dbg(fmt::format(".FormCreate: MaxPixelY={}, Mitte={}", 2 * mitte_, mitte_));
  if (S(1).IsSensor) {
    leftLinCo_->hide();
    if (auto d = SideDevice(1)) plot_->SetIntervalMs(d->GetInterval());
    MarkGrid(*leftChannels_, S(1).Selected);
  }
  UpdateLabels(1, *leftChannels_);
}

// Gives the 26 scales of a side 0.02 per division for a sensor and 0.001 otherwise, and zeroes the
// average and the offsets. UnitText survives unless clearUnits is set.
void TGraphicChild::SetDefaultScales(int32_t side, bool sensor, bool clearUnits) {
  TGraphSide& s = S(side);
  for (int32_t n = 1; n <= kGraphScales; ++n) {
    TGraphScale& sc = s.Scales[static_cast<size_t>(n)];
    sc.AvgValue = 0;
    sc.Offset = 0;
    sc.OffsetDiv = 0;
    if (clearUnits) sc.UnitText.clear();
    if (sensor)
      sc.SetScaleValue(2, -2);
    else
      sc.SetScaleValue(1, -3);
  }
}

// ---- Sides and modes ---------------------------------------------------------------------------

std::shared_ptr<TQMX_BaseSensorDevice> TGraphicChild::SideDevice(int32_t side) const {
  const TGraphSide& s = S(side);
  if (s.Session == nullptr || !s.IsSensor) return nullptr;
  return ViewSessionSeam().SensorDevice(*s.Session);
}

void TGraphicChild::AssignSideBase(int32_t side) {
  TGraphSide& s = S(side);
  TViewSessionSeam& seam = ViewSessionSeam();
  s.Session = side == 2 ? GetSecondSession() : GetMainSession();
  s.IsCounter = s.Session != nullptr && seam.IsCounter(*s.Session);
  // Counter wins over sensor, so the two flags are never both set, and the stores of the other
  // kind stay null.
  s.IsSensor = s.Session != nullptr && !s.IsCounter && seam.IsSensor(*s.Session);
  s.QmbData = s.IsCounter ? seam.QmbStore(*s.Session) : nullptr;
  s.HmvData = s.IsCounter ? seam.HmvStore(*s.Session) : nullptr;
  s.SensorData = s.IsSensor ? seam.SensorStore(*s.Session) : nullptr;
  // A plain pointer into an object the session owns; it must not be used once the session is gone.
  s.DataManagement = s.Session != nullptr ? s.Session->Datamanager.get() : nullptr;
  // A session copy or a counter with HMV data alone forces gmHMVdiff, and a sensor forces
  // gmSensor. Other counters keep their mode unless it is one of these two, which falls back to
  // gmPhase.
  if (s.Session != nullptr && (s.Session->IsCopy || (s.IsCounter && seam.HmvOnly(*s.Session)))) {
    s.Mode = gmHMVdiff;
  } else if (s.IsSensor) {
    s.Mode = gmSensor;
  } else if (s.Mode == gmSensor || s.Mode == gmHMVdiff) {
    s.Mode = gmPhase;
  }
  SetSource(side);
  CheckSideData(side);
}

// Source can end up null when the session lacks the store for this mode; the users of Source test
// for that.
void TGraphicChild::SetSource(int32_t side) {
  TGraphSide& s = S(side);
  if (s.Mode == gmHMVdiff)
    s.Source = s.HmvData;
  else if (s.Mode == gmSensor)
    s.Source = s.SensorData != nullptr ? static_cast<TDataManagement*>(s.SensorData) : s.DataManagement;
  else
    s.Source = s.QmbData;
}

// The answer depends on the mode as well as the session, so it has to be asked again after either
// changes. Modes that need counter values give false for a sensor.
void TGraphicChild::CheckSideData(int32_t side) {
  TGraphSide& s = S(side);
  if (s.Session == nullptr) {
    s.DataAvailable = false;
    return;
  }
  TViewSessionSeam& seam = ViewSessionSeam();
  const TSessionItem& ss = *s.Session;
  switch (s.Mode) {
    case gmPhase:
    case gmPhaseTrim:
    case gmPhasePredecessor:
      s.DataAvailable = s.IsCounter && seam.HasPhaseDifferenceValues(ss);
      break;
    case gmFreqAbs:
    case gmFreqRel:
      s.DataAvailable = s.IsCounter && seam.HasFrequencyValues(ss);
      break;
    case gmSensor:
      s.DataAvailable = s.SensorData != nullptr;
      break;
    case gmHMVdiff:
      s.DataAvailable = s.IsCounter && seam.HasHmvDifferenceValues(ss);
      break;
    case gmPhaseTheo:
      s.DataAvailable = s.IsCounter && seam.HasPhaseValues(ss);
      break;
    default:
      s.DataAvailable = false;
  }
}

void TGraphicChild::ApplyModeToSide(int32_t side, int32_t m, bool right) {
  TGraphSide& s = S(side);
  const char* what = right ? ".SetGraphicModeRight" : ".SetGraphicMode";
  // Existing scales are overwritten just when DefaultSettings() says so. The loop stops at 24: the
  // linear combinations keep their scale when the mode changes.
  if (DefaultSettings()) {
    int32_t mant = 1, exp = -3;
    GraphicModeDefaultScale(m, mant, exp);
    Dbg(fmt::format("{}: Default Scale({},{})", what, mant, exp));
    for (int32_t n = 1; n <= 24; ++n) s.Scales[static_cast<size_t>(n)].SetScaleValue(mant, exp);
    if (m == gmHMVdiff) {
      // SetChannelEnabled can report back through the grid's callbacks; the flag marks the change
      // as coming from code and not from the user.
      inChannelEvent_ = true;
      ChannelGrid(side).SetChannelEnabled(1, false);
      inChannelEvent_ = false;
    }
  }
}

void TGraphicChild::ApplyLinCombsAndUnits(int32_t side, int32_t m) {
  TZT_LinCombs& lin = LinCombGrid(side);
  // The old value is put back at the end instead of false, so a caller that has already set the
  // flag keeps it.
  const bool saved = inChannelEvent_;
  inChannelEvent_ = true;
  if (m == gmFreqAbs || m == gmFreqRel) {
    // Linear combinations exist only for the two frequency modes.
    lin.SetVisibleMask(3);
    lin.setVisible(!GetLinCombsHidden(side));
  } else {
    if (m == gmSensor) lin.SetVisibleMask(0);
    lin.hide();
    // Hidden combinations are switched off too, otherwise they would remain enabled with no
    // visible control to disable them.
    lin.SetChannelEnabled(1, false);
    lin.SetChannelEnabled(2, false);
  }
  if (m == gmSensor) {
    if (side == 1) leftChannels_->SetMouseClickAction(mcaSelectedToggleEnabled);
  } else {
    // Skipped for sensors: their units come from the device, and GraphicModeUnit would replace
    // them with an empty text.
    for (int32_t n = 1; n <= 24; ++n) S(side).Scales[static_cast<size_t>(n)].UnitText = GraphicModeUnit(m);
  }
  inChannelEvent_ = saved;
}

// Sets the mode of both sides, but applies scales and units to side 1 alone. A different right
// mode must therefore be set with SetGraphicModeRight afterwards. UpdateSession comes last because
// it redraws, and may close the window, on the basis of the new mode.
void TGraphicChild::SetGraphicMode(int32_t m) {
  TGraphSide& s1 = S(1);
  if (m != s1.Mode) Dbg(fmt::format(".SetGraphicMode: {}", m));
  s1.Mode = m;
  SetSource(1);
  CheckSideData(1);
  if (m == gmHMVdiff) plot_->SetIntervalMs(0);
  ApplyModeToSide(1, m, false);
  TGraphSide& s2 = S(2);
  s2.Mode = m;
  SetSource(2);
  CheckSideData(2);
  s1.RangeChannels = 1;
  ApplyLinCombsAndUnits(1, m);
  UpdateSession(1);
}

void TGraphicChild::SetGraphicModeRight(int32_t m) {
  TGraphSide& s = S(2);
  if (m != s.Mode) Dbg(fmt::format(".SetGraphicModeRight: {}", m));
  s.Mode = m;
  SetSource(2);
  CheckSideData(2);
  ApplyModeToSide(2, m, true);
  s.RangeChannels = 1;
  ApplyLinCombsAndUnits(2, m);
  UpdateSession(2);
}

bool TGraphicChild::AdjustWidth256() const { return plot_->SegmentWidth() == 256; }

void TGraphicChild::SetAdjustWidth256(bool value) {
  plot_->SetSegmentWidth(value ? 256 : 20);
  // The width in data columns is read after the segment width has changed, and the graph is
  // cleared because its columns were laid out for the old width.
  anzX_ = plot_->GetDataWidth();
  ClearGraph();
}

void TGraphicChild::SetIntervalMs(int32_t ms) {
  if (S(1).Mode == gmHMVdiff) return;
  intervalMs_ = ms;
  Dbg(fmt::format(".SetIntervalMs: {}", ms));
  const int32_t factor = S(1).Source != nullptr ? S(1).Source->BaseGetScaleFactor(hscale_) : 1;
  // One column covers several entries on a compressed scale: 1000 ms with factor 5 gives the plot
  // 5000 ms. intervalMs_ keeps the plain 1000, so HorizontalScaleClick can multiply it by another
  // factor later.
  plot_->SetIntervalMs(ms * std::max(1, factor));
}

void TGraphicChild::HorizontalScaleClick(int32_t cls) {
  if (cls < 0 || cls > 2) return;
  Dbg(fmt::format(".HorizontalScaleClick: old={}, new={}", hscale_, cls));
  // Choosing the current class again returns here, before the plot is reset.
  if (cls == hscale_) return;
  hscale_ = cls;
  const int32_t factor = S(1).Source != nullptr ? S(1).Source->BaseGetScaleFactor(cls) : 1;
  plot_->SetIntervalMs(intervalMs_ * std::max(1, factor));
  plot_->Reset();
  RedrawGraph();
}

int32_t TGraphicChild::SideChannelCount(int32_t side) const {
  const TGraphSide& s = S(side);
  if (s.Source == nullptr) return 0;
  if (VirtualChannels()) return s.Source->GetVirtualChannelCount();
  return s.Source->GetChannelCount();
}

bool TGraphicChild::BaseHasStore(int32_t side) const { return S(side).DataManagement != nullptr; }

bool TGraphicChild::SideIsQmb(int32_t side) const {
  const TGraphSide& s = S(side);
  // The null test comes first because QmbData is null for sensors; without it a side lacking both
  // pointers would count as a counter store.
  return s.Source != nullptr && s.Source == s.QmbData;
}

int32_t TGraphicChild::SideInterval(int32_t side) const {
  const TGraphSide& s = S(side);
  if (s.Session == nullptr) return 1;
  // At least 1 ms, so that the result can be used as a divisor.
  return std::max(1, ViewSessionSeam().IntervalMs(*s.Session));
}

// ---- Scales ---------------------------------------------------------------------------------

void TGraphicChild::SetUnitsPerDiv(int32_t side, double u) {
  plot_->SetAxisScale(side, u);
  TGraphSide& s = S(side);
  // An exact comparison is enough, as equal mantissa and exponent give the identical double in
  // SetScaleValue.
  if (u == s.AxisUnitsPerDiv) return;
  Dbg(fmt::format(".SetUnitsPerDiv({}): {}", side, u));
  // Stored before UpdateAxes runs, which then finds the selected scale unchanged and does not
  // redraw a second time. The envelopes are cleared because they hold pixel rows of the old scale.
  s.AxisUnitsPerDiv = u;
  if (BaseHasStore(side)) {
    ClearPersistIntern(side, -1);
    UpdateAxes();
    RedrawGraph();
  }
}

void TGraphicChild::UpdateAxes() {
  // The axes always show the scale the traces are drawn at: a scale changed
  // behind the axis (a mode, the channel count, settings) redraws.
  bool redraw = false;
  for (int32_t k = 1; k <= 2; ++k) {
    TGraphSide& s = S(k);
    const TGraphScale& sc = s.Scales[static_cast<size_t>(std::clamp(s.Selected, 1, kGraphScales))];
    plot_->SetAxisColor(k, ChannelGrid(k).GetChannelColor(std::clamp(s.Selected, 1, 24)));
    plot_->SetAxisUnit(k, sc.UnitText);
    plot_->SetAxisExpFormat(k, s.Mode == gmFreqRel);
    plot_->SetAxisAbsolute(k, s.Mode == gmSensor, sc.Offset);
    plot_->SetAxisScale(k, sc.UnitsPerDiv);
    if (sc.UnitsPerDiv != s.AxisUnitsPerDiv) {
      Dbg(fmt::format(".UpdateAxes({}): UnitsPerDiv={}", k, sc.UnitsPerDiv));
      s.AxisUnitsPerDiv = sc.UnitsPerDiv;
      if (BaseHasStore(k)) {
        ClearPersistIntern(k, -1);
        redraw = true;
      }
    }
  }
  // One redraw after the loop serves both sides, when their axes already carry the new values.
  if (redraw) RedrawGraph();
}

// Steps the selected channel's scale on the active side and gives the result to its other
// channels. From 2e-3, one step up sets 5e-3 for them too, whatever scale they had before.
void TGraphicChild::DoRange(int32_t step, int32_t decade) {
  const int32_t b = activeBase_;
  TGraphSide& s = S(b);
  const int32_t sel = std::clamp(s.Selected, 1, kGraphScales);
  int32_t m = s.Scales[static_cast<size_t>(sel)].RangeDiff;
  int32_t e = s.Scales[static_cast<size_t>(sel)].RangeFaktor;
  Dbg(fmt::format(".DoRange({}): Diff={}, Faktor={}", b, step, decade));
  RangeStep(s.Mode, step, decade, m, e);
  auto device = s.Mode == gmSensor ? SideDevice(b) : nullptr;
  const int32_t kind = device ? device->GetChannelKind(sel) : 0;
  // With a sensor device just the channels of the selected one's kind follow, so quantities with
  // other units keep their range. Without a device all 26 scales are set.
  for (int32_t n = 1; n <= kGraphScales; ++n)
    if (!device || device->GetChannelKind(n) == kind) s.Scales[static_cast<size_t>(n)].SetScaleValue(m, e);
  Dbg(fmt::format(".DoRange({}): RangeDiff={}, RangeFaktor={}", b, m, e));
  SetUnitsPerDiv(b, s.Scales[static_cast<size_t>(sel)].UnitsPerDiv);
}

// Loads the 24 channel scales from the signal description of the device. A missing device is
// logged and leaves the scales as they are.
void TGraphicChild::ReadDeviceDefaults(int32_t side) {
  auto d = SideDevice(side);
  if (!d) {
    DbgError(fmt::format(".ReadDeviceDefaults base={} Device missing", side));
    return;
  }
  Dbg(fmt::format(".ReadDeviceDefaults base={}", side));
  TGraphSide& s = S(side);
  for (int32_t n = 1; n <= 24; ++n) {
    const TSensorSignalInfo info = d->GetSignalInfo(d->GetChannelKind(n));
    TGraphScale& sc = s.Scales[static_cast<size_t>(n)];
    // Sensor pixels are measured from Offset, so the signal's default value comes to lie on the
    // centre row.
    sc.AvgValue = sc.Offset = info.DefaultValue;
    sc.OffsetDiv = 0;
    sc.UnitText = info.Unit;
    sc.SetScaleValue(info.ScaleMantissa, info.ScaleExponent);
  }
  // Marks the scales as taken from the device.
  s.ScaleSource = 1;
}

void TGraphicChild::ReadDeviceUnitName(int32_t side) {
  auto d = SideDevice(side);
  if (!d) {
    DbgError(fmt::format(".ReadDeviceUnitName base={} Device missing", side));
    return;
  }
  Dbg(fmt::format(".ReadDeviceUnitName base={}", side));
  // Refreshes the units alone; ranges and offsets stay, unlike in ReadDeviceDefaults.
  for (int32_t n = 1; n <= 24; ++n) S(side).Scales[static_cast<size_t>(n)].UnitText = d->GetChannelUnit(n);
}

// ---- Titles and caption ------------------------------------------------------------------------

std::string TGraphicChild::GetModeTitle(int32_t base) const {
  const TGraphSide& s = S(base);
  if (s.Session == nullptr) return "";
  // Answered here because GraphicModeTitle has no text for the sensor mode.
  if (!s.IsCounter) return "Sensor";
  return GraphicModeTitle(s.Mode, ViewSessionSeam().IsAverageMode(*s.Session));
}

// Names the active side, which with two sessions may be the second one; empty when that side has
// no session.
std::string TGraphicChild::GetCenterTitle() const {
  if (GetMainSession() == nullptr) return "";
  const TGraphSide& s = S(activeBase_);
  if (s.Session == nullptr) return "";
  const bool avg = s.IsCounter && ViewSessionSeam().IsAverageMode(*s.Session);
  return SessionTag(SessionLetter(s.Session->Index), s.Session->FriendlyName) + GraphicCenterText(s.Mode, avg);
}

void TGraphicChild::UpdateCaption() {
  TSessionItem* s1 = GetMainSession();
  if (s1 == nullptr) return;
  TGraphCaptionParts p;
  p.Title = Title();
  p.Letter1 = SessionLetter(BaseSessionIndex(1));
  p.Name1 = s1->FriendlyName;
  if (VirtualChannels()) p.VirtualDescription = s1->VirtualDescription;
  p.ModeTitle1 = GetModeTitle(1);
  if (TSessionItem* s2 = GetSecondSession()) {
    p.HasSecond = true;
    p.Letter2 = SessionLetter(BaseSessionIndex(2));
    p.Name2 = s2->FriendlyName;
    p.ModeTitle2 = GetModeTitle(2);
  }
  const TGraphCaption c = BuildGraphCaption(p);
  imageFilePrefix_ = c.ImagePrefix;
  SetCaptionText(c.Caption);
  // Availability is checked along with the caption, so callers of UpdateCaption get it refreshed
  // for both sides.
  CheckSideData(1);
  CheckSideData(2);
}

// ---- Session binding ----------------------------------------------------------------------------

void TGraphicChild::SetSecondSession(TSessionItem* session, int32_t sessionIndex, bool isCopy) {
  // Compared before secondSessionIndex_ is written below. Binding the same session again keeps the
  // channel states, the selected channel and scales whose source is 2.
  const bool same = session != nullptr && sessionIndex == secondSessionIndex_;
  TMDIChild::SetSecondSession(session, sessionIndex, isCopy);
  AssignSideBase(2);
  align_.SecondIsSensor = false;
  colorPanel2_->setVisible(session != nullptr);
  rightPanel_->setVisible(session != nullptr);
  TGraphSide& s1 = S(1);
  TGraphSide& s2 = S(2);
  // Held while the grids are rearranged and cleared before SetUnitsPerDiv and UpdateAxes run.
  inChannelEvent_ = true;
  if (session == nullptr) {
    activeBase_ = 1;
    if (s1.IsSensor) {
      leftChannels_->SetMouseClickAction(mcaSelectedToggleEnabled);
      leftChannels_->SetSelectedChannel(s1.Selected);
    } else {
      leftChannels_->SetMouseClickAction(mcaToggleEnabled);
      leftChannels_->SetSelectedChannel(0);
    }
  } else {
    PaintPanel(colorPanel2_, session->Color);
    // The channel count first, so that the grid lays out its cells for it;
    // the record then keeps that count.
    TZT_ChannelData rec = VirtualChannels() ? session->VirtualChannels : session->Channels;
    int32_t n = SideChannelCount(2);
    if (auto d = SideDevice(2)) n = d->ChannelCount();
    if (n <= 0) n = rec.Count;
    rightChannels_->SetMaxChannels(n);
    // The grid may settle on another count than the one requested, so the accepted number is read
    // back.
    rec.Count = rightChannels_->MaxChannels();
    if (same)
      rightChannels_->SetChannelDataAndStates(rec, rightChannels_->ChannelData());
    else
      rightChannels_->SetChannelData(rec);
    leftChannels_->SetMouseClickAction(mcaSelectedToggleEnabled);
    rightChannels_->SetMouseClickAction(mcaSelectedToggleEnabled);
    // The new side becomes the active one, so the range and centre buttons act on it from now on.
    activeBase_ = 2;
    for (auto& s : sides_) {
      s.DataX.fill(-1);
      s.PlotX.fill(0);
      s.LastTimeStamp = -1;
    }
    // The offsets are taken crosswise: a side notes the time stamp count of the other side's
    // counter store at the moment of joining. A side not reading such a store leaves the partner's
    // offset as it was.
    if (SideIsQmb(2)) s1.TimeCountOffset = s2.QmbData->GetTimeStampCount();
    if (SideIsQmb(1)) s2.TimeCountOffset = s1.QmbData->GetTimeStampCount();
    // Both sides have just gone back to column 0, so matches from earlier columns no longer apply.
    align_.Restart();
    if (!same) {
      s2.Selected = 1;
      // A value of 2 protects the scales from the reload below. For a different session it is
      // dropped, so that the previous session's scales are not carried over.
      if (s2.ScaleSource == 2) s2.ScaleSource = 0;
    }
    if (s2.ScaleSource != 2) {
      if (SideDevice(2) != nullptr)
        ReadDeviceDefaults(2);
      else
        SetDefaultScales(2, s2.IsSensor, true);
    }
    for (auto& e : s2.Persist)
      if (e) e->Clear();
    rightChannels_->SetSelectedChannel(s2.IsSensor ? s2.Selected : -1);
    leftChannels_->SetSelectedChannel(s1.IsSensor ? s1.Selected : -1);
    SetLabelColors(rightChannels_->GetChannelColor(std::clamp(s2.Selected, 1, 24)), session->Color);
    if (!same) secondSessionIndex_ = -1;
  }
  inChannelEvent_ = false;
  if (session != nullptr) {
    SetUnitsPerDiv(2, s2.Scales[static_cast<size_t>(std::clamp(s2.Selected, 1, kGraphScales))].UnitsPerDiv);
    if (s2.IsCounter) {
      // Calls the base class version on purpose: the override would also repaint the grid, redraw
      // and possibly close the window in the middle of the binding.
      TMDIChild::UpdateSession(2);
      checkSerialNumbers_ = s1.IsCounter;
      const uint32_t n1 = s1.Session != nullptr ? s1.Session->Snapshot()->DeviceSerialNumber : 0xFFFFFFFFu;
      const uint32_t n2 = session->Snapshot()->DeviceSerialNumber;
      // 0xFFFFFFFF means that the serial number is not known. Unless both are known the check
      // stays pending in checkSerialNumbers_. Equal numbers mean one device, so the sides are
      // matched by time stamp, otherwise by time count.
      if (checkSerialNumbers_ && n1 != 0xFFFFFFFFu && n2 != 0xFFFFFFFFu) {
        sameTimestampsNeeded_ = n1 == n2;
        checkSerialNumbers_ = false;
        Dbg(fmt::format(".SetSecondSession SerialNumber={:08X}/{:08X}, SameTimestampsNeeded={}", n1, n2,
                        BoolText(sameTimestampsNeeded_)));
        sameTimeCountNeeded_ = !sameTimestampsNeeded_;
      }
    } else if (s2.IsSensor) {
      // Set just for a counter with a sensor beside it: Fill then repeats the newest reading.
      // Between two sensors the columns wait for their entry.
      align_.SecondIsSensor = !s1.IsSensor;
      s2.Mode = gmSensor;
      SetSource(2);
      CheckSideData(2);
      rightLinCo_->hide();
    }
    secondSessionIndex_ = sessionIndex;
  }
  UpdateAxes();
  UpdateCaption();
  plot_->SetTwoAxes(session != nullptr);
  // Read after the second axis is switched, because that axis can take width from the data area.
  // DataReset follows last, when width, modes and scales are settled.
  anzX_ = plot_->GetDataWidth();
  Dbg(fmt::format(".SetSecondSession FAnzX={}", anzX_));
  DataReset();
}

void TGraphicChild::UpdateSession(int32_t d) {
  if (d != 1 && d != 2) return;
  const TBaseInfo& b = Base(d);
  bool changed = false;
  if (b.SessionReplaced) {
    TSessionItem* ss = d == 2 ? GetSecondSession() : GetMainSession();
    if (d == 2 && ss == nullptr) {
      ClearBaseChanged(2);
    } else {
      // Compared before ClearBaseChanged, because b refers to the live record and not to a copy.
      changed = ss != nullptr && b.LastOpenString != ss->OpenString;
      ClearBaseChanged(d);
    }
    TGraphSide& s = S(d);
    if (ss != nullptr) {
      TViewSessionSeam& seam = ViewSessionSeam();
      const bool sensor = seam.IsSensor(*ss) && !seam.IsCounter(*ss);
      const bool counter = seam.IsCounter(*ss);
      // The window's mode is tested against the new session before AssignSideBase, which would
      // otherwise adapt the mode and hide the mismatch.
      if (s.Mode == gmSensor && !sensor) {
        DbgError(".UpdateSession: not a Sensor -> close graphic window");
        close();
        return;
      }
      if (s.Mode == gmSensor || counter) {
        // Renews the store pointers too, since the old ones belong to the session that was
        // replaced.
        AssignSideBase(d);
      } else {
        DbgError(".UpdateSession: not a ZTSession -> close graphic window");
        close();
        return;
      }
    }
  }
  TGraphSide& s = S(d);
  if (s.Session == nullptr) return;
  TViewSessionSeam& seam = ViewSessionSeam();
  if (s.IsCounter) {
    // Runs on every call, not just after a replacement: a counter limited to one kind of data
    // cannot feed a window in the other mode. The return after close() keeps the rest from running
    // on a closing window.
    if (seam.QmbOnly(*s.Session) && s.Mode == gmHMVdiff) {
      DbgError(".UpdateSession: QMB only -> close HMV window");
      close();
      return;
    }
    if (seam.HmvOnly(*s.Session) && s.Mode != gmHMVdiff) {
      DbgError(".UpdateSession: HMV only -> close QMB window");
      close();
      return;
    }
  }
  if (d == 1 && s.Source != nullptr) {
    radioShort_->setText(ToQ(fmt::format("1 : {}", s.Source->BaseGetScaleFactor(1))));
    radioLong_->setText(ToQ(fmt::format("1 : {}", s.Source->BaseGetScaleFactor(2))));
  }
  Dbg(fmt::format(".UpdateSession({}):  Color={:08X}, Friendly={}", d, static_cast<uint32_t>(s.Session->Color),
                  s.Session->FriendlyName));
  // Colour strip, channel colours and names, lin-comb colours and names.
  PaintPanel(d == 2 ? colorPanel2_ : colorPanel_, s.Session->Color);
  TZT_Channels& grid = ChannelGrid(d);
  const TZT_ChannelData* src = VirtualChannels() ? &s.Session->VirtualChannels : &s.Session->Channels;
  // Declared outside the block because src may point into it until the copying below is done.
  std::optional<TZT_ChannelData> hmvRecord;
  if (s.Mode == gmHMVdiff && s.IsCounter) {
    Dbg(fmt::format(".UpdateSession({}): GraphicMode = gmHMVdiff -> change ChannelColor/Name", d));
    hmvRecord = seam.HmvChannelData(*s.Session);
    if (hmvRecord) src = &*hmvRecord;
  }
  // Starts from the grid's own record and changes colours and names, so the channel states in it
  // survive the update.
  TZT_ChannelData data = grid.ChannelData();
  for (int32_t n = 1; n <= 24; ++n) {
    SetChannelDataColor(data, n, GetChannelDataColor(*src, n));
    SetChannelDataName(data, n, GetChannelDataName(*src, n));
  }
  grid.SetChannelData(data);
  TZT_LinCombs& lin = LinCombGrid(d);
  if (!GetLinCombsHidden(d) && s.IsCounter) {
    if (const auto lc = seam.LinCombData(*s.Session)) {
      TZT_ChannelData ld = lin.ChannelData();
      for (int32_t n = 1; n <= 2; ++n) {
        SetChannelDataColor(ld, n, GetChannelDataColor(*lc, n));
        SetChannelDataName(ld, n, GetChannelDataName(*lc, n));
      }
      lin.SetChannelData(ld);
    }
  }
  if (s.Mode == gmHMVdiff) {
    lin.SetVisibleMask(0);
    lin.hide();
  } else if (s.Mode != gmSensor && lin.VisibleMask() != 0) {
    ChannelsDimChanged(grid);
  }
  UpdateCaption();
  UpdateAxes();
  if (changed) {
    Dbg(fmt::format(".UpdateSession({}) source changed -> ClearGraph", d));
    ClearGraph();
    s.DataX.fill(0);
  }
  // "none" is the open string of a session without a connection; the message goes to this side's
  // part of the plot.
  if (s.Session->OpenString == "none") {
    Dbg(fmt::format(".UpdateSession({}) no connection", d));
    plot_->DrawMessage(d, "no connection");
  }
  RedrawGraph();
}

bool TGraphicChild::ShowsHmvData(int32_t base) const {
  const TGraphSide& s = S(base);
  return s.Session != nullptr && s.Mode == gmHMVdiff;
}

void TGraphicChild::SetInactiveChild() { Dbg(fmt::format(".SetInactiveChild Width={}, Height={}", width(), height())); }

void TGraphicChild::SettingsChanged(int32_t /*changes*/) { plot_->SetFormatSettings(WinFormat()); }

void TGraphicChild::ChannelCount() {
  Dbg(".ChannelCount");
  CheckSideData(1);
  CheckPersistBuffer(1);
}

void TGraphicChild::ChannelCount2nd() {
  Dbg(".ChannelCount2nd");
  CheckSideData(2);
  CheckPersistBuffer(2);
}


// ---- Window events ---------------------------------------------------------------------------------

void TGraphicChild::FormResize() {
  Dbg(".FormResize: Bounds=" + RectText(Bounds()));
  // Resize events can arrive before a session is bound; there is nothing to lay out then.
  if (GetMainSession() == nullptr) return;
  const int32_t old = anzX_;
  anzX_ = plot_->GetDataWidth();
  Dbg(fmt::format(".FormResize: alt FanzX={}, neu={}", old, anzX_));
  const size_t cc = static_cast<size_t>(ActiveHScale());
  // When the write position falls outside a narrower plot, both sides go back to the same column
  // and stay aligned. With 500 columns and position 620 both get 400, which leaves 100 columns
  // free.
  if (anzX_ > 0 && (S(1).PlotX[cc] >= anzX_ || S(2).PlotX[cc] >= anzX_)) {
    const int32_t p = static_cast<int32_t>(std::lround(0.8 * anzX_));
    Dbg(fmt::format(".FormResize: Fenster wird schmaler als FPlotX={}/{} -> neu PlotX={}", S(1).PlotX[cc],
                    S(2).PlotX[cc], p));
    S(1).PlotX[cc] = p;
    S(2).PlotX[cc] = p;
  }
  for (auto& s : sides_)
    for (auto& e : s.Persist)
      if (e) e->EnsureColumns(anzX_);
  RedrawGraph();
  Dbg(".FormResize END");
}

void TGraphicChild::resizeEvent(QResizeEvent* event) {
  TMDIChild::resizeEvent(event);
  // The layout sizes the plot first; its new width is known afterwards.
  if (layout() != nullptr) layout()->activate();
  Guarded(logPrefix_ + ".FormResize", [&] { FormResize(); });
}

void TGraphicChild::showEvent(QShowEvent* event) {
  TMDIChild::showEvent(event);
  Dbg(".FormShow");
  plot_->update();
}

void TGraphicChild::FormActivate() {
  Dbg(".FormActivate Bounds=" + RectText(Bounds()));
  TMDIChild::FormActivate();
}

void TGraphicChild::FormDeactivate() {
  Dbg(".FormDeactivate Bounds=" + RectText(Bounds()));
  TMDIChild::FormDeactivate();
}

void TGraphicChild::FormClose(bool& hideOnly) {
  Dbg(fmt::format(".FormClose: Width={}, Height={}", width(), height()));
  TMDIChild::FormClose(hideOnly);
  // Done after the base class has handled the close. Calls that still arrive find a null session,
  // and UpdateSession, CheckSideData and SideDevice return early instead of using a store that may
  // be gone.
  for (auto& s : sides_) {
    s.Session = nullptr;
    s.QmbData = nullptr;
    s.HmvData = nullptr;
    s.SensorData = nullptr;
    s.DataManagement = nullptr;
    s.Source = nullptr;
  }
}

}  // namespace qmx
