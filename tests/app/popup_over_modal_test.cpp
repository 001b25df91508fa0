// The popup message window while a modal dialog runs, in the assembled
// program offscreen: the New Source connection dialog is opened through its
// menu entry while a popup shows, and a popup comes while the dialog is
// open. Either way the popup stands off the dialog's buttons and fields and
// its Ok, clicked through the window system as a user clicks, closes it.
// The demo source is read by the real report thread (a std::thread).
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "app/main_form.h"
#include "app/program.h"
#include "base/file_system.h"
#include "base/messages.h"
#include "base/notification.h"
#include "dialogs/big_message_form.h"
#include "dialogs/debug_selection.h"
#include "program_support.h"
#include "qt_test_app.h"
#include "temp_dir.h"
#include "widgets/qt_message_boxes.h"

namespace qmx {
namespace {

// The version text a counter reports, as long as such popups are.
TNotificationPtr VersionPopup() {
  auto n = std::make_shared<TNotification>();
  n->Kind = nkBig;
  n->Enabled = true;
  n->Source = 0;
  n->MsgType = mkInfo;
  n->Lines = {"Version QMB2 Firmware 4.12.7 (ESP 2.3.1, FPGA 0x2A17) Serial 20231107-0042 User 7"};
  return n;
}

class PopupOverModalTest : public ::testing::Test {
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
  // The first start: the simulator.
  void AnswerDemo() {
    Answer([](QWidget& d) {
      test::ClickButton(d, "None / Demo");
      test::ClickButton(d, "Demo Data");
      test::ClickButton(d, "Ok");
    });
  }
  static TFormBigMessage* Popup() {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* p = qobject_cast<TFormBigMessage*>(w)) return p;
    return nullptr;
  }
  // The dialog's controls a user needs: its buttons and its fields (global).
  static std::vector<std::pair<std::string, QRect>> Controls(QWidget& d) {
    std::vector<std::pair<std::string, QRect>> out;
    for (QWidget* w : d.findChildren<QWidget*>()) {
      if (!w->isVisible()) continue;
      std::string name;
      if (auto* b = qobject_cast<QPushButton*>(w)) name = "button " + b->text().toStdString();
      else if (qobject_cast<QLineEdit*>(w) != nullptr) name = "field " + w->objectName().toStdString();
      else continue;
      out.emplace_back(name, QRect(w->mapToGlobal(QPoint(0, 0)), w->size()));
    }
    return out;
  }
  // The popup covers none of them, stays on the screen, and its Ok (a
  // click through the window system, which a modal dialog may block) hides
  // it (with clickOk; else the popup stays).
  void CheckPopupBeside(QWidget& dialog, bool clickOk = true) {
    TFormBigMessage* popup = Popup();
    ASSERT_NE(popup, nullptr);
    ASSERT_TRUE(popup->isVisible());
    // A popup that was shown before the dialog steps aside once the dialog has its place.
    auto covered = [&] {
      std::string out;
      for (const auto& [name, rect] : Controls(dialog))
        if (popup->frameGeometry().intersects(rect)) out += name + "; ";
      return out;
    };
    EXPECT_TRUE(test::RunEventsUntil([&] { return covered().empty(); }, 5000)) << covered();
    bool sawOk = false, sawCancel = false;
    for (const auto& [name, rect] : Controls(dialog)) {
      sawOk = sawOk || name == "button Ok";
      sawCancel = sawCancel || name == "button Cancel";
    }
    EXPECT_TRUE(sawOk && sawCancel) << "the dialog's buttons were not found";
    const QRect screen = dialog.screen()->availableGeometry();
    EXPECT_TRUE(screen.contains(popup->frameGeometry())) << "off the screen";
    QWindow* w = popup->windowHandle();
    ASSERT_NE(w, nullptr);
    // A user's click comes behind the events already queued, among them the
    // step aside that ties the popup to the dialog; the test's click does not.
    EXPECT_TRUE(test::RunEventsUntil([&] { return w->transientParent() == dialog.window()->windowHandle(); }, 5000))
        << "the popup was not tied to the dialog";
    if (!clickOk) return;
    const QPoint ok = popup->BtnOk()->mapTo(popup, popup->BtnOk()->rect().center());
    QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, ok);
    EXPECT_TRUE(test::RunEventsUntil([&] { return !popup->isVisible(); }, 5000)) << "Ok did not close the popup";
    // The dialog goes on as before.
    EXPECT_TRUE(dialog.isVisible());
  }

  test::TTempDir dir_;
  std::unique_ptr<TProgram> program_;
  QTimer* timer_ = nullptr;
  std::deque<std::function<void(QWidget&)>> answers_;
  QWidget* answering_ = nullptr;
  std::vector<std::string> unexpected_;
};

