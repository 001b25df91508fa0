#include "app/main_form.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <QMenu>
#include <QMenuBar>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <system_error>

#include "base/debug_conf.h"
#include "base/file_system.h"
#include "dialogs/big_message_form.h"
#include <QCheckBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <thread>
#include "base/messages.h"
#include "sources/source_api.h"
#include "sources/source_item.h"
#include "as_worker.h"
#include "program_support.h"
#include "qt_test_app.h"
#include "views/message_child.h"
#include "temp_dir.h"
#include "shots.h"
#include "stub_session.h"

namespace qmx {
namespace {

namespace fs = std::filesystem;

// Set by the fixture to the running test's calls_. While it is null nothing is recorded, which the
// flood tests use to keep the list from growing.
std::vector<std::string>* g_calls = nullptr;

// Appends without a lock, so the fakes that use it have to be called on the window thread.
void Call(const std::string& s) {
  if (g_calls != nullptr) g_calls->push_back(s);
}

// A view that writes down what the main window asks of it.
class TFakeView : public TMDIChild {
 public:
  // The window title set here gives way to a caption built from kindText_: a view of session 2
  // ends up as "[C] Fake", not as "Fake view".
  TFakeView(int32_t number, TChildNotifyCallback cb, std::string name)
      : TMDIChild(number, std::move(cb)), name_(std::move(name)) {
    kindText_ = "Fake";
    setWindowTitle(QStringLiteral("Fake view"));
    resize(200, 100);
  }
  void ChannelCount() override { Call(name_ + ":ChannelCount"); }
  void ChannelCount2nd() override { Call(name_ + ":ChannelCount2nd"); }
  // Throws before it records, so a failing reset leaves no entry in the call list.
  void DataReset() override {
    if (failDataReset) throw std::runtime_error("boom");
    Call(name_ + ":DataReset");
  }
  void WIOCount() override { Call(name_ + ":WIOCount"); }
  // Side 1 is the view's first session, any other base counts as side 2.
  bool ShowsHmvData(int32_t base) const override { return base == 1 ? hmv1 : hmv2; }
  void SetIntervalMs(int32_t ms) override { Call(name_ + ":SetIntervalMs " + std::to_string(ms)); }
  void PhaseDiffResetted() override { Call(name_ + ":PhaseDiffResetted"); }
  void ClearGraph() override { Call(name_ + ":ClearGraph"); }
  int32_t GraphicMode(int32_t base) const override { return base == 1 ? mode1 : mode2; }
  // Recorded only once the test has set started; the base class does its work either way, so
  // captions stay right in tests that never set it.
  void UpdateSession(int32_t base) override {
    if (g_calls != nullptr && started) Call(name_ + ":UpdateSession " + std::to_string(base));
    TMDIChild::UpdateSession(base);
  }
  void UpdateCaption() override {
    if (started) Call(name_ + ":UpdateCaption");
    TMDIChild::UpdateCaption();
  }
  // The count rises only after the failure check, so displays is the number of refreshes that
  // succeeded, not of those attempted.
  void UpdateDisplay() override {
    if (failDisplay) throw std::runtime_error("paint");
    ++displays;
  }

  // Switches that a test sets directly on the view; with the defaults the view shows no HMV data
  // and fails nowhere.
  bool hmv1 = false, hmv2 = false, failDataReset = false, failDisplay = false, started = false;
  int32_t mode1 = -1, mode2 = -1;
  int displays = 0;

 private:
  std::string name_;
};

// Stands for the sender of a thread event with nothing but a session index, so an event can be
// posted without a session's own thread.
class TFakeSender : public TSyncSender {
 public:
  explicit TFakeSender(int32_t i) : index_(i) {}
  int32_t SyncSessionIndex() const override { return index_; }
  bool SyncIsCopySession() const override { return false; }

 private:
  int32_t index_;
};

// A session without a device, opened on "none" as the connection dialog
// leaves one: nothing polls it, its setters publish its settings.
class TFormSession : public test::TStubSession {
 public:
  explicit TFormSession(int32_t index) {
    BaseCreate(-1, index);
    SetOpenParams("none", 0, 0xFFFF00, "");
  }
  // The counterpart of BaseCreate. It runs in this destructor, while the object is still a
  // complete TFormSession and virtual calls still reach it.
  ~TFormSession() override { BaseDestroy(); }
};

// Sessions as far as the main window sees them: four real sessions A..D.
class TFakeSessions : public TNoSessions {
 public:
  // The array place equals the session index, which the window shows as a letter: 0 is A, 3 is D.
  TFakeSessions() {
    for (int32_t i = 0; i < 4; ++i) sessions_[static_cast<size_t>(i)] = std::make_unique<TFormSession>(i);
  }
  bool SessionsAvailable() const override { return available; }
  int32_t ConnectedCount() const override { return connected; }
  // The second argument is ignored. An index outside 0 to 3 gives null, which is how a view
  // without a first session is made.
  TSessionItem* SessionByIndex(int32_t i, bool) const override { return Session(i); }
  TFormSession* Session(int32_t i) const {
    if (i < 0 || i >= 4) return nullptr;
    return sessions_[static_cast<size_t>(i)].get();
  }
  void InfoStatusChanged(int32_t i) override { Call("info " + std::to_string(i)); }
  void RateChanged(int32_t i, int32_t r) override { Call(fmt::format("rate {} {}", i, r)); }
  void ModeChanged(int32_t i, int32_t m) override { Call(fmt::format("mode {} {}", i, m)); }
  void ScramblerChanged(int32_t i, int32_t s) override { Call(fmt::format("scrambler {} {}", i, s)); }
  // Reports success for any index, so no test here sees a refused resync.
  bool ReSync(int32_t i) override {
    Call("resync " + std::to_string(i));
    return true;
  }
  // Sleeps on the calling thread, which is the one running Tick. With partsDelay set, each such
  // event therefore uses up the time of the slice.
  void SessionPartsChanged(int32_t i, int32_t w) override {
    if (partsDelay.count() > 0) std::this_thread::sleep_for(partsDelay);
    Call(fmt::format("parts {} {}", i, w));
  }
  void SourceNew() override { Call("SourceNew"); }

  bool available = false;
  int32_t connected = 0;
  std::chrono::milliseconds partsDelay{0};

