/*
 * Shows the Allan deviation curves of a counter session, with optional min/max envelopes and an
 * automatic or manual power-of-ten scale. OnFormCreate builds the widgets, and the session's
 * store, held in allan_ without owning it, supplies the data. UpdateDisplay turns the store's tau
 * counts into a text and redraws when that text differs from tauCountString_. Clicks, scale
 * changes and session changes therefore just clear tauCountString_, and the next refresh draws.
 * UpdateSession must fetch allan_ again when the session is replaced, and closes the window when
 * there is no store to show.
 */
#include "views/allan_child.h"

#include <fmt/format.h>

#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QResizeEvent>
#include <QSignalBlocker>
#include <QSpinBox>
#include <algorithm>
#include <exception>

#include "base/debug_conf.h"
#include "base/settings_store.h"
#include "base/string_restrict_warning.h"
#include "sessions/qmb_data.h"
#include "sessions/session_item.h"
#include "views/session_seam.h"
#include "widgets/allan_plot.h"
#include "widgets/channels.h"
#include "widgets/colors.h"
#include "widgets/guarded.h"
#include "widgets/text.h"

namespace qmx {

namespace {

constexpr int32_t kAllanCategory = 1;

// Null for a missing session and for one that is not a counter session, so callers test the store
// alone.
TQMB_DataManagement* QmbStoreOf(TSessionItem* s) {
  const TViewSessionSeam& seam = ViewSessionSeam();
  return s != nullptr && seam.IsCounterSession(*s) ? seam.QmbStore(*s) : nullptr;
}

// A plain child widget does not paint its own background, so the palette colour shows only with
// autoFillBackground on.
void FillColour(QWidget* w, int32_t colour) {
  QPalette pal = w->palette();
  pal.setColor(QPalette::Window, ToQColor(colour, w->palette()));
  w->setPalette(pal);
  w->setAutoFillBackground(true);
}

}  // namespace

TAllanChild::TAllanChild(int32_t index, TChildNotifyCallback callback) : TMDIChild(index, std::move(callback)) {
  logPrefix_ = fmt::format("TAllanChild[{}]", index);
  kindText_ = "Graph: Allan Deviation";
  setWindowTitle(QStringLiteral("AllanChild"));
  QFont f(QStringLiteral("Sans"));
  f.setPixelSize(13);
  setFont(f);
  resize(680, 416);
  setMinimumSize(413, 416);
}

TAllanChild::~TAllanChild() = default;

void TAllanChild::OnFormCreate() {
  QFont small(QStringLiteral("Sans"));
  small.setPixelSize(11);

  colorPanel_ = new QWidget(this);
  colorPanel_->setObjectName(QStringLiteral("ColorPanel"));
  FillColour(colorPanel_, clBtnFace);

  bottomPanel_ = new QWidget(this);
  bottomPanel_->setObjectName(QStringLiteral("BottomPanel"));
  bottomPanel_->setFont(small);

  gbScale_ = new QGroupBox(QStringLiteral("Scale"), bottomPanel_);
  gbScale_->setGeometry(4, 0, kScaleGroupWidth, kBottomHeight - 3);
  rbAuto_ = new QRadioButton(QStringLiteral("Auto"), gbScale_);
  rbAuto_->setGeometry(8, 18, 56, 20);
  rbAuto_->setChecked(true);
  rbManual_ = new QRadioButton(QStringLiteral("Manual"), gbScale_);
  rbManual_->setGeometry(64, 18, 68, 20);
  maxUpDown_ = new QSpinBox(gbScale_);
  maxUpDown_->setObjectName(QStringLiteral("MaxUpDown"));
  maxUpDown_->setGeometry(136, 16, 46, 24);
  maxUpDown_->setRange(-19, 3);
  // Top and bottom both start at -10, an empty range; it reaches the plot only after one of them
  // is moved or ScaleClick loads a real range.
  maxUpDown_->setValue(-10);
  maxUpDown_->setEnabled(false);
  label1_ = new QLabel(QStringLiteral("Top"), gbScale_);
  label1_->setGeometry(185, 20, 26, 16);
  minUpDown_ = new QSpinBox(gbScale_);
  minUpDown_->setObjectName(QStringLiteral("MinUpDown"));
  minUpDown_->setGeometry(214, 16, 46, 24);
  minUpDown_->setRange(-20, 4);
  minUpDown_->setValue(-10);
  minUpDown_->setEnabled(false);
  label2_ = new QLabel(QStringLiteral("Bottom"), gbScale_);
  label2_->setGeometry(263, 20, 42, 16);

  gbPersist_ = new QGroupBox(QStringLiteral("Min/Max"), bottomPanel_);
  gbPersist_->resize(kPersistGroupWidth, kBottomHeight - 3);
  btnPersist_ = new QPushButton(QStringLiteral("On/Off"), gbPersist_);
  btnPersist_->setGeometry(8, 16, 78, 24);
  btnClearPersist_ = new QPushButton(QStringLiteral("Clear"), gbPersist_);
  btnClearPersist_->setGeometry(90, 16, 78, 24);
  btnRestart_ = new QPushButton(QStringLiteral("Restart"), bottomPanel_);
  btnRestart_->resize(75, 25);

  leftPanel_ = new QWidget(this);
  leftPanel_->setObjectName(QStringLiteral("LeftPanel"));
  channels_ = new TZT_Channels(leftPanel_);
  channels_->setObjectName(QStringLiteral("ZTChannels"));
  QFont tahoma(QStringLiteral("Tahoma"));
  tahoma.setPixelSize(9);
  channels_->setFont(tahoma);
  channels_->SetCellSize(15);
  channels_->SetChannelFontSize(7);
  channels_->SetMouseClickAction(mcaToggleEnabledPersist);
  channels_->SetMaxChannels(24);
  channels_->SetOrientation(coVertical);
  // A switched channel or envelope shows at the next refresh.
  channels_->OnChannelEnabled = [this](TZT_Channels&, int32_t, bool) { tauCountString_.clear(); };
  channels_->OnPersistEnabled = [this](TZT_Channels&, int32_t, bool) { tauCountString_.clear(); };

  plot_ = new TZT_AllanPlot(this);
  plot_->setObjectName(QStringLiteral("Grafik"));
  plot_->SetIntervalMs(1000);
  plot_->SetScale(stAuto);

  for (QPushButton* b : {btnPersist_, btnClearPersist_, btnRestart_})
    connect(b, &QPushButton::clicked, this, [this, b] { Guarded(logPrefix_ + ".ButtonClick", [&] { ButtonClick(b); }); });
  // clicked, unlike toggled, is not emitted by setChecked, so code that sets these buttons itself
  // has to call ScaleClick afterwards, as ReadSettings does.
  for (QRadioButton* r : {rbAuto_, rbManual_})
    connect(r, &QRadioButton::clicked, this, [this] { Guarded(logPrefix_ + ".ScaleClick", [&] { ScaleClick(); }); });
  for (QSpinBox* u : {maxUpDown_, minUpDown_})
    connect(u, &QSpinBox::valueChanged, this, [this, u](int value) {
      // The box already holds the new value when this runs, so a refused one is put back to the
      // last accepted position. The blocker keeps that setValue from coming back in here.
      Guarded(logPrefix_ + ".UpDownChangingEx", [&] {
        if (UpDownChanging(u, value)) return;
        const QSignalBlocker block(u);
        u->setValue(u == maxUpDown_ ? maxPosition_ : minPosition_);
      });
    });

  allan_ = QmbStoreOf(GetMainSession());
  // A restored view learns the interval from its session; a later rate change sets it again.
  if (GetMainSession() != nullptr && GetMainSession()->GetInterval() > 0)
    plot_->SetIntervalMs(GetMainSession()->GetInterval());
  TMDIChild::OnFormCreate();
  if (GetMainSession() != nullptr) {
    // Taken while the group still has its full width: the ScaleClick below shrinks it for auto
    // mode, and manual mode needs this value to widen it again.
    scaleGroupWidth_ = gbScale_->width();
    plot_->OnDrawMeasurement = [this] { tauCountString_.clear(); };
  }
  ScaleClick();
  Arrange();
  Log(".FormCreate " + (GetMainSession() != nullptr ? GetMainSession()->FriendlyName : std::string()), kAllanCategory);
}

void TAllanChild::Arrange() {
  // A resize can arrive before OnFormCreate has run. plot_ is the last widget built there, so once
  // it is set the others exist too.
  if (plot_ == nullptr) return;
  const int32_t w = width(), h = height();
  colorPanel_->setGeometry(0, 0, w, kColorStrip);
  bottomPanel_->setGeometry(0, h - kBottomHeight, w, kBottomHeight);
  // Follows the scale group, whose width depends on the mode: in auto it is 136 wide at x 4, which
  // puts this group at 146.
  gbPersist_->move(gbScale_->x() + gbScale_->width() + 6, 0);
  // Right-aligned with a margin of 8, but never over the Min/Max group: a window 680 wide gives
  // 680 - 75 - 8 = 597 unless that group reaches further.
  btnRestart_->move(std::max(gbPersist_->x() + gbPersist_->width() + 6, w - btnRestart_->width() - 8), 16);
  const int32_t middle = std::max(0, h - kColorStrip - kBottomHeight);
  leftPanel_->setGeometry(0, kColorStrip, kLeftWidth, middle);
  channels_->setGeometry(2, 2, kLeftWidth - 4, std::max(0, middle - 4));
  channels_->BoxResize();
  plot_->setGeometry(kLeftWidth, kColorStrip, std::max(0, w - kLeftWidth), middle);
}

void TAllanChild::resizeEvent(QResizeEvent* event) {
  TMDIChild::resizeEvent(event);
  Guarded(logPrefix_ + ".FormResize", [&] { Arrange(); });
}

void TAllanChild::SetIntervalMs(int32_t ms) {
  Log(fmt::format(".SetIntervalMs {}", ms), kAllanCategory);
  if (plot_ != nullptr) plot_->SetIntervalMs(ms);
  tauCountString_.clear();
}

void TAllanChild::ShowNoConnection() {
  TSessionItem* s = GetMainSession();
  if (s != nullptr && s->OpenString == "none" && plot_ != nullptr) plot_->DrawErrorText("no connection");
}

void TAllanChild::UpdateDisplay() {
  // While a change of base 1 is pending, allan_ may still belong to the previous session, so
  // nothing is read from it until the change is handled.
  if (Base(1).ChangePending || GetMainSession() == nullptr || allan_ == nullptr) return;
  const int32_t n = allan_->GetChannelCount();
  if (n <= 0) {
    ShowNoConnection();
    return;
  }
  try {
    channels_->SetMaxChannels(n);
  } catch (const std::exception& e) {
    DebugLogException(logPrefix_ + ".UpdateDisplay Kanalanzahl failed", e);
    throw;
  }
  // The counts joined as text are the key for a redraw: 8, 3 and 1 give "8 3 1 ". With no counts
  // the key is "-", so it is never empty and a cleared tauCountString_ always differs from it.
  std::string s;
  bool counts = false;
  try {
    for (int64_t c : allan_->GetAllanTauCounts()) {
      s += fmt::format("{} ", c);
      counts = true;
    }
    QMX_STRING_RESTRICT_OFF
    if (!counts) s = "-";
    QMX_STRING_RESTRICT_ON
  } catch (const std::exception& e) {
    DebugLogException(logPrefix_ + ".UpdateDisplay TauCounts failed", e);
    throw;
  }
  if (s == tauCountString_) return;
  // Stored before drawing, so a DrawChannels that throws is not repeated at each refresh, only
  // after the counts change or the key is cleared.
  tauCountString_ = s;
  Log(".UpdateDisplay TauCountString=" + s, kAllanCategory);
  // Without counts the plot keeps what it shows; the stored "-" just stops the log line from
  // repeating.
  if (!counts) return;
  try {
    DrawChannels(n);
  } catch (const std::exception& e) {
    DebugLogException(logPrefix_ + ".UpdateDisplay DrawChannels failed", e);
    throw;
  }
}

void TAllanChild::DrawChannels(int32_t n) {
  Log(".DrawChannels", kAllanCategory);
  // Curves replace the "no connection" text.
  if (!plot_->ErrorText().empty()) plot_->DrawErrorText("");
  // The ranges of all enabled channels are collected before the first curve is drawn, because the
  // curves share one scale. A channel with its envelope on gives another range than one showing
  // its curve alone.
  plot_->BeginMinMax();
  for (int32_t i = 1; i <= n; ++i) {
    if (!channels_->GetChannelEnabled(i)) continue;
    plot_->SetMinMax(channels_->GetChannelPersist(i) ? allan_->GetAllanScaleMinMax(i)
                                                     : allan_->GetAllanActualScaleMinMax(i));
  }
  plot_->EndMinMax();
  plot_->BeginDraw();
  for (int32_t j = 1; j <= n; ++j) {
    if (!channels_->GetChannelEnabled(j)) continue;
    const std::vector<double> values = allan_->GetAllanLogValues(j);
    // A channel without values is left out completely, its envelope included.
    if (values.empty()) continue;
    if (channels_->GetChannelPersist(j))
      plot_->DrawPersist(allan_->GetAllanPersist(j),
                         j == 1 ? channels_->GetChannelLightColor(j) : channels_->GetChannelDarkColor(j));
    plot_->DrawMeasurement(values, channels_->GetChannelColor(j));
  }
  plot_->EndDraw();
  ++drawCount_;
}

// Handles the three buttons. Each changes the channel grid or the store and then clears the key,
// so the effect shows at the next refresh and not at once.
void TAllanChild::ButtonClick(QPushButton* button) {
  TSessionItem* s = GetMainSession();
  if (button == btnPersist_) {
    persistOn_ = !persistOn_;
    Log(fmt::format(".ButtonClick Persist={}", persistOn_ ? "True" : "False"), kAllanCategory);
    // One switch for the whole grid: it overwrites what was chosen per channel, also for disabled
    // channels.
    for (int32_t i = 1; i <= channels_->GetMaxChannels(); ++i) channels_->SetChannelPersist(i, persistOn_);
  } else if (button == btnClearPersist_) {
    Log(".ButtonClick ClearPersist", kAllanCategory);
    if (allan_ == nullptr || s == nullptr) return;
    for (int32_t i = 1; i <= channels_->GetMaxChannels(); ++i)
      if (channels_->GetChannelEnabled(i) && channels_->GetChannelPersist(i)) allan_->ResetAllanPersist(i);
  } else if (button == btnRestart_) {
    Log(".ButtonClick Restart", kAllanCategory);
    // This resets the session's store itself, not just the picture in this window.
    if (allan_ != nullptr && s != nullptr) allan_->ResetAllan();
  }
  tauCountString_.clear();
}

// Brings the plot, the spin boxes and the group width in line with the checked radio button.
// Besides clicks, OnFormCreate and ReadSettings call it to apply the state they have set.
void TAllanChild::ScaleClick() {
  if (rbAuto_->isChecked()) {
    Log(".ScaleClick auto", kAllanCategory);
    plot_->SetScale(stAuto);
    maxUpDown_->setEnabled(false);
    minUpDown_->setEnabled(false);
    // Cutting the group at the left edge of the first spin box hides both boxes and their labels,
    // which are its children.
    gbScale_->resize(maxUpDown_->x(), gbScale_->height());
  } else {
    Log(".ScaleClick manual", kAllanCategory);
    // The first change to manual starts from the range the plot shows now, so the picture does not
    // jump. A manual range set earlier is kept.
    if (!plot_->HasManualScale() && plot_->Scale().IsSet())
      plot_->SetManualScale(plot_->Scale().PowerMin, plot_->Scale().PowerMax);
    gbScale_->resize(scaleGroupWidth_, gbScale_->height());
    // Lets both setValue calls pass unchecked. Going from -10/-10 to -13..-11, the new top -11
    // would otherwise be refused, as it lies below the old bottom -10.
    upDownUpdating_ = true;
    if (plot_->HasManualScale()) {
      maxUpDown_->setValue(plot_->ManualMaxPower());
      minUpDown_->setValue(plot_->ManualMinPower());
    }
    // Read back from the boxes, not from the plot, because a box limits a value to its own range;
    // these are the positions a refused change returns to.
    maxPosition_ = maxUpDown_->value();
    minPosition_ = minUpDown_->value();
    upDownUpdating_ = false;
    maxUpDown_->setEnabled(true);
    minUpDown_->setEnabled(true);
    plot_->SetScale(stManual);
  }
  tauCountString_.clear();
  Arrange();
}

// Returns false to refuse a value; the caller then restores the box. The top must stay above the
// bottom: with -12..-10, a top of -11 is accepted and sets the plot to -12..-11, while a top of
// -12 is refused.
bool TAllanChild::UpDownChanging(QSpinBox* upDown, int32_t value) {
  if (upDownUpdating_) return true;
  if (upDown == maxUpDown_) {
    if (value == maxPosition_) return true;
    if (value <= minUpDown_->value()) return false;
    plot_->SetManualScale(minUpDown_->value(), value);
    maxPosition_ = value;
  } else if (upDown == minUpDown_) {
    if (value == minPosition_) return true;
    if (value >= maxUpDown_->value()) return false;
    plot_->SetManualScale(value, maxUpDown_->value());
    minPosition_ = value;
  } else {
    return true;
  }
  Log(fmt::format(".UpDownChangingEx {} .. {}", plot_->ManualMinPower(), plot_->ManualMaxPower()), kAllanCategory);
  tauCountString_.clear();
  return true;
}

void TAllanChild::UpdateCaption() {
  if (GetMainSession() == nullptr) return;
  TMDIChild::UpdateCaption();
  Log(".UpdateCaption " + FromQ(windowTitle()), kAllanCategory);
}

bool TAllanChild::IsHmvOnly() const {
  const TSessionItem* s = GetMainSession();
  return s != nullptr && ViewSessionSeam().IsCounter(*s) && ViewSessionSeam().HmvOnly(*s);
}

void TAllanChild::TakeSessionChannels() {
  TSessionItem* s = GetMainSession();
  if (s == nullptr || channels_ == nullptr) return;
  const TZT_ChannelData& from = VirtualChannels() ? s->VirtualChannels : s->Channels;
  // Starts from the grid's own data, so only colours and names are replaced and its other channel
  // settings stay.
  TZT_ChannelData d = channels_->ChannelData();
  for (int32_t ch = 1; ch <= 24; ++ch) {
    SetChannelDataColor(d, ch, GetChannelDataColor(from, ch));
    SetChannelDataName(d, ch, GetChannelDataName(from, ch));
  }
  channels_->SetChannelData(d);
}

void TAllanChild::UpdateSession(int32_t base) {
  // A change of the second base is only acknowledged; the curves come from the first session
  // alone.
  if (base == 2) {
    ClearBaseChanged(2);
    return;
  }
  TSessionItem* s = GetMainSession();
  if (Base(1).SessionReplaced) {
    ClearBaseChanged(1);
    // The old pointer belongs to the replaced session and must not be used again, so this comes
    // before anything that reads the store.
    allan_ = QmbStoreOf(s);
    if (allan_ == nullptr) {
      DebugLogError(kAllanCategory, logPrefix_ + ".UpdateSession: not a ZTSession -> close allan graphic window");
      close();
      return;
    }
  }
  if (IsHmvOnly()) {
    DebugLogError(kAllanCategory, logPrefix_ + ".UpdateSession: HMV only -> close QMB window");
    // Cleared before closing, so a refresh that still arrives returns early in UpdateDisplay.
    allan_ = nullptr;
    close();
    return;
  }
  if (s == nullptr) return;
  ShowNoConnection();
  friendlyName_ = s->FriendlyName;
  if (colorPanel_ != nullptr) FillColour(colorPanel_, s->Color);
  TakeSessionChannels();
  tauCountString_.clear();
  TMDIChild::UpdateSession(base);
}

void TAllanChild::ReadSettings(TAppSettings& settings, const std::string& prefix) {
  Log(".ReadSettings: " + prefix, kAllanCategory);
  TMDIChild::ReadSettings(settings, prefix);
  // The channel grid: the store's channel count first, then its own keys.
  if (!VirtualChannels() && allan_ != nullptr && allan_->GetChannelCount() > 0)
    channels_->SetMaxChannels(allan_->GetChannelCount());
  channels_->ReadSettings(settings, prefix + "Channel1_");
  const bool stored = settings.IndexOfName(prefix + "ScaleSet") >= 0;
  const int32_t scaleMin = settings.GetIntegerInRange(prefix + "ScaleMin", 0);
  const int32_t scaleMax = settings.GetIntegerInRange(prefix + "ScaleMax", 0);
  const int32_t scale = settings.GetIntegerInRange(prefix + "Scale", 0);
  // "ScaleSet" tells a stored range from none, so a range touching 10^0
  // survives; files without it keep the rule that 0 means "none".
  const bool set = stored ? settings.GetBool(prefix + "ScaleSet", false) : scaleMin != 0 && scaleMax != 0;
  // An empty or reversed range is ignored. This has to precede ScaleClick, which would otherwise
  // adopt the plot's current range for manual mode.
  if (set && scaleMin < scaleMax) plot_->SetManualScale(scaleMin, scaleMax);
  if (scale == 1)
    rbManual_->setChecked(true);
  else
    rbAuto_->setChecked(true);
  ScaleClick();
  // Derived from the restored grid: if one enabled channel has its envelope on, the next press of
  // On/Off switches them all off.
  persistOn_ = false;
  for (int32_t i = 1; i <= 24; ++i)
    if (channels_->GetChannelEnabled(i) && channels_->GetChannelPersist(i)) persistOn_ = true;
}

void TAllanChild::SaveSettings(TAppSettings& settings, const std::string& prefix) {
  TMDIChild::SaveSettings(settings, prefix);
  channels_->SaveSettings(settings, prefix + "Channel1_");
  // The range is stored whatever the mode, so a manual range can outlast a restart in auto.
  // Without one, both limits are written as 0 and ScaleSet as false.
  const bool set = plot_->HasManualScale();
  settings.SetInteger(prefix + "ScaleMin", set ? plot_->ManualMinPower() : 0);
  settings.SetInteger(prefix + "ScaleMax", set ? plot_->ManualMaxPower() : 0);
  settings.SetBool(prefix + "ScaleSet", set);
  settings.SetInteger(prefix + "Scale", plot_->ScaleType() == stManual ? 1 : 0);
}

}  // namespace qmx
