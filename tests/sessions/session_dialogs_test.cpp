// The per-source dialog flows with a scripted dialog layer.
#include "sessions/session_dialogs.h"

#include <gtest/gtest.h>

#include <optional>

#include "sources/source_api.h"
#include "zt_fixture.h"
#include "zt_session_access.h"

namespace qmx {
namespace {

// Answers each dialog with what the test put in (nullopt: Cancel) and
// records what it was shown.
class TScriptedDialogs : public TSessionDialogs {
 public:
  std::optional<TNomFreqAnswer> NomFreq;
  std::optional<TQHRSettings> QHR;
  std::optional<int32_t> Decay;
  std::optional<TLinearArray> Linear;
  std::optional<std::pair<bool, uint16_t>> Server;
  std::optional<int32_t> AlarmRepeat;

  int32_t ShownMode = -1;
  TChannelValues ShownValues{};
  std::vector<bool> CheckResults;
  uint16_t ShownPort = 0;

  bool ExecuteNomFreq(int32_t mode, const TChannelValues& current, bool, const std::function<bool(double&)>& check,
                      TNomFreqAnswer& answer) override {
    ShownMode = mode;
    ShownValues = current;
    if (!NomFreq) return false;
    for (double v : NomFreq->Values) CheckResults.push_back(check(v));
    answer = *NomFreq;
    return true;
  }
  bool ExecuteQHR(const TQHRSettings&, TQHRSettings& answer) override {
    if (!QHR) return false;
    answer = *QHR;
    return true;
  }
  bool ExecuteAllanConfig(int32_t, int32_t& answer) override {
    if (!Decay) return false;
    answer = *Decay;
    return true;
  }
  bool ExecuteLinearCombs(char, int32_t, const TLinearArray&, TLinearArray& answer) override {
    if (!Linear) return false;
    answer = *Linear;
    return true;
  }
  bool ExecuteLocalServerSelection(bool, uint16_t port, int32_t, bool& run, uint16_t& portAnswer) override {
    ShownPort = port;
    if (!Server) return false;
    run = Server->first;
    portAnswer = Server->second;
    return true;
  }
  bool ExecuteClockAlarm(const TClockAlarmDefs& current, TClockAlarmDefs& answer) override {
    if (!AlarmRepeat) return false;
    current.AssignTo(answer);
    answer.Repeat = *AlarmRepeat;
    return true;
  }
};

class SessionDialogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CreateSyncList();
    session = std::make_unique<test::TScriptedSession>(0, messages.Callback());
    session->GetQmbStore()->SetMultiSampler(&sampler);
    session->GetHmvStore()->SetMultiSampler(&sampler);
  }
  void TearDown() override {
    session.reset();
    FreeSyncList();
  }
  test::TRecordingSampler sampler;
  test::TMessageLog messages;
  std::unique_ptr<test::TScriptedSession> session;
  TScriptedDialogs dialogs;
};

TEST_F(SessionDialogsTest, CancelChangesNothing) {
  session->SetNomFreq(1, 10e6);
  EXPECT_FALSE(EditNominalFrequencies(*session, dialogs));
  EXPECT_EQ(dialogs.ShownMode, 0);
  EXPECT_EQ(dialogs.ShownValues[0], 10e6);
  EXPECT_FALSE(EditQHR(*session, dialogs));
  EXPECT_FALSE(EditAllanDecay(*session, dialogs));
  EXPECT_FALSE(EditLinearCombinations(*session, dialogs));
  EXPECT_FALSE(EditLocalServer(*session, dialogs));
  EXPECT_FALSE(EditClockAlarms(*session, dialogs));
  EXPECT_EQ(session->GetNomFreq(1), 10e6);
}

TEST_F(SessionDialogsTest, AnswersAreApplied) {
  TSessionDialogs::TNomFreqAnswer nom;
  nom.Values[2] = 5e6;
  dialogs.NomFreq = nom;
  EXPECT_TRUE(EditNominalFrequencies(*session, dialogs));
  EXPECT_EQ(session->GetNomFreq(3), 5e6);

  dialogs.Decay = 42;
  EXPECT_TRUE(EditAllanDecay(*session, dialogs));
  EXPECT_EQ(session->GetQmbStore()->GetAllanDecayConst(), 42);
  dialogs.Decay = 100;  // out of range
  EXPECT_FALSE(EditAllanDecay(*session, dialogs));
  EXPECT_EQ(session->GetQmbStore()->GetAllanDecayConst(), 42);

  TLinearArray lin = session->GetLinearArray();
  lin[1].Name = "Mean";
  lin[1].Factors[0] = 0.5;
  dialogs.Linear = lin;
  EXPECT_TRUE(EditLinearCombinations(*session, dialogs));
  EXPECT_TRUE(session->IsLinearCombinationActive(2));
  EXPECT_EQ(session->GetLinearArray()[1].Name, "Mean");

  dialogs.AlarmRepeat = 11;
  EXPECT_TRUE(EditClockAlarms(*session, dialogs));
  int32_t repeat = 0;
  session->GetQmbStore()->WithClockAlarms([&](TClockAlarmDefs& d) { repeat = d.Repeat; });
  EXPECT_EQ(repeat, 11);
}

