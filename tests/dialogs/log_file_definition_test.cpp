/*
 * Drives the dialog that puts together the definition of a log file from up to four data sources.
 * A test fills the source list, chooses a source, adds its panels, ticks types and channels, and
 * then reads the file name and the definition built from the panels. Stored definitions go the
 * other way, from the loaded record to the panels and back, with a flag that tells whether
 * anything changed. Message boxes, the beep and the file chooser are replaced, so no test waits
 * for a user, and Ok is answered asynchronously, so tests wait for its outcome.
 */
#include "dialogs/log_file_definition.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <filesystem>
#include <fstream>
#include <functional>

#include "base/messages.h"
#include "qt_test_app.h"
#include "shots.h"
#include "temp_dir.h"
#include "wait_until.h"
#include "widgets/channels.h"

namespace fs = std::filesystem;

namespace qmx {
namespace {

// Keeps the message texts and answers idOK at once. The list also serves as the signal that Ok was
// refused, see OkAnswered.
class TBoxes : public TMessageBoxes {
 public:
  int32_t Show(TMessageBoxKind, const std::string& text, const std::string&) override {
    shown.push_back(text);
    return idOK;
  }
  std::vector<std::string> shown;
};

// Ok asks for the folder on a worker: the dialog ends, or complains and
// stays, once the answer is there.
bool OkAnswered(QDialog& d, const std::vector<std::string>& shown) {
  // Events are processed inside the wait so that the worker's answer can reach the dialog on this
  // thread. The dialog has to be open and the list of boxes empty beforehand; otherwise the
  // condition is true at once and nothing is waited for.
  return test::WaitUntil([&] {
    QCoreApplication::processEvents();
    return !d.isVisible() || !shown.empty();
  });
}

// Enables the channels 1 to on and switches the rest of the 24 off explicitly, whatever
// InitChannelData has set. Channel n sits at index n - 1, so Record(cdkReal, 4) enables the
// indexes 0 to 3.
TZT_ChannelData Record(int32_t kind, int32_t on) {
  TZT_ChannelData d;
  InitChannelData(d, kind);
  for (int32_t n = 1; n <= 24; ++n) d.Enabled[static_cast<size_t>(n - 1)] = n <= on;
  return d;
}

// A: counter with a QMB part only. B: another counter with QMB, HMV,
// virtual channels, linear combinations and two WIO cards. C: a sensor.
TLogSourceInfo CounterA() {
  // Has a serial number other than B's, so a log of both counts as one from different devices.
  TLogSourceInfo s;
  s.Index = 0;
  s.Serial = 0x1234;
  s.Color = 0x00FFFF;
  s.QmbChannelCount = 4;
  s.Channels = Record(cdkReal, 4);
  return s;
}

TLogSourceInfo CounterB() {
  TLogSourceInfo s;
  s.Index = 1;
  s.FriendlyName = "Maser";
  s.Serial = 0x5678;
  s.Color = 0x800000;
  s.HasHmvPart = true;
  s.QmbChannelCount = 6;
  s.HmvChannelCount = 2;
  s.Channels = Record(cdkReal, 6);
  s.HmvChannels = Record(cdkReal, 2);
  s.VirtualChannelCount = 2;
  s.VirtualChannels = Record(cdkReal, 2);
  s.VirtualDescription = "Virtual 1-2";
  s.LinCombsInUse = true;
  // Two combinations are enabled from the start and appear as "11" in the second enable set of the
  // built definition.
  s.LinCombChannels = Record(cdkLinComb, 2);
  s.WioCards = 2;
  return s;
}

TLogSourceInfo SensorC() {
  TLogSourceInfo s;
  s.Index = 2;
  // Session type 1 marks a sensor. It gets a panel of its own kind, pkSensor, and needs no kind
  // box to be ticked before Add.
  s.SessionType = 1;
  s.SensorChannelCount = 6;
  s.Channels = Record(cdkReal, 6);
  s.Color = 0x00FF00;
  return s;
}

// Gives each test a fresh dialog with the three sources A, B and C, a log folder below a temporary
// directory and definition number 3, which file names show as 4.
class LogFileDefinitionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::TestApp();
    boxes_ = std::make_shared<TBoxes>();
    SetMessageBoxes(boxes_);
    // The trailing slash belongs to the folder, as names are appended to it directly. The folder
    // is not created here; the test that needs it on disk does that itself.
    root_ = dir_.string() + "/Logs/";
    dlg_ = std::make_unique<TFormLogFileDefinition>();
    // Counts the beeps instead of sounding them.
    dlg_->Beep = [this] { ++beeps_; };
    NewDefinition(3);
  }
  void TearDown() override {
    // The dialog goes first, while the recorder is still installed.
    dlg_.reset();
    SetMessageBoxes(nullptr);
  }
  // Brings the dialog back to an empty definition. The reset comes first; sources, folder and
  // number are then filled in again. Numbers count from 0 and the file name shows number + 1, so 0
  // gives "_1".
  void NewDefinition(int32_t number) {
    dlg_->ResetDialog();
    dlg_->FillSourceCombo(std::vector<TLogSourceInfo>{CounterA(), CounterB(), SensorC()});
    dlg_->SetRootFolder(root_);
    dlg_->SetDefinitionNumber(number);
  }
  // The combo box keeps the order in which the sources were filled in, so 0, 1 and 2 are A, B and
  // C.
  void Choose(int32_t comboPos) { dlg_->SourceCombo()->setCurrentIndex(comboPos); }
  void Check(int32_t source, int32_t kind, int32_t tag, bool on = true) {
    QCheckBox* b = dlg_->TypeBox(source, kind, tag);
    ASSERT_NE(b, nullptr) << source << "/" << kind << "/" << tag;
    // Clicks rather than sets the state, so that the dialog reacts as it does to a user, and only
    // when the state differs, as a second click would undo the first. A disabled box ignores the
    // click.
    if (b->isChecked() != on) b->click();
  }
  std::vector<std::pair<int32_t, int32_t>> Keys() const {
    std::vector<std::pair<int32_t, int32_t>> k;
    for (int32_t i = 0; i < dlg_->PanelCount(); ++i) k.push_back(dlg_->PanelKey(i));
    return k;
  }
  // A and B (QMB + HMV) added, A with Phase and Frequency.
  void AddAandB() {
    // A has just a QMB part, whose kind box is ticked at once, so Add works directly. B has
    // several parts, and its kind boxes have to be clicked first.
    Choose(0);
    dlg_->AddButton()->click();
    Check(0, pkQMB, 0);
    Check(0, pkQMB, 1);
    Choose(1);
    dlg_->KindBox(0)->click();
    dlg_->KindBox(2)->click();
    dlg_->AddButton()->click();
  }

