/*
 * Posts errors, warnings and infos to a TMessageList and checks what is left in it: which repeats
 * merge into one counted entry, which entries a later error removes, and what a full list drops.
 * The fixture replaces the program's clock with now_, which At() moves, so the age of an entry is
 * exact and no test waits. Results are read through Snapshot(), whose items are shared with the
 * list: later changes show in a snapshot taken earlier, and its items outlive their removal. The
 * last test posts from several threads while another one reads.
 */
#include "app/message_list.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/datetime.h"

namespace qmx {
namespace {

// A clock the test moves by whole seconds.
class MessageListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    now_ = EncodeDateTime(DateTimeParts{2024, 3, 5, 12, 0, 0, 0});
    SetNowDateTimeSource([this] { return now_.load(); });
  }
  // The clock function holds a pointer to this fixture, so it has to be taken out before the
  // fixture is destroyed.
  void TearDown() override { SetNowDateTimeSource({}); }
  // Seconds may go past 59: the tests count on At(90) meaning 12:01:30.
  void At(int seconds) { now_ = EncodeDateTime(DateTimeParts{2024, 3, 5, 12, 0, seconds, 0}); }

  // Atomic because the posting threads of the last test read it through the clock function.
  std::atomic<TDateTime> now_{0};
  // The function gives each session its colour: session 2 gets 0x100 * 3 = 0x300, which the colour
  // test expects.
  TMessageList list_{[](int32_t s) { return 0x100 * (s + 1); }};
};

TEST_F(MessageListTest, EqualErrorsWithinAMinuteMergeIntoTheNewest) {
  struct Case {
    int secondPost;
    size_t entries;
    int32_t lastCount;
  };
  // The limit itself is outside: 59 seconds apart gives one entry counted twice, 60 seconds gives
  // two entries counted once.
  for (const Case c : {Case{59, 1, 2}, Case{60, 2, 1}, Case{90, 2, 1}}) {
    SCOPED_TRACE(c.secondPost);
    list_.Clear();
    At(0);
    list_.AddErrorIntern(0, 21, 0, "E - Reading Report Failed", false);
    At(c.secondPost);
    list_.AddErrorIntern(0, 21, 0, "E - Reading Report Failed", false);
    const auto snap = list_.Snapshot();
    ASSERT_EQ(snap.size(), c.entries);
    EXPECT_EQ(snap.back()->Count, c.lastCount);
    // A merged entry carries the time of the latest post, not of the first.
    EXPECT_EQ(snap.back()->Time, now_.load());
  }
}

TEST_F(MessageListTest, RepeatCountsAddUpAndOnlyTheNewestEqualEntryMerges) {
  At(0);
  list_.AddErrorIntern(1, 21, 0, "x", false);  // 90 s before the last post
  At(60);
  list_.AddErrorIntern(1, 22, 0, "other", false);
  list_.AddErrorIntern(1, 21, 0, "x", false);  // 30 s before the last post
  At(65);
  list_.AddErrorIntern(1, 21, 0, "x", false);  // merges with the one at 60
  At(90);
  list_.AddErrorIntern(1, 21, 0, "x", false);  // merges again: 2 + 1
  // The post at 60 is a full minute after the first and starts an entry of its own; those at 65
  // and 90 raise it to 3.
  const auto snap = list_.Snapshot();
  ASSERT_EQ(snap.size(), 3u);
  EXPECT_EQ(snap[0]->Count, 1);  // the old one stays
  EXPECT_EQ(snap[1]->Text, "other");
  EXPECT_EQ(snap[2]->Count, 3);
  // Another value, kind or session is another message.
  list_.AddErrorIntern(1, 21, 1, "x", false);
  list_.AddErrorIntern(2, 21, 0, "x", false);
  list_.AddWarningIntern(1, 21, 0, "x", false);
  // The three entries from before and three new ones, differing in value, session and kind.
  EXPECT_EQ(list_.Count(), 6u);
}

TEST_F(MessageListTest, InfosMergeOnlyForRunningAgainAndReferenceOk) {
  // The first two codes merge ten seconds apart, 13 does not.
  for (int32_t code : {23, 32760, 13}) {
    list_.Clear();
    list_.AddInfoIntern(0, code, 0, "i", false);
    At(10);
    list_.AddInfoIntern(0, code, 0, "i", false);
    At(0);
    EXPECT_EQ(list_.Count(), code == 13 ? 2u : 1u) << code;
  }
  list_.Clear();
  list_.AddWarningIntern(0, 41, 0, "w", false);
  list_.AddWarningIntern(0, 41, 0, "w", false);
  // Warnings stay apart even when posted in the same second.
  EXPECT_EQ(list_.Count(), 2u);
}

