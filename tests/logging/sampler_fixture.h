#pragma once
// A multi-sampler writing into a temporary folder on injected clocks, with
// its messages noted, and three sources: two counters and a sensor.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/messages.h"
#include "fake_source.h"

namespace qmx::test {

class TSamplerFixture : public ::testing::Test {
 protected:
  // bIntervalMs: the second counter's interval; io: the file calls (nullptr: the real files).
  explicit TSamplerFixture(int32_t bIntervalMs, TLogFileIO* io = nullptr)
      : sampler(-1, [this](int32_t, int32_t code, int32_t, const std::string& text, int32_t kind, bool) {
          messages.push_back({code, kind, text});
        }),
        b{1, bIntervalMs} {
    sampler.SetDefaultFolder(dir.Path());
    sampler.SetClock([this] { return clock; });
    sampler.SetTicks([this] { return ticks; });
    sampler.SetFileIO(io);
    // Each step is checked once the writer has done it.
    sampler.SetWaitForWrites(true);
    a.ReportTime = EncodeDateTime({2026, 12, 13, 12, 0, 0, 0});
    sampler.BaseUpdateSessionList({&a, &b, &sensor});
  }

  int Count(int32_t code, int32_t kind = -1) const {
    int n = 0;
    for (const auto& m : messages) n += m.Code == code && (kind < 0 || m.Kind == kind);
    return n;
  }

  TTempDir dir;
  TDateTime clock = EncodeDateTime({2026, 12, 13, 12, 0, 0, 0});
  TTicks ticks = 1'000'000;
  std::vector<TMessage> messages;
  TQMX_MultiSampler sampler;
  TFakeSource a{0, 1000};
  TFakeSource b;
  TFakeSource sensor{2, 1000, 1};
};

}  // namespace qmx::test
