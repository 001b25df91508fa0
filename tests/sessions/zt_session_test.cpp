// Counter session: construction, report evaluation, data header and
// commands, with the report source and command path scripted.
#include "sessions/zt_session.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <condition_variable>
#include <locale>
#include <mutex>
#include <thread>

#include "base/datetime_pattern.h"
#include "base/hirestime.h"
#include "base/qmx_settings.h"
#include "sessions/log_capture.h"
#include "sources/source_api.h"
#include "store_fixture.h"
#include "wait_until.h"
#include "zt_fixture.h"
#include "wait_until.h"
#include "zt_session_access.h"

namespace qmx {
namespace {

using test::TScriptedSession;

// One scripted session, with its message log and sampler, serves as the starting point of every
// test here. Both stores report to the same recording sampler, so a recorded call may stem from
// either of them.
class ZTSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The list of thread events is made before the session and freed after it, so the session has
    // a list to post into for its whole life.
    CreateSyncList();
    session = std::make_unique<TScriptedSession>(1, messages.Callback());
    session->GetQmbStore()->SetMultiSampler(&sampler);
    session->GetHmvStore()->SetMultiSampler(&sampler);
    session->GetQmbStore()->SetAddLogStrings(true);
  }
  void TearDown() override {
    session.reset();
    FreeSyncList();
    // Drops the tick source a test installed. QHRTimeoutRetriesTwiceThenError102 passes a lambda
    // that holds a local variable by reference, and it must not be called once that test has
    // returned.
    SetTickSource({});
  }
  // Runs GetReport until the script is empty; after each report, the device
  // work it posted has been applied by the command worker.
  void Drain() {
    // Each GetReport takes one scripted item, so the loop ends by itself. Waiting for the worker
    // after every single report makes the next one meet the state the previous one led to, not
    // whatever the worker has reached by then. A failed ASSERT leaves only this helper, not the
    // test that called it, and an exception from GetReport passes through.
    while (!session->Items.empty()) {
      session->GetReport();
      ASSERT_TRUE(test::WaitUntil([&] { return session->CommandsPending() == 0; })) << "command worker stuck";
    }
  }
  // Returns the codes of the events of one kind, in the order they were posted. The call empties
  // the whole list: events of other kinds are dropped, and a second call sees only what was posted
  // since.
  std::vector<int32_t> Events(int32_t what) {
    std::vector<int32_t> r;
    for (const auto& e : test::TakeEvents())
      if (e->What == what) r.push_back(e->Code);
    return r;
  }

  // The log and the sampler are declared before the session because it holds a callback into the
  // one and a pointer to the other. Members are destroyed in reverse order, so both outlive it.
  test::TMessageLog messages;
  test::TRecordingSampler sampler;
  std::unique_ptr<TScriptedSession> session;
};

// Builds a data report with n channels whose values differ only in the whole part. Data(0x0900)
// gives "0900" and then two 26-character fields, holding 10.000000000001 and 11.000000000001, each
// after a semicolon.
std::string Data(int32_t word, int n = 2) {
  std::vector<std::string> v;
  for (int i = 0; i < n; ++i) v.push_back(fmt::format("{}.000000000001", 10 + i));
  return test::TextReport(word, v);
}

TEST_F(ZTSessionTest, NewSessionNamesAndUnknownState) {
  TScriptedSession& s = *session;
  // The second part of the name follows IsCopy: a copy of this session is called
  // "TZTSessionItem[1/True]".
  EXPECT_EQ(s.Name, "TZTSessionItem[1/False]");
  EXPECT_EQ(GetChannelDataName(s.Channels, 1), "QMB_B1");
  EXPECT_EQ(GetChannelDataName(s.Channels, 24), "QMB_B24");
  EXPECT_EQ(GetChannelDataName(s.VirtualChannels, 3), "VQMB_B3");
  EXPECT_EQ(GetChannelDataName(ZtState::LinCombChannels(s), 2), "LC_B2");
  EXPECT_EQ(ZtState::LinCombChannels(s).Count, 2);
  EXPECT_EQ(GetChannelDataName(ZtState::HmvChannels(s), 5), "HMV_B5");
  EXPECT_EQ(GetChannelDataName(ZtState::HmvVirtualChannels(s), 5), "VHMV_B5");
  // 255 and -1 stand for a mode and an interval that no header has told yet.
  EXPECT_EQ(ZtState::Mode(s), 255);
  EXPECT_EQ(ZtState::IntervalIndex(s), -1);
  EXPECT_EQ(ZtState::DecimalSeparator(s), ',');
  // NaN means that no device start time has been computed. Zero would not do, as it is a valid
  // date value.
  EXPECT_TRUE(std::isnan(ZtState::DateTimeStart(s)));
  EXPECT_GE(ZtState::MultiID(s), 0);
  EXPECT_EQ(s.Datamanager, s.GetQmbStore());
  EXPECT_FALSE(s.IsRawDataMode());
  EXPECT_FALSE(s.HasFrequencyValues());
}

// A copy takes over the descriptions by value but shares the two stores with its primary. The test
// checks both halves, and then that freeing the copy undoes the link.
TEST_F(ZTSessionTest, CopySessionSharesStoresAndUnlinksWhenFreed) {
  SetChannelDataName(session->Channels, 1, "Maser");
  SetChannelDataColor(session->Channels, 2, 0x123456);
  SetChannelDataName(session->VirtualChannels, 3, "Mix");
  session->VirtualChannels.Count = 3;
  SetChannelDataName(ZtState::HmvChannels(*session), 2, "TI2");
  session->VirtualDescription = "mixed";
  auto copy = TZTSessionItem::CopyHMVPart(*session);
  // Names, colours and virtual channels come over as they are.
  EXPECT_EQ(GetChannelDataName(copy->Channels, 1), "Maser");
  // Channel 4 was not renamed, so it shows that untouched channels keep their default name next to
  // the copied "Maser".
  EXPECT_EQ(GetChannelDataName(copy->Channels, 4), "QMB_B4");
  EXPECT_EQ(GetChannelDataColor(copy->Channels, 2), 0x123456);
  EXPECT_EQ(GetChannelDataName(copy->VirtualChannels, 3), "Mix");
  EXPECT_EQ(copy->VirtualChannels.Count, 3);
  EXPECT_EQ(GetChannelDataName(ZtState::HmvChannels(*copy), 2), "TI2");
  EXPECT_EQ(copy->VirtualDescription, "mixed");
  EXPECT_TRUE(copy->IsCopy);
  EXPECT_TRUE(ZtState::HMVOnly(*copy));
  EXPECT_EQ(copy->Name, "TZTSessionItem[1/True]");
  EXPECT_EQ(copy->GetQmbStore(), session->GetQmbStore());
  EXPECT_EQ(copy->GetHmvStore(), session->GetHmvStore());
  EXPECT_EQ(ZtState::MultiID(*copy), ZtState::MultiID(*session));
  // Both sessions answer the copy here, the copy by pointing to itself. Code holding either one
  // can therefore reach the session that shows the time-interval part.
  EXPECT_EQ(session->GetHmvSession(), copy.get());
  EXPECT_EQ(copy->GetHmvSession(), copy.get());
  EXPECT_TRUE(copy->GetHmvStore()->GetSessIsCopy());
  // Freeing the copy has to clear the primary's pointer to it and the flag in the shared store.
  // Otherwise the primary would hand out a freed session, and its store would go on naming itself
  // as a copy's.
  copy.reset();
  EXPECT_EQ(session->GetHmvSession(), nullptr);
  EXPECT_FALSE(session->GetHmvStore()->GetSessIsCopy());
}

