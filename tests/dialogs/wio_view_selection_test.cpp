// The digital-input view selection dialog offers only counters that report
// digital-input cards.
#include "dialogs/wio_view_selection.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QPushButton>
#include <cstdlib>
#include <memory>

#include "qt_test_app.h"
#include "shots.h"
#include "sessions/zt_session.h"
#include "views/table_fixture.h"
#include "widgets/colors.h"
#include "zt_session_access.h"

namespace qmx {
namespace {

// Checks which sessions the digital-input dialog offers, how it labels and colours them, and what
// it reports when none qualifies. The fixture prepares a counter with two cards, one without, a
// sensor, and a plain counter that qualifies only after its store takes a WIO line. Each test
// passes a selection of these to FillSourceCombo and then reads the combo box, the session and the
// strip colour, which this helper takes from the palette.
QColor StripColour(QWidget* strip) { return strip->palette().color(QPalette::Window); }

class WIOViewSelectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    withCards = std::make_unique<TZTSessionItem>(-1, 0, nullptr, nullptr);
    withCards->FriendlyName = "Lab";
    withCards->Color = 0x0000FF;
    ZtState::WIOCardCount(*withCards) = 2;
    // Called after the count is set, so that it publishes from a state with two cards.
    withCards->PublishSamplerFacts();
    noCards = std::make_unique<TZTSessionItem>(-1, 1, nullptr, nullptr);
    sensor = std::make_unique<test::TTableTestSession>(2, std::make_shared<TDataManagement>(-1, 2, false));
    sensor->SessionType = 1;
    plainCounter = std::make_unique<test::TTableTestSession>(3, std::make_shared<TQMB_DataManagement>(-1, 3, false));
  }
  bool appReady = (test::TestApp(), true);  // before the dialog
  std::unique_ptr<TZTSessionItem> withCards, noCards;
  std::unique_ptr<test::TTableTestSession> sensor, plainCounter;
  TFormWIOViewSelection dlg;
};

TEST_F(WIOViewSelectionTest, OffersCountersWithCardsOnly) {
  EXPECT_EQ(dlg.windowTitle(), QStringLiteral("New Digital Inputs Window"));
  ASSERT_TRUE(static_cast<TQMB_DataManagement*>(plainCounter->Datamanager.get())->AddWIO("#WIO: 00000001"));
  // Five entries go in and two remain: the null pointer, the counter without cards and the sensor
  // are skipped, and the order is kept.
  dlg.FillSourceCombo({nullptr, noCards.get(), sensor.get(), withCards.get(), plainCounter.get()});
  ASSERT_EQ(dlg.ComboSource()->count(), 2);
  EXPECT_EQ(dlg.ComboSource()->itemText(0), QStringLiteral("A: Lab"));
  // The letter follows the session's index, not its place in the list: index 3 gives D although it
  // is the second entry. Without a friendly name the letter stands alone.
  EXPECT_EQ(dlg.ComboSource()->itemText(1), QStringLiteral("D"));
  EXPECT_EQ(dlg.Session(), withCards.get());
  EXPECT_EQ(StripColour(dlg.ColorPanel()), ToQColor(0x0000FF));
  dlg.ComboSource()->setCurrentIndex(1);
  EXPECT_EQ(dlg.Session(), plainCounter.get());
  EXPECT_TRUE(dlg.OkButton()->isEnabled());
  dlg.OkButton()->click();
  EXPECT_EQ(dlg.result(), QDialog::Accepted);
  test::SaveLook(dlg, "wio_view_selection.png");
}

TEST_F(WIOViewSelectionTest, NoCounterWithCardsLeavesNoSession) {
  // Selects a valid session first, so the second fill has to clear it and not merely start out
  // empty.
  dlg.FillSourceCombo({withCards.get()});
  dlg.FillSourceCombo({noCards.get(), sensor.get()});
  EXPECT_EQ(dlg.ComboSource()->count(), 0);
  EXPECT_EQ(dlg.Session(), nullptr);
  EXPECT_EQ(StripColour(dlg.ColorPanel()), ToQColor(clBtnFace));
  // An accepted dialog can therefore have a null session, which its caller has to check for.
  EXPECT_TRUE(dlg.OkButton()->isEnabled());  // Ok is never refused
}

}  // namespace
}  // namespace qmx
