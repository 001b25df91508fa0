#pragma once
// TSessionItem: the abstract base of every session (one counter or sensor
// source as the rest of the application sees it). It holds the session's
// data store, its real and virtual channel records, the open parameters,
// the 16x16 session icon (as pixel data; the window layer turns it into an
// image), the debug switches and folder, the measuring interval and the
// serial number, and reads and writes the common settings keys.
//
// A copy session presents the time-interval part of the same counter: it
// shares the data store and the icon of its primary session.
//
// Construction is two-phase: a derived constructor sets its name and type
// and then calls BaseCreate (or BaseCreateCopy), which calls the derived
// CreateDatamanager. A derived destructor calls BaseDestroy first, so that
// its own CloseDevice runs.
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/sync_list.h"
#include "base/utils.h"
#include "sessions/channel_data.h"
#include "sessions/data_management.h"
#include "sessions/sampler_intf.h"
#include "sessions/session_command_queue.h"
#include "sessions/session_snapshot.h"

namespace qmx {

class TAppSettings;

inline constexpr int32_t kSessionIconSize = 16;
// The longest friendly name, in characters: what the connection dialog takes
// and what captions, menus and log headers show of a longer stored one.
inline constexpr size_t kMaxFriendlyNameLength = 255;

// The session icon: 16 x 16 pixels $00BBGGRR, row by row from the top.
struct TSessionIcon {
  std::array<int32_t, kSessionIconSize * kSessionIconSize> Pixels{};
  int32_t At(int32_t x, int32_t y) const { return Pixels[static_cast<size_t>(y * kSessionIconSize + x)]; }
};

// Paints the icon: the colour, and the letter centred in the contrast
// colour (a built-in 5 x 7 font drawn at twice its size).
void DrawIconLetter(TSessionIcon& icon, int32_t color, char letter);

// A menu or toolbar action of the window layer that mirrors the session's
// checked state (not owned by the session).
class TSessionAction {
 public:
  virtual ~TSessionAction() = default;
  virtual void SetChecked(bool checked) = 0;
};

// A session's debug file that could not be made.
inline constexpr int32_t kMsgSessionDebugFailed = 85;
// "E - Error INI File": what the settings read found.
inline constexpr int32_t kMsgSettingsError = 61;
inline constexpr const char* kSessionDebugFailedText = "Session debug log failed: ";

// The letter of a session: 'A' + index, in 8 bits.
char SourceLetter(int32_t index);

class TSessionItem : public TSyncSender {
 public:
  explicit TSessionItem(std::string_view name = {});
  ~TSessionItem() override;
  TSessionItem(const TSessionItem&) = delete;
  TSessionItem& operator=(const TSessionItem&) = delete;