  std::shared_ptr<TBoxes> boxes_;
  test::TTempDir tmp_;
  // Taken from tmp_, which therefore has to be declared before it.
  fs::path dir_ = tmp_.Dir();
  std::string root_;
  std::unique_ptr<TFormLogFileDefinition> dlg_;
  int beeps_ = 0;
};

TEST_F(LogFileDefinitionTest, SourceChoiceSetsTheKindBoxes) {
  // (combo position, QMB visible/enabled/checked, QMB virtual visible, HMV enabled/checked, Add enabled)
  const struct {
    int pos;
    bool qmbVisible, qmbEnabled, qmbChecked, virtVisible, hmvEnabled, hmvChecked, add;
  } kCases[] = {
      {0, true, true, true, false, false, false, true},   // only a QMB part: checked at once
      {1, true, true, false, true, true, false, false},   // virtual channels: the user chooses
      {2, false, true, false, false, true, false, true},  // sensor: no kind boxes
  };
  for (const auto& c : kCases) {
    Choose(c.pos);
    EXPECT_EQ(!dlg_->KindBox(0)->isHidden(), c.qmbVisible) << c.pos;
    EXPECT_EQ(dlg_->KindBox(0)->isEnabled(), c.qmbEnabled) << c.pos;
    EXPECT_EQ(dlg_->KindBox(0)->isChecked(), c.qmbChecked) << c.pos;
    EXPECT_EQ(!dlg_->KindBox(1)->isHidden(), c.virtVisible) << c.pos;
    EXPECT_EQ(dlg_->KindBox(2)->isEnabled(), c.hmvEnabled) << c.pos;
    EXPECT_EQ(dlg_->KindBox(2)->isChecked(), c.hmvChecked) << c.pos;
    EXPECT_EQ(dlg_->AddButton()->isEnabled(), c.add) << c.pos;
    EXPECT_FALSE(dlg_->RemoveButton()->isEnabled()) << c.pos;
  }
  Choose(1);
  // For B one ticked kind is enough to enable Add, and taking the tick away disables it again.
  dlg_->KindBox(2)->click();
  EXPECT_TRUE(dlg_->AddButton()->isEnabled());
  dlg_->KindBox(2)->click();
  EXPECT_FALSE(dlg_->AddButton()->isEnabled());
  EXPECT_EQ(dlg_->SourceCombo()->itemText(1), "B: Maser");
}

