#include "sessions/allan_data.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "sessions/log_capture.h"

namespace qmx {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

void Feed(TVirtAllanData& a, const std::vector<double>& samples) {
  for (double x : samples) {
    const double v[1] = {x};
    a.AddData(v);
  }
}

void ExpectRelative(double got, double want, double tol) {
  EXPECT_LT(std::fabs(got - want) / std::fabs(want), tol) << "got " << got << " want " << want;
}

// Published non-overlapping ADEV values of the NBS test sets.
TEST(AllanData, NbsNinePointSet) {
  TVirtAllanData a(-1, 19, true);
  a.SetChannelCount(1);
  Feed(a, {892, 809, 823, 798, 671, 644, 883, 903, 677});
  ExpectRelative(a.GetADEV(0, 0), 91.22945, 1e-6);
  ExpectRelative(a.GetADEV(0, 1), 115.8082, 1e-6);
  EXPECT_EQ(a.LastTau(), 1);
}

TEST(AllanData, NbsThousandPointSet) {
  TVirtAllanData a(-1, 19, true);
  a.SetChannelCount(2);
  int64_t n = 1234567890;
  for (int i = 0; i < 1000; ++i) {
    const double y = static_cast<double>(n) / 2147483647.0;
    // Channel 2 carries the same set shifted: the deviation does not change.
    const double v[2] = {y, y + 1e3};
    a.AddData(v);
    n = (16807 * n) % 2147483647;
  }
  // m = 1, 10, 100 are tau indices 0, 3, 6.
  for (int ch = 0; ch < 2; ++ch) {
    ExpectRelative(a.GetADEV(ch, 0), 2.922319e-01, 1e-6);
    ExpectRelative(a.GetADEV(ch, 3), 9.965736e-02, ch == 0 ? 1e-6 : 1e-5);
    ExpectRelative(a.GetADEV(ch, 6), 3.897804e-02, ch == 0 ? 1e-6 : 1e-5);
  }
}

TEST(AllanData, NbsPhaseModeAtTauOne) {
  // Phase data of the nine-point set in picoseconds: the deviation comes
  // out in seconds per second.
  TVirtAllanData a(-1, 2, false);
  a.SetChannelCount(1);
  Feed(a, {0.0, 103.11111, 123.22222, 157.33333, 166.44444, 48.55555, -96.33333, -2.22222, 111.88889, 0.0});
  ExpectRelative(a.GetADEV(0, 0), 91.22945e-12, 1e-6);
  EXPECT_EQ(a.LastTau(), 1);  // tau 2 takes samples 2, 4, 6, 8, 10
}

TEST(AllanData, TauListAndFirstDeviations) {
  TVirtAllanData big(-1, 19, true);
  EXPECT_EQ(big.Taus().size(), 20u);
  EXPECT_EQ(big.Taus()[0], 1);
  EXPECT_EQ(big.Taus()[5], 50);
  EXPECT_EQ(big.Taus()[19], 2000000);

  TVirtAllanData a(-1, 2, true);
  a.SetChannelCount(1);
  struct Step {
    int samples;
    int lastTau;
    std::vector<int64_t> counts;
  };
  const Step steps[] = {
      {1, -1, {}}, {2, 0, {1}}, {3, 0, {2}}, {4, 1, {3, 1}}, {9, 1, {8, 3}}, {10, 2, {9, 4, 1}},
  };
  int fed = 0;
  for (const auto& s : steps) {
    for (; fed < s.samples; ++fed) Feed(a, {static_cast<double>(fed % 3)});
    EXPECT_EQ(a.LastTau(), s.lastTau) << s.samples;
    EXPECT_EQ(a.GetTauCounts(), s.counts) << s.samples;
  }
}

TEST(AllanData, ZeroBlockAverageIsARealBlock) {
  TVirtAllanData a(-1, 0, true);
  a.SetChannelCount(1);
  Feed(a, {0.0, 1.0});
  EXPECT_DOUBLE_EQ(a.GetADEV(0, 0), std::sqrt(0.5));
  TVirtAllanData p(-1, 0, false);
  p.SetChannelCount(1);
  Feed(p, {0.0, 0.0, 2.0});
  EXPECT_DOUBLE_EQ(p.GetADEV(0, 0), std::sqrt(2.0) / 1e12);
}

TEST(AllanData, DecayConstant) {
  // Squared differences 1, 4, 9, 16, 25 at tau 1.
  const std::vector<double> samples = {0, 1, 3, 6, 10, 15};
  struct Case {
    int32_t decay;
    double mean;
  };
  double m3 = (1 + 4 + 9) / 3.0;  // plain mean up to the cap
  m3 = (m3 * 3 + 16) / 4;         // then weight 1/4
  m3 = (m3 * 3 + 25) / 4;
  const Case cases[] = {{0, (1 + 4 + 9 + 16 + 25) / 5.0}, {3, m3}};
  for (const auto& c : cases) {
    TVirtAllanData a(-1, 0, true);
    a.SetChannelCount(1);
    a.SetDecayConst(c.decay);
    Feed(a, samples);
    EXPECT_NEAR(a.GetADEV(0, 0), std::sqrt(c.mean * 0.5), 1e-12) << c.decay;
  }
}

TEST(AllanData, ConstantInputAndScaleLimits) {
  TVirtAllanData a(-1, 2, true);
  a.SetChannelCount(1);
  Feed(a, std::vector<double>(10, 5.0));
  for (int t = 0; t <= 2; ++t) EXPECT_EQ(a.GetADEV(0, t), 0.0);
  const TScaleMinMax s = a.GetGraphicActualScaleMinMax(1);
  EXPECT_EQ(s.LastTaus, 2);
  EXPECT_EQ(s.Min, 2147483647);
  EXPECT_EQ(s.Max, -2147483647 - 1);
  // A computed deviation of 0 is an envelope value (log 0 stays 0).
  EXPECT_EQ(a.GetADEVMin(0, 2), 0.0);
  EXPECT_EQ(a.GetPersist(1).size(), 3u);

  struct Case {
    double dev;
    int32_t min, max;
  };
  const Case cases[] = {{3e-12, -13, -11}, {5e-11, -11, -9}, {1.0, -1, 1}};
  for (const auto& c : cases) {
    TVirtAllanData b(-1, 0, true);
    b.SetChannelCount(1);
    Feed(b, {0.0, c.dev * std::sqrt(2.0)});
    const TScaleMinMax actual = b.GetGraphicActualScaleMinMax(1);
    const TScaleMinMax env = b.GetGraphicScaleMinMax(1);
    EXPECT_EQ(actual.Min, c.min) << c.dev;
    EXPECT_EQ(actual.Max, c.max) << c.dev;
    EXPECT_EQ(env.Min, c.min) << c.dev;
    EXPECT_EQ(env.Max, c.max) << c.dev;
  }
}

TEST(AllanData, EnvelopesFollowTheDeviation) {
  TVirtAllanData a(-1, 0, true);
  a.SetChannelCount(1);
  Feed(a, {0, 2, 2});  // squares 4, 0: deviations sqrt(2), then 1
  EXPECT_DOUBLE_EQ(a.GetADEVMin(0, 0), 1.0);
  EXPECT_DOUBLE_EQ(a.GetADEVMax(0, 0), std::sqrt(2.0));
  const auto persist = a.GetPersist(1);
  ASSERT_EQ(persist.size(), 1u);
  EXPECT_DOUBLE_EQ(persist[0].Min, 0.0);
  EXPECT_DOUBLE_EQ(persist[0].Max, std::log10(std::sqrt(2.0)));
  a.BaseResetMinimumMaximum(0);
  EXPECT_TRUE(std::isnan(a.GetADEVMin(0, 0)));
  a.BaseResetPersist(0);
  EXPECT_TRUE(a.GetPersist(1).empty());
  Feed(a, {2});
  EXPECT_EQ(a.GetPersist(1).size(), 1u);
}

TEST(AllanData, EnvelopesSkipTausNotComputedOnAChannel) {
  // Channel 2 loses a sample in every block of tau 2, so it never gets a
  // deviation there while channel 1 does.
  TVirtAllanData a(-1, 1, true);
  a.SetChannelCount(2);
  for (int i = 1; i <= 12; ++i) {
    const double v[2] = {static_cast<double>(i % 3), i % 2 == 0 ? kNaN : 1.0 + i};
    a.AddData(v);
  }
  EXPECT_EQ(a.LastTau(), 1);
  EXPECT_GT(a.GetADEV(0, 1), 0.0);
  EXPECT_EQ(a.GetADEV(1, 1), 0.0);
  EXPECT_TRUE(std::isnan(a.GetADEVMin(1, 1)));
  EXPECT_EQ(a.GetPersist(1).size(), 2u);
  EXPECT_EQ(a.GetPersist(2).size(), 0u);  // tau 1 (index 0) lost its chain too
  const TScaleMinMax s = a.GetGraphicScaleMinMax(2);
  EXPECT_EQ(s.Min, 2147483647);
}

TEST(AllanData, NanSampleDiscardsOpenBlocksOnly) {
  testing::TLogCapture log;
  TVirtAllanData a(-1, 1, true);
  a.SetErrorLogId(log.Id());
  a.SetChannelCount(2);
  // Channel 1: 1, 3, NaN, NaN, NaN, 10, 14, 20: tau 1 differences 2 (samples
  // 1-2), then the chain restarts: 4 (6-7), 6 (7-8).
  const double s1[] = {1, 3, kNaN, kNaN, kNaN, 10, 14, 20, kNaN, 30};
  for (int i = 0; i < 10; ++i) {
    const double v[2] = {s1[i], static_cast<double>(i)};
    a.AddData(v);
  }
  const double mean = (4.0 + 16.0 + 36.0) / 3.0;
  EXPECT_DOUBLE_EQ(a.GetADEV(0, 0), std::sqrt(mean * 0.5));
  EXPECT_FALSE(std::isnan(a.GetADEVMin(0, 0)));
  // Tau 2: blocks (1,3) done; (NaN,NaN), (NaN,10) dropped; (14,20) starts a
  // new chain; (NaN,30) dropped: no deviation yet.
  EXPECT_EQ(a.GetADEV(0, 1), 0.0);
  // Channel 2 is untouched: steps of 1 at tau 1, of 2 at tau 2.
  EXPECT_DOUBLE_EQ(a.GetADEV(1, 0), std::sqrt(0.5));
  EXPECT_DOUBLE_EQ(a.GetADEV(1, 1), std::sqrt(2.0));
  // One line per run of NaN samples.
  EXPECT_EQ(log.CountLines("NaN sample"), 2);
}

// Straightforward non-overlapping ADEV of one tau: aligned blocks, a block
// with a NaN breaks the chain of adjacent blocks.
double ReferenceAdev(const std::vector<double>& y, int tau) {
  double sum = 0.0;
  int n = 0;
  bool havePrev = false;
  double prev = 0.0;
  for (size_t start = 0; start + static_cast<size_t>(tau) <= y.size(); start += static_cast<size_t>(tau)) {
    double s = 0.0;
    bool ok = true;
    for (int k = 0; k < tau; ++k) {
      const double v = y[start + static_cast<size_t>(k)];
      if (std::isnan(v)) ok = false;
      s += v;
    }
    if (!ok) {
      havePrev = false;
      continue;
    }
    const double avg = s / tau;
    if (havePrev) {
      sum += (avg - prev) * (avg - prev);
      ++n;
    }
    prev = avg;
    havePrev = true;
  }
  return n == 0 ? 0.0 : std::sqrt(sum / n * 0.5);
}

TEST(AllanData, MatchesReferenceWithGapsAtEveryTau) {
  std::vector<double> y;
  uint64_t state = 12345;
  for (int i = 0; i < 20000; ++i) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    const double u = static_cast<double>(state >> 11) / 9007199254740992.0;
    y.push_back(1e-9 * (u - 0.5) + 1e-12 * i);
  }
  for (int gap : {37, 38, 39, 5000, 5001, 12345}) y[static_cast<size_t>(gap)] = kNaN;
  TVirtAllanData a(-1, 8, true);
  a.SetChannelCount(1);
  Feed(a, y);
  for (int t = 0; t <= 8; ++t) {
    const double want = ReferenceAdev(y, a.Taus()[static_cast<size_t>(t)]);
    if (want == 0.0) {
      EXPECT_EQ(a.GetADEV(0, t), 0.0) << t;
    } else {
      ExpectRelative(a.GetADEV(0, t), want, 1e-9);
    }
  }
  EXPECT_EQ(a.LastTau(), 8);
}

