/*
 * Lets the user put together a log definition: file name, size limit, options and one panel per
 * source and kind with its log types and channels. FillSourceCombo has to come first, because
 * LoadLogDefinition finds the saved sources in that list and turns each simple definition back
 * into a panel. Clicks change the panels, which then drive the automatic file name and the state
 * of the Ok button. Ok passes through EndClick and a folder check to AcceptFileName, and
 * BuildLogDefinition turns the panels into the result. The flag loading_ keeps a load from
 * counting as an edit or replacing the saved name.
 */
#include "dialogs/log_file_definition.h"
#include "dialogs/log_file_definition_panel.h"

#include <fmt/format.h>

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "base/debug_conf.h"
#include "base/messages.h"
#include "base/utils.h"
#include "dialogs/dialog_parts.h"
#include "dialogs/folder_selection.h"
#include "sessions/data_management.h"
#include "sessions/hmv_data.h"
#include "sessions/qmb_data.h"
#include "sessions/session_item.h"
#include "sessions/zt_session.h"
#include "widgets/channels.h"
#include "widgets/colors.h"
#include "widgets/guarded.h"
#include "widgets/text.h"

namespace qmx {

using log_file_dialog::ComboText;

namespace {

// The position in this table is also the position of the size radio button, so both lists must
// keep the same order. The last value is 2^31, one more than int32_t can hold, hence the 64-bit
// type.
constexpr int64_t kSizeLimits[6] = {0, 134'217'728LL, 268'435'456LL, 536'870'912LL, 1'073'741'824LL,
                                    2'147'483'648LL};

bool IsHmvKind(int32_t kind) { return kind == pkHMV || kind == pkHMVVirtual; }

// The folder of a path with a trailing "/" and its file name.
void SplitPath(const std::string& path, std::string& folder, std::string& name) {
  // "/logs/a.txt" gives "/logs/" and "a.txt". Without a slash the folder is empty, and a path
  // ending in a slash gives an empty name, which EndClick refuses.
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    folder.clear();
    name = path;
  } else {
    folder = path.substr(0, slash + 1);
    name = path.substr(slash + 1);
  }
}

}  // namespace

// Collects what the dialog needs to know about a session into a plain record, so that the rest of
// the class works on sources_ and not on live sessions.
TLogSourceInfo LogSourceInfo(TSessionItem& s) {
  TLogSourceInfo info;
  info.Index = s.Index;
  info.FriendlyName = s.FriendlyName;
  info.Color = s.Color;
  info.SessionType = s.SessionType;
  info.Serial = s.SerialNumber;
  info.Channels = s.Channels;
  info.VirtualChannels = s.VirtualChannels;
  info.VirtualChannelCount = s.GetVirtualChannelCount();
  info.VirtualDescription = s.VirtualDescription;
  if (s.Datamanager) info.SensorChannelCount = s.Datamanager->GetChannelCount();
  auto* z = dynamic_cast<TZTSessionItem*>(&s);
  // Any session that is not a TZTSessionItem ends here, with the fields below left at their
  // defaults.
  if (z == nullptr) return info;
  // One snapshot serves all the fields read through it, so they describe the same state of the
  // session.
  const auto snapshot = z->Snapshot();
  info.HasQmbPart = z->HasQmbPart();
  info.HasHmvPart = z->HasHmvPart();
  info.HmvOnly = snapshot->HmvOnly;
  TZTSessionItem* hmv = z->GetHmvSession();
  info.HmvSourceCopy = hmv != nullptr && hmv->IsCopy;
  info.PhaseValues = snapshot->HasPhaseValues();
  info.FrequencyValues = snapshot->HasFrequencyValues();
  info.PhaseDiffValues = snapshot->HasPhaseDifferenceValues();
  info.RawDataMode = snapshot->IsRawDataMode();
  info.QmbChannelCount = z->GetQmbStore() ? z->GetQmbStore()->GetChannelCount() : 0;
  info.HmvChannelCount = z->GetHmvStore() ? z->GetHmvStore()->GetChannelCount() : 0;
  info.HmvChannels = snapshot->HmvChannels;
  info.HmvVirtualChannels = snapshot->HmvVirtualChannels;
  info.HmvVirtualChannelCount = z->GetHmvVirtualChannelCount();
  info.HmvVirtualDescription = snapshot->HmvVirtualDescription;
  info.LinCombChannels = snapshot->LinCombChannels;
  info.LinCombsInUse = snapshot->HasLinearCombinations();
  info.WioCards = snapshot->WioCardCount;
  // Drops the count taken from Datamanager above; for these sessions the QMB and HMV counts are
  // the ones that apply.
  info.SensorChannelCount = 0;
  return info;
}

// The tag is the index into the name table and also the bit number in LogTypes. Tags 8 and 9 are
// named differently on HMV panels, and a tag outside 0..15 gives an empty string.
std::string LogTypeShortName(int32_t tag, bool qmbPanel) {
  static const char* const kNames[16] = {"Phase",   "Freq",    "PhaseDiff", "Raw",    "HMV",    "HMVdiff",
                                         "PhaseDiff", "ADEV",  "AvgShort",  "AvgLong", "PhaseV", "FreqAbsV",
                                         "FreqRelV", "ADEVV",  "HMVV",      "Raw1ms"};
  if (tag < 0 || tag > 15) return {};
  if (!qmbPanel && tag == 8) return "HMVAvgShort";
  if (!qmbPanel && tag == 9) return "HMVAvgLong";
  return kNames[tag];
}

int64_t FileSizeLimitOfItem(int32_t item) { return item >= 0 && item < 6 ? kSizeLimits[item] : 0; }

// Inverse of FileSizeLimitOfItem: 268435456 gives item 2. A limit that is not in the table falls
// back to item 0, unlimited.
int32_t FileSizeItemOfLimit(int64_t limit) {
  for (int32_t i = 0; i < 6; ++i)
    if (kSizeLimits[i] == limit) return i;
  return 0;
}

// ---- Creation --------------------------------------------------------------------------------

TFormLogFileDefinition::TFormLogFileDefinition(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("FormLogFileDefinition"));
  setWindowTitle(QStringLiteral("Define Log Configuration"));
  auto* layout = new QVBoxLayout(this);
  layout->setSpacing(4);