TEST_F(LogFileDefinitionTest, AddBuildsPanelsNameAndDefinition) {
  EXPECT_FALSE(dlg_->OkButton()->isEnabled());
  AddAandB();
  // One panel for each source and kind: B was added once with two kinds ticked and therefore gets
  // two.
  EXPECT_EQ(Keys(), (std::vector<std::pair<int32_t, int32_t>>{{0, pkQMB}, {1, pkQMB}, {1, pkHMV}}));
  EXPECT_EQ(dlg_->SourceLetters(), "AB");
  // The name is made of the types of the first panel, the letters of the sources in the order they
  // were added, and the number 3 + 1 = 4. B has two panels but gives one letter.
  EXPECT_EQ(dlg_->FileName(), "PhaseFreq_AB_4.txt");
  EXPECT_EQ(dlg_->FileEdit()->text().toStdString(), root_ + "PhaseFreq_AB_4.txt");
  EXPECT_TRUE(dlg_->DifferentDevices());
  EXPECT_FALSE(dlg_->WarningLabel()->isHidden());
  // The combo box still stands on B, which now has panels: it can be removed but not added again.
  EXPECT_FALSE(dlg_->AddButton()->isEnabled());
  EXPECT_TRUE(dlg_->RemoveButton()->isEnabled());
  // B's panels have no type yet.
  EXPECT_FALSE(dlg_->OkButton()->isEnabled());
  // A type in B's QMB panel alone is not enough; Ok stays disabled until the HMV panel has one
  // too.
  Check(1, pkQMB, 1);
  EXPECT_FALSE(dlg_->OkButton()->isEnabled());
  Check(1, pkHMV, 4);
  EXPECT_TRUE(dlg_->OkButton()->isEnabled());
  // Types a source cannot deliver are offered disabled.
  EXPECT_FALSE(dlg_->TypeBox(0, pkQMB, 3)->isEnabled());  // not in raw-data mode
  EXPECT_TRUE(dlg_->TypeBox(1, pkHMV, 5)->isEnabled());   // two HMV channels
  // A has no WIO card and B has two, so card 2 is offered for B and card 3 is not.
  EXPECT_FALSE(dlg_->WioBox(0, 1)->isEnabled());
  EXPECT_TRUE(dlg_->WioBox(1, 2)->isEnabled());
  EXPECT_FALSE(dlg_->WioBox(1, 3)->isEnabled());
  EXPECT_EQ(dlg_->LinCombGrid(0, pkQMB), nullptr);
  ASSERT_NE(dlg_->LinCombGrid(1, pkQMB), nullptr);
  dlg_->WioBox(1, 2)->click();
  dlg_->SyncTimeBox()->click();
  dlg_->SetFileSizeItem(2);
  dlg_->SetFileDateItem(1);

  std::optional<TLogDefinition> def = dlg_->BuildLogDefinition();
  ASSERT_TRUE(def);
  ASSERT_EQ(def->GetSimpleCount(), 3);
  // (index, copy, types, class, set 1, set 2, set 3)
  const struct {
    int32_t index;
    bool copy;
    uint16_t types;
    uint8_t cls;
    const char* set1;
    const char* set2;
    const char* set3;
  } kSimple[] = {
      {0, false, 0x0003, scStandard, "111100000000000000000000", "000000000000000000000000",
       "000000000000000000000000"},
      {1, false, 0x0002, scStandard, "111111000000000000000000", "110000000000000000000000",
       "010000000000000000000000"},
      {1, true, 0x0010, scStandard, "110000000000000000000000", "000000000000000000000000",
       "000000000000000000000000"},
  };
  for (int i = 0; i < 3; ++i) {
    const TSimpleLogDefinition& s = *def->GetSimple(i);
    EXPECT_EQ(s.SessionIndex, kSimple[i].index) << i;
    EXPECT_EQ(s.SourceCopy, kSimple[i].copy) << i;
    EXPECT_EQ(s.LogTypes, kSimple[i].types) << i;
    EXPECT_EQ(s.StringClass, kSimple[i].cls) << i;
    EXPECT_EQ(s.GetEnabledText(1), kSimple[i].set1) << i;
    EXPECT_EQ(s.GetEnabledText(2), kSimple[i].set2) << i;
    EXPECT_EQ(s.GetEnabledText(3), kSimple[i].set3) << i;
  }
  EXPECT_EQ(def->FileName, root_ + "PhaseFreq_AB_4.txt");
  EXPECT_TRUE(def->AddHeader);
  EXPECT_TRUE(def->Enabled);
  EXPECT_TRUE(def->Option);
  EXPECT_TRUE(def->DifferentDevices);
  EXPECT_TRUE(def->PrependDate);
  // Item 2 of the size list is 256 * 1024 * 1024 bytes.
  EXPECT_EQ(def->FileSize, 268'435'456);

  dlg_->show();
  test::SaveShot(dlg_->grab().toImage(), "qmx_log_definition.png");
  dlg_->hide();
}

