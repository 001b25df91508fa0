// The network counter connection against a fake counter on 127.0.0.N: the
// request bytes, the answers of the command port, the call-back data
// connection, block and frame cutting, continuity after a reconnect, the
// silence recovery and the daily reconnect (with an injected clock). The
// fake counter serves its TcpListener on std::thread workers while the
// device runs its own data server threads.
#include "transports/network_device.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/circular_buffer.h"
#include "base/report_frame.h"
#include "base/utils.h"
#include "protocol/data_block_header.h"
#include "protocol/esp_framing.h"
#include "transports/fake_net_counter.h"
#include "test_gate.h"
#include "wait_until.h"

namespace qmx {
namespace {

using fake::FakeNetCounter;
using test::WaitUntil;

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(char(c));
  return s;
}

// A Coldfire data block for user 1 (flags as given).
std::string Block(uint32_t readPos, const std::string& payload, uint32_t flags = 0, uint32_t user = 1) {
  TCDCHeaderBlock h;
  h.Magic = CdcHeaderMagic;
  h.BlockLength = uint32_t(payload.size());
  h.ByteCount = uint32_t(payload.size());
  h.Flags = flags;
  h.WriteAddress = (user - 1) << 17;
  h.ReadAddress = readPos;
  return CdcHeaderToBytes(h) + payload;
}

// An ESP frame (header little-endian, check sum made to fit unless bad).
std::string Frame(uint8_t type, uint16_t code, const std::string& values, bool badSum = false, uint8_t count = 0xFF) {
  std::string s(EspFrameMagic);
  s += char(type);
  s += char(count == 0xFF ? values.size() / 8 : count);
  AppendLE16(s, code);
  AppendLE32(s, 7);
  AppendLE32(s, 0);
  s += values;
  uint8_t sum = 0;
  for (char c : s) sum = uint8_t(sum + uint8_t(c));
  s[15] = char(uint8_t(0x100 - sum) + (badSum ? 1 : 0));
  return s;
}

std::string Drain(TZT_BaseDevice& d) {
  std::string all;
  std::string s;
  while (d.ReceiveBuffer->Count() > 0) {
    d.ReceiveBuffer->ReadAnsiString(s, d.ReceiveBuffer->Count());
    // A cleared buffer delivers nothing until the reader has taken the mark.
    if (s.empty() && !d.ReceiveBuffer->TakeBufferCleared()) break;
    all += s;
  }
  return all;
}

// How long the device waits for the counter's answer. A counter that
// answers is never timed out, however late a loaded machine runs it; only
// the tests of a silent counter take short times.
struct TAnswerTimes {
  int32_t Answer = 30000;
  int32_t Connect = 30000;
};
constexpr TAnswerTimes kShortAnswerTimes{600, 1000};

class NetDevice : public ::testing::Test {
 protected:
  void SetUp() override { ClearMissingDisconnects(); }
  void TearDown() override {
    pings.Open();  // a failed test leaves no ping held
    device.reset();
    counter.reset();
    SetNetworkDeviceHooks({});
    SetTickSource({});
    ClearMissingDisconnects();
  }
  void Start(const std::string& ip, uint16_t serverPort = 0, TAnswerTimes times = {}) {
    counter = std::make_unique<FakeNetCounter>(ip);
    TNetworkDeviceHooks h;
    h.CommandPort = counter->CommandPort();
    h.Ping = [this](const std::string&, int32_t, std::string& reply) {
      if (holdPingsFrom > 0 && ++pingCount >= holdPingsFrom) pings.Pass();
      if (!reachable) reply = "unreachable";
      return reachable.load();
    };
    h.AnswerTimeoutMs = times.Answer;
    h.ConnectAnswerMs = times.Connect;
    SetNetworkDeviceHooks(h);
    device = CreateNetworkDevice(0, 1, nullptr, false, ip, "", serverPort, false);
  }
  bool Open() {
    std::string error;
    const bool ok = device->OpenPort(error);
    if (!ok) last = error;
    return ok;
  }
  void UseClock() {
    SetTickSource([this] { return clock.load(); });
  }
  // Pending errors of the server threads reach the device on its next operation.
  ZT_Result ErrorAfterSync() {
    device->CheckDeviceClosed();
    return device->ErrorCode;
  }
  // The address part of every request: server IP, ":", port high byte first.
  std::string AddressPart() {
    return StrToIPv4Bytes(device->GetServerIP()) + ":" + WordToBytesBE(device->GetServerPort());
  }