TEST(AllanData, ResetAndVectorLengths) {
  TVirtAllanData a(-1, 2, true);
  a.SetChannelCount(2);
  a.SetDecayConst(7);
  const double longer[3] = {1, 2, 99};
  a.AddData(longer);
  const double shorter[1] = {3};
  a.AddData(shorter);  // channel 2 keeps 2
  EXPECT_DOUBLE_EQ(a.GetADEV(0, 0), std::sqrt(2.0));
  EXPECT_EQ(a.GetADEV(1, 0), 0.0);
  a.BaseReset();
  EXPECT_EQ(a.SampleCount(), 0);
  EXPECT_EQ(a.LastTau(), -1);
  EXPECT_EQ(a.DecayConst(), 7);
  EXPECT_EQ(a.RealCount(), 2);
  EXPECT_TRUE(a.GetTauCounts().empty());
  EXPECT_EQ(a.GetADEV(0, 0), 0.0);
  Feed(a, {5});
  EXPECT_EQ(a.SampleCount(), 1);
  EXPECT_EQ(a.LastTau(), -1);
  // Out-of-range reads answer 0.
  EXPECT_EQ(a.GetADEV(5, 0), 0.0);
  EXPECT_EQ(a.GetADEV(0, 20), 0.0);
  EXPECT_EQ(a.GetADEVValues(9), std::vector<double>(3, 0.0));
  EXPECT_TRUE(a.GetPersist(3).empty());
}