TEST_F(LogFileDefinitionTest, TypeNamesOfTheFirstPanel) {
  // (tags checked on A's panel, expected types part)
  const struct {
    // Names are joined in the order of the tags. Tags 2 and 6 have the same name, which is then
    // repeated and not merged.
    std::vector<int32_t> tags;
    const char* name;
  } kCases[] = {{{0, 1}, "PhaseFreq"}, {{2, 6}, "PhaseDiffPhaseDiff"}, {{1}, "Freq"}, {{0, 2}, "PhasePhaseDiff"}};
  for (const auto& c : kCases) {
    // Starts anew for each case, as ticks from the case before would add to the name.
    NewDefinition(0);
    Choose(0);
    dlg_->AddButton()->click();
    for (int32_t t : c.tags) Check(0, pkQMB, t);
    EXPECT_EQ(dlg_->FileName(), std::string(c.name) + "_A_1.txt");
  }
  // A sensor's only type is checked from the start.
  NewDefinition(5);
  Choose(2);
  dlg_->AddButton()->click();
  EXPECT_EQ(dlg_->FileName(), "Sensor_C_6.txt");
  EXPECT_TRUE(dlg_->OkButton()->isEnabled());
  // The box around the sensor's type is disabled, so the user cannot untick the one type that
  // there is.
  EXPECT_FALSE(dlg_->TypeBox(2, pkSensor, 0)->parentWidget()->isEnabled());
}

TEST_F(LogFileDefinitionTest, RemovingTheFirstSourceRebuildsTheName) {
  AddAandB();
  // Tag 2 gives B's QMB panel a type with a name of its own, so that the file name shows which
  // panel it comes from once A is gone.
  Check(1, pkQMB, 2);
  // Remove A, whose panel is the first: B's first panel names the file now.
  Choose(0);
  EXPECT_TRUE(dlg_->RemoveButton()->isEnabled());
  dlg_->RemoveButton()->click();
  // B's panels move up and keep their keys. The letters, the name and the warning about different
  // devices are worked out again from what is left.
  EXPECT_EQ(Keys(), (std::vector<std::pair<int32_t, int32_t>>{{1, pkQMB}, {1, pkHMV}}));
  EXPECT_EQ(dlg_->SourceLetters(), "B");
  EXPECT_EQ(dlg_->FileName(), "PhaseDiff_B_4.txt");
  EXPECT_FALSE(dlg_->DifferentDevices());
  EXPECT_TRUE(dlg_->WarningLabel()->isHidden());
  // A can be added again, now behind B.
  EXPECT_TRUE(dlg_->AddButton()->isEnabled());
  // A returns without a ticked type, and B's panel is still the first, so only the letters in the
  // name change.
  dlg_->AddButton()->click();
  EXPECT_EQ(dlg_->SourceLetters(), "BA");
  EXPECT_EQ(dlg_->FileName(), "PhaseDiff_BA_4.txt");
  // Removing the last source clears the name.
  Choose(1);
  dlg_->RemoveButton()->click();
  Choose(0);
  dlg_->RemoveButton()->click();
  EXPECT_EQ(dlg_->PanelCount(), 0);
  EXPECT_EQ(dlg_->FileName(), "");
  EXPECT_EQ(dlg_->FileEdit()->text(), "");
  EXPECT_FALSE(dlg_->OkButton()->isEnabled());
}

