// Dialogs that grow with their sources stay inside the screen's available
// area with their buttons in reach, offscreen at fixed screen sizes: the log
// file definition dialog and the debug files dialog with three and eight
// sources.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QPushButton>
#include <QScrollArea>
#include <memory>

#include "base/messages.h"
#include "base/qmx_settings.h"
#include "dialogs/debug_selection.h"
#include "dialogs/log_file_definition.h"
#include "qt_test_app.h"
#include "shots.h"
#include "temp_dir.h"
#include "widgets/window_fit.h"
#include "window_checks.h"

namespace qmx {
namespace {

struct TScreen {
  const char* Name;
  QRect Area;  // the available area: the screen less a panel at the top
};
const TScreen kScreens[] = {{"1024x768", QRect(0, 24, 1024, 768 - 24)}, {"1600x1000", QRect(0, 24, 1600, 1000 - 24)}};

// A counter with phase and frequency, linear combinations and WIO cards: the
// tallest QMB panel.
TLogSourceInfo Counter(int32_t index) {
  TLogSourceInfo s;
  s.Index = index;
  s.Serial = 0x1000u + static_cast<uint32_t>(index);
  s.Color = 0x00FFFF;
  s.QmbChannelCount = 8;
  InitChannelData(s.Channels, cdkReal);
  InitChannelData(s.LinCombChannels, cdkLinComb);
  s.LinCombsInUse = true;
  s.WioCards = 2;
  return s;
}

std::vector<std::string> Faults(const QWidget& w, const QRect& area) { return test::OutOfReach(w, area); }

// The buttons that must never scroll away.
void ExpectFixedButtons(QWidget& d, const std::vector<QString>& captions) {
  for (const QString& caption : captions) {
    QAbstractButton* found = nullptr;
    for (QAbstractButton* b : d.findChildren<QAbstractButton*>())
      if (b->text() == caption && b->isVisibleTo(&d)) found = b;
    ASSERT_NE(found, nullptr) << caption.toStdString();
    EXPECT_EQ(test::ScrollAreaOf(*found, d), nullptr) << caption.toStdString() << " scrolls away";
  }
}

class DialogFitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::TestApp();
    InstallDialogFitter();
  }
  void TearDown() override { SetDialogArea(nullptr); }
  test::TTempDir tmp_;
};

TEST_F(DialogFitTest, TheLogDefinitionDialogFitsWithThreeAndEightSources) {
  for (const TScreen& screen : kScreens) {
    SetDialogArea([&] { return screen.Area; });
    for (const int count : {3, 8}) {
      for (const bool addWhileShown : {false, true}) {
        SCOPED_TRACE(std::string(screen.Name) + " " + std::to_string(count) + (addWhileShown ? " added while shown" : ""));
        TFormLogFileDefinition dlg;
        std::vector<TLogSourceInfo> sources;
        for (int i = 0; i < count; ++i) sources.push_back(Counter(i));
        dlg.ResetDialog();
        dlg.FillSourceCombo(sources);
        dlg.SetRootFolder(tmp_.Path());
        auto addAll = [&] {
          for (int i = 0; i < count; ++i) {
            dlg.SourceCombo()->setCurrentIndex(i);
            ASSERT_TRUE(dlg.AddButton()->isEnabled());
            dlg.AddButton()->click();
            QApplication::processEvents();
          }
        };
        // Where the window system would centre it over a bar at the top.
        dlg.move(screen.Area.left() + 200, screen.Area.top() + 294);
        if (!addWhileShown) addAll();
        dlg.show();
        QApplication::processEvents();
        if (addWhileShown) addAll();
        QApplication::processEvents();
        ASSERT_EQ(dlg.PanelCount(), count);
        for (const std::string& f : Faults(dlg, screen.Area)) ADD_FAILURE() << f;
        ExpectFixedButtons(dlg, {"Ok", "Cancel", "Add Header", "Open immediatly", "Sync Time", "Add", "Remove"});
        // The panels scroll: at least one panel's height is in view.
        EXPECT_GE(dlg.ScrollBox()->viewport()->height(), 80);
        if (!addWhileShown)
          test::SaveLook(dlg, "log_definition_" + std::to_string(count) + "_" + screen.Name + ".png");
        dlg.CancelButton()->click();
      }
    }
  }
}

TEST_F(DialogFitTest, TheDebugFilesDialogFitsWithThreeAndEightSources) {
  TQMXSettings settings(tmp_.Path() + "qmx.ini", tmp_.Path());
  for (const TScreen& screen : kScreens) {
    SetDialogArea([&] { return screen.Area; });
    for (const int count : {3, 8}) {
      SCOPED_TRACE(std::string(screen.Name) + " " + std::to_string(count));
      TFormDebugSelection dlg(settings);
      std::vector<TDebugSourceInfo> sources(static_cast<size_t>(count));
      for (int i = 0; i < count; ++i) sources[static_cast<size_t>(i)].Index = i;
      dlg.UpdateSourceGroups(sources);
      dlg.move(screen.Area.left() + 300, screen.Area.top() + 200);
      dlg.show();
      QApplication::processEvents();
      for (const std::string& f : Faults(dlg, screen.Area)) ADD_FAILURE() << f;
      ExpectFixedButtons(dlg, {"Ok", "Cancel", "App Debug File", "Browse"});
      // Every source's boxes are there to scroll to.
      for (QGroupBox* g : dlg.SourceGroups()) EXPECT_TRUE(g->isVisibleTo(&dlg)) << g->title().toStdString();
      test::SaveLook(dlg, "debug_files_" + std::to_string(count) + "_" + screen.Name + ".png");
      dlg.reject();
    }
  }
}

}  // namespace
}  // namespace qmx
