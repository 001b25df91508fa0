// The popup message window of the assembled program under a real window
// manager (Xvfb and openbox of the test's own; the program's windows on it
// through Qt's X11 platform), read from the X server as a user sees it: at
// every message it keeps its "stay on top" state, lies above every other
// window and stays at its place, also while the info windows are clicked in
// between; after a box over the "Debug Files" dialog, with its Ok clicked
// while the box was up, the next message shows it back at its place, not
// over the main bar.
// Not run under ThreadSanitizer: the program's windows go through Qt's X11
// platform here, whose event reader thread is Qt's own and not built with
// the sanitizer; the same program runs under ThreadSanitizer offscreen.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QFont>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QWindow>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "app/main_form.h"
#include "app/program.h"
#include "base/file_system.h"
#include "base/notification.h"
#include "base/window_thread.h"
#include "dialogs/big_message_form.h"
#include "dialogs/debug_selection.h"
#include "program_support.h"
#include "temp_dir.h"
#include "widgets/qt_message_boxes.h"
#include "wm_display.h"

namespace qmx {
namespace {

using test::TXWindow;

constexpr int kTitleHeight = 20;  // openbox's default theme

// The display and the application on it, for the whole test program; the
// application ends before the display.
class TWmEnvironment : public ::testing::Environment {
 public:
  static test::TWmDisplay& Display() {
    static test::TWmDisplay display;
    return display;
  }
  void SetUp() override {
    ASSERT_TRUE(Display().Start(1024, 768)) << Display().Error();
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    setenv("DISPLAY", Display().Name().c_str(), 1);
    static int argc = 1;
    static char name[] = "qmx_test";
    static char* argv[] = {name, nullptr};
    app_ = new QApplication(argc, argv);
    QFont f(QStringLiteral("DejaVu Sans"));
    f.setPixelSize(12);
    QApplication::setFont(f);
    app_->setQuitOnLastWindowClosed(false);
    SetWindowFileChecks(true);
  }
  void TearDown() override {
    delete app_;
    app_ = nullptr;
    Display().Stop();
  }

