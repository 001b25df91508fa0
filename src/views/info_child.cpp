/*
 * Builds a narrow tool window of stacked panels that shows a session's mode, interval, scrambler,
 * log files and Allan controls, and sends the user's choices on as commands. A choice goes through
 * Run to the command interface and turns the panel's title red; the matching Set method, called
 * with the value in force, selects it and restores the title colour. If no command is taken, the
 * control returns to the last value stored. Panels that do not suit the session's kind are
 * dropped, and ReArrangePanels then stacks the rest and sets the window height, so a change of
 * visibility or panel height must be followed by it.
 */
#include "views/info_child.h"

#include <QAction>
#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QRadioButton>
#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "base/debug_conf.h"
#include "base/messages.h"
#include "base/settings_store.h"
#include "sessions/hmv_data.h"
#include "sessions/qmb_data.h"
#include "sessions/session_item.h"
#include "views/mdi_child.h"
#include "views/message_child.h"
#include "views/session_seam.h"
#include "widgets/colors.h"
#include "widgets/guarded.h"
#include "widgets/screens.h"
#include "widgets/text.h"
#include "widgets/window_fit.h"
#include "widgets/window_place.h"

namespace qmx {

// The point from which DefaultPlace measures its columns, and which selects the screen. It stays
// at 0,0 until set from elsewhere.
QPoint InfoChildOrigin;

namespace {

constexpr int kClientWidth = 165;
constexpr int kGap = 3;
constexpr int kTitleTop = 1;
constexpr int kContentTop = 17;
constexpr int kButtonHeight = 23;
constexpr int32_t kInactiveCaption = 0xDBCDBF;
constexpr int32_t kSkyBlue = 0xF0CAA6;
constexpr int32_t kSyncRequested = 0x99FFFF;
constexpr int32_t kModeCount = 8;
constexpr int32_t kRateCount = 14;
// The values sent as the scrambler command, by button position. The state given to
// SetScramblerIndex counts positions instead: a click on "Trim" sends 15, while state 2 checks
// that same button.
constexpr std::array<int32_t, 3> kScramblerTags = {0, 14, 15};
// The panels whose "Show in Info Box" entries exist.
constexpr std::array<int32_t, 3> kShowablePanels = {kInfoPanelScrambler, kInfoPanelLogging, kInfoPanelAllan};

const char* const kModeItems[kModeCount] = {"Phase",            "Phase Average",   "Frequency", "Frequency Avg.",
                                            "Phase Difference", "Phase Avg Diff.", "Raw Data",  "Raw Data Avg."};
// Indexed by the absolute interval index. The combo box may start further down this table, so its
// row numbers differ from these by rateOffset_.
const char* const kRateItems[kRateCount] = {"  1ms", "  2ms", "  5ms", " 10ms", " 20ms", " 50ms", "100ms",
                                            "200ms", "500ms", "   1s", "   2s", "   5s", "  10s", "  20s"};

void Fill(QWidget* w, int32_t colour) {
  QPalette p = w->palette();
  p.setColor(QPalette::Window, ToQColor(colour));
  p.setColor(QPalette::Button, ToQColor(colour));
  w->setPalette(p);
  // Child widgets do not paint their own background by default, so without this the palette colour
  // would not show on the panels.
  w->setAutoFillBackground(true);
}

void SetTextColour(QWidget* w, const QColor& colour) {
  QPalette p = w->palette();
  p.setColor(QPalette::WindowText, colour);
  w->setPalette(p);
}

QFont SmallFont(bool bold, int pixels) {
  QFont f(QStringLiteral("Tahoma"));
  f.setPixelSize(pixels);
  f.setBold(bold);
  return f;
}

}  // namespace

// Session and commands are kept as plain pointers and are not deleted here. Both may be null:
// without a session the index is -1 and all 14 intervals are offered, and without commands every
// choice is undone by its handler.
TInfoChild::TInfoChild(TSessionItem* session, TInfoCommands* commands, QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint), session_(session),
      commands_(commands) {
  setObjectName(ToQ(fmt::format("InfoChild_{}", SessionIndex())));
  // A title bar without minimise and maximise buttons: window managers
  // (openbox) keep those buttons on a tool window whatever its hints say,
  // but give a toolbar window neither; it stays movable. See showEvent.
  setAttribute(Qt::WA_X11NetWmWindowTypeToolBar);
  setFont(SmallFont(false, 11));
  setFixedWidth(kClientWidth);

  QFrame* mode = MakePanel(kInfoPanelMode, QStringLiteral("Mode"), 42);
  comboMode_ = new QComboBox(mode);
  comboMode_->setObjectName(QStringLiteral("ComboMode"));
  comboMode_->setFont(SmallFont(true, 12));
  comboMode_->setMaxVisibleItems(8);
  for (const char* item : kModeItems) comboMode_->addItem(QString::fromLatin1(item));
  // Nothing is selected until SetMode reports a value, so the box does not pretend to know the
  // mode.
  comboMode_->setCurrentIndex(-1);
  comboMode_->setGeometry(4, kContentTop, 151, 22);
  // The activated signal comes only from a user's choice, not from setCurrentIndex, so showing a
  // reported value does not send a command back.
  connect(comboMode_, &QComboBox::activated, this,
          [this](int item) { Guarded("TInfoChild.ComboModeChange", [&] { ChooseMode(item); }); });

  QFrame* rate = MakePanel(kInfoPanelRate, QStringLiteral("Interval"), 42);
  comboRate_ = new QComboBox(rate);
  comboRate_->setObjectName(QStringLiteral("ComboRate"));
  comboRate_->setFont(SmallFont(true, 12));
  comboRate_->setMaxVisibleItems(14);
  // The items cover the session's interval range only.
  rateOffset_ = session_ != nullptr ? std::clamp(session_->IntervalIndexMin, 0, kRateCount - 1) : 0;
  // The lower bound is rateOffset_, so a maximum below the minimum still leaves one item. A range
  // of 3 to 9 gives seven items, " 10ms" to "   1s", and row 0 then stands for index 3.
  rateMax_ = session_ != nullptr ? std::clamp(session_->IntervalIndexMax, rateOffset_, kRateCount - 1) : 13;
  for (int32_t i = rateOffset_; i <= rateMax_; ++i) comboRate_->addItem(QString::fromLatin1(kRateItems[i]));
  comboRate_->setCurrentIndex(-1);
  comboRate_->setGeometry(4, kContentTop, 151, 22);
  connect(comboRate_, &QComboBox::activated, this,
          [this](int item) { Guarded("TInfoChild.ComboRateChange", [&] { ChooseRate(item); }); });

  QFrame* scr = MakePanel(kInfoPanelScrambler, QStringLiteral("Scrambler"), 42);
  auto* strip = new QFrame(scr);
  strip->setGeometry(4, kContentTop, 151, 22);
  Fill(strip, kSkyBlue);
  const char* names[] = {"Off", "Auto", "Trim"};
  for (size_t i = 0; i < 3; ++i) {
    auto* rb = new QRadioButton(QString::fromLatin1(names[i]), strip);
    rb->setObjectName(QStringLiteral("rbScrambler%1").arg(QString::fromLatin1(names[i])));
    rb->setGeometry(4 + int(i) * 50, 2, 48, 18);
    // Copied for the lambda, which runs long after the loop has ended.
    const int32_t tag = kScramblerTags[i];
    connect(rb, &QRadioButton::clicked, this,
            [this, tag] { Guarded("TInfoChild.ScramblerClick", [&] { ChooseScrambler(tag); }); });
    scrambler_[i] = rb;
  }

  QFrame* logging = MakePanel(kInfoPanelLogging, QStringLiteral("Log Files"), 42);
  subPanelLogging_ = new QFrame(logging);
  subPanelLogging_->setObjectName(QStringLiteral("SubPanelLogging"));
  subPanelLogging_->setGeometry(4, kContentTop, 140, 4);
  Fill(subPanelLogging_, kSkyBlue);
  labelNoLogs_ = new QLabel(QStringLiteral("none defined"), logging);
  labelNoLogs_->setObjectName(QStringLiteral("LabelNoLogs"));
  labelNoLogs_->setFont(SmallFont(true, 11));
  labelNoLogs_->setGeometry(8, kContentTop, 140, 16);

  QFrame* allan = MakePanel(kInfoPanelAllan, QStringLiteral("Allan Deviation"), 44);
  btnAllanRestart_ = new QPushButton(QStringLiteral("Restart"), allan);
  btnAllanRestart_->setObjectName(QStringLiteral("btnAllanRestart"));
  btnAllanRestart_->setToolTip(QStringLiteral("Restart Allan Calculation"));
  btnAllanRestart_->setGeometry(4, kContentTop, 74, kButtonHeight);
  btnAllanClear_ = new QPushButton(QStringLiteral("Clear"), allan);
  btnAllanClear_->setObjectName(QStringLiteral("btnAllanClearPersist"));
  btnAllanClear_->setToolTip(QStringLiteral("Clear Min-/Max"));
  btnAllanClear_->setGeometry(81, kContentTop, 74, kButtonHeight);
  connect(btnAllanRestart_, &QPushButton::clicked, this, [this] {
    Guarded("TInfoChild.btnAllanRestart", [&] { Run(TInfoCommand::AllanRestart, 0); });
  });
  connect(btnAllanClear_, &QPushButton::clicked, this, [this] {
    Guarded("TInfoChild.btnAllanClearPersist", [&] { Run(TInfoCommand::AllanClearPersist, 0); });
  });

  syncEnable_ = new QPushButton(QStringLiteral("Sync Enable"), this);
  syncEnable_->setObjectName(QStringLiteral("SyncEnableBox"));
  syncEnable_->setCheckable(true);
  syncEnable_->setAutoFillBackground(true);
  connect(syncEnable_, &QPushButton::toggled, this,
          [this](bool on) { Guarded("TInfoChild.SyncEnableBoxChange", [&] { SyncEnableChanged(on); }); });
  btnReCenter_ = new QPushButton(QStringLiteral("Diff Reset"), this);
  btnReCenter_->setObjectName(QStringLiteral("btnReCenter"));
  connect(btnReCenter_, &QPushButton::clicked, this,
          [this] { Guarded("TInfoChild.btnReCenter", [&] { Run(TInfoCommand::ReCenter, 0); }); });
  btnShow_ = new QPushButton(QStringLiteral("Show all"), this);
  btnShow_->setObjectName(QStringLiteral("btnShow"));
  connect(btnShow_, &QPushButton::clicked, this,
          [this] { Guarded("TInfoChild.btnShowClick", [&] { ShowAllClicked(); }); });

  panelStatus_ = new QFrame(this);
  panelStatus_->setObjectName(QStringLiteral("PanelStatus"));
  // Each status line may wrap once: the texts are longer than the window is wide.
  panelStatus_->setFixedHeight(58);
  labelStatus_ = new QLabel(QStringLiteral("Sync: -  Lost: -  User: -"), panelStatus_);
  labelStatus_->setObjectName(QStringLiteral("LabelStatus"));
  labelStatus_->setFont(SmallFont(false, 10));
  labelStatus_->setWordWrap(true);
  labelStatus_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  labelStatus_->setGeometry(4, 2, kClientWidth - 8, 27);
  labelStatus2_ = new QLabel(QStringLiteral("QMB: - HMV: - WIO: -"), panelStatus_);
  labelStatus2_->setObjectName(QStringLiteral("LabelStatus2"));
  labelStatus2_->setFont(SmallFont(false, 10));
  labelStatus2_->setWordWrap(true);
  labelStatus2_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  labelStatus2_->setGeometry(4, 30, kClientWidth - 8, 27);
  // Only counter sessions get the status lines. ReArrangePanels tests the hidden flag set here, so
  // other windows leave no gap for them.
  panelStatus_->setVisible(session_ != nullptr && ViewSessionSeam().IsCounterSession(*session_));

  // From here on ReArrangePanels may run: it uses the buttons and the status panel without null
  // checks, so all of them must exist first.
  built_ = true;
  // An empty list shows "none defined" and does the first layout. UpdateSession returns at once
  // without a session, so this call is then the only one that sizes the window.
  BuildLogCheckBoxes({});
  UpdateSession();
}

TInfoChild::~TInfoChild() {
  // The menu entry given to SetMenuItem is removed together with the window. Deleting a null
  // pointer does nothing, so a window without an entry needs no test.
  Guarded("TInfoChild.FormDestroy", [&] { delete menuItem_.data(); });
}

int32_t TInfoChild::SessionIndex() const { return session_ != nullptr ? session_->Index : -1; }

void TInfoChild::Log(const std::string& text) const {
  DebugLog(dcInfoChild, fmt::format("TInfoChild[{}].{}", SessionIndex(), text));
}

void TInfoChild::LogError(const std::string& text) const {
  DebugLogError(dcInfoChild, fmt::format("TInfoChild[{}].{}", SessionIndex(), text));
}

// Registers the panel and its title label under the id, which also picks the object name. The id
// must therefore lie within the name table, 0 to 6; its entries 0 and 5 are blank.
QFrame* TInfoChild::MakePanel(int32_t id, const QString& title, int height) {
  auto* panel = new QFrame(this);
  panel->setProperty("Tag", id);
  panel->setFixedHeight(height);
  Fill(panel, kInactiveCaption);
  auto* label = new QLabel(title, panel);
  label->setFont(SmallFont(false, 11));
  label->setGeometry(4, kTitleTop, 150, 15);
  SetTextColour(label, ToQColor(clHighlightText));
  panels_[size_t(id)] = panel;
  titles_[size_t(id)] = label;
  const char* names[] = {"", "PanelMode", "PanelRate", "PanelScrambler", "PanelLogging", "", "PanelAllan"};
  panel->setObjectName(QString::fromLatin1(names[id]));
  return panel;
}

// Gives null both for an id outside 1 to 6 and for a panel that was never made or has been
// dropped, so callers need only one test.
QFrame* TInfoChild::Panel(int32_t id) const { return id >= 1 && id <= 6 ? panels_[size_t(id)] : nullptr; }

// Titles are not cleared when a panel is dropped, as the label lives on inside the hidden panel.
// SetScramblerIndex relies on this when it sets the title text without a null check.
QLabel* TInfoChild::PanelTitle(int32_t id) const { return id >= 1 && id <= 6 ? titles_[size_t(id)] : nullptr; }

QRadioButton* TInfoChild::ScramblerButton(int32_t tag) const {
  for (size_t i = 0; i < 3; ++i)
    if (kScramblerTags[i] == tag) return scrambler_[i];
  return nullptr;
}

bool TInfoChild::PanelExists(int32_t id) const { return Panel(id) != nullptr; }

// Uses isHidden rather than isVisible: it tells whether the panel itself was hidden, so the answer
// is also right while the whole window is not on screen.
bool TInfoChild::PanelVisible(int32_t id) const { return PanelExists(id) && !Panel(id)->isHidden(); }

void TInfoChild::SetMenuItem(QAction* item) {
  menuItem_ = item;
  if (menuItem_) menuItem_->setText(windowTitle());
}

// Brings title, menu text, background colour and the set of panels in line with the session. To be
// called again when the session's name or colour changes; a failure is logged and passed on to the
// caller.
void TInfoChild::UpdateSession() {
  try {
    if (session_ == nullptr) return;
    const char letter = SessionLetter(session_->Index);
    const std::string caption = session_->FriendlyName.empty()
                                    ? fmt::format("Info[{}]", letter)
                                    : fmt::format("Info[{}: {}]", letter, session_->FriendlyName);
    setWindowTitle(ToQ(caption));
    if (menuItem_) menuItem_->setText(ToQ(caption));
    Fill(this, session_->Color);
    AdjustToSessionKind();
  } catch (...) {
    DebugLogError(dcInfoChild, "TInfoChild.UpdateSession failed");
    throw;
  }
}

// Reduces the window to the panels its session kind can use and lays it out again. Repeated calls
// are harmless, since dropping an entry that is already null does nothing.
void TInfoChild::AdjustToSessionKind() {
  panelCount_ = 6;
  auto drop = [this](int32_t id) {
    if (QFrame* p = panels_[size_t(id)]) p->hide();
    // Clearing the entry makes the drop lasting: PanelExists is false from then on, and
    // ReadSettings and ShowPanel cannot bring the panel back.
    panels_[size_t(id)] = nullptr;
  };
  const bool sensor = session_ != nullptr && ViewSessionSeam().IsSensorSession(*session_);
  const bool hmvOnly = !sensor && session_ != nullptr && ViewSessionSeam().HmvOnly(*session_);
  if (sensor || hmvOnly) {
    drop(kInfoPanelMode);
    drop(kInfoPanelScrambler);
    if (hmvOnly) drop(kInfoPanelRate);
    syncEnable_->hide();
    btnReCenter_->hide();
    btnShow_->hide();
    panelCount_ = sensor ? 2 : 1;
  } else {
    panelCount_ = 5;
  }
  ReArrangePanels();
}

// Stacks the shown panels in id order with 3 pixels between them, then the buttons and the status
// lines, and fixes the height. With all five panels and no logs the heights are 42, 42, 42, 44 and
// 44, so the last ends at 229; the buttons start at 235, the status panel at 287, and the window
// becomes 348 high.
void TInfoChild::ReArrangePanels() {
  if (!built_ || panels_[kInfoPanelLogging] == nullptr) return;
  Guarded(fmt::format("TInfoChild[{}].ReArrangePanels", SessionIndex()), [&] {
    int top = kGap;
    int bottom = 0;
    int visible = 0;
    for (int32_t id = 1; id <= 6; ++id) {
      QFrame* p = panels_[size_t(id)];
      if (p == nullptr || p->isHidden()) continue;
      p->setGeometry(kGap, top, kClientWidth - 2 * kGap, p->height());
      bottom = top + p->height();
      top += p->height() + kGap;
      ++visible;
    }
    bottom += kGap;
    // Show stands for all three buttons, which AdjustToSessionKind hides together.
    if (!btnShow_->isHidden()) {
      bottom += kGap;
      syncEnable_->setGeometry(kGap, bottom, 78, kButtonHeight);
      btnReCenter_->setGeometry(kClientWidth - kGap - 78, bottom, 78, kButtonHeight);
      bottom += kButtonHeight + kGap;
      btnShow_->setGeometry(kGap, bottom, kClientWidth - 2 * kGap, kButtonHeight);
      bottom += kButtonHeight + kGap;
    }
    if (!panelStatus_->isHidden()) {
      panelStatus_->setGeometry(0, bottom, kClientWidth, panelStatus_->height());
      bottom += panelStatus_->height() + kGap;
    }
    setFixedHeight(bottom);
    if (!btnShow_->isHidden()) {
      // Tag 0 means at least one panel is hidden and the next click shows all; ShowAllClicked
      // reads it. With five panels and four visible the button says "Show all".
      showTag_ = panelCount_ > visible ? 0 : 1;
      btnShow_->setText(showTag_ == 0 ? QStringLiteral("Show all") : QStringLiteral("Show less"));
    }
  });
}

// Replaces the check boxes by one for each slot that has a value, two to a row. An empty slot gets
// no box but keeps its number: true, none, false gives a checked "Log 1" and an unchecked "Log 3"
// beside it.
void TInfoChild::BuildLogCheckBoxes(const std::vector<std::optional<bool>>& logSlots) {
  // Deleted at once rather than later, so that LogBoxes finds only the new ones. The loop runs
  // over a copied list, which the deletions do not disturb.
  for (QCheckBox* box : LogBoxes()) delete box;
  QFrame* panel = panels_[kInfoPanelLogging];
  if (panel == nullptr) return;
  if (logSlots.empty()) {
    labelNoLogs_->show();
    subPanelLogging_->hide();
    panel->setFixedHeight(labelNoLogs_->y() + labelNoLogs_->height() + 11);
    ReArrangePanels();
    return;
  }
  labelNoLogs_->hide();
  subPanelLogging_->show();
  int top = 4;
  int left = 4;
  const int w = (subPanelLogging_->width() - 8) / 2;
  int h = 0;
  for (size_t i = 0; i < logSlots.size(); ++i) {
    if (!logSlots[i]) continue;
    auto* box = new QCheckBox(QStringLiteral("Log %1").arg(i + 1), subPanelLogging_);
    box->setProperty("Tag", int(i));
    box->setFont(SmallFont(false, 11));
    h = box->sizeHint().height();
    box->setGeometry(left, top, w, h);
    box->setChecked(*logSlots[i]);
    // A child made after its parent is already on screen stays hidden until shown explicitly.
    box->show();
    // The command carries the slot counted from zero, so "Log 3" sends 2.
    const auto slot = int32_t(i);
    connect(box, &QCheckBox::clicked, this,
            [this, slot] { Guarded("TInfoChild.LogClick", [&] { LogClicked(slot); }); });
    if (left == 4) {
      left = w;
    } else {
      left = 4;
      top += h + 4;
    }
  }
  // An odd number of boxes leaves the last row half filled; its height still has to be added.
  // Three boxes 17 high end at 46, which makes the panel 17 + 46 + 5 = 68 high.
  if (left != 4) top += h + 4;
  subPanelLogging_->setFixedHeight(top);
  // A top still at 4 means that no slot had a value; the panel then shrinks to nothing.
  panel->setFixedHeight(top == 4 ? 0 : subPanelLogging_->y() + top + 5);
  ReArrangePanels();
}

std::vector<QCheckBox*> TInfoChild::LogBoxes() const {
  const QList<QCheckBox*> boxes = subPanelLogging_->findChildren<QCheckBox*>(QString(), Qt::FindDirectChildrenOnly);
  return {boxes.begin(), boxes.end()};
}

// Works out a client-area position for a window without a stored place. It reads the windows
// visible at that moment, so the result depends on the order in which windows are opened.
QPoint TInfoChild::DefaultPlace() {
  // Placed at the height its panels give it.
  AdjustToSessionKind();
  // Columns leftward from the main bar's right edge, each filled from the
  // origin down; clear of the main bar, and of the message list where the
  // info windows keep in sight without it.
  // Info windows are compared by their client areas with one frame, so that
  // a frame guessed before showing matches those drawn since.
  // The frame the window manager drew around another window where it did.
  QMargins m = FrameMargins(*this);
  // Another info window is the best model for the frame and ends the search; a main window serves
  // until one is found. Windows whose frame equals their client area tell nothing and are passed
  // over.
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w != this && w->isVisible() && w->frameGeometry() != w->geometry() &&
        (qobject_cast<TInfoChild*>(w) != nullptr || qobject_cast<QMainWindow*>(w) != nullptr)) {
      m = FrameMargins(*w);
      if (qobject_cast<TInfoChild*>(w) != nullptr) break;
    }
  TInfoPlaceRoom room;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w == this || !w->isVisible()) continue;
    if (qobject_cast<TInfoChild*>(w) != nullptr)
      room.Infos.push_back(w->geometry().marginsAdded(m));
    else if (qobject_cast<QMainWindow*>(w) != nullptr)
      room.Kept.push_back(OuterBounds(*w));
    else if (qobject_cast<TMessageChild*>(w) != nullptr)
      room.Avoid.push_back(OuterBounds(*w));
    else if (qobject_cast<TMDIChild*>(w) != nullptr)
      room.Corners.push_back(OuterBounds(*w).topLeft());
  }
  // The screen of the main bar, where the origin lies.
  room.Area = QRect(0, 0, 1920, 1080);
  // A screens_ object, where set, takes precedence over Qt's own screens. The fixed area above
  // remains only if Qt reports no screen at all.
  if (screens_) {
    room.Area = screens_->AreaAt(InfoChildOrigin);
  } else {
    const QScreen* screen = QGuiApplication::screenAt(InfoChildOrigin);
    if (screen == nullptr) screen = QGuiApplication::primaryScreen();
    if (screen != nullptr) room.Area = screen->availableGeometry();
  }
  room.TitleHeight = m.top();
  room.ColumnRight = InfoChildOrigin.x() + m.right() - 1;
  // The outer frame begins above the origin so that the client area starts level with it: origin y
  // 100 and a top margin of 24 give 76.
  room.Top = InfoChildOrigin.y() - m.top();
  const QSize outer = size() + QSize(m.left() + m.right(), m.top() + m.bottom());
  // The place found is the corner of the outer frame; adding the margins turns it into the client
  // corner that PlaceClient expects.
  return InfoWindowPlace(room, outer) + QPoint(m.left(), m.top());
}

