// Where dialogs and their boxes open, in the assembled program offscreen at
// fixed screen sizes: "Debug Files...", the time settings, the connection
// dialog and their boxes centred on the main bar's screen, off the bar and
// its menus; the time-format box off the field it names; the connection dialog closed by Escape whatever its
// address holds. Boxes are the real Qt message boxes, answered as a user
// answers them.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <functional>
#include <memory>
#include <string>

#include "app/main_form.h"
#include "app/program.h"
#include "base/file_system.h"
#include "base/messages.h"
#include "dialogs/connection_settings.h"
#include "dialogs/debug_selection.h"
#include "dialogs/log_time_format.h"
#include "program_support.h"
#include "qt_test_app.h"
#include "temp_dir.h"
#include "widgets/qt_message_boxes.h"
#include "widgets/screens.h"

namespace qmx {
namespace {

// The Debug folder refuses every file (as one made immutable does).
class TRefusingDebugFolder final : public TFileSystemLayer {
 public:
  TRefusingDebugFolder() { SetFileSystemLayer(this); }
  ~TRefusingDebugFolder() override { SetFileSystemLayer(nullptr); }
  bool ProbeFolder(const std::string& folder, std::string& error) override {
    if (folder.find("/Debug/") != std::string::npos) {
      error = "Operation not permitted";
      return false;
    }
    return TFileSystemLayer::ProbeFolder(folder, error);
  }
};

QRect GlobalRect(const QWidget& w) { return QRect(w.mapToGlobal(QPoint(0, 0)), w.size()); }

std::string Text(const QRect& r) {
  return std::to_string(r.x()) + "," + std::to_string(r.y()) + " " + std::to_string(r.width()) + "x" +
         std::to_string(r.height());
}

class DialogPlacesTest : public ::testing::TestWithParam<QSize> {
 protected:
  void SetUp() override {
    test::TestApp();
    InstallQtMessageBoxes();
    timer_ = test::StartAnswerTimer([this] { AnswerModal(); });
  }
  void TearDown() override {
    test::EndProgram(program_);
    delete timer_;
    SetMessageBoxes(nullptr);
  }
  TMainForm& Form() { return program_->Form(); }

  void Answer(std::function<void(QWidget&)> act) { answers_.push_back(std::move(act)); }
  void AnswerModal() {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr || !modal->isVisible() || modal == answering_ || test::WaitsForAnAnswer(*modal)) return;
    if (test::AnswerNext(answers_, answering_, *modal)) return;
    unexpected_.push_back(modal->windowTitle().toStdString());
    if (auto* d = qobject_cast<QDialog*>(modal)) d->reject();
  }
  void Start() {
    Answer([](QWidget& d) {
      test::ClickButton(d, "None / Demo");
      test::ClickButton(d, "Demo Data");
      test::ClickButton(d, "Ok");
    });
    area_ = QRect(QPoint(0, 0), GetParam());
    program_ = std::make_unique<TProgram>(dir_.Path(), std::make_shared<TFixedScreen>(area_));
    ASSERT_TRUE(program_->Build());
    ASSERT_TRUE(program_->Start());
    ASSERT_TRUE(Form().Started());
    ASSERT_EQ(Form().ScreenArea(), area_);
  }
  // Clicks the button once this answer is through: the box its click opens
  // is answered by the next answer.
  static void ClickLater(QPushButton* button) {
    ASSERT_NE(button, nullptr);
    QTimer::singleShot(0, button, [button] { QTest::mouseClick(button, Qt::LeftButton); });
  }
  // The window's frame centred on the bar's screen (to a pixel), inside it and off the bar.
  void ExpectCentred(const QWidget& w, bool vertically = true) {
    const QRect outer = OuterBounds(w);
    const QRect bar = OuterBounds(Form());
    EXPECT_TRUE(area_.contains(outer)) << Text(outer) << " in " << Text(area_);
    EXPECT_FALSE(outer.intersects(bar)) << Text(outer) << " over the bar " << Text(bar);
    EXPECT_LE(std::abs(outer.center().x() - area_.center().x()), 1) << Text(outer);
    if (vertically) {
      EXPECT_LE(std::abs(outer.center().y() - area_.center().y()), 1) << Text(outer);
    }
  }