 private:
  std::array<std::unique_ptr<TFormSession>, 4> sessions_;
};

// Owns everything a test needs. The window takes over the fake sessions, so sessions_ and the
// pointers in made_ only look at objects that others delete.
class MainFormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::TestApp();
    // Set before the window is built, so calls made during construction are recorded too; tests
    // that compare exact strings clear the list first.
    g_calls = &calls_;
    BuildNotificationCatalogue();
    boxes_ = std::make_shared<TBoxes>();
    SetMessageBoxes(boxes_);
    iniPath_ = (dir_ / "qmx.ini").string();
    settings_ = std::make_unique<TQMXSettings>(iniPath_, dir_.string() + "/");
    auto sessions = std::make_unique<TFakeSessions>();
    // The plain pointer has to be taken before the move hands the sessions to the window. It is of
    // no use after form_ is reset.
    sessions_ = sessions.get();
    // A fixed screen of 1920 by 1080 keeps the expected window bounds independent of the machine's
    // monitor.
    form_ = std::make_unique<TMainForm>(*settings_, std::move(sessions),
                                        std::make_shared<TFixedScreen>(QRect(0, 0, 1920, 1080)));
    // The prefix and the view number make the name in the call list: the graphic view numbered 2
    // reports as "G2".
    form_->RegisterViewFactory(ckGraphic, Factory("G"));
    form_->RegisterViewFactory(ckText, Factory("T"));
    form_->RegisterViewFactory(ckTextAllan, Factory("A"));
    form_->RegisterViewFactory(ckHMV, Factory("H"));
  }
  // The window goes first, while the message boxes and the call list it may still use are in
  // place; both are detached only afterwards.
  void TearDown() override {
    form_->Shutdown();
    form_.reset();
    SetMessageBoxes(nullptr);
    g_calls = nullptr;
  }

  // Answers message boxes without a user: a question gets the answer the test chose, No by
  // default, and any other box gets OK. The texts are kept in order of appearance.
  struct TBoxes : TMessageBoxes {
    int32_t Show(TMessageBoxKind k, const std::string& text, const std::string&) override {
      shown.push_back(text);
      return k == mbQuestion ? answer : idOK;
    }
    std::vector<std::string> shown;
    int32_t answer = idNo;
  };

  // The window gets a plain pointer and manages the view from then on. The copy in made_ is not
  // cleared when a view is deleted, so it may be used only while the view lives.
  TMainForm::TViewFactory Factory(const std::string& prefix) {
    return [this, prefix](int32_t n, TChildNotifyCallback cb) -> TMDIChild* {
      auto* v = new TFakeView(n, std::move(cb), prefix + std::to_string(n));
      made_.push_back(v);
      return v;
    };
  }
  // The cast holds because every kind registered in SetUp comes from Factory. Do not call this
  // with ckMessage, whose view is of another class.
  TFakeView* View(int32_t kind, int32_t s1, int32_t s2 = -1) {
    auto* v = static_cast<TFakeView*>(
        form_->CreateChildView(kind, sessions_->SessionByIndex(s1, false), s1, false, false));
    // The second session is attached after creation, as a separate step; the default of -1 leaves
    // the view with one session.
    if (s2 >= 0) v->SetSecondSession(sessions_->SessionByIndex(s2, false), s2, false);
    return v;
  }
  // Opens the message view as well, which takes number 1, so the first view a test creates
  // afterwards has number 2. A failed ASSERT leaves only this helper, not the test that called it.
  void Start() {
    ASSERT_TRUE(form_->FormCreate());
    form_->LosGehts();
    ASSERT_TRUE(form_->Started());
  }
  // A negative sender posts a record without one. The list must accept the record, so tests that
  // expect a refusal call AddSync themselves.
  void Post(int32_t what, int32_t sender, int32_t code = 0, int32_t aInt = 0) {
    auto r = std::make_unique<TMainSyncData>();
    r->What = what;
    r->Code = code;
    r->aInt = aInt;
    r->SetSender(sender >= 0 ? &senders_[sender] : nullptr);
    ASSERT_TRUE(AddSync(std::move(r)));
  }
  // Empties the list while joining it, so each call returns only what happened since the previous
  // one.
  std::string Calls() {
    std::string s;
    for (const auto& c : calls_) s += (s.empty() ? "" : ", ") + c;
    calls_.clear();
    return s;
  }

  // Must stay ahead of dir_, which is initialised from it. Being declared first it is also
  // destroyed last, after the settings that live in its folder.
  test::TTempDir tmp_;
  fs::path dir_ = tmp_.Dir();
  std::string iniPath_;
  std::unique_ptr<TQMXSettings> settings_;
  TFakeSessions* sessions_ = nullptr;
  std::unique_ptr<TMainForm> form_;
  std::shared_ptr<TBoxes> boxes_;
  std::vector<TFakeView*> made_;
  std::vector<std::string> calls_;
  TFakeSender senders_[4] = {TFakeSender(0), TFakeSender(1), TFakeSender(2), TFakeSender(3)};
};