// A copy made while the primary's open (on a worker) asks the serial number:
// the copy takes it with the switch that says it was asked.
TEST_F(ZTSessionTest, ACopyMadeWhileTheSerialNumberIsAskedTakesIt) {
  session->SetOpenParams("DemoData", ctUSB, 0xFF, "");
  // The hook runs in the middle of CopyHMVPart and joins the thread that opens the primary. The
  // serial number therefore changes at exactly that point in every run, instead of depending on
  // how two threads happen to be scheduled.
  TZTSessionItem::SetBeforeCopyLinked([this] { std::thread([this] { EXPECT_EQ(session->OpenDevice(), ""); }).join(); });
  auto copy = TZTSessionItem::CopyHMVPart(*session);
  // The hook is static and would fire for copies made by later tests, with a "this" that is gone
  // by then. It is cleared as soon as the copy exists.
  TZTSessionItem::SetBeforeCopyLinked({});
  // 0xFFFFFFFF is the value of a number not known. Without this check the comparison below would
  // also pass when neither session had learnt one.
  ASSERT_NE(session->GetSerialNumber(), 0xFFFFFFFFu) << "the simulator tells its number";
  EXPECT_EQ(copy->GetSerialNumber(), session->GetSerialNumber());
  EXPECT_EQ(copy->Snapshot()->DeviceSerialNumber, session->GetSerialNumber());
  copy.reset();
  session->CloseDevice(true);
}

// GetReport: every status and what it posts.
TEST_F(ZTSessionTest, StatusTable) {
  struct Case {
    int32_t status;
    const char* text;
    // Set before the report is read. While it holds, an error text containing "Data transfer
    // interrupted" posts nothing, but other error texts still go out as code 21.
    bool refClock;
    // It decides the code for rsClosed: a network source that is gone posts 22, a USB source 21.
    int32_t connectionType;
    int32_t code;  // 0: nothing posted
    int32_t kind;
    // What GetReport returns. In this table only an empty rsReport, meaning nothing was there to
    // read, answers false; a fault still counts as something read.
    bool answer;
  };
  const Case cases[] = {
      {rsErrorText, "boom", false, 0, 21, mkError, true},
      {rsErrorText, "", false, 0, 0, 0, true},
      {rsErrorText, "x Data transfer interrupted", true, 0, 0, 0, true},
      {rsErrorText, "other", true, 0, 21, mkError, true},
      {rsReport, "", false, 0, 0, 0, false},
      {rsWriteError, "w", false, 0, 22, mkError, true},  // the re-open fails: stays 22
      {rsServerDown, "s", false, 0, 22, mkError, true},
      {rsHardwareFault, "h", false, 0, 22, mkError, true},
      {rsClosed, "gone", false, ctNetwork, 22, mkError, true},
      {rsClosed, "gone", false, ctUSB, 21, mkError, true},
      {rsCommandIgnored, "ign", false, 0, 76, mkError, true},
      {rsReconnected, "again", true, 0, 31, mkError, true},
      {rsRecovered, "", false, 0, 23, mkInfo, true},
      {2, "x", false, 0, 0, 0, true},
      {rsReportCut, "x", false, 0, 0, 0, true},
      {rsOverflow, "x", false, 0, 0, 0, true},
      {rsBadSource, "x", false, 0, 0, 0, true},
      {rsNotSupported, "x", false, 0, 0, 0, true},
      {-1, "x", false, 0, 0, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "status " << c.status << " " << c.text);
    // One session runs through all the rows, so the recorders are emptied and the two inputs set
    // again each time. Other state of the session carries over from row to row.
    messages.Clear();
    sampler.Clear();
    ZtState::ReferenceClockError(*session) = c.refClock;
    session->ConnectionType = c.connectionType;
    session->Script(c.status, c.text);
    EXPECT_EQ(session->GetReport(), c.answer);
    // A fault's close (and its re-open attempt) runs on the command worker.
    ASSERT_TRUE(test::WaitUntil([&] { return session->CommandsPending() == 0; })) << "command worker stuck";
    std::vector<test::TMessage> posted;
    // Messages with code 72 are left out, so that the count below covers just the message the
    // status itself posts.
    for (const auto& m : messages.All())
      if (m.Code != 72) posted.push_back(m);
    if (c.code == 0) {
      // The streamed part is evaluated only when the expectation fails, so front() is not called
      // on an empty list.
      EXPECT_TRUE(posted.empty()) << posted.front().Code;
      continue;
    }
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].Code, c.code);
    EXPECT_EQ(posted[0].Kind, c.kind);
    EXPECT_EQ(posted[0].Text, c.text);
    EXPECT_TRUE(posted[0].FromThread);
    if (c.status == rsReconnected) {
      // A reconnect ends the reference clock error and tells the sampler once that data was lost.
      // The row starts with the error set, so the change is visible.
      EXPECT_FALSE(ZtState::ReferenceClockError(*session));
      EXPECT_EQ(sampler.Events(), std::vector<int32_t>{seLossOfData});
    }
  }
}

TEST_F(ZTSessionTest, SecondsReportGoesToSamplerAndIsReplayedAfterWaiting) {
  // A 7015 report carries device seconds as decimal text. It goes to the sampler as a time stamp
  // and is also kept as the text last seen.
  session->Script(rsReport, "7015; 123");
  Drain();
  auto stamps = sampler.Calls("AddTimeStamp");
  ASSERT_EQ(stamps.size(), 1u);
  // The stamp arrives in tenths of a second: 123 s is recorded as 1230, and 124 s below as 1240.
  EXPECT_EQ(stamps[0].Kind, 1230);
  EXPECT_EQ(stamps[0].Session, 1);
  EXPECT_EQ(ZtState::LastSecondsText(*session), "123");

  sampler.Clear();
  // While this flag is set, data reports are dropped and the latest seconds report is kept back.
  // The 7022 line ends the wait.
  ZtState::WaitBufferCleared(*session) = true;
  session->Script(rsReport, Data(0x0900));  // ignored while waiting
  session->Script(rsReport, "7015; 124");    // kept for the next data report
  session->Script(rsReport, "7022; Buffer cleared");
  Drain();
  // The end of the wait alone does not release the kept stamp. It goes out with the next data
  // report, which is scripted only below.
  EXPECT_TRUE(sampler.Calls("AddTimeStamp").empty());
  EXPECT_EQ(session->GetQmbStore()->GetFillCount(0), 0);
  EXPECT_FALSE(ZtState::WaitBufferCleared(*session));
  session->Script(rsReport, Data(0x0900));
  Drain();
  stamps = sampler.Calls("AddTimeStamp");
  // Exactly one stamp comes, that of second 124. Second 123 went out before the recorder was
  // cleared and must not be sent again.
  ASSERT_EQ(stamps.size(), 1u);
  EXPECT_EQ(stamps[0].Kind, 1240);
  EXPECT_EQ(session->GetQmbStore()->GetFillCount(0), 1);
}

TEST_F(ZTSessionTest, OneDataLossMessagePerOverflowRun) {
  // Bit 15 (0x8000) marks an overflow and lies above the mode bits, so mode and interval stay the
  // same in all seven reports. Four of them carry the bit, but in two runs, three in a row and
  // then a single one, which makes two losses.
  const int32_t w = 0x0900;
  for (int32_t code : {w | 0x8000, w | 0x8000, w | 0x8000, w, w, w | 0x8000, w}) session->Script(rsReport, Data(code));
  Drain();
  const auto losses = messages.WithCode(31);
  ASSERT_EQ(losses.size(), 2u);
  EXPECT_EQ(losses[0].Text, "Device reports transmit buffer overflow. Data lost!");
  EXPECT_EQ(session->GetQmbStore()->GetLostCount(), 2);
  // The last report has no overflow bit, so it ends the second run and sets the count back to 0.
  EXPECT_EQ(ZtState::OverflowRunCount(*session), 0);
}

