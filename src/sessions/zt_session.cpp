// Counter session: construction, copy session, device lifecycle, accessors.
#include "sessions/zt_session.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "base/logger.h"
#include "base/program_end.h"
#include "base/qmx_settings.h"
#include "base/utils.h"
#include "sessions/store_format.h"
#include "sources/source_api.h"

namespace qmx {

namespace {

// Guards every primary <-> copy link. A leaf lock: held only to follow the
// link and touch a few fields of the partner.
std::mutex& PartnerLock() {
  // One lock serves every pair rather than one per session, because either end of a link may be
  // destroyed first and would take its own mutex with it. As a function-local static it is built
  // on the first call, whichever thread makes that call.
  static std::mutex m;
  return m;
}

// The hook runs in the copy constructor after the plain fields are taken over and before the two
// sessions are linked, so a change can be made to the primary in exactly that gap. An empty
// function, the initial state, is skipped.
std::function<void()>& BeforeCopyLinked() {
  static std::function<void()> hook;
  return hook;
}

// A text for an API buffer; false when it does not fit.
bool FillBuffer(std::array<char, kMultiBufferSize>& buffer, const std::string& text) {
  // Clearing comes first so that a refused text leaves a buffer of zeros, not the previous
  // content. An embedded zero character is refused because a reader of the buffer would take it
  // for the end of the text.
  buffer.fill('\0');
  if (text.size() > kMaxApiTextLength || text.find('\0') != std::string::npos) return false;
  std::memcpy(buffer.data(), text.data(), text.size());
  return true;
}

// The length search is bounded, so a buffer that came back without a terminating zero is read for
// at most kMaxApiTextLength characters.
std::string BufferText(const std::array<char, kMultiBufferSize>& buffer) {
  return std::string(buffer.data(), strnlen(buffer.data(), kMaxApiTextLength));
}

}  // namespace

// NaN compares unequal even to itself, so a test with == would miss a missing date; isnan is the
// test that works.
bool IsNoDateTime(double value) { return std::isnan(value); }

// ---- construction ------------------------------------------------------------------------------

TZTSessionItem::TZTSessionItem(int32_t logId, int32_t index, TSessionUpdateCallback onSessionUpdate,
                               TMessageCallback onMessage)
    : TSessionItem(fmt::format("TZTSessionItem[{}/False]", index)),
      OnMessage(std::move(onMessage)),
      OnSessionUpdate(std::move(onSessionUpdate)) {
  SessionType = 0;
  LogLine(logId, Name + ".Create");
  // The source has to exist before BaseCreate, since CreateDatamanager hands MultiID to both
  // stores. Once BaseCreate returns, QmbStore must be set, because it is dereferenced a few lines
  // further down.
  MultiID = Multi_CreateSource();
  BaseCreate(logId, index);
  CalibFactorFloatToInt = -1;
  deviceFirmware_ = Multi_GetFirmwareVersion(MultiID);
  deviceHardFeature_ = Multi_GetHardFeature(MultiID);
  CalibFactorFloatToInt = Multi_GetCalibFactorFloatToInt(MultiID);
  InitFields();
  ClockAlarms = std::make_unique<TClockAlarmDefs>();
  QmbStore->SetClockAlarms(ClockAlarms.get());
  Log(fmt::format("{}.Created: MultiID={}", Name, MultiID));
  PublishSamplerFacts();
}

// Both constructors run this. It overwrites all five sets of channel names with defaults built
// from the source letter, so Index must be set beforehand; with letter A, channel 3 becomes
// QMB_A3, VQMB_A3, LC_A3, HMV_A3 and VHMV_A3. Names taken from elsewhere must be assigned after
// this call or saved around it.
void TZTSessionItem::InitFields() {
  InitChannelData(LinCombChannels, cdkLinComb);
  InitChannelData(HmvChannels, cdkHMV);
  InitChannelData(HmvVirtualChannels, cdkVirtualHMV);
  const char letter = SourceLetter(Index);
  for (int32_t n = 1; n <= kChannelDataChannels; ++n) {
    SetChannelDataName(Channels, n, fmt::format("QMB_{}{}", letter, n));
    SetChannelDataName(VirtualChannels, n, fmt::format("VQMB_{}{}", letter, n));
    SetChannelDataName(LinCombChannels, n, fmt::format("LC_{}{}", letter, n));
    SetChannelDataName(HmvChannels, n, fmt::format("HMV_{}{}", letter, n));
    SetChannelDataName(HmvVirtualChannels, n, fmt::format("VHMV_{}{}", letter, n));
  }
  ReportCode = kNoReportCode;
  LastHeaderWord = kNoReportCode;
  // Unknown values have their own markers here: -1 for the interval index and 255 for mode and
  // scrambler, matching the defaults of TSessionSnapshot, so a reader can tell a device that has
  // reported nothing from one that reported 0.
  IntervalIndex = -1;
  Mode = 255;
  Scrambler = 255;
  DecimalSeparator = ',';
  DeviceMs = -1;
  DateTimeStart = kNoDateTime;
  DeviceDateTime = kNoDateTime;
  TimeCheckNeeded = false;
  DemoChannels = 4;
  DemoMode = 0;
  DemoRate = 9;
  QMBOnly = false;
  HMVOnly = false;
  InitQHRSettings(QHRSettings);
  if (Settings) QHRSettings.FormatSettings = SettingsLogFormat();
  // In these default names cards count from 1 but bits from 0: the entry at [1][5] is WIO2_Bit5.
  for (int32_t c = 0; c < 4; ++c)
    for (int32_t b = 0; b < 32; ++b) WIOSigNames[size_t(c)][size_t(b)] = fmt::format("WIO{}_Bit{}", c + 1, b);
}

int32_t TZTSessionItem::WIOCards() const { return std::clamp(WIOCardCount.load(), 0, kWIOCardsMax); }

TWIOData TZTSessionItem::WIOCard(int32_t k) const {
  TWIOData d;
  if (k < 1 || k > kWIOCardsMax) return d;
  d.Hidden = WIOHidden[static_cast<size_t>(k - 1)];
  d.Names = WIOSigNames[static_cast<size_t>(k - 1)];
  return d;
}

// A card number outside 1..4 is ignored. The mask is no part of TSessionSnapshot, so nothing is
// published here; a view gets it back through WIOCard.
void TZTSessionItem::SetWIOHidden(int32_t k, uint32_t mask) {
  if (k >= 1 && k <= kWIOCardsMax) WIOHidden[static_cast<size_t>(k - 1)] = mask;
}

std::shared_ptr<TDataManagement> TZTSessionItem::CreateDatamanager() {
  if (Name.empty()) Name = fmt::format("TZTSessionItem[{}/{}]", Index, BoolText(IsCopy));
  Log(Name + ".CreateDatamanager");
  // Two stores are made but only the QMB store is returned to the caller; the HMV store is reached
  // through HmvStore alone. That is why later calls such as SetStoreSeparators and SetScaleFactor
  // address both stores themselves.
  QmbStore = std::make_shared<TQMB_DataManagement>(LogId, Index, IsCopy);
  QmbStore->SetSourceHandle(MultiID);
  QmbStore->SetSyncText("0");
  HmvStore = std::make_shared<THMV_DataManagement>(LogId, Index, IsCopy);
  HmvStore->SetSourceHandle(MultiID);
  if (Settings) {
    // A copy session is made by the report thread: the separators under the settings' lock.
    const char logSep = SettingsLogSeparator();
    const char winSep = SettingsWinSeparator();
    QmbStore->SetDecimalSeparators(logSep, winSep);
    HmvStore->SetDecimalSeparators(logSep, winSep);
  }
  // The handlers capture this session's pointer. The copy constructor later takes over the
  // primary's stores without connecting them again, so events of shared stores are reported by the
  // session that connected them, not by the copy.
  ConnectStoreEvents();
  return QmbStore;
}

void TZTSessionItem::ConnectStoreEvents() {
  // The handlers run on the thread that fills the stores and only hand
  // things on; they never take the session's lock.
  QmbStore->OnError = [this](int32_t code, int32_t value, const std::string& text) { AddError(code, value, text); };
  QmbStore->OnWarning = [this](int32_t code, int32_t value, const std::string& text) {
    AddWarning(code, value, text);
  };
  QmbStore->OnReset = [this](int32_t code, TDataManagement*) { OnQmbReset(code); };
  QmbStore->OnChannelCount = [this](int32_t code, int32_t count) {
    // The facts are marked stale, not published: publishing fills a snapshot under stateLock_,
    // which these handlers must not take. PublishStaleFactsOfBoth sends them out later.
    MarkSamplerFactsStale();
    SyncEvent(swChannelCount, code, count);
  };
  QmbStore->OnWIOChange = [this](int32_t code, int32_t count) {
    WIOCardCount = count;
    MarkSamplerFactsStale();
    SyncEvent(swWIOCards, code, count);
  };
  HmvStore->OnReset = [this](int32_t code, TDataManagement*) { OnHmvReset(code); };
  HmvStore->OnChannelCount = [this](int32_t code, int32_t count) {
    Log(fmt::format("{}.SetHMVs {}", Name, count));
    HmvChannelCount = count;
    MarkSamplerFactsStale();
    // The partner reads the same HMV store, but this handler belongs to one session only. Without
    // the mark the partner's snapshot would keep the old channel count and names.
    WithPartner([](TZTSessionItem& p) { p.MarkSamplerFactsStale(); });
    SyncEvent(swHMVChannels, code, count);
  };
}

// Three cases leave here. Lost reports end after the sync event, so the sampler hears nothing and
// keeps its data; a restart is told as a counter restart; any other code is told as cleared data.
// The card count is read again first, so that the event finds the store's present value.
void TZTSessionItem::OnQmbReset(int32_t code) {
  MarkSamplerFactsStale();
  WIOCardCount = QmbStore->GetWIOCount();
  SyncEvent(swDataReset, code);
  if (code == kResetReportsLost) return;
  if (TMultiSamplerIntf* s = Sampler()) {
    if (code == kResetRestart) {
      s->BaseCounterRestarted(Index, IsCopy);
    } else {
      s->UpdateSession(Index, IsCopy, seDataCleared, {});
    }
  }
}

void TZTSessionItem::OnHmvReset(int32_t code) {
  HmvChannelCount = HmvStore->GetChannelCount();
  SyncEvent(swDataResetHMV, code);
  if (TMultiSamplerIntf* s = Sampler()) s->UpdateSession(Index, IsCopy, seHMVDataCleared, {});
}

void TZTSessionItem::SetBeforeCopyLinked(std::function<void()> hook) { BeforeCopyLinked() = std::move(hook); }

std::shared_ptr<TZTSessionItem> TZTSessionItem::CopyHMVPart(TZTSessionItem& primary) {
  // The constructor links the two sessions with raw pointers; the reference in copy_ can be set
  // only afterwards, when a shared pointer owns the new object. The check under PartnerLock skips
  // it if the link no longer points to this copy by then.
  std::shared_ptr<TZTSessionItem> copy(new TZTSessionItem(primary, CopyTag{}));
  std::lock_guard lock(PartnerLock());
  if (primary.partner_.load() == copy.get()) primary.copy_ = copy;
  return copy;
}

TZTSessionItem::TZTSessionItem(TZTSessionItem& primary, CopyTag) : TSessionItem() {
  LogLine(primary.LogId, primary.Name + ".CopyHMVPart");
  SessionType = 0;
  BaseCreateCopy(primary);
  Name = fmt::format("TZTSessionItem[{}/True]", Index);
  MultiID = primary.MultiID;
  {
    // The copy keeps the primary's channel names and virtual channels.
    const TZT_ChannelData channels = Channels;
    const TZT_ChannelData virtualChannels = VirtualChannels;
    // InitFields would put the default QMB_ and VQMB_ names over those BaseCreateCopy brought
    // along, hence the saving before and the restoring after it. It also needs the Index set by
    // BaseCreateCopy.
    InitFields();
    Channels = channels;
    VirtualChannels = virtualChannels;
  }
  // The stores are shared, not duplicated: both sessions now see the same data, and a change made
  // through one, such as new virtual factors, is a change for the other too. The destructor takes
  // back the copy mark set on the HMV store here.
  QmbStore = primary.QmbStore;
  HmvStore = primary.HmvStore;
  HmvStore->BaseSetSessIsCopy(true);
  CalibFactorFloatToInt = primary.CalibFactorFloatToInt.load();
  OnMessage = primary.OnMessage;
  DecimalSeparator = primary.DecimalSeparator.load();
  HmvChannels = primary.HmvChannels;
  HmvVirtualChannels = primary.HmvVirtualChannels;
  HmvVirtualDescription = primary.HmvVirtualDescription;
  HmvChannelCount = HmvStore->GetChannelCount();
  if (const std::function<void()>& hook = BeforeCopyLinked()) hook();
  {
    // The partner's workers set these on both once linked: taken while
    // linking, so a change made meanwhile is neither lost nor undone (the
    // serial number with the switch that says it was asked).
    std::lock_guard lock(PartnerLock());
    SerialNumber = primary.SerialNumber.load();
    SerialNumberAsked = primary.SerialNumberAsked.load();
    HardFeature = primary.HardFeature.load();
    UseDeviceCalibration = primary.UseDeviceCalibration.load();
    // Both directions are set under one hold of PartnerLock, so WithPartner and HasPartner see a
    // pair that is linked on both sides or on neither.
    primary.partner_.store(this);
    partner_.store(&primary);
  }
  // These two switches make the copy an HMV session whatever the shared stores contain: HasQmbPart
  // answers false and HasHmvPart true without asking for a channel count.
  QMBOnly = false;
  HMVOnly = true;
  IntervalMs = 1000;
  PublishSamplerFacts();
}

TZTSessionItem::~TZTSessionItem() {
  Log(fmt::format("{}.Destroy: MultiID={}", Name, MultiID));
  // Before anything a command uses goes.
  StopDebugFileChecks();
  // The queues are closed first because queued work captures this session; it must have ended
  // before the members and links it uses are taken apart.
  commands_->Close();
  changes_->Close();
  stateLock_.Unshared();  // its workers have ended; no other thread reaches it
  if (IsCopy) {
    if (HmvStore) HmvStore->BaseSetSessIsCopy(false);
  } else {
    // An exception leaving a destructor would end the program, so a failing server stop is logged
    // and the teardown goes on. A copy skips this: the server belongs to the primary.
    try {
      StopLocalTcpServer();
    } catch (const std::exception& e) {
      LogException(LogId, Name + ".Destroy", e);
    }
  }
  {
    // Unlinking waits for a WithPartner call of the other session that is still working on this
    // one, because that call holds the same lock. Afterwards the partner cannot reach this object,
    // so the rest of the teardown runs without it.
    std::lock_guard lock(PartnerLock());
    if (TZTSessionItem* p = partner_.load()) {
      p->partner_.store(nullptr);
      p->copy_.reset();
    }
    partner_.store(nullptr);
    copy_.reset();
  }
  BaseDestroy();
  if (!IsCopy) {
    // The store keeps a plain pointer to ClockAlarms, which this session owns. A copy or another
    // holder may keep the store alive longer than the session, so the pointer is taken back before
    // ClockAlarms goes.
    if (QmbStore) QmbStore->SetClockAlarms(nullptr);
    Log(Name + ".Destroy: Free HMV_DM");
  }
}

// ---- links and small accessors -----------------------------------------------------------------

void TZTSessionItem::WithPartner(const std::function<void(TZTSessionItem&)>& fn) const {
  // The function runs with PartnerLock held: it must be short and must not call WithPartner,
  // HasPartner or GetHmvSession, since the mutex cannot be locked twice by one thread. Without a
  // partner it is not called at all, so results captured by reference need a start value.
  std::lock_guard lock(PartnerLock());
  if (TZTSessionItem* p = partner_.load()) fn(*p);
}

bool TZTSessionItem::HasPartner() const {
  std::lock_guard lock(PartnerLock());
  return partner_.load() != nullptr;
}

// A copy or an HMV-only session is its own HMV session; any other answers its partner, or null
// when there is none. The lock covers only the reading of the pointer, so the caller must know
// that the partner stays alive while it is used.
TZTSessionItem* TZTSessionItem::GetHmvSession() {
  if (IsCopy || HMVOnly) return this;
  std::lock_guard lock(PartnerLock());
  return partner_.load();
}

bool TZTSessionItem::HasQmbPart() const {
  if (HMVOnly) return false;
  // QMBOnly counts as having the part even with no channels yet; a session with neither switch set
  // has it only once the store knows a channel. HasHmvPart mirrors this with the two switches
  // exchanged.
  return QMBOnly || QmbStore->GetChannelCount() > 0;
}

bool TZTSessionItem::HasHmvPart() const {
  if (QMBOnly) return false;
  return HMVOnly || HmvStore->GetChannelCount() > 0;
}

// The channel records and digital-input names are the window's: it writes
// them under the leaf WindowFieldsLock and shows them at once; the report
// state does not read them, so StateLock is not needed.
void TZTSessionItem::AssignHmvChannels(const TZT_ChannelData& data) {
  // Only colours and names are taken from data. The result is copied out under the leaf lock, so
  // that showing it in the snapshot and writing the settings keys work on a fixed copy after the
  // lock has been released.
  TZT_ChannelData shown;
  {
    std::lock_guard lock(WindowFieldsLock());
    for (int32_t n = 1; n <= kChannelDataChannels; ++n) {
      SetChannelDataColor(HmvChannels, n, GetChannelDataColor(data, n));
      SetChannelDataName(HmvChannels, n, GetChannelDataName(data, n));
    }
    shown = HmvChannels;
  }
  ShowInSnapshot(
      [&](TSessionSnapshot& f) {
        f.HmvChannels = shown;
        if (f.CarriesHmvPart) f.ChannelNames[csHmv] = ChannelNamesOf(shown);
      },
      [&](TAppSettings& s, const std::string& prefix) { RewriteChannelData(shown, s, prefix + "HMV_"); });
}

void TZTSessionItem::FillSamplerFacts(TSessionSnapshot& f) {
  std::lock_guard lock(stateLock_);
  TSessionItem::FillSamplerFacts(f);
  f.IntervalMs = IntervalMs;
  f.LastSecondsText = LastSecondsText;
  f.IsCounter = true;
  f.Mode = Mode.load();
  f.IntervalIndex = IntervalIndex.load();
  f.IntervalSeconds = IntervalSeconds;
  f.Scrambler = Scrambler.load();
  f.ScramblerText = ScramblerText;
  f.QmbOnly = QMBOnly.load();
  f.HmvOnly = HMVOnly.load();
  f.HasHeader = Header != nullptr;
  if (Header) f.Header = *Header;
  f.LastHeaderWord = LastHeaderWord;
  f.UserId = UserID;
  f.WioCardCount = WIOCardCount.load();
  {
    // The leaf lock is taken inside stateLock_, here as in OpenDevice. The window's setters
    // release it before they go on to ShowInSnapshot; taking stateLock_ while holding it would
    // turn the order round and could deadlock.
    std::lock_guard fields(WindowFieldsLock());
    f.WioSignalNames = WIOSigNames;
    f.LinCombChannels = LinCombChannels;
    f.HmvChannels = HmvChannels;
    f.HmvVirtualChannels = HmvVirtualChannels;
    f.HmvVirtualDescription = HmvVirtualDescription;
    f.ClearBuffer = ClearBuffer;
  }
  f.HmvChannelCount = HmvChannelCount.load();
  f.UseDeviceCalibration = UseDeviceCalibration;
  f.RunLocalTcpServer = RunLocalTcpServer;
  f.LocalTcpServerPort = LocalTcpServerPort;
  f.LocalTcpServerRunning = Checked;
  f.DecimalSeparator = DecimalSeparator;
  f.SaveBinaryData = SaveBinaryData;
  f.SaveReportData = SaveReportData;
  f.HasPartner = partner_.load(std::memory_order_acquire) != nullptr;
  f.QHRSettings = QHRSettings;
  // ---- Device facts and settings the window reads
  // A copy session shares its primary's device.
  const TZTSessionItem* device = this;
  // The copy constructor does not fill deviceFirmware_ and deviceHardFeature_, and OpenDevice
  // turns a copy away before it reads them, so a copy's own values would say nothing about the
  // device.
  if (IsCopy)
    if (const TZTSessionItem* p = partner_.load(std::memory_order_acquire)) device = p;
  f.FirmwareVersion = device->deviceFirmware_.load();
  f.HardFeature = device->deviceHardFeature_.load();
  f.CalibFactorFloatToInt = CalibFactorFloatToInt;
  if (QmbStore) {
    for (int32_t c = 1; c <= kStoreChannels; ++c) f.NomFreq[size_t(c - 1)] = QmbStore->GetNomFrequ(c);
    for (int32_t i = 1; i <= 2; ++i) {
      TLinearData& d = f.LinearArray[size_t(i - 1)];
      d.Name = GetChannelDataName(LinCombChannels, i);
      for (int32_t j = 1; j <= kStoreChannels; ++j) d.Factors[size_t(j - 1)] = QmbStore->GetLinCombFactor(i, j);
      // A copy shares the QMB store, whose combinations may well be active; the HMVOnly test keeps
      // them from being shown as active in an HMV session.
      f.LinCombActive[size_t(i - 1)] = !HMVOnly.load() && QmbStore->IsLinCombActive(i);
    }
  }
  if (HmvStore)
    for (int32_t c = 1; c <= kStoreChannels; ++c) f.HmvVirtualFactors[size_t(c - 1)] = HmvStore->GetVirtualFactors(c);
  // The device was asked when it was opened (or by the report thread): the
  // facts never wait for a device.
  const uint32_t serial = SerialNumber;
  // The unknown mark becomes -1, and the mask clears the top bit of any other number so that it
  // cannot turn negative and be taken for unknown: 0x80000005 is published as 5.
  f.SerialNumber = serial == 0xFFFFFFFFu ? -1 : static_cast<int32_t>(serial & 0x7FFFFFFFu);
  const bool hmvPart = IsCopy || HMVOnly;
  f.CarriesHmvPart = hmvPart;
  if (IsRawDataAvgMode()) f.ModeName = "Raw Data Avg.";
  if (HmvStore && hmvPart) {
    f.ChannelCounts[csHmv] = HmvStore->GetChannelCount();
    f.ChannelNames[csHmv] = ChannelNamesOf(f.HmvChannels);
    f.ChannelCounts[csHmvVirtual] = HmvStore->GetVirtualChannelCount();
    f.ChannelNames[csHmvVirtual] = ChannelNamesOf(f.HmvVirtualChannels);
    const auto cal = HmvStore->GetCalibrationData();  // the 24 values in use
    f.HmvCalibration.assign(cal.begin(), cal.end());
  }
  // These factor lists hold one entry per channel in use, four for a four-channel device, whereas
  // LinearArray above holds a value for every store channel. Entries are appended, so f must
  // arrive with empty lists; filling the same f twice would double them.
  if (QmbStore && !hmvPart) {
    const int32_t n = std::clamp(QmbStore->GetChannelCount(), 0, kStoreChannels);
    for (int32_t k = 1; k <= 2; ++k) {
      const auto i = size_t(k - 1);
      f.LinCombInUse[i] = QmbStore->IsLinCombActive(k);
      f.LinCombName[i] = GetChannelDataName(f.LinCombChannels, k);
      for (int32_t j = 1; j <= n; ++j) f.LinCombFactors[i].push_back(QmbStore->GetLinCombFactor(k, j));
    }
  }
  // A copy session's keys are not saved.
  if (!IsCopy) FillSettingsLines(f);
}

void TZTSessionItem::SetClearBuffer(bool on) {
  {
    std::lock_guard lock(WindowFieldsLock());
    ClearBuffer = on;
  }
  ShowInSnapshot([on](TSessionSnapshot& f) { f.ClearBuffer = on; },
                 [on](TAppSettings& s, const std::string& prefix) { s.SetBool(prefix + "ClearBuffer", on); });
}

void TZTSessionItem::SetWioSignalNames(const TWioSignalNames& names) {
  {
    std::lock_guard lock(WindowFieldsLock());
    WIOSigNames = names;
  }
  // The first function changes the published snapshot, the second writes the matching settings
  // keys under the prefix it is given, so that what the window shows and what its save writes stay
  // the same.
  ShowInSnapshot([&](TSessionSnapshot& f) { f.WioSignalNames = names; },
                 [&](TAppSettings& s, const std::string& prefix) { WriteWioNameKeys(names, s, prefix); });
}

TQHRSettings TZTSessionItem::GetQHRSettings() const {
  std::lock_guard lock(stateLock_);
  return QHRSettings;
}

bool TZTSessionItem::GetUseDeviceCalibration() const {
  std::lock_guard lock(stateLock_);
  return UseDeviceCalibration;
}

// For callers that must not wait: when another thread holds the session, the facts are only marked
// stale, and a later PublishStaleFactsOfBoth brings them out.
void TZTSessionItem::PublishSamplerFactsNoWait() {
  std::unique_lock lock(stateLock_, std::try_to_lock);
  if (lock.owns_lock())
    PublishSamplerFacts();
  else
    MarkSamplerFactsStale();
}

void TZTSessionItem::PublishStaleFactsOfBoth() {
  // The report thread does not wait for a session that another thread
  // holds (an open, a command): its facts go out after a later report.
  const auto publish = [](TZTSessionItem& s) {
    std::unique_lock lock(s.stateLock_, std::try_to_lock);
    if (lock.owns_lock()) s.PublishStaleSamplerFacts();
  };
  publish(*this);
  if (IsCopy) {
    // A copy is not polled; its primary outlives it in the window's lists.
    if (TZTSessionItem* partner = partner_.load(std::memory_order_acquire)) publish(*partner);
    return;
  }
  // The window may drop the copy meanwhile (a removal or change): it is
  // freed once this publication has let go of it, here if that is last.
  std::shared_ptr<TZTSessionItem> copy;
  {
    // The lock() call turns the weak reference into an owner, which keeps the copy alive while it
    // publishes. PartnerLock is released before that, and copy is declared outside this block: if
    // it turns out to be the last owner, the copy's destructor runs at the end of this method and
    // takes PartnerLock itself.
    std::lock_guard lock(PartnerLock());
    copy = copy_.lock();
  }
  if (!copy) return;
  BeforeCopyPublished();
  publish(*copy);
}

void TZTSessionItem::SetChannelData(const TZT_ChannelData& data) {
  TZT_ChannelData shown;
  {
    std::lock_guard lock(WindowFieldsLock());
    for (int32_t n = 1; n <= kChannelDataChannels; ++n) {
      SetChannelDataColor(Channels, n, GetChannelDataColor(data, n));
      SetChannelDataName(Channels, n, GetChannelDataName(data, n));
    }
    shown = Channels;
  }
  ShowInSnapshot(
      [&](TSessionSnapshot& f) {
        f.ChannelData = shown;
        f.ChannelNames[csReal] = ChannelNamesOf(shown);
        // A session without an HMV part uses its real channel names for the HMV set as well, so
        // both entries have to change together.
        if (!f.CarriesHmvPart) f.ChannelNames[csHmv] = f.ChannelNames[csReal];
      },
      [&](TAppSettings& s, const std::string& prefix) { RewriteChannelData(shown, s, prefix); });
  // The clock warnings' names, under the store's lock only.
  if (ClockAlarms) {
    // The alarms keep their own copy of each name, so a rename must be carried over or the clock
    // warnings would go on using the old one.
    QmbStore->WithClockAlarms([&](TClockAlarmDefs& defs) {
      for (int32_t n = 1; n <= kChannelDataChannels; ++n) defs.GetItem(n).Name = GetChannelDataName(shown, n);
    });
  }
}

int32_t TZTSessionItem::GetHmvVirtualChannelCount() const { return HmvStore->GetVirtualChannelCount(); }
TChannelFactors TZTSessionItem::GetHmvVirtualFactors(int32_t channel) const {
  return HmvStore->GetVirtualFactors(channel);
}
void TZTSessionItem::SetHmvVirtualFactors(int32_t channel, const TChannelFactors& factors) {
  HmvStore->SetVirtualFactors(channel, factors);
  PublishSamplerFacts();
  // The partner is only marked. Publishing it here would take its stateLock_ while PartnerLock is
  // held, whereas GetSerialNumber takes PartnerLock while holding stateLock_; the two orders
  // together could deadlock.
  WithPartner([](TZTSessionItem& p) { p.MarkSamplerFactsStale(); });
}

int32_t TZTSessionItem::SamplerChannelCount(TSourceChannelSet set) const {
  if (set == csHmv) return HmvStore ? HmvStore->GetChannelCount() : 0;
  // Every set other than csHmv, the virtual HMV channels included, gets the QMB store's count. A
  // store that does not exist yet counts as 0 channels.
  return QmbStore ? QmbStore->GetChannelCount() : 0;
}

// Without a store the program-wide sampler is used. The result can be null, which is why the
// callers test it before each use.
TMultiSamplerIntf* TZTSessionItem::Sampler() const { return QmbStore ? QmbStore->Sampler() : GetMultiSampler(); }

void TZTSessionItem::SyncEvent(int32_t what, int32_t code, int32_t aInt) {
  auto r = std::make_unique<TMainSyncData>();
  r->What = what;
  r->Code = code;
  r->aInt = aInt;
  r->SetSender(this);
  AddSync(std::move(r));
}

void TZTSessionItem::ErrorLine(const std::string& text) const { LogError(LogId, text); }

// ---- messages ------------------------------------------------------------------------------------

void TZTSessionItem::AddError(int32_t code, int32_t value, const std::string& text) {
  // Errors go to the log as well as to OnMessage, so they leave a trace even when no callback is
  // set; AddInfo and AddWarning reach the callback alone.
  LogError(LogId, fmt::format("{}.AddError Code={}/{}: {}", Name, code, value, text));
  if (OnMessage) OnMessage(Index, code, value, text, mkError, true);
}

void TZTSessionItem::AddInfo(int32_t code, int32_t value, const std::string& text) {
  if (OnMessage) OnMessage(Index, code, value, text, mkInfo, true);
}

void TZTSessionItem::AddWarning(int32_t code, int32_t value, const std::string& text) {
  if (OnMessage) OnMessage(Index, code, value, text, mkWarning, true);
}

// ---- device accessors -----------------------------------------------------------------------------

uint8_t TZTSessionItem::GetDeviceUserID() const { return Multi_GetDeviceUserID(MultiID); }

bool TZTSessionItem::GetReceiveBufferAmount(uint32_t& amount, uint32_t& maxAmount) const {
  // Both results are set to 0 first, so a caller that ignores a false answer does not go on with
  // old amounts.
  amount = 0;
  maxAmount = 0;
  return Multi_GetBufferAmount(MultiID, amount, maxAmount) == 1;
}

int32_t TZTSessionItem::GetFirmwareVersion() const { return Multi_GetFirmwareVersion(MultiID); }
uint16_t TZTSessionItem::GetHardFeature() const { return Multi_GetHardFeature(MultiID); }
std::string TZTSessionItem::GetTcpServerDataCounts() const { return Multi_GetTcpServerClients(MultiID); }
int32_t TZTSessionItem::GetCFUserBufferAmount() const { return int32_t(Multi_GetCFBufferAmount(MultiID)); }

void TZTSessionItem::ReadDeviceFacts() {
  // All four values are asked for before stateLock_ is taken, so a slow device holds up nobody who
  // needs the session. The lock is needed for the calibration factor alone, which is replaced only
  // while it is still -1, the mark for unknown.
  const int32_t firmware = Multi_GetFirmwareVersion(MultiID);
  const uint16_t feature = Multi_GetHardFeature(MultiID);
  const uint8_t user = Multi_GetDeviceUserID(MultiID);
  const int32_t factor = Multi_GetCalibFactorFloatToInt(MultiID);
  deviceFirmware_ = firmware;
  deviceHardFeature_ = feature;
  deviceUserId_ = user;
  std::lock_guard lock(stateLock_);
  if (CalibFactorFloatToInt == -1) CalibFactorFloatToInt = factor;
}

uint8_t TZTSessionItem::DeviceUserIdNow() const {
  // The partner stays while the window holds both sessions.
  if (IsCopy)
    if (const TZTSessionItem* p = partner_.load(std::memory_order_acquire)) return p->deviceUserId_.load();
  return deviceUserId_.load();
}

void TZTSessionItem::RefreshDeviceCounters() {
  constexpr int64_t kDeviceCountersMs = 100;
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch()).count();
  // Callers may come with every report, but the device is asked at most once in 100 ms: after a
  // read at 5000, a call at 5060 returns at once and one at 5100 reads again. The steady clock
  // keeps a change of the system time from stopping the reads.
  if (now - countersReadMs_ < kDeviceCountersMs) return;
  countersReadMs_ = now;
  deviceUserId_ = Multi_GetDeviceUserID(MultiID);
}

