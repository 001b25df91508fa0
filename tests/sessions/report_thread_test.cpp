// Report thread and session registry with scripted sessions (no device).
#include "sessions/report_thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>

#include "base/event_thread.h"
#include "sessions/sensor_session.h"
#include "test_gate.h"
#include "wait_until.h"
#include "zt_fixture.h"
#include "zt_session_access.h"

namespace qmx {
namespace {

using test::TScriptedSession;
using test::WaitUntil;

// A session whose GetReport can be held inside until released.
class TGateSession : public TScriptedSession {
 public:
  using TScriptedSession::TScriptedSession;
  bool GetReport() override {
    std::unique_lock lock(m);
    inside = true;
    ++calls;
    cv.notify_all();
    cv.wait(lock, [&] { return !hold; });
    inside = false;
    return false;
  }
  std::mutex m;
  std::condition_variable cv;
  bool hold = false;
  bool inside = false;
  int calls = 0;
};

class ReportThreadTest : public ::testing::Test {
 protected:
  void SetUp() override { CreateSyncList(); }
  void TearDown() override {
    thread.reset();
    registry.Clear();
    FreeSyncList();
  }
  std::shared_ptr<TScriptedSession> Session(int32_t index, const std::string& open, bool connected,
                                            int32_t type = ctUSB) {
    auto s = std::make_shared<TScriptedSession>(index, messages.Callback());
    s->OpenString = open;
    s->NoSource = open == "none";
    s->ConnectionType = type;
    s->Connected = connected;
    return s;
  }
  // Wakes the thread and answers the wait time of a cycle that started after now.
  int32_t NextWait() {
    const uint64_t c = thread->CycleCount();
    thread->ReceiveEvent().SetEvent();
    EXPECT_TRUE(WaitUntil([&] {
      thread->ReceiveEvent().SetEvent();
      return thread->CycleCount() >= c + 2;
    }));
    return thread->LastWaitMs();
  }

  test::TRecordingSampler sampler;  // outlives the sessions
  TSessionRegistry registry;
  test::TMessageLog messages;
  std::unique_ptr<TQMX_ReportThread> thread;
};

TEST_F(ReportThreadTest, WaitTimeFollowsTheOpenSessions) {
  thread = std::make_unique<TQMX_ReportThread>(registry, nullptr, messages.Callback());
  EXPECT_EQ(NextWait(), 1000);  // no sessions
  registry.SetSession(0, Session(0, "USB:1", false));
  EXPECT_EQ(NextWait(), 1000);  // none connected
  registry.SetSession(1, Session(1, "none", true));
  EXPECT_EQ(NextWait(), 1000);  // "none" does not count as open
  registry.SetSession(2, Session(2, "10.0.0.1", true, ctNetwork));
  EXPECT_EQ(NextWait(), 100);
  registry.SetSession(3, Session(3, "/dev/ttyS0", true, ctSerial));
  thread->CheckSerialConnections();
  EXPECT_TRUE(thread->HasSerialConnection());
  EXPECT_EQ(NextWait(), 10);
  registry.RemoveSession(3);
  thread->CheckSerialConnections();
  EXPECT_EQ(NextWait(), 100);
}

// A failed pass becomes message 51 through the message callback, once per
// distinct text; the thread goes on.
TEST_F(ReportThreadTest, FailedPassBecomesMessage51) {
  thread = std::make_unique<TQMX_ReportThread>(registry, nullptr, messages.Callback());
  // Shared with the hook: the thread runs it until the fixture ends it.
  const auto n = std::make_shared<std::atomic<int>>(0);
  thread->SetCycleHook([n] {
    const int k = (*n)++;
    if (k < 3) throw std::runtime_error("first");
    if (k == 3) throw std::logic_error("second");
  });
  ASSERT_TRUE(WaitUntil([&] {
    thread->ReceiveEvent().SetEvent();
    return n->load() > 5;
  }));
  const auto m = messages.WithCode(51);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].Session, -2);
  EXPECT_EQ(m[0].Kind, mkError);
  EXPECT_TRUE(m[0].FromThread);
  EXPECT_NE(m[0].Text.find("TQMX_ReportThread.Execute failed("), std::string::npos);
  EXPECT_NE(m[0].Text.find("): first"), std::string::npos);
  EXPECT_NE(m[1].Text.find("): second"), std::string::npos);
}