// Sets up five views that show sessions A and B on different sides, posts one event of each kind
// and compares which views and sessions were called, and in what order.
TEST_F(MainFormTest, DisplayTimerDispatchesEveryThreadEventKind) {
  Start();
  TFakeView* g = View(ckGraphic, 0, 1);  // G2
  g->mode1 = 0;
  g->mode2 = 5;  // interval differences on side 2
  g->hmv2 = true;
  TFakeView* h = View(ckHMV, 1);  // H3
  h->hmv1 = true;
  View(ckText, 0);                   // T4
  // With a first session of -1 this view has only side 2, which tells handlers that look at both
  // sides from those that look at the first.
  TFakeView* g2 = View(ckGraphic, -1, 0);  // G5: second session only
  g2->mode2 = 0;
  View(ckTextAllan, 1);  // A6
  // Switched on only when all views exist, so the caption and session updates of their creation
  // are not recorded.
  for (TFakeView* v : made_) v->started = true;
  calls_.clear();

  struct Case {
    int32_t what, sender, code, aInt;
    std::string calls;
  };
  // Each row is an event and the calls it must cause. A data reset from session 0 reaches G2 and
  // T4, which have it as first session, but not G5, which has it as second. For the mode and the
  // scrambler only the low byte of the code is passed on: 0x102 gives mode 2 and 0x10E gives 14.
  // Kinds 14 and 77 cause no call.
  const std::vector<Case> cases = {
      {swDataReset, 0, 0, 0, "G2:DataReset, T4:DataReset"},
      {swDataReset, 1, 0, 0, "A6:DataReset"},
      {swDataResetHMV, 1, 0, 0, "G2:DataReset, H3:DataReset"},
      {swChannelCount, 1, 0, 0, "G2:ChannelCount2nd, H3:ChannelCount, A6:ChannelCount, info 1"},
      {swHMVChannels, 1, 0, 0, "G2:ChannelCount, H3:ChannelCount, info 1"},
      {swWIOCards, 0, 0, 0, "G2:WIOCount, T4:WIOCount, info 0"},
      {swRateIndex, 1, 3, 10, "rate 1 3, A6:SetIntervalMs 10"},
      {swRateIndex, 0, 4, 20, "rate 0 4, G2:SetIntervalMs 20"},
      {swMode, 0, 0x102, 0, "mode 0 2, G2:UpdateCaption, T4:UpdateCaption, G5:UpdateCaption"},
      {swScrambler, 1, 0x10E, 0, "scrambler 1 14"},
      {swPhaseDiffReset, 0, 0, 0, "G2:PhaseDiffResetted, G5:PhaseDiffResetted"},
      {swReSync, 2, 0, 0, "resync 2"},
      {swQMBOnly, 1, 0, 0, "parts 1 11"},
      {swHMVOnly, 1, 0, 0, "parts 1 12"},
      {swHMVCalibration, 1, 0, 0, "G2:ClearGraph"},
      {swHMVCalibration, 0, 0, 0, ""},
      {14, 0, 0, 0, ""},
      {swQHRData, 0, 0, 0, "G2:ClearGraph, T4:UpdateSession 1, T4:UpdateCaption"},
      {swQHRData, 1, 0, 0, ""},  // side 2 of G2 shows interval differences
      {swClockPrecedence, 0, 0, 0, ""},
      {swPLLState, 0, 0, 0, ""},
      {swOperatingMode, 0, 0, 0, ""},
      {swHMVMasterClock, 0, 0, 0, ""},
      {77, 0, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(WhatName(c.what) + " sender " + std::to_string(c.sender));
    Post(c.what, c.sender, c.code, c.aInt);
    form_->Tick();
    // Also holds for kinds that nobody handles: they are taken off the list and do not stay to
    // block later events.
    EXPECT_EQ(SyncCount(), 0);
    EXPECT_EQ(Calls(), c.calls);
  }
  // Every view but the message view is refreshed on every tick.
  EXPECT_EQ(g->displays, static_cast<int>(cases.size()));
  // An exception in a handler would have been posted as an error message, so this shows that none
  // of the rows raised one.
  EXPECT_FALSE(form_->Messages().HasError());
}

// Millions of thread events from a worker: every tick handles at most its
// slice and refreshes the views; the list never holds more than its bound;
// what a full list drops is announced with the count; the window closes
// while the worker still posts.
TEST_F(MainFormTest, AFloodOfThreadEventsNeverWedgesTheTicksOrTheClose) {
  Start();
  TFakeView* g = View(ckGraphic, 0, 1);
  TFakeView* t = View(ckText, 2);
  g_calls = nullptr;  // millions of handler calls are not written down
  constexpr uint64_t kPosts = 2'000'000;
  std::atomic<uint64_t> posted{0}, dropped{0};
  std::atomic<bool> stop{false};
  std::thread worker([&] {
    static constexpr int32_t kinds[] = {swDataReset, swDataResetHMV, swChannelCount, swWIOCards, swQMBOnly};
    // Runs until it is told to stop, not until kPosts is reached, so events are still arriving
    // while the window closes below.
    for (uint64_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
      auto r = std::make_unique<TMainSyncData>();
      r->What = kinds[i % 5];
      r->aInt = int32_t(i);
      // The kind changes with every post and the sender with every fifth, so 20 posts in a row
      // cover all pairs of five kinds and four senders.
      r->SetSender(&senders_[(i / 5) % 4]);
      // A false return means the list refused the record. These are counted as the upper limit for
      // the announced drops.
      if (!AddSync(std::move(r))) dropped.fetch_add(1, std::memory_order_relaxed);
      posted.fetch_add(1, std::memory_order_relaxed);
    }
  });
  int ticks = 0;
  int32_t mostDrained = 0;
  // Ends the loop if the posts come in too slowly; the check of posted after the loop then fails
  // instead of the test running on.
  const auto guard = std::chrono::steady_clock::now() + std::chrono::minutes(4);
  while (posted.load() < kPosts && std::chrono::steady_clock::now() < guard) {
    form_->Tick();
    ++ticks;
    mostDrained = std::max(mostDrained, form_->LastSyncDrained());
    ASSERT_LE(form_->LastSyncDrained(), TMainForm::kSyncSliceRecords);
    ASSERT_LE(SyncCount(), kSyncListMax);
    // Compared inside the loop, so the first tick that skips a refresh is the one reported.
    ASSERT_EQ(g->displays, ticks) << "the views are refreshed on every tick";
    ASSERT_EQ(t->displays, ticks);
  }
  ASSERT_GE(posted.load(), kPosts);
  EXPECT_GT(mostDrained, 0);
  EXPECT_GT(SyncMerged(), 0u);

  // Close while the worker goes on posting.
  bool closed = false;
  // The flag is a local captured by reference. The signal has to arrive during close itself, as no
  // event loop runs between the call and the check.
  QObject::connect(form_.get(), &TMainForm::Closed, [&] { closed = true; });
  form_->close();
  EXPECT_TRUE(closed);
  EXPECT_FALSE(form_->DisplayTimer().isActive());
  // The worker is joined before Shutdown frees the list it posts to.
  stop = true;
  worker.join();

  // The drops are announced with their count once the run has ended.
  uint64_t announced = 0;
  const std::string tail = " window events dropped: the event list was full";
  for (const auto& m : form_->Messages().Snapshot())
    if (m->Code == 51 && m->Text.ends_with(tail)) {
      EXPECT_EQ(m->Text, std::to_string(m->Value) + tail);
      // Equal messages are folded into one with a repeat count, so a message for 42 drops that
      // came twice stands for 84.
      announced += uint64_t(m->Value) * uint64_t(std::max(m->Count, 1));
    }
  form_->Shutdown();  // frees the list: what was dropped after the close is not announced
  // Only an upper limit can be checked, since drops that fall after the close are counted by the
  // worker but never announced.
  EXPECT_LE(announced, dropped.load());
  g_calls = &calls_;
}

// A handler that takes long ends the slice early: at most one record more
// than fits into the slice's time, and the views are still refreshed.
TEST_F(MainFormTest, SlowHandlersEndTheSliceByTime) {
  Start();
  TFakeView* v = View(ckText, 0);
  // Works because the events posted below end in SessionPartsChanged, the one fake that honours
  // this delay.
  sessions_->partsDelay = std::chrono::milliseconds(5);
  for (int i = 0; i < 200; ++i) Post(swQMBOnly, i % 4);
  int ticks = 0;
  while (SyncCount() > 0) {
    form_->Tick();
    ++ticks;
    // Each record takes at least 5 ms: a 50 ms slice ends after at most 10.
    EXPECT_LE(form_->LastSyncDrained(), TMainForm::kSyncSliceMs / 5) << "tick " << ticks;
    // At least one record is handled per tick, otherwise a slow handler could keep the list from
    // ever getting empty.
    EXPECT_GT(form_->LastSyncDrained(), 0);
  }
  // With 10 records per tick at most, 200 records need 20 ticks or more.
  EXPECT_GE(ticks, 200 / (TMainForm::kSyncSliceMs / 5));
  EXPECT_EQ(v->displays, ticks);
}

// Records beyond the slice wait for the next tick, which the timer gets
// even without a connected session.
TEST_F(MainFormTest, RecordsBeyondTheSliceWaitForTheNextTick) {
  Start();
  // Three full slices and ten records over, so at least four ticks are needed even if each takes
  // all it may.
  const int32_t n = 3 * TMainForm::kSyncSliceRecords + 10;
  for (int32_t i = 0; i < n; ++i) Post(swHMVOnly, i % 4);
  calls_.clear();
  form_->UpdateRunningConnections();  // no session connected: one more tick
  int32_t drained = 0;
  int ticks = 0;
  while (SyncCount() > 0) {
    ASSERT_TRUE(form_->DisplayTimer().isActive()) << "records wait: the timer runs";
    form_->Tick();
    ++ticks;
    ASSERT_GT(form_->LastSyncDrained(), 0);
    ASSERT_LE(form_->LastSyncDrained(), TMainForm::kSyncSliceRecords);
    drained += form_->LastSyncDrained();
  }
  EXPECT_GE(ticks, 4);
  // Together with the call count below this shows that each record was handled exactly once, none
  // lost or merged.
  EXPECT_EQ(drained, n);
  // With the list empty and no session connected there is nothing left to run for, so the timer
  // stops by itself.
  EXPECT_FALSE(form_->DisplayTimer().isActive());
  EXPECT_EQ(calls_.size(), size_t(n));
}

// A full list: the drops of one run make one message with their count.
TEST_F(MainFormTest, DroppedThreadEventsAreAnnouncedOncePerRunWithTheirCount) {
  Start();
  // Fills the list exactly to its bound. The senders alternate, so neighbouring records differ,
  // and Post checks that each one was accepted.
  for (int32_t i = 0; i < kSyncListMax; ++i) Post(swHMVOnly, i % 4);
  for (int i = 0; i < 42; ++i) {
    auto r = std::make_unique<TMainSyncData>();
    r->What = swQMBOnly;
    // No tick has run in between, so there is no free place and each of the 42 records must be
    // refused.
    EXPECT_FALSE(AddSync(std::move(r)));
  }
  g_calls = nullptr;
  // Collects the count and the text of the messages with code 51, the code used for drops as well
  // as for internal exceptions.
  auto announcements = [&] {
    std::vector<std::pair<int32_t, std::string>> out;
    for (const auto& m : form_->Messages().Snapshot())
      if (m->Code == 51) out.emplace_back(m->Value, m->Text);
    return out;
  };
  form_->Tick();  // the run of drops is still going on for all it knows
  EXPECT_TRUE(announcements().empty());
  // No further record was dropped since the tick before, so the run counts as ended and is
  // announced now.
  form_->Tick();
  using A = std::vector<std::pair<int32_t, std::string>>;
  EXPECT_EQ(announcements(), (A{{42, "42 window events dropped: the event list was full"}}));
  while (SyncCount() > 0) form_->Tick();
  // Working off the remaining records must not announce the same run again.
  EXPECT_EQ(announcements().size(), 1u);
  g_calls = &calls_;
}

// The failing reset is posted ahead of the WIO event, so the exception strikes while another
// record is still waiting.
TEST_F(MainFormTest, FailingHandlerLeavesTheRestForTheNextTickAndPostsCode51) {
  Start();
  TFakeView* v = View(ckText, 0);
  v->failDataReset = true;
  Post(swDataReset, 0);
  Post(swWIOCards, 0);
  form_->Tick();
  EXPECT_EQ(SyncCount(), 1);  // the failing record is gone, the next one waits
  auto snap = form_->Messages().Snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0]->Code, 51);
  EXPECT_EQ(snap[0]->Session, 0);
  // The text names the place, the exception type and its own message, and the session is that of
  // the failing record.
  EXPECT_EQ(snap[0]->Text, "Internal Exception DisplayTimer Synchronize(std::runtime_error): boom");
  calls_.clear();
  form_->Tick();
  EXPECT_EQ(SyncCount(), 0);
  // The view is T2 because the message view holds number 1. The waiting record is handled in full,
  // with no trace of the failure before it.
  EXPECT_EQ(Calls(), "T2:WIOCount, info 0");
}