  std::atomic<bool> reachable{true};
  // Pings from the holdPingsFrom-th on (0: none) stay in the call until the
  // test opens the gate.
  std::atomic<int> holdPingsFrom{0};
  std::atomic<int> pingCount{0};
  test::TGate pings;
  std::atomic<TTicks> clock{1000};
  std::unique_ptr<FakeNetCounter> counter;
  // Sends on the counter's data connection once the device has it (an open
  // or a reconnect returns before the counter's side has accepted it).
  bool SendWhenConnected(const std::string& bytes) {
    return counter->WaitDataConnection(30000) && counter->SendData(bytes);
  }
  std::unique_ptr<TZT_NetworkDevice> device;
  std::string last;
};

// ---- request bytes ---------------------------------------------------------------------------

TEST_F(NetDevice, RequestBytesAreTheProtocolsByteForByte) {
  Start("127.0.0.2", 1024);
  device->SetServerIP("192.168.0.1");
  std::string bytes, log;
  device->SetRequestedUserID(2);
  device->BuildConnectRequest("CONNECT", bytes, log);
  EXPECT_EQ(bytes, Bytes({0x43, 0x4F, 0x4E, 0x4E, 0x45, 0x43, 0x54, 0x31, 0xC0, 0xA8, 0x00, 0x01, 0x3A, 0x04, 0x00,
                          0x0D, 0x0A}));
  EXPECT_EQ(log, "CONNECT1C0A800013A0400");
  device->SetRequestedUserID(255);
  device->BuildConnectRequest("CONNECT", bytes, log);
  EXPECT_EQ(bytes[7], ' ');
  // DISCONN of a connection whose user number is not known yet.
  device->BuildConnectRequest("DISCONN", bytes, log);
  EXPECT_EQ(bytes.substr(0, 8), "DISCONN ");
  device->BuildCmdRequest(Bytes({0x01, 0x02}), bytes, log);
  EXPECT_EQ(bytes, Bytes({0x43, 0x4D, 0x44, 0x2E, 0x2E, 0x2E, 0x2E, 0x20, 0xC0, 0xA8, 0x00, 0x01, 0x3A, 0x04, 0x00,
                          0x20, 0x02, 0x01, 0x02}));
  device->BuildCmdRequest(std::string(255, 'x'), bytes, log);
  EXPECT_EQ(uint8_t(bytes[16]), 0xFF);
  device->BuildBlockRequest(1, 0x01020304, true, bytes, log);
  EXPECT_EQ(bytes, "BLO.... " + Bytes({0xC0, 0xA8, 0x00, 0x01, 0x3A, 0x04, 0x00, 0x20, 1, 0, 0, 0, 4, 3, 2, 1}));
  EXPECT_EQ(log, "BLO.... C0A800013A0400 1 16909060");
  // The login token never reaches the log text.
  device->BuildCmdRequest(Bytes({0x85, 0x12, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}), bytes, log);
  EXPECT_EQ(log.find("11223344"), std::string::npos) << log;
}

TEST_F(NetDevice, OpenSendsConnectAndTakesTheCallBack) {
  Start("127.0.0.2");
  ASSERT_TRUE(Open()) << last;
  EXPECT_TRUE(device->ServerPortAuto.load());
  EXPECT_NE(device->GetServerPort(), 0);
  const auto connects = counter->RequestsNamed("CONNECT");
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0], "CONNECT " + AddressPart() + "\r\n");
  EXPECT_TRUE(device->DataConnected());
  EXPECT_TRUE(device->ServerActive());
  EXPECT_NE(device->ToString().find("active=True"), std::string::npos);
  // Close: DISCONN, the counter ends the data connection, the server stops.
  EXPECT_TRUE(device->ClosePort());
  ASSERT_EQ(counter->CountNamed("DISCONN"), 1u);
  EXPECT_EQ(counter->RequestsNamed("DISCONN")[0], "DISCONN " + AddressPart() + "\r\n");
  EXPECT_FALSE(device->ServerActive());
  EXPECT_FALSE(device->IsOpen);
  EXPECT_TRUE(MissingDisconnectsList().empty());
}

