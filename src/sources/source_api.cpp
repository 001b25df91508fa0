/*
 * Offers the sources to callers by index, with status codes and caller buffers in place of
 * exceptions and objects. One lazily created state holds the sources, the list of local devices
 * and the pool of report requests, all guarded by the API lock. Calls take that lock to look up a
 * source and release it before any device work, because a source's device lock has to be taken
 * before the API lock. Listing devices works in two steps, first the I/O without the lock and then
 * a merge under it. Multi_Finalize ends the state, and a later call to State() builds a new one.
 */
#include "sources/source_api.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "base/logger.h"
#include "base/utils.h"
#include "protocol/demo_reading.h"
#include "protocol/file_reading.h"
#include "sources/source_devices.h"

namespace qmx {

namespace {

// Everything that the API lock guards. The index of a source is its position in Sources, so
// entries are only added at the end and stay until shut-down.
struct TApiState {
  std::vector<std::unique_ptr<TSourceItem>> Sources;
  // Without a value no listing has been merged yet; an empty list means that one was merged and
  // found nothing. Multi_WithLocalDevice lists by itself only in the first case.
  std::optional<std::vector<TDevicePtr>> DeviceList;
  // Devices that left the list while still in use; freed once they are not.
  std::vector<TDevicePtr> RetiredDeviceList;
  std::string EnumerateErrorText;
  // Requests on their way through Multi_GetReportEx. Their State goes from 0 (ordered) to 1 (being
  // read), 2 (read) and 3 (handed over, may be reused).
  std::array<std::unique_ptr<TGetReportItem>, kMaxReportOrders> Pool;
  int32_t PoolCount = 0;
  size_t PoolEnd = 0;  // slots from here on are empty
  // Freed requests kept for the next ones (no allocation per report).
  std::vector<std::unique_ptr<TGetReportItem>> Spare;

  // The slots in use or recently used (a report takes one: no scan of them all).
  std::span<std::unique_ptr<TGetReportItem>> UsedPool() { return std::span(Pool).first(PoolEnd); }

