// "Change Source..." in the assembled program with its real connection
// dialog: a demo counter (the simulator, TZT_SimulDevice) with the user's
// channel names and nominal frequencies. A new name changes the source in
// place and keeps them; another kind of source (the demo sensor) and back
// replaces the session each time, and each time one box tells the user what
// starts again from its defaults. The views stay.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <QAction>
#include <QComboBox>
#include <QLineEdit>
#include <QMenu>
#include <fstream>
#include <memory>

#include "app/main_form.h"
#include "app/program.h"
#include "app/zt_session_shell.h"
#include "program_support.h"
#include "sessions/channel_data.h"
#include "sessions/report_thread.h"
#include "sessions/sensor_session.h"
#include "sessions/zt_session.h"

namespace qmx {
namespace {

class ChangeSourceResetTest : public test::TProgramUserTest {
 protected:
  bool Trigger(const QString& name) {
    QAction* a = test::MenuEntryNamed(program_->Form().SourceMenu(), name);
    EXPECT_NE(a, nullptr) << name.toStdString();
    if (a == nullptr || !a->isEnabled()) return false;
    a->trigger();
    return true;
  }
  std::shared_ptr<TZTSessionItem> Counter() const {
    return std::dynamic_pointer_cast<TZTSessionItem>(GetSessionByIndex(0));
  }
  // The connection dialog answered with the demo of a kind of source.
  void AnswerDemo(const QString& kind) {
    Answer([kind](QWidget& d) {
      QComboBox* type = test::ComboWith(d, kind);
      ASSERT_NE(type, nullptr) << kind.toStdString();
      test::Choose(*type, kind);
      Click(d, "None / Demo");
      Click(d, "Demo Data");
      Click(d, "Ok");
    });
  }
  size_t ViewCount() const { return test::OpenViews(program_->Form()).size(); }
};

TEST_F(ChangeSourceResetTest, AnotherKindAndBackTellsWhatStartsFromTheDefaults) {
  {
    std::ofstream ini(dir_.Path() + "qmx.ini");
    ini << "SessionCount=1\nChildCount=0\nSession_0_SessionType=0\nSession_0_OpenString=DemoData\n"
           "Session_0_ConnectionType=8\nSession_0_FriendlyName=Rack\nSession_0_DemoRate=6\n"
           "Session_0_DemoChannels=2\n";
  }
  ASSERT_NO_FATAL_FAILURE(test::StartProgram(program_, dir_.Path()));
  // Open, and the window took the open's result (a source still opening is
  // replaced by any change).
  ASSERT_TRUE(test::RunEventsUntil(
      [&] { return Counter() != nullptr && Counter()->Connected.load() && !program_->Form().OpensPending(); }, 60000))
      << "the simulator never opened";
  // What the user set in the channel dialogs.
  std::shared_ptr<TZTSessionItem> first = Counter();
  const std::string defaultName = GetChannelDataName(first->Channels, 1);
  ASSERT_NE(defaultName, "Maser");
  TZT_ChannelData names = first->Channels;
  SetChannelDataName(names, 1, "Maser");
  first->SetChannelData(names);
  first->SetNomFreq(1, 10e6);
  const size_t views = ViewCount();

  // A new name only: changed in place, everything kept, nothing to say.
  Answer([](QWidget& d) {
    for (QLineEdit* e : d.findChildren<QLineEdit*>())
      if (e->isVisible() && e->text() == QStringLiteral("Rack")) e->setText(QStringLiteral("Bench"));
    Click(d, "Ok");
  });
  ASSERT_TRUE(Trigger("Change Source..."));
  EXPECT_TRUE(answers_.empty()) << "the connection dialog did not show";
  ASSERT_TRUE(test::RunEventsUntil([&] { return Counter()->Snapshot()->FriendlyName == "Bench"; }, 30000));
  EXPECT_EQ(Counter(), first);
  EXPECT_EQ(GetChannelDataName(Counter()->Channels, 1), "Maser");
  EXPECT_EQ(Counter()->GetNomFreq(1), 10e6);
  EXPECT_TRUE(boxes_.empty()) << boxes_.front();

  // The demo sensor: the counter is replaced; one box says what goes.
  AnswerDemo("TCW122B-CM");
  ASSERT_TRUE(Trigger("Change Source..."));
  EXPECT_TRUE(answers_.empty()) << "the connection dialog did not show";
  ASSERT_TRUE(test::RunEventsUntil(
      [&] { return std::dynamic_pointer_cast<TSensorSessionItem>(GetSessionByIndex(0)) != nullptr; }, 30000))
      << "the sensor did not replace the counter";
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0],
            "Source A is replaced by the new connection: its channel names and colours, clock warnings, "
            "digital-input names, linear combinations, nominal frequencies, QHR settings, the Allan decay and the "
            "local server setting start again from their defaults.");
  EXPECT_EQ(GetSessionByIndex(0)->FriendlyName, "Demo Sensor");  // the dialog's name of the demo

  // And back to a demo counter: replaced again, told again; the counter's
  // settings start from the defaults.
  AnswerDemo("Z+T QMB/HMV Device");
  ASSERT_TRUE(Trigger("Change Source..."));
  EXPECT_TRUE(answers_.empty()) << "the connection dialog did not show";
  ASSERT_TRUE(test::RunEventsUntil([&] { return Counter() != nullptr && Counter()->Connected.load(); }, 60000))
      << "the counter did not come back";
  ASSERT_EQ(boxes_.size(), 2u);
  EXPECT_EQ(boxes_[1],
            "Source A is replaced by the new connection: its channel names and colours and sensor warnings start "
            "again from their defaults.");
  EXPECT_NE(Counter(), first);
  EXPECT_EQ(GetChannelDataName(Counter()->Channels, 1), defaultName);
  EXPECT_EQ(Counter()->GetNomFreq(1), 0.0);
  EXPECT_EQ(ViewCount(), views) << "the views went with the replaced source";
}

}  // namespace
}  // namespace qmx
