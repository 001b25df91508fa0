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

namespace qmx {

namespace {

constexpr TColor kYellow = 0x00FFFF;

void PaintPanel(QWidget* w, TColor color) {
  if (w == nullptr) return;
  QPalette pal = w->palette();
  pal.setColor(QPalette::Window, ToQColor(color));
  w->setPalette(pal);
  w->setAutoFillBackground(true);
  w->update();
}

std::string RectText(const QRect& r) {
  return fmt::format("{}, {}, {}, {}", r.left(), r.top(), r.width(), r.height());
}

TFormatSettings WinFormat() { return Settings ? Settings->FormatWin : TFormatSettings{}; }

// Ring-safe window of count entries; never more than a ring holds.
int32_t RingCount(int32_t count) { return std::clamp(count, 0, kGraphRing); }

}  // namespace

// ---- Construction ------------------------------------------------------------------------------

TGraphicChild::TGraphicChild(int32_t index, TChildNotifyCallback callback) : TMDIChild(index, std::move(callback)) {
  if (logPrefix_.empty() || logPrefix_.rfind("TMDIChild", 0) == 0) logPrefix_ = fmt::format("TGraphicChild[{}]", index);
  kindText_ = "Graph";
  setWindowTitle(QStringLiteral("GraphicChild"));
  BuildForm();
  for (auto& s : sides_) {
    for (int32_t n = 1; n <= kGraphScales; ++n) s.Scales[static_cast<size_t>(n)].SetScaleValue(1, -3);
  }
  screens_ = nullptr;
}

TGraphicChild::~TGraphicChild() {
  Dbg(".FormDestroy");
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

QPushButton* TGraphicChild::Button(const std::string& caption) const {
  for (QPushButton* b : buttons_)
    if (FromQ(b->text()) == caption) return b;
  return nullptr;
}

TZT_LinCombs& TGraphicChild::LinCombGrid(int32_t side) const { return side == 2 ? *rightLinCo_ : *leftLinCo_; }

TGraphScale& TGraphicChild::Scale(int32_t side, int32_t n) {
  return S(side).Scales[static_cast<size_t>(std::clamp(n, 1, kGraphScales))];
}

bool TGraphicChild::LogOn() const { return DebugConf && DebugConf->IsCategoryEnabled(dcGraphicChild); }

void TGraphicChild::Dbg(const std::string& text, int32_t category) const { DebugLog(category, logPrefix_ + text); }

void TGraphicChild::DbgError(const std::string& text) const { DebugLogError(dcGraphicChild, logPrefix_ + text); }

void TGraphicChild::OnFormCreate() {
  AssignSideBase(1);
  for (auto& s : sides_) {
    s.DataX.fill(-1);
    s.PlotX.fill(0);
    s.Selected = 1;
    s.LastTimeStamp = -1;
    s.TimeCountOffset = 0;
  }
  Dbg(fmt::format(".CreateChild FLinuxSpecial={}", linuxSpecial_), dcChildWin);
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
  Dbg(fmt::format(".FormCreate FLinuxSpecial={}", linuxSpecial_), dcChildWin);
}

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
  return GraphSessionSeam().SensorDevice(*s.Session);
}

void TGraphicChild::AssignSideBase(int32_t side) {
  TGraphSide& s = S(side);
  TGraphSessionSeam& seam = GraphSessionSeam();
  s.Session = side == 2 ? GetSecondSession() : GetMainSession();
  s.IsCounter = s.Session != nullptr && seam.IsCounter(*s.Session);
  s.IsSensor = s.Session != nullptr && !s.IsCounter && seam.IsSensor(*s.Session);
  s.QmbData = s.IsCounter ? seam.QmbStore(*s.Session) : nullptr;
  s.HmvData = s.IsCounter ? seam.HmvStore(*s.Session) : nullptr;
  s.SensorData = s.IsSensor ? seam.SensorStore(*s.Session) : nullptr;
  s.DataManagement = s.Session != nullptr ? s.Session->Datamanager.get() : nullptr;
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

void TGraphicChild::SetSource(int32_t side) {
  TGraphSide& s = S(side);
  if (s.Mode == gmHMVdiff)
    s.Source = s.HmvData;
  else if (s.Mode == gmSensor)
    s.Source = s.SensorData != nullptr ? static_cast<TDataManagement*>(s.SensorData) : s.DataManagement;
  else
    s.Source = s.QmbData;
}

void TGraphicChild::CheckSideData(int32_t side) {
  TGraphSide& s = S(side);
  if (s.Session == nullptr) {
    s.DataAvailable = false;
    return;
  }
  TGraphSessionSeam& seam = GraphSessionSeam();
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
  if (DefaultSettings()) {
    int32_t mant = 1, exp = -3;
    GraphicModeDefaultScale(m, mant, exp);
    Dbg(fmt::format("{}: Default Scale({},{})", what, mant, exp));
    for (int32_t n = 1; n <= 24; ++n) s.Scales[static_cast<size_t>(n)].SetScaleValue(mant, exp);
    if (m == gmHMVdiff) {
      inChannelEvent_ = true;
      ChannelGrid(side).SetChannelEnabled(1, false);
      inChannelEvent_ = false;
    }
  }
}

void TGraphicChild::ApplyLinCombsAndUnits(int32_t side, int32_t m) {
  TZT_LinCombs& lin = LinCombGrid(side);
  const bool saved = inChannelEvent_;
  inChannelEvent_ = true;
  if (m == gmFreqAbs || m == gmFreqRel) {
    // Linear combinations exist only for the two frequency modes.
    lin.SetVisibleMask(3);
    lin.setVisible(!GetLinCombsHidden(side));
  } else {
    if (m == gmSensor) lin.SetVisibleMask(0);
    lin.hide();
    lin.SetChannelEnabled(1, false);
    lin.SetChannelEnabled(2, false);
  }
  if (m == gmSensor) {
    if (side == 1) leftChannels_->SetMouseClickAction(mcaSelectedToggleEnabled);
  } else {
    for (int32_t n = 1; n <= 24; ++n) S(side).Scales[static_cast<size_t>(n)].UnitText = GraphicModeUnit(m);
  }
  inChannelEvent_ = saved;
}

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
  anzX_ = plot_->GetDataWidth();
  ClearGraph();
}

void TGraphicChild::SetIntervalMs(int32_t ms) {
  if (S(1).Mode == gmHMVdiff) return;
  intervalMs_ = ms;
  Dbg(fmt::format(".SetIntervalMs: {}", ms));
  const int32_t factor = S(1).Source != nullptr ? S(1).Source->BaseGetScaleFactor(hscale_) : 1;
  plot_->SetIntervalMs(ms * std::max(1, factor));
}

void TGraphicChild::HorizontalScaleClick(int32_t cls) {
  if (cls < 0 || cls > 2) return;
  Dbg(fmt::format(".HorizontalScaleClick: old={}, new={}", hscale_, cls));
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
  return s.Source != nullptr && s.Source == s.QmbData;
}

int32_t TGraphicChild::SideInterval(int32_t side) const {
  const TGraphSide& s = S(side);
  if (s.Session == nullptr) return 1;
  return std::max(1, GraphSessionSeam().IntervalMs(*s.Session));
}

// ---- Scales ---------------------------------------------------------------------------------

void TGraphicChild::SetUnitsPerDiv(int32_t side, double u) {
  plot_->SetAxisScale(side, u);
  TGraphSide& s = S(side);
  if (u == s.AxisUnitsPerDiv) return;
  Dbg(fmt::format(".SetUnitsPerDiv({}): {}", side, u));
  s.AxisUnitsPerDiv = u;
  if (BaseHasStore(side)) {
    ClearPersistIntern(side, -1);
    UpdateAxes();
    RedrawGraph();
  }
}

void TGraphicChild::UpdateAxes() {
  for (int32_t k = 1; k <= 2; ++k) {
    const TGraphSide& s = S(k);
    const TGraphScale& sc = s.Scales[static_cast<size_t>(std::clamp(s.Selected, 1, kGraphScales))];
    plot_->SetAxisColor(k, ChannelGrid(k).GetChannelColor(std::clamp(s.Selected, 1, 24)));
    plot_->SetAxisUnit(k, sc.UnitText);
    plot_->SetAxisExpFormat(k, s.Mode == gmFreqRel);
    plot_->SetAxisAbsolute(k, s.Mode == gmSensor, sc.Offset);
  }
}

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
  for (int32_t n = 1; n <= kGraphScales; ++n)
    if (!device || device->GetChannelKind(n) == kind) s.Scales[static_cast<size_t>(n)].SetScaleValue(m, e);
  Dbg(fmt::format(".DoRange({}): RangeDiff={}, RangeFaktor={}", b, m, e));
  SetUnitsPerDiv(b, s.Scales[static_cast<size_t>(sel)].UnitsPerDiv);
}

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
    sc.AvgValue = sc.Offset = info.DefaultValue;
    sc.OffsetDiv = 0;
    sc.UnitText = info.Unit;
    sc.SetScaleValue(info.ScaleMantissa, info.ScaleExponent);
  }
  s.ScaleSource = 1;
}

