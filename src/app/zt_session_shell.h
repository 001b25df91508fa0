#pragma once
// TZTSessionShell: the sessions of the main window: counters (type 0) and
// sensors (type 1, the SNMP controller or the demo sensor; type 2, the
// LabJack T4). It owns the session lists (through the process-wide
// registry), the copy sessions of the counters, the multi-sampler and the
// report thread, adds, changes, re-opens and removes sources, restores and
// saves them, and closes sensors that need a counter when none is connected.
//
// Everything runs on the window thread, but a new or re-opened source's
// device is opened on a worker of its own: the window learns the result from
// a thread event (swDeviceOpened) and asks its questions then. Changes of
// type or open string and removals are queued and run on the next
// display-timer tick; a queued step names its session by pointer and finds
// it gone when an earlier step freed it.
//
// Lock order: display lock (LockDisplayTimer) -> session registry (leaf).
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <QTimer>

#include "app/session_shell.h"

namespace qmx {

class TFormConnectionSettings;
class TInfoChild;
class TInfoCommands;
class TMainForm;
class TQMX_MultiSampler;
class TQMX_ReportThread;
class TSensorSessionItem;
class TSessionSamplerSource;
class TSessionShellHooks;
class TZTSessionItem;

// The message of "Change Source..." when a new connection or kind replaces
// the session: what of it starts again from the defaults.
std::string ReplacedSourceText(const TSessionItem& s);

// What the connection dialog answered.
struct TConnectionChoice {
  std::string OpenString;
  int32_t ConnectionType = -1;
  int32_t Colour = 0xFFFF00;
  std::string FriendlyName;
  int32_t SessionType = 0;
  bool ClearBuffer = true;
  bool UseDeviceCalibration = false;
  int32_t TransmitChannels = 0;
  // What is missing when OpenString is empty ("Network address missing").
  std::string Missing;
};

inline constexpr int32_t kMaxSessions = 26;  // one letter A..Z each
inline constexpr const char* kTooManySources = "No new source: at most 26 sources (A to Z) can be open";

class TZTSessionShell : public TSessionShell {
 public:
  // Fills the choice, shows the dialog and reads it back; false when cancelled.
  using TChooser = std::function<bool(TConnectionChoice& choice)>;

  explicit TZTSessionShell(TAppSettings& settings);
  ~TZTSessionShell() override;

  // The main window this shell serves; creates the multi-sampler.
  void SetForm(TMainForm* form);
  // The dialog of the default chooser.
  void SetConnectionDialog(TFormConnectionSettings* dialog) { dialog_ = dialog; }
  TChooser ChooseConnection;
  // The per-session menus and commands (not owned; nullptr: none).
  void SetHooks(TSessionShellHooks* hooks) { hooks_ = hooks; }

  // ---- Commands of a session -----------------------------------------------------------
  void SourceChange(int32_t index);
  void SourceRemove(int32_t index);
  void SourceReOpen(int32_t index);
  size_t PendingCount() const { return pending_.size(); }
  // Opens on a worker whose follow-up has not run yet.
  size_t OpensRunning() const { return openJobs_.size() + followUps_; }

  TQMX_ReportThread* ReportThread() const { return reportThread_.get(); }
  TQMX_MultiSampler* MultiSampler() const { return sampler_.get(); }
  std::shared_ptr<TSessionItem> Session(int32_t index) const;
  // The session of index when it is a counter / a sensor; nullptr otherwise.
  std::shared_ptr<TZTSessionItem> ZTSession(int32_t index) const;
  std::shared_ptr<TSensorSessionItem> SensorSession(int32_t index) const;

  // Sensor supervision: true when a sensor needs a connected counter and
  // none is connected while the check timer already runs; starts the timer
  // (one period) on the first such check and stops it otherwise.
  bool CheckSensorConnections();
  // The check timer's end: closes every connected sensor that needs a counter.
  void CheckTimerTimer();
  QTimer& CheckTimer() { return checkTimer_; }

