/*
 * Keeps what the sources have in common: identity, open parameters, channel records, debug
 * switches and their settings keys. Other threads read it through immutable snapshots: setters
 * change the fields first, then either patch a copy of the current snapshot, publish a full one or
 * mark it stale for the next publication. Sequence numbers decide which of two competing
 * publications stays. Window changes are queued with a function that shows them at once and
 * another that applies them later. Slow debug file work goes to a worker of its own. BaseCreate or
 * BaseCreateCopy has to run before the settings are read.
 */
#include "sessions/session_item.h"

#include <fmt/format.h>

#include "base/colour_names.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>

#include "base/file_system.h"
#include "base/logger.h"
#include "base/settings_store.h"
#include "base/utils.h"
#include "base/window_thread.h"

namespace qmx {

namespace {

constexpr int32_t kMaxIntervalMs = 86'400'000;  // one day

// 5 x 7 glyphs of 'A'..'Z', one byte per row (bit 4 is the left column).
constexpr uint8_t kFont[26][7] = {
    {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}, {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E},
    {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E}, {0x1E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x1E},
    {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}, {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10},
    {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F}, {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11},
    {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}, {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0C},
    {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11}, {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F},
    {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}, {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11},
    {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}, {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10},
    {0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D}, {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11},
    {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}, {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04},
    {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}, {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04},
    {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A}, {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11},
    {0x11, 0x11, 0x11, 0x0A, 0x04, 0x04, 0x04}, {0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F},
};
// Any other character: an open box.
constexpr uint8_t kBox[7] = {0x1F, 0x11, 0x11, 0x11, 0x11, 0x11, 0x1F};

}  // namespace

// Index 0 gives 'A' and 25 gives 'Z'. Index 26 gives '[', which DrawIconLetter draws as the box.
char SourceLetter(int32_t index) { return static_cast<char>(static_cast<uint8_t>('A' + index)); }

// Fills the icon with the source's colour and draws the letter centred over it in a contrasting
// one. Each glyph dot becomes a 2 x 2 square, so the letter takes 10 x 14 pixels.
void DrawIconLetter(TSessionIcon& icon, int32_t color, char letter) {
  icon.Pixels.fill(color);
  const int32_t font = ContrastFontColor(color);
  const uint8_t* glyph = (letter >= 'A' && letter <= 'Z') ? kFont[letter - 'A'] : kBox;
  constexpr int32_t kScale = 2;
  constexpr int32_t w = 5 * kScale;
  constexpr int32_t h = 7 * kScale;
  const int32_t x0 = std::max(0, (kSessionIconSize - w) / 2);
  const int32_t y0 = std::max(0, (kSessionIconSize - h) / 2);
  for (int32_t row = 0; row < 7; ++row)
    for (int32_t col = 0; col < 5; ++col) {
      // Column 0 tests bit 4 and column 4 tests bit 0. The top row of 'A', 0x0E, thus sets columns
      // 1 to 3.
      if (!(glyph[row] & (0x10 >> col))) continue;
      for (int32_t dy = 0; dy < kScale; ++dy)
        for (int32_t dx = 0; dx < kScale; ++dx) {
          const int32_t x = x0 + col * kScale + dx;
          const int32_t y = y0 + row * kScale + dy;
          // Pixels lie row by row: (x, y) is at y * kSessionIconSize + x.
          icon.Pixels[static_cast<size_t>(y * kSessionIconSize + x)] = font;
        }
    }
}

TSessionItem::TSessionItem(std::string_view name) : Name(name) {}

// Does not call BaseDestroy; the device has to be closed by that call before the object goes.
TSessionItem::~TSessionItem() = default;

// Waits on the debug worker until the log writer has passed the present mark, then asks whether
// the file could be made. A failure turns the debug log off.
void TSessionItem::CheckDebugFileLater() {
  // The file's open is handed over already: the check waits for it alone.
  const uint64_t mark = LogQueuedMark();
  // Taken now and not inside the job: a SwitchDebug made before the job runs clears the flag, and
  // the failure would then be told as the wrong kind.
  const bool atRead = TakeDebugCheckAtRead();
  debugChecks_->Post("debug file check", [this, mark, atRead] {
    // The writer makes the file; long enough for a slow disk, and a hanging
    // one is told by the loggers themselves. In steps, so that the session's
    // end (on the window thread) does not wait for a hanging disk.
    constexpr int kSteps = 50;
    // 50 steps of 100 ms give the writer about 5 seconds in all.
    constexpr int64_t kStepMs = 100;
    bool flushed = false;
    for (int step = 0; step < kSteps && !flushed; ++step) {
      if (debugChecksStopping_) return;
      flushed = LogWaitMark(mark, kStepMs);
    }
    // A timeout proves no failure, so it is only logged and the debug switch stays as it is.
    if (!flushed) {
      Log(Name + ".CheckDebugFile: the debug folder did not answer");
      return;
    }
    const std::string failure = DebugFileFailure();
    if (failure.empty() || !DebugLogOn) return;  // made, or off already
    Log(Name + ".CheckDebugFile failed: " + failure);
    DebugFileFailed(failure, atRead);
  });
}

// Tells apart the running switch and the stored one. After a settings read only DebugLogOn goes
// off: DebugLogStored is what WriteSettingsKeys writes, so the user's setting survives a folder
// that is missing just this time. After a switch by the user both go off, and the changed key
// needs a new publication.
void TSessionItem::DebugFileFailed(const std::string& failure, bool atSettingsRead) {
  DebugLogOn = false;
  if (!atSettingsRead) {
    DebugLogStored = false;
    MarkSamplerFactsStale();
  }
  AddError(atSettingsRead ? kMsgSettingsError : kMsgSessionDebugFailed, 0, kSessionDebugFailedText + failure);
}

// Empty when the last folder asked for was accepted. The text is copied under the lock because the
// debug worker may be writing it.
std::string TSessionItem::DebugFolderRefusal() const {
  std::lock_guard lock(openTextLock_);
  return debugFolderRefusal_;
}

// Testing a folder can block on the disk, so on the window thread the work is posted to the debug
// worker; on another thread it runs before the call returns. The path is captured by value because
// the job outlives the caller's string.
void TSessionItem::PostDebugPath(const std::string& path) {
  auto apply = [this, path] {
    const std::string error = SetDebugPath(path);
    {
      std::lock_guard lock(openTextLock_);
      debugFolderRefusal_ = error;
    }
    // With the debug log off a refused folder is only remembered for DebugFolderRefusal; no error
    // message is raised.
    if (error.empty() || !DebugLogOn) return;
    // The file cannot go where it was asked to: closed, not kept elsewhere.
    Debug(false);
    DebugFileFailed(error, TakeDebugCheckAtRead());
  };
  if (!OnWindowThread()) {
    apply();
    return;
  }
  debugChecks_->Post("debug folder", std::move(apply));
}

// A switch by the user, not by a settings read: the read's mark is cleared, so that a later
// failure also turns off the stored switch.
void TSessionItem::SwitchDebug(bool on) {
  debugCheckAtRead_ = false;
  DebugLogStored = on;
  MarkSamplerFactsStale();  // the stored switch is a settings key
  if (!OnWindowThread()) {
    const std::string error = Debug(on);
    if (!error.empty() && on) DebugFileFailed(error, false);
    return;
  }
  // Set before the job runs, so that the window sees the new state at once and a job posted
  // earlier can tell that it was overtaken.
  DebugLogOn = on;
  // On followed quickly by off: the first job finds DebugLogOn false and does nothing, the second
  // calls Debug(false). A job for off is not skipped.
  debugChecks_->Post("debug switch", [this, on] {
    // Turned off meanwhile (by a later switch, or a folder refused and told).
    if (on && !DebugLogOn) return;
    const std::string error = Debug(on);
    if (!error.empty() && on) DebugFileFailed(error, false);
  });
}

void TSessionItem::Log(std::string_view text) const { LogLine(LogId, text); }

// Gives a primary session its defaults. Name comes before the first log line, which begins with
// it. Index 0 and channel 3 give the names Channel_A3 and VChannel_A3.
void TSessionItem::BaseCreate(int32_t logId, int32_t index) {
  LogId = logId;
  Index = index;
  Color = 0xFFFF00;
  if (Name.empty()) Name = fmt::format("TSessionItem[{}/{}]", Index, BoolText(IsCopy));
  Log(Name + ".BaseCreate");
  Datamanager = CreateDatamanager();
  InitChannelData(Channels, cdkReal);
  InitChannelData(VirtualChannels, cdkVirtual);
  const char letter = SourceLetter(Index);
  for (int32_t n = 1; n <= kChannelDataChannels; ++n) {
    SetChannelDataName(Channels, n, fmt::format("Channel_{}{}", letter, n));
    SetChannelDataName(VirtualChannels, n, fmt::format("VChannel_{}{}", letter, n));
  }
  ConnectionType = -1;
  IntervalMs = 1000;
  IntervalIndexMin = 0;
  IntervalIndexMax = 13;
  Icon = std::make_shared<TSessionIcon>();
  // 0xFFFFFFFF means that no serial number is known yet; FillSamplerFacts publishes it as -1.
  SerialNumber = 0xFFFFFFFF;
  SerialNumberINI = 0xFFFFFFFF;
}

// Builds a second session over the same source. Data manager and icon are shared with the primary,
// while the channel records are copied, so a later rename in one session does not reach the other.
void TSessionItem::BaseCreateCopy(TSessionItem& primary) {
  LogLine(primary.LogId, fmt::format("{}.BaseCreateCopy aSession={}/{}", primary.Name, primary.Index,
                                     BoolText(primary.IsCopy)));
  IsCopy = true;
  Index = primary.Index;
  // An atomic cannot be assigned from another atomic, so the value is loaded first; the same holds
  // for the other load() calls below.
  LogId = primary.LogId.load();
  SessionType = primary.SessionType;
  Channels = primary.Channels;
  VirtualChannels = primary.VirtualChannels;
  VirtualDescription = primary.VirtualDescription;
  Datamanager = primary.Datamanager;
  DebugReport = primary.DebugReport.load();
  DebugLowLevel = primary.DebugLowLevel.load();
  Color = primary.Color;
  ConnectionType = primary.ConnectionType.load();
  OpenString = primary.OpenString;
  NoSource = OpenString == "none";
  FriendlyName = primary.FriendlyName;
  IntervalMs = primary.IntervalMs;
  IntervalIndexMin = primary.IntervalIndexMin;
  IntervalIndexMax = primary.IntervalIndexMax;
  SerialNumberINI = primary.SerialNumberINI;
  Icon = primary.Icon;
  // Replaces the constructor's name, so that log lines of the copy can be told from those of its
  // primary.
  Name = fmt::format("TSessionItem[{}/True]", Index);
  // As far as known: the primary hands its number over once it read it
  // (never the device on the window thread).
  SerialNumber = primary.SerialNumber.load();
  Log(fmt::format("{}.BaseCreateCopy SerialNumber={:08X}, INI={:08X}", Name, SerialNumber, SerialNumberINI));
}

// Closes the device of a primary, once. The flag is set before CloseDevice, so a second call does
// nothing even when the first one threw. Exceptions end in the log and the caller can go on with
// its teardown.
void TSessionItem::BaseDestroy() {
  if (destroyed_) return;
  destroyed_ = true;
  if (IsCopy) return;  // a copy frees nothing it shares
  try {
    CloseDevice(true);
  } catch (const std::exception& e) {
    LogException(LogId, Name + ".BaseDestroy", e);
  } catch (...) {
    LogCurrentException(LogId, Name + ".BaseDestroy");
  }
}

// The window owns the channel records: it writes them under the leaf lock
// and shows them at once; the session's lock is not needed.
void TSessionItem::SetVirtualChannelData(const TZT_ChannelData& data) {
  // Copied while the lock is held, so that the snapshot can be patched after the lock is released.
  TZT_ChannelData shown;
  {
    std::lock_guard lock(openTextLock_);
    for (int32_t n = 1; n <= kChannelDataChannels; ++n) {
      // Colours and names are taken over one by one; the session's own channel count is left
      // alone, as it follows the virtual factors.
      SetChannelDataColor(VirtualChannels, n, GetChannelDataColor(data, n));
      SetChannelDataName(VirtualChannels, n, GetChannelDataName(data, n));
    }
    shown = VirtualChannels;
  }
  // The settings keep the records only while there are virtual channels.
  const bool saved = GetVirtualChannelCount() > 0;
  ShowInSnapshot(
      [&](TSessionSnapshot& f) {
        f.VirtualChannelData = shown;
        f.ChannelNames[csVirtual] = ChannelNamesOf(shown);
        // In a counter that carries an HMV part the csHmvVirtual names are left untouched;
        // elsewhere they equal the virtual names.
        if (!f.IsCounter || !f.CarriesHmvPart) f.ChannelNames[csHmvVirtual] = f.ChannelNames[csVirtual];
      },
      [&](TAppSettings& s, const std::string& prefix) {
        if (saved) RewriteChannelData(shown, s, prefix + "V_");
      });
}

// Factors decide how many virtual channels there are, so the facts are published again.
// ReadSettings calls this for every row; its open read turns each of these publications into a
// stale mark, and a single one follows at the end.
void TSessionItem::SetVirtualFactors(int32_t channel, const TChannelFactors& factors) {
  if (Datamanager) Datamanager->SetVirtualFactors(channel, factors);
  PublishSamplerFacts();
}

void TSessionItem::SetScaleFactor(int32_t stringClass, int32_t factor) {
  if (Datamanager) Datamanager->BaseSetScaleFactor(stringClass, factor);
}

// Without a data manager the factor is 1, the same value ReadSettings uses for an unreadable one.
int32_t TSessionItem::GetScaleFactor(int32_t stringClass) const {
  return Datamanager ? Datamanager->BaseGetScaleFactor(stringClass) : 1;
}

int32_t TSessionItem::GetVirtualChannelCount() const {
  return Datamanager ? Datamanager->GetVirtualChannelCount() : 0;
}

// Logs once under the old id and once under the new one, so that both logs show where the
// session's lines went on. The data manager has an id of its own and must follow.
void TSessionItem::SetLogId(int32_t newId) {
  if (newId == LogId) return;
  Log(fmt::format("{}.BaseSetLogId change LogId to {}", Name, newId));
  LogId = newId;
  if (Datamanager) Datamanager->SetLogId(newId);
  Log(Name + ".BaseSetLogId LogId changed");
}

// A newly attached action takes over the present check state at once. nullptr detaches, and
// Checked is then kept for the next action.
void TSessionItem::SetAction(TSessionAction* action) {
  Action = action;
  if (Action) Action->SetChecked(Checked);
}

void TSessionItem::SetChecked(bool value) {
  Checked = value;
  if (Action) Action->SetChecked(value);
}

// Draws into the icon object itself, which a copy shares with its primary: both show the result.
void TSessionItem::DrawSessionIcon() {
  if (Icon) DrawIconLetter(*Icon, Color, SourceLetter(Index));
}

// Returns an empty text on success and the reason on refusal. DebugPath changes only after the
// folder proved writable, so a refused one leaves the old path in force.
std::string TSessionItem::SetDebugPath(const std::string& path) {
  {
    std::lock_guard lock(openTextLock_);
    if (path == DebugPath) return {};
  }
  std::string p = path;
  // One trailing separator is taken off and '/' is added: "logs", "logs/" and "logs\" all become
  // "logs/".
  if (!p.empty() && (p.back() == '/' || p.back() == '\\')) p.pop_back();
  p.push_back('/');
  std::string error;
  // Tested with no lock held, because a slow disk would otherwise stall everyone who needs
  // openTextLock_.
  if (!FolderWritable(p, error)) {
    LogError(LogId, Name + ".BaseSetDebugPath: path invalid " + p + ": " + error);
    return "Invalid path(" + p + "): " + error;
  }
  {
    std::lock_guard lock(openTextLock_);
    DebugPath = p;
  }
  Log(Name + ".BaseSetDebugPath: " + p);
  // A running debug log is switched on again now that DebugPath names the new folder.
  if (DebugLogOn) Debug(true);
  return {};
}

void TSessionItem::SetOpenParams(const std::string& openString, int32_t connectionType, int32_t color,
                                 const std::string& friendlyName) {
  {
    // The report thread copies the texts when it publishes the facts.
    std::lock_guard lock(openTextLock_);
    // All four change under one lock, so that a publication cannot pair a new open string with an
    // old name or colour.
    OpenString = openString;
    FriendlyName = friendlyName;
    ConnectionType = connectionType;
    Color = color;
  }
  NoSource = openString == "none";
  DrawSessionIcon();
  Log(fmt::format("{}.BaseSetOpenParams: OpenString={}, ConnectionType={}, Color={:08X}, FriendlyName={}", Name,
                  OpenString, ConnectionType, static_cast<uint32_t>(Color), FriendlyName));
  // The fields are set before the snapshot is patched: a full publication in between already
  // carries the new values.
  ShowInSnapshot(
      [&](TSessionSnapshot& f) {
        f.OpenString = openString;
        f.FriendlyName = friendlyName;
        f.SessionColor = color;
      },
      [&](TAppSettings& s, const std::string& prefix) {
        s.SetString(prefix + "OpenString", openString);
        s.SetInteger(prefix + "ConnectionType", connectionType);
        s.SetInteger(prefix + "Color", color);
        s.SetString(prefix + "FriendlyName", friendlyName);
      });
  MarkSamplerFactsStale();  // keys that follow the open string come with the next publication
}

// The open string stays, so no key that depends on it changes and patching the snapshot is enough;
// no stale mark is needed as in SetOpenParams.
void TSessionItem::SetNameAndColor(const std::string& friendlyName, int32_t color) {
  {
    std::lock_guard lock(openTextLock_);
    FriendlyName = friendlyName;
    Color = color;
  }
  ShowInSnapshot(
      [&](TSessionSnapshot& f) {
        f.FriendlyName = friendlyName;
        f.SessionColor = color;
      },
      [&](TAppSettings& s, const std::string& prefix) {
        s.SetInteger(prefix + "Color", color);
        s.SetString(prefix + "FriendlyName", friendlyName);
      });
}

std::string TSessionItem::ToString() const {
  // Any thread: the window writes the texts under the leaf lock.
  std::lock_guard lock(openTextLock_);
  std::string s = Name + ", " + OpenString;
  if (!FriendlyName.empty()) s += ", " + FriendlyName;
  return s;
}

// Published at once, since other threads know the session's place only through the snapshot and
// factIndex_.
void TSessionItem::BaseUpdateIndex(int32_t newIndex) {
  Log(fmt::format("{}.BaseUpdateIndex newIndex={}", Name, newIndex));
  Index = newIndex;
  PublishSamplerFacts();
}

// ---- Facts for other threads ---------------------------------------------------------

namespace {
// The prefix of the published settings copy: no real key begins with it.
constexpr std::string_view kPublishedPrefix = "@";
}  // namespace

// The same object as Snapshot gives, seen through its smaller base type.
std::shared_ptr<const TSamplerSourceFacts> TSessionItem::SamplerFacts() const {
  std::lock_guard lock(factsLock_);
  return facts_;
}

// Only the pointer is copied under the lock. A published snapshot is replaced and not changed, so
// the caller can read it without a lock and keep it as long as it likes. The publishing methods
// dereference facts_ unchecked, so it must not be null.
std::shared_ptr<const TSessionSnapshot> TSessionItem::Snapshot() const {
  std::lock_guard lock(factsLock_);
  return facts_;
}

// Reads may nest; only the end of the outermost one publishes. Exceptions are caught because one
// leaving a destructor would end the program.
TSessionItem::TSettingsRead::~TSettingsRead() {
  if (--session_.settingsReads_ > 0) return;
  try {
    session_.PublishSamplerFacts();
  } catch (const std::exception& e) {
    LogException(session_.LogId, session_.Name + ".ReadSettings publish", e);
  } catch (...) {
    LogCurrentException(session_.LogId, session_.Name + ".ReadSettings publish");
  }
}

// Builds a complete snapshot from the session's fields and swaps it in. During a settings read it
// only leaves a mark, so that no half-read state is seen.
void TSessionItem::PublishSamplerFacts() {
  if (settingsReads_.load() > 0) {
    factsStale_ = true;  // published when the read ends
    return;
  }
  auto f = std::make_shared<TSessionSnapshot>();
  // Cleared before the fields are read: a change marked stale during the fill sets it again and is
  // published later. Cleared afterwards, that mark would be lost.
  factsStale_ = false;
  FillSamplerFacts(*f);
  // Skipped when FillSamplerFacts has filled the settings lines itself.
  if (!f->SettingsFilled) FillSettingsLines(*f);
  // What the window set and the session has yet to apply.
  for (const TSnapshotShow& show : WindowShows()) show(*f);
  std::lock_guard lock(factsLock_);
  // Two threads may publish at once: the copy taken last wins. A copy taken
  // before the window showed a change is published again on the next report.
  if (f->Sequence < facts_->Sequence) {
    // Example: this call drew number 7, then ShowInSnapshot drew 8 and stored its copy first. 7 is
    // dropped, as it may lack the shown change, and the mark asks for a new publication.
    factsStale_ = true;
    return;
  }
  // Single facts are also kept in atomics. They are stored under the lock and after the sequence
  // check, so that an older publication cannot overwrite newer values.
  factIndex_.store(f->Index, std::memory_order_release);
  factIsCopy_.store(f->IsCopy, std::memory_order_release);
  factSessionType_.store(f->SessionType, std::memory_order_release);
  factIntervalMs_.store(f->IntervalMs, std::memory_order_release);
  factCarriesHmv_.store(f->CarriesHmvPart, std::memory_order_release);
  factSerialNumber_.store(f->SerialNumber, std::memory_order_release);
  facts_ = std::move(f);
}

// Changes a few values in a copy of the current snapshot instead of rebuilding it from the
// session's fields. show patches the facts; keys, when given, rewrites the matching settings
// lines.
void TSessionItem::ShowInSnapshot(const TSnapshotShow& show, const TSnapshotKeys& keys) {
  if (settingsReads_.load() > 0) {
    factsStale_ = true;  // the read's end publishes everything
    return;
  }
  // Made before the leaf facts lock; under it the keys only touch this copy.
  TAppSettings copy;
  if (keys) copy.SetFormatSettings(SettingsFormat());
  std::lock_guard lock(factsLock_);
  // The copy leaves the old snapshot intact for readers that still hold it.
  auto f = std::make_shared<TSessionSnapshot>(*facts_);
  // Drawn under factsLock_, so the number is higher than that of a publication already filling its
  // copy; that one will be refused.
  f->Sequence = factsSequence_.fetch_add(1, std::memory_order_acq_rel) + 1;
  if (show) show(*f);
  // Before the first full publication there are no lines to patch; it will write them all.
  if (keys && f->SettingsFilled) RewriteSettingsLines(*f, copy, keys);
  facts_ = std::move(f);
}

TFormatSettings TSessionItem::SettingsFormat() const {
  std::lock_guard lock(settingsFormatLock_);
  return settingsFormat_;
}

// Lets the ordinary settings writers edit the published lines. The lines go into a scratch store
// under the prefix "@", keys changes them there, and they come back without it: "Color=255"
// becomes "@Color=255" and then "Color=255" again.
void TSessionItem::RewriteSettingsLines(TSessionSnapshot& f, TAppSettings& copy, const TSnapshotKeys& keys) {
  const std::string prefix(kPublishedPrefix);
  for (const std::string& line : f.SettingsLines) copy.Add(prefix + line);
  // Taken after the lines are loaded, so that only a version raised by keys counts below.
  const int32_t version = copy.IniVersion();
  keys(copy, prefix);
  f.SettingsLines.clear();
  for (const std::string& line : copy.Lines())
    if (line.starts_with(prefix)) f.SettingsLines.push_back(line.substr(prefix.size()));
  // The larger version stays: lines written earlier may still need it.
  if (copy.IniVersion() > version) f.SettingsIniVersion = std::max(f.SettingsIniVersion, copy.IniVersion());
}

// Returns copies, so that the functions run after the lock is released. They keep the order of
// posting, and the later of two changes to one value wins.
std::vector<TSessionItem::TSnapshotShow> TSessionItem::WindowShows() const {
  std::vector<TSnapshotShow> shows;
  std::lock_guard lock(windowChangesLock_);
  for (const TWindowChange& c : windowChanges_)
    if (c.Show) shows.push_back(c.Show);
  return shows;
}

// Shows a change in the snapshot at once and leaves applying it to ApplyWindowChanges. False means
// that it could not be scheduled and was taken out of the queue.
bool TSessionItem::PostWindowChange(std::string what, TSnapshotShow show, std::function<void()> apply) {
  uint64_t id = 0;
  {
    std::lock_guard lock(windowChangesLock_);
    id = ++nextWindowChange_;
    // Queued before it is shown: a full publication from here on includes the show and cannot
    // bring the old value back.
    windowChanges_.push_back(TWindowChange{id, what, show, std::move(apply), false});
  }
  if (show) ShowInSnapshot(show);
  if (ScheduleWindowChanges()) return true;
  {
    std::lock_guard lock(windowChangesLock_);
    // A change already taken stays in the list, because the ApplyWindowChanges call that took it
    // removes it.
    std::erase_if(windowChanges_, [&](const TWindowChange& c) { return c.Id == id && !c.Taken; });
  }
  LogError(LogId, Name + ".PostWindowChange dropped: " + what);
  return false;
}

// Changes being applied count too, until their values are published.
size_t TSessionItem::WindowChangesPending() const {
  std::lock_guard lock(windowChangesLock_);
  return windowChanges_.size();
}

// Applies the waiting changes in their order, with no lock held while they run. The entries stay
// in the list meanwhile, so that publications made during the work go on showing the new values.
void TSessionItem::ApplyWindowChanges() {
  std::vector<TWindowChange> todo;
  {
    std::lock_guard lock(windowChangesLock_);
    for (TWindowChange& c : windowChanges_) {
      if (c.Taken) continue;
      // Keeps a second call from applying the same change again.
      c.Taken = true;
      todo.push_back(TWindowChange{c.Id, c.What, {}, c.Apply, true});
    }
  }
  if (todo.empty()) return;
  // A change that fails with a standard exception is logged, and the ones after it are still
  // applied.
  for (const TWindowChange& c : todo) {
    try {
      Log(Name + ".ApplyWindowChange " + c.What);
      if (c.Apply) c.Apply();
    } catch (const std::exception& e) {
      LogException(LogId, Name + ".ApplyWindowChange " + c.What + " failed", e);
    }
  }
  // The applied values are published before their shows go, so that no
  // later publication shows an old value.
  PublishSamplerFacts();
  {
    std::lock_guard lock(windowChangesLock_);
    // Removed by id and not by clearing the list, since new changes may have been posted in the
    // meantime.
    std::erase_if(windowChanges_, [&](const TWindowChange& c) {
      return std::any_of(todo.begin(), todo.end(), [&](const TWindowChange& t) { return t.Id == c.Id; });
    });
  }
  // The publication above may have lost to a newer snapshot and left the stale mark; with the
  // shows gone, this one picks up the applied values.
  PublishStaleSamplerFacts();
}

// False when nothing was stale. During a settings read the mark is merely set again, and the end
// of the read publishes.
bool TSessionItem::PublishStaleSamplerFacts() {
  if (!factsStale_.load()) return false;
  PublishSamplerFacts();
  return true;
}

// The base session has the same count for each channel set, so the argument is not used.
int32_t TSessionItem::SamplerChannelCount(TSourceChannelSet) const {
  return Datamanager ? Datamanager->GetChannelCount() : 0;
}

// NaN means that there is no report time. It compares unequal even to itself, so callers have to
// test with std::isnan.
double TSessionItem::ReportDateTime() const { return std::numeric_limits<double>::quiet_NaN(); }

void TSessionItem::FillSamplerFacts(TSessionSnapshot& f) {
  // Taken under the derived session's lock (a counter's StateLock), so the
  // numbers follow the order in which the state was read.
  f.Sequence = factsSequence_.fetch_add(1, std::memory_order_acq_rel) + 1;
  f.Connected = Connected.load();
  f.Index = Index;
  f.IsCopy = IsCopy;
  f.SessionType = SessionType;
  f.IntervalMs = GetInterval();
  // The signed field has room for 31 bits, with -1 for unknown: 0x80000001 is shown as 1.
  // DeviceSerialNumber keeps the whole value.
  f.SerialNumber = SerialNumber == 0xFFFFFFFFu ? -1 : static_cast<int32_t>(SerialNumber & 0x7FFFFFFFu);
  f.DeviceSerialNumber = SerialNumber.load();
  f.CarriesHmvPart = IsCopy;
  {
    // Texts, colour and channel records are copied under one lock, so they belong to the same
    // moment.
    std::lock_guard lock(openTextLock_);
    f.FriendlyName = FriendlyName;
    f.OpenString = OpenString;
    f.SessionColor = Color;
    f.ChannelData = Channels;
    f.VirtualChannelData = VirtualChannels;
  }
  // The record's count serves only while there is no data manager; otherwise the data manager's
  // count replaces it.
  int32_t real = Channels.Count;
  if (Datamanager) {
    const TZTHeader h = Datamanager->GetHeader();
    f.ModeName = h.GetModeName();
    f.IntervalName = h.GetIntervalName();
    f.ScramblerName = h.GetScramblerName();
    real = Datamanager->GetChannelCount();
  }
  // The base session reports the HMV sets with the same counts and names as the plain ones.
  f.ChannelCounts[csReal] = f.ChannelCounts[csHmv] = real;
  f.ChannelCounts[csVirtual] = f.ChannelCounts[csHmvVirtual] = GetVirtualChannelCount();
  f.ChannelNames[csReal] = ChannelNamesOf(f.ChannelData);
  f.ChannelNames[csHmv] = f.ChannelNames[csReal];
  f.ChannelNames[csVirtual] = ChannelNamesOf(f.VirtualChannelData);
  f.ChannelNames[csHmvVirtual] = f.ChannelNames[csVirtual];
}

// Takes the number the primary hands over; on a primary the call does nothing.
void TSessionItem::BaseSetSerialNumber(uint32_t value) {
  if (!IsCopy) return;
  Log(fmt::format("{}.BaseSetSerialNumber={:08X}", Name, value));
  SerialNumber = value;
  MarkSamplerFactsStale();
}

namespace {

// Bytes of the first n characters of a UTF-8 text (all of it when shorter).
size_t Utf8PrefixBytes(std::string_view text, size_t n) {
  // Counts characters by their first bytes and returns the offset at which character n + 1 begins,
  // so a cut there splits no character. For "aé b" and n = 2 that is 3: one byte for 'a', two for
  // 'é'.
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // a continuation byte
    if (chars++ == n) return i;
  }
  return text.size();
}

// True when text is UTF-8 (no check of overlong forms).
bool IsUtf8(std::string_view text) {
  // The first byte of a character tells how many continuation bytes must follow. C3 A9 passes; a
  // lone E9 asks for two more bytes and fails at the end of the text.
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t more = 0;
    if (c >= 0x80) {
      if ((c & 0xE0) == 0xC0) more = 1;
      else if ((c & 0xF0) == 0xE0) more = 2;
      else if ((c & 0xF8) == 0xF0) more = 3;
      else return false;
    }
    for (size_t k = 1; k <= more; ++k)
      if (i + k >= text.size() || (static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    i += more + 1;
  }
  return true;
}

// A source's colour; another text is told and read as def.
int32_t ReadColour(TAppSettings& s, const std::string& key, int32_t def) {
  // The default goes in as text, so that a missing key parses like a good value and is not
  // reported.
  const std::string text = s.GetString(key, fmt::format("{}", def));
  int32_t colour = 0;
  if (TryStrToInt(TrimText(text), colour) && colour >= 0 && colour <= 0xFFFFFF) return colour;
  // Kept while the colour is written back as read.
  s.ReportBadValue(key, text, "is not a colour (0..16777215), read as " + ColourText(def), fmt::format("{}", def));
  return def;
}

}  // namespace

void TSessionItem::ReadSettings(TAppSettings& s, const std::string& prefix) {
  // While this object lives, publications are only marked. Its destructor publishes the result,
  // also when the read is left by an exception.
  const TSettingsRead reading{*this};
  {
    // Read before the leaf lock: the store's read takes the store's lock.
    const TFormatSettings format = s.FormatSettings();
    std::lock_guard lock(settingsFormatLock_);
    settingsFormat_ = format;
  }
  Log(Name + ".BaseReadSettings");
  const bool debugOn = s.GetBool(prefix + "Debug_Log", false);
  // The stored switch keeps what the settings say even if the debug log cannot be started, so the
  // next save does not change the user's choice.
  DebugLogStored = debugOn;
  DebugLogOn = debugOn;
  debugCheckAtRead_ = debugOn;
  if (OnWindowThread()) {
    // After the debug folder, on the debug worker: the window does not wait.
    debugChecks_->Post("debug switch", [this, debugOn] {
      // Already off: the folder was refused and told, or the user switched.
      if (debugOn && !DebugLogOn) return;
      const std::string error = Debug(debugOn);
      if (!error.empty() && debugOn) DebugFileFailed(error, TakeDebugCheckAtRead());
    });
  } else {
    // Off the window thread the switch is made directly. Its error is kept in DebugError, and only
    // the running switch goes off.
    DebugError = Debug(debugOn);
    if (!DebugError.empty()) DebugLogOn = false;
  }
  DebugLowLevel = s.GetBool(prefix + "Debug_LowLevel", true);
  DebugReport = s.GetBool(prefix + "Debug_Report", true);
  DebugFlags(DebugReport, DebugLowLevel);
  {
    // The values are read and reported into locals first; openTextLock_ is then held for the
    // assignments alone and not across calls into the store.
    std::string openString = s.GetString(prefix + "OpenString", "");
    // Used as it stands (the file keeps it); the user learns why it may not open.
    if (!IsUtf8(openString))
      s.ReportBadValue(prefix + "OpenString", openString, "is not UTF-8 text, used as it stands");
    const int32_t connectionType = s.GetIntegerInRange(prefix + "ConnectionType", -1);
    const int32_t color = ReadColour(s, prefix + "Color", 0xFFFF00);
    std::string friendlyName = s.GetString(prefix + "FriendlyName", "");
    // A longer name is shown cut; the file keeps it while it is not renamed.
    if (const size_t cut = Utf8PrefixBytes(friendlyName, kMaxFriendlyNameLength); cut < friendlyName.size()) {
      // The full text is kept for the report, which names both what is stored and what is shown.
      std::string stored = std::move(friendlyName);
      friendlyName = stored.substr(0, cut);
      s.ReportBadValue(prefix + "FriendlyName", stored,
                       fmt::format("is longer than {0} characters, shown as its first {0}", kMaxFriendlyNameLength),
                       friendlyName);
    }
    // The workers that open and close the device copy the texts under the leaf lock.
    std::lock_guard lock(openTextLock_);
    OpenString = std::move(openString);
    ConnectionType = connectionType;
    Color = color;
    FriendlyName = std::move(friendlyName);
  }
  NoSource = OpenString == "none";
  Log(fmt::format("{}.BaseOpenString={}, ConnectionType={}, Color={:06X}, FriendlyName={}", Name, OpenString,
                  ConnectionType, static_cast<uint32_t>(Color), FriendlyName));
  // Other threads read name and colour from the snapshot (message colours, mails).
  ShowInSnapshot([name = FriendlyName, open = OpenString, color = Color](TSessionSnapshot& f) {
    f.OpenString = open;
    f.FriendlyName = name;
    f.SessionColor = color;
  });
  DrawSessionIcon();
  // A broken colour list keeps what was read before it; the rest of the
  // settings are still read.
  for (auto [data, sub] : {std::pair{&Channels, prefix}, std::pair{&VirtualChannels, prefix + "V_"}}) {
    // Caught separately for each record, so that an error in the real channels does not keep the
    // virtual ones from being read.
    try {
      ReadChannelData(*data, s, sub);
    } catch (const std::exception& e) {
      LogException(LogId, Name + ".BaseReadSettings channels " + sub, e);
      // The first error is kept; a debug failure or an earlier list is not overwritten.
      if (DebugError.empty()) DebugError = "Error in settings " + sub + ": " + e.what();
    }
  }
  VirtualDescription = s.GetString(prefix + "V_Description", "");
  const TFormatSettings fs = s.FormatSettings();
  // Every row is set, also those without a key: they read as all zeros and clear factors left from
  // before.
  for (int32_t n = 1; n <= kStoreChannels; ++n) SetVirtualFactors(n, ReadFactorRow(s, fmt::format("{}V_{}_Factors", prefix, n)));
  // Comes after the loop, because the data manager knows the count only once the factors are set.
  VirtualChannels.Count = GetVirtualChannelCount();
  Log(fmt::format("{}.BaseReadSettings VirtualChannelCount={}", Name, VirtualChannels.Count));
  const std::string scaleText = s.GetString(prefix + "HorizontalScale", "");
  const std::vector<std::string> scale = SplitString(scaleText, ";");
  bool scaleBad = false;
  for (int32_t cls = 1; cls <= 2; ++cls) {
    int32_t v = 1;
    // "2;5" gives 2 for class 1 and 5 for class 2. With "2" alone class 2 becomes 1 and the text
    // is reported; an empty text gives 1 for both without a report.
    if (static_cast<size_t>(cls) > scale.size() || !TryStrToInt(TrimText(scale[static_cast<size_t>(cls - 1)]), v)) {
      v = 1;
      scaleBad = true;
    }
    SetScaleFactor(cls, v);
  }
  if (scaleBad && !scaleText.empty()) {
    const std::string used = fmt::format("{};{}", GetScaleFactor(1), GetScaleFactor(2));
    s.ReportBadValue(prefix + "HorizontalScale", scaleText, "is not two whole numbers, read as " + used, used);
  }
  IntervalMs = s.GetIntegerInRange(prefix + "Interval", 1000, 0, kMaxIntervalMs);
  // 0 passes the range check but is no usable interval, so it becomes one second.
  if (IntervalMs == 0) IntervalMs = 1000;
}

// Reads one row of factors parted by ';'. An empty field means 0 and is no error, and fields
// beyond the array are ignored. "1;;x;2" gives 1, 0, 0, 2 and is reported because of the x.
TChannelFactors TSessionItem::ReadFactorRow(TAppSettings& s, const std::string& key) {
  const TFormatSettings fs = s.FormatSettings();
  const std::string text = s.GetString(key, "");
  const std::vector<std::string> parts = SplitString(text, ";");
  TChannelFactors f{};
  bool bad = false;
  for (size_t j = 0; j < f.size() && j < parts.size(); ++j) {
    const std::string part(TrimText(parts[j]));
    double v = 0;
    if (part.empty()) continue;
    // isfinite also refuses infinity and NaN, should the text parse to one.
    if (TryStrToFloat(part, v, fs) && std::isfinite(v)) {
      f[j] = v;
    } else {
      bad = true;
    }
  }
  if (!bad) return f;
  // What the writer makes of the row: no line when every factor is 0.
  std::string used;
  if (std::any_of(f.begin(), f.end(), [](double v) { return v != 0.0; })) {
    // Same form as in WriteSettingsKeys, with a ';' after every factor, so that the report shows
    // the line a save would write.
    for (double v : f) used += FloatToStr(v, fs) + ";";
  }
  s.ReportBadValue(key, text, "has a factor that is not a number, read as 0",
                   used.empty() ? std::string(TAppSettings::kUsedAbsent) : used);
  return f;
}

void TSessionItem::SaveSettings(TAppSettings& s, const std::string& prefix) {
  Log(Name + ".BaseSaveSettings");
  WriteSettingsKeys(s, prefix);
}

// Serves real saves as well as FillSettingsLines, so the published lines hold the same keys as a
// save. A key added here reaches both.
void TSessionItem::WriteSettingsKeys(TAppSettings& s, const std::string& prefix) {
  {
    const TFormatSettings format = s.FormatSettings();
    std::lock_guard lock(settingsFormatLock_);
    settingsFormat_ = format;
  }
  std::string openString, friendlyName;
  int32_t connectionType = -1, color = 0;
  TZT_ChannelData channels, virtualChannels;  // the window's records, copied under their lock
  {
    // The fields are copied first and written to the store after the lock is released.
    std::lock_guard lock(openTextLock_);
    openString = OpenString;
    friendlyName = FriendlyName;
    connectionType = ConnectionType;
    color = Color;
    channels = Channels;
    virtualChannels = VirtualChannels;
  }
  s.SetInteger(prefix + "SessionType", SessionType);
  s.SetBool(prefix + "Debug_Log", DebugLogStored);
  s.SetBool(prefix + "Debug_Report", DebugReport);
  s.SetBool(prefix + "Debug_LowLevel", DebugLowLevel);
  s.SetString(prefix + "OpenString", openString);
  s.SetInteger(prefix + "ConnectionType", connectionType);
  s.SetInteger(prefix + "Color", color);
  s.SetString(prefix + "FriendlyName", friendlyName);
  WriteChannelData(channels, s, prefix);
  s.SetString(prefix + "V_Description", VirtualDescription);
  const int32_t n = GetVirtualChannelCount();
  if (n <= 0) {
    // Without virtual channels all "V_" keys go, including the description written just above.
    s.DeleteKeysWithPrefix(prefix + "V_");
  } else {
    // Every row with a factor is written under its own number, so that rows
    // that are not consecutive from 1 survive a save.
    WriteChannelData(virtualChannels, s, prefix + "V_");
    const TFormatSettings fs = s.FormatSettings();
    for (int32_t i = 1; i <= kStoreChannels; ++i) {
      // Datamanager cannot be null in this branch: without one the count is 0.
      const TChannelFactors f = Datamanager->GetVirtualFactors(i);
      bool used = false;
      for (double x : f)
        if (x != 0.0) used = true;
      const std::string key = fmt::format("{}V_{}_Factors", prefix, i);
      // The line of a row that is now all zeros must be removed, or the next read would bring its
      // old factors back.
      if (!used) {
        const int32_t line = s.IndexOfName(key);
        if (line >= 0) s.Delete(line);
        continue;
      }
      std::string text;
      for (double x : f) text += FloatToStr(x, fs) + ";";
      s.SetString(key, text);
    }
  }
  s.SetString(prefix + "HorizontalScale", fmt::format("{};{}", GetScaleFactor(1), GetScaleFactor(2)));
  s.SetInteger(prefix + "Interval", SettingsIntervalMs());
}

std::string TSessionItem::OpenStringCopy() const {
  std::lock_guard lock(openTextLock_);
  return OpenString;
}

// Runs the ordinary writer against an empty store and keeps the lines it makes. Lines and version
// are reset first, so nothing of an earlier state remains. SettingsFilled then allows
// ShowInSnapshot to patch single keys.
void TSessionItem::FillSettingsLines(TSessionSnapshot& f) {
  TAppSettings copy;
  copy.SetFormatSettings(SettingsFormat());
  f.SettingsLines.clear();
  f.SettingsIniVersion = 0;
  RewriteSettingsLines(f, copy, [this](TAppSettings& s, const std::string& prefix) { WriteSettingsKeys(s, prefix); });
  f.SettingsFilled = true;
}

// Saves from the last published snapshot and not from the session's fields, so it need not wait
// for a thread that is working on the session.
void TSessionItem::SavePublishedSettings(TAppSettings& s, const std::string& prefix) {
  const std::shared_ptr<const TSessionSnapshot> f = Snapshot();
  if (f->SettingsIniVersion > 0) s.RequireIniVersion(f->SettingsIniVersion);
  for (const std::string& line : f->SettingsLines) {
    // Split at the first '=', so a value may itself contain one: "OpenString=a=b" gives the key
    // OpenString and the value "a=b".
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    s.SetString(prefix + line.substr(0, eq), std::string_view(line).substr(eq + 1));
  }
  {
    // A store in another number format: the next publication follows it.
    const TFormatSettings format = s.FormatSettings();
    std::lock_guard lock(settingsFormatLock_);
    // With an unchanged format the published lines are still right, and no new publication is
    // asked for.
    if (settingsFormat_ == format) return;
    settingsFormat_ = format;
  }
  MarkSamplerFactsStale();
}

}  // namespace qmx
