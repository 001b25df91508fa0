/*
 * Tests the global list through which threads hand TMainSyncData records to a consumer. AddSync
 * takes ownership of a record, TakeSync gives back the oldest one, and FreeSyncList destroys what
 * is left and makes later adds fail. Each record built by Make adds one to g_destroyed when it
 * dies, so the tests can show that none leaks. The list has to exist before records can be added;
 * SyncListTest creates it before each of its tests and frees it afterwards.
 */
#include "base/sync_list.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <tuple>
#include <vector>

#include "base/debug_conf.h"
#include "base/logger.h"
#include "temp_dir.h"

namespace qmx {
namespace {

// Atomic because records also die on producer and consumer threads. SetUp sets it back to 0, so
// each list test counts only its own records.
std::atomic<int> g_destroyed{0};

class CountedData : public TMainSyncData {
 public:
  // Records are deleted through a TMainSyncData pointer, so this count relies on the base class
  // destructor being virtual.
  ~CountedData() override { ++g_destroyed; }
};

std::unique_ptr<TMainSyncData> Make(int32_t what, int32_t code, int32_t aInt,
                                    std::string text = {}) {
  auto r = std::make_unique<CountedData>();
  r->What = what;
  r->Code = code;
  r->aInt = aInt;
  r->Text = std::move(text);
  return r;
}

class FakeSession : public TSyncSender {
 public:
  FakeSession(int32_t index, bool copy) : index_(index), copy_(copy) {}
  int32_t SyncSessionIndex() const override { return index_; }
  bool SyncIsCopySession() const override { return copy_; }

 private:
  int32_t index_;
  bool copy_;
};

class SyncListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_destroyed = 0;
    CreateSyncList();
  }
  // Also runs after tests that have already freed the list, so a second call has to be allowed.
  void TearDown() override { FreeSyncList(); }
};

TEST(SyncRecord, WhatNames) {
  // 14 lies between named values but has no name, so it gets the same fallback text as values
  // outside the range, such as 0, 20 and -7.
  const std::pair<int32_t, const char*> cases[] = {
      {1, "DataReset"},         {2, "DataResetHMV"},       {3, "ChannelCount"},
      {4, "HMVChannels"},       {5, "WIOCards"},           {6, "RateIndex"},
      {7, "Mode"},              {8, "Scrambler"},          {9, "PhaseDiffReset"},
      {10, "ReSync"},           {11, "QMB only"},          {12, "HMV only"},
      {13, "HMV Calibration"},  {14, "Unknown what=14"},   {15, "QHR Data"},
      {16, "Clock Precedence"}, {17, "PLL State"},         {18, "Operating Mode"},
      {19, "HMV MasterClock"},  {0, "Unknown what=0"},     {20, "Unknown what=20"},
      {-7, "Unknown what=-7"},
  };
  for (auto [what, name] : cases) EXPECT_EQ(WhatName(what), name) << what;
}

TEST(SyncRecord, TextForm) {
  const FakeSession copy(3, true), plain(0, false);
  struct Case {
    int32_t what, code, aInt;
    const char* text;
    const TSyncSender* sender;
    const char* expected;
  };
  // An empty text still keeps its place between the commas. The sender part shows slot and copy
  // flag, or nil when there is no sender.
  const Case cases[] = {
      {swRateIndex, 9, 1000, "", nullptr, "TMainSyncData RateIndex Code=9, aInt=1000, , Sender=nil"},
      {swMode, -3, -1, "QMB", &copy, "TMainSyncData Mode Code=-3, aInt=-1, QMB, Sender=Session 3/True"},
      {14, 0, 0, "x", &plain, "TMainSyncData Unknown what=14 Code=0, aInt=0, x, Sender=Session 0/False"},
  };
  for (const auto& c : cases) {
    TMainSyncData d;
    d.What = c.what;
    d.Code = c.code;
    d.aInt = c.aInt;
    d.Text = c.text;
    d.SetSender(c.sender);
    EXPECT_EQ(d.ToString(), c.expected);
  }
  const TMainSyncData fresh;
  EXPECT_EQ(fresh.What, 0);
  EXPECT_FALSE(fresh.HasSender());
}

// A record names its sender by slot and generation: a new sender object in
// the same slot is not taken for the old one.
TEST(SyncRecord, SenderByGenerationNotPointer) {
  // The first sender is destroyed before the second is made, so the new object may even get the
  // same address. The slot is 4 in both, and only the generation tells them apart.
  auto first = std::make_unique<FakeSession>(4, false);
  TMainSyncData d;
  d.SetSender(first.get());
  EXPECT_TRUE(d.IsFrom(*first));
  const uint64_t oldGeneration = first->SyncGeneration();
  first.reset();
  const FakeSession second(4, false), copy(4, true);
  EXPECT_NE(second.SyncGeneration(), oldGeneration);
  EXPECT_FALSE(d.IsFrom(second));
  EXPECT_FALSE(d.IsFrom(copy));
  EXPECT_EQ(d.SenderIndex, 4);
  EXPECT_EQ(d.SenderGeneration, oldGeneration);
  d.SetSender(nullptr);
  EXPECT_FALSE(d.HasSender());
  EXPECT_FALSE(d.IsFrom(second));
}