  // ---- Info windows (one per session while a main window is set) -------------------------
  // What the info windows' controls run (the per-session commands).
  void SetInfoCommands(TInfoCommands* commands);
  TInfoChild* InfoWindow(int32_t index) const;
  std::vector<QWidget*> InfoWindows() const override;
  TDefaultViews DefaultViewsOf(int32_t sessionIndex) const override;
  std::vector<int32_t> SessionIndexes() const override;
  std::string SessionName(int32_t sessionIndex) const override;
  // After a change of the log definitions or their enabled state.
  void UpdateInfoLogBoxes();

  // ---- TSessionShell -------------------------------------------------------------------
  bool SessionsAvailable() const override { return true; }
  int32_t RestoreSessions(TAppSettings& settings) override;
  void SourceNew() override;
  void OpenAllAndStart() override;
  int32_t ConnectedCount() const override;
  bool OpensPending() const override { return !openJobs_.empty(); }
  int32_t SessionCount() const override;
  int32_t SessionColour(int32_t sessionIndex) const override;
  TSessionItem* SessionByIndex(int32_t sessionIndex, bool copy) const override;
  void RunPendingChanges() override;
  void ReadSerialNumbers() override;
  void UpdateInfoPanels() override;
  void InfoStatusChanged(int32_t sessionIndex) override;
  void RateChanged(int32_t sessionIndex, int32_t rateIndex) override;
  void ModeChanged(int32_t sessionIndex, int32_t mode) override;
  void ScramblerChanged(int32_t sessionIndex, int32_t state) override;
  bool ReSync(int32_t sessionIndex) override;
  void SessionPartsChanged(int32_t sessionIndex, int32_t what) override;
  bool AnyCounterWithWIOCards() const override;
  bool AcceptsSyncRecord(const TMainSyncData& record) const override;
  void DeviceOpened(const TMainSyncData& record) override;
  bool IsKeptAside(int32_t sessionIndex) const override {
    return sessionIndex < kMaxSessions && keptSessions_.count(sessionIndex) != 0;
  }
  std::map<int32_t, int32_t> ClosingNumbers() const override;
  int32_t SaveSessions(TAppSettings& settings, bool closing) override;
  void CloseAllDevices() override;
  void StopReportThread() override;
  bool FinishLogs() override;
  bool WorkersLeftBehind() const override;
  void FreeAll() override;

 private:
  struct TPending {
    bool Remove = false;
    std::weak_ptr<TSessionItem> Session;
    TConnectionChoice Choice;
  };

