// A chain of instances in one process: a counter session on the simulator
// with its local data server on (A), a receiver session fed by it over
// loopback that runs a data server of its own (B), and a receiver of B (C).
// Every session has a log definition in the real multi-sampler; B and C
// take their device time from the received time stamps and log the same
// lines as A.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "demo_road.h"
#include "fake_source.h"
#include "logging/session_source.h"
#include "sessions/zt_session.h"
#include "zt_session_access.h"

namespace qmx::test {
namespace {

class ReceivedStreamE2E : public TDemoRoadTest {};

// The data lines of every file of a definition (header and comments left out).
std::vector<std::string> DataLines(const std::string& folder, const std::string& base) {
  std::vector<std::string> r;
  for (const auto& name : FilesIn(folder)) {
    if (name.rfind(base + "_", 0) != 0) continue;
    for (const auto& l : SplitCrLf(ReadFile(folder + name)))
      if (!l.empty() && l[0] != '#' && l.find("# # ") == std::string::npos) r.push_back(l);
  }
  return r;
}

constexpr size_t kTimeLength = 17;  // "YYMMDD HHNNSS.ZZZ"

// Seconds of the day of a line's time column.
int SecondOfDayText(const std::string& line) {
  return std::stoi(line.substr(7, 2)) * 3600 + std::stoi(line.substr(9, 2)) * 60 + std::stoi(line.substr(11, 2));
}

TEST_F(ReceivedStreamE2E, AChainOfInstancesLogsInEveryInstance) {
  TTempDir dir;
  TQMX_MultiSampler sampler(-1, [](int32_t, int32_t, int32_t, const std::string&, int32_t, bool) {});
  sampler.SetDefaultFolder(dir.Path());

  auto a = std::make_shared<TZTSessionItem>(-1, 0, nullptr, nullptr);
  ZtState::DemoRate(*a) = 6;  // 100 ms
  a->SetOpenParams("DemoData", ctUSB, 0x00FF00, "A");
  TSessionSamplerSource aSrc(*a);
  registry_.SetSession(0, a);
  ASSERT_EQ(a->OpenDevice(), "");
  ASSERT_TRUE(a->SetLocalTcpServer(true, 0));
  ASSERT_NE(ZtState::LocalTcpServerPort(*a), 0);

  auto b = std::make_shared<TZTSessionItem>(-1, 1, nullptr, nullptr);
  b->SetOpenParams(fmt::format("TCP:127.0.0.1:{}", ZtState::LocalTcpServerPort(*a)), ctTCPServer, 0x0000FF, "B");
  TSessionSamplerSource bSrc(*b);
  registry_.SetSession(1, b);
  ASSERT_EQ(b->OpenDevice(), "");
  ASSERT_TRUE(b->SetLocalTcpServer(true, 0));
  ASSERT_NE(ZtState::LocalTcpServerPort(*b), 0);

  auto c = std::make_shared<TZTSessionItem>(-1, 2, nullptr, nullptr);
  c->SetOpenParams(fmt::format("TCP:127.0.0.1:{}", ZtState::LocalTcpServerPort(*b)), ctTCPServer, 0xFF0000, "C");
  TSessionSamplerSource cSrc(*c);
  registry_.SetSession(2, c);
  ASSERT_EQ(c->OpenDevice(), "");

  sampler.BaseUpdateSessionList({&aSrc, &bSrc, &cSrc});
  StartReportThread();
  ASSERT_TRUE(WaitUntil([&] { return c->GetQmbStore()->GetChannelCount() > 0; }, std::chrono::seconds(60)));

  auto def = [&](const std::string& name, int32_t index) {
    std::array<TEnableSet, kEnableSets> sets{};
    for (auto& e : sets[0]) e = true;
    TLogDefinition d;
    d.AddSimple(TSimpleLogDefinition(index, 0x0003, false, scStandard, sets));
    d.FileName = dir.Path() + name + ".txt";
    d.AddHeader = true;
    d.Enabled = true;
    return sampler.BaseAddDefinition(d);
  };
  def("A", 0);
  def("B", 1);
  def("C", 2);
  ASSERT_TRUE(WaitUntil([&] { return DataLines(dir.Path(), "C").size() >= 40; }, std::chrono::seconds(60)))
      << "A: " << DataLines(dir.Path(), "A").size() << ", B: " << DataLines(dir.Path(), "B").size();
  thread_.reset();
  for (int32_t i = 0; i < sampler.DefinitionSlots(); ++i) sampler.BaseRemoveDefinition(i);
  // The files are the writer thread's: read once it has done all.
  ASSERT_TRUE(sampler.Flush());

  // The values of each line of B and C equal those of a line of A, in the
  // same order and without a gap; the time columns lie within a second.
  const auto la = DataLines(dir.Path(), "A");
  ASSERT_FALSE(la.empty());
  for (const char* name : {"B", "C"}) {
    SCOPED_TRACE(name);
    const auto lr = DataLines(dir.Path(), name);
    ASSERT_GE(lr.size(), 30u);
    const auto values = [](const std::string& l) { return l.substr(kTimeLength); };
    // A receiver lags A: its definition, added after A's, may log a report
    // or two that A had before its own definition started. Either file can
    // therefore begin first; compare from the first line both hold.
    size_t startA = 0, startR = 0;
    const auto inA = std::find_if(la.begin(), la.end(), [&](const std::string& l) { return values(l) == values(lr[0]); });
    if (inA != la.end()) {
      startA = size_t(inA - la.begin());
    } else {
      const auto inR = std::find_if(lr.begin(), lr.end(), [&](const std::string& l) { return values(l) == values(la[0]); });
      ASSERT_NE(inR, lr.end()) << "no line in common; first lines:\n" << la[0] << "\n" << lr[0];
      startR = size_t(inR - lr.begin());
    }
    const size_t n = std::min(lr.size() - startR, la.size() - startA);
    ASSERT_GE(n, 20u);
    for (size_t k = 0; k < n; ++k) {
      ASSERT_EQ(values(lr[startR + k]), values(la[startA + k])) << "line " << k;
      const int ta = SecondOfDayText(la[startA + k]), tr = SecondOfDayText(lr[startR + k]);
      const int diff = std::abs(tr - ta);
      EXPECT_LE(std::min(diff, 86400 - diff), 1) << la[startA + k] << "\n" << lr[startR + k];
    }
  }
}

}  // namespace
}  // namespace qmx::test
