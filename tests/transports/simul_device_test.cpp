/*
 * Drives simulated counters through their device interface and checks the bytes they leave in the
 * receive buffer. Under manual pace a test sends command bytes with DeviceWrite, runs a number of
 * cycles with StepCycles, splits the buffer into reports with Drain, then picks them out with Only
 * or measures their rhythm with PaceOf. Tests on the real clock poll with a time limit instead, as
 * reports arrive from another thread. The first cycle after opening gives just a time stamp, so a
 * measurement needs at least two cycles. The simulated memory is shared by the simulators, so its
 * expected contents are read back through ReadSimulMemory.
 */
#include "transports/simul_device.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/circular_buffer.h"
#include "base/event_thread.h"
#include "base/logger.h"
#include "base/utils.h"
#include "protocol/decoder_state.h"
#include "protocol/demo_reading.h"
#include "protocol/report_decoder.h"
#include "protocol/report_device.h"
#include "temp_dir.h"

namespace qmx {
namespace {

// Takes ints so that hex literals need no casts; a value above 255 keeps its low eight bits.
std::string Bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s += char(uint8_t(b));
  return s;
}

// No bounds check: p + 1 must lie inside the string. The uint8_t casts keep bytes from 0x80 up
// from being sign-extended into the higher bits.
uint32_t BE16(const std::string& s, size_t p) { return uint32_t(uint8_t(s[p])) << 8 | uint8_t(s[p + 1]); }
uint32_t BE32(const std::string& s, size_t p) { return BE16(s, p) << 16 | BE16(s, p + 2); }

// Values lie least significant byte first, unlike the codes and counts that BE16 and BE32 read.
// Building the bits by shifts gives the same double on a host of either byte order; p + 8 must not
// exceed the size.
double LEDouble(const std::string& s, size_t p) {
  uint64_t bits = 0;
  for (size_t i = 0; i < 8; ++i) bits |= uint64_t(uint8_t(s[p + i])) << (8 * i);
  return std::bit_cast<double>(bits);
}

// One report as it lies in the receive buffer.
struct RawReport {
  // Decided by the fourth marker byte: FB for a measurement, FC for a message.
  bool Measurement = false;
  // Filled for messages too, with their number such as 0x7015.
  uint32_t Code = 0;  // header word of a measurement
  std::string Body;   // message body, or the value bytes
  // Includes the seven bytes before the body: four of marker, two of code and one of count.
  size_t Size = 0;    // bytes in the buffer
  // Meaningful for a measurement only. A tail shorter than eight bytes is ignored, so callers
  // compare the number of values as well.
  std::vector<double> Values() const {
    std::vector<double> v;
    for (size_t p = 0; p + 8 <= Body.size(); p += 8) v.push_back(LEDouble(Body, p));
    return v;
  }
};

// Takes everything out of the receive buffer and splits it strictly into
// reports; a malformed byte fails the test.
std::vector<RawReport> Drain(TZT_SimulDevice& dev) {
  std::string all;
  dev.ReceiveBuffer->ReadAnsiString(all, dev.ReceiveBuffer->Count());
  std::vector<RawReport> out;
  size_t p = 0;
  while (p < all.size()) {
    // EXPECT does not leave the function, and ASSERT cannot be used where a value is returned, so
    // each check is followed by a break that stops before bytes outside the string are read.
    EXPECT_GE(all.size() - p, 7u) << "truncated report at " << p;
    if (all.size() - p < 7) break;
    const bool meas = all.compare(p, 4, "\xFB\xFB\xFB\xFB") == 0;
    const bool msg = all.compare(p, 4, "\xFB\xFB\xFB\xFC") == 0;
    EXPECT_TRUE(meas || msg) << "bad marker at " << p << ": " << StringToHex(all.substr(p, 4));
    if (!meas && !msg) break;
    RawReport r;
    r.Measurement = meas;
    r.Code = BE16(all, p + 4);
    // The cast matters for the 128-byte memory blocks: their count byte 0x80 would be negative as
    // a signed char.
    const size_t n = uint8_t(all[p + 6]);
    // The count byte means values in a measurement but bytes in a message. Four channels give 7 +
    // 8 * 4 = 39 bytes, a time stamp with its four-byte body gives 7 + 4 = 11.
    r.Size = 7 + (meas ? 8 * n : n);
    EXPECT_LE(p + r.Size, all.size()) << "truncated report at " << p;
    if (p + r.Size > all.size()) break;
    r.Body = all.substr(p + 7, r.Size - 7);
    out.push_back(r);
    p += r.Size;
  }
  return out;
}

// The code filters messages only; with measurement set, all measurements are returned whatever
// their header word, and code is ignored.
std::vector<RawReport> Only(const std::vector<RawReport>& all, bool measurement, uint32_t code = 0) {
  std::vector<RawReport> out;
  for (const RawReport& r : all)
    if (r.Measurement == measurement && (measurement || r.Code == code)) out.push_back(r);
  return out;
}

// Measurements between consecutive time stamps (complete intervals only) and
// time stamps between consecutive measurements.
struct Pace {
  std::vector<int> MeasurementsPerStamp;
  std::vector<int> StampsPerMeasurement;
};

// Runs both counters in one pass. For stamp, measurement, measurement, stamp, measurement it gives
// MeasurementsPerStamp {2} and StampsPerMeasurement {0, 1}; the last measurement belongs to an
// interval that no stamp has closed and is left out.
Pace PaceOf(const std::vector<RawReport>& all) {
  Pace pace;
  int meas = -1;    // -1 until the first time stamp
  int stamps = -1;  // -1 until the first measurement
  for (const RawReport& r : all) {
    if (r.Measurement) {
      if (meas >= 0) ++meas;
      // Stored before the reset below, which starts the count for the next measurement.
      if (stamps >= 0) pace.StampsPerMeasurement.push_back(stamps);
      stamps = 0;
    } else if (r.Code == 0x7015) {
      // The first time stamp only opens an interval, since what came before it may be incomplete.
      if (meas >= 0) pace.MeasurementsPerStamp.push_back(meas);
      meas = 0;
      if (stamps >= 0) ++stamps;
    }
  }
  return pace;
}

// The source as the decoder sees it, reduced to what simulator reports use.
class TLineSource : public TDecoderSource {
 public:
  // Keeps a reference to the device, which must outlive the source.
  explicit TLineSource(TZT_BaseDevice& dev) : dev_(dev) {}
  TDecoderState& DecoderState() override { return state_; }
  const std::string& SourceName() const override { return name_; }
  char GetDecimalSeparator() const override { return '.'; }
  int32_t CalibFactorFloatToInt() const override { return 1000; }
  uint8_t RequestedUserID() const override { return 255; }
  bool ReportLogActive() const override { return false; }
  std::string ApiVersionText() const override { return "20.0.0 23-09-06"; }
  bool IsEspDevice() const override { return false; }
  // Received seconds and the 7902 check go to the real device, so decoding works on the device's
  // own state; the other answers are fixed or do nothing.
  int32_t GetReceivedSec() const override { return dev_.ReceivedSec; }
  void SetReceivedSec(int32_t count) override { dev_.SetReceivedSec(count); }
  bool DeviceIsHMVonly() const override { return false; }
  std::string Check7902Report(const std::string& payload) override { return dev_.Check7902Report(payload); }
  void ResetChecks() override { state_.ResetCheckCounters(); }
  std::string CheckDataPerSecondCounter() override { return {}; }
  void WriteReportData(std::string_view) override {}
  void SetIsHMVonly(bool) override {}
  void SetReferenceClockError(bool) override {}
  void ReSync() override {}
  void DecoderLog(std::string_view) override {}
  void DecoderLogError(std::string_view text) override { Errors.emplace_back(text); }

