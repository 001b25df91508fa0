// The HMV table of the assembled program on a recorded counter that delivers
// time intervals and has HMV virtual channels, replayed while the program's
// report thread (a std::thread) reads it: the "+" dialog switches the table
// between its standard and virtual channels, the title names the virtual
// channels, and the stored column choice survives a save unchanged.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QRadioButton>
#include <QTest>
#include <fstream>
#include <sstream>

#include "app/main_form.h"
#include "app/program.h"
#include "base/utils.h"
#include "dialogs/text_view_selection.h"
#include "program_support.h"
#include "qt_test_app.h"
#include "sessions/hmv_data.h"
#include "shots.h"
#include "views/hmv_child.h"
#include "widgets/channels.h"
#include "widgets/text_grid.h"

namespace qmx {
namespace {

constexpr const char* kDescription = "Bridge pairs";

bool HasDigit(const std::string& s) { return s.find_first_of("0123456789") != std::string::npos; }
// The recorded intervals are 90 to 131 ns, the virtual channels' differences -10 to 31 ns.
bool ShowsVirtualValue(const std::string& s) { return HasDigit(s) && std::stod(s) < 50.0; }
bool ShowsIntervalValue(const std::string& s) { return HasDigit(s) && std::stod(s) > 50.0; }

class HmvTableTest : public test::TProgramUserTest {
 protected:
  TMainForm& Form() const { return program_->Form(); }
  THmvChild* Table() const {
    for (TMDIChild* v : test::OpenViews(Form()))
      if (auto* h = qobject_cast<THmvChild*>(v)) return h;
    return nullptr;
  }
  std::string Ini() const {
    std::ifstream in(dir_.Path() + "qmx.ini");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The value of key in qmx.ini; "<none>" without the key.
  std::string IniValue(const std::string& key) const {
    std::istringstream in(Ini());
    for (std::string line; std::getline(in, line);)
      if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    return "<none>";
  }
  // A recording of a counter with three interval channels, replayed for ever,
  // and qmx.ini with its two HMV virtual channels and one HMV table.
  void WriteSettings(const std::string& columns, bool virtualChannels = false) {
    const std::string data = dir_.Path() + "Bench_A_ZT_ReportData.txt";
    {
      std::ofstream f(data, std::ios::binary);
      for (int i = 0; i < 50; ++i)
        f << fmt::format("7900;{:>13.2f};{:>13.2f};{:>13.2f};\r\n", 100.0 + i * 0.01, 130.25 - i * 0.01,
                         90.5 + i * 0.02);
    }
    std::ofstream ini(dir_.Path() + "qmx.ini");
    ini << "INI_Version=5\nDecSepLog=.\nDecSepWin=.\nSessionCount=1\nSession_0_SessionType=0\n"
           "Session_0_ConnectionType=4\nSession_0_OpenString="
        << data << " LOOP_FOR_EVER\nSession_0_FriendlyName=Rec\n"
        << "Session_0_VHMV_Description=" << kDescription << "\n"
        << "Session_0_VHMV_Ids=V1, V2, \nSession_0_VHMV_1_Factors=-1;1;0\nSession_0_VHMV_2_Factors=-1;0;1\n"
        << "ChildCount=1\nView_1_Id=6\nView_1_Session=0\nView_1_SessionCopy=True\nView_1_Columns=" << columns
        << "\nView_1_VirtualChannels=" << (virtualChannels ? "True" : "False")
        << "\nView_1_DefaultSettings=False\nView_1_Left=40\nView_1_Top=120\nView_1_Width=560\n"
           "View_1_Height=200\n";
  }
  // The table once it shows intervals of all three channels.
  THmvChild* TableWithData() {
    THmvChild* h = nullptr;
    const bool ok = test::RunEventsUntil([&] {
      h = Table();
      return h != nullptr && h->HmvData() != nullptr && h->HmvData()->GetChannelCount() == 3 &&
             h->Grid().RowCount() == 4 && HasDigit(h->Grid().Cell(h->ColumnOfKind(1), 3));
    });
    EXPECT_TRUE(ok) << "the table shows no intervals";
    return ok ? h : nullptr;
  }
  // A click on the table's "+" cell, as a user does; the dialog is answered by the queued answer.
  static void ClickPlus(THmvChild& h) {
    QTest::mouseClick(h.Grid().viewport(), Qt::LeftButton, {}, h.Grid().CellRect(0, 0).center());
  }
  // The shown radio button of the dialog with caption text.
  static QRadioButton* Radio(QWidget& d, const QString& text) {
    for (QRadioButton* b : d.findChildren<QRadioButton*>())
      if (b->text() == text && b->isVisible()) return b;
    ADD_FAILURE() << "no radio " << text.toStdString();
    return nullptr;
  }
  static std::vector<std::string> RowLabels(const THmvChild& h) {
    std::vector<std::string> out;
    for (int r = 1; r < h.Grid().RowCount(); ++r) out.push_back(h.Grid().Cell(0, r));
    return out;
  }
  static std::vector<std::string> GridIds(const TZT_Channels& g) {
    std::vector<std::string> out;
    for (int32_t ch = 1; ch <= g.MaxChannels(); ++ch) out.push_back(GetChannelDataId(g.ChannelData(), ch));
    return out;
  }
  void Save() {
    QAction* save = test::MenuEntry(Form().OptionsMenu(), QStringLiteral("cmdSaveSettings"));
    ASSERT_NE(save, nullptr);
    save->trigger();
    // The settings writer writes the file.
    ASSERT_TRUE(test::RunEventsUntil([&] { return Form().SettingsWriterIdle(); }));
  }
};

// "+", "Virtual", Ok: the table shows the HMV virtual channels with their
// description in the title, and a save stores the type; "+", "Standard", Ok
// gives the three interval channels back.
TEST_F(HmvTableTest, TheDialogSwitchesTheTableBetweenStandardAndVirtual) {
  WriteSettings("1, 1, 0, 0, ");
  ASSERT_NO_FATAL_FAILURE(test::StartProgram(program_, dir_.Path()));
  THmvChild* h = TableWithData();
  ASSERT_NE(h, nullptr);
  EXPECT_FALSE(h->VirtualChannels());
  EXPECT_EQ(RowLabels(*h), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(h->windowTitle().toStdString(), "[A: Rec] Text: Time Interval [ns] Interval Difference [ns] ");

  std::vector<std::string> standardIds, virtualIds;
  bool asked = false;
  Answer([&](QWidget& w) {
    auto& d = dynamic_cast<TFormTextViewSelection&>(w);
    asked = true;
    QRadioButton* virt = Radio(d, QStringLiteral("Virtual"));
    ASSERT_TRUE(virt != nullptr && virt->isEnabled());
    EXPECT_TRUE(Radio(d, QStringLiteral("Standard"))->isChecked());
    standardIds = GridIds(d.HmvChannels());
    test::SaveLook(d, "hmv_change_standard.png");
    virt->click();
    // The grid holds the HMV virtual channels now.
    virtualIds = GridIds(d.HmvChannels());
    test::SaveLook(d, "hmv_change_virtual.png");
    Click(d, QStringLiteral("Ok"));
  });
  ClickPlus(*h);
  ASSERT_TRUE(asked) << "no dialog";
  EXPECT_EQ(standardIds, (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(virtualIds, (std::vector<std::string>{"V1", "V2"}));

  EXPECT_TRUE(h->VirtualChannels());
  ASSERT_TRUE(test::RunEventsUntil([&] {
    return h->Grid().RowCount() == 3 && ShowsVirtualValue(h->Grid().Cell(h->ColumnOfKind(1), 1)) &&
           ShowsVirtualValue(h->Grid().Cell(h->ColumnOfKind(1), 2));
  })) << h->Grid().RowCount() << " " << h->Grid().Cell(1, 1);
  EXPECT_EQ(RowLabels(*h), (std::vector<std::string>{"V1", "V2"}));
  EXPECT_EQ(h->windowTitle().toStdString(),
            fmt::format("[A: Rec] Text: {} Time Interval [ns] Interval Difference [ns] ", kDescription));
  QApplication::processEvents();
  test::SaveShot(h->grab().toImage(), "hmv_table_virtual.png");
  Save();
  EXPECT_EQ(IniValue("View_1_VirtualChannels"), "True");
  EXPECT_EQ(IniValue("View_1_Id"), "6");

  // Back to the standard channels.
  asked = false;
  Answer([&](QWidget& w) {
    auto& d = dynamic_cast<TFormTextViewSelection&>(w);
    asked = true;
    EXPECT_TRUE(Radio(d, QStringLiteral("Virtual"))->isChecked());
    EXPECT_EQ(GridIds(d.HmvChannels()), (std::vector<std::string>{"V1", "V2"}));
    Radio(d, QStringLiteral("Standard"))->click();
    standardIds = GridIds(d.HmvChannels());
    Click(d, QStringLiteral("Ok"));
  });
  ClickPlus(*h);
  ASSERT_TRUE(asked) << "no dialog";
  EXPECT_EQ(standardIds, (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_FALSE(h->VirtualChannels());
  ASSERT_TRUE(test::RunEventsUntil([&] {
    return h->Grid().RowCount() == 4 && ShowsIntervalValue(h->Grid().Cell(h->ColumnOfKind(1), 1));
  })) << h->Grid().RowCount();
  EXPECT_EQ(RowLabels(*h), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(h->windowTitle().toStdString(), "[A: Rec] Text: Time Interval [ns] Interval Difference [ns] ");
  Save();
  EXPECT_EQ(IniValue("View_1_VirtualChannels"), "False");
  EXPECT_TRUE(boxes_.empty()) << boxes_.front();
}

// A restored virtual table names its virtual channels in its title and shows
// no average where none was made.
TEST_F(HmvTableTest, ARestoredVirtualTableNamesItsChannels) {
  WriteSettings("1, 0, 0, 1, ", true);
  ASSERT_NO_FATAL_FAILURE(test::StartProgram(program_, dir_.Path()));
  THmvChild* h = nullptr;
  ASSERT_TRUE(test::RunEventsUntil([&] {
    h = Table();
    return h != nullptr && h->Grid().RowCount() == 3 && ShowsVirtualValue(h->Grid().Cell(h->ColumnOfKind(1), 1)) &&
           ShowsVirtualValue(h->Grid().Cell(h->ColumnOfKind(1), 2));
  }));
  EXPECT_EQ(RowLabels(*h), (std::vector<std::string>{"V1", "V2"}));
  EXPECT_EQ(h->windowTitle().toStdString(),
            fmt::format("[A: Rec] Text: {} Time Interval [ns] Interval Diff. Long Average [ns] ", kDescription));
  // Nothing makes averages: the virtual channels have none either.
  for (int r = 1; r <= 2; ++r) EXPECT_EQ(TrimText(h->Grid().Cell(h->ColumnOfKind(4), r)), "---") << r;
}

// The stored column choice goes back into qmx.ini as it was read, through a
// save and a restart, whatever the table shows of it.
TEST_F(HmvTableTest, StoredColumnsSurviveASaveAndARestore) {
  struct TCase {
    const char* stored;
    std::vector<bool> shown;
  };
  const TCase cases[] = {
      {"1, 0, 0, 1", {true, false, false, true}},
      {"1, 0, 0, 1, ", {true, false, false, true}},
      {"0, 1, 1, 0, ", {false, true, true, false}},
      {"0, 0, 0, 0, ", {true, true, false, false}},
      {"garbage", {true, true, false, false}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.stored);
    WriteSettings(c.stored);
    for (int run = 0; run < 2; ++run) {
      ASSERT_NO_FATAL_FAILURE(test::StartProgram(program_, dir_.Path()));
      THmvChild* h = TableWithData();
      ASSERT_NE(h, nullptr);
      EXPECT_EQ(h->GetColumns(), c.shown);
      int shownKinds = 0;
      for (bool on : c.shown) shownKinds += on ? 1 : 0;
      EXPECT_EQ(h->Grid().ColCount(), shownKinds + 1);
      Save();
      EXPECT_EQ(IniValue("View_1_Columns"), c.stored) << "run " << run;
      test::EndProgram(program_);
      EXPECT_EQ(IniValue("View_1_Columns"), c.stored) << "closed, run " << run;
    }
  }
  EXPECT_TRUE(boxes_.empty()) << boxes_.front();
}

}  // namespace
}  // namespace qmx