TEST_F(NetDevice, ConnectAnswers) {
  struct Case {
    std::string answer;
    ZT_Result code;
    std::string text;
  };
  const std::string users = std::string("ab\r\n") + Bytes({0, 0, 0, 2, 192, 168, 7, 7, 0, 0, 0, 0, 0, 0, 0, 4});
  const std::vector<Case> cases = {
      {"ta\r\n", ZT_Err_RepeatRequest, "Connect to 127.0.0.3:"},
      {"fe12\r\n", ZT_Err_RepeatRequest, "Connect to 127.0.0.3:"},
      {"xx\r\n", ZT_Err_RequestDenied, "CONNECT-Request to 127.0.0.3:"},
      {"ok", ZT_Err_RequestTimeout, "CONNECT-Request timed out"},
      {fake::kNoAnswer, ZT_Err_RequestTimeout, "CONNECT-Request timed out"},
      {fake::kCloseAnswer, ZT_Err_RequestFailed, "CONNECT-Request failed: TCP-connection closed"},
      {"ab\r\n", ZT_TooManyUser, "failed: Too many users"},
      {users, ZT_TooManyUser, "Too many users. Connected: USB     192.168.7.7     ---     Serial"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    Start("127.0.0.3", 0, kShortAnswerTimes);
    // Repeat answers are asked again up to four times.
    const size_t n = c.code == ZT_Err_RepeatRequest ? 4 : 1;
    counter->Script("CONNECT", std::vector<std::string>(n, c.answer));
    EXPECT_FALSE(Open());
    EXPECT_EQ(device->ErrorCode, c.code);
    EXPECT_NE(device->ErrorText.find(c.text), std::string::npos) << device->ErrorText;
    EXPECT_EQ(counter->CountNamed("CONNECT"), n);
    EXPECT_FALSE(device->ServerActive());
    device.reset();
  }
}

TEST_F(NetDevice, AlreadyRegisteredIsCancelledWithDisconn) {
  Start("127.0.0.3");
  counter->Script("CONNECT", {"sv\r\n"});
  // This opening fails; its DISCONN frees the registration for the next one.
  EXPECT_FALSE(Open());
  EXPECT_EQ(counter->CountNamed("DISCONN"), 1u);
  EXPECT_FALSE(device->ServerActive());
  EXPECT_TRUE(Open()) << last;
  EXPECT_EQ(counter->CountNamed("CONNECT"), 2u);
}

TEST_F(NetDevice, OldRegistrationOfThisComputerIsCancelledFromMissingDisconnects) {
  Start("127.0.0.4");
  device->SetRequestedUserID(1);
  AddMissingDisconnect("UserID=1Port=1234");
  AddMissingDisconnect("UserID=3Port=0400");
  AddMissingDisconnect("UserID=1Port=0ABC");
  // The slot of user 1 is held by this computer (127.0.0.1).
  counter->Script("CONNECT", {"ab\r\n" + Bytes({127, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})});
  ASSERT_TRUE(Open()) << last;
  EXPECT_EQ(MissingDisconnectsList(), std::vector<std::string>{"UserID=3Port=0400"});
  const auto disconn = counter->RequestsNamed("DISCONN");
  ASSERT_EQ(disconn.size(), 1u);
  // The DISCONN carries the port of the later entry.
  EXPECT_EQ(uint8_t(disconn[0][13]), 0x0A);
  EXPECT_EQ(uint8_t(disconn[0][14]), 0xBC);
  const auto connects = counter->RequestsNamed("CONNECT");
  ASSERT_EQ(connects.size(), 2u);
  EXPECT_EQ(connects[1][7], '0');
}

TEST_F(NetDevice, UnreachableCounterFailsAtOnce) {
  Start("127.0.0.5");
  reachable = false;
  EXPECT_FALSE(Open());
  EXPECT_EQ(device->ErrorCode, ZT_Err_ConnectFailed);
  EXPECT_EQ(device->ErrorText, "No connection to network device 127.0.0.5: unreachable");
  EXPECT_FALSE(device->ServerActive());
  EXPECT_TRUE(counter->Requests().empty());
}

TEST_F(NetDevice, NoCallBackGivesTheFirewallMessage) {
  Start("127.0.0.5");
  counter->SetConnectBack(false);
  EXPECT_FALSE(Open());
  EXPECT_EQ(device->ErrorCode, ZT_Err_RequestFailed);
  EXPECT_EQ(device->ErrorText, "No Data connection to 127.0.0.5. Please check firewall settings");
  EXPECT_FALSE(device->ServerActive());
}

TEST_F(NetDevice, SetServerPortKeepsAPortOnceSet) {
  Start("127.0.0.5", 4000);
  device->SetServerPort(5000);
  EXPECT_EQ(device->GetServerPort(), 4000);
}

TEST_F(NetDevice, CloseRepeatsDisconnOnRepeatAnswers) {
  Start("127.0.0.11");
  ASSERT_TRUE(Open()) << last;
  counter->Script("DISCONN", {"fe1\r\n", "fe2\r\n", "ok\r\n"});
  EXPECT_TRUE(device->ClosePort());
  EXPECT_EQ(counter->CountNamed("DISCONN"), 3u);
  EXPECT_FALSE(device->ServerActive());
  EXPECT_TRUE(MissingDisconnectsList().empty());
}

TEST_F(NetDevice, ToolsModeStartsAndEndsWithItsCommands) {
  Start("127.0.0.11");
  device->ContextToolFlag = true;
  ASSERT_TRUE(Open()) << last;
  device->PeerType = ZT_PeerColdfire;
  EXPECT_TRUE(device->ClosePort());
  const auto cmds = counter->RequestsNamed("CMD");
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(cmds[0].substr(16), Bytes({2, 0x85, 0x10}));
  EXPECT_EQ(cmds[1].substr(16), Bytes({2, 0x85, 0x11}));
  // Opening again, now that the counter is known as Coldfire: clear buffer first.
  ASSERT_TRUE(Open()) << last;
  const auto again = counter->RequestsNamed("CMD");
  ASSERT_EQ(again.size(), 4u);
  EXPECT_EQ(again[2].substr(16), Bytes({1, 0x80}));
  EXPECT_EQ(again[3].substr(16), Bytes({2, 0x85, 0x10}));
  const auto requests = counter->Requests();
  EXPECT_TRUE(requests.back().starts_with("CMD"));
}

// ---- commands --------------------------------------------------------------------------------

TEST_F(NetDevice, CommandAnswers) {
  Start("127.0.0.6", 0, kShortAnswerTimes);
  ASSERT_TRUE(Open()) << last;
  struct Case {
    std::vector<std::string> answers;
    std::string command;
    bool ok;
    ZT_Result code;
    std::string text;
    size_t calls;
  };
  const std::string login = Bytes({0x85, 0x12, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88});
  const std::vector<Case> cases = {
      {{"ok\r\n"}, Bytes({0x01, 0x02}), true, ZT_No_Err, "", 1},
      {{"bu\r\n", "fe\r\n", "ok\r\n"}, Bytes({0x01}), true, ZT_No_Err, "", 3},
      {{"bu\r\n", "bu\r\n", "bu\r\n", "bu\r\n"},
       Bytes({0x01}),
       false,
       ZT_Err_RepeatRequest,
       "Command execution denied (busy), please repeat CMD",
       4},
      {{"no\r\n"}, Bytes({0x01}), false, ZT_Err_RequestDenied, "failed: no", 1},
      {{"no\r\n"}, login, false, ZT_Err_RequestDenied, "Login failed: invalid password", 1},
      {{fake::kNoAnswer}, Bytes({0x01}), false, ZT_Err_RequestTimeout, "timed out -> PingNeeded", 1},
      {{fake::kCloseAnswer},
       Bytes({0x01}),
       false,
       ZT_Err_RequestFailed,
       "Command (01) failed: TCP connection closed",
       1},
      {{}, std::string(256, 'x'), false, ZT_Err_BadFormat, "CMD too long (256)", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const size_t before = counter->CountNamed("CMD");
    counter->Script("CMD", c.answers);
    EXPECT_EQ(device->DeviceWrite(c.command), c.ok);
    EXPECT_EQ(device->ErrorCode, c.code);
    EXPECT_NE(device->ErrorText.find(c.text), std::string::npos) << device->ErrorText;
    EXPECT_EQ(counter->CountNamed("CMD") - before, c.calls);
    device->ClearLastError();
  }
  const auto cmds = counter->RequestsNamed("CMD");
  EXPECT_EQ(cmds[0], "CMD.... " + AddressPart() + " " + Bytes({2, 1, 2}));
  // After a time-out the next command pings first.
  counter->Script("CMD", {fake::kNoAnswer});
  EXPECT_FALSE(device->DeviceWrite(Bytes({0x01})));
  reachable = false;
  EXPECT_FALSE(device->DeviceWrite(Bytes({0x01})));
  EXPECT_EQ(device->ErrorCode, ZT_Err_ConnectFailed);
  reachable = true;
}

TEST_F(NetDevice, StreamRestartCommandIgnoresDataUntilBufferCleared) {
  Start("127.0.0.6");
  ASSERT_TRUE(Open()) << last;
  device->ReceiveBuffer->WriteAnsiStringAll("old");
  EXPECT_TRUE(device->DeviceWrite(Bytes({0x82})));
  EXPECT_TRUE(device->IgnoreDataUntilStreamInterrupted.load());
  EXPECT_EQ(device->ReceiveBuffer->Count(), 0u);
  // Refused four times: the flag gets its old value back.
  device->IgnoreDataUntilStreamInterrupted = false;
  counter->Script("CMD", {"bu\r\n", "bu\r\n", "bu\r\n", "bu\r\n"});
  EXPECT_FALSE(device->DeviceWrite(Bytes({0x82})));
  EXPECT_FALSE(device->IgnoreDataUntilStreamInterrupted.load());
  // Data are dropped while the flag is set; a block with the buffer-cleared flag ends it.
  device->IgnoreDataUntilStreamInterrupted = true;
  device->ProcessReceived(Block(0x10, "AAAA") + Block(0x20, "BBBB", CdcFlagBufferCleared));
  EXPECT_EQ(Drain(*device), "BBBB");
}

TEST_F(NetDevice, ConnectFailureTextMasksTheLoginToken) {
  Start("127.0.0.6");
  ASSERT_TRUE(Open()) << last;
  counter.reset();  // the command port is gone
  EXPECT_FALSE(device->DeviceWrite(Bytes({0x85, 0x12, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99})));
  EXPECT_EQ(device->ErrorCode, ZT_Err_ConnectFailed);
  EXPECT_EQ(device->ErrorText.find("11223344"), std::string::npos) << device->ErrorText;
  EXPECT_NE(device->ErrorText.find("Command (8512"), std::string::npos) << device->ErrorText;
}

// ---- data reception ----------------------------------------------------------------------------

TEST_F(NetDevice, ColdfireBlocksSplitAnywhereAreDeliveredOnce) {
  Start("127.0.0.7");
  const std::string stream = Block(0x100, "first") + Block(0x105, "second") + Block(0x10B, "third!");
  // Every two-way cut, and three-way cuts in steps.
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    for (size_t cut2 = cut; cut2 <= stream.size(); cut2 += (cut % 11 == 0 ? 13 : stream.size() + 1)) {
      SCOPED_TRACE(cut);
      device = CreateNetworkDevice(0, 1, nullptr, false, "127.0.0.7", "", 0, false);
      device->ProcessReceived(stream.substr(0, cut));
      device->ProcessReceived(stream.substr(cut, cut2 - cut));
      device->ProcessReceived(stream.substr(cut2));
      ASSERT_EQ(Drain(*device), "firstsecondthird!");
      EXPECT_EQ(device->ErrorFlags() & 1, 0);
      EXPECT_EQ(device->DetectedPeer(), ZT_PeerColdfire);
    }
  }
}

TEST_F(NetDevice, ColdfireRepeatedBlockChannelSelectionAndLostSync) {
  Start("127.0.0.7");
  device->ProcessReceived(Block(0x100, "data") + Block(0x100, "data"));
  EXPECT_EQ(Drain(*device), "data");
  EXPECT_EQ(device->ErrorFlags() & 1, 1);
  device->ProcessReceived(Block(0x104, "more"));
  EXPECT_EQ(device->ErrorFlags(), 0);
  Drain(*device);
  // Channel selection $123456 puts the 7021 report in front of the payload.
  device->ProcessReceived(Block(0x108, "x", CdcFlagChannelSelection | (0x123456u << 8)));
  EXPECT_EQ(Drain(*device), EncodeReportFrame(Bytes({0x70, 0x21, 0x12, 0x34, 0x56})) + "x");
  // A broken header: the good block behind it is kept and the loss reported.
  std::string broken = Block(0x109, "lost");
  broken[4] = char(0x7F);  // block length far too large
  device->ProcessReceived(broken + Block(0x10D, "kept"));
  const std::string out = Drain(*device);
  EXPECT_NE(out.find(std::string("\x7F\x21", 2) + kNetFramesLostText), std::string::npos);
  EXPECT_EQ(out.substr(out.size() - 4), "kept");
  EXPECT_EQ(device->LostSyncCount(), 1u);
}

TEST_F(NetDevice, ContinuityAfterReconnect) {
  struct Case {
    uint32_t readPos;
    uint32_t flags;
    std::string delivered;
    ZT_Result code;
  };
  const std::vector<Case> cases = {
      {0x104, 0, "next", ZT_No_Err},                              // fits: last + byte count
      {0x100, 0, "", ZT_No_Err},                                  // repeats the last block
      {0x200, 0, "next", ZT_Err_Reconnected},                     // data lost
      {0x200, CdcFlagBufferCleared, "next", ZT_Err_Reconnected},  // lost, counter cleared its buffer
  };
  Start("127.0.0.7");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.readPos);
    device = CreateNetworkDevice(0, 1, nullptr, false, "127.0.0.7", "", 0, false);
    device->ProcessReceived(Block(0x100, "abcd"));
    EXPECT_EQ(Drain(*device), "abcd");
    device->SetReconnected(true);
    device->ProcessReceived(Block(c.readPos, "next", c.flags));
    EXPECT_EQ(device->TakeReceiveBufferCleared(), c.code == ZT_Err_Reconnected);
    EXPECT_EQ(Drain(*device), c.delivered);
    EXPECT_EQ(ErrorAfterSync(), c.code);
    EXPECT_EQ(device->LastReadPosition(), c.readPos == 0x100 ? 0x100u : c.readPos);
  }
}

