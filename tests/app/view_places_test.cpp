// Where the assembled program puts the windows of many sources on a small
// screen: simulated counters at 1024x768 started from the settings file,
// then new views opened one after another through the Window menu, then a
// restart. No two windows share a corner, the info windows stay in sight,
// the new tables keep enough height for a few rows, every new view's title
// bar is in sight and clear of the main bar, and after the restart the info
// windows and the message list are in front of the views. Windows are framed
// as a window manager frames them (a 24-pixel title bar); the stacking order
// is the order the windows were shown or raised in.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QMenu>
#include <QComboBox>
#include <QLabel>
#include <QMainWindow>
#include <QPointer>
#include <QRegion>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "app/main_form.h"
#include "app/program.h"
#include "program_support.h"
#include "views/graphic_child.h"
#include "views/info_child.h"
#include "views/mdi_child.h"
#include "views/message_child.h"
#include "views/text_child.h"
#include "widgets/screens.h"
#include "window_checks.h"

namespace qmx {
namespace {

// The stacking order a window manager keeps of the main bar, the info windows
// and the views: a window shown or raised goes on top.
class TStacking : public QObject {
 public:
  void Install() { QApplication::instance()->installEventFilter(this); }
  // The part of window's title bar no window (or no view) above it covers, 0..1.
  double TitleInSight(const QWidget& window, bool viewsOnly = false) const {
    const QRect frame = OuterBounds(window);
    const QRect title(frame.topLeft(), QSize(frame.width(), TitleBarHeight(window)));
    QRegion seen(title);
    bool above = false;
    for (const QPointer<QWidget>& w : order_) {
      if (w.isNull() || !w->isVisible()) continue;
      if (w == &window) above = true;
      else if (above && (!viewsOnly || qobject_cast<TMDIChild*>(w.data()) != nullptr)) seen -= OuterBounds(*w);
    }
    long long area = 0;
    for (const QRect& r : seen) area += static_cast<long long>(r.width()) * r.height();
    return static_cast<double>(area) / (static_cast<double>(title.width()) * title.height());
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    auto* w = qobject_cast<QWidget*>(watched);
    // The program's lasting windows; notices and dialogs come and go.
    const bool lasting = qobject_cast<QMainWindow*>(w) != nullptr || qobject_cast<TMDIChild*>(w) != nullptr ||
                         qobject_cast<TInfoChild*>(w) != nullptr;
    if (lasting && w->isWindow() && (event->type() == QEvent::Show || event->type() == QEvent::ZOrderChange)) {
      order_.erase(std::remove(order_.begin(), order_.end(), QPointer<QWidget>(w)), order_.end());
      order_.emplace_back(w);
    }
    return false;
  }