 private:
  QApplication* app_ = nullptr;
};

[[maybe_unused]] ::testing::Environment* const kEnvironment = ::testing::AddGlobalTestEnvironment(new TWmEnvironment);

TNotificationPtr Message(int n) {
  auto entry = std::make_shared<TNotification>();
  entry->Kind = nkBig;
  entry->Enabled = true;
  entry->Source = 0;
  entry->MsgType = n % 3 == 0 ? mkError : n % 3 == 1 ? mkWarning : mkInfo;
  entry->Lines = {"Message " + std::to_string(n) + std::string(static_cast<size_t>(n * 2), 'x')};
  return entry;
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

class PopupWmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallQtMessageBoxes();
    timer_ = test::StartAnswerTimer([this] { AnswerModal(); });
    // Three stored simulator sources, no views.
    std::ofstream ini(dir_.Path() + "qmx.ini");
    ini << "SessionCount=3\nChildCount=0\n";
    for (int i = 0; i < 3; ++i)
      ini << "Session_" << i << "_SessionType=0\nSession_" << i << "_OpenString=DemoData\nSession_" << i
          << "_ConnectionType=8\n";
  }
  void TearDown() override {
    test::EndProgram(program_);
    delete timer_;
    SetMessageBoxes(nullptr);
  }
  TMainForm& Form() { return program_->Form(); }
  test::TWmDisplay& Display() { return TWmEnvironment::Display(); }
  void Answer(std::function<void(QWidget&)> act) { answers_.push_back(std::move(act)); }
  void AnswerModal() {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr || !modal->isVisible() || modal == answering_ || test::WaitsForAnAnswer(*modal)) return;
    if (test::AnswerNext(answers_, answering_, *modal)) return;
    unexpected_.push_back(modal->windowTitle().toStdString());
    if (auto* d = qobject_cast<QDialog*>(modal)) d->reject();
  }
  static TFormBigMessage* Popup() {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* p = qobject_cast<TFormBigMessage*>(w)) return p;
    return nullptr;
  }
  // What is wrong with the popup as the X server shows it: not shown, not
  // "above", a window without the state above it, over the main bar, or not
  // at place (when given); empty when nothing.
  std::string PopupFault(const QPoint* place) {
    const std::vector<TXWindow> stacking = Display().Stacking();
    const auto popupId = static_cast<uint32_t>(Popup()->internalWinId());
    const auto barId = static_cast<uint32_t>(Form().internalWinId());
    auto popup = std::find_if(stacking.begin(), stacking.end(), [&](const TXWindow& w) { return w.Id == popupId; });
    if (popup == stacking.end() || !popup->Viewable) return "not shown";
    std::string out;
    if (!popup->Above) out += "not above; ";
    for (auto o = popup + 1; o != stacking.end(); ++o)
      if (o->Viewable && !o->Above) out += "under " + o->Title + "; ";
    for (const TXWindow& w : stacking)
      if (w.Id == barId && w.Frame.Intersects(popup->Frame)) out += "over the main bar; ";
    if (place != nullptr && (std::abs(popup->Frame.X - place->x()) > 1 || std::abs(popup->Frame.Y - place->y()) > 1))
      out += "at " + std::to_string(popup->Frame.X) + "," + std::to_string(popup->Frame.Y) + " instead of " +
             std::to_string(place->x()) + "," + std::to_string(place->y()) + "; ";
    return out;
  }
  // Waits (bounded) until the popup is right; its fault otherwise.
  std::string WaitPopupRight(const QPoint* place) {
    std::string fault;
    test::RunEventsUntil([&] { return (fault = PopupFault(place)).empty(); }, 10000);
    return fault;
  }
  QPoint PopupPlace() {
    const auto id = static_cast<uint32_t>(Popup()->internalWinId());
    for (const TXWindow& w : Display().Stacking())
      if (w.Id == id) return QPoint(w.Frame.X, w.Frame.Y);
    return QPoint(-1, -1);
  }
  // Clicks window's title bar (an info window's) where nothing covers it.
  bool ClickTitle(uint32_t id) {
    const std::vector<TXWindow> stacking = Display().Stacking();
    auto it = std::find_if(stacking.begin(), stacking.end(), [&](const TXWindow& w) { return w.Id == id; });
    if (it == stacking.end()) return false;
    const int y = it->Frame.Y + kTitleHeight / 2;
    for (int x = it->Frame.X + 30; x < it->Frame.X + it->Frame.W - 60; x += 4) {
      bool covered = false;
      for (auto o = it + 1; o != stacking.end() && !covered; ++o) covered = o->Viewable && o->Frame.Contains(x, y);
      if (!covered) return Display().Click(x, y);
    }
    return false;
  }
  // Starts the program; the sources' first popup is there.
  void StartShown() {
    ASSERT_NO_FATAL_FAILURE(test::StartProgram(program_, dir_.Path()));
    ASSERT_TRUE(Form().Started());
    ASSERT_NE(Popup(), nullptr);
    ASSERT_TRUE(test::RunEventsUntil([&] { return Popup()->isVisible(); }, 60000)) << "no popup came";
    ASSERT_EQ(WaitPopupRight(nullptr), "");
    // Its place: where the program put its frame, once the window manager
    // has framed it (Qt moves a window framed late once more).
    EXPECT_TRUE(test::RunEventsUntil([&] { return PopupPlace() == Popup()->pos(); }, 10000))
        << PopupPlace().x() << "," << PopupPlace().y() << " and not " << Popup()->pos().x() << ","
        << Popup()->pos().y();
  }

  test::TTempDir dir_;
  std::unique_ptr<TProgram> program_;
  QTimer* timer_ = nullptr;
  std::deque<std::function<void(QWidget&)>> answers_;
  QWidget* answering_ = nullptr;
  std::vector<std::string> unexpected_;
};