TEST_F(NetDevice, EspFramesSplitAnywhereWithGarbageInFront) {
  Start("127.0.0.8");
  const std::string f1 = Frame(0x09, 1000, std::string(24, '\x01'));
  const std::string f2 = Frame(kFrameCounter, 0, std::string());
  const std::string f3 = Frame(kFrameToolsText, 0, Bytes({2, 'O', 'K', 0, 0, 0, 0, 0}));
  const std::string stream = std::string(10, '\x55') + f1 + f2 + f3 + f1;
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    device = CreateNetworkDevice(0, 1, nullptr, false, "127.0.0.8", "", 0, false);
    device->ProcessReceived(stream.substr(0, cut));
    device->ProcessReceived(stream.substr(cut));
    ASSERT_EQ(Drain(*device), f1 + f2 + f1);
    EXPECT_EQ(device->ToolsRead(2), "OK");
    EXPECT_EQ(device->DetectedPeer(), ZT_PeerESP);
    EXPECT_TRUE(device->ReceiveBuffer->NoEOL());
  }
}

TEST_F(NetDevice, EspBadCheckSumAndLostSyncAreDroppedAndReported) {
  Start("127.0.0.8");
  const std::string good = Frame(0x09, 1000, std::string(8, '\x01'));
  const std::string bad = Frame(0x09, 2000, std::string(8, '\x02'), true);
  // A magic with 30 values: no frame.
  const std::string tooMany = Frame(0x09, 3000, std::string(8, '\x03'), false, 30);
  device->ProcessReceived(good + bad + good + tooMany + good);
  const std::string out = Drain(*device);
  EXPECT_EQ(device->BadCheckSumFrames(), 1u);
  EXPECT_EQ(device->LostSyncCount(), 1u);
  // good, lost report, good, lost report, good: nothing of the bad frames.
  size_t lostReports = 0;
  for (size_t p = out.find(kNetFramesLostText); p != std::string::npos; p = out.find(kNetFramesLostText, p + 1))
    ++lostReports;
  EXPECT_EQ(lostReports, 2u);
  EXPECT_EQ(out.find(std::string(8, '\x02')), std::string::npos);
  EXPECT_EQ(out.substr(0, good.size()), good);
  EXPECT_EQ(out.substr(out.size() - good.size()), good);
  // The lost report is itself a good message frame 7F21.
  TTransmitReport f;
  ASSERT_TRUE(ReadFrameFromString(f, out.substr(good.size()), false));
  EXPECT_TRUE(CheckFrameSum(f).empty());
  EXPECT_EQ(FrameToReportString(f), std::string("\x7F\x21", 2) + kNetFramesLostText);
}