TEST_F(MessageListTest, ReferenceErrorSupersedesRecentLockAndInterruptionErrors) {
  At(2);
  // The value 5 keeps this entry apart from the equal error at 7, which would otherwise merge with
  // it.
  list_.AddErrorIntern(0, 32767, 5, "E - PLL unlocked", false);  // behind the stop: stays
  At(4);
  list_.AddErrorIntern(0, 99, 0, "stop", false);
  At(6);
  list_.AddErrorIntern(0, 98, 0, "Data transfer interrupted at 1", false);
  At(7);
  list_.AddErrorIntern(0, 32767, 0, "E - PLL unlocked", false);
  At(9);
  list_.AddErrorIntern(1, 32767, 0, "E - PLL unlocked", false);  // session B
  At(10);
  // Of the six posts this one removes those at 6 and 7. The entry with code 99 at 4 shields what
  // lies before it, and the entry of session 1 stays without ending the search.
  list_.AddErrorIntern(0, 32761, 0, "E - 10MHz Reference Invalid", false);
  const auto snap = list_.Snapshot();
  std::vector<std::pair<int32_t, int32_t>> left;
  for (const auto& m : snap) left.emplace_back(m->Session, m->Code);
  EXPECT_EQ(left, (std::vector<std::pair<int32_t, int32_t>>{
                      {0, 32767}, {0, 99}, {1, 32767}, {0, 32761}}));
}

TEST_F(MessageListTest, ColoursAndThreadMarks) {
  list_.AddErrorIntern(kNoSession, 92, 0, "E - Logfile closed", true);
  list_.AddErrorIntern(2, 21, 0, "x", false);
  const auto snap = list_.Snapshot();
  EXPECT_EQ(snap[0]->Colour, kNoSessionColour);
  EXPECT_EQ(snap[1]->Colour, 0x300);
  EXPECT_TRUE(snap[0]->ViaThread);
  // Taking the marked entries also clears their marks, so a second call returns nothing.
  EXPECT_EQ(list_.TakeViaThread().size(), 1u);
  EXPECT_FALSE(snap[0]->ViaThread);
  EXPECT_TRUE(list_.TakeViaThread().empty());
  list_.SetSessionColour(2, 0xABCDEF);
  EXPECT_EQ(snap[1]->Colour, 0xABCDEF);
  EXPECT_TRUE(list_.HasError());
}

TEST_F(MessageListTest, ListKeepsTheNewestTenThousandAndCountsDrops) {
  // Each value differs, and 10050 posts exceed the limit by 50: the values 0 to 49 go and 50
  // becomes the oldest.
  for (int32_t i = 0; i < 10'050; ++i) list_.AddWarningIntern(0, 41, i, "w", false);
  const auto snap = list_.Snapshot();
  ASSERT_EQ(snap.size(), TMessageList::kMaxEntries);
  EXPECT_EQ(snap.front()->Value, 50);
  EXPECT_EQ(snap.back()->Value, 10'049);
  EXPECT_EQ(list_.Dropped(), 50u);
}

TEST_F(MessageListTest, DroppedItemsStayReadableForTheirHolders) {
  // Room for two entries: the third post pushes out "first" and Clear() removes the others, yet
  // the snapshot still holds its item.
  TMessageList small({}, 2);
  small.AddWarningIntern(0, 1, 0, "first", false);
  const auto held = small.Snapshot();
  small.AddWarningIntern(0, 2, 0, "second", false);
  small.AddWarningIntern(0, 3, 0, "third", false);
  small.Clear();
  EXPECT_EQ(held.front()->Text, "first");
}

TEST_F(MessageListTest, SavedLinesBlankWhatEqualsTheLineBefore) {
  list_.AddErrorIntern(0, 21, 0, "one", false);
  At(1);
  list_.AddErrorIntern(0, 22, 0, "two", false);
  const auto lines = list_.SaveLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "2024-03-05 12:00:00 ERR   A one");
  // The 11 blanks stand for the date and the blank after it, the 9 for " ERR   A ". The time
  // differs and is written in full.
  EXPECT_EQ(lines[1], std::string(11, ' ') + "12:00:01" + std::string(9, ' ') + "two");
}

TEST_F(MessageListTest, WorkersPostWhileTheWindowReads) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  for (int32_t t = 0; t < 4; ++t)
    workers.emplace_back([&, t] {
      for (int32_t i = 0; i < 3000; ++i) {
        // The clock stands still and each thread has its own session, so posts merge only within a
        // thread, one entry for each of the 7 values.
        list_.AddErrorIntern(t, 21, i % 7, "e", true);
        list_.AddInfoIntern(t, 23, 0, "i", true);
      }
    });
  std::thread reader([&] {
    while (!stop) {
      for (const auto& m : list_.Snapshot()) ASSERT_GE(m->Count, 1);
      list_.TakeViaThread();
      list_.SaveLines();
    }
  });
  for (auto& w : workers) w.join();
  // Set only after the workers are done, so the reader runs alongside all their posts.
  stop = true;
  reader.join();
  // Per session: 7 merged errors (one per value) and one merged info.
  EXPECT_EQ(list_.Count(), 4u * 8u);
  int32_t total = 0;
  for (const auto& m : list_.Snapshot()) total += m->Count;
  // Each of the 4 threads posts 3000 errors and 3000 infos; the counts have to add up to 24000, or
  // a post was lost while merging.
  EXPECT_EQ(total, 4 * 6000);
}

}  // namespace
}  // namespace qmx