  // File area.
  auto* fileArea = new QWidget(this);
  auto* fl = new QGridLayout(fileArea);
  fl->setContentsMargins(0, 0, 0, 0);
  fl->addWidget(new QLabel(QStringLiteral("Filename:"), fileArea), 0, 0);
  editFileName_ = new QLineEdit(fileArea);
  editFileName_->setObjectName(QStringLiteral("editFileName"));
  editFileName_->setEnabled(false);
  editFileName_->setToolTip(QStringLiteral("Actual date string yymmdd will be added"));
  fl->addWidget(editFileName_, 0, 1);
  btnBrowse_ = new QPushButton(QStringLiteral("Browse"), fileArea);
  btnBrowse_->setObjectName(QStringLiteral("btnBrowse"));
  btnBrowse_->setEnabled(false);
  // Push buttons in a dialog are auto-default, so without this the Enter key could trigger Browse
  // instead of Ok.
  btnBrowse_->setAutoDefault(false);
  fl->addWidget(btnBrowse_, 0, 2);
  cbFileNameAuto_ = new QCheckBox(QStringLiteral("Generate file name automatically"), fileArea);
  cbFileNameAuto_->setObjectName(QStringLiteral("cbFileNameAuto"));
  cbFileNameAuto_->setChecked(true);
  fl->addWidget(cbFileNameAuto_, 1, 1, 1, 2);
  auto* radios = new QHBoxLayout();
  // Radio buttons exclude each other within one parent widget. The separate group boxes keep the
  // date choice and the size choice independent.
  auto* dateBox = new QGroupBox(QStringLiteral("Name format "), fileArea);
  dateBox->setObjectName(QStringLiteral("rgFileDate"));
  auto* dl = new QVBoxLayout(dateBox);
  const char* const kDates[2] = {"Name__Date", "Date__Name"};
  for (int i = 0; i < 2; ++i) {
    rgFileDate_[static_cast<size_t>(i)] = new QRadioButton(QString::fromUtf8(kDates[i]), dateBox);
    dl->addWidget(rgFileDate_[static_cast<size_t>(i)]);
  }
  dl->addStretch(1);
  rgFileDate_[0]->setChecked(true);
  auto* sizeBox = new QGroupBox(QStringLiteral("Limit file size"), fileArea);
  sizeBox->setObjectName(QStringLiteral("rgFileSize"));
  sizeBox->setToolTip(QStringLiteral("At least one log file per day"));
  auto* sl = new QGridLayout(sizeBox);
  const char* const kSizes[6] = {"unlimited", "128 MB", "256 MB", "512 MB", "1 GB", "2 GB"};
  for (int i = 0; i < 6; ++i) {
    rgFileSize_[static_cast<size_t>(i)] = new QRadioButton(QString::fromUtf8(kSizes[i]), sizeBox);
    // Fills column by column, three rows each: item 4, "1 GB", lands in row 1 of column 1.
    sl->addWidget(rgFileSize_[static_cast<size_t>(i)], i % 3, i / 3);
  }
  rgFileSize_[0]->setChecked(true);
  radios->addWidget(dateBox);
  radios->addWidget(sizeBox, 1);
  fl->addLayout(radios, 2, 0, 1, 3);
  layout->addWidget(fileArea);

