// What the program refuses, it says, and it loses nothing else: a new port
// for a running local data server is denied while its data client goes on
// receiving; a source that fails to open (a network counter whose command
// port refuses the connection, a raw recording that holds no reports) is
// named with its open string in the box and in the message list.
// The assembled program runs offscreen; the test acts as a user: menu
// entries through their actions, dialogs and boxes through their buttons.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QCheckBox>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QTimer>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "app/main_form.h"
#include "app/program.h"
#include "app/qmx_application.h"
#include "base/socket.h"
#include "dialogs/connection_settings.h"
#include "dialogs/local_server_selection.h"
#include "as_worker.h"
#include "program_support.h"
#include "qt_test_app.h"
#include "sessions/report_thread.h"
#include "sessions/zt_session.h"
#include "transports/network_device.h"

namespace qmx {
namespace {

QString Plain(QString text) { return text.remove(QLatin1Char('&')); }

// A box as the user saw it.
struct TSeenBox {
  bool Shown = false;
  std::string Text;
  std::string Caption;
};

class SourceRefusalsTest : public test::TProgramUserTest {
 protected:
  // A simulated counter (session A) at 100 ms; more stored sources (ini
  // lines) after it.
  void StartWithASimulator(const std::string& moreIni = {}, int32_t more = 0) {
    std::ofstream ini(dir_.Path() + "qmx.ini");
    ini << "SessionCount=" << 1 + more << "\nChildCount=0\n"
        << "Session_0_SessionType=0\nSession_0_OpenString=DemoData\nSession_0_ConnectionType=8\n"
           "Session_0_FriendlyName=Sim\nSession_0_DemoRate=6\nSession_0_DemoChannels=2\nSession_0_ClearBuffer=0\n"
        << moreIni;
    ini.close();
    ASSERT_NO_FATAL_FAILURE(test::StartProgram(program_, dir_.Path()));
    ASSERT_TRUE(test::RunEventsUntil([&] {
      auto z = Counter();
      return z && z->Connected.load() && z->Snapshot()->IntervalMs == 100;
    })) << "the simulator did not start";
  }
  std::shared_ptr<TZTSessionItem> Counter() { return std::dynamic_pointer_cast<TZTSessionItem>(GetSessionByIndex(0)); }
  TMainForm& Form() { return program_->Form(); }