// The failing view is created first, so it is refreshed ahead of the good one and its exception
// could cut the round short.
TEST_F(MainFormTest, AViewFailingEveryTickStarvesNoOtherAndIsReportedOnce) {
  Start();
  TFakeView* bad = View(ckGraphic, 0);
  TFakeView* good = View(ckText, 0);
  bad->failDisplay = true;
  auto reports = [&] {
    int n = 0;
    for (const auto& m : form_->Messages().Snapshot())
      if (m->Code == 51 && m->Text == "Internal Exception DisplayTimer Child.UpdateDisplay(std::runtime_error): paint")
        n += m->Count;
    return n;
  };
  for (int i = 0; i < 5; ++i) form_->Tick();
  EXPECT_EQ(good->displays, 5);  // the view after the failing one still updates
  EXPECT_EQ(reports(), 1);
  // Once it succeeds it is watched afresh: the next failure is reported again.
  bad->failDisplay = false;
  // One successful refresh in between is what makes the next failure count as new.
  form_->Tick();
  EXPECT_EQ(bad->displays, 1);
  bad->failDisplay = true;
  form_->Tick();
  form_->Tick();
  // Two failing ticks follow, but only the first of them is reported.
  EXPECT_EQ(reports(), 2);
  // Five ticks, one with both views working and two more make eight; the good view missed none.
  EXPECT_EQ(good->displays, 8);
}