TEST_F(LogFileDefinitionTest, ChangeOfKindGivesOtherPanels) {
  Choose(1);
  dlg_->KindBox(0)->click();
  dlg_->AddButton()->click();
  EXPECT_EQ(Keys(), (std::vector<std::pair<int32_t, int32_t>>{{1, pkQMB}}));
  // To get other kinds, the source has to be removed first and then added anew with other boxes
  // ticked.
  EXPECT_FALSE(dlg_->KindBox(2)->isEnabled());  // a source with a panel cannot add more
  dlg_->RemoveButton()->click();
  Choose(1);
  dlg_->KindBox(1)->click();
  dlg_->KindBox(2)->click();
  dlg_->AddButton()->click();
  EXPECT_EQ(Keys(), (std::vector<std::pair<int32_t, int32_t>>{{1, pkQMBVirtual}, {1, pkHMV}}));
  Check(1, pkQMBVirtual, 11);
  Check(1, pkHMV, 4);
  std::optional<TLogDefinition> def = dlg_->BuildLogDefinition();
  ASSERT_TRUE(def);
  // The panel's kind decides the string class: virtual channels give scVirtual, where the QMB and
  // HMV panels above give scStandard.
  EXPECT_EQ(def->GetSimple(0)->StringClass, scVirtual);
  // Tag 11 is bit 11, that is 0x0800.
  EXPECT_EQ(def->GetSimple(0)->LogTypes, 1u << 11);
  EXPECT_EQ(dlg_->FileName(), "FreqAbsV_B_4.txt");
}

// A definition as it could have been saved earlier, for the sources 7, 0, 1 and 2. The first and
// third channel are enabled, "101", but just the second one for the HMV part of source 1. The
// header is off and the size limit is 512 * 1024 * 1024 bytes, so both can be told apart from what
// a new definition has in these tests.
TLogDefinition StoredDefinition(const std::string& file) {
  TLogDefinition def;
  std::array<TEnableSet, kEnableSets> sets{};
  sets[0][0] = sets[0][2] = true;
  def.AddSimple(TSimpleLogDefinition(7, 0x0003, false, scStandard, sets));  // source H is gone
  def.AddSimple(TSimpleLogDefinition(0, 0x0001, false, scStandard, sets));
  std::array<TEnableSet, kEnableSets> hmv{};
  hmv[0][1] = true;
  def.AddSimple(TSimpleLogDefinition(1, 0x0010, true, scStandard, hmv));
  def.AddSimple(TSimpleLogDefinition(2, 0x0001, false, scStandard, sets));
  def.FileName = file;
  def.AddHeader = false;
  def.Enabled = true;
  def.FileSize = 536'870'912;
  return def;
}

TEST_F(LogFileDefinitionTest, LoadKeysPanelsBySourceAndKind) {
  const std::string file = root_ + "Stored_Name.txt";
  // The panels follow from the entries: SourceCopy makes source 1 an HMV panel, and the session
  // type makes source 2 a sensor panel. Index 7 has no source in the list and is passed over.
  dlg_->LoadLogDefinition(2, StoredDefinition(file));
  // The missing source gets no panel; the others get the panels of their parts.
  EXPECT_EQ(Keys(), (std::vector<std::pair<int32_t, int32_t>>{{0, pkQMB}, {1, pkHMV}, {2, pkSensor}}));
  EXPECT_TRUE(dlg_->TypeBox(0, pkQMB, 0)->isChecked());
  EXPECT_FALSE(dlg_->TypeBox(0, pkQMB, 1)->isChecked());
  EXPECT_TRUE(dlg_->TypeBox(1, pkHMV, 4)->isChecked());
  EXPECT_FALSE(dlg_->ChannelGrid(1, pkHMV)->GetChannelEnabled(1));
  EXPECT_TRUE(dlg_->ChannelGrid(1, pkHMV)->GetChannelEnabled(2));
  EXPECT_TRUE(dlg_->ChannelGrid(0, pkQMB)->GetChannelEnabled(3));
  EXPECT_FALSE(dlg_->ChannelGrid(0, pkQMB)->GetChannelEnabled(2));
  // The stored path is split into folder and name. The name stays as stored and is not replaced by
  // one made from the types.
  EXPECT_EQ(dlg_->FileName(), "Stored_Name.txt");
  EXPECT_EQ(dlg_->RootFolder(), root_);
  EXPECT_FALSE(dlg_->AddHeaderBox()->isChecked());
  EXPECT_EQ(dlg_->GetFileSizeLimit(), 536'870'912);
  // Losing the entry of the missing source does not count as a change.
  EXPECT_FALSE(dlg_->Changed());
  EXPECT_TRUE(dlg_->OkButton()->isEnabled());

  // Ok without a change: nothing to rebuild.
  dlg_->open();
  dlg_->OkButton()->click();
  ASSERT_TRUE(OkAnswered(*dlg_, boxes_->shown));
  EXPECT_EQ(dlg_->result(), QDialog::Accepted);
  EXPECT_FALSE(dlg_->Changed());
  std::optional<TLogDefinition> rebuilt = dlg_->BuildLogDefinition();
  ASSERT_TRUE(rebuilt);
  // Three entries come back where four were stored, because the definition is built from the
  // panels and source 7 has none.
  ASSERT_EQ(rebuilt->GetSimpleCount(), 3);
  EXPECT_EQ(rebuilt->GetSimple(0)->SessionIndex, 0);
  EXPECT_EQ(rebuilt->GetSimple(1)->SourceCopy, true);
  EXPECT_EQ(rebuilt->GetSimple(1)->GetEnabledText(1), "010000000000000000000000");
  EXPECT_EQ(rebuilt->FileName, file);
}