  // General messages go to the log of source 0, or to -1 while there is no source.
  int32_t LogId() const { return Sources.empty() ? -1 : Sources.front()->LogId; }
};

std::recursive_mutex& ApiLock() { return Multi_ApiLock(); }

std::unique_ptr<TApiState>& StatePtr() {
  // The device makers outlive the sources that a process end frees.
  [[maybe_unused]] static const bool makersFirst = (GetSourceDeviceFactories(), true);
  // Constructed after the makers, and static objects are destroyed in the reverse order of their
  // construction.
  static std::unique_ptr<TApiState> state;
  return state;
}

// Atomic because Multi_SetReceiveEvent writes it without the API lock. Its value is handed over
// when a source is created, so a change does not reach existing sources.
std::atomic<TZT_Event*> gReceiveEvent{nullptr};
// Counts the API's shut-downs (under the lock): a listing that began before
// one does not merge into the API that came after it.
uint64_t gApiGeneration = 0;
std::atomic<int32_t> gListingsRunning{0};
std::atomic<bool> gResetEventOnEmpty{false};

// Under the lock: the state, created on first use with the management source 0.
TApiState& State() {
  auto& p = StatePtr();
  if (!p) {
    InstallReportFramingRoutines();
    InstallDemoReportRoutine();
    p = std::make_unique<TApiState>();
    p->Sources.push_back(std::make_unique<TSourceItem>(0, nullptr, false));
  }
  return *p;
}

// Under the lock: the source of a valid index, else nullptr.
TSourceItem* Find(int32_t index) {
  TApiState& s = State();
  // State() creates source 0, so index 0 is valid on a fresh API. Negative indexes are refused
  // before the conversion to size_t.
  if (index < 0 || index >= int32_t(s.Sources.size())) return nullptr;
  return s.Sources[size_t(index)].get();
}

// The source of a valid index, else nullptr. The lock is held only for the
// look-up: sources live until the API shuts down, and no device I/O runs
// under the API's lock.
TSourceItem* FindSource(int32_t index) {
  std::lock_guard<std::recursive_mutex> lock(ApiLock());
  return Find(index);
}

std::string NotFound(int32_t index) { return fmt::format("Source-ID {} not found", index); }

// fn(source), after a look-up under the API's lock; fallback for an unknown index.
template <typename R, typename F>
R OnSource(int32_t index, R fallback, F&& fn) {
  // The function runs after the lock of the look-up has been released, so it may wait for the
  // device without holding up other sources.
  TSourceItem* source = FindSource(index);
  return source ? R(fn(*source)) : fallback;
}

// Writes text into a caller buffer, cut to fit; true when it was cut.
bool CopyToBuffer(char* buffer, size_t bufferSize, std::string_view text) {
  // Without a buffer any text counts as cut, while an empty text does not.
  if (buffer == nullptr || bufferSize == 0) return !text.empty();
  // One byte is reserved for the terminating zero: a buffer of 8 takes 7 characters of a
  // 10-character text, and the answer is true. Sizes above kMultiBufferSize are treated as that
  // size.
  const size_t room = std::min(bufferSize, kMultiBufferSize) - 1;
  const size_t n = std::min(room, text.size());
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return n < text.size();
}

uint64_t CurrentThreadId() { return uint64_t(std::hash<std::thread::id>{}(std::this_thread::get_id())); }

// ---- local device enumeration ----------------------------------------------------------------------
// The ports and USB devices are listed without the API's lock (that is
// device I/O; the report polls of every source need the lock); the list is
// then merged into the state under it.

bool IsUsbDevice(const TZT_BaseDevice& d) { return d.DeviceType == ZT_HID || d.DeviceType == ZT_CDC; }

// The result of the listing I/O, still owned by the calling thread. The two error texts are
// separate so that MergeDevices can set a flag for each kind.
struct TListedDevices {
  std::vector<TDevicePtr> List;
  std::string SerialError;
  std::string UsbError;
};

// Must be called without the API lock. Each kind is listed in its own try block, so a failure of
// the serial ports does not prevent the listing of USB devices, and what was found before an
// exception is kept.
TListedDevices ListDevices(int32_t logId) {
  const TSourceDeviceFactories f = GetSourceDeviceFactories();
  TListedDevices out;
  if (f.SerialPorts && f.SerialListEntry) {
    std::string& error = out.SerialError;
    try {
      for (const std::string& port : f.SerialPorts(error)) {
        TDevicePtr d = f.SerialListEntry(port);
        // Null entries are dropped here and in the USB loop, because MergeDevices uses the listed
        // entries without checking them.
        if (!d) continue;
        LogLine(logId, "Multi_EnumerateDevices.Add " + DeviceDescription(*d));
        out.List.push_back(std::move(d));
      }
    } catch (const std::exception& e) {
      // The lister may have reported a text before it threw; the message is added to it instead of
      // replacing it.
      if (!error.empty()) error += "; ";
      error += e.what();
    }
  }
  if (f.UsbDevices) {
    std::string& error = out.UsbError;
    try {
      for (TDevicePtr& d : f.UsbDevices(error))
        if (d) out.List.push_back(std::move(d));
    } catch (const std::exception& e) {
      if (!error.empty()) error += "; ";
      error += e.what();
    }
  }
  return out;
}

// For the moment before a listing: it gives the log number and releases the lock again, and
// creates the state if there is none.
int32_t LogIdUnderLock() {
  std::lock_guard<std::recursive_mutex> lock(ApiLock());
  return State().LogId();
}

// Under the lock: the listed devices become the state's list.
int32_t MergeDevices(TApiState& s, TListedDevices listed, std::string& listText, int32_t kinds) {
  // The steps below build on each other: devices in use are taken out of the old list before it is
  // dropped, the text is made from the new list, and only then do the old objects take the places
  // of their twins. The returned flags name the kinds whose listing failed.
  const int32_t logId = s.LogId();
  int32_t flags = 0;
  const auto addError = [&](const std::string& prefix, const std::string& text) {
    LogError(logId, prefix + text);
    if (!s.EnumerateErrorText.empty()) s.EnumerateErrorText += "; ";
    // Texts add up over calls; a caller that wants the errors of its own run clears
    // EnumerateErrorText first.
    s.EnumerateErrorText += text;
  };

  // 1. Keep the devices of the old list that are in use; the rest go.
  std::vector<TDevicePtr> inUse;
  if (s.DeviceList) {
    for (auto& d : *s.DeviceList)
      if (d && d->IsInUse()) inUse.push_back(std::move(d));
    s.DeviceList->clear();
  }
  // Devices set aside by earlier listings are freed here, once they are no longer in use.
  std::erase_if(s.RetiredDeviceList, [](const TDevicePtr& d) { return !d || !d->IsInUse(); });

  // 2. The new list and what listing it reported.
  std::vector<TDevicePtr> list = std::move(listed.List);
  if (!listed.SerialError.empty()) {
    addError("Enumerate Serial Ports failed: ", listed.SerialError);
    flags |= kEnumSerial;
  }
  if (!listed.UsbError.empty()) {
    addError("Enumerate USB Ports failed: ", listed.UsbError);
    flags |= kEnumUsb;
  }

  // 3. A serial port that is the virtual port of a USB CDC counter is not listed twice.
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i]->DeviceType != ZT_CDC) continue;
    const std::string com = list[i]->GetComPortName();
    // A counter without a known port name cannot be matched; comparing empty names could remove an
    // unrelated serial entry.
    if (com.empty()) continue;
    for (size_t j = list.size(); j-- > 0;) {
      if (list[j]->DeviceType == ZT_Serial && list[j]->GetComPortName() == com) {
        list.erase(list.begin() + std::ptrdiff_t(j));
        // Erasing an entry before i moves the counter one place down. With the serial port at 0
        // and its counter at 1, i becomes 0 and the loop goes on with 1, so no entry is skipped.
        if (j < i) --i;
        break;
      }
    }
  }

  // 4. The list text.
  listText.clear();
  for (const auto& d : list) {
    std::string name;
    // The kinds select only what appears in the text. Devices left out of it still enter the list
    // and can be found by Multi_WithLocalDevice.
    if (d->DeviceType == ZT_Serial && (kinds & kEnumSerial)) name = d->PortName;
    if (IsUsbDevice(*d) && (kinds & kEnumUsb)) name = DeviceDisplayName(*d);
    if (name.empty()) continue;
    if (!listText.empty()) listText += ",";
    listText += name;
  }

  // 5. Devices in use replace their new twins; a vanished one is kept aside, never freed while in use.
  for (auto it = inUse.rbegin(); it != inUse.rend(); ++it) {
    TDevicePtr& old = *it;
    // Only the owning pointer moves into the twin's place. The device in use keeps its address and
    // its state, and the newly listed twin is freed.
    auto same = std::find_if(list.begin(), list.end(), [&](const TDevicePtr& d) { return old->IsSameDevice(d.get()); });
    if (same != list.end())
      *same = std::move(old);
    else
      s.RetiredDeviceList.push_back(std::move(old));
  }
  s.DeviceList = std::move(list);
  return flags;
}

}  // namespace

