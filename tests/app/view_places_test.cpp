// Where the assembled program puts the windows of many sources on a small
// screen: simulated counters at 1024x768 started from the settings file,
// then new views opened one after another through the Window menu, then a
// restart. No two windows share a corner, the info windows stay in sight,
// the new tables keep enough height for a few rows, every new view's title
// bar is in sight and clear of the main bar, and after the restart the
// windows lie in the order of the close. Windows are framed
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
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <fstream>
#include <string>
#include <vector>

#include "app/main_form.h"
#include "app/program.h"
#include "program_support.h"
#include "sessions/report_thread.h"
#include "sessions/session_item.h"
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
  // The windows above window that cover its title bar.
  std::string TitleCoveredBy(const QWidget& window) const {
    const QRect frame = OuterBounds(window);
    const QRect title(frame.topLeft(), QSize(frame.width(), TitleBarHeight(window)));
    std::string out;
    bool above = false;
    for (const QPointer<QWidget>& w : order_) {
      if (w.isNull() || !w->isVisible()) continue;
      if (w == &window)
        above = true;
      else if (above && OuterBounds(*w).intersects(title))
        out += " [" + w->windowTitle().toStdString() + " at " + test::RectText(OuterBounds(*w)) + "]";
    }
    return out;
  }
  // Every window shown with its frame, from the back to the front.
  std::vector<std::string> Frames() const {
    std::vector<std::string> out;
    for (const QPointer<QWidget>& w : order_)
      if (!w.isNull() && w->isVisible()) out.push_back(w->windowTitle().toStdString() + " at " + test::RectText(OuterBounds(*w)));
    return out;
  }
  // The captions of the views shown (without the number of equal ones),
  // from the back to the front.
  std::vector<std::string> ViewOrder() const {
    std::vector<std::string> out;
    for (const QPointer<QWidget>& w : order_)
      if (!w.isNull() && w->isVisible() && qobject_cast<TMDIChild*>(w.data()) != nullptr &&
          qobject_cast<TMessageChild*>(w.data()) == nullptr) {
        std::string caption = w->windowTitle().toStdString();
        if (const size_t n = caption.find("   ("); n != std::string::npos) caption.resize(n);
        out.push_back(caption);
      }
    return out;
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
// restart the info windows' titles are in sight and the message list's as
// much as at the close.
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
    // With 26 sources the info windows' titles leave room for a graph at the
    // screen's bottom only, over the message list's title: there the views
    // cover each other's titles and that one, never an info window's, nor
    // another's corner.
    for (size_t i = 0; i < opened.size(); ++i) {
      const QRect r = OuterBounds(*opened[i]);
      const QRect title(r.topLeft(), QSize(r.width(), TitleBarHeight(*opened[i])));
      for (QWidget* w : QApplication::topLevelWidgets())
        if ((qobject_cast<TInfoChild*>(w) != nullptr || (count == 8 && qobject_cast<TMessageChild*>(w) != nullptr)) &&
            w->isVisible()) {
          const QRect o = OuterBounds(*w);
          EXPECT_FALSE(r.intersects(QRect(o.topLeft(), QSize(o.width(), TitleBarHeight(*w)))))
              << opened[i]->windowTitle().toStdString() << " at " << test::RectText(r) << " covers the title of "
              << w->windowTitle().toStdString();
        }
      for (size_t j = i + 1; j < opened.size(); ++j)
        EXPECT_NE(r.topLeft(), OuterBounds(*opened[j]).topLeft()) << opened[j]->windowTitle().toStdString();
      for (size_t j = i + 1; count == 8 && j < opened.size() && j <= i + 2; ++j)
        EXPECT_FALSE(title.intersects(OuterBounds(*opened[j])))
            << opened[j]->windowTitle().toStdString() << " at " << test::RectText(OuterBounds(*opened[j]))
            << " covers the title of " << opened[i]->windowTitle().toStdString() << " at " << test::RectText(r);
    }

    // The info windows' and the message list's titles as much in sight as at the close.
    const auto infoSights = [&] {
      std::map<std::string, double> out;
      for (QWidget* w : QApplication::topLevelWidgets())
        if ((qobject_cast<TInfoChild*>(w) != nullptr || qobject_cast<TMessageChild*>(w) != nullptr) && w->isVisible())
          out[w->windowTitle().toStdString()] = stacking_.TitleInSight(*w);
      return out;
    };
    const std::map<std::string, double> closed = infoSights();
    ASSERT_EQ(closed.size(), static_cast<size_t>(count) + 1);
    ASSERT_NO_FATAL_FAILURE(Restart(screen));
    ASSERT_TRUE(test::RunEventsUntil([&] { return InfoWindows().size() == static_cast<size_t>(count); }));
    QApplication::processEvents();
    ASSERT_EQ(test::OpenViews(Form()).size(), 10u);
    const std::map<std::string, double> now = infoSights();
    ASSERT_EQ(now.size(), static_cast<size_t>(count) + 1);
    for (const auto& [title, sight] : now) {
      EXPECT_NEAR(sight, closed.count(title) != 0 ? closed.at(title) : -1, 0.001) << title;
      if (title.rfind("Info[", 0) == 0) {
        EXPECT_EQ(sight, 1.0) << title;
      }
    }
    EXPECT_TRUE(boxes_.empty()) << boxes_.front();
  }
}