  // ---- Virtual operations ------------------------------------------------
  virtual void SetChannelData(const TZT_ChannelData& data) = 0;
  // Colours and names of channels 1..24 (enabled flags, ids, count unchanged).
  virtual void SetVirtualChannelData(const TZT_ChannelData& data);
  virtual void SetVirtualFactors(int32_t channel, const TChannelFactors& factors);
  virtual std::shared_ptr<TDataManagement> CreateDatamanager() = 0;
  virtual void SetScaleFactor(int32_t stringClass, int32_t factor);
  virtual int32_t GetInterval() const { return IntervalMs; }
  virtual void SetLogId(int32_t newId);
  virtual void SetAction(TSessionAction* action);
  virtual void SetChecked(bool value);
  virtual uint32_t GetSerialNumber() { return SerialNumber; }
  virtual void AddError(int32_t code, int32_t value, const std::string& text) = 0;
  virtual void AddInfo(int32_t code, int32_t value, const std::string& text) = 0;
  virtual void AddWarning(int32_t code, int32_t value, const std::string& text) = 0;
  virtual void DrawSessionIcon();
  virtual void UpdateOptions(uint8_t flags) = 0;
  // The log and window decimal separators of the session's data stores.
  virtual void SetStoreSeparators(char /*logSep*/, char /*winSep*/) {}
  virtual void SetCommand(const std::string& command, const std::string& caption) = 0;
  // The window's entry for a command: a session that talks to its device
  // off the window thread queues it; the others apply it at once.
  virtual void QueueCommand(const std::string& command, const std::string& caption) { SetCommand(command, caption); }
  // Error text, empty on success.
  virtual std::string Debug(bool enable) = 0;
  virtual void DebugFlags(bool report, bool lowLevel) = 0;
  // Makes and checks the debug folder (file calls: not on the window thread).
  virtual std::string SetDebugPath(const std::string& path);
  // The window's entries: the folder is made and checked, and the file
  // switched, on the session's debug worker in the order they came; the
  // window does not wait. A failure is told as message 85 (and the stored
  // switch follows the file); the window sees its switch at once. A folder
  // refused while the debug file is on closes the file and is told the same
  // way.
  void PostDebugPath(const std::string& path);
  void SwitchDebug(bool on);
  virtual void SetOpenParams(const std::string& openString, int32_t connectionType, int32_t color,
                             const std::string& friendlyName);
  virtual std::string OpenDevice() = 0;
  virtual void CloseDevice(bool stopServer) = 0;
  virtual bool GetReport() = 0;
  virtual void ReadSettings(TAppSettings& settings, const std::string& prefix);
  virtual void SaveSettings(TAppSettings& settings, const std::string& prefix);
  // The window's save: writes the settings keys of the last publication
  // under prefix. Takes no session or store lock; a change not yet
  // published comes with a later save (the save at exit, after the
  // workers stopped, calls SaveSettings).
  void SavePublishedSettings(TAppSettings& settings, const std::string& prefix);

  // ---- Plain operations --------------------------------------------------
  // The friendly name and colour alone (a copy session follows its primary);
  // publishes the facts.
  void SetNameAndColor(const std::string& friendlyName, int32_t color);
  std::string ToString() const;
  void BaseUpdateIndex(int32_t newIndex);
  int32_t GetScaleFactor(int32_t stringClass) const;
  int32_t GetVirtualChannelCount() const;
  void BaseSetSerialNumber(uint32_t value);  // copy sessions only

  // ---- Facts other threads read (lock order: sessions/sampler_intf.h) -------
  // The last published facts; takes only the leaf facts lock. Never null.
  std::shared_ptr<const TSamplerSourceFacts> SamplerFacts() const;
  // The same publication as the window reads it: everything views, info
  // windows, dialogs and menus show of the session. Takes only the leaf
  // facts lock for the pointer copy. Never null.
  std::shared_ptr<const TSessionSnapshot> Snapshot() const;
  // Takes a new copy of the facts (under the session's and store's locks)
  // and hands it over. Not under a store lock or the sampler lock.
  void PublishSamplerFacts();
  // Marks the facts stale: the session publishes them on its next report.
  // Safe under any lock.
  void MarkSamplerFactsStale() { factsStale_ = true; }
  // Publishes when marked stale; true when it did.
  bool PublishStaleSamplerFacts();
  // The window thread's publication: publishes unless another thread holds
  // the session, which then publishes on its next report (marked stale).
  virtual void PublishSamplerFactsNoWait() { PublishSamplerFacts(); }
  // The sequence number of the newest copy begun (a publication that
  // carries a higher one was taken after this call); lock-free.
  uint64_t FactsSequenceBegun() const { return factsSequence_.load(std::memory_order_acquire); }
  // The scalar facts of the last publication, without a lock (read for every
  // report by the multi-sampler).
  int32_t SamplerIndex() const { return factIndex_.load(std::memory_order_acquire); }
  bool SamplerIsCopy() const { return factIsCopy_.load(std::memory_order_acquire); }
  int32_t SamplerSessionType() const { return factSessionType_.load(std::memory_order_acquire); }
  int32_t SamplerIntervalMs() const { return factIntervalMs_.load(std::memory_order_acquire); }
  bool SamplerCarriesHmvPart() const { return factCarriesHmv_.load(std::memory_order_acquire); }
  int32_t SamplerSerialNumber() const { return factSerialNumber_.load(std::memory_order_acquire); }
  // A counter's device time of the report being evaluated (NaN: none);
  // lock-free.
  virtual double ReportDateTime() const;
  // The computer time at which the report being evaluated was taken from its
  // device, stamped once by the report thread (NaN: none yet); lock-free.
  double ReportPcTime() const { return reportPcTime_.load(std::memory_order_acquire); }
  // Digital-input cards (0..4); lock-free.
  virtual int32_t SamplerWIOCards() const { return 0; }
  // Channels of the store behind a real channel set (csReal, csHmv), as the
  // store knows them now; lock-free.
  virtual int32_t SamplerChannelCount(TSourceChannelSet set) const;