  void Trigger(QMenu* menu, const QString& name) {
    QAction* a = test::MenuEntry(menu, name);
    ASSERT_NE(a, nullptr) << name.toStdString();
    ASSERT_TRUE(a->isEnabled()) << name.toStdString();
    a->trigger();
  }
  // Ok clicked once the answer has returned, as a user does (a box it
  // raises is answered by the next answer).
  static void ClickOkLater(QWidget& w) {
    QWidget* d = &w;
    QTimer::singleShot(0, d, [d] { test::ClickButton(*d, QStringLiteral("Ok")); });
  }
  // The next modal is a message box: noted in seen, closed with its button.
  void AnswerBox(TSeenBox& seen) {
    Answer([&seen](QWidget& w) {
      auto* box = qobject_cast<QMessageBox*>(&w);
      ASSERT_NE(box, nullptr) << "not a message box: " << w.windowTitle().toStdString();
      seen.Shown = true;
      seen.Text = box->text().toStdString();
      seen.Caption = box->windowTitle().toStdString();
      ASSERT_FALSE(box->buttons().isEmpty());
      box->buttons().first()->click();
    });
  }
  // "Run Local Server..." of session A answered with run and the port text;
  // with box, a message box that follows is noted there.
  void LocalServerDialog(bool run, const QString& port, TSeenBox* box = nullptr) {
    Answer([run, port](QWidget& w) {
      auto* d = qobject_cast<TFormLocalServerSelection*>(&w);
      ASSERT_NE(d, nullptr);
      d->RunBox()->setChecked(run);
      d->PortEdit()->setText(port);
      ClickOkLater(w);
    });
    if (box != nullptr) AnswerBox(*box);
    Trigger(Form().SourceMenu(), QStringLiteral("cmdSourceLocalServer_0"));
  }
  // "New Source..." answered by fill, then Ok; the message box that
  // follows is noted in box.
  void NewSource(std::function<void(TFormConnectionSettings&)> fill, TSeenBox& box) {
    Answer([fill](QWidget& w) {
      auto* d = qobject_cast<TFormConnectionSettings*>(&w);
      ASSERT_NE(d, nullptr);
      fill(*d);
      ClickOkLater(w);
    });
    AnswerBox(box);
    QAction* entry = nullptr;
    for (QAction* a : Form().SourceMenu()->actions())
      if (Plain(a->text()) == QStringLiteral("New Source...")) entry = a;
    ASSERT_NE(entry, nullptr);
    entry->trigger();
  }
  int Messages(const std::string& text, int32_t code = -1) const {
    int n = 0;
    for (const auto& m : program_->Form().Messages().Snapshot())
      if (m->Text.find(text) != std::string::npos && (code < 0 || m->Code == code)) ++n;
    return n;
  }
  std::string SavedIni() {
    {
      test::TAsWorker worker;  // the save of the settings writer, here at once
      Form().SaveSettings(false);
    }
    std::ifstream in(dir_.Path() + "qmx.ini");
    std::stringstream t;
    t << in.rdbuf();
    return t.str();
  }
  // A line of stream, while the window's events run; its status.
  static IoStatus ReadLine(TcpStream& stream, std::string& line, int timeoutMs = 30000) {
    IoStatus st = IoStatus::Timeout;
    test::RunEventsUntil(
        [&] {
          st = stream.ReadLine(line, 1 << 20, 10);
          return st != IoStatus::Timeout;
        },
        timeoutMs);
    return st;
  }
  // Lines the data client received until it has n non-empty ones.
  static bool Receives(TcpStream& stream, int n) {
    for (int got = 0; got < n;) {
      std::string line;
      if (ReadLine(stream, line) != IoStatus::Ok) return false;
      if (!line.empty()) ++got;
    }
    return true;
  }
};

std::string Joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += x + "\n";
  return s;
}

// A new port for a running local data server is refused with a box; the
// server keeps its port, its data client stays connected and goes on
// receiving, and the settings keep the port it runs on.
TEST_F(SourceRefusalsTest, RunningLocalServerKeepsItsPortAndItsClient) {
  ASSERT_NO_FATAL_FAILURE(StartWithASimulator());
  auto z = Counter();
  ASSERT_NE(z, nullptr);
  ASSERT_NO_FATAL_FAILURE(LocalServerDialog(true, QStringLiteral("auto")));
  ASSERT_TRUE(test::RunEventsUntil([&] {
    const auto s = z->Snapshot();
    return s->LocalTcpServerRunning && s->LocalTcpServerPort != 0 && z->WindowChangesPending() == 0;
  })) << "the local server did not start";
  const uint16_t port = z->Snapshot()->LocalTcpServerPort;

  // A data client on loopback.
  TcpListener endpoint;
  endpoint.Listen("127.0.0.1", 0);
  TcpStream request;
  request.Connect("127.0.0.1", port, 10000);
  request.WriteAll(fmt::format("CONNECT 127.0.0.1:{}\r\n", endpoint.Port()));
  std::string answer;
  ASSERT_EQ(ReadLine(request, answer), IoStatus::Ok);
  ASSERT_EQ(answer, "OK");
  std::unique_ptr<TcpStream> data;
  IoStatus accepted = IoStatus::Timeout;
  ASSERT_TRUE(test::RunEventsUntil([&] {
    accepted = endpoint.Accept(data, 10);
    return accepted != IoStatus::Timeout;
  }));
  ASSERT_EQ(accepted, IoStatus::Ok);
  ASSERT_TRUE(Receives(*data, 3)) << "the data client received nothing";

  for (const QString& other : {QString::number(port == 65535 ? port - 1 : port + 1), QStringLiteral("auto")}) {
    SCOPED_TRACE(other.toStdString());
    TSeenBox box;
    ASSERT_NO_FATAL_FAILURE(LocalServerDialog(true, other, &box));
    ASSERT_TRUE(test::RunEventsUntil([&] { return box.Shown; }, 10000)) << "no box";
    EXPECT_EQ(box.Text, "Changing port number denied - server is running");
    EXPECT_EQ(box.Caption, "Local TCP Server");
    EXPECT_EQ(z->WindowChangesPending(), 0u) << "the refused change was handed to the session";
    // The data client goes on receiving on the same connection.
    EXPECT_TRUE(Receives(*data, 5)) << "the data client was dropped";
    const auto s = z->Snapshot();
    EXPECT_TRUE(s->LocalTcpServerRunning);
    EXPECT_TRUE(s->RunLocalTcpServer);
    EXPECT_EQ(s->LocalTcpServerPort, port);
  }
  EXPECT_FALSE(data->PeerClosed());
  EXPECT_EQ(Messages("Local TCP Server stopped"), 0);
  EXPECT_EQ(Messages("Local TCP Server running on port"), 1);
  EXPECT_NE(SavedIni().find(fmt::format("Session_0_LocalTcpServerPort={}\n", port)), std::string::npos);

  // The same port is no change: no box, and the client still receives.
  ASSERT_NO_FATAL_FAILURE(LocalServerDialog(true, QString::number(port)));
  ASSERT_TRUE(test::RunEventsUntil([&] { return answers_.empty() && z->WindowChangesPending() == 0; }, 10000));
  EXPECT_TRUE(Receives(*data, 3));
  EXPECT_EQ(Messages("Local TCP Server running on port"), 1);
  EXPECT_TRUE(boxes_.empty()) << Joined(boxes_);
}

// A source that cannot be opened is named with its open string in the box
// and the message line (code 72); at start the message alone tells it.
struct TOpenFailureCase {
  const char* Name;
  // The open string the source is given (a file name under the test's folder
  // when File is set).
  std::string Open;
  bool File = false;
  std::string Reason;  // what the open's own text says
  bool AtStart = false;
};

TEST_F(SourceRefusalsTest, FailedOpenNamesTheSourceAndItsOpenString) {
  // A command port at 127.0.0.9 that nobody listens on: connect is refused.
  uint16_t refused = 0;
  {
    TcpListener probe;
    probe.Listen("127.0.0.9", 0);
    refused = probe.Port();
  }
  TNetworkDeviceHooks hooks;
  hooks.CommandPort = refused;
  hooks.Ping = [](const std::string&, int32_t, std::string&) { return true; };
  SetNetworkDeviceHooks(hooks);
  {
    std::ofstream raw(dir_.Path() + "ZT_RawData.bin", std::ios::binary);
    raw << std::string(256, '\x55');
  }
  const std::string raw = dir_.Path() + "ZT_RawData.bin";
  const std::string rawReason = "No reports can be read from a raw data recording: " + raw;
  const TOpenFailureCase cases[] = {
      {"network counter, refused", "127.0.0.9", false, "Connection refused"},
      {"raw recording", raw, true, rawReason},
      {"raw recording at start", raw, true, rawReason, true},
  };
  for (const TOpenFailureCase& c : cases) {
    SCOPED_TRACE(c.Name);
    test::EndProgram(program_);
    boxes_.clear();
    if (c.AtStart) {
      ASSERT_NO_FATAL_FAILURE(StartWithASimulator(
          fmt::format("Session_1_SessionType=0\nSession_1_OpenString={}\nSession_1_ConnectionType=4\n"
                      "Session_1_FriendlyName=Raw\nSession_1_ClearBuffer=0\n",
                      c.Open),
          1));
      const std::string told = fmt::format("Source B ({}): ", c.Open);
      ASSERT_TRUE(test::RunEventsUntil([&] { return Messages(told, 72) > 0; }, 30000)) << "no message";
      for (const auto& m : Form().Messages().Snapshot())
        if (m->Code == 72) {
          EXPECT_EQ(m->Text.rfind(told, 0), 0u) << m->Text;
        }
      EXPECT_NE(Messages(c.Reason, 72), 0) << c.Reason;
      EXPECT_TRUE(boxes_.empty()) << Joined(boxes_);
      // The source stays, to be re-opened by the user.
      EXPECT_NE(GetSessionByIndex(1), nullptr);
      continue;
    }
    ASSERT_NO_FATAL_FAILURE(StartWithASimulator());
    TSeenBox box;
    if (c.File) {
      NewSource([&](TFormConnectionSettings& d) {
        Click(d, "Test data");
        d.LocalFilename()->setText(QString::fromStdString(c.Open));
      }, box);
    } else {
      NewSource([&](TFormConnectionSettings& d) {
        Click(d, "Network");
        for (QCheckBox* b : d.findChildren<QCheckBox*>())
          if (Plain(b->text()) == QStringLiteral("Clear Device Buffer")) b->setChecked(false);
        d.RemoteIP()->setText(QString::fromStdString(c.Open));
        EXPECT_TRUE(d.CheckRemoteIP(c.Open));
      }, box);
    }
    ASSERT_TRUE(test::RunEventsUntil([&] { return box.Shown; }, 30000)) << "no box";
    const std::string told = fmt::format("Source B ({}): ", c.Open);
    EXPECT_EQ(box.Text.rfind(told, 0), 0u) << box.Text;
    EXPECT_NE(box.Text.find(c.Reason), std::string::npos) << box.Text;
    EXPECT_EQ(box.Caption, kAppName);
    EXPECT_EQ(Messages(box.Text, 72), 1) << "the message line differs from the box";
    // The new source goes again; the simulator runs on.
    EXPECT_TRUE(test::RunEventsUntil([] { return GetSessionByIndex(1) == nullptr; }, 10000));
    EXPECT_TRUE(Counter() && Counter()->Connected.load());
    EXPECT_TRUE(boxes_.empty()) << Joined(boxes_);
  }
}

}  // namespace
}  // namespace qmx