std::recursive_mutex& Multi_ApiLock() {
  static std::recursive_mutex lock;
  return lock;
}

// ---- unit ----------------------------------------------------------------------------------------

void Multi_Initialize() {
  std::lock_guard<std::recursive_mutex> lock(ApiLock());
  State();
}

void Multi_Finalize() {
  std::unique_lock<std::recursive_mutex> lock(ApiLock());
  auto& p = StatePtr();
  // Raised even when there is no state, and under the lock, so a listing that is still running can
  // tell afterwards that a shut-down came in between.
  ++gApiGeneration;
  if (!p) return;
  for (auto& item : p->Pool) item.reset();
  p->PoolCount = 0;
  p->PoolEnd = 0;
  p->RetiredDeviceList.clear();
  p->DeviceList.reset();
  // Read before the sources are moved out, since it comes from the first of them.
  const int32_t logId = p->LogId();
  LogLine(logId, fmt::format("TMultiList.Destroy, count={}", p->Sources.size()));
  // The sources are closed without the API's lock (closing takes a source's
  // device lock, which comes first).
  std::vector<std::unique_ptr<TSourceItem>> sources = std::move(p->Sources);
  // Done while the lock is still held, so that no other thread can find a state whose sources have
  // been taken away.
  p.reset();
  // The lock is recursive and this releases one level only. The caller must therefore not hold it,
  // or the closing below would still run under it.
  lock.unlock();
  try {
    // All connections are closed before the first source is freed. The sources are then freed from
    // the last to the first, so source 0, whose log takes the general messages, goes last.
    for (auto& source : sources)
      if (source) source->CloseConnection();
    while (!sources.empty()) sources.pop_back();
  } catch (const std::exception& e) {
    LogException(logId, "Free ManagementList failed", e);
  }
}

int32_t Multi_SourceCount() {
  std::lock_guard<std::recursive_mutex> lock(ApiLock());
  return int32_t(State().Sources.size());
}

TSourceItem* Multi_GetSource(int32_t index) {
  std::lock_guard<std::recursive_mutex> lock(ApiLock());
  return Find(index);
}

void Multi_SetReceiveEvent(TZT_Event* event, bool resetOnEmpty) {
  gReceiveEvent = event;
  gResetEventOnEmpty = resetOnEmpty;
}

int32_t Multi_CreateSource() {
  std::lock_guard<std::recursive_mutex> lock(ApiLock());
  TApiState& s = State();
  // The index is taken under the same lock as the insertion, so two threads creating sources
  // cannot get the same one.
  const int32_t index = int32_t(s.Sources.size());
  s.Sources.push_back(std::make_unique<TSourceItem>(index, gReceiveEvent.load(), gResetEventOnEmpty.load()));
  return index;
}

std::string Multi_GetDllInfo() { return std::string(kSourceApiVersion); }

// ---- enumeration ---------------------------------------------------------------------------------

