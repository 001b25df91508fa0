// The Allan deviations of the published NIST test sets, computed through the
// counter data store in frequency mode: reports in kHz around a preset
// nominal frequency, so that the relative offsets are the test values
// times a scale.
#include <gtest/gtest.h>

#include <cmath>

#include "store_fixture.h"

namespace qmx {
namespace {

constexpr double kNominal = 10e6;  // Hz
constexpr double kScale = 1e-6;    // relative offset per unit of the test set

void ExpectRelative(double got, double want, double tol) {
  EXPECT_LT(std::fabs(got - want) / std::fabs(want), tol) << "got " << got << " want " << want;
}

// One report per sample; the same offset on both channels.
void Feed(TQMB_DataManagement& s, const std::vector<double>& ys) {
  const int32_t word = test::HeaderWord(rmFrequency);
  int64_t ms = 0;
  for (double y : ys) {
    const std::string v = fmt::format("{:.9f}", kNominal * (1.0 + y * kScale) / 1000.0);
    ASSERT_EQ(s.ExtractData(test::TextReport(word, {v, v}), ms += 1000), 1);
  }
}

class QmbAllanTest : public ::testing::Test, public test::TStoreFixture {
 protected:
  void SetUp() override {
    Store->SetNom_Frequ(1, kNominal);
    Store->SetNom_Frequ(2, kNominal);
  }
};

TEST_F(QmbAllanTest, NbsNinePointSet) {
  Feed(*Store, {892, 809, 823, 798, 671, 644, 883, 903, 677});
  for (int32_t ch = 1; ch <= 2; ++ch) {
    const auto adev = Store->GetAllanValues(ch);
    ASSERT_EQ(adev.size(), 20u);
    ExpectRelative(adev[0], 91.22945 * kScale, 1e-6);
    ExpectRelative(adev[1], 115.8082 * kScale, 1e-6);
    EXPECT_EQ(adev[2], 0.0);
  }
  EXPECT_EQ(Store->GetAllanLastTau(), 1);
  EXPECT_EQ(Store->GetAllanTauCounts(), (std::vector<int64_t>{8, 3}));
}

TEST_F(QmbAllanTest, ThousandPointSet) {
  std::vector<double> ys;
  int64_t n = 1234567890;
  for (int i = 0; i < 1000; ++i) {
    ys.push_back(static_cast<double>(n) / 2147483647.0);
    n = (16807 * n) % 2147483647;
  }
  Feed(*Store, ys);
  const auto adev = Store->GetAllanValues(1);
  // m = 1, 10, 100 are tau indices 0, 3, 6.
  ExpectRelative(adev[0], 2.922319e-01 * kScale, 1e-6);
  ExpectRelative(adev[3], 9.965736e-02 * kScale, 1e-6);
  ExpectRelative(adev[6], 3.897804e-02 * kScale, 1e-6);
  // The Allan reset of the store starts from scratch.
  Store->ResetAllan();
  EXPECT_EQ(Store->GetAllanLastTau(), -1);
  EXPECT_TRUE(Store->GetAllanTauCounts().empty());
}

TEST_F(QmbAllanTest, DecayConstantAndPersistThroughTheStore) {
  Store->SetAllanDecayConst(3);
  EXPECT_EQ(Store->GetAllanDecayConst(), 3);
  Feed(*Store, {1, 2, 3, 4, 5});
  EXPECT_FALSE(Store->GetAllanPersist(1).empty());
  Store->ResetAllanPersist(1);
  EXPECT_TRUE(Store->GetAllanPersist(1).empty());
  EXPECT_FALSE(Store->GetAllanPersist(2).empty());
  Store->ResetAllanPersist(-1);
  EXPECT_TRUE(Store->GetAllanPersist(2).empty());
}

TEST_F(QmbAllanTest, NominalChangeInsideUpdateResetsAllanOnceAtTheEnd) {
  Feed(*Store, {1, 2, 3});
  ASSERT_GE(Store->GetAllanLastTau(), 0);
  Store->BeginUpdate();
  Store->SetNom_Frequ(1, 5e6);
  EXPECT_GE(Store->GetAllanLastTau(), 0);  // deferred
  Store->SetNom_Frequ(2, 5e6);
  Store->EndUpdate();
  EXPECT_EQ(Store->GetAllanLastTau(), -1);
}

TEST_F(QmbAllanTest, QhrDataSetsFactorsAndNominalFrequencies) {
  TQHRSettings q;
  EXPECT_FALSE(Store->AddQHRData(q));  // nothing enabled, factors 1: no change
  EXPECT_TRUE(Store->GetQHRDataReceived());
  q.Items[0] = {10e6, 9.9e6, 2.0L, true};
  q.Items[1] = {10e6, 9.9e6, 2.5L, true};
  EXPECT_TRUE(Store->AddQHRData(q));
  EXPECT_FALSE(Store->GetQHRUniform());
  EXPECT_EQ(Store->GetQHRFactor(1), 2.0L);
  EXPECT_EQ(Store->GetQHRFactor(25), 1.0L);
  EXPECT_EQ(Store->GetUserNomFrequ(1), kNominal);  // set by the user before, kept as user input
  Store->DeviceOpened();
  EXPECT_FALSE(Store->GetQHRDataReceived());
  EXPECT_EQ(Store->GetQHRFactor(1), 1.0L);
}

// Reports that grow from 2 to 4 channels: channels 3 and 4 get the
// deviations of a store that saw only the 4-channel reports, channels 1 and
// 2 those of a store that saw only their values.
TEST_F(QmbAllanTest, ChannelsAddedLaterGetTheirOwnDeviations) {
  test::TStoreFixture fourOnly, twoOnly;
  for (auto* s : {twoOnly.Store.get(), fourOnly.Store.get()}) {
    s->SetNom_Frequ(1, kNominal);
    s->SetNom_Frequ(2, kNominal);
  }
  const int32_t word = test::HeaderWord(rmFrequency);
  auto value = [](int ch, int i) {
    const double y = std::sin(0.41 * i * ch) + 0.25 * ((i * 7919 + ch) % 11);
    return fmt::format("{:.9f}", kNominal * (1.0 + y * kScale) / 1000.0);
  };
  int64_t ms = 0;
  for (int i = 0; i < 260; ++i) {
    ms += 1000;
    const std::vector<std::string> all = {value(1, i), value(2, i), value(3, i), value(4, i)};
    const std::vector<std::string> two(all.begin(), all.begin() + 2);
    ASSERT_EQ(Store->ExtractData(test::TextReport(word, i < 23 ? two : all), ms), 1);
    ASSERT_EQ(twoOnly.Store->ExtractData(test::TextReport(word, two), ms), 1);
    if (i >= 23) {
      ASSERT_EQ(fourOnly.Store->ExtractData(test::TextReport(word, all), ms), 1);
    }
  }
  EXPECT_GT(Store->GetAllanValues(4)[3], 0.0);
  for (int32_t ch = 1; ch <= 4; ++ch) {
    const auto& ref = ch <= 2 ? *twoOnly.Store : *fourOnly.Store;
    EXPECT_EQ(Store->GetAllanValues(ch), ref.GetAllanValues(ch)) << ch;
  }
}

}  // namespace
}  // namespace qmx
