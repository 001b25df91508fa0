// The network login token never reaches a log or an answer text: every line
// that shows a command shows the login's 8 token bytes as "**" each.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/hirestime.h"
#include "base/logger.h"
#include "base/utils.h"
#include "sources/scripted_device.h"
#include "sources/source_api.h"
#include "sources/source_devices.h"
#include "sources/source_item.h"
#include "temp_dir.h"
#include "wait_until.h"

namespace qmx {
namespace {

namespace fs = std::filesystem;

const std::string kToken = "Tk9$ecrt";
const std::string kLogin = std::string("\x85\x12", 2) + kToken;
const std::string kMaskedHex = "8512****************";

using test::ReadFile;

// The token in any form a log line could show it.
void ExpectNoToken(const std::string& text, const std::string& where) {
  EXPECT_EQ(text.find(kToken), std::string::npos) << where;
  EXPECT_EQ(text.find(StringToHex(kToken)), std::string::npos) << where;
  EXPECT_EQ(text.find(StringToHex(kToken).substr(0, 8)), std::string::npos) << where;
  for (char c : kToken) {
    // single bytes as the serial and echo marks would show them
    EXPECT_EQ(text.find("{cs" + StringToHex(std::string(1, c)) + "}"), std::string::npos) << where;
  }
}

class CommandLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetTickSource([this] { return now_.load(); });
  }
  void TearDown() override {
    SetTickSource({});
  }
  std::string StopLog(TSourceItem& item) {
    const std::string name = item.GetDebugLogFileName();
    item.SetDebugLog(false, "");
    return ReadFile(name);
  }

  test::TTempDir tmp_;
  std::string dir_ = tmp_.Path();
  std::atomic<TTicks> now_{5'000'000};
};

TEST_F(CommandLogTest, ReaderQueueAndAnswersMaskTheLoginToken) {
  TScriptedRoutine usb(TZT_ReportRoutine::USB);
  TSourceItem item(7, nullptr, false);
  ASSERT_EQ(item.SetOutputPath(dir_), "");
  ASSERT_EQ(item.SetDebugLog(true, "L"), "");

  // Without a connection the answer names the command, masked.
  std::string command = kLogin;
  EXPECT_EQ(item.SendCommand(command), ZT_CmdIgnored);
  EXPECT_EQ(command, "No connection, Command ignored: " + kMaskedHex);

  auto d = std::make_unique<TScriptedDevice>(ZT_CDC, item.LogId, item.Index);
  std::string e;
  d->OpenPort(e);
  TScriptedDevice* dev = d.get();
  item.SetActualDevice(std::move(d));
  const auto poll = [&] {
    std::string text;
    int64_t time = 0;
    item.GetReport(text, time);
  };

  // No own queue: the command waits in the list and is written by the
  // reader's command turn.
  command = kLogin;
  ASSERT_EQ(item.SendCommand(command), ZT_No_Err);
  dev->Script(Bytes({0x70, 0x15, 0, 0, 0, 1}));
  poll();
  poll();
  // Own queue: written at once.
  dev->OwnCommandQueue = true;
  command = kLogin;
  ASSERT_EQ(item.SendCommand(command), ZT_No_Err);
  // A running command delay: queued with the delay, then written by the
  // source's worker.
  dev->SetDelayNextCmdTicks(50);
  command = kLogin;
  ASSERT_EQ(item.SendCommand(command), ZT_No_Err);
  dev->SetDelayNextCmdTicks(0);
  const auto writes = [&] {
    std::vector<std::string> w;
    item.WithDevice([&](TZT_BaseDevice&, TZT_ReportDevice&) { w = dev->Writes; });
    return w;
  };
  ASSERT_TRUE(test::WaitUntil([&] { return writes().size() == 3; }));
  ASSERT_EQ(writes(), (std::vector<std::string>{kLogin, kLogin, kLogin})) << "the device gets the real bytes";

  // A wrong length is refused with the command in the answer.
  command = kLogin + "x";
  EXPECT_EQ(item.SendCommand(command), ZT_CmdIgnored);
  EXPECT_NE(command.find(kMaskedHex + "78"), std::string::npos) << command;
  ExpectNoToken(command, "answer");

  const std::string log = StopLog(item);
  EXPECT_NE(log.find(".SendCommand: add to CmdList=" + kMaskedHex), std::string::npos) << log;
  EXPECT_NE(log.find(".SendCommand: " + kMaskedHex), std::string::npos) << log;
  EXPECT_NE(log.find("-> add to CmdList=" + kMaskedHex), std::string::npos) << log;
  EXPECT_NE(log.find(".BaseProcessCommand: cmd=" + kMaskedHex), std::string::npos) << log;
  EXPECT_NE(log.find(".BaseProcessCommand {cs" + kMaskedHex + "}"), std::string::npos) << log;
  EXPECT_NE(log.find(".WriteQueuedCommand: cmd=" + kMaskedHex), std::string::npos) << log;
  EXPECT_NE(log.find(".WriteQueuedCommand {cs" + kMaskedHex + "}"), std::string::npos) << log;
  ExpectNoToken(log, "debug log");
}

TEST_F(CommandLogTest, SimulatorLogsAndRefusalsMaskTheLoginToken) {
  SetTickSource({});
  Multi_Finalize();
  const int32_t i = Multi_CreateSource();
  ASSERT_EQ(Multi_SetOutputPath(i, dir_), "");
  ASSERT_EQ(Multi_SetDebugLog(i, true, "S"), "");
  char buffer[kMultiBufferSize] = "DemoData";
  ASSERT_EQ(Multi_OpenConnection(i, buffer, false), rsReport) << buffer;

  char cmd[kMultiBufferSize] = {};
  kLogin.copy(cmd, kLogin.size());
  const int32_t status = Multi_SendCommand(i, cmd, int32_t(kLogin.size()));
  if (status != rsReport) ExpectNoToken(cmd, "answer");  // else the buffer is the caller's own
  // The simulator knows no login: its refusal comes back from a later poll.
  std::string answers;
  test::WaitUntil([&] {
    char report[kMultiBufferSize] = {};
    int64_t time = 0;
    Multi_GetReportEx(i, report, time);
    answers += report;
    answers += '\n';
    return answers.find(kMaskedHex) != std::string::npos;
  });
  ExpectNoToken(answers, "reports");
  const std::string name = Multi_GetDebugLogFileName(i);
  Multi_SetDebugLog(i, false, "");
  Multi_CloseConnection(i);
  const std::string log = ReadFile(name);
  Multi_Finalize();
  EXPECT_NE(log.find("TZT_SimulDevice.DeviceWrite " + kMaskedHex), std::string::npos)
      << "status " << status << "\n" << log;
  ExpectNoToken(log, "debug log");
}

}  // namespace
}  // namespace qmx