// A receive buffer overflow is one loss message and one log comment; when
// the report says how many reports were lost, both carry the number.
TEST_F(ZTSessionTest, OverflowMessageAndLogCommentCarryTheLostReports) {
  struct Case {
    const char* line;
    // The number parsed from the line, or 0 when the line has none. A stated loss of 0 gives the
    // same value, so only the log comment tells the two apart.
    int32_t value;
    const char* message;
    const char* comment;
  };
  const Case cases[] = {
      {"7F23; Buffer cleared after buffer overflow; 4711 reports lost", 4711,
       "Buffer cleared after buffer overflow; 4711 reports lost",
       "Source B 4711 reports lost due to receive buffer overflow"},
      {"7F23; Buffer cleared after buffer overflow; 0 reports lost", 0,
       "Buffer cleared after buffer overflow; 0 reports lost", "Source B 0 reports lost due to receive buffer overflow"},
      {"7F23; Buffer cleared after buffer overflow", 0, "Buffer cleared after buffer overflow",
       "Source B One or more lines lost due to receive buffer overflow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    messages.Clear();
    sampler.Clear();
    session->Script(rsReport, c.line);
    Drain();
    const auto losses = messages.WithCode(31);
    ASSERT_EQ(losses.size(), 1u);
    EXPECT_EQ(losses[0].Value, c.value);
    EXPECT_EQ(losses[0].Text, c.message);
    std::vector<std::string> comments;
    for (const auto& call : sampler.Calls("UpdateSession"))
      if (call.Kind == seReSync) comments.push_back(call.Text);
    // Written once, by the counter store (the time-interval store speaks
    // only for a copy session).
    EXPECT_EQ(comments, (std::vector<std::string>{c.comment}));
  }
}

// An overflow report without a count: the loss is counted from the device
// time of the next time stamp against the last data report before it, on
// the gate's grid; the reports in between wait for the stamp (at most a
// second of them) and are then stored in order. What does not fit the grid
// or is out of bounds stays uncounted.
TEST_F(ZTSessionTest, AnUncountedOverflowIsCountedFromTheNextTimeStamp) {
  // Interval index 6 in bits 8 to 11 with mode 0, that is a gate of 100 ms. The device times in
  // the table are laid out on this grid.
  constexpr int32_t k100ms = 0x0600;
  struct Case {
    const char* name;
    int32_t header;
    bool stampBefore;       // a time stamp before the loss
    // Together with stampSeconds this gives the elapsed time from which the loss is computed.
    int64_t lastMs;         // device time of the last data report before it
    int held;               // data reports between the loss and the stamp
    int64_t stampSeconds;   // the stamp after them (-1: none)
    int32_t value;          // the loss message's value
    const char* comment;
    const char* between = nullptr;  // a report after the held ones
    // The reports before the loss are not part of this number, since the store starts again at a
    // loss. By default it is the held reports plus the one scripted after the stamp.
    int stored = -1;                // data reports in the store at the end (-1: held + 1)
    // A buffer clear directly before the overflow report belongs to the same loss and leaves it
    // countable. With dataBeforeLoss a report comes in between, and the loss is then told
    // uncounted.
    const char* beforeLoss = nullptr;  // a report right before the overflow report
    bool dataBeforeLoss = false;       // and a data report after that one
    const char* afterLoss = nullptr;   // a report right after the overflow report
    // With 0, both reports before the loss carry the same device time. A time that stands still
    // gives no base to count from, so that row stays uncounted.
    int64_t step = 100;                // device time from one data report to the next
  };
  // Lost reports are the grid steps from the last report to the stamp, less the held ones and less
  // the one that falls on the stamp itself. From 10.5 s to 12 s there are 15 steps: 15 - 2 - 1 =
  // 12, and 14 when none is held. From 11.7 s there are 3 steps, and 3 - 2 - 1 = 0 lost. Starting
  // at 10.55 s leaves 1450 ms, which is no multiple of 100. A stamp at 4000 s is 3989.5 s away,
  // past the limit of 3600 s.
  const Case cases[] = {
      {"counted", k100ms, true, 10'500, 2, 12, 12, "Source B 12 reports lost due to receive buffer overflow"},
      {"nothing lost", k100ms, true, 11'700, 2, 12, 0, "Source B 0 reports lost due to receive buffer overflow"},
      {"stamp right after the loss", k100ms, true, 10'500, 0, 12, 14,
       "Source B 14 reports lost due to receive buffer overflow"},
      {"off the gate's grid", k100ms, true, 10'550, 2, 12, 0,
       "Source B One or more lines lost due to receive buffer overflow"},
      {"device time went back", k100ms, true, 10'500, 2, 1, 0,
       "Source B One or more lines lost due to receive buffer overflow"},
      {"more than an hour", k100ms, true, 10'500, 2, 4'000, 0,
       "Source B One or more lines lost due to receive buffer overflow"},
      {"no stamp within a second", k100ms, true, 10'500, 11, -1, 0,
       "Source B One or more lines lost due to receive buffer overflow"},
      {"no stamp before the loss", k100ms, false, 10'500, 2, 12, 0,
       "Source B One or more lines lost due to receive buffer overflow"},
      {"gate of a second", 0x0900, true, 10'000, 2, 12, 0,
       "Source B One or more lines lost due to receive buffer overflow"},
      {"a cleared buffer before the stamp", k100ms, true, 10'500, 2, 12, 0,
       "Source B One or more lines lost due to receive buffer overflow", "7022; Buffer cleared", 1},
      {"the buffer's clear before the overflow report", k100ms, true, 10'500, 2, 12, 12,
       "Source B 12 reports lost due to receive buffer overflow", nullptr, -1, "7022; Buffer cleared"},
      {"reports between the clear and the overflow report", k100ms, true, 10'500, 2, 12, 0,
       "Source B One or more lines lost due to receive buffer overflow", nullptr, -1, "7022; Buffer cleared", true},
      {"the buffer's clear after the overflow report", k100ms, true, 10'500, 2, 12, 12,
       "Source B 12 reports lost due to receive buffer overflow", nullptr, -1, nullptr, false, "7022; Buffer cleared"},
      {"a device time that keeps the stamp's", k100ms, true, 10'500, 2, 12, 0,
       "Source B One or more lines lost due to receive buffer overflow", nullptr, -1, nullptr, false, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs a session that has seen no stamp and no loss, so the one from SetUp is
    // replaced. The new session brings new stores, and they have to be wired to the sampler again.
    session = std::make_unique<TScriptedSession>(1, messages.Callback());
    session->GetQmbStore()->SetMultiSampler(&sampler);
    session->GetHmvStore()->SetMultiSampler(&sampler);
    session->GetQmbStore()->SetAddLogStrings(true);
    // The recorders are cleared only after the new session is wired, so nothing from replacing the
    // old one counts towards the row.
    messages.Clear();
    sampler.Clear();
    // The stamp's seconds and the scripted device time agree (10 s and 10,000 ms), as they do for
    // the later stamp.
    if (c.stampBefore) session->Script(rsReport, "7015; 10", 10'000);
    // Two reports, one step apart, come before the loss. Only the second one's time, lastMs,
    // enters the count.
    session->Script(rsReport, Data(c.header), c.lastMs - c.step);
    session->Script(rsReport, Data(c.header), c.lastMs);
    if (c.beforeLoss) session->Script(rsReport, c.beforeLoss);
    if (c.dataBeforeLoss) session->Script(rsReport, Data(c.header), c.lastMs + 100);
    session->Script(rsReport, "7F23; Buffer cleared after buffer overflow", c.lastMs);
    if (c.afterLoss) session->Script(rsReport, c.afterLoss);
    // The held reports follow at 100 ms each. Ten of them fill the second that reports may wait,
    // so the row with 11 gives up on a stamp that never comes.
    for (int k = 0; k < c.held; ++k) session->Script(rsReport, Data(c.header), c.lastMs + 100 * (k + 1));
    if (c.between) session->Script(rsReport, c.between);
    // Drained before the stamp is scripted, so the reports after the loss have been handled and
    // are waiting when it arrives.
    Drain();
    if (c.stampSeconds >= 0) session->Script(rsReport, fmt::format("7015; {}", c.stampSeconds), c.stampSeconds * 1000);
    // The report that belongs to the stamp carries the same device time, which is why the count
    // leaves one step out. A row without a stamp uses time 0.
    session->Script(rsReport, Data(c.header), std::max<int64_t>(c.stampSeconds, 0) * 1000);
    Drain();
    const auto losses = messages.WithCode(31);
    // Counted or not, a loss gives exactly one message. A count that arrives late must not add a
    // second one to an uncounted message.
    ASSERT_EQ(losses.size(), 1u);
    EXPECT_EQ(losses[0].Value, c.value);
    std::vector<std::string> comments;
    for (const auto& call : sampler.Calls("UpdateSession"))
      if (call.Kind == seReSync) comments.push_back(call.Text);
    EXPECT_EQ(comments, (std::vector<std::string>{c.comment}));
    // Every data report is stored, the held ones before the stamp's.
    EXPECT_EQ(session->GetQmbStore()->GetFillCount(0), c.stored >= 0 ? c.stored : c.held + 1);
  }
}

// Reports that wait for a loss's count when the device closes (the source is
// removed, the program ends) are stored, and the loss is told uncounted.
TEST_F(ZTSessionTest, ReportsWaitingForALossCountAreStoredWhenTheDeviceCloses) {
  constexpr int32_t k100ms = 0x0600;
  session->GetQmbStore()->SetMultiSampler(&sampler);
  session->GetHmvStore()->SetMultiSampler(&sampler);
  session->GetQmbStore()->SetAddLogStrings(true);
  session->Script(rsReport, "7015; 10", 10'000);
  session->Script(rsReport, Data(k100ms), 10'400);
  session->Script(rsReport, Data(k100ms), 10'500);
  session->Script(rsReport, "7F23; Buffer cleared after buffer overflow", 10'500);
  for (int k = 0; k < 3; ++k) session->Script(rsReport, Data(k100ms), 10'600 + 100 * k);
  Drain();
  // Only the two reports before the loss are in the store so far. The three after it wait for a
  // stamp that this test never sends.
  ASSERT_EQ(session->GetQmbStore()->GetFillCount(0), 2) << "the reports after the loss wait";
  // No OpenDevice came before this call. The held reports must be stored on closing even when the
  // session never had a connection.
  session->CloseDevice(true);
  // The store starts again after an uncounted loss: the three held reports.
  EXPECT_EQ(session->GetQmbStore()->GetFillCount(0), 3);
  const auto losses = messages.WithCode(31);
  ASSERT_EQ(losses.size(), 1u);
  EXPECT_EQ(losses[0].Value, 0);
}

// The first header has nothing to be compared with, so it raises the events that set up the
// display but no "changed" message. Only a later, different header is told as a change.
TEST_F(ZTSessionTest, FirstHeaderPostsEventsButNoInfo) {
  session->Script(rsReport, Data(0x0900));
  Drain();
  const auto events = test::TakeEvents();
  std::vector<int32_t> kinds;
  for (const auto& e : events) {
    kinds.push_back(e->What);
    EXPECT_TRUE(e->IsFrom(*session));
  }
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), swMode), kinds.end());
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), swRateIndex), kinds.end());
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), swScrambler), kinds.end());
  EXPECT_TRUE(messages.WithCode(13).empty());
  EXPECT_EQ(ZtState::LastHeaderWord(*session), 0x0900);
  EXPECT_EQ(session->IntervalMs, 1000);
  EXPECT_EQ(session->GetQmbStore()->GetHeader().Header, 0x0900);

  // From 0x0900 to 0x0600 the mode bits stay 0 and the interval index goes from 9 to 6.
  session->Script(rsReport, Data(0x0600));  // only the interval changes
  Drain();
  const auto infos = messages.WithCode(13);
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].Text, "Interval setting changed to 100ms");
  // TakeEvents above emptied the list, so the single event with index 6 stems from the second
  // header alone.
  EXPECT_EQ(Events(swRateIndex), std::vector<int32_t>{6});
}