TEST_F(LogFileDefinitionTest, OkResults) {
  const std::string file = root_ + "Stored_Name.txt";
  // Makes the log folder exist, so that the cases that keep their path do not depend on Ok
  // creating it.
  fs::create_directories(root_);
  // A plain file, not a folder. A path below it cannot be created, which gives a case that must
  // fail on disk.
  std::string blocked = (dir_ / "file").string();
  { std::ofstream(blocked) << "x"; }
  // (what is done before Ok, accepted, changed, file name of the rebuilt definition)
  const struct {
    const char* what;
    std::function<void(TFormLogFileDefinition&)> edit;
    bool accepted;
    bool changed;
    std::string fileName;
  } kCases[] = {
      {"nothing", [](TFormLogFileDefinition&) {}, true, false, file},
      {"letter case only",
       [&](TFormLogFileDefinition& d) {
         // Switches the automatic name off, so that a typed path counts. The comparison with the
         // stored name respects letter case, and so this is a change.
         d.AutoNameBox()->click();
         d.FileEdit()->setText(QString::fromStdString(root_ + "stored_name.txt"));
       },
       true, true, root_ + "stored_name.txt"},
      {"typed into another folder",
       [&](TFormLogFileDefinition& d) {
         d.AutoNameBox()->click();
         d.FileEdit()->setText(QString::fromStdString(dir_.string() + "/other/typed.log"));
       },
       true, true, dir_.string() + "/other/typed.log"},
      {"typed below a file",
       [&](TFormLogFileDefinition& d) {
         d.AutoNameBox()->click();
         d.FileEdit()->setText(QString::fromStdString(blocked + "/x.log"));
       },
       false, false, file},
      {"typed without a name",
       [&](TFormLogFileDefinition& d) {
         d.AutoNameBox()->click();
         // The text ends with the slash of the folder and leaves no file name, which Ok has to
         // refuse.
         d.FileEdit()->setText(QString::fromStdString(root_));
       },
       false, false, file},
      {"header", [](TFormLogFileDefinition& d) { d.AddHeaderBox()->click(); }, true, true, file},
      {"size", [](TFormLogFileDefinition& d) { d.SetFileSizeItem(5); }, true, true, file},
      {"channel", [](TFormLogFileDefinition& d) { d.SelectButton(0, pkQMB, false)->click(); }, true, true, file},
      {"type", [](TFormLogFileDefinition& d) { d.TypeBox(0, pkQMB, 1)->click(); }, true, true,
       root_ + "PhaseFreq_ABC_3.txt"},
  };
  for (const auto& c : kCases) {
    // Each case starts from a freshly loaded definition, so that neither the edit nor the changed
    // flag of the case before has an effect.
    NewDefinition(0);
    dlg_->LoadLogDefinition(2, StoredDefinition(file));
    c.edit(*dlg_);
    // Has to be empty before Ok, as an old entry would end the wait at once and be counted below.
    // The beeps start from zero for the same reason.
    boxes_->shown.clear();
    beeps_ = 0;
    // open() returns at once, unlike exec(), so the test can go on to click Ok and wait for the
    // outcome.
    dlg_->open();
    dlg_->OkButton()->click();
    ASSERT_TRUE(OkAnswered(*dlg_, boxes_->shown));
  ASSERT_TRUE(OkAnswered(*dlg_, boxes_->shown));
    EXPECT_EQ(dlg_->result() == QDialog::Accepted, c.accepted) << c.what;
    if (!c.accepted) {
      ASSERT_EQ(boxes_->shown.size(), 1u) << c.what;
      // rfind with start 0 tests for the beginning of the text; what follows the prefix is left
      // open.
      EXPECT_EQ(boxes_->shown[0].rfind("Filename: Invalid path ", 0), 0u) << c.what;
      EXPECT_EQ(beeps_, 1) << c.what;
      // A refused dialog is still open and has to be closed before the next case loads its
      // definition.
      dlg_->reject();
      continue;
    }
    EXPECT_EQ(dlg_->Changed(), c.changed) << c.what;
    std::optional<TLogDefinition> def = dlg_->BuildLogDefinition();
    ASSERT_TRUE(def) << c.what;
    EXPECT_EQ(def->FileName, c.fileName) << c.what;
  }
  // The accepted case "typed into another folder" named a folder that did not exist, so Ok must
  // have created it.
  EXPECT_TRUE(fs::is_directory(dir_ / "other"));
}