  // Decoder errors are collected here instead of failing at once, so a test has to look at the
  // list itself.
  std::vector<std::string> Errors;

 private:
  TZT_BaseDevice& dev_;
  TDecoderState state_;
  std::string name_ = "TSourceItem[1]";
};

class SimulDeviceTest : public ::testing::Test {
 protected:
  // A simulator that runs cycles only when told to.
  std::unique_ptr<TZT_SimulDevice> OpenManual() {
    auto dev = CreateSimulDevice(-1, 1, nullptr, true);
    // Set before OpenPort, so that the cycles are stepped from the very first one. The fixed seed
    // makes the noise the same in each run of the tests.
    dev->SetManualPace(true);
    dev->SetNoiseSeed(12345);
    std::string err;
    // EXPECT rather than ASSERT, because this function returns a value; a failed open is reported
    // but the device is still handed back.
    EXPECT_TRUE(dev->OpenPort(err));
    EXPECT_EQ(err, "");
    return dev;
  }
};

TEST_F(SimulDeviceTest, NewSimulatorStartsClosedWithDefaults) {
  auto a = CreateSimulDevice(-1, 1, nullptr, true);
  auto b = CreateSimulDevice(-1, 2, nullptr, true);
  // Only a lower bound, as other tests in the same process may have created simulators before. The
  // next two checks rely on nothing else creating one in between.
  EXPECT_GT(a->SerialNumberValue, 0x10000000u);
  EXPECT_EQ(b->SerialNumberValue, a->SerialNumberValue + 1);
  EXPECT_EQ(TZT_SimulDevice::SimulatorCount(), b->SerialNumberValue);
  EXPECT_EQ(a->DeviceType, ZT_Simul);
  EXPECT_TRUE(a->DemoData);
  EXPECT_EQ(a->GetChannelCount(), 4);
  EXPECT_EQ(a->GetMode(), 0);
  EXPECT_EQ(a->GetRateIndex(), 9);
  EXPECT_EQ(a->GetGateMs(), 1000);
  EXPECT_EQ(a->GetScrambler(), 0);
  EXPECT_FALSE(a->IsOpen);

  EXPECT_TRUE(a->CheckDeviceClosed());
  EXPECT_EQ(a->ErrorCode, ZT_DeviceNotConnected);
  EXPECT_EQ(a->ErrorText, "SimulDevice closed");
  // Cleared so that the same code and text below must come from DeviceWrite and not from the check
  // before it.
  a->ClearLastError();
  EXPECT_FALSE(a->DeviceWrite(Bytes({0x25})));
  EXPECT_EQ(a->ErrorCode, ZT_DeviceNotConnected);
  EXPECT_EQ(a->ErrorText, "SimulDevice closed");
  // The refused 0x25 would have selected the 50 ms gate, so an unchanged index shows that a closed
  // device does not apply commands.
  EXPECT_EQ(a->GetRateIndex(), 9);
}

TEST_F(SimulDeviceTest, FirstCyclesAtTheDefaultGate) {
  auto dev = OpenManual();
  EXPECT_FALSE(dev->CheckDeviceClosed());
  ASSERT_TRUE(dev->StepCycles(1));
  std::vector<RawReport> r = Drain(*dev);
  ASSERT_EQ(r.size(), 1u) << "the first cycle gives a time stamp only";
  EXPECT_EQ(r[0].Code, 0x7015u);
  EXPECT_EQ(r[0].Size, 11u);
  EXPECT_EQ(BE32(r[0].Body, 0), 1u);

  // The expected 7100 bodies in order. Entry k - 1 belongs to cycle k + 1, because the first cycle
  // brings no 7100.
  const std::vector<std::string> wio = {" FFFFFFFE", " FFFFFFFB", " FFFFFFFA", " FFFFFFFF", " FFFFFFDE"};
  for (size_t k = 1; k <= wio.size(); ++k) {
    SCOPED_TRACE(k);
    ASSERT_TRUE(dev->StepCycles(1));
    r = Drain(*dev);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].Code, 0x7015u);
    EXPECT_EQ(BE32(r[0].Body, 0), k + 1);
    EXPECT_EQ(r[1].Code, 0x7100u);
    EXPECT_EQ(r[1].Body, wio[k - 1]);
    ASSERT_TRUE(r[2].Measurement);
    EXPECT_EQ(r[2].Code, 0x0900u);
    EXPECT_EQ(r[2].Size, 7u + 32u);
    const std::vector<double> v = r[2].Values();
    ASSERT_EQ(v.size(), 4u);
    // The phase grows by 1e7 per 1 s gate, so the third measurement is near 3e7. The tolerance
    // leaves room for the noise.
    for (double x : v) EXPECT_NEAR(x, 1e7 * double(k), 0.05);
  }
  // One stamp from the first cycle and five from the loop.
  EXPECT_EQ(dev->GetTimeStampCount(), 6);
}