TEST_F(ZTSessionTest, InvalidHeaderPostsTwoErrorsAndSkipsTheStore) {
  // 0x7F00 holds mode 7 and interval index 15, both outside the valid values. Each is reported on
  // its own, mode first.
  session->SetDataHeader(0x7F00, true, false);
  const auto errors = messages.WithCode(12);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].Text, "Device reports invalid mode");
  EXPECT_EQ(errors[1].Text, "Device reports invalid interval");
  // The scrambler event does not depend on mode or interval and is posted even for a header that
  // is refused.
  EXPECT_EQ(Events(swScrambler).size(), 1u);
  // The store must keep its earlier header; taking over this one would let it judge later data by
  // an invalid mode.
  EXPECT_NE(session->GetQmbStore()->GetHeader().Header, 0x7F00);
}

TEST_F(ZTSessionTest, RawHeaderWithIntervalZeroTakesTheSessionInterval) {
  session->SetDataHeader(0x0900, false, false);
  // Mode 6 with interval index 0 says nothing about the interval. The session fills in index 9
  // from the header before, so the store gets 0x6000 | 0x0900 = 0x6900.
  session->SetDataHeader(0x6000, true, false);
  EXPECT_EQ(ZtState::Mode(*session), 6);
  EXPECT_EQ(session->GetQmbStore()->GetHeader().Header, 0x6900);
  EXPECT_EQ(session->IntervalMs, 1000);
}

TEST_F(ZTSessionTest, ReCenterWaitsForHeaderReport) {
  session->SetDataHeader(0x0900, false, false);
  // The request is marked as sent by hand. The data report that follows has the right header but
  // is no answer to it; only the 7020 announcement ends the wait and posts message 16.
  ZtState::ReCenterPending(*session) = true;
  session->Script(rsReport, Data(0x0900));
  Drain();
  EXPECT_TRUE(ZtState::ReCenterPending(*session));
  session->Script(rsReport, "7020; $0900");
  Drain();
  EXPECT_FALSE(ZtState::ReCenterPending(*session));
  EXPECT_EQ(messages.WithCode(16).size(), 1u);
}

// The counter restarts its measurement with a header announcement (the
// simulator at 0); only the announcement that answers a re-centre request
// alone leaves its phase running. A restart starts the store again as a
// changed header does.
TEST_F(ZTSessionTest, AHeaderAnnouncementRestartsTheStoreUnlessItOnlyAnswersAReCentre) {
  // The inputs are what was pending when the announcement came. Restarts is false only for a
  // re-centre with no command outstanding, the one case in which the store keeps its data.
  struct TCase {
    const char* Name;
    bool ReCenter;
    bool CommandSent;
    bool Restarts;
  };
  // Counts the sampler's events of one kind so far. The sampler is not cleared between the rows,
  // so they compare the counts before and after the announcement.
  const auto kindCount = [&](int32_t kind) {
    const auto e = sampler.Events();
    return std::count(e.begin(), e.end(), kind);
  };
  for (const TCase c : {TCase{"mode or interval command answered", false, true, true},
                        TCase{"announcement without a command", false, false, true},
                        TCase{"re-centre answered", true, false, false},
                        TCase{"re-centre pending, then a mode command", true, true, true}}) {
    SCOPED_TRACE(c.Name);
    // The store needs data before the announcement, or an empty store afterwards would prove
    // nothing.
    for (int i = 0; i < 3; ++i) session->Script(rsReport, Data(0x0900));
    Drain();
    auto store = session->GetQmbStore();
    ASSERT_GT(store->GetFillCount(0), 0);
    ZtState::ReCenterPending(*session) = c.ReCenter;
    ZtState::RestartCommandsSent(*session) = c.CommandSent ? 1 : 0;
    const auto settingsBefore = kindCount(seMeasurementSettings);
    const size_t centredBefore = messages.WithCode(16).size();
    // The announced header equals the current one. The restart therefore comes from the
    // announcement itself, not from a changed header word.
    session->Script(rsReport, "7020; $0900");
    Drain();
    EXPECT_EQ(store->GetFillCount(0) == 0, c.Restarts);
    EXPECT_EQ(kindCount(seMeasurementSettings) - settingsBefore, c.Restarts ? 1 : 0);
    // The re-centre is confirmed even when a mode command restarts the store in the same step, as
    // in the last row.
    EXPECT_EQ(messages.WithCode(16).size() - centredBefore, c.ReCenter ? 1u : 0u);
    EXPECT_EQ(store->GetHeader().Header, 0x0900);
    // One announcement uses up both pending marks, whichever row it is. A mark left over would
    // make the next announcement look like the answer to an old command.
    EXPECT_EQ(ZtState::RestartCommandsSent(*session), 0);
    EXPECT_FALSE(ZtState::ReCenterPending(*session));
  }
}

// A mode command the connection before took, whose answer never came: after
// the re-open the counter's answer to a re-centre restarts nothing.
TEST_F(ZTSessionTest, ACommandToAnEarlierConnectionMarksNoRestartAfterAReopen) {
  // A file source gets no commands on opening, so the open itself adds nothing to the count of
  // restart commands set below.
  session->SetOpenParams("DemoData USERID=2", ctFile, 0xFF, "");
  // This is the state an unanswered command leaves behind. OpenDevice has to reset it, or the
  // re-centre answer below would be taken for a restart.
  ZtState::RestartCommandsSent(*session) = 1;
  ASSERT_EQ(session->OpenDevice(), "");
  for (int i = 0; i < 3; ++i) session->Script(rsReport, Data(0x0900));
  Drain();
  auto store = session->GetQmbStore();
  const int32_t filled = store->GetFillCount(0);
  ASSERT_GT(filled, 0);
  session->RequestReCenter();
  session->Script(rsReport, "7020; $0900");
  session->Script(rsReport, Data(0x0900));
  Drain();
  EXPECT_EQ(messages.WithCode(16).size(), 1u);
  // One more than before: the report after the announcement was appended to the old data. A
  // restarted store would hold just that one.
  EXPECT_EQ(store->GetFillCount(0), filled + 1) << "the store was restarted";
  session->CloseDevice(true);
}

