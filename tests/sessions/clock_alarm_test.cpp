#include "sessions/clock_alarm.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/settings_store.h"

namespace qmx {
namespace {

constexpr double kNom = 10e6;
constexpr double kIn = kNom;
constexpr double kHigh = kNom + 1.0;
constexpr double kLow = kNom - 1.0;

class ClockAlarmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    now_ = 5'000'000;
    SetTickSource([this] { return now_; });
    for (int c = 1; c <= 24; ++c) {
      auto& item = defs_.GetItem(c);
      item.Channel = c;
      item.Freq = kNom;
      item.Eps = 0.001;
    }
  }
  void TearDown() override { SetTickSource({}); }

  void Define(int channel, bool alarm, bool ref) {
    defs_.GetItem(channel).Alarm = alarm;
    defs_.GetItem(channel).RefAlarm = ref;
    defs_.ResetState();
  }

  // One evaluation with kIn on every channel except those given.
  std::pair<std::string, std::string> Eval(std::vector<std::pair<int, double>> values) {
    std::vector<double> f(24, kIn);
    for (auto [c, v] : values) f[static_cast<size_t>(c - 1)] = v;
    std::string w, e;
    EvaluateClockAlarms(defs_, f, w, e);
    now_ += 1000;
    return {w, e};
  }

  TTicks now_ = 0;
  TClockAlarmDefs defs_;
};

// Each row: values for that step, then the texts expected.
struct Row {
  std::vector<std::pair<int, double>> values;
  std::string warning;
  std::string end;
};

void RunTable(ClockAlarmTest* t, const std::vector<Row>& rows,
              const std::function<std::pair<std::string, std::string>(std::vector<std::pair<int, double>>)>& eval) {
  (void)t;
  int step = 0;
  for (const auto& r : rows) {
    const auto [w, e] = eval(r.values);
    EXPECT_EQ(w, r.warning) << "step " << step;
    EXPECT_EQ(e, r.end) << "step " << step;
    ++step;
  }
}

TEST_F(ClockAlarmTest, ChannelStateTable) {
  Define(3, true, false);
  Define(7, true, false);
  const auto out = std::vector<std::pair<int, double>>{{3, kHigh}, {7, kLow}};
  std::vector<Row> rows;
  // Four values out then back in: nothing.
  for (int i = 0; i < 4; ++i) rows.push_back({out, "", ""});
  rows.push_back({{}, "", ""});
  // Five out: one warning for both channels, in channel order.
  for (int i = 0; i < 4; ++i) rows.push_back({out, "", ""});
  rows.push_back({out, "Frequency warning on channel 3, 7", ""});
  // Staying out gives no second warning.
  for (int i = 0; i < 100; ++i) rows.push_back({out, "", ""});
  // Back in: the end after Repeat values; channel 7 stays out.
  for (int i = 0; i < 4; ++i) rows.push_back({{{7, kLow}}, "", ""});
  rows.push_back({{{7, kLow}}, "", "Frequency ok on channel 3"});
  RunTable(this, rows, [this](auto v) { return Eval(v); });
  EXPECT_TRUE(defs_.GetItem(7).InAlarm);
  EXPECT_FALSE(defs_.GetItem(3).InAlarm);
}

TEST_F(ClockAlarmTest, IdleTimeBetweenWarnings) {
  Define(1, true, false);
  defs_.Idle = 5;  // minutes
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Eval({{1, kHigh}}).first, "");
  EXPECT_EQ(Eval({{1, kHigh}}).first, "Frequency warning on channel 1");
  const TTicks first = defs_.GetItem(1).LastAlarmTime;
  for (int i = 0; i < 4; ++i) Eval({});
  EXPECT_EQ(Eval({}).second, "Frequency ok on channel 1");
  // Out again long enough, but inside the idle time of the first warning.
  while (now_ < first + 5 * 60'000) EXPECT_EQ(Eval({{1, kHigh}}).first, "");
  EXPECT_EQ(Eval({{1, kHigh}}).first, "Frequency warning on channel 1");
}

