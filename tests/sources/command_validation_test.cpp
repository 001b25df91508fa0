// The command check by model, firmware and connection kind, and what the
// source item does with refused and accepted commands.
#include <gtest/gtest.h>

#include "base/circular_buffer.h"
#include "base/utils.h"
#include "sources/command_validation.h"
#include "sources/scripted_device.h"
#include "sources/source_item.h"

namespace qmx {
namespace {

constexpr uint16_t kPlain = 0x0000;  // neither QMR nor option S
// The feature words decide which model-specific codes pass in the table below: $08 is accepted
// with kQMR and unknown with kOptS, while $11 is accepted with kOptS and unknown with kPlain.
constexpr uint16_t kQMR = 0x2001;
constexpr uint16_t kOptS = 0x0004;

// Taking int lets the tables write bytes above 0x7F, such as 0x85, without a cast; a braced list
// of signed char would reject them as narrowing.
std::string Cmd(std::initializer_list<int> bytes) { return Bytes(bytes); }

// $85 sub-code with a 4-byte address and extra bytes up to a total length.
std::string Addressed(int sub, uint32_t address, size_t total, int last = 0) {
  // Two code bytes plus the address make six bytes, and the rest up to total is filled with last.
  // Addressed(0x40, 0x100, 7, 0x81) gives 85 40 00 00 01 00 81, so with a total of 7 last is
  // exactly byte 7. A total of 6 adds nothing.
  std::string c = Cmd({0x85, sub}) + LongToBytesBE(address);
  while (c.size() < total) c.push_back(char(last));
  return c;
}

// One row of the table. The first four input fields after the name go into ValidateCommand; reason
// is compared for refused rows only, so accepted rows leave it empty.
struct ValidationCase {
  const char* what;
  std::string command;
  uint16_t feature;
  int32_t firmware;
  TZT_DeviceType type;
  bool accepted;
  std::string reason;  // for refusals
};

TEST(ValidateCommand, TableByModelFirmwareAndConnection) {
  // The unknown text belongs to a first byte that the given model does not have; the invalid text
  // belongs to a known code with a wrong length, parameter, address or $85 sub-code. So $60 is
  // unknown, but $85 $99 is invalid.
  const std::string unknown = "Ignore unknown command";
  const std::string invalid = "Ignore invalid command";
  // Limits are tested from both sides: address 0x0007FFFF passes for $85 $20 and 0x00080000 does
  // not, firmware 73 passes for $85 $44 and 72 does not. Firmware 0 means unknown and is not held
  // against a command, which is why rows about other rules can use it. The length of $10 depends
  // on the model: four bytes with option S, one byte with QMR. A recorded file takes the four-byte
  // form even with the plain feature word.
  const ValidationCase cases[] = {
      {"version query", Cmd({0x01}), kPlain, 0, ZT_CDC, true, ""},
      {"version with bit 7", Cmd({0x81}), kPlain, 0, ZT_CDC, true, ""},
      {"version too long", Cmd({0x01, 0x00}), kPlain, 0, ZT_CDC, false, invalid},
      {"gate 1 ms", Cmd({0x20}), kPlain, 0, ZT_CDC, true, ""},
      {"gate 20 s", Cmd({0x2D}), kPlain, 0, ZT_CDC, true, ""},
      {"gate index 14", Cmd({0x2E}), kPlain, 0, ZT_CDC, false, unknown},
      {"channels", Cmd({0x3B}), kPlain, 0, ZT_CDC, true, ""},
      {"mode 5", Cmd({0x45}), kPlain, 0, ZT_CDC, true, ""},
      {"mode 6", Cmd({0x46}), kPlain, 0, ZT_CDC, false, unknown},
      {"scrambler", Cmd({0x5F}), kPlain, 0, ZT_CDC, true, ""},
      {"$4A", Cmd({0x4A}), kPlain, 0, ZT_CDC, false, unknown},
      {"$60", Cmd({0x60}), kQMR, 0, ZT_CDC, false, unknown},
      {"block 1", Cmd({0x03, 0x01}), kPlain, 0, ZT_CDC, true, ""},
      {"block 4", Cmd({0x03, 0x04}), kPlain, 0, ZT_CDC, true, ""},
      {"block 5", Cmd({0x03, 0x05}), kPlain, 0, ZT_CDC, false, invalid},
      {"block 0", Cmd({0x03, 0x00}), kPlain, 0, ZT_CDC, false, invalid},
      {"12 channels", Cmd({0x3F, 12}), kPlain, 0, ZT_CDC, true, ""},
      {"23 channels", Cmd({0x3F, 23}), kPlain, 0, ZT_CDC, true, ""},
      {"24 channels long form", Cmd({0x3F, 24}), kPlain, 0, ZT_CDC, false, invalid},
      {"11 channels long form", Cmd({0x3F, 11}), kPlain, 0, ZT_CDC, false, invalid},
      {"QMR code on QMR", Cmd({0x08}), kQMR, 0, ZT_CDC, true, ""},
      {"QMR code elsewhere", Cmd({0x08}), kOptS, 0, ZT_CDC, false, unknown},
      {"QMR code too long", Cmd({0x0B, 1}), kQMR, 0, ZT_CDC, false, invalid},
      {"$47 on QMR", Cmd({0x47}), kQMR, 0, ZT_CDC, true, ""},
      {"$47 elsewhere", Cmd({0x47}), kPlain, 0, ZT_CDC, false, unknown},
      {"$11 option S", Cmd({0x11}), kOptS, 0, ZT_CDC, true, ""},
      {"$14 QMR", Cmd({0x94}), kQMR, 0, ZT_CDC, true, ""},
      {"$11 plain", Cmd({0x11}), kPlain, 0, ZT_CDC, false, unknown},
      {"$10 option S 4 bytes", Cmd({0x10, 1, 2, 3}), kOptS, 0, ZT_CDC, true, ""},
      {"$10 option S 1 byte", Cmd({0x10}), kOptS, 0, ZT_CDC, false, invalid},
      {"$10 QMR 1 byte", Cmd({0x10}), kQMR, 0, ZT_CDC, true, ""},
      {"$10 QMR 4 bytes", Cmd({0x10, 1, 2, 3}), kQMR, 0, ZT_CDC, false, invalid},
      {"$10 plain 4 bytes", Cmd({0x10, 1, 2, 3}), kPlain, 0, ZT_CDC, false, unknown},
      {"$10 recorded binary file", Cmd({0x10, 1, 2, 3}), kPlain, 0, ZT_BinFile, true, ""},
      {"$10 recorded text file", Cmd({0x10, 1, 2, 3}), kPlain, 0, ZT_TxtFile, true, ""},
      // extended commands
      {"$85 alone", Cmd({0x85}), kPlain, 0, ZT_CDC, false, invalid},
      {"$85 on serial", Cmd({0x85, 0x10}), kPlain, 0, ZT_Serial, false, "Serial connection: Command not supported"},
      {"$85 $10", Cmd({0x85, 0x10}), kPlain, 0, ZT_CDC, true, ""},
      {"$85 $10 too long", Cmd({0x85, 0x10, 0}), kPlain, 0, ZT_CDC, false, invalid},
      {"$85 $99 unknown sub", Cmd({0x85, 0x99}), kPlain, 0, ZT_CDC, false, invalid},
      {"$85 $20 end of flash", Addressed(0x20, 0x0007FFFF, 7), kPlain, 0, ZT_CDC, true, ""},
      {"$85 $20 past flash", Addressed(0x20, 0x00080000, 7), kPlain, 0, ZT_CDC, false, invalid},
      {"$85 $20 RAM end", Addressed(0x20, 0x2000FFFF, 7), kPlain, 0, ZT_CDC, true, ""},
      {"$85 $20 past RAM", Addressed(0x20, 0x20010000, 7), kPlain, 0, ZT_CDC, false, invalid},
      {"$85 $20 third range", Addressed(0x20, 0x3007FFFF, 7), kPlain, 0, ZT_CDC, true, ""},
      {"$85 $20 no address", Cmd({0x85, 0x20, 0, 0}), kPlain, 0, ZT_CDC, false, invalid},
      {"$85 $23 calibration", Addressed(0x23, 0x7E000, 10), kPlain, 62, ZT_CDC, true, ""},
      {"$85 $23 at $7FF", Addressed(0x23, 0x7FF, 10), kPlain, 62, ZT_CDC, true, ""},
      {"$85 $23 at $800", Addressed(0x23, 0x800, 10), kPlain, 62, ZT_CDC, false, invalid},
      {"$85 $23 old firmware", Addressed(0x23, 0x7E000, 10), kPlain, 61, ZT_CDC, false,
       "Command not supported, Firmware < 62"},
      {"$85 $40 byte 7 $80", Addressed(0x40, 0x100, 7, 0x80), kPlain, 0, ZT_CDC, true, ""},
      {"$85 $40 byte 7 $81", Addressed(0x40, 0x100, 7, 0x81), kPlain, 0, ZT_CDC, false, invalid},
      {"$85 $43", Addressed(0x43, 0x7FF, 7, 0x80), kPlain, 62, ZT_CDC, true, ""},
      {"$85 $43 byte 7 $7F", Addressed(0x43, 0x7FF, 7, 0x7F), kPlain, 62, ZT_CDC, false, invalid},
      {"$85 $44 firmware 72", Cmd({0x85, 0x44, 0x01}), kPlain, 72, ZT_CDC, false,
       "Command not supported, Firmware < 73"},
      {"$85 $44 firmware 73", Cmd({0x85, 0x44, 0x01}), kPlain, 73, ZT_CDC, true, ""},
      {"$85 $44 firmware unknown", Cmd({0x85, 0x44, 0x01}), kPlain, 0, ZT_CDC, true, ""},
      {"$85 $42 byte 3 = 1", Cmd({0x85, 0x42, 0x01}), kPlain, 45, ZT_CDC, true, ""},
      {"$85 $42 byte 3 = 2", Cmd({0x85, 0x42, 0x02}), kPlain, 45, ZT_CDC, false, invalid},
      {"$85 $48", Cmd({0x85, 0x48, 10, 0, 0, 0, 0, 0, 0, 0, 0}), kPlain, 0, ZT_CDC, true, ""},
      {"$85 $49 block 11", Cmd({0x85, 0x49, 11}), kPlain, 0, ZT_CDC, false, invalid},
      {"$85 $73 in range", Addressed(0x73, 0x30000000, 6), kPlain, 0, ZT_CDC, true, ""},
      {"$85 $73 out of range", Addressed(0x73, 0x20000000, 6), kPlain, 0, ZT_CDC, false, invalid},
      {"$85 $3E max length", Addressed(0x3E, 0, 127), kPlain, 0, ZT_CDC, true, ""},
      {"$85 $22 firmware 18", Cmd({0x85, 0x22, 0}), kPlain, 18, ZT_CDC, false, "Command not supported, Firmware < 19"},
  };
  for (const auto& c : cases) {
    // Puts the row's name into each failure message, since all rows fail at the same source lines.
    SCOPED_TRACE(c.what);
    std::string reason;
    // reason is a fresh string in each round, so a text found after a refusal comes from this call
    // and not from an earlier row.
    EXPECT_EQ(ValidateCommand(c.command, TCommandTarget{c.feature, c.firmware, c.type}, reason), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(reason, c.reason);
    }
  }
}

// A source whose scripted counter reports a feature word and firmware.
class SendCommandTest : public ::testing::Test {
 protected:
  // The port is opened before the item takes the device, because the item ignores commands for a
  // closed port with nothing waiting. The raw pointer has to be taken before the move empties d.
  void SetUp() override {
    auto d = std::make_unique<TScriptedDevice>(ZT_CDC);
    std::string e;
    d->OpenPort(e);
    device_ = d.get();
    item_.SetActualDevice(std::move(d));
  }
  TSourceItem item_{1, nullptr, false};
  // Not owned: item_ holds the device, so this pointer must not be used once the item has closed
  // or replaced its connection.
  TScriptedDevice* device_ = nullptr;
};

// SendCommand uses its argument in both directions: the command goes in, and on a refusal the same
// string comes back as the reason, a colon and the command in hex. The bytes 03 05 ask for block
// 5, one above the highest accepted block, and return as 0305.
TEST_F(SendCommandTest, RefusalReplacesTheCommandByReasonAndHex) {
  std::string cmd = Cmd({0x03, 0x05});
  EXPECT_EQ(item_.SendCommand(cmd), ZT_CmdIgnored);
  EXPECT_EQ(cmd, "Ignore invalid command: 0305");

  // 72 is one below the version that $85 $44 needs, so the version rule refuses a command whose
  // form is valid.
  device_->FirmwareVersion = 72;
  cmd = Cmd({0x85, 0x44, 0x01});
  EXPECT_EQ(item_.SendCommand(cmd), ZT_CmdIgnored);
  EXPECT_EQ(cmd, "Command not supported, Firmware < 73: 854401");
  // Neither refused command may leave an entry in the list, or the reader would still write it to
  // the counter later.
  item_.WithDevice([](TZT_BaseDevice&, TZT_ReportDevice& r) { EXPECT_TRUE(r.CmdListEmpty()); });
}

TEST_F(SendCommandTest, AcceptedCommandReachesTheReaderQueue) {
  std::string cmd = Cmd({0x81});
  EXPECT_EQ(item_.SendCommand(cmd), ZT_No_Err);
  std::string queued;
  // Peeking leaves the entry in the list. The queued byte has to be 0x81 as sent: the check
  // accepts a code with bit 7 set, but the bit must not be stripped on the way to the device.
  item_.WithDevice([&](TZT_BaseDevice&, TZT_ReportDevice& r) { EXPECT_TRUE(r.CmdListPeekFirst(queued)); });
  EXPECT_EQ(queued, Cmd({0x81}));
}

TEST_F(SendCommandTest, NoConnectionOrClosedPortIgnoresTheCommand) {
  // Both conditions count: the port is closed and the receive buffer is empty. One waiting byte is
  // enough to turn the same command from ignored into accepted further down.
  device_->IsOpen = false;  // closed and nothing waiting
  std::string cmd = Cmd({0x01});
  EXPECT_EQ(item_.SendCommand(cmd), ZT_CmdIgnored);
  EXPECT_EQ(cmd, "No connection, Command ignored: 01");

  device_->ReceiveBuffer->WriteAnsiStringAll("x");  // bytes waiting count as in use
  // The command has to be filled in again, because the refusal before it overwrote the string with
  // the answer text.
  cmd = Cmd({0x01});
  EXPECT_EQ(item_.SendCommand(cmd), ZT_No_Err);

  // After this the item has no device at all, which must give the same answer as a closed device.
  // device_ is not touched from here on.
  item_.CloseConnection();
  cmd = Cmd({0x20});
  EXPECT_EQ(item_.SendCommand(cmd), ZT_CmdIgnored);
  EXPECT_EQ(cmd, "No connection, Command ignored: 20");
}

}  // namespace
}  // namespace qmx
