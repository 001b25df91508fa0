// The assembled program while the listing of the local devices hangs (the
// port scan held on a gate, the one fake; the source API, the dialog and
// its worker std::thread are real): "New Source..." shows the connection
// dialog at once, its buttons answer, a source is added, and the program's
// end waits for the listing within its bound only.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/main_form.h"
#include "app/program.h"
#include "base/messages.h"
#include "base/program_end.h"
#include "dialogs/connection_settings.h"
#include "program_support.h"
#include "qt_test_app.h"
#include "sessions/report_thread.h"
#include "sources/source_api.h"
#include "sources/source_devices.h"
#include "temp_dir.h"
#include "test_gate.h"
#include "wait_until.h"
#include "widgets/qt_message_boxes.h"

namespace qmx {
namespace {

QString Plain(QString text) { return text.remove(QLatin1Char('&')); }

using Gate = test::TGate;

class DeviceListingAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::TestApp();
    InstallQtMessageBoxes();
    ModifySourceDeviceFactories([gate = gate_](TSourceDeviceFactories& f) {
      f.SerialPorts = [gate](std::string&) {
        gate->Pass();
        return std::vector<std::string>{"/dev/ttyQMX0", "/dev/ttyQMX1"};
      };
      f.UsbDevices = [](std::string&) { return std::vector<TDevicePtr>{}; };
    });
    answerer_ = test::StartAnswerTimer([this] { AnswerModal(); });
  }
  void TearDown() override {
    test::EndProgram(program_);
    gate_->Open();
    EXPECT_TRUE(test::WaitUntil([] { return Multi_ListingsRunning() == 0; }));
    ResetSourceDeviceFactories();
    delete answerer_;
    SetMessageBoxes(nullptr);
  }

  // The program with one simulated counter, so that the start asks nothing.
  void Start() {
    std::ofstream ini(dir_.Path() + "qmx.ini");
    ini << "SessionCount=1\nSession_0_SessionType=0\nSession_0_OpenString=DemoData\n"
           "Session_0_ConnectionType=8\nSession_0_FriendlyName=Sim\nSession_0_ClearBuffer=0\n";
    ini.close();
    ASSERT_NO_FATAL_FAILURE(test::StartProgram(program_, dir_.Path()));
  }
  static TFormConnectionSettings* Dialog() {
    for (QWidget* w : QApplication::allWidgets())
      if (auto* d = qobject_cast<TFormConnectionSettings*>(w)) return d;
    return nullptr;
  }
  void NewSource() {
    QAction* entry = nullptr;
    for (QAction* a : program_->Form().SourceMenu()->actions())
      if (Plain(a->text()) == QStringLiteral("New Source...")) entry = a;
    ASSERT_NE(entry, nullptr);
    ASSERT_TRUE(entry->isEnabled());
    entry->trigger();
  }

  void Answer(std::function<void(QWidget&)> act) { answers_.push_back(std::move(act)); }
  void AnswerModal() {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr || !modal->isVisible() || modal == answering_ || test::WaitsForAnAnswer(*modal)) return;
    if (test::AnswerNext(answers_, answering_, *modal)) return;
    unexpected_.push_back(modal->windowTitle().toStdString());
    if (auto* d = qobject_cast<QDialog*>(modal)) d->reject();
  }

  test::TTempDir dir_;
  std::unique_ptr<TProgram> program_;
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  QTimer* answerer_ = nullptr;
  test::TAnswers answers_;
  QWidget* answering_ = nullptr;
  std::vector<std::string> unexpected_;
};