// A session that raises is skipped; the others of the pass are served.
TEST_F(ReportThreadTest, SessionExceptionIsLoggedAndSkipped) {
  auto bad = Session(0, "USB:1", true);
  auto good = Session(1, "USB:2", true);
  for (int i = 0; i < 3; ++i) bad->Script(rsReport, "XYZ; broken");
  good->Script(rsReport, "7015; 5");
  good->Script(rsReport, "7015; 6");
  good->GetQmbStore()->SetMultiSampler(&sampler);
  registry.SetSession(0, bad);
  registry.SetSession(1, good);
  thread = std::make_unique<TQMX_ReportThread>(registry, nullptr, messages.Callback());
  ASSERT_TRUE(WaitUntil([&] { return sampler.Calls("AddTimeStamp").size() == 2; }));
  thread.reset();
  EXPECT_TRUE(messages.WithCode(51).empty());
}

// RemoveSession waits until the thread has left the session's GetReport;
// afterwards the thread leaves the session alone.
TEST_F(ReportThreadTest, RemoveSessionWaitsForTheCurrentCall) {
  auto s = std::make_shared<TGateSession>(0, messages.Callback());
  s->OpenString = "USB:1";
  s->Connected = true;
  s->hold = true;
  registry.SetSession(0, s);
  thread = std::make_unique<TQMX_ReportThread>(registry, nullptr, messages.Callback());
  {
    std::unique_lock lock(s->m);
    ASSERT_TRUE(s->cv.wait_for(lock, std::chrono::seconds(10), [&] { return s->inside; }));
  }
  auto removed = std::async(std::launch::async, [&] { return thread->RemoveSession(s.get()); });
  EXPECT_EQ(removed.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  {
    std::lock_guard lock(s->m);
    s->hold = false;
  }
  s->cv.notify_all();
  EXPECT_TRUE(removed.get());
  int calls = 0;
  {
    std::lock_guard lock(s->m);
    calls = s->calls;
  }
  EXPECT_FALSE(thread->GetZTReport(*s));
  const uint64_t c = thread->CycleCount();
  ASSERT_TRUE(WaitUntil([&] {
    thread->ReceiveEvent().SetEvent();
    return thread->CycleCount() >= c + 3;
  }));
  std::lock_guard lock(s->m);
  EXPECT_EQ(s->calls, calls);
}

TEST_F(ReportThreadTest, RegistryAccessors) {
  auto a = Session(0, "USB:1", false);
  auto c = Session(2, "USB:3", false);
  c->SetNameAndColor("Rb", c->Color);
  registry.SetSession(0, a);
  registry.SetSession(2, c);
  auto copy = TZTSessionItem::CopyHMVPart(*c);
  registry.SetCopySessionList({a, c, copy});
  EXPECT_EQ(registry.Count(), 3);
  EXPECT_EQ(registry.GetSessionByIndex(-1), nullptr);
  EXPECT_EQ(registry.GetSessionByIndex(1), nullptr);
  EXPECT_EQ(registry.GetSessionByIndex(3), nullptr);
  EXPECT_EQ(registry.GetSessionByIndex(2), c);
  EXPECT_EQ(registry.GetZTSession(0), a);
  EXPECT_EQ(registry.FindCopySession(2), copy);
  EXPECT_EQ(registry.FindCopySession(0), nullptr);
  EXPECT_EQ(registry.GetSourceCaption(2, true), "Source C: Rb");
  EXPECT_EQ(registry.GetSourceCaption(2, false), "Source Rb");
  EXPECT_EQ(registry.GetSourceCaption(0, true), "Source A");
  EXPECT_EQ(registry.GetSourceCaption(0, false), "Source A");
  EXPECT_EQ(registry.GetSourceCaption(1, true), "");
  // A counter index gives no sensor session, a sensor index its sensor.
  auto sensor = std::make_shared<TSensorSessionItem>(-1, 1, nullptr, nullptr);
  registry.SetSession(1, sensor);
  EXPECT_EQ(registry.GetSensorSession(1), sensor);
  EXPECT_EQ(registry.GetSensorSession(0), nullptr);
  EXPECT_EQ(registry.GetSensorSession(2), nullptr);
  EXPECT_EQ(registry.GetSensorSession(5), nullptr);
  EXPECT_EQ(registry.GetZTSession(1), nullptr);
}

// A counter whose report thread holds its copy session between taking it
// and publishing its facts, once.
class THeldCopySession : public TScriptedSession {
 public:
  using TScriptedSession::TScriptedSession;
  test::TGate Gate;

 protected:
  void BeforeCopyPublished() override {
    if (first_.exchange(false)) Gate.Pass();
  }

 private:
  std::atomic<bool> first_{true};
};

// The window removes a counter and lets go of its copy session while the
// report thread publishes the facts of both: the copy lives until the
// publication is done with it, then it goes.
TEST_F(ReportThreadTest, CopySessionDroppedDuringThePublicationOfBothOutlivesIt) {
  auto s = std::make_shared<THeldCopySession>(0, messages.Callback());
  s->OpenString = "USB:1";
  s->ConnectionType = ctUSB;
  s->Connected = true;
  struct TOpenAtEnd {
    test::TGate& Gate;
    ~TOpenAtEnd() { Gate.Open(); }
  } openAtEnd{s->Gate};
  std::shared_ptr<TZTSessionItem> copy = TZTSessionItem::CopyHMVPart(*s);
  const std::weak_ptr<TZTSessionItem> gone = copy;
  copy->MarkSamplerFactsStale();  // the publication has work to do
  registry.SetSession(0, s);
  registry.SetCopySessionList({s, copy});
  thread = std::make_unique<TQMX_ReportThread>(registry, nullptr, messages.Callback());
  ASSERT_TRUE(s->Gate.AwaitWaiting(1)) << "the report thread did not publish the copy";
  // The window's part of the removal: marked, out of both lists, let go of.
  thread->MarkRemoved(*s);
  registry.SetCopySessionList({});
  registry.RemoveSession(0);
  copy.reset();
  EXPECT_FALSE(gone.expired()) << "the copy was freed under the publication";
  s->Gate.Open();
  EXPECT_TRUE(thread->WaitLeft(*s));
  EXPECT_TRUE(WaitUntil([&] { return gone.expired(); })) << "the copy was kept after the publication";
  EXPECT_EQ(s->GetHmvSession(), nullptr);
  EXPECT_FALSE(s->GetHmvStore()->GetSessIsCopy());
}

// Thread events of a removed session are not taken for those of the session
// that now holds its slot.
TEST_F(ReportThreadTest, SyncRecordsOfRemovedSessionsAreIgnored) {
  auto old = Session(1, "USB:1", false);
  registry.SetSession(1, old);
  TMainSyncData record;
  record.SetSender(old.get());
  EXPECT_EQ(registry.FindSyncSender(record), old);
  registry.RemoveSession(1);
  old.reset();
  EXPECT_EQ(registry.FindSyncSender(record), nullptr);
  auto replacement = Session(1, "USB:1", false);
  registry.SetSession(1, replacement);
  EXPECT_EQ(registry.FindSyncSender(record), nullptr);
  auto copy = TZTSessionItem::CopyHMVPart(*replacement);
  registry.SetCopySessionList({replacement, copy});
  TMainSyncData fromCopy;
  fromCopy.SetSender(copy.get());
  EXPECT_EQ(registry.FindSyncSender(fromCopy), copy);
}

}  // namespace
}  // namespace qmx
