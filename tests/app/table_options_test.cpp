// The assembled program with a simulated counter and a restored value table
// of all six columns and the linear combination: the window decimal separator
// chosen in the Options menu reaches every column on the next ticks, while
// the program's report thread (a std::thread) reads the simulator.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <fstream>

#include "app/main_form.h"
#include "app/program.h"
#include "program_support.h"
#include "qt_test_app.h"
#include "sessions/zt_session.h"
#include "shots.h"
#include "views/text_child.h"
#include "widgets/text_grid.h"

namespace qmx {
namespace {

bool HasDigit(const std::string& s) { return s.find_first_of("0123456789") != std::string::npos; }

class TableOptionsTest : public test::TProgramUserTest {
 protected:
  TMainForm& Form() const { return program_->Form(); }
  TTextChild* Table() const {
    for (TMDIChild* v : test::OpenViews(Form()))
      if (auto* t = qobject_cast<TTextChild*>(v)) return t;
    return nullptr;
  }
  // Every data cell of the table holds a number with only the separator sep,
  // and every column shows one.
  static bool AllCellsUse(const TTextChild& t, char sep, std::string& bad) {
    const TTextGrid& g = t.Grid();
    if (g.RowCount() < 3 || g.ColCount() != 7) {
      bad = "layout";
      return false;
    }
    for (int c = 1; c < g.ColCount(); ++c) {
      bool number = false;
      for (int r = 1; r < g.RowCount(); ++r) {
        const std::string& text = g.Cell(c, r);
        if (!HasDigit(text)) continue;
        number = true;
        for (char ch : text)
          if ((ch == '.' || ch == ',') && ch != sep) {
            bad = g.Cell(c, 0) + ": [" + text + "]";
            return false;
          }
      }
      if (!number) {
        bad = g.Cell(c, 0) + ": no number";
        return false;
      }
    }
    return true;
  }
};

TEST_F(TableOptionsTest, WindowSeparatorFromTheOptionsMenuReachesEveryColumn) {
  {
    std::ofstream ini(dir_.Path() + "qmx.ini");
    ini << "INI_Version=5\nDecSepLog=.\nDecSepWin=.\nSessionCount=1\nSession_0_SessionType=0\n"
           "Session_0_ConnectionType=8\nSession_0_OpenString=DemoData\nSession_0_FriendlyName=Sim\n"
           "Session_0_DemoRate=6\nSession_0_DemoChannels=3\n"
           "Session_0_NomFreq1_4=10000000; 10000000; 10000000; \nSession_0_LC1_Mult1_4=1 -1\n"
           "ChildCount=1\nView_1_Id=3\nView_1_Session=0\nView_1_Columns=111111\nView_1_DefaultSettings=False\n"
           "View_1_Left=20\nView_1_Top=80\nView_1_Width=1500\nView_1_Height=260\n";
  }
  ASSERT_NO_FATAL_FAILURE(test::StartProgram(program_, dir_.Path()));
  TTextChild* t = Table();
  ASSERT_NE(t, nullptr);
  std::string bad;
  ASSERT_TRUE(test::RunEventsUntil([&] { return AllCellsUse(*t, '.', bad); })) << bad;

  QAction* comma = test::MenuEntry(Form().OptionsMenu(), QStringLiteral("OptionDecSepWinComma"));
  ASSERT_NE(comma, nullptr);
  comma->trigger();
  EXPECT_TRUE(test::RunEventsUntil([&] { return AllCellsUse(*t, ',', bad); })) << bad;
  EXPECT_GT(t->RowOfChannel(25), 0) << "no combination row";
  QApplication::processEvents();
  test::SaveShot(t->grab().toImage(), "options_value_comma.png");

  QAction* point = test::MenuEntry(Form().OptionsMenu(), QStringLiteral("OptionDecSepWinPoint"));
  ASSERT_NE(point, nullptr);
  point->trigger();
  EXPECT_TRUE(test::RunEventsUntil([&] { return AllCellsUse(*t, '.', bad); })) << bad;
  EXPECT_TRUE(boxes_.empty()) << boxes_.front();
}

}  // namespace
}  // namespace qmx