int32_t Multi_EnumerateDevices(std::string& list, int32_t kinds) {
  // The listing is finished before the lock is taken for the merge. If two threads list at once,
  // the later merge wins, but devices in use survive both.
  TListedDevices listed = ListDevices(LogIdUnderLock());
  std::lock_guard<std::recursive_mutex> lock(ApiLock());
  return MergeDevices(State(), std::move(listed), list, kinds);
}

int32_t Multi_EnumerateDevicesToBuffer(char* buffer, int32_t kinds, size_t bufferSize) {
  TListedDevices listed = ListDevices(LogIdUnderLock());
  std::lock_guard<std::recursive_mutex> lock(ApiLock());
  TApiState& s = State();
  // Cleared so that the text afterwards holds only what this call reports, including a buffer that
  // was too small.
  s.EnumerateErrorText.clear();
  std::string list;
  const int32_t flags = MergeDevices(s, std::move(listed), list, kinds);
  // A null buffer asks only for the flags and is not reported as too small.
  if (buffer != nullptr && CopyToBuffer(buffer, bufferSize, list)) {
    if (!s.EnumerateErrorText.empty()) s.EnumerateErrorText += "; ";
    s.EnumerateErrorText += "Buffer too small";
  }
  return flags;
}

// Lists the devices for a caller that may still be busy while the program shuts down. It differs
// from Multi_EnumerateDevices in that it does not bring the API back to life after a shut-down,
// and it returns names by kind together with the errors.
TLocalDeviceNames Multi_ListLocalDevices() {
  struct TRunning {
    TRunning() { ++gListingsRunning; }
    // The destructor counts down on every way out, also when an exception is thrown, so
    // Multi_ListingsRunning does not stay above zero.
    ~TRunning() { --gListingsRunning; }
  } running;
  int32_t logId = -1;
  uint64_t generation = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(ApiLock());
    logId = State().LogId();
    generation = gApiGeneration;
  }
  // Declared before the lock that follows, so if the result is dropped its devices are freed after
  // the lock has been released.
  TListedDevices listed = ListDevices(logId);
  TLocalDeviceNames out;
  std::lock_guard<std::recursive_mutex> lock(ApiLock());
  // If the generation was 4 at the start and Multi_Finalize ran meanwhile, it is now 5 and the
  // listing is not merged, even if another call has already created a new state.
  if (generation != gApiGeneration || !StatePtr()) {
    // The API was shut down meanwhile (the program ends): the devices are
    // freed with the listing, the API is not started again.
    out.Error = "Source API shut down";
    out.Failed = kEnumSerial | kEnumUsb;
    return out;
  }
  TApiState& s = State();
  s.EnumerateErrorText.clear();
  std::string list;
  out.Failed = MergeDevices(s, std::move(listed), list, kEnumSerial | kEnumUsb);
  out.Error = s.EnumerateErrorText;
  // The names by kind, in list order (as Multi_EnumerateDevices lists them).
  for (const auto& d : *s.DeviceList) {
    std::string& names = IsUsbDevice(*d) ? out.Usb : out.Serial;
    // A device that is neither USB nor serial gets an empty name and is skipped.
    const std::string name = IsUsbDevice(*d) ? DeviceDisplayName(*d) : d->DeviceType == ZT_Serial ? d->PortName : "";
    if (name.empty()) continue;
    if (!names.empty()) names += ",";
    names += name;
  }
  return out;
}

int32_t Multi_ListingsRunning() { return gListingsRunning.load(); }

std::string Multi_GetEnumerateError() {
  std::lock_guard<std::recursive_mutex> lock(ApiLock());
  return State().EnumerateErrorText;
}

// Runs fn on the listed device of that name and returns whether there was one. fn runs under the
// API lock, which keeps the device in the list during the call; it should be short and must not
// keep the reference. errorText is written only when the answer is false.
bool Multi_WithLocalDevice(const std::string& name, std::string& errorText,
                           const std::function<void(const TZT_BaseDevice&)>& fn) {
  bool listed = false;
  {
    std::lock_guard<std::recursive_mutex> lock(ApiLock());
    listed = State().DeviceList.has_value();
  }
  std::optional<TListedDevices> fresh;
  if (!listed) fresh = ListDevices(LogIdUnderLock());
  std::lock_guard<std::recursive_mutex> lock(ApiLock());
  TApiState& s = State();
  // Asked again, because the lock was released in between: another thread may have merged a list
  // meanwhile, and then the fresh one is dropped.
  if (!s.DeviceList) {
    std::string list;
    // Reached when a list existed at the first look but a shut-down removed it since. An empty
    // list is merged, as no device I/O may run under the lock.
    if (!fresh) fresh = TListedDevices{};
    MergeDevices(s, std::move(*fresh), list, kEnumSerial | kEnumUsb);
  }
  for (const auto& d : *s.DeviceList) {
    const std::string deviceName = IsUsbDevice(*d) ? DeviceDisplayName(*d) : d->PortName;
    if (deviceName == name) {
      fn(*d);
      return true;
    }
  }
  errorText = s.DeviceList->empty() ? "No Z+T Devices found" : "Z+T Device " + name + " not found";
  return false;
}

