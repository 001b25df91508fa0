/*
 * Runs the modal dialog that edits the debug root folder, the application debug switch and a set
 * of check boxes per source. The constructor fills the folder and the main switch from the
 * settings; UpdateSourceGroups then builds one group box per source, and later lookups find the
 * groups and boxes again by object name. There is no Qt layout at dialog level, so LayoutParts
 * places the parts by hand after each resize or rebuild. Ok stores just the folder and the main
 * switch; the per-source states stay in the boxes, to be read through the getters once Execute
 * returns.
 */
#include "dialogs/debug_selection.h"

#include <QApplication>
#include <QCheckBox>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QStyle>
#include <algorithm>

#include "base/debug_conf.h"
#include "base/file_system.h"
#include "base/messages.h"
#include "base/qmx_settings.h"
#include "sessions/session_item.h"
#include "sessions/zt_session.h"
#include "widgets/colors.h"
#include "widgets/guarded.h"
#include "widgets/text.h"
#include "widgets/window_fit.h"

namespace qmx {

namespace {

// Name is appended to the source's prefix to form the object name of the check box. X is in
// pixels, while Row counts steps of kBoxHeight below kFirstRow. The order of the table matters:
// the getters address it by number 1..5, the array of values in UpdateSourceGroups follows it, and
// sensors show its first three entries.
struct TBoxTemplate {
  const char* Name;
  const char* Caption;
  int X;
  int Row;
};

// Template boxes 1..5.
constexpr TBoxTemplate kBoxes[5] = {
    {"cbSourceDebug", "Source Debug File", 8, 0}, {"cbReports", "HEX Reports", 150, 0},
    {"cbLowLevel", "Low Level", 262, 0},         {"cbTestDataBin", "Test Data Binary", 8, 1},
    {"cbTestDataReport", "Test Data Reports", 150, 1},
};
// Pixels inside a group: the strip covers 20 to 26, so the first row of boxes at 28 stays clear of
// it.
constexpr int kStripTop = 20;
constexpr int kStripHeight = 6;
constexpr int kFirstRow = 28;
constexpr int kMinWidth = 341;

// The prefix is exactly two characters, the letter and an underscore. LayoutParts relies on that
// length when it cuts the prefix off a group's object name.
std::string Prefix(int32_t index) { return std::string(1, SourceLetter(index)) + "_"; }

}  // namespace

// The test data switches exist just for ZT sessions; for other sessions they keep their default of
// false. Both are read from one snapshot, so they belong to the same state.
TDebugSourceInfo DebugSourceInfo(TSessionItem& session) {
  TDebugSourceInfo info;
  info.Index = session.Index;
  info.FriendlyName = session.FriendlyName;
  info.Color = session.Color;
  info.Sensor = session.SessionType > 0;
  info.SourceDebug = session.DebugLogOn;
  info.Reports = session.DebugReport;
  info.LowLevel = session.DebugLowLevel;
  if (dynamic_cast<TZTSessionItem*>(&session) != nullptr) {
    const auto snapshot = session.Snapshot();
    info.TestDataBin = snapshot->SaveBinaryData;
    info.TestDataReport = snapshot->SaveReportData;
  }
  return info;
}

TFormDebugSelection::TFormDebugSelection(TQMXSettings& settings, QWidget* parent)
    : QDialog(parent), settings_(settings) {
  setObjectName(QStringLiteral("FormDebugSelection"));
  setWindowTitle(QStringLiteral("Debug Files"));
  rootGroup_ = new QGroupBox(QStringLiteral(" Select Root Folder for Debug Files: "), this);
  auto* rl = new QHBoxLayout(rootGroup_);
  rl->setContentsMargins(6, 2, 6, 4);
  editRootFolder_ = new QLineEdit(rootGroup_);
  editRootFolder_->setObjectName(QStringLiteral("EditRootFolder"));
  // The edit is for display: the folder changes through SetRootFolder, which keeps rootFolder_ and
  // the shown text the same.
  editRootFolder_->setEnabled(false);
  browseRootBtn_ = new QPushButton(QStringLiteral("Browse"), rootGroup_);
  browseRootBtn_->setObjectName(QStringLiteral("BrowseRootBtn"));
  // Without this the button would take over Enter from Ok while it has the focus.
  browseRootBtn_->setAutoDefault(false);
  rl->addWidget(editRootFolder_, 1);
  rl->addWidget(browseRootBtn_);
  cbAppDebug_ = new QCheckBox(QStringLiteral("App Debug File"), this);
  cbAppDebug_->setObjectName(QStringLiteral("cbAppDebug"));
  cancelBtn_ = new QPushButton(QStringLiteral("Cancel"), this);
  cancelBtn_->setObjectName(QStringLiteral("CancelBtn"));
  cancelBtn_->setAutoDefault(false);
  okBtn_ = new QPushButton(QStringLiteral("Ok"), this);
  okBtn_->setObjectName(QStringLiteral("OkBtn"));
  okBtn_->setDefault(true);
  groupArea_ = new QScrollArea(this);
  groupArea_->setObjectName(QStringLiteral("SourceGroupArea"));
  groupArea_->setFrameShape(QFrame::NoFrame);
  groupArea_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Created without a parent because setWidget hands the ownership to the scroll area.
  groupHost_ = new QWidget();
  groupArea_->setWidget(groupHost_);
  // Both hooks are public members and are read at the click, so a caller may replace them after
  // construction.
  ChooseFolder = SystemFolderChooser(this);
  Beep = [] { QApplication::beep(); };
  connect(browseRootBtn_, &QPushButton::clicked, this,
          [this] { Guarded("TFormDebugSelection.BrowseRootBtnClick", [&] { BrowseRootBtnClick(); }); });
  connect(okBtn_, &QPushButton::clicked, this,
          [this] { Guarded("TFormDebugSelection.OkBtnClick", [&] { OkBtnClick(); }); });
  connect(cancelBtn_, &QPushButton::clicked, this, &QDialog::reject);

  // This goes through SetRootFolder, so merely constructing the dialog already asks for a missing
  // folder to be created.
  SetRootFolder(settings_.GetDebugRootFolder());
  cbAppDebug_->setChecked(settings_.GetDebugLogMain());
  setMinimumWidth(kMinWidth);
  resize(420, kTopHeight + kBottomHeight);
  setFixedHeight(kTopHeight + kBottomHeight);
  LayoutParts();
}

void TFormDebugSelection::SetRootFolder(const std::string& folder) {
  rootFolder_ = folder;
  // Made on a worker; Ok's check tells whether it can be used.
  if (!folder.empty())
    (void)RunFileWork<bool>([folder] {
      std::string error;
      return MakeFolders(folder, error);
    });
  editRootFolder_->setText(ToQ(folder));
  // A path longer than the edit then shows its beginning rather than its end.
  editRootFolder_->setCursorPosition(0);
}

// Deleting a group also deletes its strip and check boxes, so pointers obtained earlier from
// FindSourceBox or SourceGroups are invalid afterwards.
void TFormDebugSelection::RemoveSourceGroups() {
  while (!groups_.empty()) {
    delete groups_.back();
    groups_.pop_back();
  }
}

// Null entries are skipped; the other sessions keep their order.
void TFormDebugSelection::UpdateSourceGroups(const std::vector<TSessionItem*>& sessions) {
  std::vector<TDebugSourceInfo> infos;
  for (TSessionItem* s : sessions)
    if (s != nullptr) infos.push_back(DebugSourceInfo(*s));
  UpdateSourceGroups(infos);
}

// Rebuilds everything from the given values, so ticks the user has changed since the last call are
// lost unless sources carries them. Groups are stacked downwards in the order of sources, with y
// as the running top edge.
void TFormDebugSelection::UpdateSourceGroups(const std::vector<TDebugSourceInfo>& sources) {
  RemoveSourceGroups();
  int y = 0;
  for (const TDebugSourceInfo& s : sources) {
    const std::string p = Prefix(s.Index);
    const char letter = SourceLetter(s.Index);
    const std::string title = s.FriendlyName.empty()
                                  ? " [" + std::string(1, letter) + "] "
                                  : " [" + std::string(1, letter) + ": " + s.FriendlyName + "] ";
    auto* g = new QGroupBox(ToQ(title), groupHost_);
    g->setObjectName(ToQ(p + "SourceGroup"));
    // Lets MakesFiles get from a group back to its source index without parsing the object name.
    g->setProperty("SessionIndex", s.Index);
    auto* strip = new QFrame(g);
    strip->setObjectName(ToQ(p + "ColorPanel"));
    strip->setAutoFillBackground(true);
    QPalette pal = strip->palette();
    pal.setColor(QPalette::Window, ToQColor(s.Color));
    strip->setPalette(pal);
    const bool values[5] = {s.SourceDebug, s.Reports, s.LowLevel, s.TestDataBin, s.TestDataReport};
    // A sensor gets no boxes 4 and 5, so their getters find nothing and report false.
    const int boxes = s.Sensor ? 3 : 5;
    for (int i = 0; i < boxes; ++i) {
      auto* cb = new QCheckBox(QString::fromUtf8(kBoxes[i].Caption), g);
      cb->setObjectName(ToQ(p + kBoxes[i].Name));
      cb->setChecked(values[i]);
      cb->setGeometry(kBoxes[i].X, kFirstRow + kBoxes[i].Row * kBoxHeight, 136, kBoxHeight);
    }
    // Leaving out the second row makes a sensor group 82 - 24 = 58 high. In both cases 6 pixels
    // remain below the last row: 28 + 24 = 52 of 58, and 28 + 48 = 76 of 82.
    const int h = s.Sensor ? kGroupHeight - kBoxHeight : kGroupHeight;
    g->setGeometry(0, y, groupHost_->width(), h);
    // Qt leaves a child hidden when it is added to a parent that is already visible, so it is
    // shown explicitly.
    g->show();
    groups_.push_back(g);
    y += h;
  }
  groupsHeight_ = y;
  // The groups scroll where the dialog would not fit on the screen.
  const int room = ClientRoom(*this, DialogArea()).height() - kTopHeight - kBottomHeight;
  // At least one full group stays visible even when the room is smaller, and never more than the
  // groups need. With three full groups y is 246; with room for 200 the area shows 200 and
  // scrolls, and the dialog becomes 88 + 200 + 40 = 328 high. Without sources shown is 0.
  const int shown = std::min(y, std::max(kGroupHeight, room));
  // The previous setFixedHeight still limits the height, so both limits are lifted before the new
  // size is set.
  setMinimumHeight(0);
  setMaximumHeight(QWIDGETSIZE_MAX);
  resize(width(), kTopHeight + shown + kBottomHeight);
  setFixedHeight(kTopHeight + shown + kBottomHeight);
  // Called directly because no resize event comes when the size is unchanged, yet the new groups
  // still need their widths and strips placed.
  LayoutParts();
}

// Derives all positions from the current dialog size and groupsHeight_, so groupsHeight_ has to be
// up to date before the call. Groups keep their top and height; just their width is adapted.
void TFormDebugSelection::LayoutParts() {
  const int w = width();
  rootGroup_->setGeometry(4, 2, w - 8, 54);
  cbAppDebug_->setGeometry(10, 60, w - 20, 24);
  const int shown = std::max(0, height() - kTopHeight - kBottomHeight);
  groupArea_->setGeometry(0, kTopHeight, w, shown);
  groupArea_->setVisible(shown > 0);
  // The vertical scroll bar takes its width from the groups when they are higher than the area.
  // Horizontal scrolling is off, so anything wider would be cut off.
  const int inner = groupsHeight_ > shown ? w - style()->pixelMetric(QStyle::PM_ScrollBarExtent) : w;
  groupHost_->resize(inner, groupsHeight_);
  for (QGroupBox* g : groups_) {
    g->setGeometry(0, g->y(), inner, g->height());
    // The first two characters of the group's name are the source prefix, which also starts the
    // strip's name.
    if (auto* strip = g->findChild<QFrame*>(g->objectName().left(2) + QStringLiteral("ColorPanel")))
      strip->setGeometry(2, kStripTop, inner - 4, kStripHeight);
  }
  const int top = height() - kBottomHeight + 6;
  // Placed from the right edge: at a width of 420 Ok spans 332 to 412 and Cancel 244 to 324, 8
  // pixels apart.
  okBtn_->setGeometry(w - 8 - 80, top, 80, 28);
  cancelBtn_->setGeometry(w - 16 - 160, top, 80, 28);
}

void TFormDebugSelection::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  LayoutParts();
}