  // Source area.
  auto* sourceArea = new QGroupBox(this);
  auto* srl = new QGridLayout(sourceArea);
  srl->addWidget(new QLabel(QStringLiteral("Source:"), sourceArea), 0, 0);
  comboSource_ = new QComboBox(sourceArea);
  comboSource_->setObjectName(QStringLiteral("comboSource"));
  comboSource_->setMinimumWidth(160);
  srl->addWidget(comboSource_, 0, 1);
  btnAdd_ = new QPushButton(QStringLiteral("Add"), sourceArea);
  btnAdd_->setObjectName(QStringLiteral("btnAdd"));
  btnRemove_ = new QPushButton(QStringLiteral("Remove"), sourceArea);
  btnRemove_->setObjectName(QStringLiteral("btnRemove"));
  for (QPushButton* b : {btnAdd_, btnRemove_}) {
    b->setEnabled(false);
    b->setAutoDefault(false);
  }
  srl->addWidget(btnAdd_, 0, 2);
  srl->addWidget(btnRemove_, 0, 3);
  // The order fixes the meaning of the kindBoxes_ indices used in ComboSourceChange: 0 QMB, 1 QMB
  // virtual, 2 HMV, 3 HMV virtual.
  const char* const kKinds[4][2] = {{"cbSourceQMB", "Phase+Frequency QMB"},
                                    {"cbSourceQMBVirtual", "QMB Virtual"},
                                    {"cbSourceHMV", "Interval HMV"},
                                    {"cbSourceHMVVirtual", "HMV Virtual"}};
  for (int i = 0; i < 4; ++i) {
    auto* cb = new QCheckBox(QString::fromUtf8(kKinds[i][1]), sourceArea);
    cb->setObjectName(QString::fromUtf8(kKinds[i][0]));
    kindBoxes_[static_cast<size_t>(i)] = cb;
    // Order on screen: QMB, HMV in the first row, the virtual kinds below.
    srl->addWidget(cb, 1 + (i % 2), i < 2 ? 1 : 2, 1, i < 2 ? 1 : 2);
    // The clicked signal comes from the user and not from setChecked, so ComboSourceChange can
    // reset the boxes without running SourceKindClick.
    connect(cb, &QCheckBox::clicked, this,
            [this] { Guarded("TFormLogFileDefinition.cbSourceClick", [&] { SourceKindClick(); }); });
  }
  layout->addWidget(sourceArea);

  // Panels.
  scrollBox_ = new QScrollArea(this);
  scrollBox_->setObjectName(QStringLiteral("ScrollBox"));
  scrollBox_->setWidgetResizable(true);
  scrollBox_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  panelHost_ = new QWidget(scrollBox_);
  panelLayout_ = new QVBoxLayout(panelHost_);
  panelLayout_->setContentsMargins(0, 0, 0, 0);
  panelLayout_->setSpacing(2);
  // The stretch takes the spare height, so panels placed before it stay packed at the top.
  panelLayout_->addStretch(1);
  scrollBox_->setWidget(panelHost_);
  layout->addWidget(scrollBox_);

  // Bottom area.
  labelWarning_ = new QLabel(QStringLiteral("Warning: Different QMB Devices"), this);
  labelWarning_->setObjectName(QStringLiteral("labelWarning"));
  {
    QPalette p = labelWarning_->palette();
    p.setColor(QPalette::WindowText, Qt::red);
    labelWarning_->setPalette(p);
    QFont f = labelWarning_->font();
    f.setBold(true);
    labelWarning_->setFont(f);
  }
  labelWarning_->hide();
  layout->addWidget(labelWarning_);
  auto* bottom = new QHBoxLayout();
  cbAddHeader_ = new QCheckBox(QStringLiteral("Add Header"), this);
  cbAddHeader_->setChecked(true);
  cbEnabled_ = new QCheckBox(QStringLiteral("Open immediatly"), this);
  cbEnabled_->setChecked(true);
  cbSyncTime_ = new QCheckBox(QStringLiteral("Sync Time"), this);
  btnOk_ = new QPushButton(QStringLiteral("Ok"), this);
  btnOk_->setDefault(true);
  btnOk_->setEnabled(false);
  btnCancel_ = new QPushButton(QStringLiteral("Cancel"), this);
  btnCancel_->setAutoDefault(false);
  bottom->addWidget(cbAddHeader_);
  bottom->addWidget(cbEnabled_);
  bottom->addWidget(cbSyncTime_);
  bottom->addStretch(1);
  bottom->addWidget(btnOk_);
  bottom->addWidget(btnCancel_);
  layout->addLayout(bottom);

  Beep = [] { QApplication::beep(); };
  // An empty result stands for a cancelled choice; BrowseClick then leaves folder and name as they
  // are.
  ChooseFile = [this](const std::string& folder, const std::string& file) {
    QFileDialog dlg(this, windowTitle(), ToQ(folder));
    dlg.setFileMode(QFileDialog::AnyFile);
    dlg.selectFile(ToQ(file));
    if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return std::string();
    return FromQ(dlg.selectedFiles().first());
  };
  // Unlike clicked, this signal also fires when code changes the index, which is why the filling
  // and loading code blocks it and calls ComboSourceChange itself.
  connect(comboSource_, &QComboBox::currentIndexChanged, this,
          [this] { Guarded("TFormLogFileDefinition.comboSourceChange", [&] { ComboSourceChange(); }); });
  connect(btnAdd_, &QPushButton::clicked, this,
          [this] { Guarded("TFormLogFileDefinition.btnAddClick", [&] { AddClick(); }); });
  connect(btnRemove_, &QPushButton::clicked, this,
          [this] { Guarded("TFormLogFileDefinition.btnRemoveClick", [&] { RemoveClick(); }); });
  connect(btnBrowse_, &QPushButton::clicked, this,
          [this] { Guarded("TFormLogFileDefinition.btnBrowseClick", [&] { BrowseClick(); }); });
  connect(btnOk_, &QPushButton::clicked, this,
          [this] { Guarded("TFormLogFileDefinition.btnEndClick", [&] { EndClick(true); }); });
  connect(btnCancel_, &QPushButton::clicked, this,
          [this] { Guarded("TFormLogFileDefinition.btnEndClick", [&] { EndClick(false); }); });
  connect(cbFileNameAuto_, &QCheckBox::clicked, this,
          [this] { Guarded("TFormLogFileDefinition.cbFileNameAutoClick", [&] { FileNameAutoClick(); }); });

