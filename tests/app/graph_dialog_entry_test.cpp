// "New Graphic Window..." of the assembled program, with three restored demo
// sources (read by the real report thread, a std::thread): every use of the
// menu entry shows the selection dialog, and only a Return pressed in the
// dialog takes its Ok. The Return that chose the entry, still held down,
// reaches the dialog as auto-repeated presses; they create no graph.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QMenu>
#include <QPushButton>
#include <fstream>

#include "app/main_form.h"
#include "program_support.h"
#include "qt_test_app.h"
#include "sessions/zt_session.h"
#include "views/graphic_child.h"
#include "views/info_child.h"

namespace qmx {
namespace {

class GraphDialogEntryTest : public test::TProgramUserTest {
 protected:
  void StartWithThreeSources() {
    std::ofstream ini(dir_.Path() + "qmx.ini");
    ini << "SessionCount=3\nChildCount=0\n";
    for (int i = 0; i < 3; ++i)
      ini << "Session_" << i << "_SessionType=0\nSession_" << i << "_OpenString=DemoData\nSession_" << i
          << "_FriendlyName=Demo QMB\n";
    ini.close();
    ASSERT_NO_FATAL_FAILURE(test::StartProgram(program_, dir_.Path()));
    // The sources are open and have told their data parts: the dialog offers them.
    ASSERT_TRUE(test::RunEventsUntil([] {
      int ready = 0;
      for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* info = qobject_cast<TInfoChild*>(w))
          if (auto* z = dynamic_cast<TZTSessionItem*>(info->Session()); z != nullptr && z->HasQmbPart()) ++ready;
      return ready == 3;
    }));
  }
  QAction* Entry() const {
    for (QAction* a : program_->Form().WindowMenu()->actions())
      if (a->text() == QStringLiteral("New Graphic Window...")) return a;
    return nullptr;
  }
  std::vector<TGraphicChild*> Graphs() const {
    std::vector<TGraphicChild*> out;
    for (TMDIChild* v : test::OpenViews(program_->Form()))
      if (auto* g = qobject_cast<TGraphicChild*>(v)) out.push_back(g);
    return out;
  }
  static QWidget* OkButton(QWidget& dialog) { return dialog.findChild<QPushButton*>(QStringLiteral("btnOk")); }
  // A Return event as the keyboard sends it: to the control with the focus,
  // or to the dialog itself (which gives it to its default button).
  static void SendReturn(QWidget& to, QEvent::Type type, bool autoRepeat, quint64 time) {
    QKeyEvent key(type, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"), autoRepeat);
    key.setTimestamp(time);
    QApplication::sendEvent(&to, &key);
  }
  // The repeats of a Return held down since the menu entry was chosen: each
  // a release and a press at one time, the last pair not flagged as a repeat;
  // at the control with the focus, the dialog and its Ok button.
  static void HeldReturn(QWidget& dialog) {
    for (QWidget* to : {dialog.focusWidget(), &dialog, OkButton(dialog)}) {
      if (to == nullptr) continue;
      for (quint64 t = 1000; t <= 1120; t += 40) {
        const bool flagged = t < 1120;
        SendReturn(*to, QEvent::KeyRelease, flagged, t);
        SendReturn(*to, QEvent::KeyPress, flagged, t);
      }
    }
  }
};

TEST_F(GraphDialogEntryTest, EveryUseShowsTheDialogAndHeldReturnTakesNoOk) {
  StartWithThreeSources();
  QAction* entry = Entry();
  ASSERT_NE(entry, nullptr);
  for (int round = 1; round <= 12; ++round) {
    bool shown = false, stayed = false;
    Answer([&](QWidget& d) {
      shown = d.windowTitle() == QStringLiteral("New Graphic Window");
      HeldReturn(d);
      stayed = d.isVisible();
      if (stayed) Click(d, "Cancel");
    });
    entry->trigger();
    EXPECT_TRUE(answers_.empty()) << "round " << round << ": no dialog";
    answers_.clear();
    EXPECT_TRUE(shown) << "round " << round;
    EXPECT_TRUE(stayed) << "round " << round << ": held Return took Ok";
    EXPECT_TRUE(Graphs().empty()) << "round " << round;
  }
  // A Return pressed anew still takes Ok: the default graph of A.
  std::string state;
  Answer([&](QWidget& d) {
    HeldReturn(d);
    QWidget* ok = OkButton(d);
    ASSERT_NE(ok, nullptr);
    SendReturn(*ok, QEvent::KeyRelease, false, 1500);
    SendReturn(*ok, QEvent::KeyPress, false, 2000);
    state = d.isVisible() ? "the dialog is still shown" : "the dialog closed";
  });
  entry->trigger();
  EXPECT_TRUE(answers_.empty());
  const std::vector<TGraphicChild*> graphs = Graphs();
  ASSERT_EQ(graphs.size(), 1u) << state;
  EXPECT_EQ(graphs[0]->windowTitle().toStdString(), "[A: Demo QMB] Graph: Phase Residuum");
  EXPECT_TRUE(boxes_.empty()) << boxes_.front();
}

}  // namespace
}  // namespace qmx
