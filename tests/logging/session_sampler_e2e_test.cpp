// A real counter session on the simulator ("DemoData") -> report thread ->
// stores -> TQMX_MultiSampler through TSessionSamplerSource, writing to a
// temporary folder, while the window thread changes the linear
// combinations (each change starts a new file with a new header). Nothing
// may hang, and every header must match the data lines below it.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <thread>

#include "demo_road.h"
#include "fake_source.h"
#include "logging/session_source.h"
#include "sessions/sensor_session.h"
#include "sessions/zt_session.h"
#include "zt_session_access.h"

namespace qmx::test {
namespace {

class SessionSamplerE2E : public TDemoRoadTest {};

TEST_F(SessionSamplerE2E, LinearCombinationChangesWhileHeadersAreBuilt) {
  TTempDir dir;
  std::atomic<int> opened{0};
  TQMX_MultiSampler sampler(-1, [&](int32_t, int32_t code, int32_t, const std::string&, int32_t, bool) {
    if (code == kMsgLogOpened) opened.fetch_add(1);
  });
  sampler.SetDefaultFolder(dir.Path());
  auto s = std::make_shared<TZTSessionItem>(-1, 0, nullptr, nullptr);
  s->SetOpenParams("DemoData", ctUSB, 0x00FF00, "Bench");
  TSessionSamplerSource source(*s);
  sampler.BaseUpdateSessionList({&source});
  registry_.SetSession(0, s);
  ASSERT_EQ(s->OpenDevice(), "");
  StartReportThread();
  ASSERT_TRUE(WaitUntil([&] { return s->GetQmbStore()->GetChannelCount() > 0; }, std::chrono::seconds(60)));

  // The combination is in use before the first file opens, so every header carries it.
  {
    TLinearArray a = s->GetLinearArray();
    a[0].Name = "Sum0";
    a[0].Factors[0] = 1.0;
    a[0].Factors[1] = 0.5;
    s->SetLinearArray(a);
  }
  std::array<TEnableSet, kEnableSets> sets{};
  for (auto& e : sets[0]) e = true;
  sets[1][0] = true;
  TLogDefinition d(TSimpleLogDefinition(0, 0x0003, false, scStandard, sets));
  d.FileName = dir.Path() + "LC.txt";
  d.AddHeader = true;
  d.Enabled = true;
  sampler.BaseAddDefinition(d);

  // The window thread: each change is a new header. A watchdog fails the
  // test when a change does not return within 5 s.
  std::atomic<int> changes{0};
  std::atomic<bool> stop{false};
  std::thread window([&] {
    for (int k = 1; !stop.load(); ++k) {
      TLinearArray a = s->GetLinearArray();
      a[0].Name = fmt::format("Sum{}", k % 3);
      a[0].Factors[0] = 1.0;
      a[0].Factors[1] = k % 2 ? 0.5 : -0.25;
      s->SetLinearArray(a);
      changes.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  for (int target = 10; target <= 60; target += 10) {
    const int before = changes.load();
    const bool moving = WaitUntil([&] { return changes.load() > before; }, std::chrono::seconds(5));
    if (!moving) {
      ADD_FAILURE() << "the window thread is stuck";
      std::abort();  // a deadlock cannot be joined
    }
    WaitUntil([&] { return changes.load() >= target; }, std::chrono::seconds(30));
  }
  ASSERT_TRUE(WaitUntil([&] { return opened.load() >= 3; }, std::chrono::seconds(30)));
  stop = true;
  window.join();
  thread_.reset();
  sampler.BaseRemoveDefinition(0);
  // The files are the writer thread's: read once it has done all.
  ASSERT_TRUE(sampler.Flush());

  int checkedFiles = 0;
  for (const auto& name : FilesIn(dir.Path())) {
    const auto lines = SplitCrLf(ReadFile(dir.Path() + name));
    size_t t = 0;
    while (t < lines.size() && !lines[t].empty() && lines[t][0] == '#') ++t;
    if (t == 0 || t >= lines.size()) continue;  // a file without data lines
    const std::string& title = lines[t - 1];
    ASSERT_EQ(title.rfind("#PC time", 0), 0u) << name;
    bool lincomb = false;
    for (size_t k = 0; k < t; ++k) {
      if (lines[k].rfind("#LinComb1:  ", 0) == 0) {
        lincomb = true;
        EXPECT_NE(lines[k].find("1  "), std::string::npos) << lines[k];
      }
    }
    EXPECT_TRUE(lincomb) << name << ": the combination in use is in the header";
    EXPECT_NE(title.find("LC1:Sum"), std::string::npos) << title;
    for (size_t k = t; k < lines.size(); ++k) {
      if (lines[k].find("# # ") != std::string::npos) continue;
      ASSERT_EQ(lines[k].size(), title.size()) << name << " line " << k << ": title and data columns differ";
    }
    ++checkedFiles;
  }
  EXPECT_GE(checkedFiles, 2);
}

struct TLogFile {
  std::string Name;
  std::vector<std::string> Header;  // up to line T
  std::vector<std::string> Data;    // data lines (comment lines left out)
  std::vector<std::string> Comments;
  std::vector<size_t> CommentAt;  // data lines before each comment
};

// In the order they were last written (names sort by date, and a file of
// UTC time may carry an earlier date than the local one before it).
std::vector<TLogFile> ReadLogs(const std::string& folder, const std::string& base) {
  std::vector<TLogFile> r;
  std::vector<std::string> names = FilesIn(folder);
  std::vector<std::filesystem::file_time_type> written;
  for (const auto& name : names) {
    std::error_code ec;
    written.push_back(std::filesystem::last_write_time(folder + name, ec));
  }
  std::vector<size_t> order(names.size());
  for (size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) { return written[x] < written[y]; });
  for (const size_t k : order) {
    const std::string& name = names[k];
    if (name.find(base) == std::string::npos) continue;
    TLogFile f{name, {}, {}, {}, {}};
    bool data = false;
    for (const auto& l : SplitCrLf(ReadFile(folder + name))) {
      if (l.empty()) continue;
      if (!data && l[0] == '#') {
        f.Header.push_back(l);
      } else if (l.find("# # ") != std::string::npos) {
        data = true;
        f.Comments.push_back(l);
        f.CommentAt.push_back(f.Data.size());
      } else {
        data = true;
        f.Data.push_back(l);
      }
    }
    r.push_back(std::move(f));
  }
  return r;
}

// Seconds of the day of a "YYMMDD HHNNSS..." time text.
int SecondOfDay(const std::string& line) {
  return std::stoi(line.substr(7, 2)) * 3600 + std::stoi(line.substr(9, 2)) * 60 + std::stoi(line.substr(11, 2));
}

// Every title of line T ends in the column where its data field ends.
void ExpectTitlesOverFields(const TLogFile& f, size_t timeLength) {
  ASSERT_FALSE(f.Header.empty()) << f.Name;
  const std::string& t = f.Header.back();
  for (const auto& d : f.Data) {
    ASSERT_EQ(d.size(), t.size()) << f.Name << "\n" << t << "\n" << d;
    for (size_t i = timeLength; i < t.size(); ++i) {
      const bool titleEnd = t[i] != ' ' && (i + 1 == t.size() || t[i + 1] == ' ');
      if (titleEnd && (t.compare(i - 3, 4, "WIO1") != 0)) {
        ASSERT_NE(d[i], ' ') << f.Name << " column " << i << "\n" << t << "\n" << d;
      }
    }
  }
}

TEST_F(SessionSamplerE2E, EveryColumnFamilyFromRealSessions) {
  // A zone far from UTC, so local and UTC time texts differ by 14 hours.
  const char* oldTz = std::getenv("TZ");
  const std::string keepTz = oldTz ? oldTz : "";
  setenv("TZ", "QMX-14", 1);
  tzset();

  TTempDir dir;
  std::atomic<int> opened{0};
  TQMX_MultiSampler sampler(-1, [&](int32_t, int32_t code, int32_t, const std::string&, int32_t, bool) {
    if (code == kMsgLogOpened) opened.fetch_add(1);
  });
  sampler.SetDefaultFolder(dir.Path());

  auto fast = std::make_shared<TZTSessionItem>(-1, 0, nullptr, nullptr);
  ZtState::DemoRate(*fast) = 0;  // 1 ms
  fast->SetOpenParams("DemoData", ctUSB, 0x00FF00, "Fast");
  auto slow = std::make_shared<TZTSessionItem>(-1, 1, nullptr, nullptr);
  ZtState::DemoRate(*slow) = 6;  // 100 ms
  slow->SetOpenParams("DemoData", ctUSB, 0x0000FF, "Slow");
  auto sensor = std::make_shared<TSensorSessionItem>(-1, 2, nullptr, nullptr);
  sensor->SetOpenParams("DemoSensor", ctUSB, 0xFF0000, "Room");
  auto copy = TZTSessionItem::CopyHMVPart(*fast);
  TSessionSamplerSource fastSrc(*fast), slowSrc(*slow), sensorSrc(*sensor), copySrc(*copy);
  registry_.SetSession(0, fast);
  registry_.SetSession(1, slow);
  registry_.SetSession(2, sensor);
  ASSERT_EQ(fast->OpenDevice(), "");
  ASSERT_EQ(slow->OpenDevice(), "");
  ASSERT_EQ(sensor->OpenDevice(), "");
  TLinearArray lc = fast->GetLinearArray();
  lc[0].Name = "Sum";
  lc[0].Factors[0] = 0.5;
  lc[0].Factors[1] = 0.5;
  fast->SetLinearArray(lc);
  TChannelValues cal{};
  for (size_t j = 1; j < cal.size(); ++j) cal[j] = 1.25 * double(j);
  fast->SetCalibrationData(cal);
  sampler.BaseUpdateSessionList({&fastSrc, &copySrc, &slowSrc, &sensorSrc});
  StartReportThread();
  ASSERT_TRUE(WaitUntil([&] { return fast->WIOCards() > 0 && slow->GetQmbStore()->GetChannelCount() > 0; },
                        std::chrono::seconds(60)));

  auto simple = [](int32_t index, bool copyPart, uint16_t kinds) {
    std::array<TEnableSet, kEnableSets> sets{};
    for (auto& e : sets[0]) e = true;
    sets[1][0] = true;
    sets[2][0] = true;
    return TSimpleLogDefinition(index, kinds, copyPart, scStandard, sets);
  };
  auto def = [&](const std::string& name, std::vector<TSimpleLogDefinition> s, bool header = true) {
    TLogDefinition d;
    for (auto& x : s) d.AddSimple(x);
    d.FileName = dir.Path() + name + ".txt";
    d.AddHeader = header;
    d.Enabled = true;
    return sampler.BaseAddDefinition(d);
  };
  def("Phase", {simple(0, false, 0x0001)});                               // phase, digital inputs, lin comb
  def("Freq", {simple(1, false, 0x0002)});                                // frequency at 100 ms
  def("Hmv", {simple(0, false, 0x0001), simple(0, true, 0x0010)});        // HMV part of the fast counter
  def("Sensor", {simple(2, false, 0x0001)});                              // the demo sensor
  def("Warn", {simple(1, false, 0x0002)}, false);    // no header: warnings are lines
  const auto lines = [&](const char* base) {
    size_t n = 0;
    for (const auto& f : ReadLogs(dir.Path(), base)) n += f.Data.size();
    return n;
  };
  ASSERT_TRUE(WaitUntil([&] { return lines("Freq") >= 5 && lines("Sensor") >= 2 && lines("Phase") >= 50; },
                        std::chrono::seconds(60)));

  // A warning line (with both separators in it) goes into the open file.
  sampler.BaseAddWarning(1, false, "Sensor warning on channel 1: 25.00, 2: 30.00");
  // Another source comes and goes; the slow counter's file goes on.
  auto extra = std::make_shared<TZTSessionItem>(-1, 3, nullptr, nullptr);
  extra->SetOpenParams("none", ctUSB, 0x00FFFF, "");
  TSessionSamplerSource extraSrc(*extra);
  sampler.BaseUpdateSessionList({&fastSrc, &copySrc, &slowSrc, &sensorSrc, &extraSrc});
  sampler.BaseUpdateSessionList({&fastSrc, &copySrc, &slowSrc, &sensorSrc});
  const size_t warnBefore = lines("Warn");
  ASSERT_TRUE(WaitUntil([&] { return lines("Warn") >= warnBefore + 3; }, std::chrono::seconds(30)));

  // Local time, then UTC: the time texts move by the zone offset.
  const auto lastLocal = [&] { return ReadLogs(dir.Path(), "Freq").back().Data.back(); }();
  TSamplerOptions o = sampler.Options();
  o.LogTimeZoneSystem = true;
  sampler.SetOptions(o);
  sampler.SettingsChanged(sbLogTimeZone);
  const size_t filesBefore = ReadLogs(dir.Path(), "Freq").size();
  ASSERT_TRUE(WaitUntil([&] {
    const auto f = ReadLogs(dir.Path(), "Freq");
    return f.size() > filesBefore && !f.back().Data.empty();
  }, std::chrono::seconds(30)));
  const auto utcFile = ReadLogs(dir.Path(), "Freq").back();
  EXPECT_EQ(utcFile.Header[2], "#Time:      PC time, time zone UTC");
  const int diff = ((SecondOfDay(lastLocal) - SecondOfDay(utcFile.Data.front())) % 86400 + 86400) % 86400;
  EXPECT_NEAR(diff, 14 * 3600, 120) << lastLocal << "\n" << utcFile.Data.front();

  // The log separator changes: the next data line starts a new file with it.
  Settings->SetDecSepLog(',');
  for (TSessionItem* s : std::initializer_list<TSessionItem*>{fast.get(), copy.get(), slow.get(), sensor.get()})
    s->SetStoreSeparators(',', '.');
  o = sampler.Options();
  o.DecSepLog = ',';
  sampler.SetOptions(o);
  sampler.SettingsChanged(sbDecSepLog);
  ASSERT_TRUE(WaitUntil([&] {
    const auto f = ReadLogs(dir.Path(), "Freq");
    const auto s = ReadLogs(dir.Path(), "Sensor");
    return !f.back().Data.empty() && f.back().Data.front().find(',') != std::string::npos && !s.back().Data.empty() &&
           s.back().Data.front().find(',') != std::string::npos;
  }, std::chrono::seconds(30)));
  // A definition added once the source's reports carry the new separator.
  def("Late", {simple(1, false, 0x0002)});
  const size_t phaseNow = lines("Phase");
  ASSERT_TRUE(WaitUntil([&] { return lines("Phase") > phaseNow + 20 && lines("Late") >= 2; }, std::chrono::seconds(30)));
  thread_.reset();
  for (int32_t i = 0; i < sampler.DefinitionSlots(); ++i) sampler.BaseRemoveDefinition(i);
  // The files are the writer thread's: read once it has done all.
  ASSERT_TRUE(sampler.Flush());

  const size_t timeLength = 17;
  std::map<std::string, int> files;
  for (const auto& f : ReadLogs(dir.Path(), ".txt")) {
    const std::string base = f.Name.substr(0, f.Name.find('_'));
    ++files[base];
    EXPECT_FALSE(f.Data.empty()) << f.Name << ": a file with a header only";
    for (const auto& d : f.Data) {
      const bool comma = d.find(',', timeLength) != std::string::npos;
      EXPECT_EQ(comma, f.Data.front().find(',', timeLength) != std::string::npos) << f.Name << ": one separator per file";
    }
    if (base == "Warn") continue;
    ExpectTitlesOverFields(f, timeLength);
    const std::string header = fmt::format("{}", fmt::join(f.Header, "\n"));
    if (base == "Phase") {
      EXPECT_NE(header.find("#LinComb1:  0"), std::string::npos) << header;
      EXPECT_NE(header.find("  WIO1"), std::string::npos) << header;
      EXPECT_NE(header.find("LC1:Sum"), std::string::npos) << header;
      EXPECT_NE(header.find("#Source:    [A: Fast]"), std::string::npos) << header;
    }
    if (base == "Hmv") {
      const bool comma = f.Data.front().find(',', timeLength) != std::string::npos;
      EXPECT_NE(header.find(comma ? "#HMV-Calib: 0  1,25  2,5  3,75" : "#HMV-Calib: 0  1.25  2.5  3.75"),
                std::string::npos)
          << header;
      EXPECT_NE(header.find("#Mode:      HMV"), std::string::npos) << header;
    }
    if (base == "Sensor") {
      EXPECT_NE(header.find("Sensor"), std::string::npos) << header;
    }
  }
  EXPECT_EQ(files["Late"], 1) << "a definition added after the separator change keeps one file";
  {
    // A file with a header ends at a warning (its reason heads the next),
    // at the zone change and at the separator change; nothing else.
    std::vector<std::string> reasons;
    for (const auto& f : ReadLogs(dir.Path(), "Freq")) reasons.push_back(f.Header[1]);
    EXPECT_EQ(reasons, (std::vector<std::string>{"#Message:   First create",
                                                 "#Message:   Sensor warning on channel 1: 25.00, 2: 30.00",
                                                 "#Message:   Time settings changed",
                                                 "#Message:   Floating point format changed"}));
  }
  EXPECT_EQ(files["Warn"], 3) << "first file, UTC, new separator: the warning and the source list closed none";
  int warnings = 0;
  for (const auto& f : ReadLogs(dir.Path(), "Warn")) {
    for (size_t k = 0; k < f.Comments.size(); ++k) {
      ++warnings;
      EXPECT_NE(f.Comments[k].find("# # Sensor warning on channel 1: 25.00, 2: 30.00 #"), std::string::npos);
      EXPECT_GT(f.CommentAt[k], 0u);
      EXPECT_GT(f.Data.size(), f.CommentAt[k] + 2) << "data lines follow the warning in the same file";
    }
  }
  EXPECT_EQ(warnings, 1);

  if (oldTz) {
    setenv("TZ", keepTz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// Options > Temperature unit > °F on a demo sensor: the new file's first
// line carries °F, for the sensor as main source and as second source
// behind a counter (whose line would take the sensor's kept report).
TEST_F(SessionSamplerE2E, TemperatureUnitChangeHoldsFromTheFirstLineOfTheNewFile) {
  TTempDir dir;
  TQMX_MultiSampler sampler(-1, nullptr);
  sampler.SetDefaultFolder(dir.Path());
  auto counter = std::make_shared<TZTSessionItem>(-1, 0, nullptr, nullptr);
  ZtState::DemoRate(*counter) = 6;  // 100 ms
  counter->SetOpenParams("DemoData", ctUSB, 0x00FF00, "Counter");
  auto sensor = std::make_shared<TSensorSessionItem>(-1, 1, nullptr, nullptr);
  sensor->SetOpenParams("DemoSensor", ctUSB, 0xFF0000, "Room");
  TSessionSamplerSource counterSrc(*counter), sensorSrc(*sensor);
  registry_.SetSession(0, counter);
  registry_.SetSession(1, sensor);
  ASSERT_EQ(counter->OpenDevice(), "");
  ASSERT_EQ(sensor->OpenDevice(), "");
  sampler.BaseUpdateSessionList({&counterSrc, &sensorSrc});
  StartReportThread();
  ASSERT_TRUE(WaitUntil([&] { return counter->GetQmbStore()->GetChannelCount() > 0; }, std::chrono::seconds(60)));
  auto simple = [](int32_t index, uint16_t kinds) {
    std::array<TEnableSet, kEnableSets> sets{};
    for (auto& e : sets[0]) e = true;
    return TSimpleLogDefinition(index, kinds, false, scStandard, sets);
  };
  auto def = [&](const std::string& name, std::vector<TSimpleLogDefinition> s) {
    TLogDefinition d;
    for (auto& x : s) d.AddSimple(x);
    d.FileName = dir.Path() + name + ".txt";
    d.AddHeader = true;
    d.Enabled = true;
    return sampler.BaseAddDefinition(d);
  };
  def("Room", {simple(1, 0x0001)});
  def("Mixed", {simple(0, 0x0002), simple(1, 0x0001)});
  const auto lines = [&](const char* base) {
    size_t n = 0;
    for (const auto& f : ReadLogs(dir.Path(), base)) n += f.Data.size();
    return n;
  };
  ASSERT_TRUE(WaitUntil([&] { return lines("Room") >= 2 && lines("Mixed") >= 20; }, std::chrono::seconds(60)));

  // Right after a sensor report, so that the counter's next lines come
  // before the sensor's next report. The steps of the menu entry: the
  // setting, the sessions, the sampler.
  const size_t room = lines("Room");
  ASSERT_TRUE(WaitUntil([&] { return lines("Room") > room; }, std::chrono::seconds(30)));
  Settings->SetTempUnit(1);
  sensor->UpdateOptions(sbTempUnit);
  sampler.SettingsChanged(sbTempUnit);
  const auto newFile = [&](const char* base) {
    const auto f = ReadLogs(dir.Path(), base);
    return f.size() >= 2 && !f.back().Data.empty();
  };
  ASSERT_TRUE(WaitUntil([&] { return newFile("Room") && newFile("Mixed"); }, std::chrono::seconds(30)));
  thread_.reset();

  // The demo sensor's channels 3 and 5 are temperatures (about 21.5 °C,
  // 70.7 °F); the sensor's six fields of 26 characters end the line.
  const auto temperatures = [](const std::string& line) {
    std::vector<double> t;
    for (const size_t j : {size_t{3}, size_t{5}}) {
      std::string field = line.substr(line.size() - 6 * 26 + (j - 1) * 26, 26);
      std::replace(field.begin(), field.end(), ',', '.');
      t.push_back(std::stod(field));
    }
    return t;
  };
  for (const char* base : {"Room", "Mixed"}) {
    SCOPED_TRACE(base);
    const auto files = ReadLogs(dir.Path(), base);
    ASSERT_GE(files.size(), 2u);
    // The counter's moments while the new file waited for the sensor's
    // first report in °F are counted.
    EXPECT_TRUE(files[1].Header[1] == "#Message:   Temperature unit changed" ||
                std::regex_match(files[1].Header[1],
                                 std::regex(R"(#Message:   Temperature unit changed; \d+ lines? not written)")))
        << files[1].Header[1];
    for (double t : temperatures(files[0].Data.back())) EXPECT_LT(t, 40.0) << files[0].Data.back();
    for (const auto& line : files[1].Data) {
      for (double t : temperatures(line)) EXPECT_GT(t, 60.0) << "°C in the new file: " << line;
    }
  }
}

// The main source of a file of two counters goes from 1 s to 100 ms: each
// line of the new file pairs one report of each source, at the new pace. The
// sampler aligns the sources by their intervals when the store announces the
// new header, so the session's new interval must be out before that;
// otherwise a line takes ten reports of the other source and the file falls
// ever further behind.
TEST_F(SessionSamplerE2E, MainSourcesNewIntervalSetsThePaceOfItsFile) {
  TTempDir dir;
  TQMX_MultiSampler sampler(-1, nullptr);
  sampler.SetDefaultFolder(dir.Path());
  auto main = std::make_shared<TZTSessionItem>(-1, 0, nullptr, nullptr);
  ZtState::DemoRate(*main) = 9;  // 1 s
  main->SetOpenParams("DemoData", ctUSB, 0x00FF00, "Main");
  auto other = std::make_shared<TZTSessionItem>(-1, 1, nullptr, nullptr);
  ZtState::DemoRate(*other) = 6;  // 100 ms
  other->SetOpenParams("DemoData", ctUSB, 0x0000FF, "Other");
  TSessionSamplerSource mainSrc(*main), otherSrc(*other);
  registry_.SetSession(0, main);
  registry_.SetSession(1, other);
  ASSERT_EQ(main->OpenDevice(), "");
  ASSERT_EQ(other->OpenDevice(), "");
  sampler.BaseUpdateSessionList({&mainSrc, &otherSrc});
  StartReportThread();
  ASSERT_TRUE(WaitUntil([&] { return main->GetInterval() == 1000 && other->GetInterval() == 100; },
                        std::chrono::seconds(60)));
  TLogDefinition d;
  for (int32_t n = 0; n < 2; ++n) {
    std::array<TEnableSet, kEnableSets> sets{};
    sets[0][0] = true;
    d.AddSimple(TSimpleLogDefinition(n, 0x0002, false, scStandard, sets));
  }
  d.DifferentDevices = true;  // two simulators
  d.FileName = dir.Path() + "Pace.txt";
  d.AddHeader = true;
  d.Enabled = true;
  sampler.BaseAddDefinition(d);
  const auto files = [&] { return ReadLogs(dir.Path(), "Pace"); };
  ASSERT_TRUE(WaitUntil([&] { const auto f = files(); return !f.empty() && f.back().Data.size() >= 2; },
                        std::chrono::seconds(60)));

  main->QueueCommand(std::string(1, char(32 + 6)), "100ms");
  // The new header starts a new file.
  ASSERT_TRUE(WaitUntil([&] { const auto f = files(); return f.size() >= 2 && f.back().Data.size() >= 10; },
                        std::chrono::seconds(60)));
  // Each line pairs one report of each source: the sources' report factors
  // (reports per line) follow the new interval.
  const std::optional<TLogDefinition> now = sampler.GetLogDefinition(0);
  thread_.reset();
  ASSERT_TRUE(now.has_value());
  for (const TSimpleLogDefinition& s : now->Simple) EXPECT_DOUBLE_EQ(s.ReportFactor, 1.0) << s.SessionIndex;
  const auto newFile = files().back();
  EXPECT_NE(fmt::format("{}", fmt::join(newFile.Header, "\n")).find("100ms"), std::string::npos);
}

}  // namespace
}  // namespace qmx::test