// A tick does nothing before LosGehts or while LockDisplayTimer is set. The event must stay on the
// list through both and be handled once neither holds it back.
TEST_F(MainFormTest, TicksWaitForStartAndTheDisplayLock) {
  ASSERT_TRUE(form_->FormCreate());
  View(ckText, 0);
  Post(swWIOCards, 0);
  form_->Tick();  // not started
  EXPECT_EQ(SyncCount(), 1);
  form_->LosGehts();
  form_->LockDisplayTimer = 1;
  form_->Tick();
  EXPECT_EQ(SyncCount(), 1);
  form_->LockDisplayTimer = 0;
  form_->Tick();
  EXPECT_EQ(SyncCount(), 0);
}

TEST_F(MainFormTest, WithoutConnectedSessionTheTimerRunsOneMoreTickForThreadMessages) {
  Start();
  form_->UpdateRunningConnections();
  EXPECT_FALSE(form_->DisplayTimer().isActive());
  // The view is deleted so the test can see which kind of message brings it back.
  delete form_->MessageView();
  ASSERT_EQ(form_->MessageView(), nullptr);

  form_->AddInfoThread(0, 23, 0, "I - running again");
  // The waiting thread message is reason enough to start the timer although no session is
  // connected; the tick after it stops the timer again.
  form_->UpdateRunningConnections();
  EXPECT_TRUE(form_->DisplayTimer().isActive());
  form_->Tick();
  EXPECT_FALSE(form_->DisplayTimer().isActive());
  EXPECT_EQ(form_->MessageView(), nullptr);  // infos never open the view

  form_->AddErrorThread(0, 21, 0, "E - Reading Report Failed");
  EXPECT_TRUE(form_->NewThreadErrors());
  form_->UpdateRunningConnections();
  form_->Tick();
  EXPECT_FALSE(form_->DisplayTimer().isActive());
  ASSERT_NE(form_->MessageView(), nullptr);
  // The info and the error make two messages, and the model has one row more than that.
  EXPECT_EQ(form_->MessageView()->Model().rowCount(), 3);
  EXPECT_FALSE(form_->NewThreadErrors());
  // The timer clears the mark once it has shown a message, so the next tick does not take it for a
  // new one.
  for (const auto& m : form_->Messages().Snapshot()) EXPECT_FALSE(m->ViaThread);

  // With a connected session the timer must go on running however many ticks pass without events.
  sessions_->connected = 1;
  form_->UpdateRunningConnections();
  form_->Tick();
  form_->Tick();
  EXPECT_TRUE(form_->DisplayTimer().isActive());
}

// Follows the message list from start-up through clearing to saving, with all posts made on the
// window's own thread.
TEST_F(MainFormTest, MessagePostsOnTheWindowThread) {
  // Before start an error opens nothing; a warning always opens the view.
  ASSERT_TRUE(form_->FormCreate());
  form_->AddError(0, 72, 0, "E - Connect Source Failed");
  EXPECT_EQ(form_->MessageView(), nullptr);
  form_->AddWarning(0, 41, 0, "W - Clock Supervisor Warning");
  ASSERT_NE(form_->MessageView(), nullptr);
  // Removes the view the warning opened, so that the tick after start has to open it again for the
  // earlier error.
  delete form_->MessageView();
  form_->LosGehts();
  EXPECT_TRUE(form_->NewThreadErrors());  // start-up errors are shown by the timer
  form_->Tick();
  EXPECT_EQ(form_->MessageView()->Model().rowCount(), 3);
  form_->MessageCallback(kNoSession, 91, 0, "I - Logfile opened", mkInfo, false);
  EXPECT_EQ(form_->MessageView()->Model().rowCount(), 4);
  // Kind 7 is none of the known kinds. The post is dropped, so the count stays at the three
  // messages sent before.
  form_->MessageCallback(0, 1, 0, "ignored", 7, false);
  EXPECT_EQ(form_->Messages().Count(), 3u);

  form_->Action("MessageClear")->trigger();
  EXPECT_EQ(form_->Messages().Count(), 0u);
  EXPECT_EQ(form_->MessageView()->Model().rowCount(), 0);
  boxes_->shown.clear();
  form_->MessageSaveExecute();
  // With an empty list the user gets a box and is not asked for a file; no file chooser has been
  // set up at this point.
  EXPECT_EQ(boxes_->shown, std::vector<std::string>{"No message to save"});

  form_->AddInfo(1, 13, 0, "I - Mode, Interval Settings Changed");
  const std::string file = (dir_ / "Messages.txt").string();
  // Takes the place of the file dialog, which would wait for a user.
  form_->ChooseMessageFile = [&] { return file; };
  form_->MessageSaveExecute();
  // Written on a worker: the file is there once it has its line.
  ASSERT_TRUE(test::RunEventsUntil([&] {
    std::error_code ec;
    // The check of ec is needed: on an error file_size returns the largest possible value, which
    // would pass as a size above zero.
    return fs::file_size(file, ec) > 0 && !ec;
  }));
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  // Session 1 is written as its letter B.
  EXPECT_NE(line.find("INFO  B I - Mode, Interval Settings Changed"), std::string::npos) << line;

  boxes_->shown.clear();
  // The folder does not exist, so the worker's write fails. The failure comes back as one box, and
  // the message stays in the list.
  form_->ChooseMessageFile = [&] { return (dir_ / "missing" / "m.txt").string(); };
  form_->MessageSaveExecute();
  EXPECT_TRUE(test::RunEventsUntil([&] { return !boxes_->shown.empty(); }));
  EXPECT_EQ(boxes_->shown.size(), 1u);
  EXPECT_EQ(form_->Messages().Count(), 1u);
  // There is one message view at most: asking for another returns the one that is open.
  EXPECT_EQ(form_->CreateChildView(ckMessage, nullptr, -1, false, false), form_->MessageView());
}

// A "Save Messages" whose thread cannot be made leaves the next one free:
// it is not refused as if the first still hung in its folder.
TEST_F(MainFormTest, ASaveWhoseThreadCannotBeMadeDoesNotRefuseTheNext) {
  ASSERT_TRUE(form_->FormCreate());
  form_->LosGehts();
  form_->AddInfo(1, 13, 0, "I - Mode, Interval Settings Changed");
  const std::string file = (dir_ / "NoThread.txt").string();
  form_->ChooseMessageFile = [&] { return file; };
  std::atomic<int> refused{0};
  // Makes the start of the save thread fail the way std::thread does when the system has no more
  // threads, and counts the attempts.
  SetFileWorkThreadStarter([&refused](std::function<void()>) {
    ++refused;
    throw std::system_error(EAGAIN, std::generic_category(), "no thread");
  });
  boxes_->shown.clear();
  form_->MessageSaveExecute();
  // An empty function takes the failing starter out again before the second save. The setting is
  // not tied to the window, so leaving it in would reach later tests too.
  SetFileWorkThreadStarter({});
  EXPECT_EQ(refused.load(), 1);
  form_->MessageSaveExecute();
  ASSERT_TRUE(test::RunEventsUntil([&] {
    std::error_code ec;
    return fs::file_size(file, ec) > 0 && !ec;
  })) << (boxes_->shown.empty() ? std::string() : boxes_->shown.front());
  // Boxes about the failed first save are allowed; only the one that would refuse the second save
  // is not.
  for (const std::string& box : boxes_->shown) EXPECT_EQ(box.find("does not answer"), std::string::npos) << box;
}

