#pragma once
// A counter data store wired to a recording multi-sampler, with its error
// and warning events captured, and helpers that build report lines.
#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "recording_sampler.h"
#include "sessions/clock_alarm.h"
#include "sessions/qmb_data.h"

namespace qmx::test {

struct TPosted {
  int32_t Code = 0;
  std::string Text;
};

class TStoreFixture {
 public:
  TStoreFixture() { NewStore(); }

  // A fresh store, wired as at the start.
  void NewStore() {
    Store = std::make_unique<TQMB_DataManagement>(-1, 0, false);
    Store->SetMultiSampler(&Sampler);
    Store->OnError = [this](int32_t code, int32_t, const std::string& t) { Errors.push_back({code, t}); };
    Store->OnWarning = [this](int32_t code, int32_t, const std::string& t) { Warnings.push_back({code, t}); };
    Store->SetAddLogStrings(true);
  }
  // A clock warning on channel 1 for anything off 10 MHz by more than eps Hz,
  // after repeat values outside.
  void WatchChannel1(double eps, int32_t repeat) {
    auto& item = Alarms.GetItem(1);
    item.Channel = 1;
    item.Freq = 10e6;
    item.Eps = eps;
    item.Alarm = true;
    Alarms.Repeat = repeat;
    Alarms.ResetState();
    Store->SetClockAlarms(&Alarms);
  }

  TRecordingSampler Sampler;
  TClockAlarmDefs Alarms;  // outlives the store, which points to it
  std::unique_ptr<TQMB_DataManagement> Store;
  std::vector<TPosted> Errors;
  std::vector<TPosted> Warnings;
};

// Header word: mode in bits 12..14, interval index (1000 ms = 9) in bits 8..11.
inline int32_t HeaderWord(int32_t mode, int32_t intervalIndex = 9) { return (mode << 12) | (intervalIndex << 8); }

// A text report: the header word, then ";" and a 26-character field per value.
inline std::string TextReport(int32_t word, const std::vector<std::string>& values) {
  std::string s = fmt::format("{:04X}", word);
  for (const auto& v : values) s += fmt::format(";{:>26}", v);
  return s;
}

// A raw report: per channel ";", a blank and "T1 T2 T3" in 4 hex digits each.
inline std::string RawReport(int32_t word, const std::vector<std::array<int, 3>>& fields) {
  std::string s = fmt::format("{:04X}", word);
  for (const auto& f : fields) s += fmt::format("; {:04X} {:04X} {:04X}", f[0], f[1], f[2]);
  return s;
}

}  // namespace qmx::test
