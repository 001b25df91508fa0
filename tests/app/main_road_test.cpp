// The assembled program as a new user meets it: the same wiring as qmx's
// entry, offscreen, on a temporary folder. The test acts only as a user can:
// it triggers the entries the menus hold (a grey entry does nothing) and
// answers the dialogs through their buttons. The simulator ("DemoData") is
// read by the real report thread (a std::thread).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QComboBox>
#include <QDialog>
#include <QImage>
#include <QCheckBox>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "app/main_form.h"
#include "app/program.h"
#include "base/messages.h"
#include "dialogs/log_file_definition.h"
#include "program_support.h"
#include "qt_test_app.h"
#include "temp_dir.h"
#include "views/info_child.h"
#include "views/mdi_child.h"
#include "views/text_child.h"
#include "widgets/text_grid.h"
#include "widgets/qmx_action.h"
#include "widgets/qt_message_boxes.h"

namespace qmx {
namespace {

using test::Choose;
using test::ComboWith;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using test::ReadFile;

QString Plain(QString text) { return text.remove(QLatin1Char('&')); }

// Commands that are grey by a rule of their own: they follow the active view
// or the digital-input cards; "in use" marks the device's own scrambler state.
bool GreyByRule(const QAction& a) {
  static const std::set<QString> kNames{"GraphCenter", "ViewChange", "MessageClear", "MessageSave", "ViewWIONew"};
  const QString name = a.objectName();
  for (const QString& n : kNames)
    if (name == n || name.startsWith(n + QLatin1Char('_'))) return true;
  return Plain(a.text()) == QStringLiteral("in use");
}

// A command's handler; a plain menu entry counts as handled (they are built
// with their click only).
bool HasHandler(const QAction& a) {
  if (const auto* q = qobject_cast<const TQmxAction*>(&a)) return static_cast<bool>(q->Handler());
  return true;
}

class MainRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::TestApp();
    InstallQtMessageBoxes();
    // Dialogs are answered from this timer while they run modally.
    connect_ = test::StartAnswerTimer([this] { AnswerModal(); });
  }
  void TearDown() override {
    Stop();
    delete connect_;
    SetMessageBoxes(nullptr);
  }

  // ---- The program -------------------------------------------------------------------------
  void Start() {
    running_ = false;
    ASSERT_NO_FATAL_FAILURE(test::StartProgram(program_, dir_.Path()));
    ASSERT_TRUE(Form().Started());
    running_ = true;
  }
  // Closes the main window as the user does (its close button), then ends the program.
  void Stop() {
    running_ = false;
    if (!program_) return;
    // Closing while a log runs asks first; the user says Yes.
    if (Form().LoggingActive) Answer([](QWidget& box) { Click(box, "Yes"); });
    Form().close();
    EXPECT_TRUE(answers_.empty()) << "the closing question was not asked";
    answers_.clear();
    program_->Finish();
    program_.reset();
  }
  TMainForm& Form() { return program_->Form(); }
  std::string Ini() const { return ReadFile(dir_.Path() + "qmx.ini"); }
  // The settings file without what the simulators themselves make: in one
  // process every simulator instance counts up its own serial number, and a
  // run that got a time-stamped report stores its device's start time.
  std::string IniWithoutSerials() const {
    std::istringstream in(Ini());
    std::string out;
    for (std::string line; std::getline(in, line);)
      if (line.find("_SerialNumber=") == std::string::npos && line.find("_QMBDateTimeStart=") == std::string::npos)
        out += line + "\n";
    return out;
  }

  bool RunUntil(const std::function<bool()>& done, int timeoutMs = 60000) {
    return test::RunEventsUntil(done, timeoutMs);
  }
  void RunFor(int ms) {
    RunUntil([] { return false; }, ms);
  }

  // ---- Steps ---------------------------------------------------------------------------------
  enum TNeed { kWithoutProgram, kWithProgram };
  // One step of the road: a failed assertion ends this step only, and the
  // report names the step. A step that needs the running program is skipped,
  // saying so, when an earlier step could not start it.
  void Step(const char* name, TNeed need, const std::function<void()>& body) {
    SCOPED_TRACE(fmt::format("step \"{}\"", name));
    if (need == kWithProgram && !Needs(running_, "the running program")) return;
    body();
    // A step that failed leaves no answer behind for the next step's dialogs.
    answers_.clear();
  }
  // False, with a failure naming what is missing, when a step lacks what an
  // earlier step should have made.
  static bool Needs(bool have, const std::string& what) {
    if (!have) ADD_FAILURE() << "step skipped: it needs " << what;
    return have;
  }