  // ---- What the window changes (window thread) ----------------------------------
  // The window sees what it set at once: show writes the new value into a
  // copy of the last publication. Takes only the leaf facts lock; show only
  // assigns fields.
  using TSnapshotShow = std::function<void(TSessionSnapshot&)>;
  // keys writes the settings keys of what the window set (from the values it
  // set, after the prefix it is given; no lock) into the snapshot's settings
  // copy, so that a save of this snapshot has them too.
  using TSnapshotKeys = std::function<void(TAppSettings&, const std::string& prefix)>;
  void ShowInSnapshot(const TSnapshotShow& show, const TSnapshotKeys& keys = {});
  // A change that needs the session's own lock: shown at once (show may be
  // empty) and in every later publication until the session has applied it
  // and published the result; apply runs in the order the changes came,
  // where the session applies the window's changes (ScheduleWindowChanges),
  // never on the window thread while a worker holds the session. A failure
  // comes back as the session's messages. False (dropped) once the session
  // takes no more changes.
  bool PostWindowChange(std::string what, TSnapshotShow show, std::function<void()> apply);
  // Changes posted and not yet applied and published.
  size_t WindowChangesPending() const;

  // TSyncSender
  int32_t SyncSessionIndex() const override { return Index; }
  bool SyncIsCopySession() const override { return IsCopy; }

  // ---- Fields --------------------------------------------------------------
  // Set at construction (IsCopy, Datamanager, Icon, SessionType, Name,
  // IntervalIndexMin/Max) or as written below. "Window thread, under
  // WindowFieldsLock": written there under the leaf lock, read by other
  // threads under it, read by the window thread without it.
  bool IsCopy = false;
  int32_t Index = 0;  // changed by the window thread only when the sessions are renumbered at the end
  std::atomic<int32_t> LogId{-1};  // the debug dialog changes it while every thread logs
  TZT_ChannelData Channels;         // window thread, under WindowFieldsLock
  TZT_ChannelData VirtualChannels;  // window thread, under WindowFieldsLock
  std::string VirtualDescription;   // window thread only
  std::shared_ptr<TDataManagement> Datamanager;  // shared with the copy session
  int32_t Color = 0xFFFF00;  // window thread, under WindowFieldsLock
  std::string OpenString;  // window thread, under WindowFieldsLock
  // OpenString is "none": what the report thread reads instead of the string.
  std::atomic<bool> NoSource{false};
  // The session left the lists: the report thread calls it no more (set
  // once, by the window thread, before its device is closed).
  std::atomic<bool> LeftReports{false};
  std::atomic<int32_t> ConnectionType{-1};  // the window sets it, an open reads it
  std::string FriendlyName;  // window thread, under WindowFieldsLock
  std::shared_ptr<TSessionIcon> Icon;  // shared with the copy session; painted on the window thread
  bool Checked = false;  // counters: under StateLock (the local server runs)
  TSessionAction* Action = nullptr;  // window thread only
  int32_t SessionType = 0;
  std::string Name;
  // The session writes its own debug file ("Debug_Log"); the window sets the
  // switches, an open on a worker reads them.
  std::atomic<bool> DebugLogOn{false};
  // The switch the settings keep ("Debug_Log"): as read or as the user set
  // it. A file that cannot be made at a start (found by the settings read)
  // turns DebugLogOn off for this run and keeps this one.
  std::atomic<bool> DebugLogStored{false};
  std::atomic<bool> DebugReport{true};
  std::atomic<bool> DebugLowLevel{true};
  std::string DebugPath;  // window thread, under WindowFieldsLock (an open reads it)
  std::atomic<bool> Connected{false};
  // The last poll was left out because another thread held the session: the
  // report thread comes back soon instead of after its usual wait.
  std::atomic<bool> PollSkipped{false};
  // Counters: under StateLock (their GetInterval is lock-free); sensors:
  // window thread (settings), the device keeps the running interval.
  int32_t IntervalMs = 1000;
  int32_t IntervalIndexMin = 0;
  int32_t IntervalIndexMax = 13;
  std::atomic<uint32_t> SerialNumber{0xFFFFFFFF};  // a copy's is set from its partner's thread
  uint32_t SerialNumberINI = 0xFFFFFFFF;  // window thread (settings) and StateLock
  std::string DebugError;                 // window thread only
  // Debug file checks queued or running.
  size_t DebugFileChecksPending() const { return debugChecks_->Pending(); }
  // Ends the checks (a later switch-on checks nothing): the close worker of a
  // removed session, and a derived session's destructor before its members go.
  void StopDebugFileChecks() {
    debugChecksStopping_ = true;
    debugChecks_->Close();
  }

