// A restart of one source moves no other source to another moment: the
// multi-sampler with three counters of one device (A, the first, and D at
// 100 ms, B at 1 s), each report tagged with its tick of 100 ms. A's reports
// run ahead of the others' (they wait for their lines) when A restarts:
// its data are cleared, its header changes, its first report after the
// restart is skipped. Per line every tag must be of the line's moment (B:
// the second that holds it), and a moment without a line must be counted in
// a file; also when A's reports wait far ahead of the others'. Then D goes
// while B's reports wait for A's lines.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "fake_source.h"

namespace qmx::test {
namespace {

struct TCheck {
  int64_t lines = 0, placeholders = 0, missing = 0, counted = 0;
  std::vector<std::string> bad;
};

// lineTicks: the moments of the main source's lines in order (its gate).
TCheck CheckFiles(const std::string& folder, const std::vector<int64_t>& lineTicks) {
  TCheck r;
  std::vector<int64_t> seen;
  const std::regex lost(R"((\d+) lines? not written)");
  auto names = FilesIn(folder);
  const auto number = [](const std::string& n) { return std::stoi(n.substr(n.rfind('_') + 1)); };
  std::sort(names.begin(), names.end(), [&](const auto& a, const auto& b) { return number(a) < number(b); });
  for (const auto& n : names) {
    for (const auto& line : SplitCrLf(ReadFile(folder + n))) {
      std::smatch m;
      if (std::regex_search(line, m, lost)) r.counted += std::stoll(m[1].str());
      if (line.empty() || line[0] == '#' || line.find("# #") != std::string::npos) continue;
      ++r.lines;
      std::map<char, int64_t> tags;
      for (size_t i = 17; i < line.size(); ++i) {
        if (line[i] < 'A' || line[i] > 'Z') continue;
        size_t j = i + 1;
        int64_t v = 0;
        while (j < line.size() && line[j] >= '0' && line[j] <= '9') v = v * 10 + (line[j++] - '0');
        tags[line[i]] = v;
        i = j;
      }
      r.placeholders += !tags.count('A');
      const int64_t t = tags.count('A') ? tags['A'] : tags.count('D') ? tags['D'] : -1;
      bool ok = t >= 0 && tags.count('B') && tags['B'] == t - t % 10 && (!tags.count('D') || tags['D'] == t);
      ok = ok && (seen.empty() || t > seen.back());
      if (!ok) r.bad.push_back(line);
      if (t >= 0) seen.push_back(t);
    }
  }
  for (int64_t t : lineTicks) {
    if (!seen.empty() && t > seen.front() && t < seen.back() && !std::binary_search(seen.begin(), seen.end(), t))
      ++r.missing;
  }
  return r;
}

TEST(RestartLinesTest, EveryLineKeepsOneMomentWhenTheFirstSourceRestartsAndWhenASourceGoes) {
  TTempDir dir;
  TQMX_MultiSampler sampler(-1, nullptr);
  sampler.SetWaitForWrites(true);
  sampler.SetDefaultFolder(dir.Path());
  TFakeSource a(0, 100), b(1, 1000), d(2, 100);
  a.Serial = b.Serial = d.Serial = 7;  // one device: stamps of one clock
  a.Channels = b.Channels = d.Channels = 1;
  sampler.BaseUpdateSessionList({&a, &b, &d});
  TLogDefinition def;
  const uint16_t phase = 1u << ltPhase;
  def.Simple = {MakeSource(0, phase, 1), MakeSource(1, phase, 1), MakeSource(2, phase, 1)};
  def.FileName = dir.Path() + "Restart.txt";
  def.AddHeader = true;
  def.Enabled = true;
  sampler.BaseAddDefinition(def);

  std::vector<int64_t> lineTicks;  // A's moments (each a line or a counted loss)
  std::map<char, int64_t> next{{'A', 0}, {'B', 0}, {'D', 0}};
  std::map<char, TFakeSource*> src{{'A', &a}, {'B', &b}, {'D', &d}};
  std::map<char, bool> live{{'A', true}, {'B', true}, {'D', true}};
  // Source c reports every tick of its gate up to (not with) tick `to`.
  auto run = [&](char c, int64_t to) {
    for (; next[c] < to; ++next[c]) {
      const int64_t t = next[c];
      const int32_t g = src[c]->Interval / 100;
      if (!live[c] || t % g != 0) continue;
      if (t % 10 == 0) sampler.BaseAddTimeStamp(src[c]->Index, false, static_cast<int32_t>(t));
      sampler.BaseAddStrings(src[c]->Index, false, Tagged(c, t));
      if (c == 'A') lineTicks.push_back(t);
    }
  };
  auto all = [&](int64_t to) {
    for (int64_t t = std::max({next['A'], next['B'], next['D']}); t < to; ++t) {
      for (char c : {'A', 'B', 'D'}) run(c, t + 1);
    }
  };
  // A restarts at tick `at` (its reports up to `at` given, the others' not):
  // a new header at the gate given, its first report skipped.
  auto restart = [&](int64_t at, int32_t gate) {
    run('A', at);
    a.Interval = gate;
    sampler.BaseCounterRestarted(0, false);
    sampler.UpdateSession(0, false, seMeasurementSettings, {});
    next['A'] = at + (gate / 100 - at % (gate / 100)) % (gate / 100);
    if (next['A'] % 10 == 0) sampler.BaseAddTimeStamp(0, false, static_cast<int32_t>(next['A']));
    sampler.BaseReportSkipped(0, false);
    lineTicks.push_back(next['A']);
    ++next['A'];
  };
  all(55);
  restart(58, 100);  // the same mode again: A's reports of 55..57 wait
  all(75);
  restart(84, 100);  // the same interval again
  all(110);
  restart(134, 1000);  // A > Interval > 1s, A four reports ahead
  all(180);
  // A far ahead of the others (their reports are late): 22 reports of 1 s
  // wait when A goes back to 100 ms, then 60 reports of 100 ms.
  restart(400, 100);
  all(420);
  restart(480, 100);
  all(500);
  // D goes while B's reports wait for A's lines, the way the program drops
  // a session: closed first, then out of the list.
  run('B', 521);
  live['D'] = false;
  sampler.BaseSessionClosed(2, false);
  sampler.BaseSessionClosed(2, true);
  sampler.BaseUpdateSessionList({&a, &b});
  all(560);
  sampler.Flush();

  const TCheck r = CheckFiles(dir.Path(), lineTicks);
  for (const auto& l : r.bad) ADD_FAILURE() << "a line of more than one moment: " << l;
  EXPECT_GT(r.lines, 400);
  // A's waiting reports at the restarts: 22 of 1 s (220 moments), 60.
  EXPECT_GE(r.placeholders, 280);
  EXPECT_LT(r.placeholders, 320);
  EXPECT_EQ(r.missing, r.counted) << "every moment of A without a line is counted";
  std::cout << fmt::format("lines {}, A placeholders {}, moments without a line {}, counted {}\n", r.lines,
                           r.placeholders, r.missing, r.counted);
}

// The intervals of the sources become known after the definition was set up
// (the program's sessions publish them with their first reports): the line
// rate still follows the first source, a slower source repeats its report.
TEST(RestartLinesTest, IntervalsKnownOnlyWithTheFirstReportsSetTheShares) {
  TTempDir dir;
  TQMX_MultiSampler sampler(-1, nullptr);
  sampler.SetWaitForWrites(true);
  sampler.SetDefaultFolder(dir.Path());
  TFakeSource a(0, 0), b(1, 0);
  a.Channels = b.Channels = 1;
  a.Serial = b.Serial = 7;
  sampler.BaseUpdateSessionList({&a, &b});
  TLogDefinition def;
  const uint16_t phase = 1u << ltPhase;
  def.Simple = {MakeSource(0, phase, 1), MakeSource(1, phase, 1)};
  def.FileName = dir.Path() + "Shares.txt";
  def.AddHeader = false;
  def.Enabled = true;
  sampler.BaseAddDefinition(def);
  a.Interval = 100;
  b.Interval = 1000;
  for (int64_t t = 0; t < 100; ++t) {
    if (t % 10 == 0) {
      sampler.BaseAddTimeStamp(1, false, static_cast<int32_t>(t));
      sampler.BaseAddStrings(1, false, Tagged('B', t));
      sampler.BaseAddTimeStamp(0, false, static_cast<int32_t>(t));
    }
    sampler.BaseAddStrings(0, false, Tagged('A', t));
  }
  sampler.Flush();
  int64_t lines = 0;
  for (const auto& n : FilesIn(dir.Path())) {
    for (const auto& line : SplitCrLf(ReadFile(dir.Path() + n))) {
      const auto pa = line.find('A'), pb = line.find('B');
      if (line.empty() || line[0] == '#' || pa == std::string::npos || pb == std::string::npos) continue;
      ++lines;
      const int64_t ta = std::stoll(line.substr(pa + 1)), tb = std::stoll(line.substr(pb + 1));
      EXPECT_EQ(tb, ta - ta % 10) << line;
    }
  }
  EXPECT_GE(lines, 95) << "one line per report of A, not per report of B";
}

}  // namespace
}  // namespace qmx::test