TEST_F(SyncListTest, TakesInAppendOrderAndOwnsRecords) {
  EXPECT_EQ(TakeSync(), nullptr);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(AddSync(Make(swQMBOnly, i, 0)));
  EXPECT_EQ(SyncCount(), 5);
  for (int i = 0; i < 3; ++i) {
    // r dies at the end of each pass, which gives the count of 3 below.
    auto r = TakeSync();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->Code, i);
  }
  EXPECT_EQ(g_destroyed, 3);  // taken records belong to the caller
  EXPECT_EQ(SyncCount(), 2);
  FreeSyncList();              // frees what is left
  EXPECT_EQ(g_destroyed, 5);
  EXPECT_FALSE(SyncListExists());
  EXPECT_EQ(SyncCount(), 0);
  EXPECT_EQ(TakeSync(), nullptr);
  EXPECT_FALSE(AddSync(nullptr));
}

TEST_F(SyncListTest, AddAfterCloseDropsTheRecord) {
  FreeSyncList();
  // The record has been moved into the call, so a refusal must also destroy it; the count of 1
  // shows that this happens.
  EXPECT_FALSE(AddSync(Make(swDataReset, 1, 0)));
  EXPECT_EQ(g_destroyed, 1);
  CreateSyncList();
  EXPECT_TRUE(AddSync(Make(swDataReset, 2, 0)));
  EXPECT_EQ(TakeSync()->Code, 2);
}

TEST_F(SyncListTest, RecordsAddedWhileDrainingAreTakenInTheSameDrain) {
  AddSync(Make(swReSync, 1, 0));
  std::vector<int32_t> seen;
  while (auto r = TakeSync()) {
    seen.push_back(r->Code);
    // Code 1 posts 2, and 2 posts 3. Code 3 posts nothing, so the drain ends.
    if (r->Code < 3) AddSync(Make(swReSync, r->Code + 1, 0));  // a handler may post
  }
  EXPECT_EQ(seen, (std::vector<int32_t>{1, 2, 3}));
}

TEST_F(SyncListTest, SeveralThreadsEachRecordOnceInThreadOrder) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 3000;
  std::atomic<bool> producing{true};
  std::vector<std::vector<int32_t>> got(kThreads);
  int taken = 0;
  std::thread consumer([&] {
    while (true) {
      // The flag is read before the drain. If it is already false, the producers have been joined
      // and their records are in the list, so one more drain takes them. Reading it after the
      // drain could miss records added in between.
      const bool last = !producing.load();
      while (auto r = TakeSync()) {
        got.at(static_cast<size_t>(r->Code)).push_back(r->aInt);
        ++taken;
      }
      if (last) break;
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t)
    producers.emplace_back([t] {
      // Code carries the thread and aInt the position, so the consumer can sort records by thread
      // and check their order. The result of AddSync is not looked at, but a dropped record would
      // make the total too small.
      for (int i = 0; i < kPerThread; ++i) AddSync(Make(swHMVOnly, t, i));
    });
  for (auto& p : producers) p.join();
  producing = false;
  consumer.join();

  EXPECT_EQ(taken, kThreads * kPerThread);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(got[t].size(), static_cast<size_t>(kPerThread)) << t;
    for (int i = 0; i < kPerThread; ++i) ASSERT_EQ(got[t][i], i) << "thread " << t;
  }
  EXPECT_EQ(SyncCount(), 0);
  EXPECT_EQ(g_destroyed, kThreads * kPerThread);
}

TEST_F(SyncListTest, ClosingWhileThreadsAppendLosesNoMemory) {
  constexpr int kThreads = 3;
  constexpr int kPerThread = 2000;
  std::atomic<int> added{0}, dropped{0};
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t)
    producers.emplace_back([&] {
      // Each add counts as stored or refused, so the two sums must cover the 6000 records whatever
      // the moment of closing.
      for (int i = 0; i < kPerThread; ++i)
        (AddSync(Make(swHMVOnly, 0, i)) ? added : dropped)++;
    });
  while (added.load() < 100) std::this_thread::yield();
  // The wait for 100 stored records makes sure that the list is closed while it holds some. How
  // many adds are refused afterwards depends on timing, so only the sum is checked.
  FreeSyncList();
  for (auto& p : producers) p.join();
  EXPECT_EQ(added + dropped, kThreads * kPerThread);
  EXPECT_GT(added.load(), 0);
  EXPECT_EQ(g_destroyed, kThreads * kPerThread);
}