// Frames as openbox draws them: a 20-pixel title bar, a one-pixel border
// and a 5-pixel handle at the bottom.
const QMargins kOpenbox(1, 20, 1, 5);

// What a user sees of the program's lasting windows.
struct TSight {
  int Titles = 0;   // windows whose title bar is whole and uncovered
  int Windows = 0;  // windows counted
  std::vector<std::string> Faults;
  int Older = 0;    // title bars of info windows and the message list opened before not whole
  std::vector<std::string> OlderFaults;
};

class SourcesInSightTest : public ViewPlacesTest {
 protected:
  void SetUp() override {
    ViewPlacesTest::SetUp();
    SetModelFrames(kOpenbox);
  }
  // The settings of a first start: only the bar's place, framed from the screen's top left corner.
  void WriteBar(const QRect& screen) {
    std::ofstream ini(dir_.Path() + "qmx.ini");
    ini << "Main_DefaultSettings=False\nMain_Left=" << screen.left() + 1 << "\nMain_Top=" << screen.top() + 20
        << "\nMain_Width=" << screen.width() - 2 << "\n";
  }
  // n simulated counters with four channels at 1 s, after the main bar's keys.
  void AppendDemoSources(int n) {
    std::ofstream ini(dir_.Path() + "qmx.ini", std::ios::app);
    ini << "SessionCount=" << n << "\n";
    for (int i = 0; i < n; ++i)
      ini << fmt::format("Session_{0}_SessionType=0\nSession_{0}_OpenString=DemoData\nSession_{0}_ConnectionType=8\n"
                         "Session_{0}_DemoRate=9\nSession_{0}_DemoChannels=4\n",
                         i);
  }
  // The connection dialog answered with the simulator, as a user does.
  void AnswerDemo() {
    Answer([](QWidget& d) {
      test::ClickButton(d, "None / Demo");
      test::ClickButton(d, "Demo Data");
      test::ClickButton(d, "Ok");
    });
  }
  static TMessageChild* MessageList() {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* m = qobject_cast<TMessageChild*>(w); m != nullptr && m->isVisible()) return m;
    return nullptr;
  }
  // Every info window's and the message list's title bar in sight, each
  // window inside the screen and clear of the bar, none on another's
  // corner; the fresh windows' title bars too.
  TSight Check(const QRect& screen, const std::vector<QWidget*>& fresh) {
    TSight sight;
    std::vector<QWidget*> all;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->isVisible() && (qobject_cast<TMDIChild*>(w) != nullptr || qobject_cast<TInfoChild*>(w) != nullptr))
        all.push_back(w);
    const QRect bar = OuterBounds(Form());
    std::vector<QWidget*> titled = fresh;
    for (QWidget* w : all)
      if ((qobject_cast<TInfoChild*>(w) != nullptr || qobject_cast<TMessageChild*>(w) != nullptr) &&
          std::find(titled.begin(), titled.end(), w) == titled.end())
        titled.push_back(w);
    for (QWidget* w : titled) {
      const QRect r = OuterBounds(*w);
      const std::string name = w->windowTitle().toStdString() + " at " + test::RectText(r);
      ++sight.Windows;
      if (!screen.contains(r)) sight.Faults.push_back(name + " leaves the screen");
      if (r.intersects(bar)) sight.Faults.push_back(name + " meets the bar");
      const double seen = stacking_.TitleInSight(*w);
      const bool older = std::find(fresh.begin(), fresh.end(), w) == fresh.end();
      if (seen == 1.0)
        ++sight.Titles;
      else
        (older ? sight.OlderFaults : sight.Faults)
            .push_back(fmt::format("{}: {:.0f} % of its title in sight, covered by{}", name, 100 * seen,
                                   stacking_.TitleCoveredBy(*w)));
      if (seen != 1.0 && older) ++sight.Older;
    }
    all.push_back(&Form());
    for (size_t i = 0; i < all.size(); ++i)
      for (size_t j = i + 1; j < all.size(); ++j)
        if ((OuterBounds(*all[i]).topLeft() - OuterBounds(*all[j]).topLeft()).manhattanLength() <= 2)
          sight.Faults.push_back(all[i]->windowTitle().toStdString() + " and " + all[j]->windowTitle().toStdString() +
                                 " on one spot " + test::RectText(OuterBounds(*all[i])));
    return sight;
  }
  static std::string Faults(const TSight& s) {
    std::string out;
    for (const std::string& f : s.Faults) out += "\n  " + f;
    for (const std::string& f : s.OlderFaults) out += "\n  " + f;
    return out;
  }
};

