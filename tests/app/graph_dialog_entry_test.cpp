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
#include <fstream>

#include "app/main_form.h"
#include "program_support.h"
#include "qt_test_app.h"
#include "qt_tsan_suppressions.h"
#include "views/graphic_child.h"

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
  // A Return event as the keyboard sends it to the dialog's focus.
  static void SendReturn(QWidget& dialog, QEvent::Type type, bool autoRepeat, quint64 time) {
    QWidget* to = dialog.focusWidget() != nullptr ? dialog.focusWidget() : &dialog;
    QKeyEvent key(type, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"), autoRepeat);
    key.setTimestamp(time);
    QApplication::sendEvent(to, &key);
  }
  // The repeats of a Return held down since the menu entry was chosen: each
  // a release and a press at one time, the last pair not flagged as a repeat.
  static void HeldReturn(QWidget& dialog) {
    for (quint64 t = 1000; t <= 1120; t += 40) {
      const bool flagged = t < 1120;
      SendReturn(dialog, QEvent::KeyRelease, flagged, t);
      SendReturn(dialog, QEvent::KeyPress, flagged, t);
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
  // A Return pressed in the dialog still takes its Ok: the default graph of A.
  Answer([&](QWidget& d) {
    HeldReturn(d);
    SendReturn(d, QEvent::KeyRelease, false, 1500);
    SendReturn(d, QEvent::KeyPress, false, 2000);
  });
  entry->trigger();
  EXPECT_TRUE(answers_.empty());
  const std::vector<TGraphicChild*> graphs = Graphs();
  ASSERT_EQ(graphs.size(), 1u);
  EXPECT_EQ(graphs[0]->windowTitle().toStdString(), "[A: Demo QMB] Graph: Phase Residuum");
  EXPECT_TRUE(boxes_.empty()) << boxes_.front();
}

}  // namespace
}  // namespace qmx