TEST(AllanData, AddDataBeforeSizingIsIgnored) {
  TVirtAllanData a(-1, 2, true);
  Feed(a, {1, 2, 3});
  EXPECT_EQ(a.SampleCount(), 0);
  EXPECT_EQ(a.GetADEVValues(1), std::vector<double>(3, 0.0));
}

TEST(AllanData, DebugLinesCarryTheName) {
  testing::TLogCapture log;
  TVirtAllanData a(log.Id(), 1, true);
  a.SetChannelCount(1);
  Feed(a, {1, 2});
  a.BaseReset();
  EXPECT_EQ(log.CountLines("TVirtAllanData-Freq.Create: TauMax=1"), 1);
  EXPECT_GE(log.CountLines("TVirtAllanData-Freq.AddData sampleCount=2"), 1);
  EXPECT_EQ(log.CountLines("TVirtAllanData-Freq.BaseReset, FtauMax=1"), 1);
}

// With a debug file the envelopes are taken after all channels, with their
// lines; without one as each deviation is made: the same values either way.
TEST(AllanData, EnvelopesSameWithAndWithoutDebugFile) {
  auto sample = [](int32_t v, int i) {
    if ((i * 31 + v * 17) % 97 == 0) return kNaN;  // gaps on every channel now and then
    return 1e-9 * std::sin(0.23 * i * (v + 1)) + 1e-10 * ((i * 104729 + v) % 11);
  };
  struct Case {
    int32_t decay;
    int resetAt;  // sample of an envelope and persist reset of channel 2, -1 none
  };
  for (const Case c : {Case{0, -1}, Case{0, 333}, Case{5, 250}}) {
    testing::TLogCapture log;
    TVirtAllanData withFile(log.Id(), 19, true);
    TVirtAllanData plain(-1, 19, true);
    for (TVirtAllanData* a : {&withFile, &plain}) {
      a->SetChannelCount(3);
      a->SetDecayConst(c.decay);
    }
    for (int i = 0; i < 1200; ++i) {
      const double v[3] = {sample(0, i), sample(1, i), sample(2, i)};
      for (TVirtAllanData* a : {&withFile, &plain}) {
        if (i == c.resetAt) {
          a->BaseResetMinimumMaximum(1);
          a->BaseResetPersist(1);
        }
        a->AddData(v);
      }
    }
    ASSERT_GT(log.CountLines("CalcADEVMinMax FADEVMin"), 0);
    EXPECT_EQ(withFile.GetTauCounts(), plain.GetTauCounts());
    for (int32_t ch = 1; ch <= 3; ++ch) {
      EXPECT_EQ(withFile.GetADEVValues(ch), plain.GetADEVValues(ch)) << ch;
      for (int32_t t = 0; t <= 19; ++t) {
        for (const auto get : {&TVirtAllanData::GetADEVMin, &TVirtAllanData::GetADEVMax}) {
          const double x = (withFile.*get)(ch - 1, t), y = (plain.*get)(ch - 1, t);
          EXPECT_TRUE(x == y || (std::isnan(x) && std::isnan(y))) << c.resetAt << " " << ch << "/" << t;
        }
      }
      const auto p = withFile.GetPersist(ch), q = plain.GetPersist(ch);
      ASSERT_EQ(p.size(), q.size()) << ch;
      for (size_t t = 0; t < p.size(); ++t) {
        EXPECT_EQ(p[t].Min, q[t].Min) << ch << "/" << t;
        EXPECT_EQ(p[t].Max, q[t].Max) << ch << "/" << t;
      }
    }
  }
}