int32_t TZTSessionItem::GetCalibFactorFloatToInt() {
  // While the device answers -1 each call asks again; the first other value is kept.
  if (CalibFactorFloatToInt == -1) CalibFactorFloatToInt = Multi_GetCalibFactorFloatToInt(MultiID);
  return CalibFactorFloatToInt;
}

int32_t TZTSessionItem::GetInterval() const { return SamplerIntervalMs(); }

uint32_t TZTSessionItem::GetSerialNumber() {
  std::unique_lock lock(stateLock_);
  // A copy does not ask the device. It gets the number from its primary, either while being linked
  // or through the WithPartner call below.
  if (IsCopy || SerialNumberAsked) return SerialNumber;
  if (OpenStringCopy() == "none") {
    Log(Name + ".GetSerialNumber no connection");
    SerialNumberAsked = true;
  } else {
    // The device may be asked: not under StateLock.
    lock.unlock();
    const uint32_t value = Multi_GetSerialNumberValue(MultiID);
    lock.lock();
    // Another thread may have got the number while the lock was released; its answer has already
    // been stored and passed on, so this one is dropped.
    if (SerialNumberAsked) return SerialNumber;
    SerialNumber = value;
    Log(fmt::format("{}.GetSerialNumber from device={:08X}", Name, value));
    // An answer of 0xFFFFFFFF does not count as asked, so the next call tries the device again.
    // Without a connection the switch is set above all the same, which stops further attempts.
    SerialNumberAsked = SerialNumber != 0xFFFFFFFF;
    if (SerialNumberAsked) MarkSamplerFactsStale();
  }
  const uint32_t value = SerialNumber;
  const bool asked = SerialNumberAsked;
  WithPartner([&](TZTSessionItem& p) {
    p.BaseSetSerialNumber(value);
    p.SerialNumberAsked = asked;
  });
  return SerialNumber;
}