 protected:
  // While a settings read runs, the session publishes nothing: the read's
  // setters would each copy the facts and rewrite the settings lines. The
  // outermost scope publishes once at its end.
  class TSettingsRead {
   public:
    explicit TSettingsRead(TSessionItem& session) : session_(session) { ++session_.settingsReads_; }
    ~TSettingsRead();
    TSettingsRead(const TSettingsRead&) = delete;
    TSettingsRead& operator=(const TSettingsRead&) = delete;

   private:
    TSessionItem& session_;
  };
  // A virtual channel's factor row, "f1;f2;...;": a part that is not a
  // number reads as 0 and is told, the stored text kept while the row is
  // written back as read.
  static TChannelFactors ReadFactorRow(TAppSettings& s, const std::string& key);
  void BaseCreate(int32_t logId, int32_t index);
  void BaseCreateCopy(TSessionItem& primary);
  // Closes the device of a primary session; exceptions are logged.
  void BaseDestroy();
  void Log(std::string_view text) const;
  // Fills the facts from the session (called by PublishSamplerFacts); a
  // derived session takes its own locks first and then calls the base.
  virtual void FillSamplerFacts(TSessionSnapshot& facts);
  // SaveSettings without its log lines: the keys alone, also for the
  // published copy (under the derived session's locks, no device I/O).
  virtual void WriteSettingsKeys(TAppSettings& settings, const std::string& prefix);
  // After the debug file was switched on: once the debug loggers' writer
  // tried to make it, a file that could not be made turns DebugLogOn off and
  // is told as message 85. Runs on a worker of its own; the caller does not
  // wait.
  void CheckDebugFileLater();
  // The debug file could not be made: DebugLogOn off and the failure told,
  // as a settings error (61) when it was found for the switch the settings
  // read (the stored switch stays), else as message 85 (the stored switch
  // follows).
  void DebugFileFailed(const std::string& failure, bool atSettingsRead);
  // Whether the next debug file check is the one of the switch the settings
  // read (asked once).
  bool TakeDebugCheckAtRead() { return debugCheckAtRead_.exchange(false); }
  // Why the debug file asked for could not be made; empty while it is open,
  // being made or off.
  virtual std::string DebugFileFailure() const { return {}; }
  // Why the last debug folder the window gave was refused; empty when it was
  // taken. While set, no debug or test data file is made (not in the old
  // folder either).
  std::string DebugFolderRefusal() const;
  // The interval the settings keep ("Interval").
  virtual int32_t SettingsIntervalMs() const { return IntervalMs; }
  // Fills the settings lines of facts (a derived session under its locks;
  // PublishSamplerFacts for one that did not).
  void FillSettingsLines(TSessionSnapshot& facts);
  // OpenString, read under its leaf lock (any thread).
  std::string OpenStringCopy() const;
  // The report thread, right after a report was taken from the device.
  void StampReportPcTime(double t) { reportPcTime_.store(t, std::memory_order_release); }
  // The interval the sampler reads, ahead of the next publication: a store
  // announces its new header before the session has published the rest.
  void PublishSamplerInterval(int32_t ms) { factIntervalMs_.store(ms, std::memory_order_release); }
  // Has the posted window changes applied: the base applies them at once on
  // the calling thread (a session whose changes take only leaf locks).
  virtual bool ScheduleWindowChanges() {
    ApplyWindowChanges();
    return true;
  }
  // Applies the posted window changes in order, publishes, and only then
  // lets their shows go. Called under the session's own lock (if it has one).
  void ApplyWindowChanges();
  // Leaf: the records the window writes (window thread only) while another
  // thread copies them: OpenString, FriendlyName, Channels, VirtualChannels
  // and a derived session's channel records. The window thread reads them
  // without it.
  std::mutex& WindowFieldsLock() const { return openTextLock_; }