void TInfoChild::ReadSettings(TAppSettings& settings, const std::string& prefix) {
  // Both coordinates must be stored to skip the search. If one is missing, the default place is
  // worked out but supplies only the missing one.
  const bool stored = settings.IndexOfName(prefix + "Left") >= 0 && settings.IndexOfName(prefix + "Top") >= 0;
  const QPoint place = stored ? QPoint() : DefaultPlace();
  const int32_t left = settings.GetIntegerInRange(prefix + "Left", place.x());
  const int32_t top = settings.GetIntegerInRange(prefix + "Top", place.y());
  PlaceClient(*this, QPoint(left, top));
  for (int32_t id = 1; id <= 6; ++id)
    if (QFrame* p = panels_[size_t(id)]) p->setVisible(settings.GetBool(fmt::format("{}Panel_{}", prefix, id), true));
  // Lays the window out again now that the panels' visibility has changed.
  AdjustToSessionKind();
}

void TInfoChild::SaveSettings(TAppSettings& settings, const std::string& prefix) const {
  // The client corner is stored, not the frame corner, to match PlaceClient when it is read back;
  // otherwise the window would shift by its frame each time.
  settings.SetInteger(prefix + "Left", geometry().left());
  settings.SetInteger(prefix + "Top", geometry().top());
  for (int32_t id = 1; id <= 6; ++id) settings.SetBool(fmt::format("{}Panel_{}", prefix, id), PanelVisible(id));
}