TEST_F(ClockAlarmTest, ReferenceClock) {
  Define(1, false, true);
  Define(2, false, true);
  Define(5, true, false);
  std::vector<Row> rows;
  const std::vector<std::pair<int, double>> refsHigh = {{1, kHigh}, {2, kHigh}};
  for (int i = 0; i < 4; ++i) rows.push_back({refsHigh, "", ""});
  // An alarm channel out below breaks the condition.
  rows.push_back({{{1, kHigh}, {2, kHigh}, {5, kLow}}, "", ""});
  for (int i = 0; i < 4; ++i) rows.push_back({refsHigh, "", ""});
  rows.push_back({refsHigh, "Reference clock warning", ""});
  for (int i = 0; i < 4; ++i) rows.push_back({{}, "", ""});
  rows.push_back({{}, "", "Reference clock ok"});
  RunTable(this, rows, [this](auto v) { return Eval(v); });
}

TEST_F(ClockAlarmTest, ChannelAndReferenceWarningInOneText) {
  Define(1, true, true);
  Define(2, true, true);
  const std::vector<std::pair<int, double>> low = {{1, kLow}, {2, kLow}};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Eval(low).first, "");
  EXPECT_EQ(Eval(low).first, "Frequency warning on channel 1, 2 -> Reference clock warning");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Eval({}).second, "");
  EXPECT_EQ(Eval({}).second, "Frequency ok on channel 1, 2 -> Reference clock ok");
}

TEST_F(ClockAlarmTest, OneReferenceChannelIsNotSupervised) {
  Define(1, false, true);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(Eval({{1, kHigh}}).first, "");
  EXPECT_EQ(defs_.RefOutCount, 0);
}

TEST_F(ClockAlarmTest, ZeroAndNaNValues) {
  Define(1, true, false);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // 0 Hz is out for the evaluation, but not for the single-value test.
  for (int i = 0; i < 4; ++i) Eval({{1, 0.0}});
  EXPECT_EQ(Eval({{1, 0.0}}).first, "Frequency warning on channel 1");
  EXPECT_FALSE(defs_.IsOutOfTolerance(0.0, 1));
  // NaN is never out: it counts as inside.
  for (int i = 0; i < 4; ++i) Eval({{1, nan}});
  EXPECT_EQ(Eval({{1, nan}}).second, "Frequency ok on channel 1");
}

TEST_F(ClockAlarmTest, SingleValueTest) {
  Define(2, true, false);
  Define(3, false, true);
  struct Case {
    double value;
    int channel;
    bool out;
  };
  const Case cases[] = {
      {kNom + 0.001, 2, false}, {kNom - 0.001, 2, false},  // bounds are inside
      {kNom + 0.0011, 2, true}, {kNom - 0.0011, 3, true},
      {kHigh, 1, false},                                   // inactive item
      {kHigh, 0, false},        {kHigh, 25, false},
      {std::numeric_limits<double>::quiet_NaN(), 2, false},
  };
  for (const auto& c : cases) EXPECT_EQ(defs_.IsOutOfTolerance(c.value, c.channel), c.out) << c.value << " " << c.channel;
}

TEST_F(ClockAlarmTest, AssignAndCompare) {
  Define(4, true, true);
  Define(6, false, true);
  defs_.Repeat = 3;
  for (int i = 0; i < 3; ++i) Eval({{4, kHigh}});
  ASSERT_TRUE(defs_.GetItem(4).InAlarm);
  TClockAlarmDefs copy;
  EXPECT_TRUE(defs_.AssignTo(copy));
  EXPECT_TRUE(copy.SameAs(defs_));
  EXPECT_FALSE(copy.GetItem(4).InAlarm);  // run-time state is not copied
  EXPECT_TRUE(copy.GetItem(4).Active);
  EXPECT_EQ(copy.RefCount, 2);
  EXPECT_FALSE(defs_.AssignTo(copy));
  copy.GetItem(6).Name = "x";
  EXPECT_FALSE(copy.SameAs(defs_));
}