// ---- mode predicates ------------------------------------------------------------------------------

bool TZTSessionItem::HeaderMode(std::initializer_list<int32_t> modes) const {
  // Lock-free: the window asks these while the report thread evaluates.
  const int32_t mode = headerMode_.load(std::memory_order_acquire);
  // A negative mode stands for no header yet, and every predicate below is then false.
  if (mode < 0) return false;
  for (int32_t m : modes)
    if (mode == m) return true;
  return false;
}

int32_t TZTSessionItem::HeaderIntervalMs() const { return headerIntervalMs_.load(std::memory_order_acquire); }

// These lists repeat those of TSessionSnapshot and must be changed together with them, or the
// session and the window would disagree. Mode 4, for example, has phase differences but neither
// frequencies nor phases, while mode 6 has all three.
bool TZTSessionItem::IsAverageMode() const { return HeaderMode({1, 3, 5}); }
bool TZTSessionItem::HasFrequencyValues() const { return HeaderMode({0, 1, 2, 3, 6}); }
bool TZTSessionItem::HasPhaseValues() const { return HeaderMode({0, 1, 6}); }
bool TZTSessionItem::HasPhaseDifferenceValues() const { return HeaderMode({0, 1, 4, 5, 6}); }
bool TZTSessionItem::IsRawDataMode() const { return HeaderMode({6}); }
bool TZTSessionItem::HasHmvDifferenceValues() const { return HmvStore && HmvStore->GetChannelCount() > 1; }