TEST_F(ZTSessionTest, IntervalAndModeCommandsAreTheOnesThatRestartTheCounter) {
  // Only a single byte can restart the counter here. "@" does but "@@" does not, and neither do
  // the empty command and the two-byte "?" command that sets the channel count.
  for (const auto& [command, restarts] : std::vector<std::pair<std::string, bool>>{
           {"@", true}, {"A", true}, {"E", true}, {" ", true}, {"#", true}, {"-", true}, {"\xA3", true},
           {"\x01", false}, {"\x0A", false}, {"\x0F", false}, {"^", false}, {"0", false}, {"?\x0c", false},
           {"@@", false}, {"", false},
           // Codes the source never passes on.
           {".", false}, {"/", false}, {"F", false}, {"G", false}, {"O", false}, {"\xAE", false}, {"\x85", false}})
    EXPECT_EQ(TZTSessionItem::IsRestartCommand(command), restarts) << CommandLogHex(command);
}

TEST_F(ZTSessionTest, ExpectedHeaderIsCommandedThenReleased) {
  // The three reports approach this header step by step: 0x0900 differs in mode and interval,
  // 0x0300 only in mode, and 0x2300 in neither. The commands go out interval first ("#"), then
  // mode ("B").
  session->SetExpectedHeader(0x2300);  // frequency, 10 ms
  session->Script(rsReport, Data(0x0900));
  session->Script(rsReport, Data(0x0300));
  session->Script(rsReport, Data(0x2300));
  Drain();
  EXPECT_EQ(session->Sent, (std::vector<std::string>{"#", "B"}));
  EXPECT_FALSE(ZtState::WaitExpectedHeader(*session));
  // Log strings must be on once the expected header has come, or the data that follows would be
  // missing from the log.
  EXPECT_TRUE(session->GetQmbStore()->GetAddLogStrings());
  EXPECT_EQ(session->GetQmbStore()->GetFillCount(0), 0);  // all three were ignored
}

TEST_F(ZTSessionTest, AddedOpenCommandsOnePerReportAfterBufferCleared) {
  session->SetAddedOpenCommands({"A", "?\x0c", "^"});
  // While the session waits for the cleared buffer, the added commands are held back. The three
  // data reports after the 7022 line give each of them a report to go out with.
  ZtState::WaitBufferCleared(*session) = true;
  session->Script(rsReport, "7001; x");
  session->Script(rsReport, "7022; Buffer cleared");
  session->Script(rsReport, Data(0x0900));
  session->Script(rsReport, Data(0x0900));
  session->Script(rsReport, Data(0x0900));
  Drain();
  // Other commands may have been sent before, so only the last three are compared. The size check
  // has to be an ASSERT, because end() - 3 is not valid on a shorter list.
  ASSERT_GE(session->Sent.size(), 3u);
  const std::vector<std::string> tail(session->Sent.end() - 3, session->Sent.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"A", std::string("?\x0c"), "^"}));
}

TEST_F(ZTSessionTest, DeviceErrorCodesCarryTheirVariant) {
  struct Case {
    const char* line;
    int32_t code;
  };
  // For 7FF1 and 7FF2 the text selects a variant, which becomes one more hex digit at the end:
  // 0x7FF1 with variant 2 gives 0x7FF12. An unknown text gives digit 0. Other codes, such as 7F30,
  // go out unchanged and without an extra digit.
  const Case cases[] = {
      {"7FF1; QMB: T2 underflow", 0x7FF11}, {"7FF1; QMB: T2 d4>=2", 0x7FF12}, {"7FF1; other", 0x7FF10},
      {"7FF2; Input Data Overrun Error", 0x7FF21}, {"7FF2; Raw Data Reception Error", 0x7FF22},
      {"7FF2; Scrambler in use", 0x7FF23}, {"7FF2; ?", 0x7FF20}, {"7F30; odd", 0x7F30},
  };
  for (const auto& c : cases) {
    messages.Clear();
    session->Script(rsReport, c.line);
    Drain();
    const auto all = messages.All();
    ASSERT_EQ(all.size(), 1u) << c.line;
    EXPECT_EQ(all[0].Code, c.code) << c.line;
    EXPECT_EQ(all[0].Text, c.line);
    EXPECT_EQ(all[0].Kind, mkError);
  }
}

TEST_F(ZTSessionTest, MalformedReportCodeRaisesToTheCaller) {
  // "ZZ" is no hex code, and "abc" below is no number of seconds. The scripted source removes a
  // line before it is evaluated, so the second call reads the second line and not the bad one
  // again.
  session->Script(rsReport, "ZZ; nothing");
  EXPECT_THROW(session->GetReport(), EConvertError);
  session->Script(rsReport, "7015; abc");
  EXPECT_THROW(session->GetReport(), EConvertError);
}

TEST_F(ZTSessionTest, QHRTimeoutRetriesTwiceThenError102) {
  // The tick source reads this variable by reference, so the test moves time on by assigning to it
  // and never has to sleep.
  TTicks now = 10'000;
  SetTickSource([&] { return now; });
  ZtState::WaitQHRData(*session) = true;
  ZtState::QHRWaitStart(*session) = now;
  for (int i = 0; i < 3; ++i) {
    // Every report finds the wait expired once more. The first two lead to a retry and the third
    // gives up, which posts message 102 once and ends the wait.
    now += 1001;
    session->Script(rsReport, Data(0x0900));
    Drain();
  }
  EXPECT_EQ(messages.WithCode(102).size(), 1u);
  EXPECT_FALSE(ZtState::WaitQHRData(*session));
}

TEST_F(ZTSessionTest, PLLErrorClearsAfterFourSecondsOfGoodReports) {
  session->Script(rsReport, "7FFF; PLL unlocked");
  Drain();
  EXPECT_TRUE(ZtState::PLLError(*session));
  // Forty reports at 100 ms make exactly 4000 ms, and the error must still stand at that limit.
  // The 41st report takes the time past it.
  for (int i = 0; i < 40; ++i) session->Script(rsReport, Data(0x0600));  // 100 ms
  Drain();
  EXPECT_TRUE(ZtState::PLLError(*session));
  session->Script(rsReport, Data(0x0600));
  Drain();
  EXPECT_FALSE(ZtState::PLLError(*session));
}

// The device start time is the local time minus the device time, rounded to
// the nearest second; a stored start time that differs is warned about when
// the log files take their time from the counter.
TEST_F(ZTSessionTest, DeviceStartTimeAndPlausibilityCheck) {
  // Settings and the clock source are global and TearDown does not touch them, so the test puts
  // both back at its end.
  Settings = std::make_unique<TQMXSettings>();
  Settings->SetLogTimeSourceQMB(true);
  // 10:00:00.700 less 1.5 s of device time is 09:59:59.200, which rounds down to 09:59:59.
  DateTimeParts now{2026, 3, 1, 10, 0, 0, 700};
  SetNowDateTimeSource([&] { return EncodeDateTime(now); });
  // The stored start is almost an hour before the computed one, so the comparison fails and the
  // warning is posted.
  ZtState::DateTimeStartINI(*session) = EncodeDateTime({2026, 3, 1, 9, 0, 0, 0});
  ZtState::TimeCheckNeeded(*session) = true;
  session->Script(rsReport, Data(0x0900), 1500);
  Drain();
  EXPECT_EQ(DecodeDateTime(ZtState::DateTimeStart(*session)), (DateTimeParts{2026, 3, 1, 9, 59, 59, 0}));
  EXPECT_FALSE(ZtState::TimeCheckNeeded(*session));
  const auto warnings = messages.WithCode(45);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].Text, "QMB Time recalculated, plausibility check failed");
  EXPECT_EQ(warnings[0].Kind, mkWarning);

  // 10:00:00.200 - 1.5 s = 09:59:58.700, rounded up; a matching stored start is fine.
  session->Script(rsReport, "7F51; Measurement re-synchronized");
  Drain();
  EXPECT_TRUE(std::isnan(ZtState::DateTimeStart(*session)));
  EXPECT_EQ(messages.WithCode(45).size(), 2u);  // "Re sync, QMB time resetted"
  now.millisecond = 200;
  // Now the stored start equals the rounded result, so the same check passes without a message and
  // the count of warnings stays at 2.
  ZtState::DateTimeStartINI(*session) = EncodeDateTime({2026, 3, 1, 9, 59, 59, 0});
  ZtState::TimeCheckNeeded(*session) = true;
  session->Script(rsReport, Data(0x0900), 1500);
  Drain();
  EXPECT_EQ(DecodeDateTime(ZtState::DateTimeStart(*session)), (DateTimeParts{2026, 3, 1, 9, 59, 59, 0}));
  EXPECT_EQ(messages.WithCode(45).size(), 2u);
  // The source holds a reference to the local "now" and has to go before that variable does.
  SetNowDateTimeSource({});
  Settings.reset();
}