// Sources added one by one through "New Source..." at 1024x768, the first
// at the first start: right after each add the new info window and the new
// views have their title bars whole and uncovered, as have every info
// window and the message list, and no window lies on another's corner.
TEST_F(SourcesInSightTest, SourcesAddedOneByOneThroughNewSource) {
  const QRect screen(0, 0, 1024, 768);
  WriteBar(screen);
  AnswerDemo();
  program_ = std::make_unique<TProgram>(dir_.Path(), std::make_shared<TFixedScreen>(screen));
  ASSERT_TRUE(program_->Build());
  ASSERT_TRUE(program_->Start());
  int faults = 0;
  std::vector<TInfoChild*> infosBefore;
  std::vector<TMDIChild*> viewsBefore;
  for (int count = 1; count <= 26; ++count) {
    SCOPED_TRACE(count);
    if (count > 1) {
      infosBefore = InfoWindows();
      viewsBefore = test::OpenViews(Form());
    }
    if (count > 1) {
      AnswerDemo();
      QAction* entry = test::MenuEntryNamed(Form().SourceMenu(), QStringLiteral("New Source..."));
      ASSERT_NE(entry, nullptr);
      entry->trigger();
    }
    // The new source's default views open together once its open has ended.
    const auto newViews = [&] {
      std::vector<QWidget*> out;
      for (TMDIChild* v : test::OpenViews(Form()))
        if (std::find(viewsBefore.begin(), viewsBefore.end(), v) == viewsBefore.end()) out.push_back(v);
      return out;
    };
    ASSERT_TRUE(test::RunEventsUntil([&] {
      return InfoWindows().size() == static_cast<size_t>(count) && !newViews().empty();
    })) << InfoWindows().size() << " info windows, " << test::OpenViews(Form()).size() << " views";
    QApplication::processEvents();
    std::vector<QWidget*> fresh = newViews();
    // Four views; two (no time-interval views) where the simulator's version
    // report, which tells it measures no time intervals, came before them.
    std::shared_ptr<TSessionItem> source = SessionRegistry().GetSessionByIndex(count - 1);
    ASSERT_NE(source, nullptr);
    EXPECT_TRUE(fresh.size() == 4 || (fresh.size() == 2 && source->Snapshot()->QmbOnly)) << fresh.size() << " views";
    for (TInfoChild* i : InfoWindows())
      if (std::find(infosBefore.begin(), infosBefore.end(), i) == infosBefore.end()) fresh.push_back(i);
    ASSERT_EQ(fresh.size() - newViews().size(), 1u) << "one new info window";
    ASSERT_NE(MessageList(), nullptr);
    const TSight sight = Check(screen, fresh);
    std::printf("%d sources: %d of %d titles of info windows, the message list and the new views in sight\n", count,
                sight.Titles, sight.Windows);
    std::string frames;
    if (!sight.Faults.empty() || sight.Older != 0)
      for (const std::string& w : stacking_.Frames()) frames += "\n    " + w;
    EXPECT_TRUE(sight.Faults.empty()) << sight.Titles << " of " << sight.Windows << " titles in sight:" << Faults(sight)
                                      << frames;
    EXPECT_EQ(sight.Older, 0) << Faults(sight) << frames;
    // One report for the first faults, not 26.
    if (!sight.Faults.empty() && ++faults >= 3) break;
  }
  EXPECT_TRUE(boxes_.empty()) << boxes_.front();
}