// ---- recording files -----------------------------------------------------------------------------

// The test data files start and stop on the command worker: the binary file
// is the device's and waits for its lock, which a command may hold. The
// snapshot tells the window when they run; a failure is message 85.
void TZTSessionItem::SetSaveBinaryData(bool on) {
  PostCommand(on ? "Save binary data" : "Stop binary data", [this, on] {
    // The flag follows what happened, not what was asked: it stays false when the folder is
    // refused or the call does not answer 1, so the window sees the switch fall back. It is set
    // under stateLock_ only after the device call has returned.
    bool saving = false;
    if (on) {
      if (const std::string refused = DebugFolderRefusal(); !refused.empty()) {
        AddError(85, 0, "Test data binary file failed: " + refused);
      } else {
        saving = Multi_SaveBinaryData(MultiID, std::string(1, SourceLetter(Index))) == 1;
        if (!saving) AddError(85, 0, "Test data binary file failed");
      }
    } else {
      Multi_StopSaveBinaryData(MultiID);
    }
    {
      std::lock_guard lock(stateLock_);
      SaveBinaryData = saving;
    }
    PublishSamplerFacts();
  });
}

void TZTSessionItem::SetSaveReportData(bool on) {
  PostCommand(on ? "Save report data" : "Stop report data", [this, on] {
    bool saving = false;
    if (on) {
      try {
        // A refused folder is thrown so that it takes the same way as an exception from the call
        // itself: one log entry, one message 85, and saving stays false.
        if (const std::string refused = DebugFolderRefusal(); !refused.empty()) throw std::runtime_error(refused);
        saving = Multi_SaveReportData(MultiID, std::string(1, SourceLetter(Index))) == 1;
        if (!saving) AddError(85, 0, "Test data report file failed");
      } catch (const std::exception& e) {
        LogException(LogId, Name + ".SetSaveReportData", e);
        AddError(85, 0, std::string("Test data report file failed: ") + e.what());
      }
    } else {
      Multi_StopSaveReportData(MultiID);
    }
    {
      std::lock_guard lock(stateLock_);
      SaveReportData = saving;
    }
    PublishSamplerFacts();
  });
}