// One row of the generation table. Exactly one of PerStamp and StampsPerValue is non-zero, and it
// chooses which list of PaceOf is checked.
struct GenerationCase {
  const char* Name;
  std::vector<std::string> Commands;
  // The high byte joins mode and gate index, the upper half of the low byte holds the scrambler:
  // commands 0x43 and 0x26 give 0x3600, and 0x5F gives 0x0920.
  uint32_t Header;
  size_t Channels;
  int PerStamp;        // measurements per time stamp (gate below 1 s), else 0
  int StampsPerValue;  // time stamps per measurement (gate of 1 s or more), else 0
  bool HeaderReport;   // a 7020 report precedes the first measurement
  // Chooses the formula the values are compared with; it has to match the mode that the commands
  // select.
  enum { Phase, Frequency, PhaseDifference } Values;
  double GateMs;
};

TEST_F(SimulDeviceTest, CommandsChangeWhatIsGenerated) {
  const std::vector<GenerationCase> cases = {
      {"default", {}, 0x0900, 4, 0, 1, false, GenerationCase::Phase, 1000},
      {"gate 1 ms", {Bytes({0x20})}, 0x0000, 4, 1000, 0, true, GenerationCase::Phase, 1},
      {"gate 50 ms", {Bytes({0x25})}, 0x0500, 4, 20, 0, true, GenerationCase::Phase, 50},
      {"gate 200 ms", {Bytes({0x27})}, 0x0700, 4, 5, 0, true, GenerationCase::Phase, 200},
      {"gate 500 ms", {Bytes({0x28})}, 0x0800, 4, 2, 0, true, GenerationCase::Phase, 500},
      {"gate 2 s", {Bytes({0x2A})}, 0x0A00, 4, 0, 2, true, GenerationCase::Phase, 2000},
      {"gate 5 s", {Bytes({0x2B})}, 0x0B00, 4, 0, 5, true, GenerationCase::Phase, 5000},
      {"1 channel", {Bytes({0x31})}, 0x0900, 1, 0, 1, false, GenerationCase::Phase, 1000},
      {"12 channels", {Bytes({0x3F, 0x0C})}, 0x0900, 12, 0, 1, false, GenerationCase::Phase, 1000},
      {"24 channels", {Bytes({0x30})}, 0x0900, 24, 0, 1, false, GenerationCase::Phase, 1000},
      {"frequency mode", {Bytes({0x42})}, 0x2900, 4, 0, 1, true, GenerationCase::Frequency, 1000},
      {"phase difference mode", {Bytes({0x44})}, 0x4900, 4, 0, 1, true, GenerationCase::PhaseDifference, 1000},
      {"scrambler 2", {Bytes({0x5F})}, 0x0920, 4, 0, 1, false, GenerationCase::Phase, 1000},
      {"mode, gate and channels",
       {Bytes({0x43}), Bytes({0x26}), Bytes({0x3F, 0x10})},
       0x3600, 16, 10, 0, true, GenerationCase::Frequency, 100},
  };
  for (const GenerationCase& c : cases) {
    SCOPED_TRACE(c.Name);
    auto dev = OpenManual();
    for (const std::string& cmd : c.Commands) ASSERT_TRUE(dev->DeviceWrite(cmd)) << dev->ErrorText;
    // Three intervals of the slower kind plus a margin on both sides, so that at least two
    // complete ones remain. The 50 ms case runs 1 + 3 * 20 + 2 = 63 cycles, the 5 s case 1 + 3 * 5
    // + 2 = 18.
    const int cycles = 1 + 3 * std::max(c.PerStamp, c.StampsPerValue) + 2;
    ASSERT_TRUE(dev->StepCycles(uint32_t(cycles)));
    const std::vector<RawReport> all = Drain(*dev);
    // A lost report would falsify the counts below, so loss is ruled out first.
    EXPECT_EQ(dev->LostReports(), 0u);

    const Pace pace = PaceOf(all);
    if (c.PerStamp > 0) {
      // Without a minimum number of intervals the loop below would pass on an empty list.
      ASSERT_GE(pace.MeasurementsPerStamp.size(), 2u);
      for (int n : pace.MeasurementsPerStamp) EXPECT_EQ(n, c.PerStamp);
    } else {
      ASSERT_GE(pace.StampsPerMeasurement.size(), 2u);
      for (int n : pace.StampsPerMeasurement) EXPECT_EQ(n, c.StampsPerValue);
    }

    // In the table a 7020 is expected where mode or gate differ from the defaults; a change of
    // channels or scrambler alone gives none.
    const std::vector<RawReport> headers = Only(all, false, 0x7020);
    EXPECT_EQ(headers.size(), c.HeaderReport ? 1u : 0u);
    const std::vector<RawReport> meas = Only(all, true);
    ASSERT_FALSE(meas.empty());
    if (c.HeaderReport) {
      // The header report comes right before the first measurement.
      for (size_t i = 0; i < all.size(); ++i) {
        if (!all[i].Measurement) continue;
        // Guards the index i - 1 used next, should the measurement be the very first report.
        ASSERT_GT(i, 0u);
        EXPECT_EQ(all[i - 1].Code, 0x7020u);
        // The body is the header word without its lowest four bits: 0x3600 is expected as "3600".
        EXPECT_EQ(StringToHex(all[i - 1].Body),
                  fmt::format("{:02X}{:02X}", (c.Header >> 8) & 0xFF, (c.Header & 0xF0)));
        break;
      }
    }
    for (size_t k = 0; k < meas.size(); ++k) {
      EXPECT_EQ(meas[k].Code, c.Header);
      EXPECT_EQ(meas[k].Size, 7 + 8 * c.Channels);
      const std::vector<double> v = meas[k].Values();
      ASSERT_EQ(v.size(), c.Channels);
      for (size_t ch = 0; ch < v.size(); ++ch) {
        switch (c.Values) {
          case GenerationCase::Phase:
            // Phase adds up over the gates: at 50 ms the first measurement is near 1e4 * 50 = 5e5
            // and the second near 1e6. The index k starts at the first measurement because the
            // buffer was drained from the beginning.
            EXPECT_NEAR(v[ch], 1e4 * c.GateMs * double(k + 1), 0.05) << k << "/" << ch;
            break;
          case GenerationCase::Frequency:
            // A frequency does not add up, so the expected value is the same for each k.
            EXPECT_NEAR(v[ch], 1e4, 0.01);
            break;
          case GenerationCase::PhaseDifference:
            // The first channel must be exactly zero, while the others may differ from zero by
            // noise.
            if (ch == 0) {
              EXPECT_EQ(v[ch], 0.0);
            } else {
              EXPECT_LT(std::fabs(v[ch]), 0.01);
            }
            break;
        }
      }
    }
  }
}

