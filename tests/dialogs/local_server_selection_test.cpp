/*
 * Checks two small dialogs, the choice of the local server's port and the choice of one address of
 * a host, by filling them, working their controls and reading the state back. Port 0 stands for
 * "auto" in both directions, and the address dialog withholds Ok until a button is chosen. The
 * last test checks nothing and just saves pictures.
 */
#include "dialogs/local_server_selection.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QButtonGroup>

#include "dialogs/select_ip_from_host.h"
#include "qt_test_app.h"
#include "shots.h"

namespace qmx {
namespace {

TEST(LocalServerDialogTest, PortTexts) {
  test::TestApp();
  // Text that is no number and numbers outside the port range both give 0, so 70000 becomes "auto"
  // and is not cut to 65535.
  for (const char* zero : {"auto", "0", "70000", "-5", "port", ""})
    EXPECT_EQ(LocalServerPortFromText(zero), 0) << zero;
  EXPECT_EQ(LocalServerPortFromText("5000"), 5000);
  EXPECT_EQ(LocalServerPortFromText("65535"), 65535);

  TFormLocalServerSelection dialog;
  dialog.SetRunAndPort(true, 0);
  EXPECT_TRUE(dialog.GetRunServer());
  EXPECT_EQ(dialog.PortEdit()->text(), "auto");
  EXPECT_EQ(dialog.GetPort(), 0);
  dialog.SetRunAndPort(false, 4711);
  EXPECT_FALSE(dialog.GetRunServer());
  EXPECT_EQ(dialog.PortEdit()->text(), "4711");
  EXPECT_EQ(dialog.GetPort(), 4711);
  EXPECT_FALSE(dialog.AddressLabel()->text().isEmpty());
}

TEST(SelectIPDialogTest, OkWaitsForAChoice) {
  test::TestApp();
  TFormSelectIPFromHost dialog;
  dialog.SetHostName("multi.lab");
  dialog.SetIPList({"10.0.0.1", "10.0.0.2", "10.0.0.3"});
  const auto buttons = dialog.Group()->buttons();
  ASSERT_EQ(buttons.size(), 3);
  EXPECT_EQ(buttons[1]->text(), "10.0.0.2");
  EXPECT_FALSE(dialog.OkButton()->isEnabled());
  EXPECT_EQ(dialog.GetSelectedIP(), "");
  buttons[2]->click();
  EXPECT_TRUE(dialog.OkButton()->isEnabled());
  EXPECT_EQ(dialog.GetSelectedIP(), "10.0.0.3");
  // A new list replaces the old buttons and drops the choice made among them, so Ok is disabled
  // again.
  dialog.SetIPList({"10.9.9.9"});
  EXPECT_EQ(dialog.Group()->buttons().size(), 1);
  EXPECT_FALSE(dialog.OkButton()->isEnabled());
}

}  // namespace
}  // namespace qmx

namespace qmx {
namespace {

TEST(DialogPictures, ForTheEye) {
  if (std::getenv("QMX_SHOT_DIR") == nullptr) GTEST_SKIP() << "QMX_SHOT_DIR not set";
  test::TestApp();
  TFormLocalServerSelection local;
  local.SetRunAndPort(true, 0);
  local.show();
  // Lets the pending show, layout and paint events run before the picture is taken.
  QApplication::processEvents();
  test::SaveShot(local.grab().toImage(), "local_server.png");
  TFormSelectIPFromHost select;
  select.SetHostName("multi.lab");
  select.SetIPList({"10.0.0.1", "10.0.0.2", "10.0.0.3"});
  select.show();
  QApplication::processEvents();
  test::SaveShot(select.grab().toImage(), "select_ip.png");
}

}  // namespace
}  // namespace qmx