// A save never drops the stored start time of the device before this run
// has computed one: not after the open, not in the published settings the
// periodic save writes, and after a re-synchronisation the newest one known
// stays until the next is computed.
TEST_F(ZTSessionTest, StoredDeviceStartTimeStaysUntilReplaced) {
  const double stored = EncodeDateTime({2026, 3, 1, 9, 0, 0, 0});
  DateTimeParts now{2026, 3, 1, 10, 0, 0, 0};
  SetNowDateTimeSource([&] { return EncodeDateTime(now); });
  TAppSettings st;
  st.SetFloat("Session_1_QMBDateTimeStart", stored);
  session->ReadSettings(st, "Session_1_");
  // Opened: connected, no report with a device time yet.
  ZtState::EverConnected(*session) = true;
  // Saves into empty settings by one of the two ways and returns the text stored for the start
  // time. Both ways must agree at each stage of the test.
  auto saved = [&](bool published) {
    TAppSettings out;
    if (published) {
      // SavePublishedSettings writes what was last published, so the current state has to be
      // published first. Without this the test would compare an older state.
      session->PublishSamplerFacts();
      session->SavePublishedSettings(out, "Session_1_");
    } else {
      session->SaveSettings(out, "Session_1_");
    }
    // The default "missing" tells an absent key apart from one that was written empty.
    return out.GetString("Session_1_QMBDateTimeStart", "missing");
  };
  const std::string storedText = st.GetString("Session_1_QMBDateTimeStart", "");
  ASSERT_FALSE(storedText.empty());
  for (bool published : {false, true}) EXPECT_EQ(saved(published), storedText) << "published " << published;
  session->Script(rsReport, Data(0x0900));  // no device time: nothing computed
  Drain();
  EXPECT_TRUE(std::isnan(ZtState::DateTimeStart(*session)));
  for (bool published : {false, true}) EXPECT_EQ(saved(published), storedText) << "published " << published;

  // The first report with a device time replaces it.
  session->Script(rsReport, Data(0x0900), 2000);
  Drain();
  const double computed = ZtState::DateTimeStart(*session);
  // 10:00:00 less 2000 ms of device time. This value differs from the stored 09:00:00, so the
  // saves below show which of the two was written.
  ASSERT_EQ(DecodeDateTime(computed), (DateTimeParts{2026, 3, 1, 9, 59, 58, 0}));
  // Passing the number through the settings gives the text a save would write for it, so the test
  // does not depend on how floating-point values are formatted.
  TAppSettings fmtOnly;
  fmtOnly.SetFloat("x", computed);
  const std::string computedText = fmtOnly.GetString("x", "");
  for (bool published : {false, true}) EXPECT_EQ(saved(published), computedText) << "published " << published;

  // A re-synchronisation forgets the device time; the newest start known stays stored.
  session->Script(rsReport, "7F51; Measurement re-synchronized");
  Drain();
  EXPECT_TRUE(std::isnan(ZtState::DateTimeStart(*session)));
  for (bool published : {false, true}) EXPECT_EQ(saved(published), computedText) << "published " << published;

  // A source that never had a start time stores none.
  auto fresh = std::make_unique<TScriptedSession>(2, messages.Callback());
  TAppSettings none;
  fresh->ReadSettings(none, "Session_2_");
  ZtState::EverConnected(*fresh) = true;
  TAppSettings out;
  fresh->SaveSettings(out, "Session_2_");
  // The default is empty too, so the check accepts both a missing key and an empty value, but no
  // made-up start time.
  EXPECT_EQ(out.GetString("Session_2_QMBDateTimeStart", ""), "");
  SetNowDateTimeSource({});
}

// The device time handed on with every report follows the settings: the
// time source and the log time format, changed between reports.
TEST_F(ZTSessionTest, DeviceTimeTextFollowsTheLogTimeSettings) {
  Settings = std::make_unique<TQMXSettings>();
  DateTimeParts now{2026, 3, 1, 10, 0, 0, 700};
  SetNowDateTimeSource([&] { return EncodeDateTime(now); });
  // This first report fixes the start time. The clock source then stands still, so the texts below
  // change only with the device time and the settings.
  session->Script(rsReport, Data(0x0900), 1500);  // start 09:59:59.000
  Drain();
  struct Row {
    bool fromQmb;
    const char* format;
    int64_t ms;
    const char* text;
  };
  // Each text is the start time plus ms: 09:59:59.000 + 1.700 s = 10:00:00.700, and 2704 ms gives
  // 10:00:01.704. The rows switch source and format back and forth, so a text kept from the row
  // before would be noticed. With the time source off, the text is empty.
  const Row rows[] = {
      {false, "YYMMDD HHNNSS.ZZZ", 1600, ""},
      {true, "YYMMDD HHNNSS.ZZZ", 1700, "260301 100000.700"},
      {true, "YYMMDD HHNNSS.ZZZ", 1701, "260301 100000.701"},
      {true, "hh:nn:ss,zzz", 1702, "10:00:00,702"},
      {false, "hh:nn:ss,zzz", 1703, ""},
      {true, "hh:nn:ss,zzz", 2704, "10:00:01,704"},
      {true, "YYYY-MM-DD hh:nn", 2705, "2026-03-01 10:00"},
  };
  for (const auto& r : rows) {
    Settings->SetLogTimeSourceQMB(r.fromQmb);
    Settings->SetLogTimeFormat(r.format);
    session->Script(rsReport, Data(0x0900), r.ms);
    Drain();
    const auto added = sampler.Calls("AddStrings");
    ASSERT_FALSE(added.empty()) << r.ms;
    // The ninth string handed to the sampler is the device time text. Only the last call is looked
    // at, because the recorder keeps those of earlier rows.
    EXPECT_EQ(added.back().Strings[8], r.text) << r.ms;
    // DateTimeText follows the format in every row, also in those where the time source is off and
    // the text in the log is empty.
    EXPECT_EQ(session->DateTimeText(ZtState::DeviceDateTime(*session)), FormatDateTimePattern(r.format, ZtState::DeviceDateTime(*session)));
  }
  SetNowDateTimeSource({});
  Settings.reset();
  // Without settings: the default format.
  EXPECT_EQ(session->DateTimeText(EncodeDateTime({2026, 3, 1, 10, 0, 0, 5})), "260301 100000.005");
}

