/*
 * Exercises the ring buffer that carries a byte stream from a writer to a reader, along with short
 * answers that another caller inserts between reports. The single-threaded tests pin down
 * capacity, 1-based text positions, wrapping at the array end, event signalling, the BufferCleared
 * flag with its log lines, and where an inserted text lands. Writes and inserts are all or
 * nothing, and a read that asks for more than is stored delivers an empty string. The fixtures
 * share one event between test and buffer, so the order of polls and writes matters. Two stress
 * tests then run writer, inserter and reader on separate threads and check the arriving stream.
 */
#include "base/circular_buffer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "base/datetime.h"
#include "base/event_thread.h"
#include "base/logger.h"
#include "temp_dir.h"

namespace qmx {
namespace {

using namespace std::string_literals;
constexpr uint32_t kSize = TCircularBuffer::kSize;

// Builds n repeatable pseudo-random bytes from seed, so a failing case gives the same data on the
// next run. The bytes can take any value, including the report end bytes 0xBD and 0xBF; tests that
// insert answers must filter those out first.
std::string Pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    // The top byte is taken because the low bits of such a generator repeat after short periods.
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// Asks for exactly Count() bytes, since asking for one more would deliver nothing. This holds only
// while no other thread uses the buffer.
std::string ReadAll(TCircularBuffer& b) {
  std::string s;
  b.ReadAnsiString(s, b.Count());
  return s;
}

// Leaves the read and write index at offset with an empty buffer.
void MoveTo(TCircularBuffer& b, uint32_t offset) {
  // Each round writes a block and skips it at once, so the buffer never holds more than 65536
  // bytes on the way. An offset of 70000 takes two rounds, 65536 and then 4464. The filler holds
  // no report end byte.
  const std::string fill(65536, 'f');
  while (offset > 0) {
    const uint32_t n = std::min<uint32_t>(offset, 65536);
    ASSERT_TRUE(b.WriteAnsiIntern(fill, 1, n));
    ASSERT_TRUE(b.Skip(n));
    offset -= n;
  }
}

class CircularBufferTest : public ::testing::Test {
 protected:
  // Declared before buf, because members are destroyed in reverse order and the buffer holds a
  // pointer to this event.
  TZT_Event event;
  std::unique_ptr<TCircularBuffer> buf = std::make_unique<TCircularBuffer>(-1, &event, true);