// The calibration dialog checks every value with the session's range check;
// a value it refuses never reaches the device.
TEST_F(SessionDialogsTest, CalibrationValuesAreRangeChecked) {
  ZtState::CalibFactorFloatToInt(*session) = 1000;
  TSessionDialogs::TNomFreqAnswer cal;
  cal.Values[1] = 600'000'000.0;  // -4e11 after folding: outside 32 bits
  cal.WriteDevice = true;
  dialogs.NomFreq = cal;
  EXPECT_FALSE(EditCalibration(*session, dialogs));
  EXPECT_EQ(dialogs.ShownMode, 1);
  EXPECT_FALSE(dialogs.CheckResults[1]);
  EXPECT_TRUE(dialogs.CheckResults[0]);
  EXPECT_TRUE(messages.WithCode(75).empty());

  cal.Values[1] = 1.5;
  cal.WriteDevice = false;
  cal.UseDeviceCalib = true;
  dialogs.NomFreq = cal;
  EXPECT_TRUE(EditCalibration(*session, dialogs));
  EXPECT_TRUE(ZtState::UseDeviceCalibration(*session));
}

// The local server's stored port is the one it runs on: "auto" becomes the
// port it took, and a new port is refused while it runs (nothing restarts);
// once stopped, it starts on the new port.
TEST_F(SessionDialogsTest, LocalServerPortIsThePortItRunsOn) {
  dialogs.Server = std::make_pair(true, uint16_t(0));
  ASSERT_TRUE(EditLocalServer(*session, dialogs));
  ASSERT_TRUE(session->Checked);
  const uint16_t first = ZtState::LocalTcpServerPort(*session);
  EXPECT_NE(first, 0);
  EXPECT_EQ(messages.WithCode(82).back().Text, fmt::format("Local TCP Server running on port {}", first));
  const size_t started = messages.WithCode(82).size();

  // A port change of a running server is refused by the session itself and
  // by the dialog flow; "auto" is a change too. The server keeps running.
  const uint16_t other = uint16_t(first == 65535 ? first - 1 : first + 1);
  EXPECT_FALSE(session->SetLocalTcpServer(true, other));
  EXPECT_FALSE(session->SetLocalTcpServer(true, 0));
  dialogs.Server = std::make_pair(true, other);
  EXPECT_FALSE(EditLocalServer(*session, dialogs));
  EXPECT_EQ(dialogs.ShownPort, first);
  EXPECT_TRUE(session->Checked);
  EXPECT_EQ(ZtState::LocalTcpServerPort(*session), first);
  EXPECT_EQ(messages.WithCode(82).size(), started) << "the server was restarted";
  // The same port is no change.
  dialogs.Server = std::make_pair(true, first);
  EXPECT_TRUE(EditLocalServer(*session, dialogs));
  EXPECT_TRUE(session->Checked);

  // Stopped, it starts on a new port: the one a fresh "auto" start took,
  // then back to the first one.
  session->StopLocalTcpServer();
  dialogs.Server = std::make_pair(true, uint16_t(0));
  ASSERT_TRUE(EditLocalServer(*session, dialogs));
  const uint16_t second = ZtState::LocalTcpServerPort(*session);
  ASSERT_TRUE(session->Checked);
  session->StopLocalTcpServer();
  dialogs.Server = std::make_pair(true, first);
  ASSERT_TRUE(EditLocalServer(*session, dialogs));
  EXPECT_EQ(dialogs.ShownPort, second);
  EXPECT_TRUE(session->Checked);
  EXPECT_EQ(ZtState::LocalTcpServerPort(*session), first);
  EXPECT_EQ(messages.WithCode(82).back().Text, fmt::format("Local TCP Server running on port {}", first));

  dialogs.Server = std::make_pair(false, ZtState::LocalTcpServerPort(*session));
  ASSERT_TRUE(EditLocalServer(*session, dialogs));
  EXPECT_FALSE(session->Checked);
  EXPECT_EQ(messages.WithCode(82).back().Text, "Local TCP Server stopped");
}

}  // namespace
}  // namespace qmx