size_t CountLostReports(const std::string& out) {
  size_t reports = 0;
  for (size_t p = out.find(kNetFramesLostText); p != std::string::npos; p = out.find(kNetFramesLostText, p + 1))
    ++reports;
  return reports;
}

TEST_F(NetDevice, EspGarbageBetweenWholeFramesIsOnlyLoggedACutFrameIsALoss) {
  Start("127.0.0.8");
  const std::string a = Frame(0x09, 1000, std::string(8, '\x01'));
  const std::string b = Frame(0x09, 1001, std::string(16, '\x02'));
  const std::string c = Frame(0x09, 1002, std::string(8, '\x03'));
  struct Case {
    std::string stream;
    std::string delivered;
    uint64_t syncs;
    size_t reports;
  } cases[] = {
      {std::string(7, '\x55') + a + b, a + b, 0, 0},                       // in front
      {a + std::string(7, '\x55') + b, a + b, 1, 0},                       // between whole frames
      {a + "QM" + std::string(30, '\x55') + b, a + b, 1, 0},               // a run with a magic's start
      {a + std::string(5, '\x55') + b + "xyzw" + c, a + b + c, 2, 0},      // two runs
      {a + b.substr(0, 20) + c, a + c, 0, 1},                              // a cut frame, the next kept
      {a + b.substr(0, 20) + std::string(3, '\x55') + c + a, a + c + a, 0, 1},  // cut frame and garbage: one loss
      {a + b.substr(0, 10) + c, a + c, 0, 1},                              // cut inside the header
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(StringToHex(k.stream.substr(0, 60)));
    device = CreateNetworkDevice(0, 1, nullptr, false, "127.0.0.8", "", 0, false);
    device->ProcessReceived(k.stream);
    const std::string out = Drain(*device);
    EXPECT_EQ(device->LostSyncCount(), k.syncs);
    EXPECT_EQ(CountLostReports(out), k.reports);
    if (k.reports == 0) {
      EXPECT_EQ(out, k.delivered);
    } else {
      // The loss report stands where the frame is missing.
      EXPECT_EQ(out.substr(0, a.size()), a);
      EXPECT_EQ(out.substr(out.size() - (k.delivered.size() - a.size())), k.delivered.substr(a.size()));
    }
  }
}