void TGraphicChild::ReadDeviceUnitName(int32_t side) {
  auto d = SideDevice(side);
  if (!d) {
    DbgError(fmt::format(".ReadDeviceUnitName base={} Device missing", side));
    return;
  }
  Dbg(fmt::format(".ReadDeviceUnitName base={}", side));
  for (int32_t n = 1; n <= 24; ++n) S(side).Scales[static_cast<size_t>(n)].UnitText = d->GetChannelUnit(n);
}

// ---- Titles and caption ------------------------------------------------------------------------

std::string TGraphicChild::GetModeTitle(int32_t base) const {
  const TGraphSide& s = S(base);
  if (s.Session == nullptr) return "";
  if (!s.IsCounter) return "Sensor";
  return GraphicModeTitle(s.Mode, GraphSessionSeam().IsAverageMode(*s.Session));
}

std::string TGraphicChild::GetCenterTitle() const {
  if (GetMainSession() == nullptr) return "";
  const TGraphSide& s = S(activeBase_);
  if (s.Session == nullptr) return "";
  const bool avg = s.IsCounter && GraphSessionSeam().IsAverageMode(*s.Session);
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
  CheckSideData(1);
  CheckSideData(2);
}

// ---- Session binding ----------------------------------------------------------------------------

void TGraphicChild::SetSecondSession(TSessionItem* session, int32_t sessionIndex, bool isCopy) {
  const bool same = session != nullptr && sessionIndex == secondSessionIndex_;
  TMDIChild::SetSecondSession(session, sessionIndex, isCopy);
  AssignSideBase(2);
  align_.SecondIsSensor = false;
  colorPanel2_->setVisible(session != nullptr);
  rightPanel_->setVisible(session != nullptr);
  TGraphSide& s1 = S(1);
  TGraphSide& s2 = S(2);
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
    const TZT_ChannelData& rec = VirtualChannels() ? session->VirtualChannels : session->Channels;
    if (same)
      rightChannels_->SetChannelDataAndStates(rec, rightChannels_->ChannelData());
    else
      rightChannels_->SetChannelData(rec);
    if (auto d = SideDevice(2)) rightChannels_->SetMaxChannels(d->ChannelCount());
    leftChannels_->SetMouseClickAction(mcaSelectedToggleEnabled);
    rightChannels_->SetMouseClickAction(mcaSelectedToggleEnabled);
    activeBase_ = 2;
    for (auto& s : sides_) {
      s.DataX.fill(-1);
      s.PlotX.fill(0);
      s.LastTimeStamp = -1;
    }
    if (SideIsQmb(2)) s1.TimeCountOffset = s2.QmbData->GetTimeStampCount();
    if (SideIsQmb(1)) s2.TimeCountOffset = s1.QmbData->GetTimeStampCount();
    align_.Restart();
    if (!same) {
      s2.Selected = 1;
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
      TMDIChild::UpdateSession(2);
      checkSerialNumbers_ = s1.IsCounter;
      const uint32_t n1 = s1.Session != nullptr ? s1.Session->GetSerialNumber() : 0xFFFFFFFFu;
      const uint32_t n2 = session->GetSerialNumber();
      if (checkSerialNumbers_ && n1 != 0xFFFFFFFFu && n2 != 0xFFFFFFFFu) {
        sameTimestampsNeeded_ = n1 == n2;
        checkSerialNumbers_ = false;
        Dbg(fmt::format(".SetSecondSession SerialNumber={:08X}/{:08X}, SameTimestampsNeeded={}", n1, n2,
                        BoolText(sameTimestampsNeeded_)));
        sameTimeCountNeeded_ = !sameTimestampsNeeded_;
      }
    } else if (s2.IsSensor) {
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
      changed = ss != nullptr && b.LastOpenString != ss->OpenString;
      ClearBaseChanged(d);
    }
    TGraphSide& s = S(d);
    if (ss != nullptr) {
      TGraphSessionSeam& seam = GraphSessionSeam();
      const bool sensor = seam.IsSensor(*ss) && !seam.IsCounter(*ss);
      const bool counter = seam.IsCounter(*ss);
      if (s.Mode == gmSensor && !sensor) {
        DbgError(".UpdateSession: not a Sensor -> close graphic window");
        close();
        return;
      }
      if (s.Mode == gmSensor || counter) {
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
  TGraphSessionSeam& seam = GraphSessionSeam();
  if (s.IsCounter) {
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
  if (s.Mode == gmHMVdiff && s.IsCounter) {
    Dbg(fmt::format(".UpdateSession({}): GraphicMode = gmHMVdiff -> change ChannelColor/Name", d));
    if (const TZT_ChannelData* h = seam.HmvChannelData(*s.Session)) src = h;
  }
  TZT_ChannelData data = grid.ChannelData();
  for (int32_t n = 1; n <= 24; ++n) {
    SetChannelDataColor(data, n, GetChannelDataColor(*src, n));
    SetChannelDataName(data, n, GetChannelDataName(*src, n));
  }
  grid.SetChannelData(data);
  TZT_LinCombs& lin = LinCombGrid(d);
  if (!GetLinCombsHidden(d) && s.IsCounter) {
    if (const TZT_ChannelData* lc = seam.LinCombData(*s.Session)) {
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

// ---- Reading values ------------------------------------------------------------------------------

std::vector<double> TGraphicChild::ReadChannelValues(int32_t side, int32_t channel, int32_t start, int32_t column,
                                                     int32_t count) const {
  const TGraphSide& s = S(side);
  count = RingCount(count);
  if (count <= 0) return {};
  start &= kGraphRingMask;
  const bool v = VirtualChannels();
  const int32_t c = ActiveHScale();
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
        std::lock_guard lock(s.SensorData->Mutex());
        s.SensorData->GetValues(r, channel, start, count);
      }
      return r;
    }
    case gmPhaseTrim:
      return s.QmbData ? s.QmbData->GetPhaseTrim(channel, start, column, count) : std::vector<double>{};
    case gmHMVdiff:
      if (s.HmvData == nullptr) return {};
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

bool TGraphicChild::LinCombShown(int32_t side, int32_t comb) const {
  const TGraphSide& s = S(side);
  if (GetLinCombsHidden(side) || comb < 1 || comb > 2 || s.Session == nullptr || !s.IsCounter) return false;
  const TZT_LinCombs& lin = LinCombGrid(side);
  return GraphSessionSeam().LinCombActive(*s.Session, comb) && lin.GetChannelEnabled(comb) && !lin.isHidden();
}

// ---- Refresh ----------------------------------------------------------------------------------------

void TGraphicChild::UpdateDisplay() {
  const TBaseInfo& b1 = Base(1);
  if (b1.ChangePending || GetMainSession() == nullptr) return;
  if (plot_->GetDataWidth() != anzX_) FormResize();
  TGraphSide& s1 = S(1);
  TGraphSide& s2 = S(2);
  // Serial numbers of two counters decide how their starts are matched.
  if (checkSerialNumbers_ && s1.IsCounter && s2.IsCounter) {
    const uint32_t n1 = s1.Session->GetSerialNumber();
    const uint32_t n2 = s2.Session->GetSerialNumber();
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
  try {
    for (int32_t k = 1; k <= 2; ++k) {
      count[static_cast<size_t>(k - 1)] = SideChannelCount(k);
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
      if (s.RangeChannels != n) {
        Dbg(fmt::format(".UpdateDisplay: base={} ScaleChannelCount old={} new={}", k, s.RangeChannels, n));
        s.RangeChannels = n;
        // Envelopes switched on before the channels were known start now.
        CheckPersistBuffer(k);
        if (s.Mode != gmSensor) {
          const int32_t m = s.Scales[1].RangeDiff, e = s.Scales[1].RangeFaktor;
          for (int32_t c = 2; c <= std::min(n, 24); ++c) s.Scales[static_cast<size_t>(c)].SetScaleValue(m, e);
          if (n > 1)
            Dbg(fmt::format(".UpdateDisplay QMB: same scale for all channels: base={} SetRange({},{})", k, m, e));
        }
      }
      if (n > 0) ChannelGrid(k).SetMaxChannels(n);
    }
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
      if (s1.DataX[static_cast<size_t>(c)] == -1 && s2.DataX[static_cast<size_t>(c)] == -1) {
        restart = true;
        if (LogOn()) Dbg(".UpdateDisplay FDataX=-1/-1");
      } else {
        for (int32_t k = 1; k <= 2; ++k) {
          TGraphSide& s = S(k);
          if (!SideIsQmb(k) || s.LastTimeStamp == -1) continue;
          const int64_t current = s.QmbData->GetLastTimeStamp();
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
      for (auto& s : sides_) s.PlotX.fill(0);
      c = ActiveHScale();
      SetCommonStartPosition();
      if (s1.DataX[static_cast<size_t>(c)] == -1 && s2.DataX[static_cast<size_t>(c)] == -1) {
        if (LogOn()) Dbg(".UpdateDisplay: Abbruch, SetCommonStartPosition meldet keine Daten");
        return;
      }
      align_.FirstZoomIndex = s1.DataX[static_cast<size_t>(c)];
      Dbg(fmt::format(".UpdateDisplay: SetCommonStartPosition FirstZoomIndex={}", align_.FirstZoomIndex));
    }
    c = ActiveHScale();
    if (s1.DataX[static_cast<size_t>(c)] == -1) {
      if (s1.Source == nullptr) return;
      int32_t avail = 0;
      if (SideIsQmb(1) && c == 0) {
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
    if (!s.DataAvailable || s.Source == nullptr || s.DataX[cc] < 0) return 0;
    return RingCount(s.Source->GetNewCount(s.DataX[cc], c));
  };
  const int32_t new1 = newCount(1);
  const int32_t new2 = twoSides ? newCount(2) : 0;
  if (new1 == 0) {
    if (twoSides && SideIsQmb(2)) s2.LastTimeStamp = s2.QmbData->GetLastTimeStamp();
    return;
  }
  TZoomFill fill;
  if (twoSides && s2.DataX[cc] >= 0)
    fill = align_.Fill(s2.DataX[cc], new1, new2, SideInterval(1), SideInterval(2));
  // Envelopes: write.
  try {
    for (int32_t n = 1; n <= kGraphScales; ++n) {
      if (s1.Persist[static_cast<size_t>(n)])
        WritePersist(1, n, ReadChannelValues(1, n, s1.DataX[cc], s1.PlotX[cc], new1), s1.PlotX[cc]);
      if (fill.Columns2 > 0 && s2.Persist[static_cast<size_t>(n)]) {
        int32_t failed = -1;
        const std::vector<double> raw =
            ReadChannelValues(2, n, fill.ZoomValues.front(), s2.PlotX[cc], fill.Span2);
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
      if (anzX_ < cnt) column = 0, n = anzX_;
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
      const int32_t used = k == 1 ? new1 : fill.Used2;
      const int32_t cols = k == 1 ? new1 : fill.Columns2;
      if (used == 0 && cols == 0) continue;
      if (k == 1)
        DrawChannels(1, s.DataX[cc], s.PlotX[cc], new1, new1, nullptr);
      else if (!fill.ZoomValues.empty())
        DrawChannels(2, fill.ZoomValues.front(), s.PlotX[cc], fill.Span2, new1, &fill.ZoomValues);
      s.DataX[cc] = (s.DataX[cc] + used) & kGraphRingMask;
      s.PlotX[cc] += cols;
      while (anzX_ > 0 && s.PlotX[cc] >= anzX_) {
        s.PlotX[cc] -= anzX_;
        firstPage_ = false;
      }
      if (k == 2) align_.FirstZoomIndex = (align_.FirstZoomIndex + cols) & kGraphRingMask;
      if (SideIsQmb(k)) s.LastTimeStamp = s.QmbData->GetLastTimeStamp();
    } catch (const std::exception& e) {
      DebugLogException(fmt::format("{}.UpdateDisplay draw last page failed, base={}", logPrefix_, k), e);
      throw;
    }
  }
  plot_->DrawMarker(s1.PlotX[cc]);
  plot_->Flush();
}

void TGraphicChild::SetCommonStartPosition() {
  const int32_t c = ActiveHScale();
  const size_t cc = static_cast<size_t>(c);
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
  if (checkSerialNumbers_) {
    if (LogOn()) Dbg(".SetCommonStartPosition Abbruch Seriennummer unbekannt");
    return;
  }
  if (sameTimestampsNeeded_ && s1.LastTimeStamp != s2.LastTimeStamp) {
    if (LogOn())
      Dbg(fmt::format(".SetCommonStartPosition Abbruch verschiedene Timestamps: {}/{}", s1.LastTimeStamp,
                      s2.LastTimeStamp));
    return;
  }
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
    first[i] = (s.Source->GetOldestIndex(c) + filled - avail[i]) & kGraphRingMask;
  }
  TrimCommonStart(avail, first, qmb, interval);
  s1.DataX[cc] = first[0];
  s2.DataX[cc] = first[1];
  align_.FirstZoomIndex = s1.DataX[cc];
  Dbg(fmt::format(".SetCommonStartPosition: FDataX={}/{}, FPlotX={}/{} FirstZoomIndex={}", s1.DataX[cc], s2.DataX[cc],
                  s1.PlotX[cc], s2.PlotX[cc], align_.FirstZoomIndex));
}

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
    if (failed >= 0)
      DbgError(fmt::format(".ZoomResultArray failed at i={}, laufData={}, sollAnz={}, FZoomValues[{}]={}", failed,
                           ((*zoom)[static_cast<size_t>(failed)] - start) & kGraphRingMask, values.size(), failed,
                           (*zoom)[static_cast<size_t>(failed)]));
    return r;
  };
  const int32_t channels = std::min(SideChannelCount(side), 24);
  for (int32_t n = 1; n <= channels; ++n) {
    if (!grid.GetChannelEnabled(n) || !grid.IsChannelVisible(n)) continue;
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
    const std::vector<double> values = remap(ReadChannelValues(side, 24 + j, start, column, count));
    if (values.empty()) continue;
    const TGraphScale& sc = s.Scales[static_cast<size_t>(24 + j)];
    px.resize(values.size());
    for (size_t i = 0; i < values.size(); ++i) px[i] = ValueToPixel(s.Mode, 24 + j, sc, values[i]);
    plot_->DrawValues(side, px, column, 24 + j, lin.GetChannelColor(j));
  }
}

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
  count = std::min(count, anzX_);
  auto draw = [&](int32_t n, TColor color) {
    TPersistEnvelope* env = s.Persist[static_cast<size_t>(n)].get();
    if (env == nullptr) return;
    env->EnsureColumns(anzX_);
    const auto& data = env->Data();
    if (column + count > anzX_) {
      plot_->DrawPixelColumns(side, data, column, anzX_ - column, color);
      plot_->DrawPixelColumns(side, data, 0, count - (anzX_ - column), color);
    } else {
      plot_->DrawPixelColumns(side, data, column, count, color);
    }
  };
  TZT_Channels& grid = ChannelGrid(side);
  const int32_t channels = std::min(SideChannelCount(side), 24);
  for (int32_t n = 1; n <= channels; ++n)
    if (grid.GetChannelPersist(n) && grid.IsChannelVisible(n))
      draw(n, n == 1 ? grid.GetChannelLightColor(1) : grid.GetChannelDarkColor(n));
  TZT_LinCombs& lin = LinCombGrid(side);
  for (int32_t j = 1; j <= 2; ++j)
    if (lin.GetChannelPersist(j) && lin.IsChannelVisible(j)) draw(24 + j, lin.GetChannelDarkColor(j));
}

void TGraphicChild::CheckPersistBuffer(int32_t side) {
  TGraphSide& s = S(side);
  const int32_t count = std::min(SideChannelCount(side), 24);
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

void TGraphicChild::DrawMeasurement() {
  if (inChannelEvent_) return;
  // The plot learns its size after the window: columns follow its real width.
  if (GetMainSession() != nullptr && plot_->GetDataWidth() != anzX_)
    FormResize();
  else
    RedrawGraph();
}

void TGraphicChild::RedrawGraph() {
  const int32_t c = ActiveHScale();
  const size_t cc = static_cast<size_t>(c);
  TGraphSide& s1 = S(1);
  if (s1.DataX[cc] == -1 || s1.Source == nullptr || anzX_ <= 0) return;
  int32_t cols1 = firstPage_ ? s1.PlotX[cc] : anzX_;
  // cols entries before the read position (fewer when the store holds fewer).
  cols1 = std::min(cols1, s1.Source->GetNewCount(-1, c));
  const int32_t start1 = (s1.DataX[cc] - cols1) & kGraphRingMask;
  const int32_t column1 = cols1 < anzX_ ? 0 : s1.PlotX[cc];
  int32_t start2 = 0, cols2 = 0, column2 = 0;
  std::vector<int32_t> zoom;
  const bool second = GetSecondSession() != nullptr && S(2).DataX[cc] != -1;
  if (second) {
    TGraphSide& s2 = S(2);
    cols2 = firstPage_ ? s2.PlotX[cc] : anzX_;
    column2 = cols2 < anzX_ ? 0 : s2.PlotX[cc];
    zoom = align_.RingValues(start1, std::min(cols2, cols1));
    if (!zoom.empty()) {
      start2 = zoom.front();
      if (column2 == 0 && s2.PlotX[cc] < cols1) cols1 = s2.PlotX[cc];
    } else if (SideInterval(1) != SideInterval(2)) {
      return;
    }
  }
  bool saved = inChannelEvent_;
  inChannelEvent_ = true;
  try {
    if (cols1 > 0) {
      plot_->StartNewLines();
      plot_->Reset();
      DrawPersistBuffers(1, column1, cols1);
      DrawChannels(1, start1, column1, cols1, cols1, nullptr);
    }
    if (second && !zoom.empty()) {
      int32_t span = 1;
      for (int32_t z : zoom) span = std::max(span, ((z - start2) & kGraphRingMask) + 1);
      DrawPersistBuffers(2, column2, static_cast<int32_t>(zoom.size()));
      DrawChannels(2, start2, column2, span, cols1, &zoom);
      plot_->StartNewLines();
    }
    plot_->DrawMarker(s1.PlotX[cc]);
    plot_->Flush();
  } catch (...) {
    inChannelEvent_ = saved;
    throw;
  }
  inChannelEvent_ = saved;
}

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
  SetCommonStartPosition();
  ClearGraph();
  const size_t cc = static_cast<size_t>(ActiveHScale());
  Dbg(fmt::format(".DataReset END FDataX={}/{}, FPlotX={}/{}", S(1).DataX[cc], S(2).DataX[cc], S(1).PlotX[cc],
                  S(2).PlotX[cc]));
}

void TGraphicChild::PhaseDiffResetted() {
  ClearPersistIntern(1, -1);
  ClearPersistIntern(2, -1);
  plot_->StartNewLines();
}

// ---- Grid events --------------------------------------------------------------------------------

void TGraphicChild::MarkGrid(TZT_Channels& grid, int32_t value) {
  const bool saved = inChannelEvent_;
  inChannelEvent_ = true;
  grid.SetSelectedChannel(value);
  inChannelEvent_ = saved;
}

void TGraphicChild::SetLabelColors(TColor c1, TColor c2) {
  label1Color_ = c1;
  label2Color_ = c2;
  PaintPanel(label1_, c1);
  PaintPanel(label2_, c2);
}

void TGraphicChild::UpdateLabels(int32_t side, TZT_Channels& grid) {
  const TGraphSide& s = S(side);
  const int32_t marked = grid.SelectedChannel();
  const TColor c1 = grid.GetChannelColor(marked >= 1 ? marked : std::clamp(s.Selected, 1, 24));
  SetLabelColors(c1, s.Session != nullptr ? s.Session->Color : clBtnFace);
}

void TGraphicChild::ChannelEnabled(TZT_Channels& grid, int32_t channel, bool enabled) {
  if (inChannelEvent_ || GetMainSession() == nullptr) return;
  const int32_t side = &grid == rightChannels_ ? 2 : 1;
  if (side == 2 && GetSecondSession() == nullptr) return;
  Dbg(fmt::format(".ChannelEnabled[{}] Channel={}, enabled={}", FromQ(grid.objectName()), channel, BoolText(enabled)));
  activeBase_ = side;
  if (side == 2) {
    MarkGrid(*rightChannels_, S(2).IsCounter ? -1 : S(2).Selected);
    MarkGrid(*leftChannels_, 0);
  } else {
    MarkGrid(*leftChannels_, S(1).IsSensor ? S(1).Selected : GetSecondSession() != nullptr ? -1 : 0);
    MarkGrid(*rightChannels_, 0);
  }
  UpdateLabels(side, grid);
  if (enabled) CheckPersistBuffer(side);
  if (channel >= 0) RedrawGraph();
}

void TGraphicChild::ChannelSelected(TZT_Channels& grid, int32_t channel) {
  if (inChannelEvent_) return;
  const int32_t side = &grid == rightChannels_ ? 2 : 1;
  activeBase_ = side;
  TGraphSide& s = S(side);
  if (s.Session == nullptr) return;
  const int32_t count = std::max(1, std::min(SideChannelCount(side), 24));
  int32_t choice = s.Selected;
  if (channel == 0) {
    choice = 0;
    for (int32_t n = std::max(1, s.Selected); n <= count && choice == 0; ++n)
      if (grid.GetChannelEnabled(n)) choice = n;
    for (int32_t n = 1; n <= count && choice == 0; ++n)
      if (grid.GetChannelEnabled(n)) choice = n;
    if (choice == 0) choice = 1;
  } else if (channel > 0) {
    choice = channel;
    if (s.IsCounter) {
      int32_t firstEnabled = 0;
      for (int32_t n = 1; n <= count && firstEnabled == 0; ++n)
        if (grid.GetChannelEnabled(n)) firstEnabled = n;
      if (firstEnabled != 0 && channel != firstEnabled) {
        const bool saved = inChannelEvent_;
        inChannelEvent_ = true;
        grid.SetChannelEnabled(channel, false);
        inChannelEvent_ = saved;
        choice = firstEnabled;
      }
    }
  }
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

void TGraphicChild::LinCoChannelEnabled(TZT_Channels& grid, int32_t channel, bool enabled) {
  if (inChannelEvent_) return;
  Dbg(fmt::format(".LinCoChannelEnabled Channel={}, enabled={}", channel, BoolText(enabled)));
  if (enabled) CheckPersistBuffer(&grid == rightLinCo_ ? 2 : 1);
  RedrawGraph();
}

void TGraphicChild::ChannelsPersistEnabled(TZT_Channels& grid, int32_t channel, bool enabled) {
  if (inChannelEvent_) return;
  Dbg(fmt::format(".ChannelsPersistEnabled({}) Channel={}, enabled={}", FromQ(grid.objectName()), channel,
                  BoolText(enabled)));
  if (enabled) CheckPersistBuffer(&grid == rightChannels_ || &grid == rightLinCo_ ? 2 : 1);
  RedrawGraph();
}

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
        if (!grid->CellAt(me->position().toPoint(), col, row)) return;
        // The grid's own mapping names the channel of any cell.
        const int32_t n = grid->CellToChannel(col, row);
        const QString hint = ToQ(GetChannelDataName(grid->ChannelData(), n));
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

void TGraphicChild::CenterCounterChannels(int32_t side, bool direct) {
  TGraphSide& s = S(side);
  if (s.Session == nullptr) return;
  TGraphSessionSeam& seam = GraphSessionSeam();
  TGraphCenterRequest rq;
  rq.Caption = GetCenterTitle();
  rq.Session = s.Session;
  rq.Channels = s.Session->Channels;
  ClearChannelData(rq.LinCombs);
  const bool v = VirtualChannels();
  const int32_t c = ActiveHScale();
  TQMB_DataManagement* q = s.QmbData;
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
      if (const TZT_ChannelData* lc = seam.LinCombData(*s.Session)) rq.LinCombs = *lc;
      rq.Kind = s.Mode == gmFreqRel ? kCenterKindRelative : kCenterKindPlain;
      break;
    case gmPhaseTrim:
      if (q) rq.Values = q->GetLastPhaseTrims(s.PlotX[static_cast<size_t>(c)]);
      break;
    case gmHMVdiff:
      if (const TZT_ChannelData* h = seam.HmvChannelData(*s.Session)) rq.Channels = *h;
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
  for (size_t i = 0; i < result.Values.size() && i < 24; ++i) s.Scales[i + 1].CenterValue = result.Values[i];
  for (int32_t j = 1; j <= 2; ++j)
    s.Scales[static_cast<size_t>(24 + j)].CenterValue =
        static_cast<size_t>(j) <= result.LinCombValues.size() ? result.LinCombValues[static_cast<size_t>(j - 1)] : 0.0;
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
  const bool changed = value != sc.AvgValue || offset != sc.OffsetDiv;
  SetSensorCenter(offset, value);
  if (changed) {
    UpdateAxes();
    RedrawGraph();
  }
}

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
  QPointer<TGraphicChild> self(this);
  rq.OnEnableChannel = [self](int32_t ch, bool v) {
    if (!self) return;
    const int32_t sd = self->activeBase_;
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

// ---- Snapshot -------------------------------------------------------------------------------------

int32_t TGraphicChild::EnabledVisibleChannels(int32_t side) const {
  const TZT_Channels& grid = ChannelGrid(side);
  int32_t n = 0;
  const int32_t count = std::min(SideChannelCount(side), 24);
  for (int32_t i = 1; i <= count; ++i) n += grid.GetChannelEnabled(i) && grid.IsChannelVisible(i) ? 1 : 0;
  return n;
}

QImage TGraphicChild::SnapshotImage() const {
  const int32_t a = EnabledVisibleChannels(1);
  const int32_t b = GetSecondSession() != nullptr ? EnabledVisibleChannels(2) : 0;
  QFont font8 = font();
  font8.setPointSize(8);
  const int32_t h = QFontMetrics(font8).height() + 3;
  const int32_t w = std::max(1, plot_->width());
  const int32_t height = plot_->height() + (std::max(a, b) + 1) * (h + 2) + 25;
  QImage image(w, height, QImage::Format_RGB32);
  image.fill(Qt::white);
  {
    QPainter p(&image);
    QFont font10 = font();
    font10.setPointSize(10);
    p.setFont(font10);
    p.setPen(Qt::black);
    p.drawText(QRect(0, 0, w, 15), Qt::AlignHCenter | Qt::AlignTop, ToQ(GetModeTitle(1)));
  }
  plot_->DrawToImage(image, 15);
  QPainter p(&image);
  p.setFont(font8);
  const int32_t legendTop = 15 + plot_->height();
  for (int32_t side = 1; side <= 2; ++side) {
    TSessionItem* session = side == 2 ? GetSecondSession() : GetMainSession();
    if (session == nullptr) continue;
    const int32_t x0 = side == 1 ? 10 : w / 2;
    int32_t y = legendTop;
    std::string tag = SessionTag(SessionLetter(BaseSessionIndex(side)), session->FriendlyName);
    tag.pop_back();
    p.setPen(Qt::black);
    p.drawText(QRect(x0, y, w - x0, h), Qt::AlignLeft | Qt::AlignVCenter, ToQ(tag));
    const TZT_Channels& grid = ChannelGrid(side);
    const int32_t count = std::min(SideChannelCount(side), 24);
    for (int32_t n = 1; n <= count; ++n) {
      if (!grid.GetChannelEnabled(n) || !grid.IsChannelVisible(n)) continue;
      y += h + 2;
      grid.PaintChannelCell(n, QRect(x0, y, h, h), p);
      p.setPen(Qt::black);
      p.drawText(QRect(x0 + h + 3, y, w - x0 - h - 3, h), Qt::AlignLeft | Qt::AlignVCenter,
                 ToQ(GetChannelDataName(grid.ChannelData(), n)));
    }
  }
  return image;
}

bool TGraphicChild::SaveImageTo(const std::string& fileName) const {
  const QImage image = SnapshotImage();
  std::string ext;
  const size_t dot = fileName.find_last_of('.');
  const size_t slash = fileName.find_last_of('/');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) ext = fileName.substr(dot);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  if (ext == ".jpg") return image.save(ToQ(fileName), "JPEG", 95);
  // Any other name gets the bitmap itself.
  return image.save(ToQ(fileName), "BMP");
}

bool TGraphicChild::SaveImage() {
  const QDateTime now = QDateTime::currentDateTime();
  const QDate d = now.date();
  const QTime t = now.time();
  const std::string name = SnapshotFileName(imageFilePrefix_.empty() ? "Graph" : SafeFilePrefix(imageFilePrefix_),
                                            d.year(), d.month(), d.day(), t.hour(), t.minute(), t.second());
  const std::string folder = Settings ? Settings->GetLogRootFolder() : std::string();
  std::string file;
  if (ChooseImageFile) {
    file = ChooseImageFile(name, folder);
  } else {
    file = FromQ(QFileDialog::getSaveFileName(this, QStringLiteral("Save image"), ToQ(folder + name),
                                              QStringLiteral("JPEG (*.jpg);;Bitmap (*.bmp)")));
  }
  if (file.empty()) return false;
  if (!SaveImageTo(file)) {
    ErrorBox("Could not save the image to " + file, "Save image");
    return false;
  }
  return true;
}

void TGraphicChild::SaveImageClick() { SaveImage(); }

// ---- Settings -------------------------------------------------------------------------------------

void TGraphicChild::ReadSettings(TAppSettings& settings, const std::string& prefix) {
  TMDIChild::ReadSettings(settings, prefix);
  // Restored bounds stay on the screen.
  if (screens_ || QGuiApplication::primaryScreen() != nullptr) {
    const QRect desk = screens_ ? screens_->DesktopRect() : QGuiApplication::primaryScreen()->availableGeometry();
    QRect r = Bounds();
    r.setWidth(std::min(r.width(), desk.width()));
    r.setHeight(std::min(r.height(), desk.height()));
    r.moveLeft(std::clamp(r.left(), desk.left(), desk.right() - r.width() + 1));
    r.moveTop(std::clamp(r.top(), desk.top(), desk.bottom() - r.height() + 1));
    if (r != Bounds()) {
      Dbg(".ReadSettings bounds kept on the screen: " + RectText(r), dcChildWin);
      SetBounds(r);
    }
  }
  const bool bottomVis = settings.GetBool(prefix + "BottomVis", true);
  if (QWidget* bottom = findChild<QWidget*>(QStringLiteral("BottomPanel"))) bottom->setVisible(bottomVis);
  for (int32_t i = 1; i <= 2; ++i) {
    TGraphSide& s = S(i);
    if (!VirtualChannels() && s.DataManagement != nullptr && s.DataManagement->GetChannelCount() > 0)
      ChannelGrid(i).SetMaxChannels(s.DataManagement->GetChannelCount());
    ChannelGrid(i).ReadSettings(settings, fmt::format("{}Channel{}_", prefix, i));
    LinCombGrid(i).ReadSettings(settings, fmt::format("{}LC{}_", prefix, i));
    if (GetLinCombsHidden(i)) LinCombGrid(i).hide();
    if (s.IsCounter && !GraphSessionSeam().HasLinearCombinations(*s.Session)) LinCombGrid(i).hide();
  }
  const bool fromSettings2 = BaseSessionIndex(2) != -1;
  secondSessionIndex_ = BaseSessionIndex(2);
  const int32_t version = settings.IniVersion();
  const TFormatSettings fs = settings.FormatSettings();
  for (int32_t side = 1; side <= 2; ++side) {
    TGraphSide& s = S(side);
    const int32_t mode = settings.GetIntegerInRange(fmt::format("{}GraphicMode{}", prefix, side), s.Mode);
    if (side == 1)
      SetGraphicMode(mode);
    else
      SetGraphicModeRight(mode);
    if ((side == 1 && !DefaultSettings()) || (side == 2 && fromSettings2))
      s.ScaleSource = 2;
    else if (s.ScaleSource == 0 && SideDevice(side) != nullptr)
      ReadDeviceDefaults(side);
    const bool adjust = settings.GetBool(prefix + "Adjust256", false);
    if (adjust != AdjustWidth256()) SetAdjustWidth256(adjust);
    const int32_t rc = std::clamp(settings.GetIntegerInRange(fmt::format("{}RangeChannels{}", prefix, side), 0), 0, 24);
    for (int32_t n = 1; n <= rc; ++n) {
      TGraphScale& sc = s.Scales[static_cast<size_t>(n)];
      const std::vector<std::string> items =
          SplitScaleText(settings.GetString(fmt::format("{}Scale_{}_{}", prefix, side, n), ""));
      int32_t m = sc.RangeDiff, e = sc.RangeFaktor;
      if (items.size() >= 4) {
        double avg = sc.AvgValue;
        int32_t od = 0;
        if (ParseWhole(items[0], m) && ParseWhole(items[1], e) && (m == 1 || m == 2 || m == 5) && e >= -20 &&
            e <= 20) {
          sc.SetScaleValue(m, e);
        }
        if (TryStrToFloat(items[2], avg, fs) || TryStrToFloat(items[2], avg)) sc.AvgValue = avg;
        if (ParseWhole(items[3], od)) sc.OffsetDiv = od;
      } else if (version > 2) {
        sc.SetScaleValue(m, e);
        sc.OffsetDiv = 0;
      } else {
        try {
          m = settings.GetIntegerInRange(fmt::format("{}RangeDiff{}_{}", prefix, side, n), m);
          e = settings.GetIntegerInRange(fmt::format("{}RangeFaktor{}_{}", prefix, side, n), e);
          sc.AvgValue = settings.GetFloatInRange(fmt::format("{}AvgValue{}_{}", prefix, side, n), sc.AvgValue);
          sc.OffsetDiv = settings.GetIntegerInRange(fmt::format("{}OffsetDiv{}_{}", prefix, side, n), 0);
        } catch (const std::exception& ex) {
          DbgError(std::string(".ReadSettings ") + ex.what());
        }
        if ((m == 1 || m == 2 || m == 5) && e >= -20 && e <= 20) sc.SetScaleValue(m, e);
      }
      sc.Offset = sc.AvgValue - sc.OffsetDiv * sc.UnitsPerDiv;
    }
    for (int32_t j = 25; j <= 26; ++j) {
      TGraphScale& lc = s.Scales[static_cast<size_t>(j)];
      const TGraphScale& c1 = s.Scales[1];
      lc.SetScaleValue(c1.RangeDiff, c1.RangeFaktor);
      lc.AvgValue = c1.AvgValue;
      lc.OffsetDiv = c1.OffsetDiv;
      lc.Offset = c1.Offset;
    }
    s.Selected = std::clamp(settings.GetIntegerInRange(fmt::format("{}Selected{}", prefix, side), s.Selected), 1, 24);
    if (s.Session != nullptr) {
      CheckPersistBuffer(side);
      const double u = s.Scales[static_cast<size_t>(s.Selected)].UnitsPerDiv;
      Dbg(fmt::format(".ReadSettings({}): Selected={}, UnitsPerDiv={}", side, s.Selected, u));
      SetUnitsPerDiv(side, u);
    }
  }
  hscale_ = std::clamp(settings.GetIntegerInRange(prefix + "HScale", 0), 0, 2);
  (hscale_ == 1 ? radioShort_ : hscale_ == 2 ? radioLong_ : radio1_)->setChecked(true);
  if (GetMainSession() != nullptr) {
    if (TSessionItem* s2 = GetSecondSession()) {
      MarkGrid(*rightChannels_, S(2).IsSensor ? S(2).Selected : -1);
      SetLabelColors(rightChannels_->GetChannelColor(std::clamp(S(2).Selected, 1, 24)), s2->Color);
    } else {
      MarkGrid(*leftChannels_, S(1).IsSensor ? S(1).Selected : 0);
      UpdateLabels(1, *leftChannels_);
    }
  }
  UpdateAxes();
  Dbg(fmt::format(".ReadSettings FLinuxSpecial={}", linuxSpecial_), dcChildWin);
}

void TGraphicChild::SaveSettings(TAppSettings& settings, const std::string& prefix) {
  TMDIChild::SaveSettings(settings, prefix);
  if (QWidget* bottom = findChild<QWidget*>(QStringLiteral("BottomPanel")))
    settings.SetBool(prefix + "BottomVis", !bottom->isHidden());
  for (int32_t i = 1; i <= 2; ++i) {
    ChannelGrid(i).SaveSettings(settings, fmt::format("{}Channel{}_", prefix, i));
    LinCombGrid(i).SaveSettings(settings, fmt::format("{}LC{}_", prefix, i));
  }
  settings.RequireIniVersion(3);
  for (int32_t side = 1; side <= 2; ++side) {
    const TGraphSide& s = S(side);
    settings.SetInteger(fmt::format("{}GraphicMode{}", prefix, side), s.Mode);
    settings.SetBool(prefix + "Adjust256", AdjustWidth256());
    const int32_t rc = std::clamp(s.RangeChannels, 0, 24);
    settings.SetInteger(fmt::format("{}RangeChannels{}", prefix, side), rc);
    for (int32_t n = 1; n <= rc; ++n)
      settings.SetString(fmt::format("{}Scale_{}_{}", prefix, side, n), ScaleSettingText(s.Scales[static_cast<size_t>(n)]));
    settings.SetInteger(fmt::format("{}Selected{}", prefix, side), s.Selected);
  }
  settings.SetInteger(prefix + "HScale", hscale_);
}

// ---- Window events ---------------------------------------------------------------------------------

void TGraphicChild::FormResize() {
  Dbg(".FormResize: Bounds=" + RectText(Bounds()));
  if (GetMainSession() == nullptr) return;
  const int32_t old = anzX_;
  anzX_ = plot_->GetDataWidth();
  Dbg(fmt::format(".FormResize: alt FanzX={}, neu={}", old, anzX_));
  const size_t cc = static_cast<size_t>(ActiveHScale());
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