// ---- opening and closing ---------------------------------------------------------------------------

int32_t Multi_OpenConnection(int32_t index, char* buffer, bool blockingIO, size_t bufferSize) {
  return Multi_OpenConnectionEx(index, buffer, blockingIO, false, bufferSize);
}

int32_t Multi_OpenConnectionEx(int32_t index, char* buffer, bool blockingIO, bool toolContext, size_t bufferSize) {
  // The buffer works both ways: it brings the open string in and takes an error text back. After a
  // successful open it is left as it was.
  TSourceItem* source = FindSource(index);
  if (source == nullptr) {
    CopyToBuffer(buffer, bufferSize, NotFound(index));
    return rsBadSource;
  }
  // The length is limited by the buffer size, so a string without a terminating zero is not read
  // beyond its end.
  const std::string openString =
      buffer == nullptr ? std::string() : std::string(buffer, strnlen(buffer, std::min(bufferSize, kMultiBufferSize)));
  uint8_t userId = 255;
  std::string port, baud, text;
  ZT_Result r = source->SplitConnectionString(openString, userId, port, baud);
  if (r == ZT_Err_BadFormat) {
    text = "Invalid connection string: " + openString;
    LogError(source->LogId, "SplitConnectionString: " + text);
  } else {
    LogLine(source->LogId,
            fmt::format("Multi_OpenConnection_i: UserID={}, Port={}, Baud={}", userId, port, baud));
    // The old connection is closed only after the new string has been accepted, so a badly formed
    // string leaves a running connection open. If the open itself fails, the source is left
    // without its former connection.
    source->CloseConnection();
    r = source->OpenConnection(userId, port, baud, blockingIO, toolContext);
    if (r == ZT_No_Err) return rsReport;
    text = source->LastErrorText;
    if (r == ZT_Err_BadFormat) text += openString;
    LogError(source->LogId, "Multi_OpenConnection_i: " + text);
  }
  int32_t logId = -1;
  {
    std::lock_guard<std::recursive_mutex> lock(ApiLock());
    logId = State().LogId();
  }
  LogError(logId, fmt::format("Multi_OpenConnectionEx({}): {}", index, text));
  if (!text.empty()) CopyToBuffer(buffer, bufferSize, text);
  return rsErrorText;
}

void Multi_CloseConnection(int32_t index) {
  TSourceItem* source = FindSource(index);
  if (source == nullptr) return;
  LogLine(source->LogId, fmt::format("Multi_CloseConnection({})", index));
  source->CloseConnection();
}

void Multi_CutCommand(int32_t index) {
  TSourceItem* source = FindSource(index);
  if (source == nullptr) return;
  source->CutCommand();
}

// ---- reports and commands ----------------------------------------------------------------------------