// The reports of the simulator become report lines of the expected form.
TEST_F(SimulDeviceTest, ReportsDecodeToLines) {
  auto dev = OpenManual();
  TZT_ReportDevice rd(dev.get());
  TLineSource source(*dev);
  std::string cmd = Bytes({0x01});
  ASSERT_EQ(rd.SendCommand(cmd), ZT_No_Err);
  std::vector<std::string> lines;
  // Pumps the reader until nothing is left and appends the decoded lines. An ASSERT in here leaves
  // only the lambda, so the test goes on and fails at the line count further down.
  const auto readAll = [&] {
    // The limit turns a reader that never becomes idle into an ordinary failure instead of a hang.
    for (int i = 0; i < 100; ++i) {
      std::string report;
      ASSERT_EQ(rd.GetReport(report), ZT_No_Err) << report;
      // An empty report alone does not mean the end: the reader may still be in the middle of its
      // work, so the loop stops only when it is ready and the device buffer is empty too.
      if (report.empty()) {
        if (rd.ReadyForReport && dev->GetBufferAmount() == 0) return;
        continue;
      }
      lines.push_back(ProcessDemoReport(source, report));
    }
  };
  readAll();  // writes the version command
  ASSERT_TRUE(dev->StepCycles(2));
  readAll();
  // Cycle one gives 7015;1. Cycle two gives 7015;2, then 7100, the answer to the version command
  // and the first measurement.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "7015;1");
  EXPECT_EQ(lines[1], "7015;2");
  EXPECT_EQ(lines[2].substr(0, 4), "7100");
  EXPECT_NE(lines[2].find("FFFFFFFE"), std::string::npos) << lines[2];
  EXPECT_EQ(lines[3].substr(0, 4), "7001");
  EXPECT_NE(lines[3].find("VERSION Simulator: 3.0 221214"), std::string::npos) << lines[3];
  EXPECT_EQ(rd.HardFeature, 0x4005);
  EXPECT_EQ(lines[4].substr(0, 5), "0900;");
  // One separator before each of the four channel values.
  EXPECT_EQ(std::count(lines[4].begin(), lines[4].end(), ';'), 4);
  EXPECT_NE(lines[4].find("10000000."), std::string::npos) << lines[4];
  EXPECT_TRUE(source.Errors.empty());
}

TEST_F(SimulDeviceTest, NoiseFollowsTheChannelDeviationAndTheSeed) {
  std::vector<double> first;
  for (int run = 0; run < 2; ++run) {
    auto dev = OpenManual();
    // Frequency mode, because phase values would grow from one measurement to the next and hide
    // the spread.
    ASSERT_TRUE(dev->DeviceWrite(Bytes({0x42})));
    // Channels are numbered from one here: channel 1 is v[0] and channel 2 is v[1] below.
    dev->SetChannelSignal(1, 5e6, 0.0);
    dev->SetChannelSignal(2, 5e6, 100.0);
    // The first cycle has no measurement, so 201 cycles give the 200 samples asserted below.
    ASSERT_TRUE(dev->StepCycles(201));
    std::vector<double> ch2;
    for (const RawReport& m : Only(Drain(*dev), true)) {
      const std::vector<double> v = m.Values();
      EXPECT_EQ(v[0], 5000.0) << "no noise without deviation";
      ch2.push_back(v[1]);
    }
    ASSERT_EQ(ch2.size(), 200u);
    double sum = 0, sq = 0;
    for (double x : ch2) sum += x;
    const double mean = sum / double(ch2.size());
    for (double x : ch2) sq += (x - mean) * (x - mean);
    const double sd = std::sqrt(sq / double(ch2.size() - 1));
    // (freq + noise) / 1000: a deviation of 100 Hz gives 0.1 here.
    EXPECT_NEAR(mean, 5000.0, 0.05);
    // Wide limits around 0.1: with 200 samples the estimate itself scatters by about 0.1 /
    // sqrt(400) = 0.005.
    EXPECT_GT(sd, 0.07);
    EXPECT_LT(sd, 0.13);
    // The second run uses a new device with the same seed and must match the first value by value,
    // without tolerance.
    if (run == 0) first = ch2;
    else EXPECT_EQ(ch2, first) << "the same seed gives the same noise";
  }
}

struct RequestCase {
  const char* Name;
  std::vector<std::string> Commands;
  // Compared as an ordered list, so an additional, missing or swapped answer fails.
  std::vector<uint32_t> Codes;  // messages of the next data cycle between 7100 and the measurement
  uint32_t MemoryOffset;        // for 7901/7902: where the body comes from
};

// Builds a 134-byte write command: two command bytes, four address bytes with the highest first,
// 128 data bytes. Offset 0x100 becomes address 0x7E100, sent as 00 07 E1 00.
std::string MemoryWrite(uint32_t offset, uint8_t seed) {
  const uint32_t address = 0x7E000 + offset;
  std::string s = Bytes({0x85, 0x23, int(address >> 24), int((address >> 16) & 0xFF), int((address >> 8) & 0xFF),
                         int(address & 0xFF)});
  // Data counts up from the seed and wraps at 256: seed 0x90 ends with 0x0F. Different seeds let a
  // test tell a new block from one left in the shared memory by an earlier write.
  for (int i = 0; i < 128; ++i) s += char(uint8_t(seed + i));
  return s;
}

