// Lines pair reports of the same time: two counters of one device with
// interleaved time stamps (1000 ms main, 100 ms second), sensor sources,
// several definitions on one source, and a definition whose second source
// stalls for longer than the rings hold.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>

#include "fake_source.h"

namespace qmx::test {
namespace {

// One channel per source; the value carries the source letter and the tick.
TMultiSamplerStrings Tagged(char letter, int64_t tick) {
  TMultiSamplerStrings s;
  s[0] = "0" + fmt::format("{:>26}", fmt::format("{}{}.0", letter, tick));
  s[1] = fmt::format("{:>22}", fmt::format("{}{}.0", letter, tick));
  s[8] = fmt::format("{:017}", tick);
  return s;
}

struct TLineCheck {
  int lines = 0;
  int complete = 0;  // lines with every expected source
  std::vector<std::string> bad;
};

// Every tag of a line must name the main source's tick; letters in
// `second` are 1000 ms sources read by a 100 ms main (their tick is the
// start of the main tick's second).
TLineCheck CheckFile(const std::string& file, char main, const std::string& expected, const std::string& second = "") {
  TLineCheck r;
  for (const auto& line : SplitCrLf(ReadFile(file))) {
    if (line.empty() || line[0] == '#') continue;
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
    if (!tags.count(main)) {
      r.bad.push_back(line);
      continue;
    }
    const int64_t t = tags[main];
    bool all = true;
    for (char c : expected) all = all && tags.count(c);
    r.complete += all;
    for (const auto& [c, v] : tags) {
      const int64_t want = second.find(c) != std::string::npos ? t - t % 10 : t;
      if (v != want) {
        r.bad.push_back(line);
        break;
      }
    }
  }
  return r;
}

// bInterval: 100 (ten reports of B per second) or 1000.
void RunFixture(bool fast, int64_t stallSeconds, int32_t bInterval) {
  TTempDir dir;
  std::vector<TMessage> messages;
  TQMX_MultiSampler sampler(-1, [&](int32_t, int32_t code, int32_t, const std::string& text, int32_t kind, bool) {
    messages.push_back({code, kind, text});
  });
  sampler.SetWaitForWrites(true);
  sampler.SetDefaultFolder(dir.Path());
  TFakeSource a(0, 1000), b(1, bInterval), s(2, 1000, 1), x(3, 1000);
  a.Serial = b.Serial = 7;  // one device
  x.Serial = 99;
  a.Channels = b.Channels = s.Channels = x.Channels = 1;
  a.ReportTime = EncodeDateTime({2026, 12, 13, 12, 0, 0, 0});
  sampler.BaseUpdateSessionList({&a, &b, &s, &x});

  auto def = [&](const std::string& name, std::vector<TSimpleLogDefinition> sources) {
    TLogDefinition d;
    d.Simple = std::move(sources);
    d.FileName = dir.Path() + name + ".txt";
    d.AddHeader = true;
    d.Enabled = true;
    return sampler.BaseAddDefinition(d);
  };
  const uint16_t phase = 1u << ltPhase, freq = 1u << ltFrequency;
  const int32_t d0 = def("Synced", {MakeSource(0, phase, 1), MakeSource(1, freq, 1), MakeSource(2, phase, 1)});
  const int32_t d1 = def("Sensor", {MakeSource(0, phase | freq, 1), MakeSource(2, phase, 1)});
  const int32_t d2 = def("Stalled", {MakeSource(0, phase, 1), MakeSource(3, phase, 1)});
  const int32_t d3 = fast ? def("Fast", {MakeSource(1, freq, 1), MakeSource(0, phase, 1)}) : -1;

  // One second of all sources; time stamps come in changing order.
  auto second = [&](int64_t sec, bool xOn) {
    const int64_t n = sec * 10;
    const auto ts = static_cast<int32_t>(sec);
    if (sec % 2 == 0) {
      sampler.BaseAddTimeStamp(0, false, ts);
      sampler.BaseAddTimeStamp(1, false, ts);
      sampler.BaseAddSingleString(2, false, Tagged('S', n)[0].substr(1));
      if (xOn) {
        sampler.BaseAddTimeStamp(3, false, ts);
        sampler.BaseAddStrings(3, false, Tagged('X', n));
      }
      sampler.BaseAddStrings(1, false, Tagged('B', n));
      sampler.BaseAddStrings(0, false, Tagged('A', n));
    } else {
      sampler.BaseAddTimeStamp(1, false, ts);
      sampler.BaseAddStrings(1, false, Tagged('B', n));
      sampler.BaseAddTimeStamp(0, false, ts);
      if (xOn) {
        sampler.BaseAddTimeStamp(3, false, ts);
        sampler.BaseAddStrings(3, false, Tagged('X', n));
      }
      sampler.BaseAddSingleString(2, false, Tagged('S', n)[0].substr(1));
      sampler.BaseAddStrings(0, false, Tagged('A', n));
    }
    for (int k = 1; k < 1000 / bInterval; ++k) sampler.BaseAddStrings(1, false, Tagged('B', n + k));
  };

  int64_t sec = 0;
  for (; sec < 20; ++sec) second(sec, true);
  const std::string stalledFirst = sampler.CurrentFileName(d2);
  ASSERT_FALSE(stalledFirst.empty());
  // X stops for longer than a ring holds: A's ring overflows under the
  // stalled definition while the others keep writing.
  for (; sec < 20 + stallSeconds; ++sec) second(sec, false);
  for (; sec < 20 + stallSeconds + 30; ++sec) second(sec, true);
  const int64_t total = 20 + stallSeconds + 30;

  const std::string files[4] = {sampler.CurrentFileName(d0), sampler.CurrentFileName(d1), sampler.CurrentFileName(d2),
                                fast ? sampler.CurrentFileName(d3) : "-"};
  for (const auto& f : files) ASSERT_FALSE(f.empty());

  const TLineCheck c0 = CheckFile(files[0], 'A', "ABS");
  EXPECT_TRUE(c0.bad.empty()) << c0.bad.size() << " bad lines, first: " << c0.bad.front();
  EXPECT_GT(c0.complete, total - 5);
  const TLineCheck c1 = CheckFile(files[1], 'A', "AS");
  EXPECT_TRUE(c1.bad.empty()) << c1.bad.size() << " bad lines, first: " << c1.bad.front();
  EXPECT_GT(c1.complete, total - 5);
  if (fast) {
    // A 100 ms main source with the 1000 ms one repeated on ten lines.
    const TLineCheck c3 = CheckFile(files[3], 'B', "BA", "A");
    EXPECT_TRUE(c3.bad.empty()) << c3.bad.size() << " bad lines, first: " << c3.bad.front();
    EXPECT_GT(c3.complete, 10 * (total - 5));
  }
  if (stallSeconds <= kDefaultRingReports) return;

  // The stalled definition's file ended when its report was lost, and the
  // next file starts aligned.
  EXPECT_NE(files[2], stalledFirst);
  const TLineCheck c2a = CheckFile(stalledFirst, 'A', "AX");
  EXPECT_TRUE(c2a.bad.empty()) << c2a.bad.front();
  const TLineCheck c2 = CheckFile(files[2], 'A', "AX");
  EXPECT_TRUE(c2.bad.empty()) << c2.bad.size() << " bad lines, first: " << c2.bad.front();
  EXPECT_GE(c2.complete, 29);
  EXPECT_EQ(SplitCrLf(ReadFile(files[2]))[1], "#Message:   Source A log buffer overflow");
  int overflow = 0;
  for (const auto& m : messages) overflow += m.Text.find("(Source A log buffer overflow)") != std::string::npos;
  EXPECT_EQ(overflow, 1) << "reported once, not per dropped report";
}

TEST(AlignmentTest, LinesPairReportsOfTheSameTime) { RunFixture(true, 100, 100); }

TEST(AlignmentTest, ADefinitionStalledBeyondTheRingsRestartsAligned) { RunFixture(false, kDefaultRingReports + 20, 1000); }

// Counters of two devices in one definition, told apart by their serial
// numbers (as the definition dialog finds them, or one device assumed): the
// lines pair reports of the same time stamp whatever order the sources'
// stamps and reports come in, also when some counters' serial numbers are
// known only after a while or one counter's reports come late for a few
// seconds (the lines wait for them and start aligned; once written, lines
// wait for the late reports and lose none).
TEST(AlignmentTest, CountersOfTwoDevicesPairTheirTimeStamps) {
  struct TCase {
    bool DifferentDevices;
    bool Rotating;        // the sources' order changes every second
    std::string Unknown;  // letters whose serial number is unknown at first
    int64_t UnknownSeconds;
    char Late;  // the counter whose stream stalls after its time stamp of LateFrom
    int64_t LateFrom;
    int64_t LateSeconds;
  };
  std::vector<TCase> cases;
  for (const bool different : {true, false}) {
    for (const bool rotating : {true, false}) {
      cases.push_back({different, rotating, "", 0, 0, 0, 0});
      for (const char* unknown : {"B", "X", "BX", "AY"}) cases.push_back({different, rotating, unknown, 5, 0, 0, 0});
      for (const char late : {'B', 'X', 'Y'}) {
        cases.push_back({different, rotating, "", 0, late, 0, 5});
        cases.push_back({different, rotating, "", 0, late, 10, 5});
      }
    }
    // The wait ends in each phase of the rotation.
    for (int64_t wait = 6; wait <= 8; ++wait) cases.push_back({different, true, "Y", wait, 0, 0, 0});
    cases.push_back({different, true, "B", 1, 0, 0, 0});
    cases.push_back({different, false, "ABXY", 3, 0, 0, 0});
  }
  for (const TCase& c : cases) {
    SCOPED_TRACE(fmt::format("different devices {}, rotating {}, serial of {} unknown for {} s, {} late from {} for {} s",
                             c.DifferentDevices, c.Rotating, c.Unknown, c.UnknownSeconds, c.Late ? c.Late : '-',
                             c.LateFrom, c.LateSeconds));
    TTempDir dir;
    TQMX_MultiSampler sampler(-1, {});
    sampler.SetWaitForWrites(true);
    sampler.SetDefaultFolder(dir.Path());
    TFakeSource a(0, 1000), b(1, 1000), x(3, 1000), y(4, 1000);
    const std::pair<TFakeSource*, char> fakes[] = {{&a, 'A'}, {&b, 'B'}, {&x, 'X'}, {&y, 'Y'}};
    a.Serial = b.Serial = 7;
    x.Serial = y.Serial = 99;
    auto setSerials = [&](bool known) {
      for (const auto& [f, letter] : fakes) {
        if (c.Unknown.find(letter) == std::string::npos) continue;
        f->Serial = known ? (letter == 'A' || letter == 'B' ? 7 : 99) : -1;
      }
    };
    setSerials(c.UnknownSeconds == 0);
    a.Channels = b.Channels = x.Channels = y.Channels = 1;
    sampler.BaseUpdateSessionList({&a, &b, &x, &y});
    const uint16_t phase = 1u << ltPhase, freq = 1u << ltFrequency;
    TLogDefinition d;
    d.Simple = {MakeSource(0, phase, 1), MakeSource(3, phase, 1), MakeSource(1, freq, 1), MakeSource(4, freq, 1)};
    d.FileName = dir.Path() + "Devices.txt";
    d.DifferentDevices = c.DifferentDevices;
    d.Enabled = true;
    const int32_t def = sampler.BaseAddDefinition(d);
    const std::pair<int32_t, char> sources[] = {{3, 'X'}, {0, 'A'}, {4, 'Y'}, {1, 'B'}};
    constexpr int64_t kSeconds = 30;
    std::vector<int64_t> held;  // the late counter's seconds held back (of the first only its report)
    for (int64_t sec = 0; sec < kSeconds; ++sec) {
      if (sec == c.UnknownSeconds) setSerials(true);
      for (size_t k = 0; k < 4; ++k) {
        const auto& [index, letter] = sources[(k + (c.Rotating ? static_cast<size_t>(sec) : 0)) % 4];
        if (letter == c.Late && sec == c.LateFrom + c.LateSeconds) {
          for (const int64_t h : held) {
            if (h != c.LateFrom) sampler.BaseAddTimeStamp(index, false, static_cast<int32_t>(h));
            sampler.BaseAddStrings(index, false, Tagged(letter, h * 10));
          }
        }
        if (letter == c.Late && sec >= c.LateFrom && sec < c.LateFrom + c.LateSeconds) {
          if (sec == c.LateFrom) sampler.BaseAddTimeStamp(index, false, static_cast<int32_t>(sec));
          held.push_back(sec);
          continue;
        }
        sampler.BaseAddTimeStamp(index, false, static_cast<int32_t>(sec));
        sampler.BaseAddStrings(index, false, Tagged(letter, sec * 10));
      }
    }
    const std::string file = sampler.CurrentFileName(def);
    ASSERT_FALSE(file.empty());
    const TLineCheck r = CheckFile(file, 'A', "ABXY");
    EXPECT_TRUE(r.bad.empty()) << r.bad.size() << " bad lines, first: " << r.bad.front();
    // Lines wait for what was not there at the start; a late counter's
    // reports, once lines were written, all reach their lines.
    const int64_t unwritten = c.UnknownSeconds + (c.LateFrom == 0 ? c.LateSeconds : 0);
    EXPECT_GE(r.complete, kSeconds - unwritten - 2);
    if (c.LateFrom > 0) {
      EXPECT_EQ(r.complete, r.lines) << "a line without the late reports";
    }
  }
}

// Counters of two devices started at different moments count their stamps
// from different starts, so their stamps never agree (or agree only when
// the later start's stamp comes first). A definition that takes them for one
// device (as one written before the second counter was known) still writes
// its lines, each with both counters, and loses none once begun.
TEST(AlignmentTest, CountersOfDevicesStartedApartStillWriteLines) {
  struct TCase {
    int32_t Offset;  // X's stamps ahead of A's (negative: behind)
    bool XFirst;     // X's stamp and report come first in each second
  };
  for (const TCase c : {TCase{1, true}, TCase{1, false}, TCase{-1, true}, TCase{-1, false}, TCase{7, true},
                        TCase{-30, false}}) {
    SCOPED_TRACE(fmt::format("X's stamps {:+} s, X first {}", c.Offset, c.XFirst));
    TTempDir dir;
    TQMX_MultiSampler sampler(-1, {});
    sampler.SetWaitForWrites(true);
    sampler.SetDefaultFolder(dir.Path());
    TFakeSource a(0, 1000), x(3, 1000);
    a.Serial = 7;
    x.Serial = 99;
    a.Channels = x.Channels = 1;
    sampler.BaseUpdateSessionList({&a, &x});
    TLogDefinition d;
    d.Simple = {MakeSource(0, 1u << ltPhase, 1), MakeSource(3, 1u << ltFrequency, 1)};
    d.FileName = dir.Path() + "Apart.txt";
    d.DifferentDevices = false;
    d.Enabled = true;
    const int32_t def = sampler.BaseAddDefinition(d);
    constexpr int64_t kSeconds = 30;
    for (int64_t sec = 0; sec < kSeconds; ++sec) {
      for (int32_t k = 0; k < 2; ++k) {
        const bool isX = (k == 0) == c.XFirst;
        const int32_t index = isX ? 3 : 0;
        // Stamps in tenths, as the counters send them; the tag names the second.
        sampler.BaseAddTimeStamp(index, false, static_cast<int32_t>((40 + sec + (isX ? c.Offset : 0)) * 10));
        sampler.BaseAddStrings(index, false, Tagged(isX ? 'X' : 'A', sec * 10));
      }
    }
    const std::string file = sampler.CurrentFileName(def);
    ASSERT_FALSE(file.empty()) << "no line written";
    const TLineCheck r = CheckFile(file, 'A', "AX");
    EXPECT_GE(r.complete, kSeconds - 4);
    EXPECT_EQ(r.complete, r.lines);
  }
}

// A file cut by size or by a new day goes on where the last file ended: the
// line that starts the new file holds the reports that completed it, and
// every report of the main source is in exactly one line of one file.
TEST(AlignmentTest, CutFilesGoOnWithTheNextReports) {
  struct TCase {
    bool BySize;  // else by a new day
    bool Synchronised;  // two counters of one device, else a counter and a sensor
  };
  for (const TCase c : {TCase{true, true}, TCase{true, false}, TCase{false, true}, TCase{false, false}}) {
    SCOPED_TRACE(fmt::format("cut by {}, synchronised {}", c.BySize ? "size" : "day", c.Synchronised));
    TTempDir dir;
    TQMX_MultiSampler sampler(-1, {});
    sampler.SetWaitForWrites(true);
    sampler.SetDefaultFolder(dir.Path());
    TFakeSource a(0, 1000), b(1, 1000, c.Synchronised ? 0 : 1);
    a.Serial = b.Serial = 7;
    a.Channels = b.Channels = 1;
    sampler.BaseUpdateSessionList({&a, &b});
    const uint16_t phase = 1u << ltPhase, freq = 1u << ltFrequency;
    TLogDefinition d;
    d.Simple = {MakeSource(0, phase, 1), MakeSource(1, c.Synchronised ? freq : phase, 1)};
    d.FileName = dir.Path() + "Cut.txt";
    d.FileSize = c.BySize ? 10 : 0;  // clamped to the smallest limit
    d.Enabled = true;
    sampler.BaseAddDefinition(d);
    const int64_t seconds = c.BySize ? 2000 : 60;
    for (int64_t sec = 0; sec < seconds; ++sec) {
      a.ReportTime = EncodeDateTime({2026, 12, 13, 23, 59, 30, 0}) + static_cast<double>(sec) / 86400.0;
      if (c.Synchronised) {
        sampler.BaseAddTimeStamp(1, false, static_cast<int32_t>(sec));
        sampler.BaseAddStrings(1, false, Tagged('B', sec * 10));
        sampler.BaseAddTimeStamp(0, false, static_cast<int32_t>(sec));
      } else {
        sampler.BaseAddSingleString(1, false, Tagged('B', sec * 10)[0].substr(1));
      }
      sampler.BaseAddStrings(0, false, Tagged('A', sec * 10));
    }
    const auto files = FilesIn(dir.Path());
    ASSERT_GE(files.size(), 2u);
    std::vector<std::string> lines;
    for (const auto& f : files) {
      const TLineCheck r = CheckFile(dir.Path() + f, 'A', "AB");
      EXPECT_TRUE(r.bad.empty()) << f << ": " << r.bad.size() << " bad lines, first: " << r.bad.front();
      EXPECT_EQ(r.complete, r.lines) << f;
      for (const auto& line : SplitCrLf(ReadFile(dir.Path() + f))) {
        if (!line.empty() && line[0] != '#') lines.push_back(line);
      }
    }
    ASSERT_EQ(static_cast<int64_t>(lines.size()), seconds);
    for (int64_t sec = 0; sec < seconds; ++sec) {
      EXPECT_NE(lines[static_cast<size_t>(sec)].find(fmt::format("A{}.0", sec * 10)), std::string::npos)
          << lines[static_cast<size_t>(sec)];
    }
  }
}

// The main source of two counters goes from 1 s to 500 ms and announces it
// (measurement settings changed): the file is cut, and the other source's
// report that waited for its line at the cut is in the next file, each of
// its reports now on two lines, with the main source's reports of its second.
TEST(AlignmentTest, ANewIntervalOfTheMainSourceKeepsTheOtherSourcesReports) {
  TTempDir dir;
  TQMX_MultiSampler sampler(-1, {});
  sampler.SetWaitForWrites(true);
  sampler.SetDefaultFolder(dir.Path());
  TFakeSource a(0, 1000), b(1, 1000);
  a.Serial = 1;
  b.Serial = 2;
  a.Channels = b.Channels = 1;
  sampler.BaseUpdateSessionList({&a, &b});
  TLogDefinition d;
  d.Simple = {MakeSource(0, 1u << ltPhase, 1), MakeSource(1, 1u << ltPhase, 1)};
  d.FileName = dir.Path() + "Interval.txt";
  d.AddHeader = true;
  d.DifferentDevices = true;
  d.Enabled = true;
  sampler.BaseAddDefinition(d);
  constexpr int64_t kSeconds = 20, kSwitch = 10;
  for (int64_t sec = 0; sec < kSeconds; ++sec) {
    sampler.BaseAddTimeStamp(1, false, static_cast<int32_t>(sec * 10));
    sampler.BaseAddStrings(1, false, Tagged('B', sec * 10));
    if (sec == kSwitch) {
      a.Interval = 500;
      sampler.UpdateSession(0, false, seMeasurementSettings, {});
    }
    sampler.BaseAddTimeStamp(0, false, static_cast<int32_t>(sec * 10));
    sampler.BaseAddStrings(0, false, Tagged('A', sec * 10));
    if (sec >= kSwitch) sampler.BaseAddStrings(0, false, Tagged('A', sec * 10 + 5));
  }
  const auto files = FilesIn(dir.Path());
  ASSERT_EQ(files.size(), 2u);
  std::vector<std::string> text;
  for (size_t f = 0; f < files.size(); ++f) {
    // Every line holds both sources, B's report of A's second.
    const TLineCheck r = CheckFile(dir.Path() + files[f], 'A', "AB", f == 0 ? "" : "B");
    EXPECT_TRUE(r.bad.empty()) << files[f] << ": " << r.bad.size() << " bad lines, first: " << r.bad.front();
    EXPECT_EQ(r.complete, r.lines) << files[f];
    text.push_back(ReadFile(dir.Path() + files[f]));
  }
  EXPECT_NE(text[1].find("#Message:   Source A Measurement settings changed"), std::string::npos);
  // Every report of B is in a line: before the cut on one, after it on two.
  for (int64_t sec = 0; sec < kSeconds; ++sec) {
    const std::string tag = fmt::format("B{}.0", sec * 10);
    size_t n = 0;
    for (const auto& t : text) {
      for (size_t p = t.find(tag); p != std::string::npos; p = t.find(tag, p + 1)) ++n;
    }
    EXPECT_EQ(n, sec < kSwitch ? 1u : 2u) << "report " << tag;
  }
}

}  // namespace
}  // namespace qmx::test