  setFixedWidth(600);
  // With the scroll box squeezed to zero, the size hint is the height of everything but the
  // panels. It has to be measured before UpdateHeight runs.
  scrollBox_->setFixedHeight(0);
  baseHeight_ = sizeHint().height();
  UpdateHeight();
}

TFormLogFileDefinition::~TFormLogFileDefinition() = default;

bool TFormLogFileDefinition::Execute() {
  setWindowModality(Qt::ApplicationModal);
  return exec() == QDialog::Accepted;
}

// ---- Public operations ----------------------------------------------------------------------

void TFormLogFileDefinition::ResetDialog() {
  while (!panels_.empty()) RemovePanel(panels_.size() - 1);
  // Makes the next LoadLogDefinition do its work even if it gets the number that was loaded
  // before.
  loadedNumber_ = -1;
  firstSerial_ = -1;
  differentDevices_ = false;
  labelWarning_->hide();
  btnAdd_->setEnabled(false);
  btnRemove_->setEnabled(false);
  btnOk_->setEnabled(false);
  sourceLetters_.clear();
  typesName_.clear();
  fileName_.clear();
  // Has to follow the clearing of fileName_, so that the edit field is emptied too.
  ShowFileName();
  changed_ = false;
  typeDropped_ = false;
  // Without a stored definition AcceptFileName has nothing to compare with and leaves changed_
  // alone.
  edited_.reset();
  UpdateHeight();
}

// Converts the sessions and passes them to the overload below; null entries are skipped.
void TFormLogFileDefinition::FillSourceCombo(const std::vector<TSessionItem*>& sessions) {
  std::vector<TLogSourceInfo> infos;
  for (TSessionItem* s : sessions)
    if (s != nullptr) infos.push_back(LogSourceInfo(*s));
  FillSourceCombo(infos);
}

void TFormLogFileDefinition::FillSourceCombo(const std::vector<TLogSourceInfo>& sources) {
  while (!panels_.empty()) RemovePanel(panels_.size() - 1);
  UpdateHeight();
  {
    // Clearing and adding would fire currentIndexChanged while the combo box and sources_ are out
    // of step. Afterwards entry i of the box belongs to sources_[i], which ChosenSource relies on.
    const QSignalBlocker block(comboSource_);
    comboSource_->clear();
    sources_ = sources;
    for (const TLogSourceInfo& s : sources_) comboSource_->addItem(ToQ(ComboText(s)), s.Index);
  }
  if (comboSource_->count() > 0) {
    const QSignalBlocker block(comboSource_);
    comboSource_->setCurrentIndex(0);
  }
  btnAdd_->setEnabled(comboSource_->count() > 0);
  // Called by hand because the signal was blocked; it also corrects the Add button for counters,
  // which need a checked kind first.
  ComboSourceChange();
  // The panels are gone, so the definition shown before must be loadable again under the same
  // number.
  loadedNumber_ = -1;
}

bool TFormLogFileDefinition::GetAddHeader() const { return cbAddHeader_->isChecked(); }
bool TFormLogFileDefinition::GetLogEnabled() const { return cbEnabled_->isChecked(); }
bool TFormLogFileDefinition::GetPrependDate() const { return rgFileDate_[1]->isChecked(); }

int64_t TFormLogFileDefinition::GetFileSizeLimit() const {
  for (int32_t i = 0; i < 6; ++i)
    if (rgFileSize_[static_cast<size_t>(i)]->isChecked()) return FileSizeLimitOfItem(i);
  return 0;
}

void TFormLogFileDefinition::SetFileDateItem(int32_t item) {
  rgFileDate_[item == 1 ? 1 : 0]->setChecked(true);
}

// An item outside 0..5 selects "unlimited".
void TFormLogFileDefinition::SetFileSizeItem(int32_t item) {
  rgFileSize_[static_cast<size_t>(item >= 0 && item < 6 ? item : 0)]->setChecked(true);
}

// Tells whether a source can deliver a log type. Sources that are no counters and negative types
// always pass; for counters the type decides which capability is asked for. Type 5 needs two HMV
// channels where type 4 needs one, and types 7 to 14 carry no condition.
bool TFormLogFileDefinition::SupportsLogType(const TLogSourceInfo& s, int32_t type) const {
  if (!s.IsCounter() || type < 0) return true;
  switch (type) {
    case 0: return s.PhaseValues;
    case 1: return s.FrequencyValues;
    case 2:
    case 6: return s.PhaseDiffValues;
    case 3:
    case 15: return s.RawDataMode;
    case 4: return s.HmvChannelCount >= 1;
    case 5: return s.HmvChannelCount >= 2;
    default: return true;
  }
}

std::pair<int32_t, int32_t> TFormLogFileDefinition::PanelKey(int32_t i) const {
  if (i < 0 || i >= PanelCount()) return {-1, -1};
  const TPanel& p = *panels_[static_cast<size_t>(i)];
  return {p.SourceIndex, p.Kind};
}