TEST_F(SimulDeviceTest, RequestsAreAnsweredInTheNextDataCycle) {
  const std::vector<RequestCase> cases = {
      {"nothing", {}, {}, 0},
      {"version", {Bytes({0x01})}, {0x7001}, 0},
      {"version with buffer clear", {Bytes({0x81})}, {0x7001}, 0},
      {"re-synchronisation", {Bytes({0x0F})}, {0x7F51}, 0},
      {"memory block 0", {Bytes({0x02})}, {0x7901}, 0},
      {"memory block 2", {Bytes({0x03, 0x02})}, {0x7902}, 0x100},
      {"memory block 4", {Bytes({0x03, 0x04})}, {0x7902}, 0x200},
      {"write at 7E000", {MemoryWrite(0x000, 0x40)}, {0x7901}, 0x000},
      {"write at 7E100", {MemoryWrite(0x100, 0x10)}, {0x7902}, 0x100},
      {"write at 7E200", {MemoryWrite(0x200, 0x20)}, {0x7902}, 0x200},
      {"write elsewhere", {MemoryWrite(0x040, 0x30)}, {}, 0},
      {"gate change", {Bytes({0x26})}, {0x7020}, 0},
      {"all at once", {Bytes({0x01}), Bytes({0x0F}), Bytes({0x02}), Bytes({0x03, 0x01}), Bytes({0x41})},
       {0x7001, 0x7F51, 0x7901, 0x7902, 0x7020}, 0x080},
  };
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(c.Name);
    auto dev = OpenManual();
    // Gets past the first cycle, so that the next one is a full data cycle with 7100 and a
    // measurement.
    ASSERT_TRUE(dev->StepCycles(2));
    Drain(*dev);
    for (const std::string& cmd : c.Commands) ASSERT_TRUE(dev->DeviceWrite(cmd)) << dev->ErrorText;
    ASSERT_TRUE(dev->StepCycles(1));
    const std::vector<RawReport> r = Drain(*dev);
    // [7015,] 7100, the answers, the measurement
    size_t wio = 0;
    while (wio < r.size() && r[wio].Code != 0x7100) ++wio;
    // Stops here when no 7100 was found; the indexing from wio + 1 below relies on it.
    ASSERT_LT(wio, r.size());
    ASSERT_TRUE(r.back().Measurement);
    std::vector<uint32_t> between;
    // The condition i + 1 < size leaves out the last report, the measurement checked above.
    for (size_t i = wio + 1; i + 1 < r.size(); ++i) between.push_back(r[i].Code);
    EXPECT_EQ(between, c.Codes);
    for (size_t i = wio + 1; i + 1 < r.size(); ++i) {
      const RawReport& m = r[i];
      switch (m.Code) {
        case 0x7001: EXPECT_EQ(m.Body, "VERSION Simulator: 3.0 221214"); break;
        case 0x7F51: EXPECT_EQ(m.Body, "Measurement re-synchronized"); break;
        case 0x7901: EXPECT_EQ(m.Body, TZT_SimulDevice::ReadSimulMemory(0, 128)); break;
        // The block number counts in steps of 128 bytes: command 03 04 reads offset 4 * 128 =
        // 0x200.
        case 0x7902: EXPECT_EQ(m.Body, TZT_SimulDevice::ReadSimulMemory(c.MemoryOffset, 128)); break;
        default: break;
      }
    }
    // A write's bytes are in the memory shared by all simulators.
    for (const std::string& cmd : c.Commands) {
      // Only the memory writes are 2 + 4 + 128 = 134 bytes long. The write at offset 0x040 gets no
      // answer, but its bytes must be stored all the same.
      if (cmd.size() != 134) continue;
      EXPECT_EQ(TZT_SimulDevice::ReadSimulMemory(BE32(cmd, 2) - 0x7E000, 128), cmd.substr(6));
    }
    // Requests are answered once.
    ASSERT_TRUE(dev->StepCycles(1));
    // One more cycle must bring nothing but the regular reports, which shows that the pending
    // requests were cleared.
    for (const RawReport& m : Drain(*dev)) {
      if (!m.Measurement) {
        EXPECT_TRUE(m.Code == 0x7015 || m.Code == 0x7100) << std::hex << m.Code;
      }
    }
  }
}

TEST_F(SimulDeviceTest, DueBlocksAndBlockRequestsAreAllAnswered) {
  auto dev = OpenManual();
  ASSERT_TRUE(dev->StepCycles(1));
  Drain(*dev);
  // The higher address is written first, so that answers in address order can be told from answers
  // in order of arrival.
  ASSERT_TRUE(dev->DeviceWrite(MemoryWrite(0x180, 0x70)));
  ASSERT_TRUE(dev->DeviceWrite(MemoryWrite(0x080, 0x90)));
  ASSERT_TRUE(dev->DeviceWrite(Bytes({0x03, 0x04})));
  // One block per cycle: the written ones in address order, then the request.
  const std::vector<uint32_t> offsets = {0x080, 0x180, 0x200};
  for (uint32_t off : offsets) {
    SCOPED_TRACE(off);
    ASSERT_TRUE(dev->StepCycles(1));
    const std::vector<RawReport> blocks = Only(Drain(*dev), false, 0x7902);
    // More than one block in a cycle fails just as a missing one does.
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].Body, TZT_SimulDevice::ReadSimulMemory(off, 128));
  }
  // A fourth cycle shows that none of the three blocks is sent twice.
  ASSERT_TRUE(dev->StepCycles(1));
  EXPECT_TRUE(Only(Drain(*dev), false, 0x7902).empty());
}

TEST_F(SimulDeviceTest, RefusedCommandsChangeNothing) {
  struct Refusal {
    std::string Command;
    ZT_Result Code;
    std::string Text;
  };
  const std::vector<Refusal> refusals = {
      {Bytes({0x46}), ZT_CmdIgnored, "Unsupported command mode raw data"},
      {Bytes({0x0A}), ZT_CmdIgnored, "Unsupported command 0A"},
      {Bytes({0x3C}), ZT_CmdIgnored, "Unknown command 3C"},
      {Bytes({0x2E}), ZT_CmdIgnored, "Unknown command 2E"},
      {"", ZT_CmdIgnored, "command missing"},
  };
  auto dev = OpenManual();
  for (const Refusal& f : refusals) {
    SCOPED_TRACE(f.Text);
    // Without this the code left by the refusal before could satisfy the next check, as all rows
    // expect the same one.
    dev->ClearLastError();
    EXPECT_FALSE(dev->DeviceWrite(f.Command));
    EXPECT_EQ(dev->ErrorCode, f.Code);
    EXPECT_EQ(dev->ErrorText, f.Text);
  }
  EXPECT_EQ(dev->GetMode(), 0);
  EXPECT_EQ(dev->GetChannelCount(), 4);
  EXPECT_EQ(dev->GetRateIndex(), 9);
  // Two cycles are the least that bring a measurement. No 7020 and the header 0x0900 show that the
  // refused commands left no change pending either.
  ASSERT_TRUE(dev->StepCycles(2));
  const std::vector<RawReport> r = Drain(*dev);
  EXPECT_TRUE(Only(r, false, 0x7020).empty());
  ASSERT_EQ(Only(r, true).size(), 1u);
  EXPECT_EQ(Only(r, true)[0].Code, 0x0900u);
}