TEST_F(DeviceListingAppTest, NewSourceAnswersWhileTheListingHangs) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // The dialog made at start lists on its worker; the start did not wait.
  ASSERT_TRUE(gate_->AwaitWaiting(1));
  TFormConnectionSettings* dialog = Dialog();
  ASSERT_NE(dialog, nullptr);

  bool searching = false;
  QString status;
  Answer([&](QWidget& d) {
    searching = dialog->Searching();
    status = dialog->ListStatus()->text();
    test::ClickButton(d, "Serial");
    EXPECT_EQ(dialog->ConnectionType(), ctSerial);
    test::ClickButton(d, "None / Demo");
    test::ClickButton(d, "Demo Data");
    QWidget* w = &d;
    QTimer::singleShot(0, w, [w] { test::ClickButton(*w, "Ok"); });
  });
  ASSERT_NO_FATAL_FAILURE(NewSource());
  EXPECT_TRUE(answers_.empty()) << "the dialog was not shown";
  EXPECT_TRUE(searching);
  EXPECT_EQ(status.toStdString(), "Searching for devices...");
  EXPECT_EQ(gate_->Waiting(), 1) << "the dialog returned while its listing hangs";
  // The new source opens meanwhile.
  ASSERT_TRUE(test::RunEventsUntil([] { return GetSessionByIndex(1) != nullptr && GetSessionByIndex(1)->Connected.load(); }));

  // Cancel returns at once too, and nothing is added.
  Answer([](QWidget& d) { test::ClickButton(d, "Cancel"); });
  ASSERT_NO_FATAL_FAILURE(NewSource());
  EXPECT_TRUE(answers_.empty());
  EXPECT_EQ(gate_->Waiting(), 1);
  EXPECT_EQ(GetSessionByIndex(2), nullptr);
  EXPECT_EQ(gate_->calls, 1) << "showing the dialog again started no second listing";

  // Once the listing ends, the dialog has the ports.
  gate_->Open();
  ASSERT_TRUE(test::RunEventsUntil([&] { return !dialog->Searching(); }));
  EXPECT_EQ(dialog->ComboSerial()->count(), 2);
  EXPECT_EQ(dialog->ComboSerial()->itemText(1).toStdString(), "/dev/ttyQMX1");
  EXPECT_TRUE(unexpected_.empty()) << unexpected_.front();
}

// The program ends while the listing hangs: the end waits for it within the
// devices' share of its bound only, then leaves it behind, and the process
// ends without its destructors (nothing the listing uses is freed under it).
TEST_F(DeviceListingAppTest, TheProgramEndsWhileTheListingHangs) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(gate_->AwaitWaiting(1));
  const auto begin = std::chrono::steady_clock::now();
  test::EndProgram(program_);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, kEndBound);
  EXPECT_EQ(gate_->Waiting(), 1) << "the listing ended by itself";
  EXPECT_EQ(Multi_ListingsRunning(), 1);
  EXPECT_TRUE(ProgramEnd().AnyUnfinished()) << "the process would end with its destructors under the listing";
  // The exit status 1 is explained on stderr.
  const std::vector<std::string> told = ProgramEnd().Unfinished();
  EXPECT_NE(std::find(told.begin(), told.end(), "qmx: a device listing did not end at the end: a device does not answer"),
            told.end())
      << ::testing::PrintToString(told);
  gate_->Open();
  EXPECT_TRUE(test::WaitUntil([] { return Multi_ListingsRunning() == 0 && TListingWorkers::Running() == 0; }));
}

// A listing that ends while the end waits for it is joined: nothing is left
// behind, and no listing worker outlives the end.
TEST_F(DeviceListingAppTest, TheEndWaitsForAListingThatEnds) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(gate_->AwaitWaiting(1));
  std::thread opener([gate = gate_] {
    EXPECT_TRUE(test::WaitUntil([] { return ProgramEnd().Begun(); }));
    gate->Open();
  });
  test::EndProgram(program_);
  opener.join();
  EXPECT_EQ(TListingWorkers::Running(), 0) << "a listing worker outlived the end";
  EXPECT_EQ(Multi_ListingsRunning(), 0);
  EXPECT_FALSE(ProgramEnd().AnyUnfinished());
}

// A listing whose thread did not start is not counted: the end does not
// wait for it or tell it, and the next listing starts.
TEST(ListingJobTest, AListingWhoseThreadDidNotStartIsNotCounted) {
  TListingJob<TDeviceNames> job;
  TListingJob<TDeviceNames>::FailNextThreadStart();
  EXPECT_FALSE(job.Start([] { return TDeviceNames{}; }));
  EXPECT_FALSE(job.Running());
  EXPECT_EQ(TListingWorkers::Running(), 0);
  EXPECT_TRUE(TListingWorkers::WaitEnded(std::chrono::milliseconds(0)));
  ASSERT_TRUE(job.Start([] {
    TDeviceNames names;
    names.Serial = "/dev/ttyQMX0";
    return names;
  }));
  std::optional<TDeviceNames> names;
  ASSERT_TRUE(test::WaitUntil([&] { return (names = job.Take()).has_value(); }));
  EXPECT_EQ(names->Serial, "/dev/ttyQMX0");
  EXPECT_TRUE(test::WaitUntil([] { return TListingWorkers::Running() == 0; }));
}

}  // namespace
}  // namespace qmx
