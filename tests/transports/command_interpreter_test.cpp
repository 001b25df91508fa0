/*
 * Feeds raw command strings to a fresh TZT_CommandInterpreter and checks what each leaves behind:
 * acceptance, error code and text, the one request flag raised and the value stored with it. A
 * table of commands drives the main test. Its helpers build the byte strings, drain the flags
 * through the Take methods and map a request to the field holding its value. Draining changes the
 * interpreter, so the order of the checks matters. Two further tests cover state kept across
 * several commands and the full list of gate times.
 */
#include "transports/command_interpreter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/utils.h"

namespace qmx {
namespace {

// One value per Take method of the interpreter; None also stands for commands that are accepted
// but raise no flag, such as 0x00 or 0x80.
enum class Req { None, ChannelCount, R7901, R7902, Rate, Mode, Unsupported, Resync, Scrambler, Version, Memory };

// Takes ints so that bytes above 0x7F can be listed without a narrowing error; zero bytes are
// kept, as the string carries its own length.
std::string Bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s += char(uint8_t(b));
  return s;
}

// The step of 3 makes all 128 bytes differ (modulo 256), so a shifted or swapped byte shows up in
// the comparison. Index 85 gives 256, stored as 0, so the block also holds a zero byte.
std::string MemoryData() {
  std::string d;
  for (int i = 0; i < 128; ++i) d += char(uint8_t(i * 3 + 1));
  return d;
}

// Two command bytes, the address with its high byte first, then the data: 6 + 128 = 134 bytes by
// default. Address 0x7E100 becomes 00 07 E1 00.
std::string MemoryWrite(uint32_t address, size_t dataLength = 128) {
  std::string s = Bytes({0x85, 0x23, int(address >> 24), int((address >> 16) & 0xFF), int((address >> 8) & 0xFF),
                         int(address & 0xFF)});
  // Lengths other than 128 cut the pattern or pad it with 0x55: 127 gives a command of 133 bytes,
  // 129 one of 135.
  return s + MemoryData().substr(0, std::min<size_t>(dataLength, 128)) + std::string(dataLength > 128 ? dataLength - 128 : 0, '\x55');
}

// Takes every flag; returns the one that was set (None when none), and
// fails when more than one was.
Req TakeAll(TZT_CommandInterpreter& in) {
  // No early return after a hit: each flag must be tried, both to notice a second one and to leave
  // all of them lowered for the next call.
  std::vector<Req> set;
  if (in.TakeChannelCount()) set.push_back(Req::ChannelCount);
  if (in.Take7901Request()) set.push_back(Req::R7901);
  if (in.Take7902Request()) set.push_back(Req::R7902);
  if (in.TakeRate()) set.push_back(Req::Rate);
  if (in.TakeMode()) set.push_back(Req::Mode);
  if (in.TakeUnsupported()) set.push_back(Req::Unsupported);
  if (in.TakeResync()) set.push_back(Req::Resync);
  if (in.TakeScrambler()) set.push_back(Req::Scrambler);
  if (in.TakeVersionRequest()) set.push_back(Req::Version);
  if (in.TakeMemoryWrite()) set.push_back(Req::Memory);
  EXPECT_LE(set.size(), 1u);
  return set.empty() ? Req::None : set[0];
}

struct Case {
  const char* Name;
  std::string Command;
  bool Accepted;
  std::string Error;  // refusal text (prefix for long commands)
  Req Request = Req::None;
  // -1 means the row states no value and the check is skipped; 0 is a real expectation, as for
  // mode 0.
  int Value = -1;     // channel count, mode, rate index, scrambler, block number or memory offset
  int GateMs = -1;
};

// Requests without a value give -1; their rows leave Value at -1, so the result is not compared.
int ValueOf(const TZT_CommandInterpreter& in, Req r) {
  switch (r) {
    case Req::ChannelCount: return in.ChannelCount;
    case Req::Mode: return in.Mode;
    case Req::Rate: return in.RateIndex;
    case Req::Scrambler: return in.Scrambler;
    case Req::R7902: return in.GetBlockNumber();
    case Req::Memory: return in.MemoryOffset;
    default: return -1;
  }
}

TEST(CommandInterpreterTest, CommandTable) {
  // Rows sit on both sides of each limit. The gate index is the low digit: 0xA9 is 0x29 with the
  // top bit set, thus index 9 and 1000 ms. Channel counts 12 to 23 need the two-byte form 3F nn,
  // while 24 is accepted only as 0x30. A memory address is expected back as its offset from
  // 0x7E000.
  const std::vector<Case> cases = {
      {"empty", "", false, "command missing"},
      {"version", Bytes({0x01}), true, "", Req::Version},
      {"version with buffer clear", Bytes({0x81}), true, "", Req::Version},
      {"no-op 00", Bytes({0x00}), true, "", Req::None},
      {"no-op 05", Bytes({0x05}), true, "", Req::None},
      {"85 alone", Bytes({0x85}), false, "Unknown command 85"},
      {"03 alone", Bytes({0x03}), false, "Unknown command 03"},
      {"7901", Bytes({0x02}), true, "", Req::R7901},
      {"unsupported 0A", Bytes({0x0A}), true, "", Req::Unsupported},
      {"resync", Bytes({0x0F}), true, "", Req::Resync},
      {"resync with buffer clear", Bytes({0x8F}), true, "", Req::Resync},
      {"gate 1 ms", Bytes({0x20}), true, "", Req::Rate, 0, 1},
      {"gate 50 ms", Bytes({0x25}), true, "", Req::Rate, 5, 50},
      {"gate 1 s with buffer clear", Bytes({0xA9}), true, "", Req::Rate, 9, 1000},
      {"gate 20 s", Bytes({0x2D}), true, "", Req::Rate, 13, 20000},
      {"gate index 14", Bytes({0x2E}), false, "Unknown command 2E"},
      {"gate index 15", Bytes({0x2F}), false, "Unknown command 2F"},
      {"24 channels", Bytes({0x30}), true, "", Req::ChannelCount, 24},
      {"1 channel", Bytes({0x31}), true, "", Req::ChannelCount, 1},
      {"11 channels", Bytes({0x3B}), true, "", Req::ChannelCount, 11},
      {"12 channels short form", Bytes({0x3C}), false, "Unknown command 3C"},
      {"12 channels long form", Bytes({0x3F, 0x0C}), true, "", Req::ChannelCount, 12},
      {"23 channels long form", Bytes({0x3F, 0x17}), true, "", Req::ChannelCount, 23},
      {"24 channels long form", Bytes({0x3F, 0x18}), false, "Unknown command 3F18"},
      {"11 channels long form", Bytes({0x3F, 0x0B}), false, "Unknown command 3F0B"},
      {"mode 0", Bytes({0x40}), true, "", Req::Mode, 0},
      {"mode 2", Bytes({0x42}), true, "", Req::Mode, 2},
      {"mode 6 raw data", Bytes({0x46}), true, "", Req::Mode, 6},
      {"mode 7", Bytes({0x47}), false, "Unknown command 47"},
      {"scrambler off", Bytes({0x50}), true, "", Req::Scrambler, 0},
      {"scrambler 1", Bytes({0x5E}), true, "", Req::Scrambler, 1},
      {"scrambler 2", Bytes({0x5F}), true, "", Req::Scrambler, 2},
      {"scrambler 51", Bytes({0x51}), false, "Unsupported scrambler command 51"},
      {"single 10", Bytes({0x10}), true, "", Req::None},
      {"single 60", Bytes({0x60}), true, "", Req::None},
      {"single 7F", Bytes({0x7F}), true, "", Req::None},
      {"buffer clear alone", Bytes({0x80}), true, "", Req::None},
      {"block 1", Bytes({0x03, 0x01}), true, "", Req::R7902, 1},
      {"block 4", Bytes({0x03, 0x04}), true, "", Req::R7902, 4},
      {"block 0", Bytes({0x03, 0x00}), false, "Unknown command 0300"},
      {"block 5", Bytes({0x03, 0x05}), false, "Unknown command 0305"},
      {"block with extra byte", Bytes({0x03, 0x01, 0x00}), false, "Unknown command 030100"},
      {"channel selection", Bytes({0x10, 0x00, 0x00, 0x0F}), true, "", Req::None},
      {"channel selection short", Bytes({0x10, 0x00, 0x0F}), false, "Unknown command 10000F"},
      {"memory at 7E000", MemoryWrite(0x7E000), true, "", Req::Memory, 0},
      {"memory at 7E100", MemoryWrite(0x7E100), true, "", Req::Memory, 0x100},
      {"memory at 7E200", MemoryWrite(0x7E200), true, "", Req::Memory, 0x200},
      {"memory at 7E201", MemoryWrite(0x7E201), false, "Unknown command 8523"},
      {"memory below 7E000", MemoryWrite(0x7DFFF), false, "Unknown command 8523"},
      {"memory write 133 bytes", MemoryWrite(0x7E000, 127), false, "Unknown command 8523"},
      {"memory write 135 bytes", MemoryWrite(0x7E000, 129), false, "Unknown command 8523"},
      {"flash read", Bytes({0x85, 0x40, 0x00, 0x07, 0xF0, 0x00, 0x4C}), false, "Unsupported command 85400007F0004C"},
      {"unknown two bytes", Bytes({0x99, 0x00}), false, "Unknown command 9900"},
      {"gate as two bytes", Bytes({0x25, 0x00}), false, "Unknown command 2500"},
  };
  for (const Case& c : cases) {
    // The checks below don't end the test on failure, so the trace tells which row a message
    // belongs to.
    SCOPED_TRACE(c.Name);
    // A new interpreter per row keeps flags and settings of one command from reaching the next.
    TZT_CommandInterpreter in(-1);
    EXPECT_EQ(in.CheckCommand(c.Command), c.Accepted);
    if (c.Accepted) {
      EXPECT_EQ(in.ErrorCode, ZT_No_Err);
      // This call also lowers the flag, which the second TakeAll below relies on; the values are
      // read afterwards and must outlast the take.
      EXPECT_EQ(TakeAll(in), c.Request);
      if (c.Value >= 0) {
        EXPECT_EQ(ValueOf(in, c.Request), c.Value);
      }
      if (c.GateMs >= 0) {
        EXPECT_EQ(in.GateMs, c.GateMs);
      }
      if (c.Request == Req::Memory) {
        EXPECT_EQ(in.MemoryData, MemoryData());
      }
      EXPECT_EQ(TakeAll(in), Req::None) << "a second take finds the flag lowered";
    } else {
      EXPECT_EQ(in.ErrorCode, ZT_CmdIgnored);
      // Compares only as much as the row gives, so a refused memory write needs just "Unknown
      // command 8523" and not its whole text.
      EXPECT_EQ(in.ErrorText.substr(0, c.Error.size()), c.Error);
      // Commands of up to 8 bytes must match in full, so surplus text after the expected part
      // fails too.
      if (c.Command.size() <= 8) {
        EXPECT_EQ(in.ErrorText, c.Error);
      }
      EXPECT_EQ(TakeAll(in), Req::None) << "a refusal raises no request";
    }
  }
}

TEST(CommandInterpreterTest, RefusalKeepsEarlierSettingsAndFlags) {
  TZT_CommandInterpreter in(-1);
  ASSERT_TRUE(in.CheckCommand(Bytes({0x25})));
  ASSERT_TRUE(in.CheckCommand(Bytes({0x01})));
  // Index 14 is just past the last gate time; its refusal must leave index 5 and 50 ms from the
  // first command in place.
  EXPECT_FALSE(in.CheckCommand(Bytes({0x2E})));
  EXPECT_EQ(in.RateIndex, 5);
  EXPECT_EQ(in.GateMs, 50);
  // Flags of different commands wait side by side until taken.
  EXPECT_TRUE(in.TakeRate());
  // Still raised although the rate flag was taken first: a take lowers its own flag only.
  EXPECT_TRUE(in.TakeVersionRequest());
  EXPECT_FALSE(in.TakeVersionRequest());
}

TEST(CommandInterpreterTest, GateTableMatchesTheFrameIntervals) {
  // The position in the list is the rate index, so the command byte is 0x20 plus the position: the
  // last entry, 13, is sent as 0x2D and expects 20000 ms.
  const std::vector<int32_t> expected = {1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000};
  for (size_t i = 0; i < expected.size(); ++i) {
    TZT_CommandInterpreter in(-1);
    ASSERT_TRUE(in.CheckCommand(std::string(1, char(0x20 + i))));
    EXPECT_EQ(in.GateMs, expected[i]) << i;
  }
}

}  // namespace
}  // namespace qmx