TEST_F(SimulDeviceTest, ReopenKeepsSettingsAndTheTimeStampCount) {
  auto dev = OpenManual();
  ASSERT_TRUE(dev->DeviceWrite(Bytes({0x25})));
  ASSERT_TRUE(dev->DeviceWrite(Bytes({0x42})));
  ASSERT_TRUE(dev->DeviceWrite(Bytes({0x3F, 0x0C})));
  // 30 cycles at 50 ms are 1.5 s of device time, enough for the second time stamp but not for a
  // third.
  ASSERT_TRUE(dev->StepCycles(30));
  Drain(*dev);
  const int stamps = dev->GetTimeStampCount();
  ASSERT_EQ(stamps, 2);
  ASSERT_TRUE(dev->ClosePort());
  EXPECT_FALSE(dev->IsOpen);
  EXPECT_FALSE(dev->StepCycles(1));
  EXPECT_FALSE(dev->DeviceWrite(Bytes({0x01})));

  std::string err;
  ASSERT_TRUE(dev->OpenPort(err));
  // The first cycle after the reopen gives a time stamp, the second 7100, 7020 and a measurement:
  // four reports. At 50 ms the second cycle is far from the next stamp.
  ASSERT_TRUE(dev->StepCycles(2));
  const std::vector<RawReport> r = Drain(*dev);
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].Code, 0x7015u);
  // Stamp numbers go on across the close: after two stamps the next one carries 3.
  EXPECT_EQ(BE32(r[0].Body, 0), uint32_t(stamps + 1));
  EXPECT_EQ(r[1].Code, 0x7100u);
  EXPECT_EQ(r[2].Code, 0x7020u) << "the gate differs from the new thread's 1 s";
  EXPECT_EQ(StringToHex(r[2].Body), "2500");
  ASSERT_TRUE(r[3].Measurement);
  EXPECT_EQ(r[3].Code, 0x2500u);
  EXPECT_EQ(r[3].Values().size(), 12u);
}

TEST_F(SimulDeviceTest, CloseWhileRunningStopsTheThread) {
  // Real pace at 1 ms: close while reports are flowing.
  auto dev = CreateSimulDevice(-1, 1, nullptr, true);
  std::string err;
  ASSERT_TRUE(dev->OpenPort(err));
  ASSERT_TRUE(dev->DeviceWrite(Bytes({0x20})));
  // Waits for the first time stamp at the new pace, at most 600 * 50 ms = 30 s. Waking on the
  // receive event avoids a fixed sleep.
  for (int i = 0; i < 600 && dev->GetTimeStampCount() < 1; ++i) dev->ReceiveEvent->WaitFor(50);
  ASSERT_GE(dev->GetTimeStampCount(), 1);
  ASSERT_TRUE(dev->ClosePort());
  // Taken after ClosePort has returned, so the comparisons below catch a cycle that would still be
  // writing.
  const uint32_t count = dev->GetBufferAmount();
  const int stamps = dev->GetTimeStampCount();
  EXPECT_TRUE(dev->CheckDeviceClosed());
  EXPECT_FALSE(dev->DeviceWrite(Bytes({0x01})));
  EXPECT_EQ(dev->ErrorText, "SimulDevice closed");
  // Nothing is written once ClosePort has returned.
  EXPECT_EQ(dev->GetBufferAmount(), count);
  EXPECT_EQ(dev->GetTimeStampCount(), stamps);
  EXPECT_EQ(dev->LostReports(), 0u);
  ASSERT_TRUE(dev->ClosePort()) << "closing twice is harmless";
}

TEST_F(SimulDeviceTest, DestroyingAnOpenSimulatorEndsItsThread) {
  // One thread sleeping through its 1 s cycle, one waiting for a step that
  // never comes: both end when their device goes.
  auto sleeping = CreateSimulDevice(-1, 1, nullptr, true);
  auto waiting = CreateSimulDevice(-1, 2, nullptr, true);
  // Only this device waits for steps; the other one keeps the clock pace.
  waiting->SetManualPace(true);
  std::string err;
  ASSERT_TRUE(sleeping->OpenPort(err));
  ASSERT_TRUE(waiting->OpenPort(err));
  // The destructors are the test: a thread that did not end would make a reset hang, so reaching
  // the last line is the success.
  sleeping.reset();
  waiting.reset();
  SUCCEED();
}

// Simulators on the clock share one pacing thread: each keeps its pace while
// another closes, a closed one writes nothing more, and a simulator opened
// after all had closed runs again.
TEST_F(SimulDeviceTest, SimulatorsOnTheClockRunTogetherAndApart) {
  // Tells whether the device writes anything new within about 30 s. It compares the fill level, so
  // it needs a buffer that nobody reads meanwhile.
  const auto grows = [](TZT_SimulDevice& d) {
    const uint32_t before = d.GetBufferAmount();
    for (int i = 0; i < 600; ++i) {
      if (d.GetBufferAmount() > before) return true;
      d.ReceiveEvent->WaitFor(50);
    }
    return false;
  };
  std::vector<std::unique_ptr<TZT_SimulDevice>> devs;
  std::string err;
  for (int i = 1; i <= 3; ++i) {
    devs.push_back(CreateSimulDevice(-1, i, nullptr, true));
    ASSERT_TRUE(devs.back()->OpenPort(err));
  }
  TZT_SimulDevice& fast1 = *devs[0];
  TZT_SimulDevice& fast2 = *devs[1];
  TZT_SimulDevice& slow = *devs[2];  // the default 1 s gate
  ASSERT_TRUE(fast1.DeviceWrite(Bytes({0x20})));
  ASSERT_TRUE(fast2.DeviceWrite(Bytes({0x20})));
  for (auto* d : {&fast1, &fast2, &slow}) EXPECT_TRUE(grows(*d)) << d->SourceIndex;

  ASSERT_TRUE(fast2.ClosePort());
  const uint32_t closedAmount = fast2.GetBufferAmount();
  // Also gives the closed simulator time to write something wrongly before its fill level is
  // compared.
  EXPECT_TRUE(grows(fast1)) << "the other simulator keeps running";
  EXPECT_EQ(fast2.GetBufferAmount(), closedAmount) << "nothing written after ClosePort";

  ASSERT_TRUE(fast1.ClosePort());
  // With this the last simulator on the clock is closed, so the open that follows has to start the
  // pacing anew.
  ASSERT_TRUE(slow.ClosePort());
  ASSERT_TRUE(fast1.OpenPort(err));
  EXPECT_TRUE(grows(fast1)) << "reopened after all had closed";
  EXPECT_EQ(fast1.LostReports(), 0u);
}