// Red marks a value that was requested but not yet reported back; the normal colour marks a
// reported one.
void TInfoChild::SetTitleColour(int32_t id, bool requested) {
  if (QLabel* t = PanelTitle(id)) SetTextColour(t, requested ? ToQColor(clRed) : ToQColor(clHighlightText));
}

// Shows a reported mode and ends a pending request. An unknown value is only logged, leaving the
// selection, mode_ and the title colour as they were.
void TInfoChild::SetMode(int32_t mode) {
  Log(fmt::format("SetMode: {:02X}", mode & 0xFF));
  if (mode < 0 || mode >= kModeCount) {
    Log(fmt::format("SetMode: mode {} unknown", mode));
    return;
  }
  updating_ = true;
  mode_ = mode;
  comboMode_->setCurrentIndex(mode);
  SetTitleColour(kInfoPanelMode, false);
  updating_ = false;
}

// Takes the absolute interval index and converts it to a row: with an offset of 3, index 5 selects
// row 2, " 50ms". An index outside the offered range is logged and changes nothing.
void TInfoChild::SetRateIndex(int32_t index) {
  Log(fmt::format("SetRateIndex: {}", index));
  if (index < rateOffset_ || index > rateMax_) {
    Log(fmt::format("SetRateIndex: index {} outside {}..{}", index, rateOffset_, rateMax_));
    return;
  }
  updating_ = true;
  rateItem_ = index - rateOffset_;
  comboRate_->setCurrentIndex(rateItem_);
  SetTitleColour(kInfoPanelRate, false);
  updating_ = false;
}