  test::TTempDir dir_;
  std::unique_ptr<TProgram> program_;
  QRect area_;
  QTimer* timer_ = nullptr;
  test::TAnswers answers_;
  QWidget* answering_ = nullptr;
  std::vector<std::string> unexpected_;
};

// "Debug Files...", "App Debug File" ticked and Ok while the Debug folder
// refuses files: the dialog and the box that tells it open centred on the
// bar's screen, clear of the bar.
TEST_P(DialogPlacesTest, DebugFilesAndItsBoxOpenCentredOnTheBarsScreen) {
  ASSERT_NO_FATAL_FAILURE(Start());
  QAction* debugFiles = test::MenuEntryNamed(Form().LoggingMenu(), QStringLiteral("Debug Files..."));
  ASSERT_NE(debugFiles, nullptr);
  const TRefusingDebugFolder refusing;
  std::string told;
  bool answered = false;
  Answer([&](QWidget& d) {
    EXPECT_EQ(d.windowTitle(), "Debug Files");
    ExpectCentred(d);
    auto* dialog = qobject_cast<TFormDebugSelection*>(&d);
    ASSERT_NE(dialog, nullptr);
    if (!dialog->AppDebugBox()->isChecked()) test::ClickButton(d, "App Debug File");
    QTest::mouseClick(d.findChild<QPushButton*>(QStringLiteral("OkBtn")), Qt::LeftButton);
  });
  Answer([&](QWidget& box) {
    auto* b = qobject_cast<QMessageBox*>(&box);
    ASSERT_NE(b, nullptr);
    told = b->text().toStdString();
    // No field of the dialog takes text: the box is centred too.
    ExpectCentred(box);
    test::ClickButton(box, "OK");
  });
  Answer([&](QWidget& d) {
    EXPECT_EQ(d.windowTitle(), "Debug Files");
    ExpectCentred(d);
    test::ClickButton(d, "Cancel");
    answered = true;
  });
  debugFiles->trigger();
  EXPECT_TRUE(answered);
  EXPECT_EQ(told.rfind("Root Folder for Debug Files: Invalid path ", 0), 0u) << told;
  EXPECT_TRUE(unexpected_.empty()) << unexpected_.front();
}

// A format without a time of day: the box that refuses it opens on the bar's
// screen, off the bar and off the format field, which keeps the focus.
TEST_P(DialogPlacesTest, TimeFormatBoxLeavesItsFieldInSight) {
  ASSERT_NO_FATAL_FAILURE(Start());
  QAction* timeSettings = Form().LoggingMenu()->findChild<QAction*>(QStringLiteral("cmdLogTimeSettings"));
  ASSERT_NE(timeSettings, nullptr);
  TFormLogTimeFormat* dialog = nullptr;
  std::string told;
  bool answered = false;
  Answer([&](QWidget& d) {
    dialog = qobject_cast<TFormLogTimeFormat*>(&d);
    ASSERT_NE(dialog, nullptr);
    ExpectCentred(d);
    dialog->FormatInput()->setText(QStringLiteral("abc"));
    ClickLater(dialog->OkButton());
  });
  Answer([&](QWidget& box) {
    auto* b = qobject_cast<QMessageBox*>(&box);
    ASSERT_NE(b, nullptr);
    told = b->text().toStdString();
    const QRect outer = OuterBounds(box);
    const QRect field = GlobalRect(*dialog->FormatInput());
    EXPECT_TRUE(area_.contains(outer)) << Text(outer);
    EXPECT_FALSE(outer.intersects(OuterBounds(Form()))) << Text(outer);
    EXPECT_FALSE(outer.intersects(field)) << Text(outer) << " over the field " << Text(field);
    EXPECT_EQ(dialog->focusWidget(), dialog->FormatInput());
    test::ClickButton(box, "OK");
  });
  Answer([&](QWidget& d) {
    EXPECT_EQ(&d, dialog);
    EXPECT_EQ(dialog->FormatInput()->text(), "abc");
    test::ClickButton(d, "Cancel");
    answered = true;
  });
  timeSettings->trigger();
  EXPECT_TRUE(answered);
  EXPECT_EQ(told.rfind("Format string: \"abc\" gives no time of day.", 0), 0u) << told;
  EXPECT_TRUE(unexpected_.empty()) << unexpected_.front();
}

// "New Source...", Network, the address emptied: Tab moves on, Ok says what
// is missing, Escape closes the dialog and no source is added.
TEST_P(DialogPlacesTest, EscapeClosesTheConnectionDialogWhateverTheAddressHolds) {
  ASSERT_NO_FATAL_FAILURE(Start());
  QAction* newSource = Form().Action("SourceNew");
  ASSERT_NE(newSource, nullptr);
  std::string told;
  bool escaped = false;
  QWidget* connection = nullptr;
  Answer([&](QWidget& d) {
    connection = &d;
    auto* dialog = qobject_cast<TFormConnectionSettings*>(&d);
    ASSERT_NE(dialog, nullptr);
    ExpectCentred(d);
    test::ClickButton(d, "Network");
    QLineEdit* ip = dialog->RemoteIP();
    QTest::mouseClick(ip, Qt::LeftButton);
    ip->clear();
    QTest::keyClick(ip, Qt::Key_Tab);
    EXPECT_EQ(dialog->focusWidget(), dialog->LocalDataPort());
    EXPECT_EQ(dialog->RemoteError()->text(), "Network address missing");
    ClickLater(d.findChild<QPushButton*>(QStringLiteral("btnOk")));
  });
  Answer([&](QWidget& box) {
    told = qobject_cast<QMessageBox*>(&box) != nullptr ? qobject_cast<QMessageBox*>(&box)->text().toStdString() : "";
    ExpectCentred(box);
    test::ClickButton(box, "OK");
  });
  Answer([&](QWidget& d) {
    EXPECT_EQ(&d, connection);
    auto* dialog = qobject_cast<TFormConnectionSettings*>(&d);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->focusWidget(), dialog->RemoteIP());
    QTest::keyClick(dialog->RemoteIP(), Qt::Key_Escape);
    escaped = !d.isVisible();
  });
  const size_t before = test::OpenViews(Form()).size();
  newSource->trigger();
  EXPECT_TRUE(escaped);
  EXPECT_EQ(told, "Network address missing");
  EXPECT_EQ(test::OpenViews(Form()).size(), before);
  EXPECT_TRUE(unexpected_.empty()) << unexpected_.front();
}

INSTANTIATE_TEST_SUITE_P(Screens, DialogPlacesTest, ::testing::Values(QSize(1024, 768), QSize(1920, 1080)),
                         [](const ::testing::TestParamInfo<QSize>& info) {
                           return std::to_string(info.param.width()) + "x" + std::to_string(info.param.height());
                         });

}  // namespace
}  // namespace qmx