// Channels added later start as a fresh engine fed the same samples would;
// the channels kept go on as if nothing had changed; removed channels stop.
TEST(AllanData, ResizeChannelsRestartsOnlyTheNewChannels) {
  auto sample = [](int32_t v, int i) { return 1e-9 * std::sin(0.37 * i * (v + 1)) + 1e-10 * ((i * 7919 + v) % 13); };
  TVirtAllanData grown(-1, 19, true);
  TVirtAllanData keptAlone(-1, 19, true);  // channels 1, 2 only, throughout
  TVirtAllanData newAlone(-1, 19, true);   // channels 3, 4 from their first sample
  grown.SetChannelCount(2);
  keptAlone.SetChannelCount(2);
  newAlone.SetChannelCount(2);
  const int before = 37, after = 613;  // 37: not on a block boundary of tau 2, 5, 10, ...
  for (int i = 0; i < before + after; ++i) {
    if (i == before) grown.ResizeChannels(4);
    const double v[4] = {sample(0, i), sample(1, i), sample(2, i), sample(3, i)};
    grown.AddData(std::span<const double>(v, i < before ? 2 : 4));
    keptAlone.AddData(std::span<const double>(v, 2));
    if (i >= before) newAlone.AddData(std::span<const double>(v + 2, 2));
  }
  EXPECT_EQ(grown.RealCount(), 4);
  EXPECT_GT(newAlone.LastTau(), 3);
  for (int32_t ch = 1; ch <= 4; ++ch) {
    const TVirtAllanData& ref = ch <= 2 ? keptAlone : newAlone;
    const int32_t refCh = ch <= 2 ? ch : ch - 2;
    EXPECT_EQ(grown.GetADEVValues(ch), ref.GetADEVValues(refCh)) << ch;
    for (int32_t t = 0; t <= grown.TauMax(); ++t) {
      const double lo = grown.GetADEVMin(ch - 1, t), want = ref.GetADEVMin(refCh - 1, t);
      EXPECT_TRUE(lo == want || (std::isnan(lo) && std::isnan(want))) << ch << "/" << t;
    }
    const auto p = grown.GetPersist(ch), q = ref.GetPersist(refCh);
    ASSERT_EQ(p.size(), q.size()) << ch;
    for (size_t t = 0; t < p.size(); ++t) EXPECT_EQ(p[t].Min, q[t].Min) << ch << "/" << t;
  }

  // Down to 3: channel 4 is gone, the others go on undisturbed.
  const auto three = grown.GetADEVValues(3);
  grown.ResizeChannels(3);
  EXPECT_EQ(grown.RealCount(), 3);
  EXPECT_EQ(grown.GetADEVValues(4), std::vector<double>(20, 0.0));
  EXPECT_TRUE(grown.GetPersist(4).empty());
  EXPECT_EQ(grown.GetADEVValues(3), three);
  for (int i = before + after; i < before + after + 100; ++i) {
    const double v[3] = {sample(0, i), sample(1, i), sample(2, i)};
    grown.AddData(v);
    keptAlone.AddData(std::span<const double>(v, 2));
  }
  EXPECT_EQ(grown.GetADEVValues(1), keptAlone.GetADEVValues(1));
  EXPECT_EQ(grown.GetADEVValues(2), keptAlone.GetADEVValues(2));

  // Not sized yet: sizes it.
  TVirtAllanData fresh(-1, 19, true);
  fresh.ResizeChannels(3);
  EXPECT_EQ(fresh.RealCount(), 3);
}