// Whole frames, each followed by a run of garbage (3 to 13 bytes).
std::vector<std::string> GarbageBurstSends(std::string& frames, int count = 90) {
  std::vector<std::string> sends;
  for (int i = 0; i < count; ++i) {
    const std::string f = Frame(0x09, uint16_t(2000 + i), std::string(8, char(i)));
    frames += f;
    sends.push_back(f + std::string(size_t(3 + i % 11), '\x55'));
  }
  return sends;
}

// A frame cut short (30 of its 40 bytes), then two whole frames.
std::string CutFrameThenTwo(const std::string& next) {
  return Frame(0x09, 2999, std::string(24, '\x06')).substr(0, 30) + next + next;
}

// The byte stream cut into reads at every offset (and one byte at a time):
// what is delivered does not depend on where the reads end.
TEST_F(NetDevice, EspStreamCutIntoReadsAnywhereDeliversTheSame) {
  // Every run length of garbage twice.
  std::string frames;
  std::string bursts;
  for (const std::string& s : GarbageBurstSends(frames, 22)) bursts += s;
  const std::string next = Frame(0x09, 3000, std::string(8, '\x07'));
  const std::string cut = CutFrameThenTwo(next);
  const std::string lost = EspFramesLostFrame(kNetFramesLostText);
  const auto deliver = [&](const std::vector<std::string>& reads) {
    for (const std::string& r : reads) device->ProcessReceived(r);
    return Drain(*device);
  };
  const auto fresh = [&] { device = CreateNetworkDevice(0, 1, nullptr, false, "127.0.0.8", "", 0, false); };
  // The first reads of a new connection, which find out the peer.
  for (size_t k = 0; k <= 2 * FrameHeaderSize; ++k) {
    SCOPED_TRACE(fmt::format("first bursts cut at {}", k));
    fresh();
    ASSERT_EQ(deliver({bursts.substr(0, k), bursts.substr(k)}), frames);
  }
  // The same connection on and on: each stream ends with garbage or a whole frame.
  fresh();
  for (size_t k = 0; k <= bursts.size(); ++k) {
    SCOPED_TRACE(fmt::format("bursts cut at {}", k));
    ASSERT_EQ(deliver({bursts.substr(0, k), bursts.substr(k)}), frames);
  }
  for (size_t k = 0; k <= cut.size(); ++k) {
    for (size_t m = k; m <= cut.size(); ++m) {
      SCOPED_TRACE(fmt::format("cut frame stream cut at {} and {}", k, m));
      ASSERT_EQ(deliver({cut.substr(0, k), cut.substr(k, m - k), cut.substr(m)}), lost + next + next);
    }
  }
  std::vector<std::string> bytes;
  for (char c : bursts + cut) bytes.emplace_back(1, c);
  EXPECT_EQ(deliver(bytes), frames + lost + next + next);
  EXPECT_EQ(device->RemainingDataCopy(), "");
}

TEST_F(NetDevice, EspGarbageBurstsOnTheDataConnectionLoseNothing) {
  Start("127.0.0.40");
  ASSERT_TRUE(Open()) << last;
  std::string expected;
  for (const std::string& s : GarbageBurstSends(expected)) counter->SendData(s);
  std::string out;
  ASSERT_TRUE(WaitUntil([&] {
    out += Drain(*device);
    return out.size() >= expected.size();
  }));
  EXPECT_EQ(out, expected);
  EXPECT_EQ(CountLostReports(out), 0u);
  // A frame cut short on the wire: one loss, the frames after it kept. The
  // loss may be reported before the frames behind it have arrived.
  const std::string next = Frame(0x09, 3000, std::string(8, '\x07'));
  const std::string lost = EspFramesLostFrame(kNetFramesLostText);
  counter->SendData(CutFrameThenTwo(next));
  out.clear();
  ASSERT_TRUE(WaitUntil([&] {
    out += Drain(*device);
    return out.size() >= lost.size() + 2 * next.size();
  }));
  EXPECT_EQ(CountLostReports(out), 1u);
  EXPECT_EQ(out, lost + next + next);
}

TEST_F(NetDevice, DataConnectionCarriesBlocksAndStrangersAreRefused) {
  Start("127.0.0.9");
  ASSERT_TRUE(Open()) << last;
  const std::string stream = Block(0x100, "hello") + Block(0x105, "world");
  // Cut at odd points on the wire.
  counter->SendData(stream.substr(0, 7));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  counter->SendData(stream.substr(7, 33));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  counter->SendData(stream.substr(40));
  ASSERT_TRUE(WaitUntil([&] { return device->ReceiveBuffer->Count() == 10; }));
  EXPECT_EQ(device->DeviceRead(10), "helloworld");
  EXPECT_EQ(device->GetCFUserID(), 1);

  // A stranger from another address is closed at once and changes nothing.
  const int fd = fake::ConnectFrom("127.0.0.1", device->GetServerIP(), device->GetServerPort());
  ASSERT_GE(fd, 0);
  char c = 0;
  EXPECT_EQ(::recv(fd, &c, 1, 0), 0);
  ::close(fd);
  EXPECT_TRUE(WaitUntil([&] { return device->RefusedConnections() == 1; }));
  EXPECT_TRUE(device->DataConnected());
  ASSERT_TRUE(SendWhenConnected(Block(0x10A, "still")));
  ASSERT_TRUE(WaitUntil([&] { return device->ReceiveBuffer->Count() == 5; }));
  EXPECT_EQ(device->DeviceRead(5), "still");
}