// Twelve messages one after another, the info windows clicked in front
// between them, then twelve back to back within one turn of the events.
TEST_F(PopupWmTest, OnTopAndInPlaceAtEveryMessage) {
  ASSERT_NO_FATAL_FAILURE(StartShown());
  const QPoint place = PopupPlace();
  std::vector<uint32_t> infos;
  for (const TXWindow& w : Display().Stacking())
    if (w.Title.rfind("Info[", 0) == 0) infos.push_back(w.Id);
  ASSERT_EQ(infos.size(), 3u);
  for (int n = 1; n <= 12; ++n) {
    SCOPED_TRACE(n);
    Popup()->ShowNotification(Message(n));
    EXPECT_EQ(WaitPopupRight(&place), "");
    // Another info window than the last one clicked: it comes above the others.
    const uint32_t info = infos[static_cast<size_t>(n) % infos.size()];
    ASSERT_TRUE(ClickTitle(info));
    EXPECT_TRUE(test::RunEventsUntil([&] {
      uint32_t topInfo = 0;
      for (const TXWindow& w : Display().Stacking())
        if (std::find(infos.begin(), infos.end(), w.Id) != infos.end()) topInfo = w.Id;
      return topInfo == info;
    }, 10000)) << "the click did not bring the info window in front";
    EXPECT_EQ(WaitPopupRight(&place), "");
  }
  for (int n = 13; n <= 24; ++n) Popup()->ShowNotification(Message(n));
  EXPECT_EQ(Popup()->Memo()->toPlainText().toStdString().rfind("A: Message 24", 0), 0u);
  EXPECT_EQ(WaitPopupRight(&place), "");
  EXPECT_TRUE(unexpected_.empty()) << unexpected_.front();
}

// "Debug Files..." with "App Debug File" ticked and Ok while the Debug
// folder refuses files: a box opens over the dialog and the popup steps
// aside; its Ok is clicked while the box is up, then the box's OK and the
// dialog's Cancel. The next message shows the popup at its place again.
TEST_F(PopupWmTest, BackAtItsPlaceAfterABoxOverADialog) {
  ASSERT_NO_FATAL_FAILURE(StartShown());
  const QPoint place = PopupPlace();
  QAction* debugFiles = test::MenuEntryNamed(Form().LoggingMenu(), QStringLiteral("Debug Files..."));
  ASSERT_NE(debugFiles, nullptr);
  const TRefusingDebugFolder refusing;
  QPoint aside(-1, -1);
  bool answered = false;
  Answer([](QWidget& d) {
    auto* dialog = qobject_cast<TFormDebugSelection*>(&d);
    ASSERT_NE(dialog, nullptr);
    if (!dialog->AppDebugBox()->isChecked()) test::ClickButton(d, "App Debug File");
    test::ClickButton(d, "Ok");
  });
  Answer([&](QWidget& box) {
    // The popup off the box and the dialog, its Ok clicked as a user clicks.
    EXPECT_TRUE(test::RunEventsUntil([&] { return PopupPlace() != place && PopupFault(nullptr).empty(); }, 10000))
        << PopupFault(nullptr);
    aside = PopupPlace();
    const QPoint ok = Popup()->BtnOk()->mapToGlobal(Popup()->BtnOk()->rect().center());
    EXPECT_TRUE(Display().Click(ok.x(), ok.y()));
    EXPECT_TRUE(test::RunEventsUntil([&] { return !Popup()->isVisible(); }, 10000)) << "Ok did not close the popup";
    test::ClickButton(box, "OK");
  });
  Answer([&](QWidget& d) {
    EXPECT_EQ(d.windowTitle(), "Debug Files");
    test::ClickButton(d, "Cancel");
    answered = true;
  });
  debugFiles->trigger();
  EXPECT_TRUE(answered);
  EXPECT_TRUE(unexpected_.empty()) << unexpected_.front();
  EXPECT_NE(aside, place) << "the popup did not step aside";
  Popup()->ShowNotification(Message(1));
  EXPECT_EQ(WaitPopupRight(&place), "");
}

}  // namespace
}  // namespace qmx