// A record that waits takes the values of newer ones of its kind and sender;
// once taken, the next one waits anew. Session part changes are never merged.
TEST_F(SyncListTest, WaitingRecordsOfOneKindAndSenderAreMerged) {
  // aCopy has the same slot number as a, but is a sender of its own.
  const FakeSession a(0, false), b(1, false), aCopy(0, true);
  // The merge count is compared with this start value, so merges in earlier tests do not matter.
  const uint64_t mergedBefore = SyncMerged();
  auto post = [](int32_t what, const TSyncSender* s, int32_t aInt) {
    auto r = Make(what, what, aInt, fmt::format("t{}", aInt));
    r->SetSender(s);
    return AddSync(std::move(r));
  };
  // Four pairs of kind and sender are posted 1000 times each. The first record of a pair waits and
  // takes over the values of the other 999. Four entries remain, in the order of their first
  // arrival, with aInt 999 and text "t999".
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(post(swDataReset, &a, i));
    ASSERT_TRUE(post(swChannelCount, &a, i));
    ASSERT_TRUE(post(swDataReset, &b, i));
    ASSERT_TRUE(post(swDataResetHMV, &aCopy, i));
  }
  // swQMBOnly is not merged, so both records stay and bring the count to 6.
  ASSERT_TRUE(post(swQMBOnly, &a, 1));
  ASSERT_TRUE(post(swQMBOnly, &a, 2));
  EXPECT_EQ(SyncCount(), 6);
  EXPECT_EQ(SyncMerged() - mergedBefore, 4u * 999u);
  const std::vector<std::tuple<int32_t, int32_t, int32_t, std::string>> expected = {
      {swDataReset, 0, 999, "t999"}, {swChannelCount, 0, 999, "t999"}, {swDataReset, 1, 999, "t999"},
      {swDataResetHMV, 0, 999, "t999"}, {swQMBOnly, 0, 1, "t1"}, {swQMBOnly, 0, 2, "t2"}};
  for (const auto& [what, index, aInt, text] : expected) {
    auto r = TakeSync();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->What, what);
    EXPECT_EQ(r->SenderIndex, index);
    EXPECT_EQ(r->aInt, aInt);
    EXPECT_EQ(r->Text, text);
  }
  EXPECT_EQ(TakeSync(), nullptr);
  ASSERT_TRUE(post(swDataReset, &a, 5));  // the first one was taken: a new entry
  EXPECT_EQ(SyncCount(), 1);
  // 3996 merged records and 6 taken ones make 4002.
  EXPECT_EQ(g_destroyed, 4 * 1000 + 2);  // all but the one that waits
}

// The list holds at most kSyncListMax records; the rest are dropped and
// counted, and the count is handed out once.
TEST_F(SyncListTest, AFullListDropsAndCountsTheRecords) {
  EXPECT_EQ(TakeSyncDropped(), 0u);
  for (int32_t i = 0; i < kSyncListMax; ++i) ASSERT_TRUE(AddSync(Make(swHMVOnly, i, 0)));
  for (int i = 0; i < 7; ++i) EXPECT_FALSE(AddSync(Make(swQMBOnly, i, 0)));
  EXPECT_EQ(SyncCount(), kSyncListMax);
  EXPECT_EQ(TakeSyncDropped(), 7u);
  EXPECT_EQ(TakeSyncDropped(), 0u);
  EXPECT_EQ(TakeSync()->Code, 0);
  EXPECT_TRUE(AddSync(Make(swQMBOnly, 1, 0)));
  EXPECT_EQ(TakeSyncDropped(), 0u);
  // Seven refused records and the one taken above, whose temporary pointer dies at the end of its
  // statement.
  EXPECT_EQ(g_destroyed, 8);
}

TEST_F(SyncListTest, AddSyncWritesItsTextToTheDebugLog) {
  const test::TTempDir tmp;
  const std::filesystem::path dir = tmp.Dir();
  auto conf = std::make_unique<TDebugConf>((dir / "QMX_DebugConf.ini").string());
  // The switch has to be stored before ReadCategories, which brings it into effect, as the check
  // below confirms.
  conf->SetBool(DebugCategoryKey(dcSync), true);
  conf->ReadCategories();
  ASSERT_TRUE(conf->IsCategoryEnabled(dcSync));
  const int32_t id = NewLogger();
  const std::string logFile = (dir / "debug.txt").string();
  LogSetFileName(id, logFile);
  conf->SetLoggerId(id);
  // AddSync reaches the log through this global, so it must be set before the call. It is cleared
  // afterwards to keep later tests from logging there.
  DebugConf = std::move(conf);

  const FakeSession session(2, false);
  auto r = Make(swQHRData, 4, 24, "qhr");
  r->SetSender(&session);
  AddSync(std::move(r));
  DebugConf.reset();
  LogSetFileName(id, "");

  LogFlush();  // what the loggers were handed is written
  std::ifstream in(logFile);
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_NE(content.str().find(
                "QMX_Sync.AddSync TMainSyncData QHR Data Code=4, aInt=24, qhr, Sender=Session 2/False"),
            std::string::npos)
      << content.str();
}

}  // namespace
}  // namespace qmx