TEST_F(MainFormTest, ViewSlotsGrowAndAreReused) {
  Start();
  // These 19 views and the message view fill the first 20 slots, so the next view has to make the
  // list grow.
  for (int i = 1; i <= 19; ++i) View(ckText, 0);
  EXPECT_EQ(form_->Children().size(), 20u);
  TFakeView* v20 = View(ckText, 0);
  // Tags count from 1 and slots from 0: the view in slot 20 has tag 21, and the list has grown by
  // another 20 places.
  EXPECT_EQ(v20->Tag(), 21);
  EXPECT_EQ(form_->Children().size(), 40u);
  EXPECT_EQ(form_->MaxChildIndex(), 20);

  // Leftover settings for views 4 and 40. Reusing slot 4 must remove its own and not those of 40,
  // whose name begins with the same digit.
  settings_->SetInteger("View_4_Left", 5);
  settings_->SetInteger("View_40_Left", 5);
  // The slot holds a guarded pointer that turns null when the view is deleted, which is what marks
  // the slot as free.
  delete form_->Children()[3].Form.data();
  EXPECT_TRUE(form_->Children()[3].Form.isNull());
  TFakeView* again = View(ckText, 1);
  EXPECT_EQ(again->Tag(), 4);
  EXPECT_EQ(settings_->IndexOfName("View_4_Left"), -1);
  EXPECT_NE(settings_->IndexOfName("View_40_Left"), -1);
  // Kinds 0 and 10 have no view, and the caller gets null.
  EXPECT_EQ(form_->CreateChildView(0, nullptr, -1, false, false), nullptr);
  EXPECT_EQ(form_->CreateChildView(10, nullptr, -1, false, false), nullptr);
}

// Three views of session C share a caption and get numbers, while the single view of session B
// keeps its caption without one.
TEST_F(MainFormTest, EqualCaptionsAreNumberedInSlotOrder) {
  Start();
  TFakeView* a = View(ckText, 2);
  TFakeView* b = View(ckText, 2);
  TFakeView* c = View(ckText, 2);
  TFakeView* other = View(ckText, 1);
  EXPECT_EQ(a->windowTitle(), "[C] Fake   (1)");
  EXPECT_EQ(b->windowTitle(), "[C] Fake   (2)");
  EXPECT_EQ(c->windowTitle(), "[C] Fake   (3)");
  EXPECT_EQ(other->windowTitle(), "[B] Fake");
  QStringList entries;
  for (QAction* e : form_->WindowMenu()->actions())
    if (e->objectName().startsWith("ShowView_")) entries << e->text();
  EXPECT_EQ(entries, (QStringList{"Z+T  QMX : Messages", "[C] Fake   (1)", "[C] Fake   (2)",
                                  "[C] Fake   (3)", "[B] Fake"}));
  b->close();
  // A closed view is deleted through a posted event. No event loop runs here, so the test has to
  // deliver that event itself before the numbers can close up.
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(a->windowTitle(), "[C] Fake   (1)");
  EXPECT_EQ(c->windowTitle(), "[C] Fake   (2)");
  // A title given by the user takes the view out of the numbering, which leaves one plain caption,
  // and that loses its number.
  c->SetTitle("Mine");
  form_->NumberSameCaptions();
  EXPECT_EQ(a->windowTitle(), "[C] Fake");
  EXPECT_EQ(c->windowTitle(), "Mine");
}

TEST_F(MainFormTest, ActiveViewEnablesItsCommands) {
  // A command follows the active view once it has a handler; without one it stays grey.
  for (const char* name : {"GraphCenter", "ViewChange"}) form_->Action(name)->SetHandler([](TQmxAction&) {});
  Start();
  EXPECT_FALSE(form_->Action("ViewGraphic")->isEnabled());
  TFakeView* g = View(ckGraphic, 0);
  form_->SetActiveChild(g->Tag());
  EXPECT_TRUE(form_->Action("GraphCenter")->isEnabled());
  EXPECT_FALSE(form_->Action("MessageClear")->isEnabled());
  EXPECT_TRUE(form_->Action("ViewChange")->isEnabled());
  // Number 1 is the message view: the message commands come on and those of the graphic view go
  // off.
  form_->SetActiveChild(1);
  EXPECT_FALSE(form_->Action("GraphCenter")->isEnabled());
  EXPECT_TRUE(form_->Action("MessageSave")->isEnabled());
  EXPECT_FALSE(form_->Action("ViewChange")->isEnabled());
  EXPECT_EQ(form_->ActiveChild(), 1);
}

// The left edge and the top edge are checked separately, and one that lies too far out goes to 0.
// On a width of 1920 a left edge at 1901 is moved but one at 1899 stays, and a size above the
// screen's is cut to it.
TEST_F(MainFormTest, WindowsAreMovedBackOntoTheDesktop) {
  QWidget w;
  struct Case {
    QRect in, out;
  };
  for (const Case& c : {Case{QRect(5000, 10, 300, 200), QRect(0, 10, 300, 200)},
                        Case{QRect(10, 1070, 300, 200), QRect(10, 0, 300, 200)},
                        Case{QRect(10, 10, 3000, 2000), QRect(10, 10, 1920, 1080)},
                        Case{QRect(1901, 10, 300, 200), QRect(0, 10, 300, 200)},
                        Case{QRect(1899, 1059, 20, 20), QRect(1899, 1059, 20, 20)}}) {
    w.move(c.in.topLeft());
    w.resize(c.in.size());
    form_->CheckScreenPosition(w);
    EXPECT_EQ(QRect(w.pos(), w.size()), c.out);
  }
  // Of the ids tried here 10 becomes 4 and 17 becomes 5; the others come back unchanged.
  EXPECT_EQ(ConvertOldViewId(10), 4);
  EXPECT_EQ(ConvertOldViewId(8), 8);
  EXPECT_EQ(ConvertOldViewId(17), 5);
  EXPECT_EQ(ConvertOldViewId(18), 18);
  EXPECT_EQ(ConvertOldViewId(0), 0);
}