 private:
  std::vector<QPointer<QWidget>> order_;  // bottom first
};

class ViewPlacesTest : public test::TProgramUserTest {
 protected:
  // Frames as a window manager draws them: a 24-pixel title bar and a
  // one-pixel border; the bar framed from (1,1) to (1022,43).
  void SetUp() override {
    test::TProgramUserTest::SetUp();
    stacking_.Install();
    SetModelFrames(QMargins(1, 24, 1, 1));
  }
  void TearDown() override {
    test::TProgramUserTest::TearDown();
    ClearFrameGuess();
  }
  void Restart(const QRect& screen) {
    test::EndProgram(program_);
    program_ = std::make_unique<TProgram>(dir_.Path(), std::make_shared<TFixedScreen>(screen));
    ASSERT_TRUE(program_->Build());
    ASSERT_TRUE(program_->Start());
  }
  // The new view a Window-menu entry opens, its dialog answered with Ok.
  TMDIChild* OpenByMenu(const QString& caption, std::function<void(QWidget&)> answer = {}) {
    const std::vector<TMDIChild*> before = test::OpenViews(Form());
    Answer([answer](QWidget& d) {
      if (answer) answer(d);
      test::ClickButton(d, "Ok");
    });
    QAction* entry = nullptr;
    for (QAction* a : Form().WindowMenu()->actions())
      if (QString(a->text()).remove(QLatin1Char('&')) == caption) entry = a;
    if (entry == nullptr) return nullptr;
    entry->trigger();
    if (!test::RunEventsUntil([&] { return answers_.empty(); })) return nullptr;
    QApplication::processEvents();
    for (TMDIChild* v : test::OpenViews(Form()))
      if (std::find(before.begin(), before.end(), v) == before.end()) return v;
    return nullptr;
  }
  // A's channels are known (the text window dialog offers them).
  void WaitForChannelsOfA() {
    std::vector<TInfoChild*> infos = InfoWindows();
    auto a = std::find_if(infos.begin(), infos.end(), [](TInfoChild* i) { return i->SessionIndex() == 0; });
    ASSERT_NE(a, infos.end());
    ASSERT_TRUE(test::RunEventsUntil([&] {
      for (QLabel* l : (*a)->findChildren<QLabel*>())
        if (l->text().startsWith(QStringLiteral("QMB: ")) && !l->text().startsWith(QStringLiteral("QMB: -"))) return true;
      return false;
    }));
  }
  // A new view: inside the screen, clear of the main bar, its whole title in sight.
  void ExpectInSight(const QWidget& view, const QRect& screen) {
    const QRect r = OuterBounds(view);
    const std::string name = view.windowTitle().toStdString() + " at " + test::RectText(r);
    EXPECT_TRUE(screen.contains(r)) << name;
    const QRect bar = OuterBounds(Form());
    EXPECT_FALSE(r.intersects(bar)) << name << " and the bar at " << test::RectText(bar);
    EXPECT_EQ(stacking_.TitleInSight(view), 1.0) << name;
  }
  void StartWithSources(const QRect& screen, int count) {
    std::ofstream ini(dir_.Path() + "qmx.ini");
    ini << "SessionCount=" << count << "\n";
    // Moving places the platform's frame (2 pixels) at the stored corner.
    ini << "Main_DefaultSettings=False\nMain_Left=0\nMain_Top=23\nMain_Width=" << screen.width() - 4 << "\n";
    for (int i = 0; i < count; ++i)
      ini << fmt::format("Session_{0}_SessionType=0\nSession_{0}_OpenString=DemoData\nSession_{0}_ConnectionType=8\n"
                         "Session_{0}_DemoRate=9\nSession_{0}_DemoChannels=4\n",
                         i);
    ini.close();
    program_ = std::make_unique<TProgram>(dir_.Path(), std::make_shared<TFixedScreen>(screen));
    ASSERT_TRUE(program_->Build());
    ASSERT_TRUE(program_->Start());
  }
  TMainForm& Form() { return program_->Form(); }
  TStacking stacking_;
  static std::vector<TInfoChild*> InfoWindows() {
    std::vector<TInfoChild*> out;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* i = qobject_cast<TInfoChild*>(w); i != nullptr && i->isVisible()) out.push_back(i);
    return out;
  }
};

TEST_F(ViewPlacesTest, EightSourcesOnASmallScreen) {
  const QRect screen(0, 0, 1024, 768);
  ASSERT_NO_FATAL_FAILURE(StartWithSources(screen, 8));
  ASSERT_TRUE(test::RunEventsUntil([] { return InfoWindows().size() == 8; }));
  QApplication::processEvents();

  // Info windows: each at a corner of its own, its title in sight and at
  // least half of it uncovered by the info windows opened after it.
  std::vector<TInfoChild*> infos = InfoWindows();
  std::sort(infos.begin(), infos.end(), [](TInfoChild* a, TInfoChild* b) { return a->SessionIndex() < b->SessionIndex(); });
  for (size_t i = 0; i < infos.size(); ++i) {
    const QRect r = OuterBounds(*infos[i]);
    const std::string name = infos[i]->windowTitle().toStdString() + " at " + test::RectText(r);
    EXPECT_TRUE(screen.contains(r)) << name;
    const QRect title(r.topLeft(), QSize(r.width(), TitleBarHeight(*infos[i])));
    long long covered = 0;
    for (size_t j = 0; j < infos.size(); ++j) {
      if (j == i) continue;
      const QRect o = OuterBounds(*infos[j]);
      EXPECT_NE(r.topLeft(), o.topLeft()) << name << " and " << infos[j]->windowTitle().toStdString();
      if (j < i) continue;
      EXPECT_FALSE(title.intersects(o)) << infos[j]->windowTitle().toStdString() << " covers the title of " << name;
      const QRect both = r.intersected(o);
      if (!both.isEmpty()) covered += static_cast<long long>(both.width()) * both.height();
    }
    EXPECT_LE(2 * covered, static_cast<long long>(r.width()) * r.height()) << name;
  }

  // Four new value tables of source A (once its channels are known), one after another.
  ASSERT_TRUE(test::RunEventsUntil([&] {
    for (QLabel* l : infos.front()->findChildren<QLabel*>())
      if (l->text().startsWith(QStringLiteral("QMB: ")) && !l->text().startsWith(QStringLiteral("QMB: -"))) return true;
    return false;
  }));
  for (int n = 0; n < 4; ++n) {
    SCOPED_TRACE(n);
    const std::vector<TMDIChild*> before = test::OpenViews(Form());
    Answer([](QWidget& d) {
      if (QComboBox* source = test::ComboWith(d, "A")) test::Choose(*source, "A");
      std::string boxes;
      for (QCheckBox* b : d.findChildren<QCheckBox*>()) {
        boxes += " [" + b->text().toStdString() + "]";
        if (b->text() == QStringLiteral("Frequency Absolute") && b->isEnabled() && !b->isChecked()) b->click();
      }
      SCOPED_TRACE(boxes);
      test::ClickButton(d, "Ok");
    });
    QAction* entry = nullptr;
    for (QAction* a : Form().WindowMenu()->actions())
      if (QString(a->text()).remove(QLatin1Char('&')) == QStringLiteral("New Text Window...")) entry = a;
    ASSERT_NE(entry, nullptr);
    entry->trigger();
    ASSERT_TRUE(test::RunEventsUntil([&] { return answers_.empty(); }));
    QApplication::processEvents();
    const std::vector<TMDIChild*> after = test::OpenViews(Form());
    ASSERT_EQ(after.size(), before.size() + 1);
    TMDIChild* made = nullptr;
    for (TMDIChild* v : after)
      if (std::find(before.begin(), before.end(), v) == before.end()) made = v;
    ASSERT_NE(made, nullptr);
    ASSERT_NE(qobject_cast<TTextChild*>(made), nullptr);
    const QRect r = OuterBounds(*made);
    EXPECT_TRUE(screen.contains(r)) << test::RectText(r);
    EXPECT_GE(made->height(), made->UsableSize().height()) << test::RectText(r);
    EXPECT_GE(made->width(), made->minimumWidth());
  }
  // No view on another's corner.
  const std::vector<TMDIChild*> views = test::OpenViews(Form());
  for (size_t i = 0; i < views.size(); ++i)
    for (size_t j = i + 1; j < views.size(); ++j)
      EXPECT_NE(OuterBounds(*views[i]).topLeft(), OuterBounds(*views[j]).topLeft())
          << views[i]->windowTitle().toStdString() << " and " << views[j]->windowTitle().toStdString() << " at "
          << test::RectText(OuterBounds(*views[i]));
  EXPECT_TRUE(boxes_.empty()) << boxes_.front();
}

// New views are in sight with 8 and 26 sources: A's default views at the
// first start and graphs and tables opened one after another; after a
// restart the info windows and the message list are in front of the views.
TEST_F(ViewPlacesTest, NewViewsInSightAndInfoWindowsInFrontAfterARestart) {
  const QRect screen(0, 0, 1024, 768);
  for (const int count : {8, 26}) {
    SCOPED_TRACE(count);
    test::EndProgram(program_);
    std::remove((dir_.Path() + "qmx.ini").c_str());
    ASSERT_NO_FATAL_FAILURE(StartWithSources(screen, count));
    ASSERT_TRUE(test::RunEventsUntil([&] { return InfoWindows().size() == static_cast<size_t>(count); }));
    QApplication::processEvents();
    const std::vector<TMDIChild*> defaults = test::OpenViews(Form());
    ASSERT_EQ(defaults.size(), 4u);
    ASSERT_NO_FATAL_FAILURE(WaitForChannelsOfA());
    for (TMDIChild* v : defaults) ExpectInSight(*v, screen);
    // Graphs and tables one after another: each in sight, none hiding another's title.
    std::vector<TMDIChild*> opened;
    for (int n = 0; n < 3; ++n) {
      SCOPED_TRACE(n);
      TMDIChild* graph = OpenByMenu(QStringLiteral("New Graphic Window..."));
      ASSERT_NE(qobject_cast<TGraphicChild*>(graph), nullptr);
      ExpectInSight(*graph, screen);
      opened.push_back(graph);
      TMDIChild* table = OpenByMenu(QStringLiteral("New Text Window..."), [](QWidget& d) {
        for (QCheckBox* b : d.findChildren<QCheckBox*>())
          if (b->text() == QStringLiteral("Frequency Absolute") && b->isEnabled() && !b->isChecked()) b->click();
      });
      ASSERT_NE(qobject_cast<TTextChild*>(table), nullptr);
      ExpectInSight(*table, screen);
      opened.push_back(table);
    }
    // The two views opened next keep each new view's title in sight (where a
    // view must cover a title on the full screen, it is one of an older view).
    for (size_t i = 0; i < opened.size(); ++i) {
      const QRect r = OuterBounds(*opened[i]);
      const QRect title(r.topLeft(), QSize(r.width(), TitleBarHeight(*opened[i])));
      for (size_t j = i + 1; j < opened.size() && j <= i + 2; ++j)
        EXPECT_FALSE(title.intersects(OuterBounds(*opened[j])))
            << opened[j]->windowTitle().toStdString() << " at " << test::RectText(OuterBounds(*opened[j]))
            << " covers the title of " << opened[i]->windowTitle().toStdString() << " at " << test::RectText(r);
    }

    ASSERT_NO_FATAL_FAILURE(Restart(screen));
    ASSERT_TRUE(test::RunEventsUntil([&] { return InfoWindows().size() == static_cast<size_t>(count); }));
    QApplication::processEvents();
    ASSERT_EQ(test::OpenViews(Form()).size(), 10u);
    const std::vector<TInfoChild*> infos = InfoWindows();
    std::vector<QWidget*> front(infos.begin(), infos.end());
    for (QWidget* w : QApplication::topLevelWidgets())
      if (qobject_cast<TMessageChild*>(w) != nullptr && w->isVisible()) front.push_back(w);
    ASSERT_EQ(front.size(), static_cast<size_t>(count) + 1);
    // Every info window's title in sight; the message list behind them where they share room, in front of the views.
    for (QWidget* w : front) {
      const QRect r = OuterBounds(*w);
      const bool info = qobject_cast<TInfoChild*>(w) != nullptr;
      EXPECT_TRUE(screen.contains(r)) << w->windowTitle().toStdString() << " at " << test::RectText(r);
      EXPECT_EQ(stacking_.TitleInSight(*w, !info), 1.0) << w->windowTitle().toStdString() << " at "
                                                         << test::RectText(r);
    }
    EXPECT_TRUE(boxes_.empty()) << boxes_.front();
  }
}

}  // namespace
}  // namespace qmx