 private:
  std::atomic<double> reportPcTime_{std::numeric_limits<double>::quiet_NaN()};
  bool destroyed_ = false;
  std::atomic<bool> debugChecksStopping_{false};
  // The next debug file check is the one of the switch the settings read.
  std::atomic<bool> debugCheckAtRead_{false};
  std::unique_ptr<TSessionCommandQueue> debugChecks_ =
      std::make_unique<TSessionCommandQueue>([this](const std::string& text) { Log(Name + "." + text); });
  mutable std::mutex factsLock_;  // leaf: facts_
  // Leaf: what the window writes while another thread copies it into the
  // facts (WindowFieldsLock).
  mutable std::mutex openTextLock_;
  std::string debugFolderRefusal_;  // under openTextLock_
  // Leaf: the number format of the settings store the session was read
  // from or saved to, for the published settings copy.
  mutable std::mutex settingsFormatLock_;
  TFormatSettings settingsFormat_ = DefaultFormatSettings();
  std::shared_ptr<const TSessionSnapshot> facts_ = std::make_shared<TSessionSnapshot>();
  std::atomic<bool> factsStale_{false};
  std::atomic<int32_t> settingsReads_{0};  // TSettingsRead scopes open
  std::atomic<uint64_t> factsSequence_{0};
  std::atomic<int32_t> factIndex_{0};
  std::atomic<bool> factIsCopy_{false};
  std::atomic<int32_t> factSessionType_{0};
  std::atomic<int32_t> factIntervalMs_{0};
  std::atomic<bool> factCarriesHmv_{false};
  std::atomic<int32_t> factSerialNumber_{-1};
  struct TWindowChange {
    uint64_t Id = 0;
    std::string What;
    TSnapshotShow Show;
    std::function<void()> Apply;
    bool Taken = false;  // being applied
  };
  mutable std::mutex windowChangesLock_;  // leaf: windowChanges_
  std::deque<TWindowChange> windowChanges_;
  uint64_t nextWindowChange_ = 0;
  // Copies the shows of the changes not yet published.
  std::vector<TSnapshotShow> WindowShows() const;
  // The number format of the store the session was last read from or saved to.
  TFormatSettings SettingsFormat() const;
  // Has keys rewrite their lines of the settings copy in f, through copy (an
  // empty settings object in SettingsFormat()).
  static void RewriteSettingsLines(TSessionSnapshot& f, TAppSettings& copy, const TSnapshotKeys& keys);
};

}  // namespace qmx