// ---- open and close -------------------------------------------------------------------------------

std::string TZTSessionItem::OpenDevice() {
  // An empty result means success, any other text is the error to show. The lock is a unique_lock
  // because it is released twice on the way, around the opening and before the commands, and state
  // read earlier may have changed after each gap.
  std::unique_lock lock(stateLock_);
  MarkSamplerFactsStale();
  // The window may rewrite it meanwhile ("Change Source..."): one copy.
  const std::string openString = OpenStringCopy();
  Log(Name + ".OpenDevice: " + openString);
  if (IsCopy) return "Copy session cannot open a device";
  // Reports waiting for a loss's count go on without it: the device's time
  // starts again.
  if (lossHold_.Active) ResolveLoss(-1);
  lastDataMs_ = -1;
  deviceTimeFromStamp_ = false;
  clearSeen_ = false;
  std::string text = openString;
  // The user ID of an earlier connection, kept by CloseDevice, is asked for again unless the open
  // string names one itself or none is known (255). With ID 3, the open string gets USERID=3 added
  // after a blank.
  if (UserID != 255 && text.find("USERID=") == std::string::npos) text += fmt::format(" USERID={}", UserID);
  ReCenterPending = false;
  // Commands to an earlier connection mark nothing on this one.
  RestartCommandsSent = 0;
  std::array<char, kMultiBufferSize> buffer{};
  if (!FillBuffer(buffer, text)) {
    const std::string error = fmt::format("Open string too long ({} characters, at most {})", text.size(),
                                          kMaxApiTextLength);
    ErrorLine(Name + ".OpenDevice: " + error);
    Connected = false;
    return error;
  }
  // The device is opened without StateLock: meanwhile the report thread's
  // poll of this source answers "no report" and nobody waits for the session.
  lock.unlock();
  const int32_t r = Multi_OpenConnection(MultiID, buffer.data(), false);
  lock.lock();
  if (r != 1) {
    // The buffer works both ways: it carries the open string in and the error text out. When the
    // text contains the code 7FFA, its six characters with colon and blank are removed and the
    // open string is named instead.
    std::string error = BufferText(buffer);
    const auto p = error.find("7FFA: ");
    if (p != std::string::npos) {
      error.erase(p, 6);
      error = "Error open Z+T device \"" + openString + "\": " + error;
    }
    ErrorLine(Name + ".OpenDevice: " + text + " failed: " + error);
    Connected = false;
    return error;
  }
  Connected = true;
  EverConnected = true;
  SetDecimalSeparator(DecimalSeparator);
  Multi_SetTimestampReport(MultiID, true);
  // Checked is true while the local server runs, so a server that was left running when the device
  // was closed is not started a second time.
  if (RunLocalTcpServer && !Checked) StartLocalTcpServer();
  QmbStore->DeviceOpened();
  HmvStore->DeviceOpened();
  LastHeaderWord = kNoReportCode;
  AddInfo(71, 0, "Connected to: " + openString);
  if (OnSessionUpdate) OnSessionUpdate(nullptr);
  std::vector<std::string> sends;
  // TCP server and file connections are sent no opening commands, so there is no answer to wait
  // for: all three waits are cleared and log strings may be allowed at once.
  if (ConnectionType != ctTCPServer && ConnectionType != ctFile) {
    bool clearBuffer = false;
    {
      // The window sets it under the leaf lock.
      std::lock_guard fields(WindowFieldsLock());
      if (openString == "DemoData" && ClearBuffer) {
        Log(Name + ".OpenDevice Demo -> no ClearBuffer");
        ClearBuffer = false;
      }
      clearBuffer = ClearBuffer;
    }
    std::string command;
    // Exactly one opening command is sent. The variant that also clears the buffer marks both
    // waits and stops the store from adding log strings for now; the plain variant resets the
    // waits.
    if (clearBuffer) {
      Log(Name + ".OpenDevice: " + openString + " get version, clear transmit buffer");
      command = std::string(1, char(0x81));
      WaitBufferCleared = true;
      WaitQHRData = true;
      QmbStore->SetAddLogStrings(false);
    } else {
      Log(Name + ".OpenDevice: " + openString + " get version");
      command = std::string(1, char(0x01));
      ResetWaitBufferCleared();
      ResetWaitQHRData();
    }
    sends.push_back(command);
  } else {
    WaitBufferCleared = false;
    WaitQHRData = false;
    Wait7F51 = false;
    EnableLogStringsIfIdle("OpenDevice");
  }
  if (openString == "DemoData") {
    Log(fmt::format("{}.OpenDevice: DemoData set channel count={}, mode={}, rate={}", Name, DemoChannels, DemoMode,
                    DemoRate));
    // The limit has to come before the next line, which uses DemoChannels as an index; a value
    // outside 0..23 becomes 0. The masks keep the two codes in ranges of their own, 64..127 for
    // the mode and 32..63 for the rate: the defaults, mode 0 and rate 9, are sent as 64 and 41.
    if (DemoChannels > 23 || DemoChannels < 0) DemoChannels = 0;
    sends.push_back(ChannelItems[size_t(DemoChannels)].CodeText());
    sends.push_back(std::string(1, char(64 + (DemoMode & 0x3F))));
    sends.push_back(std::string(1, char(32 + (DemoRate & 0x1F))));
  }
  AddedOpenCommandIndex = 0;
  // Sent and asked on the opening thread without StateLock: a device that
  // does not answer holds nobody else.
  lock.unlock();
  // The commands go out in the order they were collected, the version request first. Serial number
  // and device facts are read before publishing, so the snapshot that follows already carries
  // them.
  for (const std::string& c : sends) SendCommand(c);
  GetSerialNumber();
  ReadDeviceFacts();
  PublishSamplerFacts();
  return {};
}