// Returns null for an index outside 0..25 or one without a group. If two sources shared an index,
// the first group would be found.
QGroupBox* TFormDebugSelection::FindSourceGroup(int32_t index) const {
  if (index < 0 || index > 25) return nullptr;
  const QString name = ToQ(Prefix(index) + "SourceGroup");
  for (QGroupBox* g : groups_)
    if (g->objectName() == name) return g;
  return nullptr;
}

// templateNumber starts at 1 while kBoxes starts at 0: number 4 reads kBoxes[3], "cbTestDataBin".
QCheckBox* TFormDebugSelection::FindSourceBox(int32_t index, int32_t templateNumber) const {
  if (templateNumber < 1 || templateNumber > 5) return nullptr;
  QGroupBox* g = FindSourceGroup(index);
  if (g == nullptr) return nullptr;
  return g->findChild<QCheckBox*>(ToQ(Prefix(index) + kBoxes[templateNumber - 1].Name));
}

bool TFormDebugSelection::BoxState(int32_t index, int32_t templateNumber) const {
  QCheckBox* cb = FindSourceBox(index, templateNumber);
  return cb != nullptr && cb->isChecked();
}

// The source groups should be in place before this call, because they set the height that is
// centred. The boxes outlive the dialog's closing, so their states can be read after it returns.
bool TFormDebugSelection::Execute() {
  setWindowModality(Qt::ApplicationModal);
  // Centred on the main bar's screen, clear of the bar and its menus.
  CentreInDialogArea(*this);
  return exec() == QDialog::Accepted;
}