TEST_F(MainFormTest, StartUpHandsTheReceiveEventToNewSources) {
  Start();
  ASSERT_NE(form_->ReceiveEvent(), nullptr);
  const int32_t index = Multi_CreateSource();
  ASSERT_GE(index, 0);
  ASSERT_NE(Multi_GetSource(index), nullptr);
  // Both must be the same event object, not just an event each, because a source signals the
  // window through it.
  EXPECT_EQ(Multi_GetSource(index)->ReceiveEvent, form_->ReceiveEvent());
  // The sources are reached through global functions, not through the window, so the test ends
  // them itself.
  Multi_Finalize();
}

// Three numbers are required and compared in order from 19.3.1 upwards, so 20.0.0 passes and
// 19.3.0 does not. Text after a blank is ignored.
TEST_F(MainFormTest, LibraryVersionTest) {
  for (const char* ok : {"19.3.1 2023-01-01", "20.0.0", "19.4.0 x", "19.3.7"})
    EXPECT_TRUE(IsLibVersionAccepted(ok)) << ok;
  for (const char* no : {"19.3.0 2023", "19.2.9", "19", "19.3", "abc", "", "19.x.1"})
    EXPECT_FALSE(IsLibVersionAccepted(no)) << no;
}

TEST_F(MainFormTest, SaveWritesBarMessageViewAndViewsButNoMessageViewAsView) {
  Start();
  TFakeView* v = View(ckText, 0, 2);
  v->show();
  View(ckGraphic, 1);
  TMessageChild* m = form_->MessageView();
  const QRect frozen = m->Bounds();
  m->SetBounds(QRect(300, 40, 500, 150));  // the first move of a restored window is undone
  EXPECT_EQ(m->Bounds(), frozen);
  EXPECT_FALSE(m->BoundsFrozen());
  // The same call again takes effect now, and these are the bounds expected in the file.
  m->SetBounds(QRect(300, 40, 500, 150));
  {
    test::TAsWorker worker;  // the save of the settings writer, here at once
    form_->SaveSettings(false);
  }
  std::ifstream in(iniPath_);
  std::stringstream text;
  text << in.rdbuf();
  const std::string ini = text.str();
  // The file numbers the views from 1 without the message view, so the view with number 2 on
  // screen is written as View_1. The message view has its own entries.
  for (const char* line :
       {"SessionCount=-1", "Main_DefaultSettings=False", "ChildCount=2", "View_1_Id=3",
        "View_1_Session=0", "View_1_SecondSession=2", "View_1_SecondSessionCopy=False",
        "View_2_Id=1", "View_2_Session=1", "View_2_SecondSession=-1", "ViewMessage_Session=-1",
        "ViewMessage_Left=300", "ViewMessage_Width=500", "View_1_DefaultSettings=False"})
    EXPECT_NE(ini.find(std::string(line) + "\n"), std::string::npos) << line;
  EXPECT_EQ(ini.find("View_3_"), std::string::npos);
  EXPECT_NE(ini.find("Main_Width=1917\n"), std::string::npos);  // the frame inside the screen
  EXPECT_TRUE(v->isVisible());  // "Save Settings" closes nothing
}

// The save timer asks every polled session for a fresh copy of its settings
// and saves once it came; sessions on "none" publish with their setters.
TEST_F(MainFormTest, AutomaticSaveWaitsForThePolledSessionsFreshSettings) {
  Start();
  TFormSession* polled = sessions_->Session(0);
  polled->SetOpenParams("DemoData", 0, 0xFF0000, "Polled");
  // No quiet time, so the change marked below is due for saving at the very next timer tick.
  form_->SaveQuietTime = std::chrono::milliseconds(0);
  form_->SaveRefreshWait = std::chrono::hours(1);  // only the publication lets it save
  form_->MarkSettingsChanged();
  form_->SaveTimerTick();  // asks session A
  // Does by hand what polling would do: the fresh settings arrive and release the waiting save.
  polled->PublishSamplerFacts();
  ASSERT_TRUE(test::RunEventsUntil([&] { return fs::exists(iniPath_); }));
}

TEST_F(MainFormTest, FirstStartWithoutAChoiceClosesAndLeavesTheSettingsFileAlone) {
  {
    std::ofstream out(iniPath_);
    out << "Keep=1\n";
  }
  // The time stamp shows a rewrite even when the same content would be written again.
  const auto before = fs::last_write_time(iniPath_);
  // Sessions can be chosen but none is, as the fake SourceNew only records the call. The window
  // therefore warns and cancels the start.
  sessions_->available = true;
  ASSERT_TRUE(form_->FormCreate());
  form_->LosGehts();
  EXPECT_EQ(boxes_->shown,
            std::vector<std::string>{"Please choose a connection or app will be canceled"});
  EXPECT_EQ(Calls(), "SourceNew");
  EXPECT_TRUE(form_->AppCanceled());
  EXPECT_FALSE(form_->Started());
  std::ifstream in(iniPath_);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "Keep=1\n");
  EXPECT_EQ(fs::last_write_time(iniPath_), before);
}

// Closing during logging needs the user's consent and a No keeps the window open. The end of the
// user's session must not wait for an answer, so it closes without asking.
TEST_F(MainFormTest, CloseAsksWhileLoggingUnlessEndOfSession) {
  Start();
  form_->show();
  form_->LoggingActive = true;
  boxes_->answer = idNo;
  EXPECT_FALSE(form_->close());
  EXPECT_EQ(boxes_->shown.back(), "Logging is active\r\nClose application?");
  bool closed = false;
  QObject::connect(form_.get(), &TMainForm::Closed, [&] { closed = true; });
  boxes_->shown.clear();
  form_->DoEndSession();
  EXPECT_TRUE(closed);
  EXPECT_TRUE(boxes_->shown.empty());
  const size_t before = form_->Messages().Count();
  form_->MessageCallback(0, 22, 0, "E - Reading Report Failed, Connection Closed", mkError, true);
  EXPECT_EQ(form_->Messages().Count(), before);  // posts after the close began are dropped
  // The file did not exist before, so the close itself has saved the settings.
  EXPECT_TRUE(fs::exists(iniPath_));
}