int32_t Multi_GetReportEx(int32_t index, char* buffer, int64_t& time, size_t bufferSize) {
  // Serves one report request through the pool: order and claim it under the lock, read the device
  // without the lock, then collect the result under the lock again. The lock is free during the
  // reading so that other sources can be polled at the same time.
  const uint64_t threadId = CurrentThreadId();
  // This thread's items and their slot numbers; the storage stays with the thread.
  thread_local std::vector<std::pair<TGetReportItem*, int32_t>> mine;
  mine.clear();
  int32_t orderCount = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(ApiLock());
    TApiState& s = State();
    // Requests handed over by earlier calls are cleared first. Otherwise the finished request of
    // this source would look like a running one in the test below.
    for (auto& item : s.UsedPool())
      if (item && item->State == 3) {
        s.Spare.push_back(std::move(item));
        --s.PoolCount;
      }
    while (s.PoolEnd > 0 && !s.Pool[s.PoolEnd - 1]) --s.PoolEnd;
    TSourceItem* source = Find(index);
    if (source == nullptr) {
      CopyToBuffer(buffer, bufferSize, NotFound(index));
      return rsBadSource;
    }
    const auto empty = [&] {
      CopyToBuffer(buffer, bufferSize, "");
      return rsReport;
    };
    // A full pool is logged and answered with an empty report, so the caller simply polls again.
    if (s.PoolCount >= kMaxReportOrders) {
      LogError(s.LogId(), fmt::format("GetReportEx OrderCount = CmaxOrder {}", kMaxReportOrders));
      return empty();
    }
    // Only one request per source may be under way. A second thread polling the same source gets
    // an empty report instead of waiting.
    for (const auto& item : s.UsedPool())
      if (item && item->SourceIndex == index) {
        LogError(s.LogId(), "GetReportEx is running yet");
        return empty();
      }
    for (size_t i = 0; i < s.Pool.size(); ++i)
      if (auto& slot = s.Pool[i]; !slot) {
        // The end grows only when the free slot lies beyond it: taking slot 2 with an end of 2
        // gives 3, while filling a gap at slot 0 changes nothing.
        s.PoolEnd = std::max(s.PoolEnd, i + 1);
        if (s.Spare.empty()) {
          slot = std::make_unique<TGetReportItem>();
        } else {
          // A spare object is overwritten with a default one, so nothing of its previous report is
          // carried over.
          slot = std::move(s.Spare.back());
          s.Spare.pop_back();
          *slot = TGetReportItem();
        }
        slot->ThreadId = threadId;
        slot->Source = source;
        slot->SourceIndex = index;
        slot->State = 0;
        ++s.PoolCount;
        break;
      }
    // Claim this thread's ordered requests.
    for (size_t slot = 0; slot < s.PoolEnd; ++slot) {
      auto& item = s.Pool[slot];
      if (item && item->State == 0 && item->ThreadId == threadId) {
        // Set under the lock: from here on the request belongs to this thread, and the raw pointer
        // stays valid because only requests in state 3 are taken out of the pool.
        item->State = 1;
        mine.emplace_back(item.get(), int32_t(slot) + 1);
      }
    }
    orderCount = s.PoolCount;
  }

  // Serve them without the lock; only this thread touches a running item.
  for (auto [item, slot] : mine) {
    item->Text.clear();
    item->Time = -1;
    try {
      // Set for the time of the read and cleared after the try block, so it is also cleared when
      // the read throws.
      item->Source->CurrentReportItem = item;
      item->Result = item->Source->GetReport(item->Text, item->Time);
    } catch (const std::exception& e) {
      LogException(item->Source->LogId, fmt::format("Multi_GetReportEx Exception bei GetReport: i={}, count={}", slot, orderCount), e);
      // An exception becomes a result of its own. If it left the function, the request would stay
      // in state 1 and block each later poll of this source.
      item->Result = ZT_DLL_internalError;
      item->Text = e.what();
    } catch (...) {
      LogError(item->Source->LogId, "Multi_GetReportEx Exception bei GetReport");
      item->Result = ZT_DLL_internalError;
      item->Text = "unknown exception";
    }
    item->Source->CurrentReportItem = nullptr;
  }

  int32_t status = rsReport;
  std::string text;
  bool found = false;
  int64_t itemTime = -1;
  {
    std::lock_guard<std::recursive_mutex> lock(ApiLock());
    TApiState& s = State();
    // The change waits for the lock because other threads look at the states while they scan the
    // pool.
    for (auto [item, slot] : mine) item->State = 2;
    for (auto& item : s.UsedPool())
      if (item && item->State == 2 && item->SourceIndex == index) {
        status = ResultToReportStatus(item->Result);
        text = std::move(item->Text);
        itemTime = item->Time;
        // The slot is not freed here; the next call of any thread moves it to the spare ones.
        item->State = 3;
        found = true;
        break;
      }
  }
  // A cut text is reported only in place of a plain success, so an error status is not hidden by
  // it.
  if (CopyToBuffer(buffer, bufferSize, text) && status == rsReport) status = rsReportCut;
  // Without a finished request the caller's time keeps its value.
  if (found) time = itemTime;
  return status;
}

int32_t Multi_SendCommand(int32_t index, char* buffer, int32_t length, size_t bufferSize) {
  // The lower bound is tested before the conversion to size_t, where a negative length would
  // become huge. Zero bytes are part of a command, so the length has to come from the caller.
  if (length < 1 || length > 127 || size_t(length) > bufferSize || buffer == nullptr) {
    CopyToBuffer(buffer, bufferSize, fmt::format("Invalid command length = {}, valid: 1..127", length));
    return rsCommandIgnored;
  }
  TSourceItem* source = FindSource(index);
  if (source == nullptr) {
    CopyToBuffer(buffer, bufferSize, NotFound(index));
    return rsBadSource;
  }
  std::string command(buffer, size_t(length));
  const int32_t status = ResultToReportStatus(source->SendCommand(command));
  // When the command is not accepted, SendCommand has replaced it with a text for the user. After
  // success the buffer is left alone.
  if (status != rsReport) CopyToBuffer(buffer, bufferSize, command);
  return status;
}