// States 0 to 2 check the button at that position. State 3 means in use: the title says so, the
// buttons are disabled, and the one checked before stays checked.
void TInfoChild::SetScramblerIndex(int32_t value) {
  Log(fmt::format("SetScramblerIndex: {}", value));
  if (value < 0 || value > 3) {
    Log(fmt::format("SetScramblerIndex: value {} unknown", value));
    return;
  }
  updating_ = true;
  scrambler_State_ = value;
  QLabel* title = PanelTitle(kInfoPanelScrambler);
  title->setText(value == 3 ? QStringLiteral("Scrambler (in use)") : QStringLiteral("Scrambler"));
  if (value <= 2) scrambler_[size_t(value)]->setChecked(true);
  for (QRadioButton* rb : scrambler_) rb->setEnabled(value != 3);
  SetTitleColour(kInfoPanelScrambler, false);
  updating_ = false;
}

void TInfoChild::SetReSync() {
  Log("SetReSync");
  // An empty palette removes the request colour that SyncEnableChanged put on the button.
  syncEnable_->setPalette(QPalette());
}

// False means that no command was taken, including when there is no command interface. The Choose
// methods then put the old value back.
bool TInfoChild::Run(TInfoCommand command, int32_t value) {
  if (commands_ == nullptr) return false;
  return commands_->RunInfoCommand(SessionIndex(), command, value);
}