void TFormDebugSelection::BrowseRootBtnClick() {
  if (!ChooseFolder) return;
  const std::string chosen = ChooseFolder(FromQ(windowTitle()), rootFolder_);
  // An empty result means no folder was chosen; the current one stays.
  if (chosen.empty()) return;
  SetRootFolder(WithTrailingSlash(chosen));
}

// "HEX Reports" and "Low Level" (boxes 2 and 3) do not count: with just these checked the result
// is false and Ok skips the folder check.
bool TFormDebugSelection::MakesFiles() const {
  if (cbAppDebug_->isChecked()) return true;
  for (QGroupBox* g : groups_) {
    const int32_t index = g->property("SessionIndex").toInt();
    for (const int32_t box : {1, 4, 5})
      if (BoxState(index, box)) return true;
  }
  return false;
}

// An empty root folder goes to the check even when all boxes are off. There the settings are
// written inside the callback, immediately before accept, so until it runs they keep their old
// values and the dialog stays open.
void TFormDebugSelection::OkBtnClick() {
  // Switches that make no file need no usable folder: "off" is always taken.
  if (!rootFolder_.empty() && !MakesFiles()) {
    settings_.SetDebugRootFolder(rootFolder_);
    // Same as the state of the box: had it been checked, MakesFiles would have returned true.
    settings_.SetDebugLogMain(false);
    accept();
    return;
  }
  CheckFolderLater(this, rootFolder_, "TFormDebugSelection.OkBtnClick", Beep, FromQ(windowTitle()),
                   "Root Folder for Debug Files", editRootFolder_, okBtn_, [this] {
                     settings_.SetDebugRootFolder(rootFolder_);
                     settings_.SetDebugLogMain(cbAppDebug_->isChecked());
                     accept();
                   });
}

}  // namespace qmx