// ---- settings of a source ------------------------------------------------------------------------------

int32_t Multi_SetDecimalSeparator(int32_t index, char c) {
  TSourceItem* source = FindSource(index);
  if (source == nullptr) return rsBadSource;
  source->SetDecimalSeparator(c);
  return rsReport;
}

int32_t Multi_SetTimestampReport(int32_t index, bool on) {
  TSourceItem* source = FindSource(index);
  if (source == nullptr) return rsBadSource;
  source->SetTimestampReport(on);
  return rsReport;
}

std::string Multi_SetOutputPath(int32_t index, const std::string& path) {
  TSourceItem* source = FindSource(index);
  if (source == nullptr) return NotFound(index);
  std::string p = path;
  // One trailing separator is removed, so "data/" and "data" name the same folder.
  if (!p.empty() && (p.back() == '/' || p.back() == '\\')) p.pop_back();
  return source->SetOutputPath(p);
}

std::string Multi_SetDebugLog(int32_t index, bool on, const std::string& part) {
  TSourceItem* source = FindSource(index);
  if (source == nullptr) return NotFound(index);
  return source->SetDebugLog(on, part);
}

std::string Multi_GetDebugLogFileName(int32_t index) {
  TSourceItem* source = FindSource(index);
  if (source == nullptr) return NotFound(index);
  return source->GetDebugLogFileName();
}

std::string Multi_GetDebugLogError(int32_t index) {
  TSourceItem* source = FindSource(index);
  if (source == nullptr) return {};
  return source->GetDebugLogError();
}

int32_t Multi_DebugFlags(int32_t index, bool reportLog, bool lowLevelLog) {
  TSourceItem* source = FindSource(index);
  if (source == nullptr) return rsBadSource;
  LogLine(source->LogId, fmt::format("Multi_DebugFlags({}): ReportLog={}, LowLevelLog={}", index,
                                     BoolText(reportLog), BoolText(lowLevelLog)));
  source->SetReportLog(reportLog);
  source->SetLowLevelLog(lowLevelLog);
  return rsReport;
}

int32_t Multi_SetDebugLogMode(int32_t index, int32_t mode, uint32_t sizeLimit) {
  TSourceItem* source = FindSource(index);
  if (source == nullptr) return rsBadSource;
  source->SetDebugLogMode(mode, sizeLimit);
  return rsReport;
}

// ---- device getters ------------------------------------------------------------------------------------

int32_t Multi_GetBufferAmount(int32_t index, uint32_t& count, uint32_t& highWater) {
  TSourceItem* source = FindSource(index);
  if (source == nullptr) return rsErrorText;
  source->GetBufferAmounts(count, highWater);
  return rsReport;
}

uint32_t Multi_GetCFBufferAmount(int32_t index) {
  return OnSource<uint32_t>(index, 0, [](TSourceItem& source) { return source.GetCFBufferAmount(); });
}

// 255 is the answer for an unknown index.
uint8_t Multi_GetDeviceUserID(int32_t index) {
  return OnSource<uint8_t>(index, 255, [](TSourceItem& source) { return source.GetCFUserID(); });
}

bool Multi_IsFileSource(int32_t index) {
  TSourceItem* source = FindSource(index);
  return source && source->IsFileSource();
}

uint16_t Multi_GetHardFeature(int32_t index) {
  return OnSource<uint16_t>(index, 0, [](TSourceItem& source) { return source.GetHardFeature(); });
}

// -1 stands for an unknown index, apart from 0, which means that the version is not known yet.
int32_t Multi_GetFirmwareVersion(int32_t index) {
  return OnSource<int32_t>(index, -1, [](TSourceItem& source) { return source.GetFirmwareVersion(); });
}

uint32_t Multi_GetSerialNumberValue(int32_t index) {
  return OnSource<uint32_t>(index, 0xFFFFFFFFu, [](TSourceItem& source) { return source.GetSerialNumberValue(); });
}

uint8_t Multi_GetDeviceStartState(int32_t index) {
  return OnSource<uint8_t>(index, 0, [](TSourceItem& source) { return source.GetDeviceStartState(); });
}

int32_t Multi_GetCalibFactorFloatToInt(int32_t index) {
  return OnSource<int32_t>(index, 0, [](TSourceItem& source) { return source.CalibFactor; });
}