  // Polls without blocking. The tests count on a successful poll using up the signal: a second
  // call returns false unless something signalled in between.
  bool EventSet() { return event.WaitFor(0) == wrSignaled; }
};

TEST_F(CircularBufferTest, CapacityIsAllOrNothing) {
  // Ten bytes longer than the buffer, so the write of kSize + 1 below is refused for lack of room
  // and not for reaching past the text.
  const std::string big = Pattern(kSize + 10, 1);
  EXPECT_FALSE(buf->WriteAnsiIntern(big, 1, kSize + 1));
  EXPECT_EQ(buf->Count(), 0u);
  EXPECT_FALSE(EventSet()) << "a refused write must not signal";

  ASSERT_TRUE(buf->WriteAnsiIntern(big, 1, kSize - 1));
  EXPECT_TRUE(EventSet());
  // One byte is free and two are offered; storing just the first would break the all-or-nothing
  // rule.
  EXPECT_FALSE(buf->WriteAnsiIntern("ab", 1, 2));
  EXPECT_EQ(buf->Count(), kSize - 1);
  EXPECT_FALSE(EventSet());
  ASSERT_TRUE(buf->WriteAnsiIntern("z", 1, 1));  // exactly full
  EXPECT_EQ(buf->FreeSpace(), 0u);
  uint32_t count = 0, max = 0;
  buf->GetCountAndMax(count, max);
  EXPECT_EQ(count, kSize);
  EXPECT_EQ(max, kSize);
  EXPECT_FALSE(buf->WriteAnsiIntern("y", 1, 1));

  // Full buffer: write index equals read index, content intact.
  std::string s;
  buf->PeekAnsiString(s, kSize);
  EXPECT_EQ(s, big.substr(0, kSize - 1) + "z");
  EXPECT_TRUE(buf->Skip(kSize - 5));
  EXPECT_EQ(buf->MaxCount(), kSize) << "max is kept until the buffer runs empty";
  EXPECT_TRUE(buf->Skip(5));
  EXPECT_EQ(buf->MaxCount(), 0u);
}

TEST_F(CircularBufferTest, ZeroLengthWriteSignals) {
  // Zero bytes always fit, and the call counts as a successful write. WriteAnsiString differs: it
  // refuses a length of 0, as the next test shows.
  EXPECT_TRUE(buf->WriteAnsiIntern("", 1, 0));
  EXPECT_TRUE(EventSet());
  EXPECT_EQ(buf->Count(), 0u);
}

TEST_F(CircularBufferTest, WriteArgumentsOutsideTextAreRefused) {
  const std::string text = "abcdef";
  struct Case {
    uint32_t pos, len;
    bool ok;
    const char* stored;
  };
  // Positions count from 1, so position 3 with length 2 stores "cd", and position 0 is invalid.
  // The last case guards the range check against overflow: 0xFFFFFFFF + 2 wraps to 1 in 32 bits,
  // which a plain comparison of the sum with the text length would accept.
  const Case cases[] = {
      {1, 6, true, "abcdef"}, {3, 2, true, "cd"}, {6, 1, true, "f"}, {0, 1, false, ""},
      {6, 2, false, ""},      {7, 1, false, ""},  {1, 7, false, ""}, {0xFFFFFFFF, 2, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("pos {} len {}", c.pos, c.len));
    EXPECT_EQ(buf->WriteAnsiIntern(text, c.pos, c.len), c.ok);
    EXPECT_EQ(ReadAll(*buf), c.stored);
    EXPECT_EQ(buf->WriteAnsiString(text, c.pos, c.len), c.ok);
    EXPECT_EQ(ReadAll(*buf), c.stored);
  }
  EXPECT_FALSE(buf->WriteAnsiString(text, 1, 0));
  EXPECT_FALSE(buf->WriteAnsiStringAll(""));
  EXPECT_TRUE(buf->WriteAnsiStringAll("xy"));
  EXPECT_EQ(ReadAll(*buf), "xy");
}

TEST_F(CircularBufferTest, WrapAcrossTheEnd) {
  struct Case {
    uint32_t offset, len;
  };
  // Offsets and lengths straddle the array end. With offset kSize - 1 and length 2, one byte goes
  // into the last slot and one into slot 0. Offset kSize - 100 with length 100 ends exactly at the
  // last slot, and length 101 goes one byte beyond.
  const Case cases[] = {
      {kSize - 1, 2},     {kSize - 1, 1},     {kSize - 100, 100}, {kSize - 100, 101},
      {kSize - 3, 70000}, {kSize / 2, kSize}, {kSize - 1, kSize}, {1, kSize - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("offset {} len {}", c.offset, c.len));
    // A fresh buffer for each case, because MoveTo counts its offset from index 0.
    auto b = std::make_unique<TCircularBuffer>(-1, nullptr, true);
    MoveTo(*b, c.offset);
    const std::string data = Pattern(c.len, c.offset);
    // Two writes so that one of them may cross the end.
    const uint32_t first = c.len / 3;
    // A length of 1 or 2 gives a third of 0, which WriteAnsiString would refuse, so the data then
    // goes in one write. For offset kSize - 100 and length 101 the parts are 33 and 68 bytes; the
    // second has 67 slots before the end and puts its last byte into slot 0.
    ASSERT_TRUE(b->WriteAnsiString(data, 1, first == 0 ? c.len : first));
    if (first > 0) {
      ASSERT_TRUE(b->WriteAnsiString(data, first + 1, c.len - first));
    }
    EXPECT_EQ(b->Count(), c.len);
    uint8_t ch = 0;
    ASSERT_TRUE(b->PeekChar(ch));
    EXPECT_EQ(ch, static_cast<uint8_t>(data[0]));
    std::string head;
    b->PeekAnsiString(head, 1);
    EXPECT_EQ(head, data.substr(0, 1));
    // One read above 65,535 bytes loses nothing.
    std::string got;
    b->ReadAnsiString(got, c.len);
    EXPECT_EQ(got.size(), c.len);
    EXPECT_TRUE(got == data);
    EXPECT_EQ(b->Count(), 0u);
  }
}

TEST_F(CircularBufferTest, ShortPeekResetsTheEventAndKeepsBytes) {
  ASSERT_TRUE(buf->WriteAnsiStringAll("abc"));
  std::string s = "old";
  // One byte more than stored: the old content of s is replaced by an empty string, not by the
  // three bytes that are there.
  buf->PeekAnsiString(s, 4);
  EXPECT_EQ(s, "");
  EXPECT_FALSE(EventSet()) << "the reader found too little: event reset";
  EXPECT_EQ(buf->Count(), 3u);
  buf->ReadAnsiString(s, 4);
  EXPECT_EQ(s, "");
  EXPECT_EQ(buf->Count(), 3u);
  EXPECT_FALSE(buf->Skip(4));
  EXPECT_EQ(buf->Count(), 3u);

  buf->PeekAnsiString(s, 0);
  EXPECT_EQ(s, "");

  // Without ResetEventWhenEmpty the signal stays for the waiter.
  buf->SetResetEventWhenEmpty(false);
  // Three bytes were left, so four are stored now and the write has signalled. The short peek, the
  // skip to empty and the failing PeekChar must each leave that signal alone.
  ASSERT_TRUE(buf->WriteAnsiStringAll("d"));
  buf->PeekAnsiString(s, 5);
  uint8_t c = 0;
  EXPECT_TRUE(buf->Skip(4));
  EXPECT_FALSE(buf->PeekChar(c));
  EXPECT_TRUE(EventSet());

  buf->SetResetEventWhenEmpty(true);
  // The poll above used up the signal, so it is set by hand to show that PeekChar on an empty
  // buffer resets it.
  event.SetEvent();
  EXPECT_FALSE(buf->PeekChar(c));
  EXPECT_FALSE(EventSet());
}

TEST_F(CircularBufferTest, LastWriteTimeFromTheCalendarClock) {
  SetNowDateTimeSource([] { return 46000.25; });
  ASSERT_TRUE(buf->WriteAnsiStringAll("a"));
  SetNowDateTimeSource([] { return 46001.5; });
  // The clock has moved on to 46001.5 by now, so a refused write that still stamped the time would
  // show up in the next check.
  EXPECT_FALSE(buf->WriteAnsiIntern("ab", 1, kSize));
  EXPECT_DOUBLE_EQ(buf->LastWriteTime(), 46000.25) << "a refused write changes nothing";
  // The time source is shared by the whole process; null brings back the real clock for the tests
  // that follow.
  SetNowDateTimeSource(nullptr);
}

// Repeats the base fixture with a buffer that logs to a file of its own, so that tests can count
// the lines a call writes. SetUp replaces the base's buffer, which was built with logger id -1,
// and keeps the same event.
class CircularBufferLogTest : public CircularBufferTest {
 protected:
  void SetUp() override {
    logId = NewLogger();
    LogSetFileName(logId, dir + "/ring.log");
    buf = std::make_unique<TCircularBuffer>(logId, &event, true);
  }
  void TearDown() override {
    // TearDown runs before the members are destroyed, so the logger lets go of the file while the
    // temporary directory still exists.
    LogSetFileName(logId, "");
  }
  std::string Log() {
    LogFlush();  // what the loggers were handed is written
    std::ifstream f(dir + "/ring.log", std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Counts occurrences in the whole log since the test began, not since the last call. A shorter
  // text also matches longer lines: "CircularBuffer.Clear:" finds both the "set" and the "without
  // set" line.
  size_t Lines(const std::string& text) {
    const std::string log = Log();
    size_t n = 0;
    for (size_t p = log.find(text); p != std::string::npos; p = log.find(text, p + 1)) ++n;
    return n;
  }

  // Must stay ahead of dir, whose initialiser calls tmp.Dir(); members are initialised in the
  // order of declaration.
  test::TTempDir tmp;
  std::string dir = tmp.Dir();
  int32_t logId = -1;
};

TEST_F(CircularBufferLogTest, ClearRaisesBufferClearedOnlyWhenBytesWereLost) {
  buf->Clear();
  EXPECT_FALSE(buf->TakeBufferCleared());
  EXPECT_EQ(Lines("CircularBuffer.Clear: without set BufferCleared"), 1u);

  ASSERT_TRUE(buf->WriteAnsiStringAll("lost"));
  buf->Clear();
  EXPECT_EQ(Lines("CircularBuffer.Clear: set BufferCleared"), 1u);
  EXPECT_EQ(buf->Count(), 0u);
  EXPECT_FALSE(EventSet());

  // Writes go on being stored, reads deliver nothing until the flag is taken.
  ASSERT_TRUE(buf->WriteAnsiStringAll("new"));
  uint8_t c = 0;
  std::string s;
  EXPECT_FALSE(buf->PeekChar(c));
  buf->ReadAnsiString(s, 3);
  EXPECT_EQ(s, "");
  EXPECT_EQ(Lines("ERROR: CircularBuffer.PeekChar nichts liefern, BufferCleared"), 1u);
  EXPECT_EQ(Lines("ERROR: CircularBuffer.PeekAnsiString nichts liefern, BufferCleared"), 1u);
  // Skip works while the flag is up, although reads deliver nothing. It empties the buffer, so the
  // next Clear loses no bytes.
  ASSERT_TRUE(buf->Skip(3));
  buf->Clear();  // empty but flagged: neither line
  EXPECT_EQ(Lines("CircularBuffer.Clear:"), 2u);

  ASSERT_TRUE(buf->WriteAnsiStringAll("new"));
  // Taking the flag also lowers it, so the second call returns false and the stored "new" becomes
  // readable.
  EXPECT_TRUE(buf->TakeBufferCleared());
  EXPECT_FALSE(buf->TakeBufferCleared());
  EXPECT_TRUE(buf->PeekChar(c));
  EXPECT_EQ(ReadAll(*buf), "new");

  // The second call finds the flag already up and logs nothing, hence the count of one.
  buf->SetReceivedDataIgnored();
  buf->SetReceivedDataIgnored();
  EXPECT_EQ(Lines("CircularBuffer.SetReceivedDataIgnored: set BufferCleared"), 1u);
  EXPECT_TRUE(buf->TakeBufferCleared());

  buf->SetNoEOL();
  EXPECT_TRUE(buf->NoEOL());
  EXPECT_EQ(Lines("CircularBuffer.SetNoEOL"), 1u);
}

// TakeExactly takes all n bytes or nothing; it neither logs nor touches the
// event, so that a caller may fall back to the peeking path that does.
TEST_F(CircularBufferLogTest, TakeExactlyTakesAllOrNothingSilently) {
  struct Case {
    const char* name;
    std::string stored;
    bool cleared;
    uint32_t n;
    bool taken;
    std::string got;
    std::string left;
  };
  // The output string starts as "keep" in each case, so a refusal must leave it as it was, unlike
  // ReadAnsiString, which empties it. A request for 0 bytes counts as a refusal too.
  const Case cases[] = {
      {"exact", "abc", false, 3, true, "abc", ""},
      {"part", "abcdef", false, 4, true, "abcd", "ef"},
      {"too few", "ab", false, 3, false, "keep", "ab"},
      {"empty", "", false, 1, false, "keep", ""},
      {"zero", "ab", false, 0, false, "keep", "ab"},
      {"cleared", "abc", true, 3, false, "keep", "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    buf = std::make_unique<TCircularBuffer>(logId, &event, true);
    if (c.cleared) buf->SetReceivedDataIgnored();
    if (!c.stored.empty()) {
      ASSERT_TRUE(buf->WriteAnsiStringAll(c.stored));
    }
    // Measured after the setup, since raising the flag logs a line of its own.
    const size_t lines = Log().size();
    std::string s = "keep";
    EXPECT_EQ(buf->TakeExactly(s, c.n), c.taken);
    EXPECT_EQ(s, c.got);
    EXPECT_EQ(Log().size(), lines) << "nothing logged";
    // This poll also clears the signal for the next case, which shares the event; the "empty" case
    // would otherwise see the signal of "too few".
    EXPECT_EQ(EventSet(), !c.stored.empty()) << "the write's signal is left alone";
    // Has to come before ReadAll, because reads deliver nothing while the flag is up.
    EXPECT_EQ(buf->TakeBufferCleared(), c.cleared);
    EXPECT_EQ(ReadAll(*buf), c.left);
  }
  // Across the end of the ring.
  buf = std::make_unique<TCircularBuffer>(logId, &event, true);
  // Two slots remain before the end, so "wr" fills them and "ap" continues at slot 0.
  MoveTo(*buf, kSize - 2);
  ASSERT_TRUE(buf->WriteAnsiStringAll("wrap"));
  std::string s;
  EXPECT_TRUE(buf->TakeExactly(s, 4));
  EXPECT_EQ(s, "wrap");
  EXPECT_EQ(buf->Count(), 0u);
}

// Stored bytes, then an insert: what the reader then sees.
TEST_F(CircularBufferTest, InsertLandsBetweenReports) {
  // Either of these two bytes ends a report.
  const std::string E1 = "\xBD", E2 = "\xBF";
  struct Case {
    const char* what;
    uint32_t offset;
    std::string stored;
    bool noEOL;
    std::string expect;
  };
  const std::string halfLong = Pattern(3000, 9);  // bytes with no end byte
  // Pattern may produce end bytes, so they are dropped here; an end byte in the unfinished part
  // would move the place of the insert. The result can be shorter than 3000 bytes.
  std::string cleanHalf;
  for (char c : halfLong)
    if (c != '\xBD' && c != '\xBF') cleanHalf += c;
  // An insert goes behind the last stored end byte, and the unfinished report after it moves back
  // to make room. "A1", end, "B1" thus becomes "A1", end, "ANS", "B1". With NoEOL set, end bytes
  // mean nothing and the text goes to the very end. At offset kSize - 2 the end byte sits in the
  // last slot and the bytes to move start at slot 0.
  const Case cases[] = {
      {"empty buffer", 0, "", false, "ANS"},
      {"newest byte ends a report", 0, "A" + E1, false, "A" + E1 + "ANS"},
      {"report A then half of B", 0, "A1" + E1 + "B1", false, "A1" + E1 + "ANS" + "B1"},
      {"last of two end bytes counts", 0, "A" + E2 + "B" + E1 + "CC", false,
       "A" + E2 + "B" + E1 + "ANS" + "CC"},
      {"no end-of-line handling", 0, "A" + E1 + "B1", true, "A" + E1 + "B1" + "ANS"},
      {"unfinished report wraps the end", kSize - 2, "A" + E1 + "B" + cleanHalf, false,
       "A" + E1 + "ANS" + "B" + cleanHalf},
      {"end byte at the last array slot", kSize - 2, "A" + E1 + "BB", false,
       "A" + E1 + "ANS" + "BB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto b = std::make_unique<TCircularBuffer>(-1, &event, true);
    MoveTo(*b, c.offset);
    if (!c.stored.empty()) {
      ASSERT_TRUE(b->WriteAnsiStringAll(c.stored));
    }
    if (c.noEOL) b->SetNoEOL();
    // Drops the signal left by MoveTo and the write, so the check after the insert sees only the
    // insert's own.
    event.ResetEvent();
    ASSERT_TRUE(b->InsertAnsiString("ANS"));
    EXPECT_TRUE(EventSet());
    EXPECT_EQ(ReadAll(*b), c.expect);
  }
}

TEST_F(CircularBufferTest, PendingInsertWaitsForTheReportEnd) {
  ASSERT_TRUE(buf->WriteAnsiStringAll("half"));
  ASSERT_TRUE(buf->InsertAnsiString("ANS1"));
  ASSERT_TRUE(buf->InsertAnsiString("ANS2"));  // joins the pending text
  // Held-back text is not part of Count(), because a reader cannot get it yet.
  EXPECT_EQ(buf->Count(), 4u);
  ASSERT_TRUE(buf->WriteAnsiStringAll("more"));  // still no end byte
  EXPECT_EQ(buf->Count(), 8u);
  // Data from position 2: "rest\xBD" + "next" + "\xBF" + "tail".
  const std::string data = "xrest\xBDnext\xBFtail";
  ASSERT_TRUE(buf->WriteAnsiString(data, 2, static_cast<uint32_t>(data.size() - 1)));
  // The pending text goes behind the first end byte of the new data, not the last, so it waits no
  // longer than needed. The literal is split because "\xBD" followed directly by "A" would be read
  // as one longer hex escape.
  EXPECT_EQ(ReadAll(*buf),
            "halfmorerest\xBD"
            "ANS1ANS2next\xBFtail");
  // The pending text was placed once.
  ASSERT_TRUE(buf->WriteAnsiStringAll("x\xBD"));
  EXPECT_EQ(ReadAll(*buf), "x\xBD");
}

TEST_F(CircularBufferTest, AnswersKeepTheirOrder) {
  // An answer placed behind a report end is not part of the next report.
  ASSERT_TRUE(
      buf->WriteAnsiStringAll("A\xBD"
                              "B"));
  ASSERT_TRUE(buf->InsertAnsiString("1"));
  ASSERT_TRUE(buf->InsertAnsiString("2"));
  ASSERT_TRUE(buf->WriteAnsiStringAll("BB"));
  ASSERT_TRUE(buf->InsertAnsiString("3"));
  // Each answer goes behind the earlier ones and still ahead of the unfinished report: "1", then
  // "2", then "3" after "BB" has extended the "B". Searching only for the last end byte would give
  // "321".
  EXPECT_EQ(ReadAll(*buf),
            "A\xBD"
            "123BBB");

  // Only answers stored: the next one is written at once.
  ASSERT_TRUE(buf->InsertAnsiString("4"));
  ASSERT_TRUE(buf->InsertAnsiString("5"));
  EXPECT_EQ(ReadAll(*buf), "45");

  // Held back behind half a report, then the buffer is emptied by its reader:
  // a later answer follows the held-back one.
  ASSERT_TRUE(buf->WriteAnsiStringAll("half"));
  ASSERT_TRUE(buf->InsertAnsiString("6"));
  ASSERT_TRUE(buf->Skip(4));
  ASSERT_TRUE(buf->InsertAnsiString("7"));
  ASSERT_TRUE(buf->WriteAnsiStringAll("C\xBD"));
  // "6" was held back first and so comes before "7", and both precede the report that arrives
  // later.
  EXPECT_EQ(ReadAll(*buf), "67C\xBD");
}

TEST_F(CircularBufferTest, PendingInsertGoesFirstIntoAnEmptiedBuffer) {
  ASSERT_TRUE(buf->WriteAnsiStringAll("half"));
  ASSERT_TRUE(buf->InsertAnsiString("ANS"));
  buf->Clear();  // keeps the pending text
  EXPECT_TRUE(buf->TakeBufferCleared());
  ASSERT_TRUE(buf->WriteAnsiStringAll("abc"));
  // The new data has no end byte, yet the pending text is placed: in an empty buffer there is no
  // half report it could split.
  EXPECT_EQ(ReadAll(*buf), "ANSabc");
}

TEST_F(CircularBufferTest, InsertAndPendingRespectCapacity) {
  const std::string fill = Pattern(kSize - 4, 3);
  // End bytes are replaced rather than dropped, which keeps the length at kSize - 4. With one left
  // in, the insert below would be placed at once and not held back.
  std::string clean = fill;
  for (auto& c : clean)
    if (c == '\xBD' || c == '\xBF') c = 'x';
  ASSERT_TRUE(buf->WriteAnsiStringAll(clean));
  EXPECT_FALSE(buf->InsertAnsiString("12345"));
  ASSERT_TRUE(buf->InsertAnsiString("1234"));  // pending: no end byte stored
  // Data with an end byte that fits alone but not with the pending text.
  EXPECT_FALSE(buf->WriteAnsiStringAll("a\xBD"));
  EXPECT_EQ(buf->Count(), kSize - 4);
  ASSERT_TRUE(buf->Skip(kSize - 4));
  // Empty buffer: the pending text first, then the data.
  ASSERT_TRUE(buf->WriteAnsiStringAll("a\xBD"));
  EXPECT_EQ(ReadAll(*buf), "1234a\xBD");
}

TEST_F(CircularBufferTest, BufferWithoutLockOrEvent) {
  auto b = std::make_unique<TCircularBuffer>(-1, nullptr, false);
  b->Lock();  // no-ops
  b->Unlock();
  ASSERT_TRUE(
      b->WriteAnsiStringAll("ab\xBD"
                            "c"));
  ASSERT_TRUE(b->InsertAnsiString("X"));
  EXPECT_EQ(ReadAll(*b), "ab\xBDXc");
  uint8_t c;
  EXPECT_FALSE(b->PeekChar(c));
}

// One writer in random chunk sizes, one reader in random read sizes waiting
// on the event when too little is stored; the stream must arrive intact.
TEST(CircularBufferStress, ProducerConsumerChecksum) {
  constexpr uint64_t kTotal = 256ull << 20;
  TZT_Event event;
  auto b = std::make_unique<TCircularBuffer>(-1, &event, true);
  const std::string source = Pattern(1 << 16, 42);
  // Folds in one byte after the other, so the result depends only on the stream and not on how
  // either side cut it into chunks.
  auto fnv = [](uint64_t h, const char* p, size_t n) {
    for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<uint8_t>(p[i])) * 1099511628211ull;
    return h;
  };
  // A plain variable: the writer alone changes it, and it is read only after join().
  uint64_t sent = 0xcbf29ce484222325ull;
  std::atomic<bool> writerDone{false};
  std::thread writer([&] {
    std::mt19937 rng(1);
    uint64_t pos = 0;
    while (pos < kTotal) {
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(1 + rng() % 9000, kTotal - pos));
      // Keeps at below 56536, so at plus a chunk of up to 9000 bytes stays inside the 65536 bytes
      // of source.
      const uint32_t at = static_cast<uint32_t>(pos % (source.size() - 9000));
      while (!b->WriteAnsiString(source, at + 1, n)) std::this_thread::yield();
      sent = fnv(sent, source.data() + at, n);
      pos += n;
    }
    writerDone = true;
  });
  uint64_t received = 0xcbf29ce484222325ull;
  uint64_t got = 0;
  std::mt19937 rng(2);
  std::string s;
  while (got < kTotal) {
    // Capped at what is still to come, as a larger final request could never be met.
    const uint32_t want =
        static_cast<uint32_t>(std::min<uint64_t>(1 + rng() % 100000, kTotal - got));
    b->ReadAnsiString(s, want);
    if (s.empty()) {
      // The timeout makes the reader look again even if no further signal arrives.
      event.WaitFor(200);
      continue;
    }
    if (s.size() != want) break;
    received = fnv(received, s.data(), s.size());
    got += s.size();
  }
  // Without draining, the writer could spin forever on a full buffer and join() would never
  // return.
  if (got < kTotal) {  // a short read: let the writer finish
    while (!writerDone) b->Skip(b->Count());
  }
  writer.join();
  EXPECT_EQ(got, kTotal);
  EXPECT_EQ(received, sent);
  EXPECT_EQ(b->Count(), 0u);
}

// Reports arrive in pieces while another thread inserts answers; a reader
// that takes whole 10-byte items must find every report whole and every
// answer in the order it was inserted.
TEST(CircularBufferStress, ConcurrentInsertsStayBetweenReports) {
  constexpr uint32_t kReports = 200000, kAnswers = 20000;
  TZT_Event event;
  auto b = std::make_unique<TCircularBuffer>(-1, &event, true);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    std::mt19937 rng(3);
    std::string pending;
    for (uint32_t i = 0; i < kReports && !stop; ++i) {
      // Reports and answers are both 10 bytes long, one letter, eight hex digits and a closing
      // byte, so each 10-byte read should yield exactly one item.
      pending += fmt::format("R{:08X}\xBD", i);
      // Cut the stream anywhere, also inside a report.
      const size_t cut = (i + 1 == kReports) ? pending.size() : rng() % (pending.size() + 1);
      // Nothing is written this time; the report stays in pending and goes out with a later cut.
      // The last round cuts at the full size, so the stream ends with an end byte.
      if (cut == 0) continue;
      while (!b->WriteAnsiString(pending, 1, static_cast<uint32_t>(cut)) && !stop)
        std::this_thread::yield();
      pending.erase(0, cut);
    }
  });
  std::thread inserter([&] {
    for (uint32_t i = 0; i < kAnswers && !stop; ++i) {
      const std::string a = fmt::format("A{:08X}\n", i);
      while (!b->InsertAnsiString(a) && !stop) std::this_thread::yield();
      if (i % 16 == 0) std::this_thread::yield();
    }
  });
  uint32_t reports = 0, answers = 0;
  std::string s, error;
  while ((reports < kReports || answers < kAnswers) && error.empty()) {
    b->ReadAnsiString(s, 10);
    if (s.empty()) {
      event.WaitFor(200);
      continue;
    }
    // The first byte tells which counter to check against. An answer placed inside a report, or a
    // lost or swapped item, differs from the expected text and ends the loop.
    const std::string want =
        s[0] == 'R' ? fmt::format("R{:08X}\xBD", reports) : fmt::format("A{:08X}\n", answers);
    if (s != want) error = fmt::format("after {} reports, {} answers", reports, answers);
    (s[0] == 'R' ? reports : answers)++;
  }
  // After a mismatch the reader no longer makes room, so the flag is what gets the other threads
  // out of their retry loops before the joins.
  stop = true;
  writer.join();
  inserter.join();
  EXPECT_EQ(error, "");
  EXPECT_EQ(b->Count(), 0u);
}

}  // namespace
}  // namespace qmx