TEST(ClockAlarmSettings, RoundTripAndFormats) {
  TAppSettings s;
  TClockAlarmDefs defs;
  defs.GetItem(1).Freq = 9999999.5;
  defs.GetItem(1).Eps = 0.5;
  defs.GetItem(1).Alarm = true;
  defs.GetItem(2).RefAlarm = true;
  defs.GetItem(3).RefAlarm = true;
  defs.Repeat = 7;
  defs.Idle = 2;
  defs.LogAlarm = true;
  WriteClockAlarmSettings(defs, s, "Session_0_");
  EXPECT_EQ(s.IniVersion(), 2);
  EXPECT_EQ(s.GetString("Session_0_Alarm_Def1", ""), "9999999.5, 0.5, True, False");
  EXPECT_EQ(s.GetString("Session_0_Alarm_Repeat", ""), "7");

  TClockAlarmDefs back;
  ReadClockAlarmSettings(back, s, "Session_0_");
  EXPECT_TRUE(back.SameAs(defs));
  EXPECT_EQ(back.RefCount, 2);
  EXPECT_TRUE(back.GetItem(1).Active);
  EXPECT_FALSE(back.GetItem(4).Active);
}

TEST(ClockAlarmSettings, MalformedEntries) {
  TAppSettings s;
  s.SetString("INI_Version", "2");
  s.SetString("P_Alarm_Def1", "9999999,5, 0,5, True, False");    // comma decimals
  s.SetString("P_Alarm_Def2", "5000000;0.1");                     // too few parts
  s.SetString("P_Alarm_Def3", "12345, oops, True, True");         // stops at Eps
  s.SetString("P_Alarm_Def4", "1e6, 0.01, true, True");           // "true" is not True
  TClockAlarmDefs defs;
  defs.GetItem(2).Freq = 1.0;
  defs.GetItem(3).Eps = 0.25;
  ReadClockAlarmSettings(defs, s, "P_");
  EXPECT_EQ(defs.GetItem(1).Freq, 9999999.5);
  EXPECT_EQ(defs.GetItem(1).Eps, 0.5);
  EXPECT_TRUE(defs.GetItem(1).Alarm);
  EXPECT_EQ(defs.GetItem(2).Freq, 10e6);
  EXPECT_EQ(defs.GetItem(2).Eps, 0.001);
  EXPECT_EQ(defs.GetItem(3).Freq, 12345.0);
  EXPECT_EQ(defs.GetItem(3).Eps, 0.25);
  EXPECT_FALSE(defs.GetItem(3).Alarm);
  EXPECT_FALSE(defs.GetItem(4).Alarm);
  EXPECT_TRUE(defs.GetItem(4).RefAlarm);
  // Missing keys were added with their defaults.
  EXPECT_EQ(s.GetString("P_Alarm_Def24", ""), "10000000, 0.001, False, False");
  EXPECT_EQ(s.GetString("P_Alarm_Idle", ""), "5");
}

TEST(ClockAlarmSettings, OlderFileFormat) {
  TAppSettings s;
  s.SetString("P_Alarm_Def5_Freq", "5000000");
  s.SetString("P_Alarm_Def5_Eps", "0.01");
  s.SetString("P_Alarm_Def5_Alarm", "True");
  TClockAlarmDefs defs;
  ReadClockAlarmSettings(defs, s, "P_");
  EXPECT_EQ(defs.GetItem(5).Freq, 5e6);
  EXPECT_EQ(defs.GetItem(5).Eps, 0.01);
  EXPECT_TRUE(defs.GetItem(5).Alarm);
  EXPECT_FALSE(defs.GetItem(5).RefAlarm);
  EXPECT_EQ(defs.GetItem(6).Freq, 10e6);
  EXPECT_EQ(s.IndexOfName("P_Alarm_Def1"), -1);
}

TEST(ClockAlarmSettings, ReadingDoesNotLowerARaisedVersion) {
  TAppSettings s;
  TClockAlarmDefs defs;
  defs.GetItem(1).Freq = 5e6;
  WriteClockAlarmSettings(defs, s, "A_");
  // The file is not saved yet; another read must still see the new format.
  TClockAlarmDefs back;
  ReadClockAlarmSettings(back, s, "A_");
  EXPECT_EQ(back.GetItem(1).Freq, 5e6);
  EXPECT_EQ(s.IniVersion(), 2);
}

}  // namespace
}  // namespace qmx
