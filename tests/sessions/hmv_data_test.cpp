#include "sessions/hmv_data.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "base/utils.h"
#include "recording_sampler.h"

namespace qmx {
namespace {

// "7900;" and one 13-character field plus ";" per value.
std::string HmvReport(const std::vector<double>& ns) {
  std::string s = "7900;";
  for (double v : ns) s += fmt::format("{:>13.2f};", v);
  return s;
}

class HmvDataTest : public ::testing::Test {
 protected:
  HmvDataTest() : store(std::make_unique<THMV_DataManagement>(-1, 2, false)) {
    store->SetMultiSampler(&sampler);
    store->OnError = [this](int32_t code, int32_t, const std::string& t) { errors.emplace_back(code, t); };
  }
  test::TRecordingSampler sampler;
  std::unique_ptr<THMV_DataManagement> store;
  std::vector<std::pair<int32_t, std::string>> errors;
};

TEST_F(HmvDataTest, ChannelCountValuesAndNoValue) {
  ASSERT_TRUE(store->ExtractHmvData(HmvReport({100, 130, -9.99, 90})));
  EXPECT_EQ(store->GetChannelCount(), 4);
  EXPECT_TRUE(sampler.Events().empty());  // first count: no notice
  struct Row {
    int32_t kind, channel;
    const char* text;
  };
  const Row rows[] = {
      {0, 1, "100.00"}, {0, 3, "---"}, {1, 1, "0.00"}, {1, 2, "30.00"}, {1, 4, "-10.00"},
      {2, 1, "---"},    {3, 2, "---"}, {0, 5, ""},     {0, 0, ""},
  };
  for (const auto& r : rows) EXPECT_EQ(store->GetValueText(r.kind, r.channel), r.text) << r.kind << "/" << r.channel;
  EXPECT_EQ(store->GetLastValues(false), (std::vector<double>{0, 30, -9.99 - 100, -10}));
  ASSERT_TRUE(store->ExtractHmvData(HmvReport({100, 130})));
  EXPECT_EQ(sampler.Events(), std::vector<int32_t>{seHMVChannels});
  EXPECT_TRUE(store->HasDataKind(3));
  EXPECT_FALSE(store->HasDataKind(4));
  EXPECT_EQ(store->GetDataKindCaption(1), "Interval Difference [ns]");
}

TEST_F(HmvDataTest, SmoothingOfTheDifferenceToChannel1) {
  ASSERT_TRUE(store->ExtractHmvData(HmvReport({100, 130})));
  EXPECT_DOUBLE_EQ(store->GetChannelCalibration(2), 30.0);  // takes the first difference
  ASSERT_TRUE(store->ExtractHmvData(HmvReport({100, 160})));
  EXPECT_DOUBLE_EQ(store->GetChannelCalibration(2), 30.0 - (30.0 - 60.0) / 30.0);
  EXPECT_DOUBLE_EQ(store->GetChannelCalibration(1), 0.0);
  // A channel without value takes no smoothing step.
  ASSERT_TRUE(store->ExtractHmvData(HmvReport({100, -20})));
  EXPECT_DOUBLE_EQ(store->GetChannelCalibration(2), 31.0);
}

TEST_F(HmvDataTest, CalibrationIsSubtractedAndChangesReset) {
  std::array<double, 24> cal{};
  cal[0] = 5;  // forced to 0: channel 1 is the reference
  cal[1] = 10;
  ASSERT_TRUE(store->ExtractHmvData(HmvReport({100, 130})));
  EXPECT_TRUE(store->SetCalibrationData(cal));
  EXPECT_EQ(store->GetFillCount(0), 0);  // reset
  EXPECT_EQ(store->GetCalibrationData()[0], 0.0);
  EXPECT_FALSE(store->SetCalibrationData(cal));  // the same again
  ASSERT_TRUE(store->ExtractHmvData(HmvReport({100, 130})));
  EXPECT_EQ(store->GetValueText(0, 2), "120.00");
  EXPECT_EQ(store->GetValueText(1, 2), "20.00");
  EXPECT_DOUBLE_EQ(store->GetChannelCalibration(2), 30.0);  // smoothed before calibration
}

TEST_F(HmvDataTest, CalibrationReports) {
  EXPECT_TRUE(store->AddCalibration("7901;1.5;2.25;-3.000;"));
  auto dev = store->GetDeviceCalibration();
  EXPECT_EQ(dev[0], 0.0);
  EXPECT_EQ(dev[1], 2.25);
  EXPECT_EQ(dev[2], -3.0);
  EXPECT_TRUE(store->GetCalibrationReceived());
  EXPECT_FALSE(store->AddCalibration("7901;1.5;2.25;-3.000;"));
  // An unreadable item rejects the whole report; the old values stay.
  EXPECT_FALSE(store->AddCalibration("7901;0;7.5;x1;"));
  EXPECT_EQ(store->GetDeviceCalibration()[1], 2.25);
}

TEST_F(HmvDataTest, DataStringsAndServerLines) {
  store->SetAddLogStrings(true);
  store->SetDeviceDateTimeText("2026-12-14 10:00:00");
  ASSERT_TRUE(store->ExtractHmvData(HmvReport({100.5, 130.25, -9.99})));
  const auto calls = sampler.Calls("AddStrings");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Strings[0], "         100.50         130.25          -9.99");
  EXPECT_EQ(calls[0].Strings[1], "           0.00          29.75          -9.99");
  EXPECT_EQ(calls[0].Strings[8], "2026-12-14 10:00:00");
  EXPECT_TRUE(sampler.Calls("AddStringsVirtual").empty());
  // A virtual channel: 2 x channel 2 - channel 1.
  TChannelFactors f{};
  f[0] = -1;
  f[1] = 2;
  store->SetVirtualFactors(1, f);
  ASSERT_TRUE(store->ExtractHmvData(HmvReport({100, 130})));
  const auto v = sampler.Calls("AddStringsVirtual");
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].Strings[0], "         160.00");
  EXPECT_EQ(store->GetVirtualValueText(0, 1), "160.00");
  EXPECT_EQ(store->GetVirtualValueText(1, 1), "60.00");
  EXPECT_EQ(store->GetVirtualValueText(0, 2), "");
}