TEST_F(LogFileDefinitionTest, OddSizeLimitShowsUnlimited) {
  TLogDefinition def = StoredDefinition(root_ + "x.txt");
  // This size is not in the list of limits, and the dialog then shows "unlimited", which reads as
  // 0. Loading alone does not mark the definition as changed.
  def.FileSize = 100'000'000;
  dlg_->LoadLogDefinition(1, def);
  EXPECT_EQ(dlg_->GetFileSizeLimit(), 0);
  EXPECT_FALSE(dlg_->Changed());
  dlg_->open();
  dlg_->OkButton()->click();
  ASSERT_TRUE(OkAnswered(*dlg_, boxes_->shown));
  EXPECT_TRUE(dlg_->Changed());  // Ok takes "unlimited"
}

TEST_F(LogFileDefinitionTest, DroppedTypeMarksTheDefinitionChanged) {
  TLogDefinition def;
  std::array<TEnableSet, kEnableSets> sets{};
  sets[0][0] = true;
  // The types are bits 0 and 3, that is 0x0009. Type 3 needs the raw-data mode, which A does not
  // have.
  def.AddSimple(TSimpleLogDefinition(0, (1u << 0) | (1u << 3), false, scSpecial, sets));
  def.FileName = root_ + "Raw.txt";
  def.FileSize = 268'435'456;
  dlg_->LoadLogDefinition(0, def);
  // Set by the loading itself, before any click, because the definition cannot be kept as it was
  // stored.
  EXPECT_TRUE(dlg_->Changed());
  QCheckBox* raw = dlg_->TypeBox(0, pkQMB, 3);
  // The box still shows the stored tick but is disabled, and a disabled type is left out when the
  // definition is built.
  EXPECT_TRUE(raw->isChecked());
  EXPECT_FALSE(raw->isEnabled());
  EXPECT_EQ(dlg_->GetFileSizeLimit(), 268'435'456);
  std::optional<TLogDefinition> rebuilt = dlg_->BuildLogDefinition();
  ASSERT_TRUE(rebuilt);
  // 0x0009 without bit 3 leaves 1, and with the raw type gone the class goes from scSpecial to
  // scStandard.
  EXPECT_EQ(rebuilt->GetSimple(0)->LogTypes, 1u);
  EXPECT_EQ(rebuilt->GetSimple(0)->StringClass, scStandard);
  // The name follows the types that are left.
  EXPECT_EQ(rebuilt->FileName, root_ + "Phase_A_1.txt");
}

TEST_F(LogFileDefinitionTest, BrowseKeepsItsNameUntilASourceIsAdded) {
  Choose(0);
  dlg_->AddButton()->click();
  Check(0, pkQMB, 0);
  EXPECT_EQ(dlg_->FileName(), "Phase_A_4.txt");
  std::string askedFolder, askedFile;
  // Takes the place of the file chooser: it notes what the dialog proposes and returns a path in a
  // different folder.
  dlg_->ChooseFile = [&](const std::string& folder, const std::string& f) {
    askedFolder = folder;
    askedFile = f;
    return dir_.string() + "/picked/Mine.txt";
  };
  // Browsing is possible once the automatic name is switched off.
  dlg_->AutoNameBox()->click();
  EXPECT_TRUE(dlg_->BrowseButton()->isEnabled());
  dlg_->BrowseButton()->click();
  EXPECT_EQ(askedFolder, root_);
  EXPECT_EQ(askedFile, "Phase_A_4.txt");
  EXPECT_EQ(dlg_->FileName(), "Mine.txt");
  // The picked path is taken apart, and its folder becomes the root folder, with a trailing slash.
  EXPECT_EQ(dlg_->RootFolder(), dir_.string() + "/picked/");
  // Adding a source makes an automatic name again and so replaces the picked one.
  Choose(2);
  dlg_->AddButton()->click();
  // The sensor's panel names the types now, as the first panel's types are unknown.
  EXPECT_EQ(dlg_->FileName(), "Sensor_C_4.txt");
}

