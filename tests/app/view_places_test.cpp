// Where the assembled program puts the windows of many sources on a small
// screen: eight simulated counters at 1024x768 started from the settings
// file, then new value tables opened one after another through "New Text
// Window...". No two windows share a corner, the info windows stay in
// sight, and the new tables keep enough height for a few rows.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QMenu>
#include <QComboBox>
#include <QLabel>
#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "app/main_form.h"
#include "app/program.h"
#include "program_support.h"
#include "views/info_child.h"
#include "views/mdi_child.h"
#include "views/text_child.h"
#include "widgets/screens.h"
#include "window_checks.h"

namespace qmx {
namespace {

class ViewPlacesTest : public test::TProgramUserTest {
 protected:
  void StartWithSources(const QRect& screen, int count) {
    std::ofstream ini(dir_.Path() + "qmx.ini");
    ini << "SessionCount=" << count << "\n";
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

}  // namespace
}  // namespace qmx