// A panel is identified by its source index and kind together. The accessors below go through this
// lookup and return null when there is no such panel.
TFormLogFileDefinition::TPanel* TFormLogFileDefinition::FindPanel(int32_t sourceIndex, int32_t kind) const {
  for (const auto& p : panels_)
    if (p->SourceIndex == sourceIndex && p->Kind == kind) return p.get();
  return nullptr;
}

QFrame* TFormLogFileDefinition::Panel(int32_t sourceIndex, int32_t kind) const {
  TPanel* p = FindPanel(sourceIndex, kind);
  return p ? p->Frame : nullptr;
}

QCheckBox* TFormLogFileDefinition::TypeBox(int32_t sourceIndex, int32_t kind, int32_t tag) const {
  TPanel* p = FindPanel(sourceIndex, kind);
  if (p == nullptr) return nullptr;
  for (QCheckBox* b : p->TypeBoxes)
    if (b->property("Tag").toInt() == tag) return b;
  return nullptr;
}

TZT_Channels* TFormLogFileDefinition::ChannelGrid(int32_t sourceIndex, int32_t kind) const {
  TPanel* p = FindPanel(sourceIndex, kind);
  return p ? p->Channels : nullptr;
}

TZT_LinCombs* TFormLogFileDefinition::LinCombGrid(int32_t sourceIndex, int32_t kind) const {
  TPanel* p = FindPanel(sourceIndex, kind);
  return p ? p->LinCo : nullptr;
}

// Only the QMB panel is searched. The number k runs from 1 to 4, and the result can be null for a
// box the panel does not have.
QCheckBox* TFormLogFileDefinition::WioBox(int32_t sourceIndex, int32_t k) const {
  TPanel* p = FindPanel(sourceIndex, pkQMB);
  if (p == nullptr || k < 1 || k > 4) return nullptr;
  return p->Wio[static_cast<size_t>(k - 1)];
}

QPushButton* TFormLogFileDefinition::SelectButton(int32_t sourceIndex, int32_t kind, bool none) const {
  TPanel* p = FindPanel(sourceIndex, kind);
  if (p == nullptr) return nullptr;
  return none ? p->SelectNone : p->SelectAll;
}

// ---- Source choice ----------------------------------------------------------------------------

const TLogSourceInfo* TFormLogFileDefinition::ChosenSource() const {
  // The index is -1 when the box is empty, so callers must be ready for null.
  const int i = comboSource_->currentIndex();
  if (i < 0 || static_cast<size_t>(i) >= sources_.size()) return nullptr;
  return &sources_[static_cast<size_t>(i)];
}

bool TFormLogFileDefinition::SourceHasPanel(int32_t sourceIndex) const {
  for (const auto& p : panels_)
    if (p->SourceIndex == sourceIndex) return true;
  return false;
}

// Brings the kind boxes and the Add and Remove buttons in line with the chosen source. A source
// with a panel can only be removed; one without can be added once a kind is checked, or at once if
// it is no counter.
void TFormLogFileDefinition::ComboSourceChange() {
  const TLogSourceInfo* s = ChosenSource();
  if (s == nullptr) {
    btnAdd_->setEnabled(false);
    btnRemove_->setEnabled(false);
    UpdateOkButton();
    return;
  }
  const bool counter = s->IsCounter();
  for (QCheckBox* b : kindBoxes_) {
    b->setChecked(false);
    b->setEnabled(true);
  }
  kindBoxes_[0]->setVisible(counter);
  kindBoxes_[2]->setVisible(counter);
  kindBoxes_[1]->setVisible(counter && s->VirtualChannelCount > 0);
  kindBoxes_[3]->setVisible(counter && s->HmvVirtualChannelCount > 0);
  bool checkedOne = false;
  if (counter) {
    kindBoxes_[0]->setEnabled(s->HasQmbPart);
    kindBoxes_[2]->setEnabled(s->HasHmvPart);
    // Asks isHidden and not isVisible, because before the dialog is on screen isVisible is false
    // even for boxes that are meant to show.
    const bool noVirtual = kindBoxes_[1]->isHidden() && kindBoxes_[3]->isHidden();
    // With exactly one part and no virtual channels there is nothing to choose. A counter with
    // only a QMB part gets box 0 checked and Add enabled right away.
    if (noVirtual && s->HasQmbPart != s->HasHmvPart) {
      kindBoxes_[s->HasQmbPart ? 0 : 2]->setChecked(true);
      checkedOne = true;
    }
  }
  if (SourceHasPanel(s->Index)) {
    btnAdd_->setEnabled(false);
    btnRemove_->setEnabled(true);
    // The kinds of a source are fixed while it has a panel; to change them it must be removed and
    // added again.
    for (QCheckBox* b : kindBoxes_) b->setEnabled(false);
  } else {
    btnAdd_->setEnabled(checkedOne || !counter);
    btnRemove_->setEnabled(false);
  }
  UpdateOkButton();
}

void TFormLogFileDefinition::SourceKindClick() {
  bool any = false;
  for (QCheckBox* b : kindBoxes_) any = any || b->isChecked();
  btnAdd_->setEnabled(any);
}

// ---- Clicks ---------------------------------------------------------------------------------------------