// A reader drains the simulator at a 1 ms gate while it runs at its own pace:
// every report is well formed, none is lost, and the device time advances
// by the gate per measurement with 1000 measurements between time stamps.
TEST_F(SimulDeviceTest, OneMillisecondGateThroughTheReader) {
  auto dev = CreateSimulDevice(-1, 1, nullptr, true);
  std::string err;
  ASSERT_TRUE(dev->OpenPort(err));
  TZT_ReportDevice rd(dev.get());
  std::string cmd = Bytes({0x20});
  ASSERT_EQ(rd.SendCommand(cmd), ZT_No_Err);

  bool gateKnown = false;  // the 7020 of the new gate has been read
  // Device time of the last stamp, the base from which the times of the following measurements are
  // checked.
  int64_t stampMs = -1;
  // Stays -1 until a stamp arrives after the gate change, so the interval that began under the old
  // gate is not counted.
  int measurements = -1;   // since the last time stamp after the gate change
  std::vector<int> perStamp;
  int badResults = 0;
  // Ends the loop after 60 s even if reports stop; the size check behind the loop then fails.
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (perStamp.size() < 3 && std::chrono::steady_clock::now() < guard) {
    std::string report;
    const ZT_Result r = rd.GetReport(report);
    if (r != ZT_No_Err) {
      ++badResults;
      ADD_FAILURE() << "result " << int(r) << " " << report;
      // Gives up at the sixth bad result, so that a broken stream does not flood the output with
      // failures.
      if (badResults > 5) break;
      continue;
    }
    if (report.empty()) {
      // Waits only when the reader is idle; otherwise it has work left and is called again at
      // once.
      if (rd.ReadyForReport) dev->ReceiveEvent->WaitFor(100);
      continue;
    }
    ASSERT_GE(report.size(), 2u);
    // GetReport returns reports without marker and count byte, starting with the code. A time
    // stamp is thus 2 + 4 = 6 bytes here, against 11 in the buffer.
    const uint32_t code = BE16(report, 0);
    if (code < 0x7000) {
      ASSERT_EQ(report.size(), 2u + 4 * 8) << StringToHex(report);
      if (!gateKnown) continue;
      EXPECT_EQ(code, 0x0000u);
      if (measurements >= 0) {
        // Checked before counting: the first measurement after a stamp carries the time of the
        // stamp itself, the next one 1 ms more.
        EXPECT_EQ(rd.FDeviceMs, stampMs + measurements) << "1 ms per measurement";
        ++measurements;
      }
    } else if (code == 0x7020) {
      ASSERT_EQ(report.size(), 4u);
      // Two zero bytes stand for header word 0x0000, phase mode with the 1 ms gate.
      gateKnown = report[2] == 0 && report[3] == 0;
    } else if (code == 0x7015) {
      ASSERT_EQ(report.size(), 6u);
      // The stamp number counts seconds: stamp 3 sets the device time to 3000 ms.
      EXPECT_EQ(rd.FDeviceMs, int64_t(BE32(report, 2)) * 1000);
      if (gateKnown) {
        // The first stamp after the gate change only starts the count; later ones close an
        // interval and open the next.
        if (measurements >= 0) perStamp.push_back(measurements);
        measurements = 0;
        stampMs = rd.FDeviceMs;
      }
    } else {
      EXPECT_EQ(code, 0x7100u);
      EXPECT_EQ(report.size(), 11u);
    }
  }
  ASSERT_EQ(perStamp.size(), 3u) << "a few seconds of device time";
  for (int n : perStamp) EXPECT_EQ(n, 1000);
  EXPECT_EQ(dev->LostReports(), 0u);
  EXPECT_TRUE(dev->ClosePort());
}