// A virtual channel has a value only while every channel of its sum has one:
// none before the first report, none for a channel the counter does not
// deliver, no average before one was stored.
TEST_F(HmvDataTest, VirtualValueTextsNeedTheirChannels) {
  TChannelFactors f{};
  f[0] = -1;
  f[1] = 1;
  store->SetVirtualFactors(1, f);
  f[2] = 1;
  store->SetVirtualFactors(2, f);
  for (int32_t kind = 0; kind < 4; ++kind) EXPECT_EQ(store->GetVirtualValueText(kind, 1), "---") << kind;
  ASSERT_TRUE(store->ExtractHmvData(HmvReport({100, 130})));
  EXPECT_EQ(store->GetVirtualValueText(0, 1), "30.00");
  EXPECT_EQ(store->GetVirtualValueText(0, 2), "---");
  EXPECT_EQ(store->GetVirtualValueText(2, 1), "---");
  EXPECT_EQ(store->GetVirtualValueText(3, 1), "---");
  store->AddLong({300.0, 600.0}, 3);
  EXPECT_EQ(store->GetVirtualValueText(3, 1), "100.00");
  EXPECT_EQ(store->GetVirtualValueText(2, 1), "---");
}

TEST_F(HmvDataTest, MalformedReports) {
  // Too long: cut to 24 channels with message 31.
  ASSERT_TRUE(store->ExtractHmvData(HmvReport(std::vector<double>(25, 1.0))));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].first, 31);
  EXPECT_EQ(errors[0].second, "HMV data too long! Truncated to 336 Bytes!");
  EXPECT_EQ(store->GetChannelCount(), 24);
  // A field that is no number: conversion error, the report is not committed.
  const int32_t fill = store->GetFillCount(0);
  EXPECT_THROW(store->ExtractHmvData(fmt::format("7900;{:>13};{:>13};", "100.00", "abc.de")), EConvertError);
  EXPECT_EQ(store->GetFillCount(0), fill);
}

TEST_F(HmvDataTest, BufferClearedAndAverages) {
  ASSERT_TRUE(store->ExtractHmvData(HmvReport({100, 130})));
  store->AddShort({300.0, 600.0}, 3);
  EXPECT_EQ(store->GetValueText(2, 2), "200.00");
  EXPECT_EQ(store->GetShortAverageString(), "                   100.000                   200.000");
  store->BufferCleared(0x7022);
  EXPECT_TRUE(sampler.Events().empty());
  // The counter's own files hear of an overflow from its counter store.
  store->BufferCleared(0x7F23);
  EXPECT_TRUE(sampler.Events().empty());
  EXPECT_EQ(store->GetFillCount(0), 0);
  EXPECT_EQ(store->GetName(), "THMV_DataManagement[2/False]");
  // Those of a copy session that carries the time-interval part from here.
  store->BaseSetSessIsCopy(true);
  store->BufferCleared(0x7F23);
  ASSERT_EQ(sampler.Events(), std::vector<int32_t>{seReSync});
  EXPECT_EQ(sampler.Calls("UpdateSession")[0].Text, "Source C One or more lines lost due to receive buffer overflow");
}

}  // namespace
}  // namespace qmx
