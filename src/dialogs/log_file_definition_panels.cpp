// The log file dialog's source panels: adding, removing and sizing them.
#include <fmt/format.h>

#include <QCheckBox>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <algorithm>
#include <memory>

#include "dialogs/log_file_definition.h"
#include "dialogs/log_file_definition_panel.h"
#include "widgets/channels.h"
#include "widgets/colors.h"
#include "widgets/guarded.h"
#include "widgets/text.h"
#include "widgets/window_fit.h"

namespace qmx {

using log_file_dialog::ComboText;

namespace {

struct TTypeTemplate {
  const char* Name;
  const char* Caption;
  int32_t Tag;
};

// The offered type boxes of each panel kind, in component order.
const std::vector<TTypeTemplate>& TypeTemplates(int32_t kind) {
  static const std::vector<TTypeTemplate> kQmb = {
      {"cbPhase", "Phase", 0},
      {"cbFrequency", "Frequency", 1},
      {"cbPhaseDiff", "Phase Difference ( \xCE\x94 Chan. 1)", 2},
      {"cbPhasePredecessor", "Phase Difference ( \xCE\x94 Chan. n-1)", 6},
      {"cbRaw1ms", "Raw Data 1ms", 3}};
  static const std::vector<TTypeTemplate> kSensor = {{"cbSensor", "Sensor", 0}};
  static const std::vector<TTypeTemplate> kHmv = {{"cbHMV", "Time Interval", 4},
                                                  {"cbHMVdiff", "Interval Difference", 5}};
  static const std::vector<TTypeTemplate> kQmbV = {{"cbPhaseVirtual", "Phase Residuum", 10},
                                                   {"cbADEVVirtual", "ADEV", 13},
                                                   {"cbFreqAbsVirtual", "Frequency", 11},
                                                   {"cbFreqRelVirtual", "Relative Frequency", 12}};
  static const std::vector<TTypeTemplate> kHmvV = {{"cbHMVVirtual", "Time Interval", 14}};
  // A tag is unique only within a panel kind: 0 is Phase on a QMB panel and Sensor on a sensor
  // panel, so it has to be read together with the kind. An unknown kind gets the QMB boxes.
  switch (kind) {
    case pkSensor: return kSensor;
    case pkHMV: return kHmv;
    case pkQMBVirtual: return kQmbV;
    case pkHMVVirtual: return kHmvV;
    default: return kQmb;
  }
}

// Middle part of a panel's object names: with source letter B the frame of a virtual QMB panel is
// B_QMBV_Panel, and that of a sensor, which has no middle part, is B_Panel.
const char* KindPrefix(int32_t kind) {
  switch (kind) {
    case pkQMB: return "QMB_";
    case pkHMV: return "HMV_";
    case pkQMBVirtual: return "QMBV_";
    case pkHMVVirtual: return "HMVV_";
    default: return "";
  }
}

constexpr int kPanelCellQmb = 18;
constexpr int kPanelCellSensor = 15;
constexpr int kMaxGrowPanels = 3;
// The least height of the panels' scroll box on a low screen.
constexpr int kMinPanelBoxHeight = 80;

}  // namespace

// ---- Panels ---------------------------------------------------------------------------------------

void TFormLogFileDefinition::AddClick() {
  const TLogSourceInfo* s = ChosenSource();
  if (s == nullptr) return;
  std::vector<int32_t> kinds;
  if (s->IsCounter()) {
    // The order follows kindBoxes_, not the enum: box 1 stands for pkQMBVirtual, whose value is 3.
    const int32_t order[4] = {pkQMB, pkQMBVirtual, pkHMV, pkHMVVirtual};
    for (int i = 0; i < 4; ++i)
      if (kindBoxes_[static_cast<size_t>(i)]->isChecked() && !kindBoxes_[static_cast<size_t>(i)]->isHidden())
        kinds.push_back(order[i]);
  } else {
    kinds.push_back(pkSensor);
  }
  if (kinds.empty()) return;
  AddSourcePanels(*s, kinds);
  btnAdd_->setEnabled(false);
  btnRemove_->setEnabled(true);
  for (QCheckBox* b : kindBoxes_) b->setEnabled(false);
  UpdateAutoFileName();
  UpdateOkButton();
}

void TFormLogFileDefinition::AddSourcePanels(const TLogSourceInfo& source, const std::vector<int32_t>& kinds) {
  // Tested before the loop below adds a panel; afterwards the source would count as present and
  // its letter would be missing from the name. A source contributes one letter however many kinds
  // it has.
  if (!SourceHasPanel(source.Index)) sourceLetters_.push_back(SourceLetter(source.Index));
  int32_t pos = 0;
  for (size_t i = 0; i < sources_.size(); ++i)
    if (sources_[i].Index == source.Index) pos = static_cast<int32_t>(i);
  for (int32_t kind : kinds)
    if (FindPanel(source.Index, kind) == nullptr) AddSourcePanel(source, kind, pos);
  UpdateHeight();
}

// Builds one frame: a caption strip on top, below it the type boxes, the channel grid with its two
// buttons and, for pkQMB, linear combinations and WIO boxes. The handlers capture the TPanel by
// reference, which works because it lives on the heap and keeps its address when panels_ grows or
// shifts.
TFormLogFileDefinition::TPanel& TFormLogFileDefinition::AddSourcePanel(const TLogSourceInfo& s, int32_t kind,
                                                                       int32_t comboPos) {
  auto panel = std::make_unique<TPanel>();
  TPanel& p = *panel;
  p.SourceIndex = s.Index;
  p.ComboPos = comboPos;
  p.Kind = kind;
  const std::string prefix = std::string(1, SourceLetter(s.Index)) + "_" + KindPrefix(kind);
  p.Frame = new QFrame(panelHost_);
  p.Frame->setObjectName(ToQ(prefix + "Panel"));
  p.Frame->setFrameShape(QFrame::StyledPanel);
  p.Frame->setProperty("Tag", comboPos);
  auto* pl = new QVBoxLayout(p.Frame);
  pl->setContentsMargins(2, 2, 2, 2);
  pl->setSpacing(2);

  // Caption strip in the source's colour.
  auto* strip = new QFrame(p.Frame);
  strip->setObjectName(ToQ(prefix + "PanelCaption"));
  strip->setAutoFillBackground(true);
  QPalette sp = strip->palette();
  sp.setColor(QPalette::Window, ToQColor(s.Color));
  strip->setPalette(sp);
  auto* stripLayout = new QHBoxLayout(strip);
  stripLayout->setContentsMargins(4, 1, 4, 1);
  std::string caption = ComboText(s);
  switch (kind) {
    case pkQMB: caption += " - Phase+Frequency QMB"; break;
    case pkHMV: caption += " - Interval HMV"; break;
    case pkQMBVirtual: caption += " - " + s.VirtualDescription; break;
    case pkHMVVirtual: caption += " - " + s.HmvVirtualDescription; break;
    default: break;
  }
  if (s.IsCounter()) {
    caption += fmt::format(" ({:08X})", s.Serial);
    // firstSerial_ is 64 bits wide, so -1 can mean "none yet" beside the full 32-bit range. With
    // serials 5, 5 and 7 the third panel raises the warning; after a removal CheckDifferentDevices
    // works the state out again.
    if (firstSerial_ < 0) {
      firstSerial_ = s.Serial;
    } else if (static_cast<uint32_t>(firstSerial_) != s.Serial) {
      differentDevices_ = true;
      labelWarning_->show();
    }
  }
  auto* label = new QLabel(ToQ(caption), strip);
  label->setObjectName(ToQ(prefix + "SourceCaption"));
  QFont bf = label->font();
  bf.setBold(true);
  label->setFont(bf);
  QPalette lp = label->palette();
  lp.setColor(QPalette::WindowText, ToQColor(ContrastFontColor(s.Color)));
  label->setPalette(lp);
  stripLayout->addWidget(label);
  pl->addWidget(strip);

  auto* body = new QHBoxLayout();
  body->setSpacing(4);
  // Types.
  p.Types = new QGroupBox(kind == pkSensor ? QStringLiteral("Type:") : QStringLiteral("Types:"), p.Frame);
  p.Types->setObjectName(ToQ(prefix + "LogTypes"));
  auto* tl = new QVBoxLayout(p.Types);
  tl->setContentsMargins(4, 2, 4, 2);
  tl->setSpacing(0);
  for (const TTypeTemplate& t : TypeTemplates(kind)) {
    auto* cb = new QCheckBox(QString::fromUtf8(t.Caption), p.Types);
    cb->setObjectName(ToQ(prefix + t.Name));
    cb->setProperty("Tag", t.Tag);
    // A sensor has a single type, so it is ticked here and the group is disabled below; the user
    // can't clear it.
    if (kind == pkSensor) cb->setChecked(true);
    if (s.IsCounter()) cb->setEnabled(SupportsLogType(s, t.Tag));
    tl->addWidget(cb);
    p.TypeBoxes.push_back(cb);
    // The clicked signal comes from the user's clicks but not from setChecked, so ticking a box
    // from code doesn't run LogTypeClick.
    connect(cb, &QCheckBox::clicked, this, [this, &p, cb] {
      Guarded("TFormLogFileDefinition.logTypeClick", [&] { LogTypeClick(p, *cb); });
    });
  }
  tl->addStretch(1);
  p.Types->setEnabled(kind != pkSensor);
  body->addWidget(p.Types, 1);

  // Channels.
  auto* chGroup = new QGroupBox(QStringLiteral("Channels:"), p.Frame);
  chGroup->setObjectName(ToQ(prefix + "ChannelGroup"));
  auto* cl = new QHBoxLayout(chGroup);
  cl->setContentsMargins(4, 2, 4, 2);
  p.Channels = new TZT_Channels(chGroup);
  p.Channels->setObjectName(ToQ(prefix + "Channels"));
  p.Channels->SetNoBoxResize(true);
  const bool qmbGrid = kind == pkQMB || kind == pkQMBVirtual;
  p.Channels->SetColCount(qmbGrid ? 6 : 12);
  p.Channels->SetRowCount(qmbGrid ? 4 : 2);
  p.Channels->SetCellSize(kind == pkSensor ? kPanelCellSensor : kPanelCellQmb);
  TZT_ChannelData record;
  int32_t limit = 0;
  switch (kind) {
    case pkQMB: record = s.Channels; limit = s.QmbChannelCount; break;
    case pkSensor: record = s.Channels; limit = s.SensorChannelCount; break;
    case pkHMV: record = s.HmvChannels; limit = s.HmvChannelCount; break;
    case pkQMBVirtual: record = s.VirtualChannels; break;
    default: record = s.HmvVirtualChannels; break;
  }
  // With a limit of 4, Count becomes 4 and the entries from index 4 on, channels 5 and up, are
  // disabled; a limit above kChannelDataChannels is cut to it. The virtual kinds set no limit and
  // keep the record's own Count and flags, as does a count of 0.
  if (limit > 0) {
    record.Count = std::min(limit, kChannelDataChannels);
    for (int32_t n = record.Count + 1; n <= kChannelDataChannels; ++n) record.Enabled[static_cast<size_t>(n - 1)] = false;
  }
  p.Channels->SetChannelData(record);
  // Pins the size the grid has once its columns, rows, cell size and data are set, so the layout
  // can't stretch it; it has to follow those calls.
  p.Channels->setFixedSize(p.Channels->size());
  p.Channels->OnChannelEnabled = [this, &p](TZT_Channels& grid, int32_t n, bool on) {
    Guarded("TFormLogFileDefinition.ChannelsChannelEnabled", [&] { ChannelsChannelEnabled(p, grid, n, on); });
  };
  cl->addWidget(p.Channels, 0, Qt::AlignTop);
  auto* sel = new QVBoxLayout();
  sel->setSpacing(5);
  p.SelectAll = new QPushButton(QStringLiteral("Select All"), chGroup);
  p.SelectAll->setObjectName(ToQ(prefix + "Select_1"));
  p.SelectNone = new QPushButton(QStringLiteral("Select None"), chGroup);
  p.SelectNone->setObjectName(ToQ(prefix + "Select_2"));
  p.SelectAll->setProperty("Tag", comboPos * 2);
  p.SelectNone->setProperty("Tag", comboPos * 2 + 1);
  // Push buttons in a QDialog are auto-default, so without this Enter could press one of these two
  // instead of Ok.
  for (QPushButton* b : {p.SelectAll, p.SelectNone}) {
    b->setAutoDefault(false);
    sel->addWidget(b);
  }
  sel->addStretch(1);
  connect(p.SelectAll, &QPushButton::clicked, this,
          [this, &p] { Guarded("TFormLogFileDefinition.btnSelectClick", [&] { SelectClick(p, false); }); });
  connect(p.SelectNone, &QPushButton::clicked, this,
          [this, &p] { Guarded("TFormLogFileDefinition.btnSelectClick", [&] { SelectClick(p, true); }); });
  cl->addLayout(sel);
  body->addWidget(chGroup);

  // Linear combinations and digital-input cards.
  if (kind == pkQMB) {
    // For other kinds LinCo, LinCoLabel and the Wio entries stay null. On a QMB panel LinCo and
    // its label are null too when the test below fails, so code that reads a panel has to check
    // them.
    auto* extras = new QVBoxLayout();
    extras->setSpacing(0);
    if (!hideLinCombs_ && s.LinCombsInUse) {
      p.LinCoLabel = new QLabel(QStringLiteral("Linear combinations:"), p.Frame);
      p.LinCoLabel->setObjectName(ToQ(prefix + "Label_1"));
      p.LinCoLabel->setWordWrap(true);
      extras->addWidget(p.LinCoLabel);
      p.LinCo = new TZT_LinCombs(p.Frame);
      p.LinCo->setObjectName(ToQ(prefix + "LinCo"));
      p.LinCo->SetOrientation(coVertical);
      p.LinCo->SetCellSize(kPanelCellQmb);
      p.LinCo->SetChannelData(s.LinCombChannels);
      p.LinCo->SetMaxChannels(2);
      p.LinCo->setFixedSize(p.LinCo->size());
      p.LinCo->OnChannelEnabled = [this, &p](TZT_Channels& grid, int32_t n, bool on) {
        Guarded("TFormLogFileDefinition.ChannelsChannelEnabled", [&] { ChannelsChannelEnabled(p, grid, n, on); });
      };
      extras->addWidget(p.LinCo, 0, Qt::AlignLeft);
    }
    auto* wioLabel = new QLabel(QStringLiteral("WIOs:"), p.Frame);
    wioLabel->setObjectName(ToQ(prefix + "Label_2"));
    extras->addWidget(wioLabel);
    for (int k = 1; k <= 4; ++k) {
      auto* cb = new QCheckBox(ToQ(fmt::format("WIO card {}", k)), p.Frame);
      cb->setObjectName(ToQ(prefix + fmt::format("WIO_{}", k)));
      cb->setEnabled(s.WioCards >= k);
      p.Wio[static_cast<size_t>(k - 1)] = cb;
      extras->addWidget(cb);
      connect(cb, &QCheckBox::clicked, this, [this] {
        Guarded("TFormLogFileDefinition.cbWIOClick", [&] {
          changed_ = true;
          UpdateOkButton();
        });
      });
    }
    extras->addStretch(1);
    body->addLayout(extras);
  }
  pl->addLayout(body);

  // Inserts ahead of the layout's last item, so that item stays at the bottom and the frames keep
  // the order of panels_.
  panelLayout_->insertWidget(panelLayout_->count() - 1, p.Frame);
  p.Frame->show();
  panels_.push_back(std::move(panel));
  // An existing types name is kept, so a further panel does not replace the part made from an
  // earlier one.
  if (typesName_.empty()) BuildTypesNamePart(p);
  return p;
}

// The frame goes first: its widgets hold handlers that refer to the TPanel, which erase destroys.
// The delete is immediate, so a handler of one of the panel's own widgets must not call this.
// Higher indices move down by one.
void TFormLogFileDefinition::RemovePanel(size_t i) {
  if (i >= panels_.size()) return;
  delete panels_[i]->Frame;
  panels_.erase(panels_.begin() + static_cast<std::ptrdiff_t>(i));
  changed_ = true;
}

void TFormLogFileDefinition::RemoveClick() {
  const TLogSourceInfo* s = ChosenSource();
  if (s == nullptr) return;
  // Read before the removal, since afterwards the front panel is another one or none.
  const bool wasFirst = !panels_.empty() && panels_.front()->SourceIndex == s->Index;
  // Runs backwards, because erasing then shifts only panels already visited.
  for (size_t i = panels_.size(); i-- > 0;)
    if (panels_[i]->SourceIndex == s->Index) RemovePanel(i);
  btnRemove_->setEnabled(false);
  btnAdd_->setEnabled(false);
  const size_t at = sourceLetters_.find(SourceLetter(s->Index));
  if (at != std::string::npos) sourceLetters_.erase(at, 1);
  // With no panel left the name parts start empty, and the next panel added builds the types name
  // again. If panels remain but the first one went, the new front panel supplies it.
  if (panels_.empty()) {
    sourceLetters_.clear();
    typesName_.clear();
    fileName_.clear();
  } else if (wasFirst) {
    BuildTypesNamePart(*panels_.front());
  }
  // The removed source may have been the one that differed, or the one whose serial the others
  // were compared with.
  CheckDifferentDevices();
  UpdateAutoFileName();
  UpdateHeight();
  ComboSourceChange();
}

// Starts from nothing and compares the panels in order, as AddSourcePanel does one at a time.
// Panels of one source share a serial, so several kinds of one counter don't set the flag.
void TFormLogFileDefinition::CheckDifferentDevices() {
  firstSerial_ = -1;
  differentDevices_ = false;
  for (const auto& p : panels_) {
    const TLogSourceInfo* s = nullptr;
    for (const TLogSourceInfo& x : sources_)
      if (x.Index == p->SourceIndex) s = &x;
    if (s == nullptr || !s->IsCounter()) continue;
    if (firstSerial_ < 0)
      firstSerial_ = s->Serial;
    else if (static_cast<uint32_t>(firstSerial_) != s->Serial)
      differentDevices_ = true;
  }
  labelWarning_->setVisible(differentDevices_);
}

void TFormLogFileDefinition::UpdateHeight() {
  // At most three panels count: with height hints of 120 and a spacing of 6 they give 3 * 126 =
  // 378 and a box of 382, however many more follow.
  int h = 0;
  for (size_t i = 0; i < panels_.size() && i < static_cast<size_t>(kMaxGrowPanels); ++i)
    h += panels_[i]->Frame->sizeHint().height() + panelLayout_->spacing();
  int box = panels_.empty() ? 0 : h + 4;
  // On a low screen the panels scroll sooner, so the dialog with its buttons stays on it.
  const int room = ClientRoom(*this, DialogArea()).height();
  // With a base of 300, a spacing of 6 and room for 500, a box of 382 is too much, so it becomes
  // 194 and the total exactly 500. With room for 350 only 44 would be left; the minimum of 80 wins
  // and the dialog is taller than the room.
  if (box > 0 && baseHeight_ + box + layout()->spacing() > room)
    box = std::max(kMinPanelBoxHeight, room - baseHeight_ - layout()->spacing());
  scrollBox_->setFixedHeight(box);
  scrollBox_->setVisible(!panels_.empty());
  const int total = baseHeight_ + (panels_.empty() ? 0 : box + layout()->spacing());
  setFixedHeight(total);
}

}  // namespace qmx