// The first start with 26 sources from the settings at three screen sizes:
// A's default views cover no title of an info window or of the message
// list, and all of them are in sight.
TEST_F(SourcesInSightTest, TwentySixSourcesAtTheFirstStart) {
  for (const QRect& screen : {QRect(0, 0, 1920, 1080), QRect(0, 0, 1366, 768), QRect(0, 0, 1024, 768)}) {
    SCOPED_TRACE(test::RectText(screen));
    test::EndProgram(program_);
    std::remove((dir_.Path() + "qmx.ini").c_str());
    WriteBar(screen);
    AppendDemoSources(26);
    program_ = std::make_unique<TProgram>(dir_.Path(), std::make_shared<TFixedScreen>(screen));
    ASSERT_TRUE(program_->Build());
    ASSERT_TRUE(program_->Start());
    ASSERT_TRUE(test::RunEventsUntil([] { return InfoWindows().size() == 26; }));
    QApplication::processEvents();
    const std::vector<TMDIChild*> views = test::OpenViews(Form());
    ASSERT_EQ(views.size(), 4u);
    const TSight sight = Check(screen, std::vector<QWidget*>(views.begin(), views.end()));
    EXPECT_EQ(sight.Windows, 31);
    EXPECT_TRUE(sight.Faults.empty() && sight.OlderFaults.empty()) << sight.Titles << " of " << sight.Windows << " titles in sight:" << Faults(sight);
  }
}

// After a restart the info windows and the message list have their titles
// in sight, and the views lie in the order they had at the close: those
// brought to the front last in front.
TEST_F(SourcesInSightTest, RestartKeepsTheOrderOfTheViews) {
  const QRect screen(0, 0, 1366, 768);
  WriteBar(screen);
  AppendDemoSources(8);
  program_ = std::make_unique<TProgram>(dir_.Path(), std::make_shared<TFixedScreen>(screen));
  ASSERT_TRUE(program_->Build());
  ASSERT_TRUE(program_->Start());
  ASSERT_TRUE(test::RunEventsUntil([] { return InfoWindows().size() == 8; }));
  ASSERT_NO_FATAL_FAILURE(WaitForChannelsOfA());
  for (int n = 0; n < 2; ++n) ASSERT_NE(OpenByMenu(QStringLiteral("New Graphic Window...")), nullptr);
  // The user brings the oldest views to the front, one after the other.
  std::vector<TMDIChild*> views = test::OpenViews(Form());
  ASSERT_EQ(views.size(), 6u);
  for (TMDIChild* v : {views[1], views[0], views[2]}) {
    v->raise();
    v->activateWindow();
    QApplication::processEvents();
  }
  const std::vector<std::string> before = stacking_.ViewOrder();
  ASSERT_EQ(before.size(), 6u);
  ASSERT_EQ(before.back(), views[2]->windowTitle().toStdString());

  ASSERT_NO_FATAL_FAILURE(Restart(screen));
  ASSERT_TRUE(test::RunEventsUntil([] { return InfoWindows().size() == 8; }));
  QApplication::processEvents();
  ASSERT_EQ(test::OpenViews(Form()).size(), 6u);
  EXPECT_EQ(stacking_.ViewOrder(), before);
  const TSight sight = Check(screen, {});
  EXPECT_EQ(sight.Windows, 9);
  EXPECT_TRUE(sight.Faults.empty() && sight.OlderFaults.empty()) << sight.Titles << " of " << sight.Windows << " titles in sight:" << Faults(sight);
  EXPECT_TRUE(boxes_.empty()) << boxes_.front();
}

