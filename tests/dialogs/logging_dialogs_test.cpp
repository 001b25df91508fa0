/*
 * Drives the folder selection, log time format, debug selection and about dialogs through their
 * own widgets, with real folders below a temporary directory. A click on Ok starts a folder check
 * whose answer comes later, so the tests open a dialog without blocking, click, and then pump
 * events until the dialog closes or a message is recorded. The fixture puts a recorder in place of
 * the message boxes, and the Beep and ChooseFolder hooks stand in for sound and the folder
 * chooser. Dialog state is then compared with the disk and the settings.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <filesystem>
#include <fstream>

#include "base/messages.h"
#include "base/qmx_settings.h"
#include "dialogs/about_box.h"
#include "dialogs/debug_selection.h"
#include "dialogs/folder_selection.h"
#include "dialogs/log_time_format.h"
#include "qt_test_app.h"
#include "shots.h"
#include "temp_dir.h"
#include "wait_until.h"

namespace fs = std::filesystem;

namespace qmx {
namespace {

// Keeps text and caption of each message and answers idOK at once, so a complaint never blocks the
// test on user input.
class TBoxes : public TMessageBoxes {
 public:
  int32_t Show(TMessageBoxKind, const std::string& text, const std::string& caption) override {
    shown.push_back(text);
    captions.push_back(caption);
    return idOK;
  }
  std::vector<std::string> shown;
  std::vector<std::string> captions;
};

// Ok asks for the folder on a worker: the dialog ends, or complains and
// stays, once the answer is there.
bool OkAnswered(QDialog& d, const std::vector<std::string>& shown) {
  // Events are pumped inside the condition because the dialog lives in this thread and can only
  // act on the answer while its events are processed. A refusal leaves the dialog visible, so a
  // recorded message ends the wait too. The list must therefore be empty before Ok is clicked, or
  // the wait ends at once.
  return test::WaitUntil([&] {
    QCoreApplication::processEvents();
    return !d.isVisible() || !shown.empty();
  });
}

// Gives each test its own temporary folder, settings object and message recorder, so that folders
// made and values stored by one test are not seen by the next.
class LoggingDialogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Qt widgets need an application object, so this comes before a test builds its dialog.
    test::TestApp();
    boxes_ = std::make_shared<TBoxes>();
    SetMessageBoxes(boxes_);
    settings_ = std::make_unique<TQMXSettings>((dir_ / "qmx.ini").string(), dir_.string() + "/");
  }
  void TearDown() override {
    SetMessageBoxes(nullptr);
    // Adds the owner's rights on the temporary folder itself and nothing below it. The empty
    // "locked" folder of one test keeps its reduced rights, which does not stop its removal: that
    // takes write permission on the parent.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
  }
  std::string Dir(const std::string& sub) const { return (dir_ / sub).string(); }

  std::shared_ptr<TBoxes> boxes_;
  test::TTempDir tmp_;
  // Initialised from tmp_, so it has to stay declared after it; members are set up in declaration
  // order.
  fs::path dir_ = tmp_.Dir();
  std::unique_ptr<TQMXSettings> settings_;
};

TEST_F(LoggingDialogsTest, FolderPropertyAddsTheDelimiter) {
  TFormFolderSelection dlg;
  // The delimiter is added just once: "/tmp/logs" and "/tmp/logs/" both read back as "/tmp/logs/".
  // An empty text stays empty, since a lone "/" would name the root folder.
  const struct {
    const char* typed;
    const char* folder;
  } kCases[] = {{"/tmp/logs", "/tmp/logs/"}, {"/tmp/logs/", "/tmp/logs/"}, {"", ""}, {"rel", "rel/"}};
  for (const auto& c : kCases) {
    dlg.FolderEdit()->setText(QString::fromUtf8(c.typed));
    EXPECT_EQ(dlg.Folder(), c.folder) << c.typed;
  }
  dlg.SetDescription("Select root folder for logging files");
  EXPECT_EQ(dlg.DescriptionLabel()->text(), "Select root folder for logging files");
  EXPECT_TRUE(dlg.DescriptionLabel()->alignment().testFlag(Qt::AlignHCenter));
  EXPECT_EQ(dlg.windowTitle(), "Select Folder");
}

// Runs Ok against folders that can be made, cannot be made, or cannot be written. Acceptance means
// the folder exists afterwards; refusal means one message, one beep and a dialog that stays open.
TEST_F(LoggingDialogsTest, FolderOkChecksTheFolder) {
  std::ofstream(Dir("plain.txt")) << "x";
  // Root passes permission checks that stop other users, so the expected result for the "locked"
  // folder depends on who runs the test.
  const bool root = ::geteuid() == 0;
  fs::create_directories(Dir("locked"));
  // Read and execute without write: the folder can be listed and entered, but nothing can be
  // created in it.
  fs::permissions(Dir("locked"), fs::perms::owner_read | fs::perms::owner_exec);
  const struct {
    std::string typed;
    bool accepted;
  } kCases[] = {
      {"", false},
      {Dir("new/deeper"), true},        // made with its parents
      {Dir("plain.txt"), false},        // a file, not a folder
      {Dir("plain.txt/sub"), false},    // below a file: cannot be made
      {Dir("locked"), root},            // not writable (root may write anyway)
      {Dir("new/deeper/"), true},
  };
  // A new dialog for each case starts with the result Rejected and no beeps. The cases share the
  // disk, though: the last one finds "new/deeper" already made by the second and shows that an
  // existing folder is accepted as well.
  for (const auto& c : kCases) {
    TFormFolderSelection dlg;
    int beeps = 0;
    dlg.Beep = [&] { ++beeps; };
    dlg.SetFolder(c.typed);
    boxes_->shown.clear();
    // open() returns at once, where exec() would hold the test in its own loop before the click.
    dlg.open();
    dlg.OkButton()->click();
    ASSERT_TRUE(OkAnswered(dlg, boxes_->shown));
    EXPECT_EQ(dlg.result() == QDialog::Accepted, c.accepted) << c.typed;
    EXPECT_EQ(dlg.isVisible(), !c.accepted) << c.typed;
    if (c.accepted) {
      EXPECT_TRUE(boxes_->shown.empty());
      EXPECT_TRUE(fs::is_directory(c.typed));
    } else {
      ASSERT_EQ(boxes_->shown.size(), 1u) << c.typed;
      // The path is reported as typed, so for the empty case the message ends right after "Invalid
      // path ".
      EXPECT_EQ(boxes_->shown[0], "Folder: Invalid path " + c.typed);
      EXPECT_EQ(beeps, 1);
    }
    dlg.reject();
  }
}

TEST_F(LoggingDialogsTest, FolderBrowseTakesTheChoice) {
  TFormFolderSelection dlg;
  dlg.SetDescription("Pick one");
  // The question marks tell an empty argument from a hook that was never called: askedStart can
  // only become "" if the chooser was asked.
  std::string askedCaption = "?", askedStart = "?";
  dlg.ChooseFolder = [&](const std::string& caption, const std::string& start) {
    askedCaption = caption;
    askedStart = start;
    return std::string("/var/tmp/chosen");
  };
  dlg.SetFolder("/old");
  dlg.BrowseButton()->click();
  EXPECT_EQ(askedCaption, "Pick one");
  // The chooser is started with an empty path here although the edit holds "/old".
  EXPECT_EQ(askedStart, "");
  EXPECT_EQ(dlg.Folder(), "/var/tmp/chosen/");
  // An empty answer counts as no choice, so the folder picked before must survive the second
  // click.
  dlg.ChooseFolder = [](const std::string&, const std::string&) { return std::string(); };
  dlg.BrowseButton()->click();
  EXPECT_EQ(dlg.Folder(), "/var/tmp/chosen/");
  dlg.resize(dlg.sizeHint().expandedTo(dlg.size()));
  test::SaveShot(dlg.grab().toImage(), "qmx_folder_selection.png");
}

// Checks the defaults first, then sets and reads back the four combinations of time source and
// zone. The two options must not influence each other or the format text.
TEST_F(LoggingDialogsTest, TimeFormatRoundTrip) {
  TFormLogTimeFormat dlg;
  EXPECT_EQ(dlg.windowTitle(), "Log Files: Time Format");
  EXPECT_EQ(dlg.GetTimeFormat(), "YYMMDD HHNNSS,ZZZ");
  EXPECT_FALSE(dlg.GetQMBTime());
  EXPECT_FALSE(dlg.GetZoneUTC());
  for (bool qmb : {true, false})
    for (bool utc : {true, false}) {
      dlg.SetTimeFormat("DD.MM.YYYY HH:NN:SS.ZZZ");
      dlg.SetQMBTime(qmb);
      dlg.SetZoneUTC(utc);
      EXPECT_EQ(dlg.GetTimeFormat(), "DD.MM.YYYY HH:NN:SS.ZZZ");
      EXPECT_EQ(dlg.GetQMBTime(), qmb);
      EXPECT_EQ(dlg.GetZoneUTC(), utc);
      // PCTime and ZoneLocal are the opposite choices of the two flags, so each has to be checked
      // exactly when its flag is false.
      EXPECT_EQ(dlg.PCTime()->isChecked(), !qmb);
      EXPECT_EQ(dlg.ZoneLocal()->isChecked(), !utc);
    }
  dlg.open();
  dlg.CancelButton()->click();
  EXPECT_EQ(dlg.result(), QDialog::Rejected);
  test::SaveShot(dlg.grab().toImage(), "qmx_log_time_format.png");
}

// Three sources with different flags. The indexes are 0, 1 and 3, so a lookup that used the
// position in the list instead of Index would be caught. Flags not set here keep the defaults of
// TDebugSourceInfo, which the state table in the next test relies on.
std::vector<TDebugSourceInfo> ThreeSources() {
  TDebugSourceInfo a;
  a.Index = 0;
  a.Color = 0x00FFFF;
  a.SourceDebug = true;
  a.TestDataBin = true;
  TDebugSourceInfo b;
  b.Index = 1;
  b.FriendlyName = "Lab";
  b.Sensor = true;
  b.Reports = false;
  b.Color = 0xFF8000;
  TDebugSourceInfo c;
  c.Index = 3;
  c.LowLevel = false;
  c.TestDataReport = true;
  return {a, b, c};
}

TEST_F(LoggingDialogsTest, DebugGroupsFollowTheSources) {
  settings_->SetDebugRootFolder(Dir("debug/"));
  settings_->SetDebugLogMain(true);
  TFormDebugSelection dlg(*settings_);
  EXPECT_EQ(dlg.windowTitle(), "Debug Files");
  // The folder appears some time after the constructor returns, hence the wait instead of a direct
  // check.
  EXPECT_TRUE(test::WaitUntil([&] { return fs::is_directory(Dir("debug")); }));  // made for SetRootFolder
  EXPECT_EQ(dlg.RootEdit()->text().toStdString(), Dir("debug/"));
  EXPECT_FALSE(dlg.RootEdit()->isEnabled());
  EXPECT_TRUE(dlg.AppDebugBox()->isChecked());
  dlg.UpdateSourceGroups(ThreeSources());
  ASSERT_EQ(dlg.SourceGroups().size(), 3u);
  // The letter comes from Index, not from the position: index 3 gives D although it is the third
  // group. A friendly name follows the letter after a colon.
  EXPECT_EQ(dlg.SourceGroups()[0]->title(), " [A] ");
  EXPECT_EQ(dlg.SourceGroups()[1]->title(), " [B: Lab] ");
  EXPECT_EQ(dlg.SourceGroups()[2]->title(), " [D] ");
  // The sensor source gets three check boxes where an ordinary source gets five, and its group is
  // lower by kBoxHeight.
  EXPECT_EQ(dlg.SourceGroups()[1]->findChildren<QCheckBox*>().size(), 3);
  EXPECT_EQ(dlg.SourceGroups()[0]->findChildren<QCheckBox*>().size(), 5);
  EXPECT_EQ(dlg.SourceGroups()[1]->height(), TFormDebugSelection::kGroupHeight - TFormDebugSelection::kBoxHeight);
  // Three full groups less one kBoxHeight for the sensor group, between the fixed top and bottom
  // parts. Minimum and maximum equal this height too, so the user cannot change it.
  const int expected = TFormDebugSelection::kTopHeight + 3 * TFormDebugSelection::kGroupHeight -
                       TFormDebugSelection::kBoxHeight + TFormDebugSelection::kBottomHeight;
  EXPECT_EQ(dlg.height(), expected);
  EXPECT_EQ(dlg.minimumHeight(), expected);
  EXPECT_EQ(dlg.maximumHeight(), expected);
  EXPECT_EQ(dlg.minimumWidth(), 341);

  // (index, debug, reports, low level, binary, reports file)
  const struct {
    int32_t index;
    bool v[5];
  } kStates[] = {{0, {true, true, true, true, false}},
                 {1, {false, false, true, false, false}},
                 {3, {false, true, false, false, true}},
                 {2, {false, false, false, false, false}},
                 {25, {false, false, false, false, false}},
                 {-1, {false, false, false, false, false}}};
  // Index 3, for example, was given LowLevel false and TestDataReport true and keeps Reports at
  // its default, hence false, true, false, false, true. Indexes without a group, 2, 25 and -1
  // among them, must read as false throughout.
  for (const auto& s : kStates) {
    EXPECT_EQ(dlg.GetSourceDebug(s.index), s.v[0]) << s.index;
    EXPECT_EQ(dlg.GetReports(s.index), s.v[1]) << s.index;
    EXPECT_EQ(dlg.GetLowLevel(s.index), s.v[2]) << s.index;
    EXPECT_EQ(dlg.GetTestDataBin(s.index), s.v[3]) << s.index;
    EXPECT_EQ(dlg.GetTestDataReport(s.index), s.v[4]) << s.index;
  }
  // Box 2 of a source is its reports box; checking it shows that the getters read the widgets and
  // not the list passed in.
  dlg.FindSourceBox(1, 2)->setChecked(true);
  EXPECT_TRUE(dlg.GetReports(1));
  test::SaveShot(dlg.grab().toImage(), "qmx_debug_selection.png");

  // Rebuilt with one source: the old groups are gone.
  dlg.UpdateSourceGroups(std::vector<TDebugSourceInfo>{ThreeSources()[2]});
  ASSERT_EQ(dlg.SourceGroups().size(), 1u);
  // Source 0 had this flag set before the rebuild, so false proves that its old box is no longer
  // consulted.
  EXPECT_FALSE(dlg.GetSourceDebug(0));
  EXPECT_EQ(dlg.height(), TFormDebugSelection::kTopHeight + TFormDebugSelection::kGroupHeight +
                              TFormDebugSelection::kBottomHeight);
}

// Ok stores the root folder and the main log flag together or not at all: a refused folder must
// leave both settings as they were.
TEST_F(LoggingDialogsTest, DebugOkChecksTheRootFolder) {
  std::ofstream(Dir("plain.txt")) << "x";
  const struct {
    std::string folder;
    bool accepted;
  } kCases[] = {{"", false}, {Dir("plain.txt/x/"), false}, {Dir("dbg/"), true}};
  for (const auto& c : kCases) {
    // The settings are put back for each case because an accepted one overwrites them, and the
    // refused cases compare against these values.
    settings_->SetDebugRootFolder(Dir("before/"));
    settings_->SetDebugLogMain(false);
    TFormDebugSelection dlg(*settings_);
    int beeps = 0;
    dlg.Beep = [&] { ++beeps; };
    dlg.SetRootFolder(c.folder);
    dlg.AppDebugBox()->setChecked(true);
    boxes_->shown.clear();
    dlg.open();
    dlg.OkButton()->click();
    ASSERT_TRUE(OkAnswered(dlg, boxes_->shown));
    EXPECT_EQ(dlg.result() == QDialog::Accepted, c.accepted) << c.folder;
    if (c.accepted) {
      EXPECT_EQ(settings_->GetDebugRootFolder(), c.folder);
      EXPECT_TRUE(settings_->GetDebugLogMain());
    } else {
      ASSERT_EQ(boxes_->shown.size(), 1u);
      EXPECT_EQ(boxes_->shown[0], "Root Folder for Debug Files: Invalid path " + c.folder);
      EXPECT_EQ(beeps, 1);
      EXPECT_TRUE(dlg.isVisible());
      EXPECT_EQ(settings_->GetDebugRootFolder(), Dir("before/"));
      EXPECT_FALSE(settings_->GetDebugLogMain());
    }
    dlg.reject();
  }
}

TEST_F(LoggingDialogsTest, DebugBrowseAppendsTheDelimiter) {
  TFormDebugSelection dlg(*settings_);
  std::string askedStart;
  dlg.ChooseFolder = [&](const std::string&, const std::string& start) {
    askedStart = start;
    // The chooser answers without a trailing delimiter; the dialog has to add it before the path
    // becomes the root folder.
    return Dir("picked");
  };
  dlg.SetRootFolder(Dir("start/"));
  dlg.BrowseButton()->click();
  EXPECT_EQ(askedStart, Dir("start/"));
  EXPECT_EQ(dlg.RootFolder(), Dir("picked/"));
  // Choosing a folder is enough to have it made, without a click on Ok, but not before the click
  // on Browse returns.
  EXPECT_TRUE(test::WaitUntil([&] { return fs::is_directory(Dir("picked")); }));
}

TEST_F(LoggingDialogsTest, AboutBoxShowsItsTexts) {
  TAboutBox about;
  about.SetProductName("qmx");
  about.SetVersion("Version 3.0.0 - 2023-09-06");
  about.SetLibraryFileName("libzt_library_64.so");
  about.SetLibraryVersion("Version 19.3.1");
  about.SetComment("Multi Source GUI for Z+T Phase + Frequency Counters");
  EXPECT_EQ(about.Version()->text(), "Version 3.0.0 - 2023-09-06");
  EXPECT_FALSE(about.LegalNotice()->text().isEmpty());
  EXPECT_FALSE(about.ProgramIcon()->pixmap().isNull());
  // The dialog is never shown, so it takes its layout's size here before it is drawn into the
  // picture.
  about.resize(about.sizeHint());
  test::SaveShot(about.grab().toImage(), "qmx_about.png");
}

}  // namespace
}  // namespace qmx