void TZTSessionItem::CloseDevice(bool stopServer) {
  // Commands queued for the device end with it; a running one ends with the
  // connection (the close waits for the device's lock).
  commands_->Drop();
  std::unique_lock lock(stateLock_);
  // Reports waiting for a loss's count are stored without it: the device's
  // time ends here.
  if (lossHold_.Active) ResolveLoss(-1);
  // Checked only after the queue was emptied and waiting reports were resolved, so both happen
  // even when the session is already closed.
  if (!Connected) return;
  MarkSamplerFactsStale();
  Log(fmt::format("{}.CloseDevice: {}, stopServer={}", Name, OpenStringCopy(), BoolText(stopServer)));
  // The ID must be read while the connection still exists; the next OpenDevice adds it to the open
  // string. An answer of 255 means unknown and leaves the earlier ID in place.
  const uint8_t id = GetDeviceUserID();
  if (id != 255) {
    UserID = id;
    Log(fmt::format("{}.CloseDevice: UserID={}", Name, id));
  } else {
    Log(fmt::format("{}.CloseDevice: UserID kept {}", Name, UserID));
  }
  if (stopServer) StopLocalTcpServer();
  AddInfo(71, 0, "Disconnect");
  Log(Name + ".CloseDevice: close connection");
  // Closed without StateLock (unless the report thread closes from inside
  // its evaluation, which holds it anyway).
  lock.unlock();
  // A failing close is reported but does not stop the method: the sampler must still hear that the
  // session ended, and Connected must still become false.
  try {
    Multi_CloseConnection(MultiID);
  } catch (const std::exception& e) {
    ErrorLine(Name + ".CloseDevice: close connection failed");
    AddError(71, 0, std::string("Disconnect failed: ") + e.what());
  }
  lock.lock();
  if (TMultiSamplerIntf* s = Sampler()) {
    int32_t partnerIndex = -1;
    bool partnerCopy = false;
    // The partner's index is only copied out here, so the sampler is called without PartnerLock.
    // The start value -1 remains when there is no partner, and the partner's closing is then not
    // reported.
    WithPartner([&](TZTSessionItem& p) {
      partnerIndex = p.Index;
      partnerCopy = p.IsCopy;
    });
    if (partnerIndex >= 0) s->UpdateSession(partnerIndex, partnerCopy, seClosed, {});
    s->UpdateSession(Index, IsCopy, seClosed, {});
  }
  Connected = false;
  lock.unlock();
  PublishSamplerFacts();
  if (OnSessionUpdate) OnSessionUpdate(nullptr);
}