  // What follows an open on a worker. Start-up opens are silent: a failure
  // is a message, no box. A changed source's open ends with its channel
  // transmission set.
  enum class TOpenStep { Add, AddRetry, ReOpen, ReOpenRetry, Change, ChangeRetry, Startup };
  struct TOpenJob {
    uint64_t Id = 0;
    std::shared_ptr<TSessionItem> Session;
    TOpenStep Step = TOpenStep::Add;
    int32_t TransmitChannels = 0;
    bool Relist = false;   // list the devices and close the old connection first
    bool CloseOnly = false;  // closes the device of a session that left the lists
    std::mutex Lock;       // Ended and Dropped
    bool Ended = false;    // the worker's device work ended (an open, a close, or both)
    // Ended, for the end's line, which may run after the job is gone.
    std::shared_ptr<std::atomic<bool>> EndedNow = std::make_shared<std::atomic<bool>>(false);
    void MarkEnded() {  // under Lock
      Ended = true;
      EndedNow->store(true);
    }
    bool Dropped = false;  // the session left the lists meanwhile
    std::thread Worker;
  };
  void StartOpen(const std::shared_ptr<TSessionItem>& s, TOpenStep step, int32_t transmitChannels,
                 bool relist = false);
  void OpenFollowUp(TOpenJob& job, const std::string& error);
  void AddSourceOpened(const std::shared_ptr<TSessionItem>& s, int32_t transmitChannels, bool checkSensors);
  void AddSourceFailed(const std::shared_ptr<TSessionItem>& s);
  // What a close on a worker does: a session that left the lists waits for
  // the report thread to leave it, closes and stops its commands; at exit
  // each session closes and stops its commands; "Re-Open Source" of a
  // source without device closes alone; a sensor without a connected
  // counter closes as missing its counter.
  enum class TCloseKind { Remove, Exit, ReOpenNone, CounterMissing };
  // Closes the device of a session on a worker; the window lets go of the
  // session once the close has ended.
  void StartClose(const std::shared_ptr<TSessionItem>& s, TCloseKind kind = TCloseKind::Remove);
  // A session left the lists: an open still running closes its device
  // itself; the caller closes it on a worker (StartClose) in any case.
  void OpenJobsDropSession(const TSessionItem* s);
  // Joins the workers whose open ended and whose follow-up ran or whose
  // session is gone; all: every worker.
  void JoinOpenJobs(bool all);
  // Every worker's device work has ended.
  bool OpenJobsEnded() const;
  // The sources whose close runs at the end, each with its job's end, for
  // the end's line (which may run after the close step and its jobs ended).
  using TClosingNow = std::vector<std::pair<char, std::shared_ptr<const std::atomic<bool>>>>;
  // The line of the sources whose close still runs (empty: none).
  static std::string ClosingNowText(const TClosingNow& closing);
  void AddSource(bool restoring, int32_t index);
  void KeepSourcesPastZ(TAppSettings& settings);
  std::shared_ptr<TSessionItem> CreateSessionItem(int32_t type, int32_t index);
  void ApplyChoice(TSessionItem& s, const TConnectionChoice& c);
  bool DefaultChooser(TConnectionChoice& c);
  void PutSession(int32_t index, std::shared_ptr<TSessionItem> s);
  void DropSession(int32_t index);
  bool IsRegistered(const std::shared_ptr<TSessionItem>& s) const;
  void DoSessionChange(const std::shared_ptr<TSessionItem>& old, const TConnectionChoice& c);
  // Name, colour and counter options of a source that keeps its kind and open string.
  void ChangeInPlace(const std::shared_ptr<TSessionItem>& s, const TConnectionChoice& c);
  bool Opening(const TSessionItem& s) const;
  void DoSessionRemove(const std::shared_ptr<TSessionItem>& s);
  // Deletes the keys of session n and forgets the texts kept for them.
  void ForgetSessionKeys(int32_t n);
  void RefreshSessionDependents();
  void Post(int32_t index, int32_t code, const std::string& text);
  void Message(int32_t index, int32_t code, int32_t value, const std::string& text, int32_t kind,
               bool fromThread);
  void SessionUpdate(TSessionItem* s);
  void MakeInfoWindow(int32_t index, TSessionItem* s);

  TAppSettings& settings_;
  TMainForm* form_ = nullptr;
  TFormConnectionSettings* dialog_ = nullptr;
  TSessionShellHooks* hooks_ = nullptr;
  bool started_ = false;
  std::atomic<bool> closing_{false};  // read by SessionUpdate on worker threads
  std::vector<std::shared_ptr<TSessionItem>> sessions_;  // index = session index
  std::map<int32_t, std::shared_ptr<TZTSessionItem>> copies_;  // counters only
  std::vector<std::unique_ptr<TSessionSamplerSource>> samplerSources_;
  std::unique_ptr<TQMX_MultiSampler> sampler_;
  std::unique_ptr<TQMX_ReportThread> reportThread_;
  std::deque<TPending> pending_;
  std::vector<std::unique_ptr<TOpenJob>> openJobs_;
  uint64_t nextOpenJob_ = 1;
  size_t followUps_ = 0;  // follow-ups queued to the window
  // Sessions whose close had not ended at the end's share for the devices:
  // their published settings are saved.
  std::set<const TSessionItem*> stuck_;
  // Stored sources of a type no session class has, by the number they were
  // read from and keep: their "Session_" and "Info_" lines, written back at
  // every save.
  struct TKeptSession {
    std::vector<std::string> Session, Info;
  };
  std::map<int32_t, TKeptSession> keptSessions_;
  // The report thread when it did not end at the end (left running).
  TQMX_ReportThread* leftReportThread_ = nullptr;
  QTimer checkTimer_;  // 60 s, one period per start
  // Declared last: freed before the sessions they show.
  TInfoCommands* infoCommands_ = nullptr;
  std::map<int32_t, std::unique_ptr<TInfoChild>> infos_;
};

}  // namespace qmx