TEST_F(MainFormTest, MainBarIsOneMenuLineWithItsMenusDrawn) {
  Start();
  form_->show();
  QMenuBar* bar = form_->menuBar();
  QStringList titles;
  for (QAction* a : bar->actions()) titles << a->text();
  EXPECT_EQ(titles, (QStringList{"&Source", "&Window", "&Action", "&Logging", "&Options", "&Help"}));
  // The window is just as high as its menu bar and has no area below it.
  EXPECT_EQ(form_->height(), bar->sizeHint().height());
  EXPECT_EQ(form_->width(), 1917);  // default bounds: the screen width less one, the frame's sides inside it
  EXPECT_EQ(form_->pos(), QPoint(1, 1));
  EXPECT_TRUE(form_->windowTitle().startsWith("QMX_App  Version 3.0.0 - 2023-09-06"));

  const QImage img = form_->grab().toImage();
  ASSERT_EQ(img.height(), form_->height());
  // Taken near the right edge at half height, where no menu reaches, as the reference for the
  // pixel checks below.
  const QColor background = img.pixelColor(img.width() - 5, img.height() / 2);
  int right = -1;
  for (QAction* a : bar->actions()) {
    const QRect r = bar->actionGeometry(a);
    SCOPED_TRACE(a->text().toStdString());
    ASSERT_FALSE(r.isEmpty());
    EXPECT_GT(r.left(), right);  // side by side, no overlap
    right = r.right();
    EXPECT_LE(r.bottom(), img.height() - 1);
    // The caption is drawn: pixels that differ clearly from the bar's background.
    int ink = 0;
    for (int y = r.top(); y <= r.bottom(); ++y)
      for (int x = r.left(); x <= r.right(); ++x) {
        const QColor c = img.pixelColor(x, y);
        // Lightness runs from 0 to 255, so a difference above 80 leaves out faint shades at the
        // edges of the letters.
        if (std::abs(c.lightness() - background.lightness()) > 80) ++ink;
      }
    EXPECT_GT(ink, 15);
  }
  EXPECT_LT(right, 400);
  // Nothing is drawn right of the menus.
  for (int x = right + 20; x < img.width(); x += 7)
    EXPECT_EQ(img.pixelColor(x, img.height() / 2), background) << x;

  // Source menu: the per-session place holder, then "New Source...".
  const auto src = form_->SourceMenu()->actions();
  ASSERT_EQ(src.size(), 2);
  EXPECT_TRUE(src[0]->isSeparator());
  EXPECT_EQ(src[0], form_->SourceSeparator());
  EXPECT_EQ(src[1]->text(), "&New Source...");
  EXPECT_TRUE(src[1]->isEnabled());
  // Pictures are written only when this environment variable is set; a normal run posts no
  // messages here.
  if (std::getenv("QMX_SHOT_DIR") != nullptr) {
    test::SaveShot(img, "main_bar.png");
    form_->AddError(0, 72, 0, "E - Connect Source Failed: DemoData failed");
    form_->AddWarning(1, 41, 0, "W - Clock Supervisor Warning");
    form_->AddInfo(kNoSession, 91, 0, "I - Logfile opened");
    form_->AddError(0, 72, 0, "E - Connect Source Failed: DemoData failed");
    form_->MessageView()->show();
    test::SaveShot(form_->MessageView()->grab().toImage(), "message_view.png");
  }
}

TEST_F(MainFormTest, OptionRadiosShowTheStoredChoices) {
  // Stored before Start, so the window has to read the choices from the settings and not get them
  // through its menu.
  settings_->SetDecSepWin(',');
  settings_->SetTempUnit(1);
  Start();
  EXPECT_TRUE(form_->Action("OptionDecSepWinComma")->isChecked());
  // Only the separator for windows was changed; the one for log files keeps its default, the
  // point.
  EXPECT_TRUE(form_->Action("OptionDecSepLogPoint")->isChecked());
  EXPECT_TRUE(form_->Action("OptionTempUnitFahrenheit")->isChecked());
  EXPECT_FALSE(form_->Action("OptionTempUnitCelsius")->isChecked());
  EXPECT_EQ(form_->Action("ViewMessages")->Tag, 8);
  EXPECT_EQ(form_->Action("Rate20s")->Tag, 13);
  EXPECT_EQ(form_->Action("ScramblerTrim")->Tag, 15);
  EXPECT_EQ(form_->Action("ModeRawDataAvg")->GroupIndex, 0);
}

TEST_F(MainFormTest, PopupOfAWorkerThreadMessageIsShownByTheDisplayTimer) {
  TFormBigMessage popup;
  // The window only borrows the popup. It is a local that ends before TearDown, so it has to be
  // detached again at the end of the test.
  form_->SetBigMessageForm(&popup);
  Start();
  // On the window thread the popup shows at once.
  form_->AddError(0, 72, 0, "E - Connect Source Failed");
  EXPECT_TRUE(popup.isVisible());
  popup.BtnOk()->click();
  ASSERT_FALSE(popup.isVisible());

  std::thread worker([&] { form_->MessageCallback(1, 22, 0, "E - Connection lost", mkError, true); });
  // Waiting for the worker first makes sure its message has been posted, so the popup staying
  // hidden is not a matter of timing.
  worker.join();
  EXPECT_FALSE(popup.isVisible());  // never opened from the worker
  ASSERT_TRUE(popup.Notification());
  // The popup still holds the earlier message with code 72; the worker's message waits elsewhere
  // until the next tick.
  EXPECT_EQ(popup.Notification()->Codes, std::vector<int32_t>{72});
  form_->Tick();
  EXPECT_TRUE(popup.isVisible());
  EXPECT_EQ(popup.Memo()->toPlainText(), "B: E - Connection lost");
  popup.BtnOk()->click();
  form_->Tick();
  EXPECT_FALSE(popup.isVisible());  // shown once

  // A switched-off message stays off at its next repetition.
  popup.ShowNotification(form_->Notifications().PopupEntries().back());
  // Ticking the box and then confirming switches off this one message, which the worker then sends
  // again unchanged.
  popup.CbDisable()->click();
  popup.BtnOk()->click();
  std::thread again([&] { form_->MessageCallback(1, 22, 0, "E - Connection lost", mkError, true); });
  again.join();
  form_->Tick();
  EXPECT_FALSE(popup.isVisible());

  // The rules are saved with the settings: the disabled popup is written.
  {
    test::TAsWorker worker;  // the save of the settings writer, here at once
    form_->SaveSettings(false);
  }
  // One rule is written, that of the message switched off above; the popup for code 72 leaves no
  // entry.
  EXPECT_EQ(settings_->GetInteger("Notification_Count", -1), 1);
  EXPECT_EQ(settings_->GetString("Notification_1", ""), "False, 2, 1, 0, -, -, 0");
  form_->SetBigMessageForm(nullptr);
}

}  // namespace
}  // namespace qmx