void TInfoChild::ChooseMode(int item) {
  if (updating_) return;
  Log(fmt::format("ComboModeChange {}", item));
  if (item >= 0 && item < kModeCount && Run(TInfoCommand::Mode, item)) {
    SetTitleColour(kInfoPanelMode, true);
    return;
  }
  // No command for this choice: the device's mode is shown again.
  LogError(fmt::format("ComboModeChange: no command for mode {}", item));
  updating_ = true;
  comboMode_->setCurrentIndex(mode_);
  updating_ = false;
}

void TInfoChild::ChooseRate(int item) {
  if (updating_) return;
  // The row must be shifted to the absolute index before it is checked and sent, as the list may
  // not begin at 1ms.
  const int32_t index = item + rateOffset_;
  Log(fmt::format("ComboRateChange {}", index));
  if (item >= 0 && index <= rateMax_ && Run(TInfoCommand::Rate, index)) {
    SetTitleColour(kInfoPanelRate, true);
    return;
  }
  LogError(fmt::format("ComboRateChange: no command for interval {}", index));
  updating_ = true;
  comboRate_->setCurrentIndex(rateItem_);
  updating_ = false;
}

// Sends the button's tag, not its position. Qt has already checked the clicked button by now, so a
// refused command has to undo that.
void TInfoChild::ChooseScrambler(int32_t tag) {
  if (updating_) return;
  Log(fmt::format("ScramblerClick {}", tag));
  if (Run(TInfoCommand::Scrambler, tag)) {
    SetTitleColour(kInfoPanelScrambler, true);
    return;
  }
  LogError(fmt::format("ScramblerClick: no command for {}", tag));
  updating_ = true;
  if (scrambler_State_ >= 0 && scrambler_State_ <= 2) {
    scrambler_[size_t(scrambler_State_)]->setChecked(true);
  } else {
    for (QRadioButton* rb : scrambler_) {
      // An auto-exclusive group does not let its checked button be unchecked, so exclusivity is
      // lifted for a moment. This clears the group when the stored state matches no button, such
      // as 3.
      rb->setAutoExclusive(false);
      rb->setChecked(false);
      rb->setAutoExclusive(true);
    }
  }
  updating_ = false;
}