// What a user sees after each view opened through the Window menu.
struct TSequenceSight {
  std::vector<std::string> Faults;
  std::vector<double> Seen;  // the share of each view's title in sight, in the order opened
};

class ViewSequenceTest : public SourcesInSightTest {
 protected:
  // Each new view whole in sight, inside the screen and clear of the bar;
  // every view opened before it in the sequence at least 90 % of its title;
  // every info window's and the message list's title whole; no two windows'
  // top left corners within a title bar's height on both axes.
  TSequenceSight Look(const QRect& screen, const std::vector<TMDIChild*>& sequence) {
    TSequenceSight sight;
    const TMDIChild& made = *sequence.back();
    const QRect r = OuterBounds(made);
    const std::string name = made.windowTitle().toStdString() + " at " + test::RectText(r);
    if (!screen.contains(r)) sight.Faults.push_back(name + " leaves the screen");
    if (r.intersects(OuterBounds(Form()))) sight.Faults.push_back(name + " meets the bar");
    for (size_t i = 0; i < sequence.size(); ++i) {
      const double seen = stacking_.TitleInSight(*sequence[i]);
      sight.Seen.push_back(seen);
      const bool newest = i + 1 == sequence.size();
      if (seen < (newest ? 1.0 : 0.9))
        sight.Faults.push_back(fmt::format("{} at {}: {:.0f} % of its title in sight, covered by{}",
                                           sequence[i]->windowTitle().toStdString(),
                                           test::RectText(OuterBounds(*sequence[i])), 100 * seen,
                                           stacking_.TitleCoveredBy(*sequence[i])));
    }
    std::vector<QWidget*> all{&Form()};
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->isVisible() && (qobject_cast<TMDIChild*>(w) != nullptr || qobject_cast<TInfoChild*>(w) != nullptr))
        all.push_back(w);
    for (QWidget* w : all) {
      if (qobject_cast<TInfoChild*>(w) == nullptr && qobject_cast<TMessageChild*>(w) == nullptr) continue;
      const double seen = stacking_.TitleInSight(*w);
      if (seen < 1.0)
        sight.Faults.push_back(fmt::format("{} at {}: {:.0f} % of its title in sight, covered by{}",
                                           w->windowTitle().toStdString(), test::RectText(OuterBounds(*w)),
                                           100 * seen, stacking_.TitleCoveredBy(*w)));
    }
    const int title = kOpenbox.top();
    for (size_t i = 0; i < all.size(); ++i)
      for (size_t j = i + 1; j < all.size(); ++j)
        if (CornersTooNear(OuterBounds(*all[i]).topLeft(), OuterBounds(*all[j]).topLeft(), title))
          sight.Faults.push_back(fmt::format("{} at {} and {} at {}: corners within a title bar's height",
                                             all[i]->windowTitle().toStdString(), test::RectText(OuterBounds(*all[i])),
                                             all[j]->windowTitle().toStdString(),
                                             test::RectText(OuterBounds(*all[j]))));
    return sight;
  }
  TMDIChild* OpenTable() {
    return OpenByMenu(QStringLiteral("New Text Window..."), [](QWidget& d) {
      if (QComboBox* source = test::ComboWith(d, "A")) test::Choose(*source, "A");
      for (QCheckBox* b : d.findChildren<QCheckBox*>())
        if (b->text() == QStringLiteral("Frequency Absolute") && b->isEnabled() && !b->isChecked()) b->click();
    });
  }
  TMDIChild* OpenGraph() { return OpenByMenu(QStringLiteral("New Graphic Window...")); }
};

