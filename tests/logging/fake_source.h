#pragma once
// Sessions as the multi-sampler sees them, and helpers that read log files.
#include <array>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "logging/qmx_multi_sampler.h"
#include "temp_dir.h"

namespace qmx::test {

class TFakeSource : public TSamplerSource {
 public:
  TFakeSource(int32_t index, int32_t intervalMs, int32_t sessionType = 0, bool copy = false)
      : Index(index), Interval(intervalMs), Type(sessionType), Copy(copy) {}

  int32_t SourceIndex() const override { return Index; }
  bool SourceIsCopy() const override { return Copy; }
  int32_t SourceSessionType() const override { return Type; }
  int32_t SourceIntervalMs() const override { return Interval; }
  int32_t SourceSerialNumber() const override { return Serial; }
  TDateTime ReportDateTime() const override { return ReportTime; }
  TDateTime ReportPcTime() const override { return PcTime; }
  std::string FriendlyName() const override { return Friendly; }
  std::string OpenString() const override { return Open; }
  std::string ModeName() const override { return "Phase"; }
  std::string IntervalName() const override { return Interval >= 1000 ? std::to_string(Interval / 1000) + "s" : std::to_string(Interval) + "ms"; }
  std::string ScramblerName() const override { return "off"; }
  int32_t ChannelCount(TSourceChannelSet) const override { return Channels; }
  std::string ChannelName(TSourceChannelSet, int32_t j) const override {
    return j >= 1 && j <= static_cast<int32_t>(Names.size()) ? Names[static_cast<size_t>(j - 1)] : "Ch" + std::to_string(j);
  }

  bool CarriesHmvPart() const override { return Copy || HmvOnly; }
  bool LinCombInUse(int32_t k) const override { return (k == 1 || k == 2) && LinCombOn[static_cast<size_t>(k - 1)]; }
  std::string LinCombName(int32_t k) const override { return "LinComb" + std::to_string(k); }
  std::vector<double> LinCombFactors(int32_t k) const override {
    return LinCombInUse(k) ? std::vector<double>(static_cast<size_t>(Channels), 0.5) : std::vector<double>();
  }
  std::vector<double> HmvCalibration() const override { return Calibration; }
  int32_t WIOCards() const override { return Cards; }

  int32_t Index;
  int32_t Interval;
  int32_t Type;
  bool Copy;
  int32_t Serial = 1234;
  int32_t Channels = 2;
  TDateTime ReportTime = std::nan("");
  TDateTime PcTime = std::nan("");  // when the report was taken
  std::string Friendly;
  std::string Open = "USB:QMB#1234";
  std::vector<std::string> Names;
  bool HmvOnly = false;
  std::array<bool, 2> LinCombOn{};
  std::vector<double> Calibration;
  int32_t Cards = 0;
};

// A definition of the given sources (index, kinds mask) with channels 1..n on.
TSimpleLogDefinition MakeSource(int32_t index, uint16_t kinds, int32_t channels = 2, uint8_t stringClass = scStandard);

// A report of one phase channel whose value names the source letter and the
// tick ("A12.0"); withTime: its time string is the tick (else the computer
// time of the source marks it).
TMultiSamplerStrings Tagged(char letter, int64_t tick, bool withTime = true);

std::vector<std::string> SplitCrLf(const std::string& text);
// Files of the folder, sorted by name.
std::vector<std::string> FilesIn(const std::string& folder);

struct TMessage {
  int32_t Code;
  int32_t Kind;
  std::string Text;
};

}  // namespace qmx::test