void TFormLogFileDefinition::LogTypeClick(TPanel& panel, QCheckBox& box) {
  changed_ = true;
  // Only the first panel supplies the type part of the file name; clicks in later panels leave the
  // name as it is.
  if (!panels_.empty() && panels_.front().get() == &panel) BuildTypesNamePart(panel);
  if (panel.LinCo != nullptr) {
    // The grid of linear combinations shows only when the click left the type with tag 1,
    // frequency, checked. A click on another type hides it, and BuildSimpleLogDefinition then
    // leaves its channels out.
    const bool show = !hideLinCombs_ && box.property("Tag").toInt() == 1 && box.isChecked();
    panel.LinCo->setVisible(show);
    if (panel.LinCoLabel) panel.LinCoLabel->setVisible(show);
  }
  UpdateOkButton();
}

void TFormLogFileDefinition::ChannelsChannelEnabled(TPanel&, TZT_Channels& grid, int32_t channel, bool on) {
  // A channel beyond the grid's maximum is switched off again at once. Other switches count as an
  // edit, except while a definition is being loaded.
  if (on && channel > grid.MaxChannels()) {
    grid.SetChannelEnabled(channel, false);
  } else if (!loading_) {
    changed_ = true;
  }
  UpdateOkButton();
}

void TFormLogFileDefinition::SelectClick(TPanel& p, bool none) {
  const TLogSourceInfo* s = nullptr;
  for (const TLogSourceInfo& x : sources_)
    if (x.Index == p.SourceIndex) s = &x;
  // 24 is the fallback when the source is not found, its count is 0 or the panel is of a virtual
  // kind.
  int32_t n = 24;
  if (s != nullptr) {
    const int32_t count = p.Kind == pkQMB ? s->QmbChannelCount
                          : p.Kind == pkSensor ? s->SensorChannelCount
                          : p.Kind == pkHMV ? s->HmvChannelCount
                                            : 0;
    n = count > 0 ? count : 24;
  }
  // With 4 HMV channels, selecting all turns 1 to 4 on and 5 to 24 off; selecting none turns all
  // 24 off.
  for (int32_t c = 1; c <= 24; ++c) p.Channels->SetChannelEnabled(c, !none && c <= n);
  if (p.LinCo != nullptr)
    for (int32_t c = 1; c <= 2; ++c) p.LinCo->SetChannelEnabled(c, !none);
  UpdateOkButton();
}

void TFormLogFileDefinition::FileNameAutoClick() {
  // The name field and Browse are usable only while automatic naming is unchecked.
  const bool manual = !cbFileNameAuto_->isChecked();
  editFileName_->setEnabled(manual);
  btnBrowse_->setEnabled(manual);
}

void TFormLogFileDefinition::BrowseClick() {
  if (!ChooseFile) return;
  const std::string chosen = ChooseFile(rootFolder_, fileName_);
  if (chosen.empty()) return;
  std::string folder, name;
  SplitPath(chosen, folder, name);
  // A choice without a folder part keeps the current folder.
  if (!folder.empty()) rootFolder_ = folder;
  // A change of letter case alone is a new name too.
  if (name != fileName_) {
    fileName_ = name;
    // UpdateAutoFileName builds a name only when both parts are set, so emptying them protects the
    // chosen name from the call below.
    sourceLetters_.clear();
    typesName_.clear();
  }
  UpdateAutoFileName();
}

void TFormLogFileDefinition::EndClick(bool ok) {
  if (!ok) {
    reject();
    return;
  }
  const std::string shown = rootFolder_ + fileName_;
  const std::string typed = FromQ(editFileName_->text());
  std::string folder = rootFolder_, name = fileName_;
  // An untouched field keeps the stored folder and name; only edited text is split. A field left
  // empty gives an empty name and is refused below.
  if (typed != shown) SplitPath(typed, folder, name);
  // A typed path without a file name is no file: refused, the field named.
  if (name.empty()) {
    const std::string text = FieldMessage("Filename", "Invalid path " + typed) + "\nNo file name given.";
    DebugLogError(dcUserInput, "TFormLogFileDefinition.btnEndClick: " + text);
    if (Beep) Beep();
    ErrorBox(text, FromQ(windowTitle()));
    editFileName_->setFocus(Qt::OtherFocusReason);
    return;
  }
  // The continuation holds its own copies of folder and name, as this method's locals may be gone
  // when it runs. Until then no member has changed and the dialog stays open.
  CheckFolderLater(this, folder, "TFormLogFileDefinition.btnEndClick", Beep, FromQ(windowTitle()), "Filename",
                   editFileName_, nullptr, [this, folder, name] { AcceptFileName(folder, name); });
}

void TFormLogFileDefinition::AcceptFileName(const std::string& folder, const std::string& name) {
  // The path is put together as rootFolder_ + fileName_ throughout, so the folder must end in a
  // slash.
  rootFolder_ = WithTrailingSlash(folder);
  fileName_ = name;
  ShowFileName();
  // Edits in the panels set changed_ when they happen. The file name and the options do not, so
  // they are compared here with the definition that was loaded.
  if (edited_) {
    const TLogDefinition& d = *edited_;
    if (d.AddHeader != GetAddHeader() || d.Enabled != GetLogEnabled() || d.FileName != rootFolder_ + fileName_ ||
        d.FileSize != GetFileSizeLimit() || d.PrependDate != GetPrependDate() || d.Option != cbSyncTime_->isChecked())
      changed_ = true;
  }
  accept();
}

