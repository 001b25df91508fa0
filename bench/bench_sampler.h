/*
 * Feeds a multi-sampler without real devices, using sources with fixed answers, which differ only
 * in index and serial number, and prepared report strings. A benchmark first registers the sources
 * through AddBenchSources, then pushes entries of BenchReports under the same indices. The sampler
 * receives raw pointers while the returned vector owns the objects, so the caller has to hold that
 * vector for as long as the sampler may ask a source.
 */
#pragma once
// Pieces shared by the multi-sampler benchmarks: a 4-channel counter at 1 ms
// and a few distinct reports of it.
#include <fmt/format.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "logging/qmx_multi_sampler.h"

namespace qmx::bench {

class TBenchSource : public TSamplerSource {
 public:
  TBenchSource(int32_t index, int32_t serial) : index_(index), serial_(serial) {}
  int32_t SourceIndex() const override { return index_; }
  bool SourceIsCopy() const override { return false; }
  int32_t SourceSessionType() const override { return 0; }
  int32_t SourceIntervalMs() const override { return 1; }
  int32_t SourceSerialNumber() const override { return serial_; }
  TDateTime ReportDateTime() const override { return 46369.5; }
  int32_t ChannelCount(TSourceChannelSet) const override { return 4; }
  std::string ChannelName(TSourceChannelSet, int32_t j) const override { return fmt::format("Ch{}", j); }
  bool CarriesHmvPart() const override { return false; }
  std::string FriendlyName() const override { return {}; }
  std::string OpenString() const override { return "USB:QMB"; }
  std::string ModeName() const override { return "Phase"; }
  std::string IntervalName() const override { return "1ms"; }
  std::string ScramblerName() const override { return "off"; }
  bool LinCombInUse(int32_t) const override { return false; }
  std::string LinCombName(int32_t) const override { return {}; }
  std::vector<double> LinCombFactors(int32_t) const override { return {}; }
  std::vector<double> HmvCalibration() const override { return {}; }
  int32_t WIOCards() const override { return 0; }

 private:
  int32_t index_;
  int32_t serial_;
};

// Sources 0..n-1 handed to the sampler; serial(i) gives each its device.
template <typename Serial>
std::vector<std::unique_ptr<TBenchSource>> AddBenchSources(TQMX_MultiSampler& sampler, int32_t n, Serial serial) {
  std::vector<std::unique_ptr<TBenchSource>> sources;
  std::vector<TSamplerSource*> list;
  for (int32_t i = 0; i < n; ++i) {
    // Each object sits on the heap, so the pointer taken here stays valid when the vector grows or
    // is returned.
    sources.push_back(std::make_unique<TBenchSource>(i, serial(i)));
    list.push_back(sources.back().get());
  }
  sampler.BaseUpdateSessionList(list);
  return sources;
}

// A few distinct reports of 4 channels.
inline std::vector<TMultiSamplerStrings> BenchReports() {
  // The fixed seed repeats the same values on every run, which keeps timings comparable.
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> v(-1e3, 1e3);
  // Callers pick a report with tick % 64, so the size must not drop below 64.
  std::vector<TMultiSamplerStrings> reports(64);
  for (size_t r = 0; r < reports.size(); ++r) {
    auto& s = reports[r];
    s[0] = "0";
    for (int c = 0; c < 4; ++c) s[0] += fmt::format("{:26.6f}", v(rng));
    // The offset stays within 0.001 of 1e7, so a value takes at most 20 characters and the width
    // of 22 keeps blanks between the columns.
    for (int c = 0; c < 4; ++c) s[1] += fmt::format("{:22.11f}", 1e7 + v(rng) * 1e-6);
    // For example, r = 37 gives "261213 120003.037".
    s[8] = fmt::format("261213 1200{:02}.{:03}", r / 10 % 60, r % 1000);
  }
  return reports;
}

}  // namespace qmx::bench