TEST_F(NetDevice, CounterEndingTheDataConnectionClosesTheDevice) {
  Start("127.0.0.10");
  ASSERT_TRUE(Open()) << last;
  ASSERT_TRUE(SendWhenConnected(Block(0x100, "x", 0, 2)));
  ASSERT_TRUE(WaitUntil([&] { return device->ReceiveBuffer->Count() == 1; }));
  device->DeviceRead(1);
  counter->CloseData();
  ASSERT_TRUE(counter->WaitRequests("DISCONN", 1));
  EXPECT_EQ(counter->RequestsNamed("DISCONN")[0][7], '1');  // user 2
  ASSERT_TRUE(WaitUntil([&] { return ErrorAfterSync() == ZT_Err_Disconnected; }));
  EXPECT_FALSE(device->IsOpen);
  EXPECT_FALSE(device->ServerActive());
  EXPECT_EQ(MissingDisconnectsList(),
            std::vector<std::string>{fmt::format("UserID=2Port={:04X}", device->GetServerPort())});
  // Closed, but still to be read until it is opened again.
  EXPECT_TRUE(device->ClosedByCounter());
  ASSERT_TRUE(Open()) << last;
  EXPECT_FALSE(device->ClosedByCounter());
}

TEST_F(NetDevice, CloseWithoutReachLeavesTheServerForTheNextOpen) {
  Start("127.0.0.11");
  ASSERT_TRUE(Open()) << last;
  reachable = false;
  EXPECT_FALSE(device->ClosePort());
  EXPECT_FALSE(device->IsOpen);
  EXPECT_EQ(counter->CountNamed("DISCONN"), 0u);
  EXPECT_EQ(MissingDisconnectsList().size(), 1u);
  EXPECT_TRUE(device->ServerActive());
  reachable = true;
  ASSERT_TRUE(Open()) << last;
  EXPECT_EQ(counter->CountNamed("CONNECT"), 2u);
}

// ---- recovery -------------------------------------------------------------------------------------

class NetRecovery : public NetDevice {
 protected:
  void OpenWithData(const std::string& ip, TAnswerTimes times = {}) {
    UseClock();
    Start(ip, 0, times);
    ASSERT_TRUE(Open()) << last;
    ASSERT_TRUE(SendWhenConnected(Block(0x100, "abcd")));
    ASSERT_TRUE(WaitUntil([&] { return device->ReceiveBuffer->Count() == 4; }));
    EXPECT_EQ(device->DeviceRead(4), "abcd");
    device->SetReceivedSec(12);
  }
  // One read after more than the receive time-out.
  std::string SilentRead() {
    clock += kNetReceiveTimeoutMs + 1;
    return device->DeviceRead(255);
  }
  bool WaitTry() {
    return WaitUntil([&] { return device->TryState() == 2; });
  }
  // A re-open or reconnect runs on the device's recovery thread.
  bool WaitRecovery() {
    return WaitUntil([&] { return !device->Busy(); });
  }
};

TEST_F(NetRecovery, SilenceAsksTryBabyThenReopensOnASecondOk) {
  OpenWithData("127.0.0.12");
  EXPECT_EQ(SilentRead(), "");
  EXPECT_EQ(device->ErrorCode, ZT_Err_DataTransferInterrupted);
  EXPECT_EQ(device->ErrorText, "Network device: Data transfer interrupted. Please wait...");
  ASSERT_TRUE(WaitTry());
  const auto tries = counter->RequestsNamed("TRYBABY");
  ASSERT_EQ(tries.size(), 1u);
  EXPECT_EQ(tries[0], "TRYBABY0" + AddressPart() + "\r\n");
  // "ok": the registration stands.
  SilentRead();
  EXPECT_EQ(device->ErrorCode, ZT_No_Err);
  EXPECT_EQ(device->ErrorFlags() & 0x04, 0x04);
  // Still silent: a second TRYBABY, and its "ok" closes and reopens.
  SilentRead();
  ASSERT_TRUE(WaitTry());
  SilentRead();
  ASSERT_TRUE(WaitRecovery());
  EXPECT_EQ(counter->CountNamed("DISCONN"), 1u);
  ASSERT_EQ(counter->CountNamed("CONNECT"), 2u);
  EXPECT_EQ(counter->RequestsNamed("CONNECT")[1][7], '0');  // the same user slot again
  EXPECT_TRUE(device->IsOpen);
  EXPECT_TRUE(WaitUntil([&] { return counter->DataConnections() == 2; }));
  // The first block afterwards continues the stream.
  ASSERT_TRUE(SendWhenConnected(Block(0x104, "efgh")));
  ASSERT_TRUE(WaitUntil([&] { return device->ReceiveBuffer->Count() == 4; }));
  EXPECT_EQ(device->DeviceRead(4), "efgh");
  EXPECT_EQ(ErrorAfterSync(), ZT_No_Err);
}