// Only switching on sends a command; switching off is just logged. The colour is set before the
// command runs, so a SetReSync called during it can still clear the colour.
void TInfoChild::SyncEnableChanged(bool checked) {
  Log(fmt::format("SyncEnableBoxChange {}", BoolText(checked)));
  if (!checked) return;
  QPalette p = syncEnable_->palette();
  p.setColor(QPalette::Button, ToQColor(kSyncRequested));
  syncEnable_->setPalette(p);
  Run(TInfoCommand::SyncEnable, 1);
}

void TInfoChild::ShowAllClicked() {
  // Taken once before the loop, because each ShowPanel lays out the window again and may change
  // showTag_ halfway through.
  const bool showAll = showTag_ == 0;
  Log(showAll ? "btnShowClick all" : "btnShowClick less");
  for (const int32_t id : kShowablePanels) {
    // Panels already in the wanted state must be skipped: the command toggles, so sending it for
    // them would turn them the wrong way.
    if (!PanelExists(id) || PanelVisible(id) == showAll) continue;
    // The application toggles its menu entry and calls ShowPanel.
    if (!Run(TInfoCommand::ShowPanel, id)) ShowPanel(id, showAll);
  }
}

// Sets the visibility of one panel and closes or opens the gap. An id without a panel is logged
// and otherwise ignored.
void TInfoChild::ShowPanel(int32_t id, bool visible) {
  Log(fmt::format("ShowPanel Id={}, Value={}", id, BoolText(visible)));
  if (!PanelExists(id)) return;
  Panel(id)->setVisible(visible);
  ReArrangePanels();
}