namespace bitexact {

// One channel of the frequency engine written out plainly: tau t's blocks
// are the sums of the blocks of the largest smaller tau dividing it (0.0
// plus each in turn), a block that lost a NaN sample is dropped and the
// chain of adjacent blocks starts again, the running mean with its cap.
struct TRefTau {
  double Open = 0.0;
  bool OpenBad = false;
  double Last = 0.0;
  bool LastBad = false;
  double Prev = 0.0;
  int64_t Blocks = 0;
  double M = 0.0;
  double Cnt = 0.0;
  double Adev = 0.0;
  double Lo = kNaN, Hi = kNaN, PersistLo = kNaN, PersistHi = kNaN;
  bool Zero = false;
  double S[3] = {0.0, 0.0, 0.0};  // phase mode: the last three spaced samples
};

struct TRefChannel {
  std::vector<TRefTau> Taus;
  int64_t Own = 0;

  // Adds one sample; sets the bits of the taus with a new deviation.
  void Add(double x, const std::vector<int32_t>& taus, double decay, uint32_t& computed) {
    ++Own;
    for (size_t t = 0; t < taus.size(); ++t) {
      TRefTau& r = Taus[t];
      if (t == 0) {
        if (std::isnan(x))
          r.OpenBad = true;
        else
          r.Open += x;
      } else {
        size_t s = t - 1;
        while (taus[t] % taus[s] != 0) --s;
        if (Own % taus[s] != 0) continue;
        if (Taus[s].LastBad)
          r.OpenBad = true;
        else
          r.Open += Taus[s].Last;
      }
      if (Own % taus[t] != 0) continue;
      r.Last = r.Open;
      r.LastBad = r.OpenBad;
      r.Open = 0.0;
      r.OpenBad = false;
      if (r.LastBad) {
        r.Blocks = 0;
        continue;
      }
      const double mean = taus[t] == 1 ? r.Last : r.Last / taus[t];
      const double prev = r.Prev;
      r.Prev = mean;
      if (++r.Blocks < 2) continue;
      const double d = (mean - prev) * (mean - prev);
      r.M = r.Cnt == 0.0 ? d : (r.M * r.Cnt + d) / (r.Cnt + 1.0);
      if (decay == 0.0 || r.Cnt < decay) r.Cnt += 1.0;
      Take(r, std::sqrt(r.M * 0.5));
      computed |= 1u << t;
    }
  }