TEST_F(NetRecovery, TryBabyTimeoutsAreCounted) {
  OpenWithData("127.0.0.13", kShortAnswerTimes);
  counter->Script("TRYBABY", {fake::kNoAnswer, fake::kNoAnswer, fake::kNoAnswer, fake::kNoAnswer});
  for (int i = 1; i <= 4; ++i) {
    SilentRead();
    ASSERT_TRUE(WaitTry());
    SilentRead();
    EXPECT_EQ(device->ErrorCode, ZT_Err_RequestTimeout);
    EXPECT_EQ(device->ErrorText, fmt::format("Network device: Data transfer interrupted ({}). {}", i,
                                             i > 3 ? "Please check device and network." : "Please wait..."));
  }
  // Data again: the next read clears the interruption.
  ASSERT_TRUE(SendWhenConnected(Block(0x104, "data")));
  ASSERT_TRUE(WaitUntil([&] { return device->ReceiveBuffer->Count() == 4; }));
  EXPECT_EQ(device->DeviceRead(4), "data");
  EXPECT_EQ(device->ErrorCode, ZT_No_Err);
  EXPECT_EQ(device->GetInterruptCount(), 0u);
}

TEST_F(NetRecovery, UnknownTryBabyAnswerReopens) {
  OpenWithData("127.0.0.14");
  counter->Script("TRYBABY", {"what\r\n"});
  SilentRead();
  ASSERT_TRUE(WaitTry());
  SilentRead();
  ASSERT_TRUE(WaitRecovery());
  EXPECT_EQ(counter->CountNamed("CONNECT"), 2u);
  EXPECT_TRUE(device->IsOpen);
}

TEST_F(NetRecovery, ReadsAnswerAtOnceWhileAFullReopenRunsOnItsOwnThread) {
  OpenWithData("127.0.0.18");
  counter->Script("TRYBABY", {"what\r\n"});
  // Every re-open attempt is asked to be repeated: four attempts of four
  // CONNECTs each, every one after a ping. The TRYBABY's ping goes through,
  // the re-open's first one is held.
  counter->Script("CONNECT", std::vector<std::string>(16, "ta\r\n"));
  holdPingsFrom = 2;
  SilentRead();
  ASSERT_TRUE(WaitTry());
  SilentRead();
  ASSERT_TRUE(device->Busy()) << "the re-open runs on the recovery thread";
  ASSERT_TRUE(pings.AwaitWaiting(1));
  // Reads while the re-open stays in its ping. A read that waited for the
  // re-open would be let go only by the cap of this helper.
  std::atomic<bool> readsDone{false};
  std::thread letGo([&] {
    WaitUntil([&] { return readsDone.load(); });
    pings.Open();
  });
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(device->DeviceRead(255), "");
    EXPECT_EQ(device->PeekAnsi(16), "");
  }
  EXPECT_EQ(pings.Waiting(), 1) << "a read waited for the recovery";
  readsDone = true;
  letGo.join();
  ASSERT_TRUE(WaitRecovery());
  EXPECT_EQ(counter->CountNamed("CONNECT"), 17u) << "four failed re-open attempts";
  EXPECT_FALSE(device->IsOpen);
  // The failure reaches the reader after the recovery.
  EXPECT_EQ(ErrorAfterSync(), ZT_Err_RepeatRequest);
}

TEST_F(NetRecovery, NoTimestampEverIsAHardwareFault) {
  OpenWithData("127.0.0.15");
  device->SetReceivedSec(0);
  SilentRead();
  EXPECT_EQ(device->ErrorCode, ZT_HardwareFault);
  EXPECT_EQ(counter->CountNamed("TRYBABY"), 0u);
}

TEST_F(NetRecovery, ToolsModeDoesNotRecover) {
  OpenWithData("127.0.0.15");
  device->ContextToolFlag = true;
  SilentRead();
  EXPECT_EQ(device->ErrorCode, ZT_No_Err);
  EXPECT_EQ(device->TryState(), 0);
  device->ContextToolFlag = false;
}

TEST_F(NetRecovery, DailyReconnect) {
  OpenWithData("127.0.0.16");
  ASSERT_TRUE(SendWhenConnected(Block(0x104, "day1")));
  ASSERT_TRUE(WaitUntil([&] { return device->ReceiveBuffer->Count() == 4; }));
  clock += kNetReconnectPeriodMs + 1;
  EXPECT_EQ(device->DeviceRead(4), "day1");
  ASSERT_TRUE(WaitRecovery());
  EXPECT_EQ(counter->CountNamed("DISCONN"), 1u);
  EXPECT_EQ(counter->CountNamed("CONNECT"), 2u);
  EXPECT_TRUE(device->IsOpen);
  EXPECT_TRUE(device->ReconnectRequested.load());
  // The next block is checked against the last read position.
  ASSERT_TRUE(WaitUntil([&] { return counter->DataConnections() == 2; }));
  ASSERT_TRUE(SendWhenConnected(Block(0x108, "day2")));
  ASSERT_TRUE(WaitUntil([&] { return device->ReceiveBuffer->Count() == 4; }));
  EXPECT_FALSE(device->ReconnectRequested.load());
  EXPECT_EQ(device->DeviceRead(4), "day2");
  EXPECT_EQ(ErrorAfterSync(), ZT_No_Err);
  // Not again before another day.
  clock += 1000;
  device->DeviceRead(255);
  EXPECT_EQ(counter->CountNamed("CONNECT"), 2u);
}

TEST_F(NetRecovery, CloseDuringTryBabyDoesNotWaitForItsAnswer) {
  OpenWithData("127.0.0.17");
  counter->Script("TRYBABY", {fake::kNoAnswer});
  SilentRead();
  ASSERT_TRUE(counter->WaitRequests("TRYBABY", 1));
  const auto start = std::chrono::steady_clock::now();
  device.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

}  // namespace
}  // namespace qmx