// ---- Names and the Ok button ----------------------------------------------------------------------------

void TFormLogFileDefinition::BuildTypesNamePart(const TPanel& panel) {
  typesName_.clear();
  for (QCheckBox* b : panel.TypeBoxes) {
    // isEnabledTo the parent tests the box's own state and ignores a disabled group around it,
    // which isEnabled would not.
    if (!b->isChecked() || !b->isEnabledTo(b->parentWidget())) continue;
    if (b->objectName().contains(QStringLiteral("Sensor")))
      typesName_ += "Sensor";
    else
      typesName_ += LogTypeShortName(b->property("Tag").toInt(), panel.Kind == pkQMB || panel.Kind == pkQMBVirtual);
  }
  UpdateAutoFileName();
}

void TFormLogFileDefinition::UpdateAutoFileName() {
  // Types "Freq", letter "A" and definition number 0 give "Freq_A_1.txt". During a load, or with
  // either part missing, the present name stays.
  if (!loading_ && !sourceLetters_.empty() && !typesName_.empty())
    fileName_ = typesName_ + "_" + sourceLetters_ + "_" + std::to_string(definitionNumber_ + 1) + ".txt";
  ShowFileName();
}

void TFormLogFileDefinition::ShowFileName() {
  // Without a file name the field is empty and does not show the folder alone.
  editFileName_->setText(fileName_.empty() ? QString() : ToQ(rootFolder_ + fileName_));
  // Puts the cursor at the start so that a long path shows its beginning.
  editFileName_->setCursorPosition(0);
}

TSimpleLogDefinition TFormLogFileDefinition::BuildSimpleLogDefinition(const TPanel& p) const {
  TSimpleLogDefinition d;
  d.StringClass = (p.Kind == pkQMBVirtual || p.Kind == pkHMVVirtual) ? scVirtual : scStandard;
  d.SessionIndex = p.SourceIndex;
  d.SourceCopy = false;
  // SourceCopy is set only for an HMV panel whose HMV session is a copy and whose source has more
  // than the HMV part. LoadLogDefinition uses the flag to find its way back to the HMV kind.
  if (IsHmvKind(p.Kind))
    for (const TLogSourceInfo& s : sources_)
      if (s.Index == p.SourceIndex) d.SourceCopy = s.HmvSourceCopy && !s.HmvOnly;
  // A type box's own state counts: the sensor's group is disabled as a whole.
  for (QCheckBox* b : p.TypeBoxes) {
    if (!b->isChecked() || !b->isEnabledTo(b->parentWidget())) continue;
    const int32_t tag = b->property("Tag").toInt();
    // Each tag is one bit: tag 1 adds 2, tag 8 adds 256. Tags up to 15 fit into the 16 bits.
    d.LogTypes = static_cast<uint16_t>(d.LogTypes | (1u << tag));
    // These types replace the string class set from the panel kind; if several are checked, the
    // last one in TypeBoxes wins.
    if (tag == 8) d.StringClass = scAvgShort;
    if (tag == 9) d.StringClass = scAvgLong;
    if (b->objectName().endsWith(QStringLiteral("cbRaw1ms"))) d.StringClass = scSpecial;
  }
  for (int32_t n = 1; n <= 24; ++n) {
    // Row 0 holds the channels, row 1 the linear combinations and row 2 the WIO boxes. IsEnabled
    // addresses the same rows as 1, 2 and 3 when loading.
    d.Enabled[0][static_cast<size_t>(n - 1)] = p.Channels->GetChannelEnabled(n);
    // Combinations exist only for n = 1 and 2, and they count only while their grid is shown; the
    // remaining entries become false.
    d.Enabled[1][static_cast<size_t>(n - 1)] = p.LinCo != nullptr && !p.LinCo->isHidden() && n <= 2 &&
                                               p.LinCo->IsChannelVisible(n) && p.LinCo->GetChannelEnabled(n);
  }
  // The boxes fill the array from the front, so the first null ends the row.
  for (int32_t k = 0; k < 4 && p.Wio[static_cast<size_t>(k)] != nullptr; ++k)
    d.Enabled[2][static_cast<size_t>(k)] = p.Wio[static_cast<size_t>(k)]->isChecked();
  return d;
}

void TFormLogFileDefinition::UpdateOkButton() {
  // Ok needs at least one panel, and every panel needs a log type and at least one enabled entry
  // in any row. Testing the built definitions applies the same rules as the final result.
  bool ok = !panels_.empty();
  for (const auto& p : panels_) {
    const TSimpleLogDefinition d = BuildSimpleLogDefinition(*p);
    bool any = false;
    for (const TEnableSet& set : d.Enabled)
      for (bool e : set) any = any || e;
    ok = ok && d.LogTypes != 0 && any;
  }
  btnOk_->setEnabled(ok);
}