  // Phase mode: every tau takes the samples at its spacing; the second
  // difference of the last three; a missing sample starts the tau again.
  void AddPhase(double x, const std::vector<int32_t>& taus, double decay, uint32_t& computed) {
    ++Own;
    for (size_t t = 0; t < taus.size(); ++t) {
      if (Own % taus[t] != 0) continue;
      TRefTau& r = Taus[t];
      if (std::isnan(x)) {
        r.Blocks = 0;
        continue;
      }
      r.S[0] = r.S[1];
      r.S[1] = r.S[2];
      r.S[2] = x;
      if (++r.Blocks < 3) continue;
      const double d2 = r.S[0] - 2.0 * r.S[1] + r.S[2];
      const double d = d2 * d2;
      r.M = r.Cnt == 0.0 ? d : (r.M * r.Cnt + d) / (r.Cnt + 1.0);
      if (decay == 0.0 || r.Cnt < decay) r.Cnt += 1.0;
      const double a = static_cast<double>(static_cast<long double>(std::sqrt(r.M * 0.5)) /
                                           (1e12L * static_cast<long double>(taus[t])));
      Take(r, a);
      computed |= 1u << t;
    }
  }

  static void Take(TRefTau& r, double a) {
    r.Adev = a;
    if (std::isnan(r.Lo) || a < r.Lo) r.Lo = a;
    if (std::isnan(r.Hi) || a > r.Hi) r.Hi = a;
    if (a > 0.0) {
      if (std::isnan(r.PersistLo) || a < r.PersistLo) r.PersistLo = a;
      if (std::isnan(r.PersistHi) || a > r.PersistHi) r.PersistHi = a;
    } else {
      r.Zero = true;  // 0, or a NaN deviation
    }
  }
};

uint64_t Bits(double x) { return std::bit_cast<uint64_t>(x); }

// Random samples of one kind: noise around a frequency offset, runs of NaN,
// values whose sums and squares overflow, subnormal values, zeros of both
// signs and constant runs, or any of these mixed.
double Sample(int kind, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  if (kind == 5) kind = static_cast<int>(rng() % 5);
  switch (kind) {
    case 0: return 2e-9 + 1e-12 * u(rng);
    case 1: return rng() % 50 == 0 ? kNaN : 1e-9 * u(rng);
    case 2: return 1.7e308 * u(rng);
    case 3: return 4e-320 * u(rng);
    default: {
      const uint64_t r = rng() % 4;
      return r == 0 ? 0.0 : (r == 1 ? -0.0 : (r == 2 ? 1.0 : -3.5e-11));
    }
  }
}

void ExpectSame(const TVirtAllanData& a, const std::vector<TRefChannel>& ref, int64_t sample) {
  for (int32_t v = 0; v < static_cast<int32_t>(ref.size()); ++v) {
    for (int32_t t = 0; t <= a.TauMax(); ++t) {
      const TRefTau& r = ref[static_cast<size_t>(v)].Taus[static_cast<size_t>(t)];
      ASSERT_EQ(Bits(a.GetADEV(v, t)), Bits(r.Adev)) << "sample " << sample << " v " << v << " t " << t;
      ASSERT_EQ(Bits(a.GetADEVMin(v, t)), Bits(r.Lo)) << "sample " << sample << " v " << v << " t " << t;
      ASSERT_EQ(Bits(a.GetADEVMax(v, t)), Bits(r.Hi)) << "sample " << sample << " v " << v << " t " << t;
    }
    const auto persist = a.GetPersist(v + 1);
    for (size_t t = 0; t < persist.size(); ++t) {
      const TRefTau& r = ref[static_cast<size_t>(v)].Taus[t];
      const bool positive = !std::isnan(r.PersistLo);
      double lo = positive ? std::log10(r.PersistLo) : 0.0;
      double hi = positive ? std::log10(r.PersistHi) : 0.0;
      if (r.Zero) {
        lo = std::min(lo, 0.0);
        hi = std::max(hi, 0.0);
      }
      ASSERT_EQ(Bits(persist[t].Min), Bits(lo)) << "sample " << sample << " v " << v << " t " << t;
      ASSERT_EQ(Bits(persist[t].Max), Bits(hi)) << "sample " << sample << " v " << v << " t " << t;
    }
  }
}

// The engine against the plain reference, bit for bit, on random and edge
// samples, in both modes, with and without a decay constant (also one
// lowered on the way), and with channels added on the way.
TEST(AllanData, MatchesPlainReferenceBitForBit) {
  for (const bool frequency : {true, false})
  for (const int32_t decay : {0, 5}) {
    SCOPED_TRACE(frequency ? "frequency mode" : "phase mode");
    std::mt19937_64 rng(static_cast<uint64_t>(99 + decay));
    TVirtAllanData a(-1, 19, frequency);
    a.SetErrorLogId(-1);
    a.SetChannelCount(6);
    a.SetDecayConst(decay);
    double refDecay = decay;
    const auto& taus = a.Taus();
    std::vector<TRefChannel> ref(6);
    for (auto& r : ref) r.Taus.resize(taus.size());
    std::vector<int64_t> tauCounts(taus.size(), 0);
    int32_t lastTau = -1;
    const int kinds[8] = {0, 1, 2, 3, 4, 5, 5, 1};
    for (int64_t i = 1; i <= 30000; ++i) {
      if (i == 7001) {
        a.ResizeChannels(8);
        ref.resize(8);
        for (size_t v = 6; v < 8; ++v) ref[v].Taus.resize(taus.size());
      }
      if (i == 15000 && decay != 0) {
        a.SetDecayConst(2);
        refDecay = 2;
      }
      std::vector<double> x(ref.size());
      for (size_t v = 0; v < x.size(); ++v) x[v] = Sample(kinds[v], rng);
      a.AddData(x);
      uint32_t computed = 0;
      for (size_t v = 0; v < x.size(); ++v) {
        if (frequency)
          ref[v].Add(x[v], taus, refDecay, computed);
        else
          ref[v].AddPhase(x[v], taus, refDecay, computed);
      }
      for (size_t t = 0; t < taus.size(); ++t) {
        if ((computed >> t) & 1u) {
          ++tauCounts[t];
          lastTau = std::max(lastTau, static_cast<int32_t>(t));
        }
      }
      if (i % 997 == 0 || i == 30000) {
        ExpectSame(a, ref, i);
        if (::testing::Test::HasFatalFailure()) return;
        ASSERT_EQ(a.LastTau(), lastTau);
        ASSERT_EQ(a.GetTauCounts(), std::vector<int64_t>(tauCounts.begin(), tauCounts.begin() + (lastTau + 1)));
      }
    }
    EXPECT_GE(a.LastTau(), 7);
  }
}

}  // namespace bitexact

}  // namespace
}  // namespace qmx