TEST_F(PopupOverModalTest, PopupStandsOffTheConnectionDialogAndItsOkCloses) {
  AnswerDemo();
  ASSERT_NO_FATAL_FAILURE(test::StartProgram(program_, dir_.Path()));
  ASSERT_TRUE(Form().Started());
  QAction* newSource = Form().Action("SourceNew");
  ASSERT_NE(newSource, nullptr);
  ASSERT_TRUE(newSource->isEnabled());

  // The demo source's version comes in the program's own popup once the
  // source has told it: taken off first, so that it cannot come back in the
  // middle of a check on a loaded machine.
  ASSERT_NE(Popup(), nullptr);
  EXPECT_TRUE(test::RunEventsUntil([&] { return Popup()->isVisible(); }, 30000)) << "the version did not show";
  Popup()->hide();

  // The popup first, then New Source.
  Popup()->ShowNotification(VersionPopup());
  ASSERT_NE(Popup(), nullptr);
  ASSERT_TRUE(Popup()->isVisible());
  bool answered = false;
  Answer([&](QWidget& d) {
    CheckPopupBeside(d);
    test::ClickButton(d, "Cancel");
    answered = true;
  });
  newSource->trigger();
  EXPECT_TRUE(answered);
  // The dialog is kept, hidden: the popup belongs to no window again.
  EXPECT_TRUE(test::RunEventsUntil([&] { return Popup()->windowHandle()->transientParent() == nullptr; }, 5000))
      << "the popup stays tied to the closed dialog";

  // New Source first, then the popup.
  answered = false;
  Answer([&](QWidget& d) {
    Popup()->ShowNotification(VersionPopup());
    CheckPopupBeside(d);
    test::ClickButton(d, "Cancel");
    answered = true;
  });
  newSource->trigger();
  EXPECT_TRUE(answered);
  EXPECT_TRUE(unexpected_.empty()) << unexpected_.front();
  EXPECT_TRUE(test::RunEventsUntil([&] { return Popup()->windowHandle()->transientParent() == nullptr; }, 5000))
      << "the popup stays tied to the closed dialog";

  // Without a modal dialog the popup's Ok closes it as ever.
  Popup()->ShowNotification(VersionPopup());
  ASSERT_TRUE(Popup()->isVisible());
  QTest::mouseClick(Popup()->windowHandle(), Qt::LeftButton, Qt::NoModifier,
                    Popup()->BtnOk()->mapTo(Popup(), Popup()->BtnOk()->rect().center()));
  EXPECT_TRUE(test::RunEventsUntil([&] { return !Popup()->isVisible(); }, 5000));
}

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

// The version popup up, "Debug Files...", "App Debug File" ticked and Ok
// while the Debug folder refuses files: the refusal box opens over the
// dialog; after its OK the popup belongs to the dialog again, stands off its
// fields and buttons, and its Ok works: before the dialog's Cancel and after it.
TEST_F(PopupOverModalTest, PopupStaysFreeAfterABoxOverTheDebugDialog) {
  AnswerDemo();
  ASSERT_NO_FATAL_FAILURE(test::StartProgram(program_, dir_.Path()));
  ASSERT_TRUE(Form().Started());
  QAction* debugFiles = test::MenuEntryNamed(Form().LoggingMenu(), QStringLiteral("Debug Files..."));
  ASSERT_NE(debugFiles, nullptr);
  ASSERT_NE(Popup(), nullptr);
  EXPECT_TRUE(test::RunEventsUntil([&] { return Popup()->isVisible(); }, 30000)) << "the version did not show";
  Popup()->hide();
  const TRefusingDebugFolder refusing;

  for (const bool popupOkFirst : {true, false}) {
    SCOPED_TRACE(popupOkFirst ? "the popup's Ok, then the dialog's Cancel" : "the dialog's Cancel, then the popup's Ok");
    Popup()->ShowNotification(VersionPopup());
    ASSERT_TRUE(Popup()->isVisible());
    std::string told;
    bool answered = false;
    Answer([](QWidget& d) {
      EXPECT_EQ(d.windowTitle(), "Debug Files");
      // The dialog keeps its boxes from the last time.
      auto* dialog = qobject_cast<TFormDebugSelection*>(&d);
      ASSERT_NE(dialog, nullptr);
      if (!dialog->AppDebugBox()->isChecked()) test::ClickButton(d, "App Debug File");
      test::ClickButton(d, "Ok");
    });
    Answer([&](QWidget& box) {
      if (auto* b = qobject_cast<QMessageBox*>(&box)) told = b->text().toStdString();
      test::ClickButton(box, "OK");
    });
    Answer([&](QWidget& d) {
      EXPECT_EQ(d.windowTitle(), "Debug Files");
      CheckPopupBeside(d, popupOkFirst);
      test::ClickButton(d, "Cancel");
      answered = true;
    });
    debugFiles->trigger();
    EXPECT_TRUE(answered);
    EXPECT_EQ(told.rfind("Root Folder for Debug Files: Invalid path ", 0), 0u) << told;
    EXPECT_TRUE(unexpected_.empty()) << unexpected_.front();
    QWindow* w = Popup()->windowHandle();
    EXPECT_TRUE(test::RunEventsUntil([&] { return w->transientParent() == nullptr; }, 5000))
        << "the popup stays tied to the closed dialog";
    if (popupOkFirst) {
      EXPECT_FALSE(Popup()->isVisible());
      continue;
    }
    ASSERT_TRUE(Popup()->isVisible());
    QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, Popup()->BtnOk()->mapTo(Popup(), Popup()->BtnOk()->rect().center()));
    EXPECT_TRUE(test::RunEventsUntil([&] { return !Popup()->isVisible(); }, 5000)) << "Ok did not close the popup";
  }
}

}  // namespace
}  // namespace qmx