// The debug lines of a data report in the session's log, word for word.
TEST_F(ZTSessionTest, DataReportDebugLines) {
  Settings = std::make_unique<TQMXSettings>();
  Settings->SetLogTimeSourceQMB(true);
  Settings->SetLogTimeFormat("hh:nn:ss,zzz");
  DateTimeParts now{2026, 3, 1, 10, 0, 0, 700};
  SetNowDateTimeSource([&] { return EncodeDateTime(now); });
  testing::TLogCapture log;
  session->SetLogId(log.Id());
  session->Script(rsReport, Data(0x0900), 1500);  // start 09:59:59.000
  session->Script(rsReport, Data(0x0900), 1700);
  Drain();
  // The third report has the same data as the first two, so a count of 2 below shows that the
  // switch silenced it.
  session->DebugReport = false;
  session->Script(rsReport, Data(0x0900), 1800);
  Drain();
  // The session is detached from the log before the text is read and before the capture object
  // ends.
  session->SetLogId(-1);
  SetNowDateTimeSource({});
  Settings.reset();
  const std::string text = log.Text();
  const std::string name = session->Name;
  EXPECT_EQ(log.CountLines(name + ".ReportAuswerten: Data=" + Data(0x0900)), 2) << text;
  // 09:59:59.000 + 1700 ms gives 10:00:00,700, which fits the second report alone. The looser
  // search in the next check finds the first one as well.
  EXPECT_EQ(log.CountLines(name + ".ReportAuswerten <7000: QMBDateTime=10:00:00,700 TimeSourceQMB=True"), 1) << text;
  EXPECT_EQ(log.CountLines(".ReportAuswerten <7000: QMBDateTime="), 2) << text;
}

// ---- commands ----------------------------------------------------------------------------------------

// Opening the simulator with the demo settings: version, channel count,
// mode and interval; the demo source never clears its buffer.
TEST_F(ZTSessionTest, DemoOpenSendsItsSettings) {
  session->SetOpenParams("DemoData", ctUSB, 0xFF, "");
  // Set on purpose, to show that opening the demo source resets it. Otherwise the session would
  // wait for a cleared buffer and drop data until a 7022 line came.
  ZtState::ClearBuffer(*session) = true;
  ASSERT_EQ(session->OpenDevice(), "");
  EXPECT_TRUE(session->Connected);
  EXPECT_EQ(session->Sent, (std::vector<std::string>{std::string(1, char(0x01)), "4", "@", ")"}));
  EXPECT_FALSE(ZtState::ClearBuffer(*session));
  EXPECT_FALSE(ZtState::WaitBufferCleared(*session));
  EXPECT_EQ(messages.WithCode(71).back().Text, "Connected to: DemoData");
  session->CloseDevice(true);
  EXPECT_FALSE(session->Connected);
  EXPECT_EQ(messages.WithCode(71).back().Text, "Disconnect");
  // Closing tells the sampler exactly once. The second close below finds no connection and must
  // not post anything.
  const auto ev = sampler.Events();
  EXPECT_EQ(std::count(ev.begin(), ev.end(), seClosed), 1);
  messages.Clear();
  session->CloseDevice(true);  // not connected: nothing at all
  EXPECT_TRUE(messages.All().empty());
}

TEST_F(ZTSessionTest, FileSourceGetsNoOpenCommands) {
  session->SetOpenParams("DemoData USERID=2", ctFile, 0xFF, "");
  // As with the demo source, the switch is set to show that it starts no wait. A recorded file is
  // only read, and a wait left set would drop its data reports.
  ZtState::ClearBuffer(*session) = true;
  ASSERT_EQ(session->OpenDevice(), "");
  EXPECT_TRUE(session->Sent.empty());
  EXPECT_FALSE(ZtState::WaitBufferCleared(*session));
  EXPECT_FALSE(ZtState::WaitQHRData(*session));
  session->CloseDevice(true);
}

TEST_F(ZTSessionTest, OpenFailureAnswersTheApiTextAndStaysClosed) {
  session->SetOpenParams("NoSuchPort", ctUSB, 0xFF, "");
  const std::string error = session->OpenDevice();
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(session->Connected);
}

TEST_F(ZTSessionTest, CommandBytes) {
  struct Case {
    const char* name;
    // The header the session is in before the command; its mode decides how the command is
    // translated. 0x2900 is mode 2 and 0x6900 mode 6, the raw mode, both with interval index 9.
    uint16_t header;  // 0xFFFF: none
    bool rawAvg;
    std::string command;
    std::vector<std::string> sent;
    bool rawAvgAfter;
    // Forces the index the session remembers, so that the row switching out of raw mode has an
    // interval to send along.
    int32_t intervalIndex = -1;  // set after the header when not -1
  };
  // "G" is not sent as such: it becomes "F" and a blank and turns on averaging, while a plain "F"
  // turns averaging off. In raw mode an interval command sends nothing. Leaving raw mode with "B"
  // therefore adds the interval the device was never told, ")" for index 9.
  const Case cases[] = {
      {"G in frequency mode", 0x2900, false, "G", {"F", " "}, true},
      {"F in raw mode, averaged", 0x6900, true, "F", {"F"}, false},
      {"interval in raw mode", 0x6900, false, ")", {}, false},
      {"phase mode from raw mode", 0x6900, false, "B", {"B", ")"}, false, 9},
      {"channel count of two bytes", 0x0900, false, std::string("?\x0c", 2), {std::string("?\x0c", 2)}, false},
      {"plain interval", 0x0900, false, "#", {"#"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    session = std::make_unique<TScriptedSession>(1, messages.Callback());
    session->GetQmbStore()->SetMultiSampler(&sampler);
    ZtState::RawAvg(*session) = c.rawAvg;
    if (c.header != 0xFFFF) session->SetDataHeader(c.header, false, false);
    if (c.intervalIndex != -1) ZtState::IntervalIndex(*session) = c.intervalIndex;
    // Drops anything sent while the state was being set up, so only what SetCommand sends is
    // compared.
    session->Sent.clear();
    session->SetCommand(c.command, "X");
    EXPECT_EQ(session->Sent, c.sent);
    EXPECT_EQ(ZtState::RawAvg(*session), c.rawAvgAfter);
  }
}

TEST_F(ZTSessionTest, RawIntervalIsAppliedInTheApplication) {
  session->SetDataHeader(0x6000, false, false);
  // Empties the event list, so the rate event checked below comes from the command and not from
  // the header.
  test::TakeEvents();
  session->SetCommand(")", "1s");
  EXPECT_TRUE(session->Sent.empty());
  EXPECT_EQ(session->IntervalMs, 1000);
  // The interval index is put into the store's header, 0x6000 becoming 0x6900, although the device
  // was sent nothing.
  EXPECT_EQ(session->GetQmbStore()->GetHeader().Header, 0x6900);
  const auto events = test::TakeEvents();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()->What, swRateIndex);
  EXPECT_EQ(events.back()->Code, 9);
  EXPECT_EQ(events.back()->aInt, 1000);
  EXPECT_EQ(messages.WithCode(75).back().Text, "Cmd 1s");
}

TEST_F(ZTSessionTest, CommandLengthOutsideTheProtocolIsRefused) {
  // Lets the scripted session call the real SendCommand, where the length is checked. Lengths 0
  // and 128 lie just outside the range 1 to 127.
  session->PassCommands = true;
  EXPECT_FALSE(session->SendCommand(""));
  EXPECT_FALSE(session->SendCommand(std::string(128, 'A')));
  const auto errors = messages.WithCode(76);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].Text, "Invalid command length = 0, valid: 1..127");
  EXPECT_EQ(errors[1].Text, "Invalid command length = 128, valid: 1..127");
  // A refused command of the API: its own error text, no close.
  EXPECT_FALSE(session->SendCommand("A"));
  // "A" has a valid length, but no device is open, so the API refuses it. That posts code 76 as
  // well, with the API's own text.
  EXPECT_EQ(messages.WithCode(76).size(), 3u);
}

TEST_F(ZTSessionTest, TooLongOpenStringIsRefused) {
  session->OpenString = std::string(2000, 'x');
  const std::string error = session->OpenDevice();
  EXPECT_NE(error.find("too long"), std::string::npos);
  EXPECT_FALSE(session->Connected);
  // The debug path has a length limit of its own, which 1500 characters exceed.
  EXPECT_NE(session->SetDebugPath(std::string(1500, 'p')).find("too long"), std::string::npos);
}

// ---- calibration and nominal frequencies ------------------------------------------------------------------