// Views opened one after another through the Window menu at 1024x768 and
// 1366x768 with 1, 12 and 26 sources from the settings (a first start: A's
// default views first; the frames drawn as openbox draws them, a moment
// after the bar shows): after each, the new view whole in sight, every view opened before
// it in the sequence with at least 90 % of its title, every info window's and
// the message list's title whole, and no two windows' corners within a
// title bar's height of each other.
TEST_F(ViewSequenceTest, ViewsOpenedOneAfterAnotherKeepTheirTitles) {
  struct TCase {
    int Width;
    int Sources;
    const char* Views;  // T a value table, G a graph, in the order opened
  };
  for (const TCase& c : {TCase{1024, 1, "TTTTGG"}, TCase{1024, 12, "TTTTGT"}, TCase{1024, 26, "GGGTTT"}, TCase{1366, 1, "TTTTGG"}, TCase{1366, 12, "TTTTGT"},
                         TCase{1366, 26, "GGGTTT"}}) {
    const QRect screen(0, 0, c.Width, 768);
    SCOPED_TRACE(fmt::format("{}x768, {} sources, {}", c.Width, c.Sources, c.Views));
    test::EndProgram(program_);
    std::remove((dir_.Path() + "qmx.ini").c_str());
    // A first start: the bar's frame where openbox puts it at a user's first start, at (1,1) and 1023 wide.
    {
      std::ofstream ini(dir_.Path() + "qmx.ini");
      ini << "Main_DefaultSettings=False\nMain_Left=0\nMain_Top=19\nMain_Width=" << screen.width() - 3 << "\n";
    }
    AppendDemoSources(c.Sources);
    program_ = std::make_unique<TProgram>(dir_.Path(), std::make_shared<TFixedScreen>(screen));
    ASSERT_TRUE(program_->Build());
    // The window manager frames the windows some moments after the bar shows.
    SetModelFramesLate(kOpenbox);
    QTimer::singleShot(100, [] { ModelFramesDrawn(); });
    ASSERT_TRUE(program_->Start());
    ASSERT_TRUE(test::RunEventsUntil([&] { return InfoWindows().size() == static_cast<size_t>(c.Sources); }));
    ASSERT_NO_FATAL_FAILURE(WaitForChannelsOfA());
    QApplication::processEvents();
    std::vector<TMDIChild*> sequence;
    int faults = 0;
    for (const char* k = c.Views; *k != '\0'; ++k) {
      SCOPED_TRACE(fmt::format("view {} ({})", sequence.size() + 1, *k));
      TMDIChild* v = *k == 'T' ? OpenTable() : OpenGraph();
      ASSERT_NE(v, nullptr);
      sequence.push_back(v);
      const TSequenceSight sight = Look(screen, sequence);
      std::string seen;
      for (const double s : sight.Seen) seen += fmt::format(" {:.0f}", 100 * s);
      std::printf("%dx768, %d sources, view %zu: titles in sight (%%, in the order opened):%s\n", c.Width, c.Sources,
                  sequence.size(), seen.c_str());
      std::string faultText;
      for (const std::string& f : sight.Faults) faultText += "\n  " + f;
      if (!sight.Faults.empty()) {
        faultText += "\n  windows from the back:";
        for (const std::string& w : stacking_.Frames()) faultText += "\n    " + w;
      }
      EXPECT_TRUE(sight.Faults.empty()) << faultText;
      if (!sight.Faults.empty() && ++faults >= 2) break;
    }
    EXPECT_TRUE(boxes_.empty()) << boxes_.front();
  }
}

}  // namespace
}  // namespace qmx