  // ---- Dialogs -------------------------------------------------------------------------------
  // The next modal dialog is answered by act.
  void Answer(std::function<void(QWidget&)> act) { answers_.push_back(std::move(act)); }
  void AnswerModal() {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr || !modal->isVisible() || modal == answering_ || test::WaitsForAnAnswer(*modal)) return;
    if (test::AnswerNext(answers_, answering_, *modal)) return;
    // An unexpected box: noted, and dismissed as a user would.
    if (auto* box = qobject_cast<QMessageBox*>(modal)) {
      unexpected_.push_back(box->text().toStdString());
      if (QAbstractButton* b = box->escapeButton()) b->click();
      else if (QAbstractButton* d = box->defaultButton()) d->click();
      else if (!box->buttons().isEmpty()) box->buttons().last()->click();
      return;
    }
    unexpected_.push_back("dialog " + modal->windowTitle().toStdString());
    if (auto* d = qobject_cast<QDialog*>(modal)) d->reject();
  }
  static QAbstractButton* Button(QWidget& w, const QString& caption) {
    for (QAbstractButton* b : w.findChildren<QAbstractButton*>())
      if (Plain(b->text()) == caption && b->isVisible() && b->isEnabled()) return b;
    return nullptr;
  }
  static void Click(QWidget& w, const QString& caption) {
    QAbstractButton* b = Button(w, caption);
    std::string seen;
    for (QAbstractButton* x : w.findChildren<QAbstractButton*>())
      seen += fmt::format("[{} v{} e{}] ", x->text().toStdString(), x->isVisible(), x->isEnabled());
    ASSERT_NE(b, nullptr) << caption.toStdString() << " in " << w.windowTitle().toStdString() << ": " << seen;
    b->click();
  }
  // The connection dialog: the simulator of a counter or of a sensor.
  void AnswerDemo(const QString& deviceType = QString()) {
    Answer([deviceType](QWidget& d) {
      if (!deviceType.isEmpty()) {
        QComboBox* type = ComboWith(d, deviceType);
        ASSERT_NE(type, nullptr);
        Choose(*type, deviceType);
      }
      Click(d, "None / Demo");
      Click(d, "Demo Data");
      Click(d, "Ok");
    });
  }

  // ---- Menus -----------------------------------------------------------------------------------
  // Every entry of every menu of the bar (submenus included).
  std::vector<QAction*> MenuEntries() {
    std::vector<QAction*> out;
    std::function<void(QMenu*)> walk = [&](QMenu* m) {
      emit m->aboutToShow();
      for (QAction* a : m->actions()) {
        if (a->isSeparator() || !a->isVisible()) continue;
        if (a->menu() != nullptr)
          walk(a->menu());
        else
          out.push_back(a);
      }
    };
    for (QAction* a : Form().menuBar()->actions())
      if (a->menu() != nullptr) walk(a->menu());
    return out;
  }
  QAction* Entry(QMenu* menu, const QString& objectNameOrCaption) {
    for (QAction* a : menu->actions())
      if (a->objectName() == objectNameOrCaption || Plain(a->text()) == objectNameOrCaption) return a;
    return nullptr;
  }
  // Clicks an entry of a menu as a user does: a grey entry does nothing.
  bool Click(QMenu* menu, const QString& entry) {
    QAction* a = Entry(menu, entry);
    EXPECT_NE(a, nullptr) << entry.toStdString();
    if (a == nullptr || !a->isEnabled()) return false;
    a->trigger();
    return true;
  }

  // ---- Views -----------------------------------------------------------------------------------
  std::vector<TMDIChild*> Views() const { return test::OpenViews(program_->Form()); }
  std::vector<int32_t> Kinds() const {
    std::vector<int32_t> out;
    for (const TChildItem& c : program_->Form().Children())
      if (c.Form && c.Kind != ckMessage) out.push_back(c.Kind);
    return out;
  }
  // The place and size of every view and info window, as the user sees them.
  std::vector<std::string> Layout() const {
    std::vector<std::string> out;
    for (const TChildItem& c : program_->Form().Children()) {
      if (!c.Form) continue;
      const QRect r = c.Form->geometry();
      out.push_back(fmt::format("{} {} {},{} {}x{}", c.Kind, c.Form->windowTitle().toStdString(), r.x(), r.y(),
                                r.width(), r.height()));
    }
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* info = qobject_cast<TInfoChild*>(w); info != nullptr && info->isVisible())
        out.push_back(fmt::format("info {} {},{}", info->objectName().toStdString(), info->geometry().x(),
                                  info->geometry().y()));
    std::sort(out.begin(), out.end());
    return out;
  }
  // True when the view's picture changes within the time (new values drawn).
  bool Changes(TMDIChild& v, int timeoutMs = 20000) {
    const QImage first = v.grab().toImage();
    return RunUntil([&] { return v.grab().toImage() != first; }, timeoutMs);
  }

  test::TTempDir dir_;
  std::unique_ptr<TProgram> program_;
  bool running_ = false;
  QTimer* connect_ = nullptr;
  std::deque<std::function<void(QWidget&)>> answers_;
  QWidget* answering_ = nullptr;
  std::vector<std::string> unexpected_;
};