void TInfoChild::LogClicked(int32_t slot) {
  Log(fmt::format("LogClick {}", slot));
  Run(TInfoCommand::ToggleLog, slot);
}

// Refreshes both status lines, for counters only. Either data store may be null; its counts are
// then taken as 0.
void TInfoChild::UpdateStatus() {
  TViewSessionSeam& seam = ViewSessionSeam();
  if (session_ == nullptr || !seam.IsCounterSession(*session_) || !seam.IsCounter(*session_)) return;
  const std::string seconds = seam.LastSecondsText(*session_);
  const uint8_t user = seam.DeviceUserId(*session_);
  TQMB_DataManagement* qmbStore = seam.QmbStore(*session_);
  THMV_DataManagement* hmvStore = seam.HmvStore(*session_);
  const int32_t lost = qmbStore != nullptr ? qmbStore->GetLostCount() : 0;
  // A user id of 255 and an empty seconds text are shown as "-", while a lost count of 0 is shown
  // as a number.
  labelStatus_->setText(ToQ(fmt::format("Sync: {}  Lost: {}  User: {}", seconds.empty() ? "-" : seconds, lost,
                                        user == 255 ? std::string("-") : std::to_string(user))));
  auto count = [](const char* name, int32_t n) {
    // Zero appears as a dash: 4 QMB channels, no HMV and 2 cards read "QMB: 4   HMV: -   WIO: 2".
    return n > 0 ? fmt::format("{}: {}", name, n) : fmt::format("{}: -", name);
  };
  const int32_t qmb = qmbStore != nullptr ? qmbStore->GetChannelCount() : 0;
  const int32_t hmv = hmvStore != nullptr ? hmvStore->GetChannelCount() : 0;
  labelStatus2_->setText(ToQ(count("QMB", qmb) + "   " + count("HMV", hmv) + "   " + count("WIO", seam.WioCardCount(*session_))));
}

void TInfoChild::CloseForGood() {
  // Set before close(), because closeEvent runs within that call and looks at the flag.
  closing_ = true;
  close();
}

void TInfoChild::showEvent(QShowEvent* e) {
  // Qt passes the window type on only to a native window that exists when
  // the attribute is set: set it again on each new one, before it is mapped.
  if (windowHandle() != nullptr && typedWindow_ != windowHandle()) {
    // Remembered so that the switch below is done once for each native window and not at every
    // show.
    typedWindow_ = windowHandle();
    // Qt ignores setting an attribute that is already on, so it has to go off first for the window
    // type to be passed on again.
    setAttribute(Qt::WA_X11NetWmWindowTypeToolBar, false);
    setAttribute(Qt::WA_X11NetWmWindowTypeToolBar, true);
  }
  QWidget::showEvent(e);
}

void TInfoChild::closeEvent(QCloseEvent* e) {
  // A close request of the user (from the window system) is refused: the
  // window stays open. The application's own closes (quit) pass.
  if (!closing_ && e->spontaneous()) {
    Log("FormCloseQuery refused");
    e->ignore();
    return;
  }
  QWidget::closeEvent(e);
}

}  // namespace qmx
