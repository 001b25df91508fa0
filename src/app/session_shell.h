#pragma once
// TSessionShell: what the main window asks of the sources and sessions. The
// sessions layer plugs in here (session list, copy sessions, info windows,
// per-session menus, report thread); until then TNoSessions answers for an
// application without sources.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/settings_store.h"
#include "base/sync_list.h"

class QWidget;

namespace qmx {

// The thread-event kind (TMainSyncData::What) of an open that ran on a worker
// and ended; Code: the open's number, Text: the error ("" when opened).
inline constexpr int32_t swDeviceOpened = 20;

class TMDIChild;
class TSessionItem;

// What the default views of a session are made of.
struct TDefaultViews {
  bool Wanted = false;  // a source that is opened ("none" gets no views)
  bool Counter = false;
  bool Values = false;  // a counter's value part (not HMV-only)
  bool Hmv = false;     // a counter's HMV part (not QMB-only)
  int32_t IntervalMs = 0;
};

class TSessionShell {
 public:
  virtual ~TSessionShell() = default;

  // False while the application is built without sessions: start-up then
  // neither restores nor asks for a first connection.
  virtual bool SessionsAvailable() const = 0;

  // ---- Start-up ----------------------------------------------------------------------
  // Restores "SessionCount" sessions (or asks for the first one); returns the
  // number of sessions that exist afterwards.
  virtual int32_t RestoreSessions(TAppSettings& settings) = 0;
  // The "&New Source..." command.
  virtual void SourceNew() = 0;
  // Opens every restored device and starts the report thread.
  virtual void OpenAllAndStart() = 0;

  // ---- Running -------------------------------------------------------------------------
  virtual int32_t ConnectedCount() const = 0;
  // True while a device opens on a worker: the display timer runs to take its result.
  virtual bool OpensPending() const = 0;
  virtual int32_t SessionCount() const = 0;
  // Colour of a session ($00BBGGRR); white when it does not exist. Called
  // from any thread (message posts of worker threads).
  virtual int32_t SessionColour(int32_t sessionIndex) const = 0;
  // The session object of an index for view bindings; nullptr when none.
  virtual TSessionItem* SessionByIndex(int32_t sessionIndex, bool copy) const = 0;
  // Display-timer stages that belong to sessions.
  virtual void RunPendingChanges() = 0;
  virtual void ReadSerialNumbers() = 0;
  virtual void UpdateInfoPanels() = 0;
  // Session parts of the thread-event dispatch: the info panel and the
  // per-session menus follow the device's state. Return false when the
  // session or its entry is missing.
  virtual void InfoStatusChanged(int32_t sessionIndex) = 0;
  virtual void RateChanged(int32_t sessionIndex, int32_t rateIndex) = 0;
  virtual void ModeChanged(int32_t sessionIndex, int32_t mode) = 0;
  virtual void ScramblerChanged(int32_t sessionIndex, int32_t state) = 0;
  virtual bool ReSync(int32_t sessionIndex) = 0;
  virtual void SessionPartsChanged(int32_t sessionIndex, int32_t what) = 0;
  virtual bool AnyCounterWithWIOCards() const = 0;
  // Any thread (the mail of a worker thread's message): the existing session
  // indexes and a session's friendly name ("" without one).
  virtual std::vector<int32_t> SessionIndexes() const {
    std::vector<int32_t> out;
    for (int32_t i = 0; i < 26; ++i)
      if (SessionByIndex(i, false) != nullptr) out.push_back(i);
    return out;
  }
  virtual std::string SessionName(int32_t /*sessionIndex*/) const { return {}; }
  virtual TDefaultViews DefaultViewsOf(int32_t /*sessionIndex*/) const { return {}; }
  // The info windows of the sessions, in session order.
  virtual std::vector<QWidget*> InfoWindows() const { return {}; }
  // False for a thread-event record of a session that no longer exists (its
  // slot is empty or holds a later session).
  virtual bool AcceptsSyncRecord(const TMainSyncData&) const { return true; }
  // The end of a device open that ran on a worker (a swDeviceOpened record).
  virtual void DeviceOpened(const TMainSyncData& /*record*/) {}

  // A stored source that was not made (a type no session class has): it
  // keeps its number, its windows and its log sources.
  virtual bool IsKeptAside(int32_t /*sessionIndex*/) const { return false; }

  // ---- Saving and shutdown ----------------------------------------------------------------
  // The number closing writes each existing session under: 0, 1, 2 ... in
  // index order, past the numbers of the sources kept aside.
  virtual std::map<int32_t, int32_t> ClosingNumbers() const {
    std::map<int32_t, int32_t> out;
    int32_t next = 0;
    for (int32_t index : SessionIndexes()) {
      while (IsKeptAside(next)) ++next;
      out[index] = next++;
    }
    return out;
  }
  // Writes the sessions (and their info panels) under "Session_" and "Info_";
  // returns the number to store as "SessionCount" (before the -1 rule).
  virtual int32_t SaveSessions(TAppSettings& settings, bool closing) = 0;
  virtual void CloseAllDevices() = 0;
  virtual void StopReportThread() = 0;
  // The end of the log files, after the report thread ended: the log writer
  // gets a bounded time for what is queued. False when lines were not written.
  virtual bool FinishLogs() { return true; }
  // A worker of the end is still in a device call: freeing would wait for it.
  virtual bool WorkersLeftBehind() const { return false; }
  // Joins the report thread and frees copy sessions, sessions and info panels.
  virtual void FreeAll() = 0;
};

// An application without sources.
class TNoSessions : public TSessionShell {
 public:
  bool SessionsAvailable() const override { return false; }
  int32_t RestoreSessions(TAppSettings&) override { return 0; }
  void SourceNew() override {}
  void OpenAllAndStart() override {}
  int32_t ConnectedCount() const override { return 0; }
  bool OpensPending() const override { return false; }
  int32_t SessionCount() const override { return 0; }
  int32_t SessionColour(int32_t) const override { return 0xFFFFFF; }
  TSessionItem* SessionByIndex(int32_t, bool) const override { return nullptr; }
  void RunPendingChanges() override {}
  void ReadSerialNumbers() override {}
  void UpdateInfoPanels() override {}
  void InfoStatusChanged(int32_t) override {}
  void RateChanged(int32_t, int32_t) override {}
  void ModeChanged(int32_t, int32_t) override {}
  void ScramblerChanged(int32_t, int32_t) override {}
  bool ReSync(int32_t) override { return false; }
  void SessionPartsChanged(int32_t, int32_t) override {}
  bool AnyCounterWithWIOCards() const override { return false; }
  int32_t SaveSessions(TAppSettings&, bool) override { return 0; }
  void CloseAllDevices() override {}
  void StopReportThread() override {}
  void FreeAll() override {}
};

}  // namespace qmx