std::optional<TLogDefinition> TFormLogFileDefinition::BuildLogDefinition() {
  if (panels_.empty()) return std::nullopt;
  // The first panel starts the definition and the others follow in panel order, the order in which
  // LoadLogDefinition rebuilds them.
  TLogDefinition def(BuildSimpleLogDefinition(*panels_.front()));
  for (size_t i = 1; i < panels_.size(); ++i) def.AddSimple(BuildSimpleLogDefinition(*panels_[i]));
  def.AddHeader = GetAddHeader();
  def.Enabled = GetLogEnabled();
  def.Option = cbSyncTime_->isChecked();
  def.FileName = rootFolder_ + fileName_;
  def.DifferentDevices = differentDevices_;
  def.SetFileSize(GetFileSizeLimit());
  def.PrependDate = GetPrependDate();
  // The panels still show this definition, so loading the same number again returns at once and
  // keeps them. ResetDialog and FillSourceCombo undo this mark.
  loadedNumber_ = definitionNumber_;
  return def;
}

// ---- Loading --------------------------------------------------------------------------------------------------

void TFormLogFileDefinition::LoadLogDefinition(int32_t number, const TLogDefinition& def) {
  if (number == loadedNumber_) return;
  // Must come before the fields are set, since it clears the file name, the panels and the change
  // flags.
  ResetDialog();
  definitionNumber_ = number;
  cbAddHeader_->setChecked(def.AddHeader);
  cbEnabled_->setChecked(def.Enabled);
  cbSyncTime_->setChecked(def.Option);
  SetFileSizeItem(FileSizeItemOfLimit(def.FileSize));
  SetFileDateItem(def.PrependDate ? 1 : 0);
  SplitPath(def.FileName, rootFolder_, fileName_);
  // While this is set, channel switches do not count as edits and UpdateAutoFileName leaves the
  // saved name alone.
  loading_ = true;
  for (const TSimpleLogDefinition& simple : def.Simple) {
    int comboPos = -1;
    for (size_t i = 0; i < sources_.size(); ++i)
      if (sources_[i].Index == simple.SessionIndex) comboPos = static_cast<int>(i);
    // A source that no longer exists gets no panel.
    if (comboPos < 0) continue;
    {
      const QSignalBlocker block(comboSource_);
      comboSource_->setCurrentIndex(comboPos);
    }
    // Called directly so that it runs exactly once for each entry, even when the index did not
    // change and no signal would have come.
    ComboSourceChange();
    const TLogSourceInfo& s = sources_[static_cast<size_t>(comboPos)];
    int32_t kind = pkSensor;
    if (s.IsCounter()) {
      // HmvOnly counts as well, because BuildSimpleLogDefinition never sets SourceCopy for such a
      // source. With HmvOnly and scVirtual the result is pkHMVVirtual.
      const bool hmv = simple.SourceCopy || s.HmvOnly;
      const bool virt = simple.StringClass == scVirtual;
      kind = hmv ? (virt ? pkHMVVirtual : pkHMV) : (virt ? pkQMBVirtual : pkQMB);
    }
    AddSourcePanels(s, {kind});
    btnAdd_->setEnabled(false);
    btnRemove_->setEnabled(true);
    for (QCheckBox* b : kindBoxes_) b->setEnabled(false);
    if (TPanel* p = FindPanel(s.Index, kind)) LoadSimpleLogDefinition(*p, simple);
  }
  loading_ = false;
  // A saved type that can no longer be used must leave the file name too. This works only after
  // loading_ is off, as UpdateAutoFileName builds no name before that.
  if (typeDropped_ && !panels_.empty()) BuildTypesNamePart(*panels_.front());
  ShowFileName();
  UpdateOkButton();
  // Overrides what LogTypeClick set during the load: a freshly loaded definition counts as changed
  // only if a type was dropped.
  changed_ = typeDropped_;
  edited_ = def;
  // Set last, so that a load broken off by an exception leaves -1 from ResetDialog and can be
  // repeated.
  loadedNumber_ = number;
}

void TFormLogFileDefinition::LoadSimpleLogDefinition(TPanel& p, const TSimpleLogDefinition& simple) {
  QCheckBox* frequency = nullptr;
  for (QCheckBox* b : p.TypeBoxes) {
    const int32_t tag = b->property("Tag").toInt();
    // A sensor's type boxes are checked whatever the definition says.
    const bool on = p.Kind == pkSensor ? true : simple.HasLogType(tag);
    b->setChecked(on);
    // The type was saved but its box is disabled now; it stays checked, yet
    // BuildSimpleLogDefinition will skip it.
    if (on && !b->isEnabledTo(b->parentWidget())) typeDropped_ = true;
    if (tag == 1 && p.Kind == pkQMB) frequency = b;
  }
  for (int32_t n = 1; n <= 24; ++n) p.Channels->SetChannelEnabled(n, simple.IsEnabled(1, n));
  if (p.LinCo != nullptr)
    for (int32_t n = 1; n <= 2; ++n) p.LinCo->SetChannelEnabled(n, simple.IsEnabled(2, n));
  for (int32_t k = 1; k <= 4 && p.Wio[static_cast<size_t>(k - 1)] != nullptr; ++k)
    p.Wio[static_cast<size_t>(k - 1)]->setChecked(simple.IsEnabled(3, k));
  // setChecked emits no clicked signal, so the handler is run by hand to show or hide the grid of
  // linear combinations.
  if (frequency != nullptr) LogTypeClick(p, *frequency);
}

}  // namespace qmx