// A stalled reader: every overflow clears the whole receive buffer, as the
// real transports do, and queues one 7F23 that carries the exact number of
// measurement reports it lost (with those of the 7F23 reports it cleared
// unread); normal reports follow it until the buffer is full again. One
// error line per overflow.
TEST_F(SimulDeviceTest, AnOverflowClearsTheWholeBufferAndCountsTheLostReports) {
  const test::TTempDir dir;
  const std::string logFile = dir.Path() + "simul.txt";
  const int32_t logId = NewLogger();
  LogSetFileName(logId, logFile);
  ASSERT_TRUE(LogIsOpen(logId));
  auto dev = CreateSimulDevice(logId, 1, nullptr, true);
  dev->SetManualPace(true);
  std::string err;
  ASSERT_TRUE(dev->OpenPort(err));
  ASSERT_TRUE(dev->DeviceWrite(Bytes({0x3F, 0x0C})));  // 12 channels: 103-byte measurements
  ASSERT_TRUE(dev->StepCycles(1));                     // the first cycle: a time stamp only

  constexpr uint64_t kOverflows = 3;
  // A model kept beside the device: at the 1 s gate each cycle after the first makes one
  // measurement, so counting cycles tells how many are in the buffer.
  uint64_t queued = 0;  // measurements in the buffer, as the cycles made them
  uint64_t lost = 0;
  uint64_t lastLost = 0;
  uint64_t cycles = 0;
  // The cycle limit ends the loop if the buffer never overflows; the assertion after it then
  // fails.
  while (dev->Overflows() < kOverflows && cycles < 100'000) {
    const uint64_t before = dev->Overflows();
    ASSERT_TRUE(dev->StepCycles(1));
    ++cycles;
    if (dev->Overflows() == before) {
      ++queued;
      continue;
    }
    ASSERT_EQ(dev->Overflows(), before + 1) << "one overflow per full buffer";
    // Everything queued before went; this cycle's measurement is behind the 7F23.
    lost += queued;
    lastLost = queued;
    queued = 1;
    EXPECT_EQ(dev->LostReports(), lost);
    // A full buffer of 130-byte cycles, not a storm of small losses.
    EXPECT_GT(lastLost, 8000u);
  }
  ASSERT_EQ(dev->Overflows(), kOverflows);
  EXPECT_EQ(dev->LostReports(), lost);

  // The reader finds the cleared mark, then the overflow report first and
  // behind it only normal reports.
  EXPECT_TRUE(dev->ReceiveBuffer->TakeBufferCleared());
  const auto after = Drain(*dev);
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.front().Code, 0x7F23u);
  ASSERT_EQ(after.front().Body.size(), 4u);
  // None was read: the last one counts what all of them lost.
  EXPECT_GT(lost, lastLost);
  // The earlier 7F23 reports were cleared before being read, so the last one has to carry their
  // counts as well, the sum over the three overflows.
  EXPECT_EQ(BE32(after.front().Body, 0), lost);
  EXPECT_EQ(Only(after, false, 0x7F23).size(), 1u);
  EXPECT_EQ(Only(after, true).size(), queued);

  // Through the reader and decoder: the overflow line carries the count.
  ASSERT_TRUE(dev->StepCycles(1));
  // Fills the free space with zeros, so that the next cycle overflows without thousands of cycles.
  // The zeros are no reports and must not appear in the count, which rises by just one.
  dev->ReceiveBuffer->WriteAnsiStringAll(std::string(dev->ReceiveBuffer->FreeSpace(), '\0'));
  ASSERT_TRUE(dev->StepCycles(1));  // overflows: the queued measurement and the zeros go
  EXPECT_EQ(dev->Overflows(), kOverflows + 1);
  EXPECT_EQ(dev->LostReports(), lost + 1);
  EXPECT_TRUE(dev->ReceiveBuffer->TakeBufferCleared());
  TZT_ReportDevice rd(dev.get());
  TLineSource source(*dev);
  std::vector<std::string> lines;
  for (int i = 0; i < 100 && dev->GetBufferAmount() > 0; ++i) {
    std::string report;
    const ZT_Result r = rd.GetReport(report);
    ASSERT_EQ(int(r), int(ZT_No_Err)) << StringToHex(report);
    // A report too short for a code is given 0x7000, which the next line skips.
    const uint32_t code = report.size() >= 2 ? BE16(report, 0) : 0x7000;
    if (code < 0x7000 || code == 0x7F23) lines.push_back(ProcessDemoReport(source, report));
  }
  ASSERT_EQ(lines.size(), 2u);
  // The count starts again at 1, because the 7F23 with the former total has been read by Drain.
  EXPECT_EQ(lines[0], "7F23; Buffer cleared after buffer overflow; 1 reports lost");
  EXPECT_EQ(lines[1].substr(0, 5), "0900;");
  ASSERT_TRUE(dev->ClosePort());

  LogSetFileName(logId, "");
  const std::string log = test::ReadFile(logFile);
  size_t lossLines = 0;
  for (size_t p = log.find("receive buffer overflow, buffer cleared"); p != std::string::npos;
       p = log.find("receive buffer overflow, buffer cleared", p + 1))
    ++lossLines;
  // Three overflows from the loop and the one forced with zeros.
  EXPECT_EQ(lossLines, kOverflows + 1) << log.substr(0, 4000);
  // The log line names the loss of that single overflow, while the 7F23 in the buffer carries the
  // running sum.
  EXPECT_NE(log.find(fmt::format("buffer cleared, {} reports lost", lastLost)), std::string::npos);
}

// The pacing thread runs the simulators' work with an alternate signal
// stack, so a stack overflow there is written as any fault: a signal whose
// handler asks for that stack finds it. (AddressSanitizer gives every thread
// a stack of its own unless use_sigaltstack=0.)
std::atomic<int> g_onAltStack{-1};

// Runs as a signal handler. Passing nullptr only queries the current stack, and SS_ONSTACK is set
// when the handler itself runs on the alternate one. The result is 1 for yes and 0 for no or a
// failed query; -1 means it has not run yet.
void NoteAltStack(int) {
  stack_t cur{};
  g_onAltStack = ::sigaltstack(nullptr, &cur) == 0 && (cur.ss_flags & SS_ONSTACK) != 0 ? 1 : 0;
}

// The kernel id of this process's thread named name; 0 when none.
pid_t ThreadNamed(const std::string& name) {
  // With an error code the iterator does not throw; if the directory cannot be opened the loop is
  // empty and 0 is returned.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(e.path() / "comm");
    std::string n;
    // getline drops the newline at the end of comm. A thread that ended meanwhile leaves n empty,
    // which does not match.
    std::getline(comm, n);
    if (n == name) return static_cast<pid_t>(std::stoi(e.path().filename().string()));
  }
  return 0;
}

TEST(SimulPacer, RunsOnAnAlternateSignalStack) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer runs signal handlers later, off the stack the program chose";
#endif
  struct sigaction sa {}, old {};
  sa.sa_handler = NoteAltStack;
  // Without SA_ONSTACK the handler would run on the normal stack even if the thread had set up an
  // alternate one. The former action is kept in old and put back at the end.
  sa.sa_flags = SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR2, &sa, &old), 0);
  auto dev = CreateSimulDevice(-1, 0, nullptr, true);
  std::string err;
  ASSERT_TRUE(dev->OpenPort(err)) << err;
  pid_t tid = 0;
  // The thread may not be started or named yet when OpenPort returns, so its name is polled for up
  // to 30 s.
  for (int i = 0; i < 600 && (tid = ThreadNamed("qmx-simul")) == 0; ++i) dev->ReceiveEvent->WaitFor(50);
  ASSERT_NE(tid, 0) << "no pacing thread";
  // tgkill sends the signal to this very thread; a signal sent to the process could be handled by
  // another one, whose stack says nothing about the pacing thread.
  ASSERT_EQ(::syscall(SYS_tgkill, ::getpid(), tid, SIGUSR2), 0);
  // The signal is handled some time after the call returns, so wait until the handler has replaced
  // the -1.
  for (int i = 0; i < 600 && g_onAltStack.load() < 0; ++i) dev->ReceiveEvent->WaitFor(50);
  EXPECT_EQ(g_onAltStack.load(), 1);
  ASSERT_TRUE(dev->ClosePort());
  ::sigaction(SIGUSR2, &old, nullptr);
}

}  // namespace
}  // namespace qmx