TEST_F(MainRoadTest, FirstStartViewsMenusAndAFaithfulRestore) {
  // What later steps take from earlier ones.
  QPointer<TInfoChild> info;
  std::optional<QPoint> infoPlace;
  std::optional<size_t> counterViews;
  std::optional<std::vector<std::string>> before;
  std::optional<std::string> second;

  Step("first start", kWithoutProgram, [&] {
    // First start: the connection dialog offers the simulator; the default views follow.
    AnswerDemo();
    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_TRUE(answers_.empty()) << "the connection dialog was not shown";
    std::vector<int32_t> kinds = Kinds();
    std::sort(kinds.begin(), kinds.end());
    EXPECT_EQ(kinds, (std::vector<int32_t>{ckGraphic, ckGraphic, ckText, ckHMV}));
    for (TMDIChild* v : Views()) EXPECT_TRUE(v->isVisible()) << v->windowTitle().toStdString();
    // The user sees the first values before going on.
    TTextChild* table = nullptr;
    for (TMDIChild* v : Views())
      if (auto* t = qobject_cast<TTextChild*>(v)) table = t;
    ASSERT_NE(table, nullptr);
    const int32_t col = table->ColumnOfKind(3);
    ASSERT_GT(col, 0);
    ASSERT_TRUE(RunUntil([&] {
      return table->Grid().RowCount() > 1 && table->Grid().Cell(col, 1).find_first_of("0123456789") != std::string::npos;
    })) << "the value table shows no value";
  });

  Step("menu entries", kWithProgram, [&] {
    // No grey entry with a handler, unless a rule of its own makes it grey.
    for (QAction* a : MenuEntries())
      EXPECT_TRUE(a->isEnabled() || !HasHandler(*a) || GreyByRule(*a))
          << "grey: " << a->objectName().toStdString() << " \"" << a->text().toStdString() << "\"";
  });

  Step("new windows", kWithProgram, [&] {
    // The Window menu opens a graph, a value table, the Allan plot and an Allan table.
    QMenu* window = Form().WindowMenu();
    Answer([](QWidget& d) { Click(d, "Ok"); });
    EXPECT_TRUE(Click(window, "New Graphic Window..."));
    Answer([](QWidget& d) {
      Click(d, "Phase+Frequency QMB");
      Click(d, "Standard");
      Click(d, "Frequency Absolute");
      Click(d, "Ok");
    });
    EXPECT_TRUE(Click(window, "New Text Window..."));
    Answer([](QWidget& d) {
      Click(d, "Allan Deviation");
      Click(d, "Ok");
    });
    EXPECT_TRUE(Click(window, "New Graphic Window..."));
    Answer([](QWidget& d) {
      Click(d, "Phase+Frequency QMB");
      Click(d, "Allan Deviation");
      Click(d, "1 s");
      Click(d, "2 s");
      Click(d, "Ok");
    });
    EXPECT_TRUE(Click(window, "New Text Window..."));
    EXPECT_TRUE(answers_.empty());
    const std::vector<int32_t> kinds = Kinds();
    for (int32_t k : {ckAllan, ckTextAllan})
      EXPECT_NE(std::find(kinds.begin(), kinds.end(), k), kinds.end()) << "kind " << k;
    EXPECT_EQ(Views().size(), 8u);
    // New windows do not pile up on one spot.
    std::set<std::pair<int, int>> places;
    for (TMDIChild* v : Views()) places.insert({v->geometry().x(), v->geometry().y()});
    EXPECT_EQ(places.size(), Views().size());
    // The simulator's counter values (its HMV part stays quiet) reach every view of them.
    for (TMDIChild* v : Views()) {
      if (v->GraphicMode(1) == 5 || v->ShowsHmvData(1)) continue;
      EXPECT_TRUE(Changes(*v)) << "no new values: " << v->windowTitle().toStdString();
    }
  });

  Step("info window", kWithProgram, [&] {
    // An info window minimised comes back from its Window-menu entry.
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* i = qobject_cast<TInfoChild*>(w)) info = i;
    ASSERT_FALSE(info.isNull());
    info->showMinimized();
    EXPECT_TRUE(info->isMinimized());
    EXPECT_TRUE(Click(Form().WindowMenu(), "ShowInfoView_0"));
    EXPECT_FALSE(info->isMinimized());
    EXPECT_TRUE(info->isVisible());
    infoPlace = info->geometry().topLeft();
    // Minimising the bar takes the info window along; restoring it brings it back in place.
    Form().showMinimized();
    EXPECT_FALSE(info->isVisible());
    Form().showNormal();
    EXPECT_TRUE(info->isVisible());
    EXPECT_EQ(info->geometry().topLeft(), *infoPlace);
    // "Show in Info Box" marks start as the info window shows its panels.
    for (const auto& [name, panel] : {std::pair{"InfoShowLogging", kInfoPanelLogging},
                                      std::pair{"InfoShowScrambler", kInfoPanelScrambler},
                                      std::pair{"InfoShowAllan", kInfoPanelAllan}})
      EXPECT_EQ(Form().Action(name)->isChecked(), info->PanelVisible(panel)) << name;
  });

  Step("source name and colour", kWithProgram, [&] {
    // A new name and colour for the source: the views, their Window-menu
    // entries, the info window and the message list follow at once.
    ASSERT_TRUE(RunUntil([&] {
      for (const auto& m : Form().Messages().Snapshot())
        if (m->Session == 0) return true;
      return false;
    })) << "no message of the source";
    Answer([](QWidget& d) {
      for (QLineEdit* e : d.findChildren<QLineEdit*>())
        if (e->isVisible() && e->text() == QStringLiteral("Demo QMB")) e->setText(QStringLiteral("Bench"));
      QComboBox* colours = ComboWith(d, "Fuchsia");
      ASSERT_NE(colours, nullptr);
      Choose(*colours, "Lime");
      Click(d, "Ok");
    });
    EXPECT_TRUE(Click(Form().SourceMenu(), "Change Source..."));
    EXPECT_TRUE(answers_.empty());
    RunFor(300);
    EXPECT_EQ(Views().size(), 8u) << "a view was lost by the change in place: " << [&] {
      std::string t;
      for (int32_t k : Kinds()) t += std::to_string(k) + " ";
      return t;
    }();
    for (TMDIChild* v : Views()) {
      const std::string title = v->windowTitle().toStdString();
      if (title.find("[A: ") == std::string::npos) continue;
      EXPECT_NE(title.find("[A: Bench]"), std::string::npos) << title;
    }
    for (QAction* a : Form().WindowMenu()->actions())
      if (a->objectName().startsWith(QStringLiteral("ShowView_")) && a->text().contains(QStringLiteral("[A: "))) {
        EXPECT_TRUE(a->text().contains(QStringLiteral("[A: Bench]"))) << a->text().toStdString();
      }
    if (Needs(!info.isNull(), "the info window from the step \"info window\"")) {
      EXPECT_EQ(info->windowTitle(), QStringLiteral("Info[A: Bench]"));
    }
    for (const auto& m : Form().Messages().Snapshot()) {
      if (m->Session == 0) {
        EXPECT_EQ(m->Colour, 0x00FF00) << m->Text;
      }
    }
  });

  Step("demo sensor", kWithProgram, [&] {
    // The demo sensor from "New Source...": its table and graph open with it.
    counterViews = Views().size();
    AnswerDemo("TCW122B-CM");
    EXPECT_TRUE(Click(Form().SourceMenu(), "New Source..."));
    EXPECT_TRUE(answers_.empty());
    // The device opens on a worker; its views follow the result.
    RunUntil([&] { return Views().size() >= *counterViews + 2; });
    const std::vector<int32_t> kinds = Kinds();
    EXPECT_EQ(Views().size(), *counterViews + 2);
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), ckTextSensor), kinds.end());
    TMDIChild* sensorGraph = nullptr;
    for (TMDIChild* v : Views())
      if (v->GraphicMode(1) == 3) sensorGraph = v;
    ASSERT_NE(sensorGraph, nullptr);
    EXPECT_EQ(sensorGraph->BaseSessionIndex(1), 1);
    EXPECT_TRUE(Changes(*sensorGraph)) << "the sensor graph shows no values";
  });

  Step("log definition", kWithProgram, [&] {
    // A log definition of source A from the Logging menu; its file grows.
    Answer([](QWidget& d) {
      auto* def = qobject_cast<TFormLogFileDefinition*>(&d);
      ASSERT_NE(def, nullptr);
      def->SourceCombo()->setCurrentIndex(0);
      if (!def->KindBox(0)->isChecked()) def->KindBox(0)->click();
      def->AddButton()->click();
      for (int tag : {1, 0, 2})
        if (QCheckBox* b = def->TypeBox(0, pkQMB, tag); b != nullptr && b->isEnabled()) {
          b->click();
          break;
        }
      def->OkButton()->click();
    });
    EXPECT_TRUE(Click(Form().LoggingMenu(), "New Log Configuration..."));
    EXPECT_TRUE(answers_.empty());
    auto logSize = [&] {
      std::error_code ec;
      uintmax_t size = 0;
      for (const auto& e : fs::directory_iterator(dir_.Path() + "Logs", ec)) size += fs::file_size(e.path(), ec);
      return size;
    };
    ASSERT_TRUE(RunUntil([&] { return logSize() > 0; })) << "no log file";
    const uintmax_t logged = logSize();
    EXPECT_TRUE(RunUntil([&] { return logSize() > logged; })) << "the log file does not grow";
    // The separator stands after "Debug Files..." and right before the first definition.
    const QList<QAction*> logging = Form().LoggingMenu()->actions();
    for (qsizetype i = 0; i < logging.size(); ++i) {
      if (logging[i]->menu() == nullptr || !logging[i]->menu()->objectName().startsWith(QStringLiteral("cmdLogDef_")))
        continue;
      ASSERT_GE(i, 2);
      EXPECT_TRUE(logging[i - 1]->isSeparator());
      EXPECT_EQ(Plain(logging[i - 2]->text()), QStringLiteral("Debug Files..."));
      break;
    }
  });

  Step("second start", kWithProgram, [&] {
    before = Layout();
    Stop();
    // Second start: the same source, views and places, no dialog.
    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_EQ(Layout(), *before);
    if (Needs(counterViews.has_value(), "the view count from the step \"demo sensor\"")) {
      EXPECT_EQ(Views().size(), *counterViews + 2);
    }
    if (Needs(infoPlace.has_value(), "the info window's place from the step \"info window\"")) {
      for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* i = qobject_cast<TInfoChild*>(w); i != nullptr && i->objectName() == QStringLiteral("InfoChild_0")) {
          EXPECT_EQ(i->geometry().topLeft(), *infoPlace);
        }
    }
    Stop();
    second = IniWithoutSerials();
  });

  Step("third start", kWithoutProgram, [&] {
    if (!Needs(before.has_value() && second.has_value(), "the layout and settings of the step \"second start\""))
      return;
    // Third start: nothing moves, and the settings file is written the same.
    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_EQ(Layout(), *before);
    Stop();
    EXPECT_EQ(IniWithoutSerials(), *second);
  });
  EXPECT_TRUE(unexpected_.empty()) << unexpected_.front();
}

}  // namespace
}  // namespace qmx