void TZTSessionItem::CheckUsbAttached(const std::string& deviceList) {
  std::string name = OpenStringCopy();
  if (Connected || name.empty() || ProgramEnd().Begun()) return;
  // Everything from USERID= to the end is cut off before the comparison, because the device list
  // is searched for the device name alone.
  const auto p = name.find("USERID=");
  if (p != std::string::npos) name.erase(p);
  name = std::string(TrimText(name));
  // The empty test is needed: a search for an empty text succeeds in any list and would open a
  // device for a string that held nothing but a user ID.
  if (name.empty() || deviceList.find(name) == std::string::npos) return;
  // Not once the end began; the end's close waits for an open under way.
  const TDeviceReopen reopen;
  // The guard object lives to the end of the method and so covers the whole OpenDevice call; when
  // it is refused, nothing is opened.
  if (!reopen) return;
  Log(Name + ".CheckUsbAttached: auto open");
  if (OpenDevice().empty())
    Log(Name + ".CheckUsbAttached: auto open ok");
  else
    ErrorLine(Name + ".CheckUsbAttached: auto open failed");
}

// ---- debug -----------------------------------------------------------------------------------------

std::string TZTSessionItem::Debug(bool enable) {
  Log(fmt::format("{}.Debug {}", Name, BoolText(enable)));
  if (enable) {
    if (std::string refused = DebugFolderRefusal(); !refused.empty()) {
      ErrorLine(Name + ".Debug failed: " + refused);
      return refused;
    }
    // The mode is set before the log is switched on. DebugLogOn changes only after SetDebugLog has
    // reported no error, so after a failure it still tells the earlier state.
    Multi_SetDebugLogMode(MultiID, 2 /* logCreateNew */, 0);
  }
  const std::string error = Multi_SetDebugLog(MultiID, enable, std::string(1, SourceLetter(Index)));
  if (!error.empty()) {
    ErrorLine(Name + ".Debug failed: " + error);
    return error;
  }
  DebugLogOn = enable;
  if (enable) {
    Log(Name + ".DebugFileName=" + Multi_GetDebugLogFileName(MultiID));
    CheckDebugFileLater();  // the loggers' writer makes the file
  }
  return {};
}

