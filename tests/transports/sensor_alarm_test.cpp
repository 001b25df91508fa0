#include "transports/sensor_alarm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace qmx {
namespace {

TEST(SensorAlarmSettings, Texts) {
  TSensorAlarmSettings s;
  std::string error;
  EXPECT_TRUE(ParseAlarmSettings("3, 10, True", s, error));
  EXPECT_EQ(s, (TSensorAlarmSettings{3, 10, true}));
  EXPECT_EQ(FormatAlarmSettings(s), "3, 10, True");
  EXPECT_FALSE(ParseAlarmSettings("3, 10", s, error));
  EXPECT_TRUE(error.empty());
  EXPECT_FALSE(ParseAlarmSettings("", s, error));
  EXPECT_TRUE(ParseAlarmSettings("3, 10, true", s, error));
  EXPECT_FALSE(s.AddToLog);
  // A hand-edited value that is no number keeps what was there.
  EXPECT_FALSE(ParseAlarmSettings("three, 10, True", s, error));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(s, (TSensorAlarmSettings{3, 10, false}));
}

class SensorAlarmTest : public ::testing::Test {
 protected:
  // Checks one report per row at the given tick; answers the texts.
  std::vector<std::string> Run(const std::vector<std::vector<double>>& reports, TTicks start = 1000,
                               TTicks step = 1000) {
    std::vector<std::string> out;
    TTicks now = start;
    for (const auto& r : reports) {
      out.push_back(check_.Check(r, dev_, settings_, now));
      now += step;
    }
    return out;
  }
  TQMX_DemoSensorDevice dev_;
  TSensorAlarmSettings settings_;
  TSensorAlarmCheck check_;
};

TEST_F(SensorAlarmTest, CountsInARow) {
  dev_.SetRangeInfo(2, {10, 20, true});
  settings_ = {3, 0, false};
  const auto texts = Run({{0, 25}, {0, 25}, {0, 25}, {0, 25}, {0, 15}, {0, 25}, {0, 25}, {0, 25}});
  EXPECT_EQ(texts, (std::vector<std::string>{"", "", "Sensor warning on channel 2: 25.00", "", "", "", "",
                                             "Sensor warning on channel 2: 25.00"}));
}

TEST_F(SensorAlarmTest, LimitsNaNAndDisabledChannels) {
  dev_.SetRangeInfo(1, {10, 20, true});
  dev_.SetRangeInfo(2, {0, 1, false});
  settings_ = {1, 0, false};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const auto texts = Run({{10, 99}, {20, 99}, {nan, 99}, {1234.5, 99}, {9.99, -5}});
  EXPECT_EQ(texts, (std::vector<std::string>{"", "", "", "Sensor warning on channel 1: 1,234.50",
                                             "Sensor warning on channel 1: 9.99"}));
}

TEST_F(SensorAlarmTest, ChannelsCountApart) {
  // One channel always out, another always in: the second does not reset
  // the first one's count.
  dev_.SetRangeInfo(1, {10, 20, true});
  dev_.SetRangeInfo(2, {10, 20, true});
  settings_ = {2, 0, false};
  const auto texts = Run({{30, 15}, {30, 15}, {30, 15}, {30, 15}});
  EXPECT_EQ(texts, (std::vector<std::string>{"", "Sensor warning on channel 1: 30.00", "",
                                             "Sensor warning on channel 1: 30.00"}));
  // Several channels in one warning when no gap is asked for.
  settings_ = {1, 0, false};
  check_.Reset();
  EXPECT_EQ(Run({{30, 5}}), (std::vector<std::string>{"Sensor warning on channel 1: 30.00, 2: 5.00"}));
}

TEST_F(SensorAlarmTest, GapOnTheMonotonicClock) {
  dev_.SetRangeInfo(1, {10, 20, true});
  settings_ = {1, 10, false};
  // Start beyond 2^32 ms: the gap must not wrap at 32 bits.
  const TTicks start = (TTicks{1} << 32) - 1000;
  const auto texts = Run({{30}, {30}, {30}}, start, 5 * 60'000);
  EXPECT_EQ(texts, (std::vector<std::string>{"Sensor warning on channel 1: 30.00", "",
                                             "Sensor warning on channel 1: 30.00"}));
  // The first warning is not held back by a tick of 0.
  check_.Reset();
  EXPECT_EQ(Run({{30}}, 0), (std::vector<std::string>{"Sensor warning on channel 1: 30.00"}));
}

}  // namespace
}  // namespace qmx