TEST_F(LogFileDefinitionTest, GridsButtonsAndHeight) {
  Choose(1);
  dlg_->KindBox(0)->click();
  dlg_->AddButton()->click();
  TZT_Channels* grid = dlg_->ChannelGrid(1, pkQMB);
  ASSERT_NE(grid, nullptr);
  EXPECT_EQ(grid->MaxChannels(), 6);
  grid->SetChannelEnabled(9, true);  // above the source's channel count: undone
  // The grid shows 24 channels, but B delivers six, so a click on channel 9 is taken back.
  EXPECT_FALSE(grid->GetChannelEnabled(9));
  // With true the button clears the panel, including the linear combinations. With false it
  // selects what the source can deliver, here the channels 1 to 6 and not all 24.
  dlg_->SelectButton(1, pkQMB, true)->click();
  for (int n = 1; n <= 24; ++n) EXPECT_FALSE(grid->GetChannelEnabled(n)) << n;
  EXPECT_FALSE(dlg_->LinCombGrid(1, pkQMB)->GetChannelEnabled(1));
  dlg_->SelectButton(1, pkQMB, false)->click();
  for (int n = 1; n <= 24; ++n) EXPECT_EQ(grid->GetChannelEnabled(n), n <= 6) << n;
  EXPECT_TRUE(dlg_->LinCombGrid(1, pkQMB)->GetChannelEnabled(2));
  // The linear-combination grid follows the last click of "Frequency".
  Check(1, pkQMB, 1);
  EXPECT_FALSE(dlg_->LinCombGrid(1, pkQMB)->isHidden());
  EXPECT_GE(dlg_->LinCombGrid(1, pkQMB)->height(), 2 * 15);
  // Frequency stays ticked, but the last click was on another type, and that hides the grid.
  Check(1, pkQMB, 0);
  EXPECT_TRUE(dlg_->LinCombGrid(1, pkQMB)->isHidden());
  std::optional<TLogDefinition> def = dlg_->BuildLogDefinition();
  // A hidden grid gives no entries: set 2 is empty although combinations 1 and 2 are still
  // selected in it.
  EXPECT_EQ(def->GetSimple(0)->GetEnabledText(2), "000000000000000000000000");

  // Up to three panels the dialog grows; then the panels scroll.
  TLogSourceInfo d = CounterA();
  // A second counter like A, but with index 3 and so the letter D, to have enough sources for four
  // panels.
  d.Index = 3;
  dlg_->ResetDialog();
  dlg_->FillSourceCombo(std::vector<TLogSourceInfo>{CounterA(), CounterB(), SensorC(), d});
  EXPECT_EQ(dlg_->height(), dlg_->BaseHeight());
  std::vector<int> heights{dlg_->height()};
  for (int pos : {0, 2, 1, 3}) {
    Choose(pos);
    // B is the one source here whose kind has to be ticked before Add.
    if (pos == 1) dlg_->KindBox(0)->click();
    dlg_->AddButton()->click();
    heights.push_back(dlg_->height());
  }
  EXPECT_EQ(dlg_->PanelCount(), 4);
  // Entry 0 is the height without panels, and entry i the height after i panels. It grows up to
  // entry 3 and stays the same for the fourth.
  EXPECT_LT(heights[0], heights[1]);
  EXPECT_LT(heights[1], heights[2]);
  EXPECT_LT(heights[2], heights[3]);
  EXPECT_EQ(heights[3], heights[4]);
  // The letters follow the order of adding, positions 0, 2, 1, 3, and not the alphabet.
  EXPECT_EQ(dlg_->SourceLetters(), "ACBD");
  Check(1, pkQMB, 1);
  dlg_->show();
  // Showing the dialog must not let the layout stretch it to fit the fourth panel.
  EXPECT_EQ(dlg_->height(), heights[4]);
  test::SaveShot(dlg_->grab().toImage(), "qmx_log_definition_four.png");
  dlg_->hide();
}

}  // namespace
}  // namespace qmx