std::string TZTSessionItem::DebugFileFailure() const {
  // A file name means that the writer has made the file, so there is no failure to tell. Without
  // one the result is the log's error text.
  if (!Multi_GetDebugLogFileName(MultiID).empty()) return {};
  return Multi_GetDebugLogError(MultiID);
}

void TZTSessionItem::DebugFlags(bool report, bool lowLevel) {
  Log(fmt::format("{}.DebugFlags: Report={}, LowLevel={}", Name, BoolText(report), BoolText(lowLevel)));
  if (Multi_DebugFlags(MultiID, report, lowLevel) == 1) {
    DebugReport = report;
    DebugLowLevel = lowLevel;
  } else {
    ErrorLine(fmt::format("{}.DebugFlags failed: invalid MultiId={}", Name, MultiID));
  }
}

std::string TZTSessionItem::SetDebugPath(const std::string& path) {
  Log(Name + ".SetDebugPath " + path);
  std::string error;
  if (path.size() > kMaxApiTextLength) {
    error = fmt::format("Path too long ({} characters, at most {})", path.size(), kMaxApiTextLength);
  } else {
    error = Multi_SetOutputPath(MultiID, path);
  }
  std::string folder;
  {
    std::lock_guard lock(WindowFieldsLock());
    // A refused path leaves DebugPath as it was, and the exception folder is then set to that
    // earlier path again. The copy in folder allows the call to be made after the leaf lock is
    // released.
    if (error.empty()) DebugPath = path;
    folder = DebugPath;
  }
  LogSetExceptionFolder(LogId, folder);
  return error;
}

void TZTSessionItem::SetLogId(int32_t newId) {
  TSessionItem::SetLogId(newId);
  if (HmvStore) HmvStore->SetLogId(LogId);
  // History and exception folder are set per log ID, so a new ID needs both again. LogId is read
  // after the base call, which is where it changes.
  LogSetHistory(LogId, true);
  std::string folder;
  {
    std::lock_guard lock(WindowFieldsLock());
    folder = DebugPath;
  }
  LogSetExceptionFolder(LogId, folder);
}

void TZTSessionItem::SetScaleFactor(int32_t stringClass, int32_t factor) {
  QmbStore->BaseSetScaleFactor(stringClass, factor);
  HmvStore->BaseSetScaleFactor(stringClass, factor);
}

void TZTSessionItem::SetOpenParams(const std::string& openString, int32_t connectionType, int32_t color,
                                   const std::string& friendlyName) {
  // The comparison must come before the base call, which replaces the old values. A change of
  // connectionType alone does not count and raises no session update.
  const bool changed = openString != OpenString || color != Color || friendlyName != FriendlyName;
  TSessionItem::SetOpenParams(openString, connectionType, color, friendlyName);
  if (changed && OnSessionUpdate) OnSessionUpdate(this);
}

void TZTSessionItem::SetStoreSeparators(char logSep, char winSep) {
  // Both stores at once; the views read the new texts on their next tick.
  if (QmbStore) QmbStore->SetDecimalSeparators(logSep, winSep);
  if (HmvStore) HmvStore->SetDecimalSeparators(logSep, winSep);
}

void TZTSessionItem::UpdateOptions(uint8_t flags) {
  // Only the time zone bit, 0x20, matters here; without it nothing is posted.
  if ((flags & 0x20) == 0) return;
  // The start time is report state: changed where the session applies the
  // window's changes.
  PostWindowChange("UpdateOptions", {}, [this, flags] { ApplyOptions(flags); });
}

void TZTSessionItem::ApplyOptions(uint8_t flags) {
  std::lock_guard lock(stateLock_);
  if ((flags & 0x20) == 0 || std::isnan(DateTimeStart)) return;
  const double old = DateTimeStart;
  const double offset = LocalUtcOffsetDays();
  const bool toUtc = Settings && Settings->GetLogTimeZoneSystem();
  // Times are in days and the offset is local time minus UTC. Two hours east of UTC it is about
  // 0.0833, so a start at 12:00 (.5) becomes 10:00 (.4167) on a change to UTC. The shift is
  // relative: each call moves the start once more, so the flag may be passed only when the setting
  // has really changed, and after the new setting is in place.
  DateTimeStart = toUtc ? DateTimeStart - offset : DateTimeStart + offset;
  DateTimeStartKnown = DateTimeStart;
  Log(fmt::format("{}.UpdateOptions LogTimeZone: old={} new={}", Name, old, DateTimeStart));
}

}  // namespace qmx