namespace {

// Runs a calibration or QHR operation when the connection supports it.
int32_t DeviceDataOperation(int32_t index, int32_t minFirmware, bool serialSupported,
                            const std::function<bool(TZT_BaseDevice&, TZT_ReportDevice&)>& fn) {
  TSourceItem* source = FindSource(index);
  if (source == nullptr) return rsBadSource;
  // This value remains when WithDevice does not run the function, so it also covers a source
  // without a device to work on.
  int32_t status = rsBadSource;
  source->WithDevice([&](TZT_BaseDevice& device, TZT_ReportDevice& reader) {
    const bool simul = device.DeviceType == ZT_Simul;
    // The simulation is exempt from the firmware limit. A version of 0 counts as too old here,
    // whereas ValidateCommand lets it pass.
    if ((!serialSupported && device.DeviceType == ZT_Serial) || (!simul && device.FirmwareVersion < minFirmware)) {
      status = rsNotSupported;
      return;
    }
    status = fn(device, reader) ? rsReport : rsErrorText;
  });
  return status;
}

}  // namespace

int32_t Multi_SetCalibrationData(int32_t index, const std::string& text) {
  return DeviceDataOperation(index, 62, false,
                             [&](TZT_BaseDevice& d, TZT_ReportDevice&) { return d.SetCalibrationDataString(text); });
}

int32_t Multi_ReadQHRData(int32_t index) {
  return DeviceDataOperation(index, 67, true,
                             [&](TZT_BaseDevice& d, TZT_ReportDevice& r) { return d.ReadQHRData(&r); });
}

int32_t Multi_SetQHRData(int32_t index, const std::string& text) {
  return DeviceDataOperation(index, 67, false,
                             [&](TZT_BaseDevice& d, TZT_ReportDevice&) { return d.SetQHRDataString(text); });
}

// ---- local TCP data server ---------------------------------------------------------------------------

int32_t Multi_StartTcpServer(int32_t index, uint16_t& port) {
  TSourceItem* source = FindSource(index);
  if (source == nullptr) return rsBadSource;
  LogLine(source->LogId, fmt::format("Multi_StartTcpServer({}) aPort={}", index, port));
  // The server works on a copy, so the caller's port changes only when the start succeeded.
  uint16_t p = port;
  if (!source->StartTcpServer(p)) return rsErrorText;
  port = p;
  return rsReport;
}

int32_t Multi_StopTcpServer(int32_t index) {
  // The meaning is reversed compared with the start: true from StopTcpServer leads to the error
  // status.
  return OnSource<int32_t>(index, rsBadSource,
                           [](TSourceItem& source) { return source.StopTcpServer() ? rsErrorText : rsReport; });
}

std::string Multi_GetTcpServerError(int32_t index) {
  TSourceItem* source = FindSource(index);
  if (source == nullptr) return NotFound(index);
  return source->GetTcpServerError();
}

std::string Multi_GetTcpServerClients(int32_t index) {
  TSourceItem* source = FindSource(index);
  return source ? source->GetTcpServerClients() : std::string();
}

void Multi_TakeLogData(int32_t index, const char* text, int32_t logType) {
  TSourceItem* source = FindSource(index);
  if (source == nullptr || text == nullptr) return;
  source->TakeLogData(text, logType);
}

bool Multi_HasDataServer(int32_t index) {
  TSourceItem* source = FindSource(index);
  return source != nullptr && source->HasTcpServer();
}

int32_t Multi_SetOnAppData(int32_t index, TAppDataHandler handler) {
  // The handler is moved only once a source has been found, and the function runs at most once, so
  // nothing uses it after the move.
  return OnSource<int32_t>(index, rsBadSource, [&](TSourceItem& source) {
    return source.SetOnAppData(std::move(handler)) == ZT_No_Err ? rsReport : rsServerDown;
  });
}

// ---- data files ------------------------------------------------------------------------------------------

int32_t Multi_SaveBinaryData(int32_t index, const std::string& part) {
  return OnSource<int32_t>(index, rsBadSource,
                           [&](TSourceItem& source) { return source.SaveBinaryData(part) ? rsReport : rsClosed; });
}

int32_t Multi_StopSaveBinaryData(int32_t index) {
  return OnSource<int32_t>(index, rsBadSource,
                           [](TSourceItem& source) { return source.StopSaveBinaryData() ? rsReport : rsClosed; });
}

int32_t Multi_SaveReportData(int32_t index, const std::string& part) {
  TSourceItem* source = FindSource(index);
  if (source == nullptr) return rsBadSource;
  source->SaveReportData(part);
  return rsReport;
}

int32_t Multi_StopSaveReportData(int32_t index) {
  TSourceItem* source = nullptr;
  {
    std::lock_guard<std::recursive_mutex> lock(ApiLock());
    // Asked before Find, which would create a new state. Stopping after a shut-down therefore
    // counts as done and does not start the API again.
    if (!StatePtr()) return rsReport;
    source = Find(index);
  }
  if (source == nullptr) return rsBadSource;
  return source->StopSaveReportData() ? rsReport : rsErrorText;
}

}  // namespace qmx