TEST_F(ZTSessionTest, CalibrationRange) {
  // With this factor a value that is too large is refused and left as it was. With factor 1,
  // further down, it is brought into range instead.
  ZtState::CalibFactorFloatToInt(*session) = 1000;
  struct Case {
    double in;
    bool ok;
    double out;
  };
  const Case cases[] = {
      {600'000'000.0, false, 600'000'000.0}, {1.5, true, 1.5},      {1e9, false, 1e9},
      {-1e9, false, -1e9},                   {NAN, false, NAN},
      {-600'000.0, true, -600'000.0},
  };
  for (const auto& c : cases) {
    double v = c.in;
    EXPECT_EQ(session->CheckCalibrationRange(v), c.ok) << c.in;
    // NaN compares unequal to everything, itself included, so the NaN row checks only the refusal.
    if (!std::isnan(c.out)) {
      EXPECT_EQ(v, c.out) << c.in;
    }
  }
  // Now values wrap by 1e9: 600,000,000 - 1,000,000,000 = -400,000,000. The value 500,000,000 lies
  // on the upper edge and is kept.
  ZtState::CalibFactorFloatToInt(*session) = 1;
  double v = 600'000'000.0;
  EXPECT_TRUE(session->CheckCalibrationRange(v));
  EXPECT_EQ(v, -400'000'000.0);
  v = 500'000'000.0;
  EXPECT_TRUE(session->CheckCalibrationRange(v));
  EXPECT_EQ(v, 500'000'000.0);
}

// The calibration text is the same whatever the process locale says.
TEST_F(ZTSessionTest, CalibrationTextIgnoresTheProcessLocale) {
  TChannelValues zeros{};
  const std::string text = TZTSessionItem::CalibrationText(zeros);
  // 24 fields of 15 characters and the 23 semicolons between them, 383 characters in all. There is
  // none after the last field.
  EXPECT_EQ(text.size(), 24u * 15 + 23);
  EXPECT_EQ(text.substr(0, 16), "          0.000;");
  TChannelValues v{};
  v[0] = 1234.5;
  // Rounds to -0.001 at three decimals, which shows that the sign and the leading zero are kept.
  v[23] = -0.0005;
  const std::string c = TZTSessionItem::CalibrationText(v);
  // A copy of the global locale as it is now, so that it can be put back after the switch.
  std::locale old;
  try {
    // The constructor throws when the system lacks this locale. That happens before the global
    // locale is changed, so the skip has nothing to undo.
    std::locale::global(std::locale("de_DE.utf8"));
  } catch (const std::exception&) {
    GTEST_SKIP() << "de_DE.utf8 missing";
  }
  // The C locale is set as well as the C++ one, so formatting through either of them would show a
  // decimal comma.
  std::setlocale(LC_ALL, "de_DE.utf8");
  const std::string german = TZTSessionItem::CalibrationText(v);
  // Both locales are restored before the comparison, so a failure here cannot change how later
  // tests format numbers.
  std::locale::global(old);
  std::setlocale(LC_ALL, "C");
  EXPECT_EQ(german, c);
  EXPECT_EQ(german.substr(0, 15), "       1234.500");
  EXPECT_EQ(german.substr(german.size() - 15), "         -0.001");
}

TEST_F(ZTSessionTest, NominalFrequencyReachesTheClockAlarm) {
  session->SetNomFreq(3, 5'000'000.0);
  EXPECT_EQ(session->GetNomFreq(3), 5'000'000.0);
  double alarmFreq = 0;
  session->GetQmbStore()->WithClockAlarms([&](TClockAlarmDefs& d) { alarmFreq = d.GetItem(3).Freq; });
  EXPECT_EQ(alarmFreq, 5'000'000.0);
  // Channels run from 1 to 24. Setting channel 25 has no effect, and reading 0 or 25 answers 0.0.
  session->SetNomFreq(25, 1.0);
  EXPECT_EQ(session->GetNomFreq(0), 0.0);
  EXPECT_EQ(session->GetNomFreq(25), 0.0);
}

TEST_F(ZTSessionTest, LinearArrayNamesTellTheSamplerFactorsDoNot) {
  TLinearArray a = session->GetLinearArray();
  // One combination with factors 1 and -1 is enough to make it active. The second keeps its
  // factors at zero and stays inactive.
  a[0].Factors[0] = 1.0;
  a[0].Factors[1] = -1.0;
  session->SetLinearArray(a);
  EXPECT_TRUE(session->IsLinearCombinationActive(1));
  EXPECT_FALSE(session->IsLinearCombinationActive(2));
  // The session adds nothing for new factors (the store reports those).
  sampler.Clear();
  session->SetLinearArray(a);
  EXPECT_TRUE(sampler.Events().empty());
  a[1].Name = "Diff";
  session->SetLinearArray(a);
  const auto ev = sampler.Events();
  // Two sessions' worth of arrays went in, but only the changed name is told, and only once.
  EXPECT_EQ(std::count(ev.begin(), ev.end(), seLinearCoefficients), 1);
  EXPECT_EQ(session->GetLinearArray()[1].Name, "Diff");
  // An EndUpdate without a BeginUpdate must not take the counter below 0, or the next real pair
  // would not return to 0.
  session->EndUpdate();  // unmatched
  EXPECT_EQ(ZtState::UpdateCounter(*session), 0);
}

TEST_F(ZTSessionTest, FirstCalibrationIsSilentTheSecondAnnounced) {
  TChannelValues v{};
  v[1] = 12.5;
  session->SetCalibrationData(v);
  EXPECT_TRUE(messages.WithCode(96).empty());
  // The value has to differ from the first one, so that the second call is a real change to
  // announce.
  v[1] = 13.5;
  session->SetCalibrationData(v);
  EXPECT_EQ(messages.WithCode(96).size(), 1u);
}

}  // namespace
}  // namespace qmx

namespace qmx {
namespace {

// A change the window posts while another thread holds StateLock: shown at
// once, still shown by a publication taken from the old fields meanwhile,
// applied by a save under the lock, and by the session's worker otherwise.
TEST_F(ZTSessionTest, PostedWindowChangeStaysShownUntilTheSessionHasIt) {
  for (const bool saveApplies : {true, false}) {
    SCOPED_TRACE(saveApplies);
    // Each round uses a name of its own. The second would otherwise find the first one's name
    // already in the fields and pass without anything being applied.
    const std::string name = saveApplies ? "Saved" : "Worked";
    TLinearArray value = session->GetLinearArray();
    value[0].Name = name;
    value[0].Factors[0] = 1.0;
    std::mutex m;
    std::condition_variable cv;
    bool holding = false;
    bool posted = false;
    std::thread holder([&] {
      // StateLock is held until the thread ends, also while it waits on the condition variable,
      // which gives up only m. The session's worker can therefore not apply the change during
      // these checks.
      std::lock_guard held(session->StateLock());
      {
        std::unique_lock lock(m);
        holding = true;
        cv.notify_all();
        cv.wait(lock, [&] { return posted; });
      }
      // The report thread's kind of publication, from the fields as they are.
      session->PublishSamplerFacts();
      // The field still has the old name while the snapshot already shows the posted one. A
      // publication that simply copied the fields would make the change vanish from view for a
      // moment.
      EXPECT_NE(GetChannelDataName(ZtState::LinCombChannels(*session), 1), name);
      EXPECT_EQ(session->Snapshot()->LinCombName[0], name);
      if (saveApplies) {
        TAppSettings settings;
        session->SaveSettings(settings, "Session_1_");
        // Checked while StateLock is still held, so it was the save that applied the change and
        // not the worker.
        EXPECT_EQ(session->WindowChangesPending(), 0u);
        EXPECT_EQ(GetChannelDataName(ZtState::LinCombChannels(*session), 1), name);
      }
    });
    {
      std::unique_lock lock(m);
      // Posting starts only once the other thread holds StateLock. If QueueLinearArray waited for
      // that lock, "posted" would never be set and the test would hang here.
      cv.wait(lock, [&] { return holding; });
    }
    session->QueueLinearArray(value);
    EXPECT_EQ(session->Snapshot()->LinCombName[0], name);
    {
      // The flag is changed under m, so the waiting thread cannot miss it between its check and
      // its sleep.
      std::lock_guard lock(m);
      posted = true;
    }
    cv.notify_all();
    holder.join();
    // In the second round nothing has applied the change yet, and the worker can do so only now
    // that the lock is free. In the first round the save has already emptied the queue.
    ASSERT_TRUE(test::WaitUntil([&] { return session->WindowChangesPending() == 0; }));
    EXPECT_EQ(session->GetLinearArray()[0].Name, name);
    EXPECT_EQ(session->GetLinearArray()[0].Factors[0], 1.0);
    EXPECT_EQ(session->Snapshot()->LinCombName[0], name);
  }
}

}  // namespace
}  // namespace qmx
