/*
 * Shares one opened USB device among several TZT_UsbDevice objects. Each pass of Execute sends at
 * most one queued command and then reads one block, whose header decides which object receives the
 * payload. A device waits in FNewDevices until a block with its user id moves it to a slot of
 * FDevices; commands for another device than the active one are preceded by a user switch. Lock
 * guards these lists and the command queue, but is released during USB reads, so a target is
 * checked again before its data are delivered. A failed transfer sets terminated_, which ends the
 * loop.
 */
#include "transports/usb_thread.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/circular_buffer.h"
#include "base/logger.h"
#include "base/utils.h"
#include "protocol/data_block_header.h"
#include "transports/libusb_device.h"
#include "transports/usb_device.h"
#include "transports/usb_port.h"

namespace qmx {

namespace {

std::string Thousands(uint32_t n) { return IntToStrGrouped(n, '.'); }

// The command classes, by the bytes behind the length byte.
uint8_t Cmd(const std::string& c, size_t i) { return c.size() > i ? uint8_t(c[i]) : 0; }
// True for bytes with the high bit set, except 0x85 and the range 0xBC to 0xBF: 0x92 counts, 0x85,
// 0xBE and 0x02 don't. A command too short to have this byte gives 0 through Cmd and matches none
// of the classes here.
bool IsStreamInterrupting(uint8_t c) { return (c & 0x80) != 0 && c != 0x85 && !(c >= 0xBC && c <= 0xBF); }
// SendNextCommand sends a user switch before these commands even when the device is already the
// active one.
bool IsUserBound(uint8_t c, uint8_t d) { return c == 0x85 && ((d >= 0x74 && d <= 0x77) || d == 0x60); }
bool IsStopOrReset(uint8_t c, uint8_t d) { return c == 0x85 && (d == 0x60 || d == 0x50); }
// For 0x02 and 0x03 the second byte doesn't matter. A match makes SendCommandIntern delay the
// command that follows.
bool IsFlashAccess(uint8_t c, uint8_t d) { return (c == 0x85 && (d == 0x23 || d == 0x43)) || c == 0x02 || c == 0x03; }

}  // namespace

// Opens the USB device on the caller's thread and starts the reader only if that worked and
// createSuspended is false. A failed open doesn't throw: the object is left with no new devices, a
// count of 0 and terminated_ set, so the caller has to check for that. Without a thread, ReadStep
// and CommandStep do the work of the loop one step at a time.
TZT_UsbThread::TZT_UsbThread(TZT_UsbDevice* owner, bool createSuspended) : suspended_(createSuspended) {
  FOwner = owner;
  FNewDevices.push_back(owner);
  logId_ = owner->LogId;
  ActiveDevice = owner;
  TimeoutLimit = owner->ContextToolFlag ? kDefaultTimeoutLimit * 30 : kDefaultTimeoutLimit;
  Log(std::string("TZT_UsbThread created, CreateSuspended=") + BoolText(createSuspended) + ", FOwner " +
      owner->ToString());
  if (OpenUSB()) {
    deviceCount_ = 1;
    if (!suspended_) thread_ = TStackThread(kReaderThreadStackSize, [this] { Execute(); });
  } else {
    LogErr("TZT_UsbThread.Create open failed -> terminate");
    FNewDevices.clear();
    terminated_ = true;
  }
}

TZT_UsbThread::~TZT_UsbThread() {
  LogLine(LogId(), "TZT_UsbThread.Destroy");
  TerminateAndWait();
}

// The flag is set before the join, or the loop would not end. Since the loop sees it only between
// steps, the wait can last as long as a running USB read. joinLock_ makes concurrent callers take
// turns, and the later one finds nothing left to join. A call from the reader itself doesn't join,
// as a thread can't wait for itself. Don't call this from another thread while holding Lock: the
// reader needs it to finish its step.
void TZT_UsbThread::TerminateAndWait() {
  terminated_ = true;
  std::lock_guard<std::mutex> lock(joinLock_);
  if (thread_.joinable() && !thread_.IsCurrent()) thread_.join();
}

// ---- logging -------------------------------------------------------------------------------

void TZT_UsbThread::Log(const std::string& text, TZT_UsbDevice* device) {
  // A device that shares the thread's log id gets no second line, so the same text isn't written
  // twice to one log.
  LogLine(LogId(), text);
  if (device != nullptr && device->LogId != LogId()) LogLine(device->LogId, text);
}

void TZT_UsbThread::LogErr(const std::string& text, TZT_UsbDevice* device) {
  LogError(LogId(), text);
  if (device != nullptr && device->LogId != LogId()) LogError(device->LogId, text);
}

std::string TZT_UsbThread::InfoText(TZT_UsbDevice* device) { return device ? device->InfoText() : "nil"; }

// ---- open and close ----------------------------------------------------------------------------

bool TZT_UsbThread::Open_Linux() {
  Log("TZT_UsbThread.Open_Linux");
  TZT_UsbDevice* owner = FOwner;
  try {
    FLibDeviceCDC = std::make_shared<TZT_LibUsbDeviceCDC>(LogId(), owner->VID, owner->PID, owner->Serialnumber);
    Log("LibUsb ZT_CDC device reset");
    // A failed reset is logged and thrown on to the outer handler, which reports it as a failed
    // open and frees the device object made just before.
    try {
      FLibDeviceCDC->Reset();
    } catch (const std::exception& e) {
      LogException(LogId(), "LibUsb ZT_CDC device reset failed -> Free LibDeviceCDC", e);
      throw;
    }
    return true;
  } catch (const std::exception& e) {
    LogException(LogId(), "TZT_UsbThread.Open_Linux failed", e);
    owner->SetSystemError(6, "Error open Z+T device \"" + owner->GetDeviceName() + "\": ", e.what());
    // Repeated attempts would report the same failure again; the flag limits this message to the
    // first one.
    if (!OpenErrorReported) {
      LogError(LogId(), "### " + owner->ErrorText + " ###");
      OpenErrorReported = true;
    }
    if (FLibDeviceCDC) {
      LogError(LogId(), "TZT_UsbThread.Open_Linux create failed -> Free LibDeviceCDC");
      FLibDeviceCDC.reset();
    }
    return false;
  }
}

// Lock is recursive, which lets ApplyTimeouts take it again from here. The owner's last error is
// cleared only after both the open and the time-outs have succeeded.
bool TZT_UsbThread::OpenUSB() {
  std::lock_guard<std::recursive_mutex> lock(Lock);
  if (!Open_Linux()) return false;
  if (FLibDeviceCDC) {
    if (!ApplyTimeouts(FOwner->ReadTimeoutMs)) {
      Log("TZT_UsbThread.OpenUSB failed -> Free LibDeviceCDC");
      FLibDeviceCDC.reset();
      return false;
    }
    FOwner->ClearLastError();
  }
  Log("TZT_UsbThread.OpenUSB ok");
  return true;
}

bool TZT_UsbThread::ApplyTimeouts(uint32_t readTimeoutMs) {
  std::lock_guard<std::recursive_mutex> lock(Lock);
  if (!FLibDeviceCDC) return false;
  FLibDeviceCDC->ReadTimeoutMultiplier = 0;
  FLibDeviceCDC->ReadTimeoutConstant = readTimeoutMs;
  Log(fmt::format("CDC Thread Read Timeouts: ReadTimeoutMultiplier={}, ReadTimeoutConstant={}", 0, readTimeoutMs));
  FLibDeviceCDC->WriteTimeoutMultiplier = 20;
  FLibDeviceCDC->WriteTimeoutConstant = 0;
  Log(fmt::format("USB Write Timeouts: WriteTimeoutMultiplier={}, WriteTimeoutConstant={}", 20, 0));
  return true;
}

void TZT_UsbThread::CloseUSB() {
  Log("TZT_UsbThread.CloseUSB");
  std::lock_guard<std::recursive_mutex> lock(Lock);
  FLibDeviceCDC.reset();
  if (FOwner) Log("TZT_UsbThread.CloseUSB Handle closed " + FOwner->GetDeviceName());
}

bool TZT_UsbThread::GetUSBOpened() {
  std::lock_guard<std::recursive_mutex> lock(Lock);
  if (!FLibDeviceCDC) return false;
  Log("TZT_UsbThread.GetUSBOpened True");
  return true;
}

bool TZT_UsbThread::ResetUSB() {
  std::lock_guard<std::recursive_mutex> lock(Lock);
  if (!FLibDeviceCDC) return false;
  FLibDeviceCDC->Reset();
  return true;
}

// ---- devices --------------------------------------------------------------------------------------

bool TZT_UsbThread::HasDevice(TZT_UsbDevice* device) {
  std::lock_guard<std::recursive_mutex> lock(Lock);
  // Compares device names, not pointers, so an object that was never added can ask whether its
  // device is the one already opened here. On a match it also takes over the owner's MultiUSB
  // state.
  const bool has = FOwner != nullptr && device->GetDeviceName() == FOwner->GetDeviceName();
  if (has && FOwner->MultiUSB) device->SetMultiUSB();
  LogLine(device->LogId, "TZT_UsbThread.HasDevice(" + device->InfoText() + ") " + BoolText(has));
  return has;
}

// The device has no slot yet; PickTarget gives it one when the first block for its user id
// arrives. deviceCount_ covers waiting and placed devices together, so that move leaves it
// unchanged.
int32_t TZT_UsbThread::AddDevice(TZT_UsbDevice* device) {
  std::lock_guard<std::recursive_mutex> lock(Lock);
  FNewDevices.push_back(device);
  ++deviceCount_;
  Log(fmt::format("TZT_UsbThread.AddDevice: Count={}, NewCount={}, Device={}", deviceCount_, FNewDevices.size(),
                  device->InfoText()),
      device);
  DumpDevices(LogId());
  return deviceCount_;
}

// Takes no lock, so the caller must hold Lock. An owner that is in neither list is not found,
// which is why callers compare with FOwner separately. The pointer is only compared, never
// followed, so it may belong to a device that has already gone.
bool TZT_UsbThread::IsRegistered(const TZT_UsbDevice* device) const {
  if (device == nullptr) return false;
  for (int u = 1; u <= 4; ++u)
    if (FDevices[u] == device) return true;
  return std::find(FNewDevices.begin(), FNewDevices.end(), device) != FNewDevices.end();
}

// Looks in the slots first, then among the waiting devices, and finally accepts an owner found in
// neither. After that it clears the other references to the device, hands ownership on and, with
// the last device gone, asks the thread to end. Returns the number of devices left.
int32_t TZT_UsbThread::RemoveDevice(TZT_UsbDevice* device) {
  std::lock_guard<std::recursive_mutex> lock(Lock);
  Log("TZT_UsbThread.RemoveDevice(" + device->InfoText() + "): Suche FDevices", device);
  bool found = false;
  for (int u = 1; u <= 4; ++u) {
    if (FDevices[u] != device) continue;
    FDevices[u] = nullptr;
    --deviceCount_;
    found = true;
    Log(fmt::format("TZT_UsbThread.RemoveDevice(FDevices): DeviceCount={}, NewCount={}, Device={}", deviceCount_,
                    FNewDevices.size(), device->InfoText()),
        device);
  }
  if (!found) {
    Log("TZT_UsbThread.RemoveDevice(" + device->InfoText() + "): Suche FNewDevices", device);
    for (size_t i = FNewDevices.size(); i-- > 0;) {
      if (FNewDevices[i] != device) continue;
      FNewDevices.erase(FNewDevices.begin() + std::ptrdiff_t(i));
      --deviceCount_;
      found = true;
      Log(fmt::format("TZT_UsbThread.RemoveDevice(FNewDevices): DeviceCount={}, NewCount={}, Device={}",
                      deviceCount_, FNewDevices.size(), device->InfoText()),
          device);
      break;
    }
  }
  if (!found && device == FOwner) {
    if (deviceCount_ > 0) --deviceCount_;
    Log(fmt::format("TZT_UsbThread.RemoveDevice=FOwner: DeviceCount={}, NewCount={}, Device={}", deviceCount_,
                    FNewDevices.size(), device->InfoText()),
        device);
  }
  // The device goes: its queued commands go first, and nothing refers to it any more.
  const size_t before = Commands.size();
  std::erase_if(Commands, [&](const TCommand& c) { return c.Device == device; });
  if (Commands.size() != before)
    Log(fmt::format("TZT_UsbThread.RemoveDevice: {} queued commands purged", before - Commands.size()), device);
  if (ActiveDevice == device) ActiveDevice = nullptr;
  if (ToolsTarget == device) ToolsTarget = nullptr;
  if (device == FOwner && deviceCount_ > 0) {
    TZT_UsbDevice* next = nullptr;
    // Searches from slot 4 downwards: with slots 1 and 3 in use, the device in slot 3 becomes the
    // owner. The thread's log id moves with the ownership.
    for (int u = 4; u >= 1 && next == nullptr; --u) next = FDevices[u];
    // A device still waiting for its first block takes over when no slot is occupied.
    if (next == nullptr && !FNewDevices.empty()) next = FNewDevices.front();
    if (next != nullptr) {
      FOwner = next;
      logId_ = next->LogId;
      Log("TZT_UsbThread.RemoveDevice: neuer FOwner=" + next->InfoText());
    }
  }
  if (deviceCount_ <= 0) {
    Log("TZT_UsbThread.RemoveDevice: last device -> Close", device);
    Close();
  }
  DumpDevices(LogId());
  return deviceCount_;
}

// Only asks for the end. The thread goes on reading until a read brings nothing while no command
// is queued, so data still arriving and commands still waiting are dealt with first.
void TZT_UsbThread::Close() {
  std::lock_guard<std::recursive_mutex> lock(Lock);
  for (int u = 1; u <= 4; ++u)
    if (FDevices[u]) LogLine(FDevices[u]->LogId, "TZT_UsbThread.Close -> terminate on timeout");
  for (TZT_UsbDevice* d : FNewDevices) LogLine(d->LogId, "TZT_UsbThread.Close -> terminate on timeout");
  TerminateOnTimeout = true;
}

void TZT_UsbThread::DumpDevices(int32_t logId) {
  std::lock_guard<std::recursive_mutex> lock(Lock);
  for (int u = 1; u <= 4; ++u) LogLine(logId, fmt::format("TZT_UsbThread.FDevices[{}]={}", u, InfoText(FDevices[u])));
  for (size_t i = 0; i < FNewDevices.size(); ++i)
    LogLine(logId, fmt::format("TZT_UsbThread.FNewDevices[{}]={}", i, InfoText(FNewDevices[i])));
}

TZT_UsbDevice* TZT_UsbThread::Owner() {
  std::lock_guard<std::recursive_mutex> lock(Lock);
  return FOwner;
}

bool TZT_UsbThread::IsOwner(const TZT_UsbDevice* device) {
  std::lock_guard<std::recursive_mutex> lock(Lock);
  return FOwner == device;
}

int32_t TZT_UsbThread::DeviceCount() {
  std::lock_guard<std::recursive_mutex> lock(Lock);
  return deviceCount_;
}

std::string TZT_UsbThread::GetErrorText() {
  std::lock_guard<std::recursive_mutex> lock(Lock);
  return ErrorText;
}

int32_t TZT_UsbThread::GetTimeoutCount() {
  std::lock_guard<std::recursive_mutex> lock(Lock);
  return TimeoutCount;
}

// Code, text and flag change under one hold of Lock, so GetErrorText can't return a half-written
// text.
void TZT_UsbThread::EndWith(int32_t code, const std::string& text) {
  std::lock_guard<std::recursive_mutex> lock(Lock);
  errorCode_ = code;
  ErrorText = text;
  terminated_ = true;
}

// ---- the loop ------------------------------------------------------------------------------------

void TZT_UsbThread::Execute() {
  Log("ZT_UsbThread started");
  while (!terminated_) {
    // Sending comes before reading, so a queued command goes out before the read waits for data.
    // The flag is tested again in between because a failed send sets it. Exceptions are turned
    // into a stored error, as one escaping the thread function would end the whole process.
    try {
      SendNextCommand();
      if (!terminated_) ReadCDCBlock();
    } catch (const std::exception& e) {
      LogException(LogId(), "TZT_UsbThread.Execute failed", e);
      EndWith(kErrException, e.what());
    }
  }
  Log("ZT_UsbThread terminated");
}

// One reading pass with the same error handling as the loop. The result tells whether the thread
// may go on, not whether a block was received.
bool TZT_UsbThread::ReadStep() {
  if (terminated_) return false;
  try {
    ReadCDCBlock();
  } catch (const std::exception& e) {
    LogException(LogId(), "TZT_UsbThread.Execute failed", e);
    EndWith(kErrException, e.what());
  }
  return !terminated_;
}

// With evenTerminated a queued command can still be sent after terminated_ was set, since
// SendNextCommand doesn't test the flag itself. The result is then still false.
bool TZT_UsbThread::CommandStep(bool evenTerminated) {
  if (terminated_ && !evenTerminated) return false;
  try {
    SendNextCommand();
  } catch (const std::exception& e) {
    LogException(LogId(), "TZT_UsbThread.Execute failed", e);
    EndWith(kErrException, e.what());
  }
  return !terminated_;
}

// Returns 0 or a negative code; success with count 0 means that nothing arrived. The device object
// is copied under Lock and read without it, so other threads can queue commands during the wait,
// and a CloseUSB in that time can't destroy the object being read from.
int TZT_UsbThread::ReadBytes(uint8_t* buffer, uint32_t n, uint32_t& count, std::string& errorName) {
  std::shared_ptr<TZT_LibUsbDeviceCDC> lib;
  {
    std::lock_guard<std::recursive_mutex> lock(Lock);
    lib = FLibDeviceCDC;
  }
  count = 0;
  if (!lib) return kUsbErrorNoDevice;
  if (lib->Read(buffer, n, count)) return 0;
  errorName = UsbErrorName(lib->LastError);
  // A failed read whose LastError isn't negative becomes an I/O error, because 0 would look like
  // success to the callers.
  return lib->LastError < 0 ? lib->LastError : kUsbErrorIO;
}

// Prefers a device that already has id u, or has none yet (255) but requested u. Only if there is
// none does it take a device without a requested id. Both passes run from the newest entry back.
// For u=2, a device that requested 2 wins over a newer one that requested 255. The caller must
// hold Lock.
TZT_UsbDevice* TZT_UsbThread::FindNewDeviceFor(uint32_t u) {
  for (size_t i = FNewDevices.size(); i-- > 0;) {
    TZT_UsbDevice* d = FNewDevices[i];
    const uint8_t cf = d->CFUserID;
    if (cf == u || (cf == 255 && d->RequestedUserID == u)) return d;
  }
  for (size_t i = FNewDevices.size(); i-- > 0;)
    if (FNewDevices[i]->RequestedUserID == 255) return FNewDevices[i];
  return nullptr;
}

void TZT_UsbThread::ReadCDCBlock() {
  {
    std::lock_guard<std::recursive_mutex> lock(Lock);
    if (!FLibDeviceCDC) {
      LogErr("TZT_UsbThread.ReadCDCBlock: FLibDeviceCDC = nil");
      terminated_ = true;
      return;
    }
  }
  TCdcBlockRead b;
  if (!ReadBlockHeader(b)) return;
  {
    // Target choice and header handling share one hold of Lock, so the target can't be removed
    // between them. It can be removed during the read that follows, which is why DeliverBlock
    // checks it once more.
    std::lock_guard<std::recursive_mutex> lock(Lock);
    PickTarget(b);
    if (!b.Ignore) ApplyBlockHeader(b);
  }
  // An ignored block is read to its end as well; otherwise its remaining bytes would be taken for
  // the next header.
  if (!ReadBlockRest(b)) return;
  std::lock_guard<std::recursive_mutex> lock(Lock);
  DeliverBlock(b);
}

// r is a negative code and is reported as a positive number: -4 gives "(4)=" and the error name.
// Codes 4 and 1 are stored as kErrDeviceGone, while the text and the posted error keep the
// original number. Must be called with Lock held, and it always ends the thread.
void TZT_UsbThread::ReadFailed(int r, const std::string& prefix, const std::string& name, TZT_UsbDevice* who,
                               const std::string& detail) {
  int32_t code = -r;
  const std::string text = fmt::format("{}: ({})={}", prefix, code, name);
  if (who) who->PostThreadError(code, prefix, name);
  LogErr("### " + text + " ###", who);
  if (!detail.empty()) LogErr(detail, who);
  if (code == 4 || code == 1) code = kErrDeviceGone;
  errorCode_ = code;
  ErrorText = text;
  terminated_ = true;
}

// If the frame doesn't fit, everything unread is discarded and the frame is inserted into the
// empty buffer. The reader of the buffer learns of the loss through the overflow flag.
void TZT_UsbThread::InsertReport(TZT_UsbDevice* target, const std::string& frame) {
  if (target->ReceiveBuffer->InsertAnsiString(frame)) return;
  target->SetBufferOverflow();
  ErrorText = "ReadCDCBlock: Receive buffer overflow, buffer cleared";
  LogErr(ErrorText, target);
  target->ReceiveBuffer->Clear();
  target->ReceiveBuffer->InsertAnsiString(frame);
}

// False means that there is no block to go on with, which covers a plain time-out as well as an
// error. Whether the loop ends is decided by terminated_ alone.
bool TZT_UsbThread::ReadBlockHeader(TCdcBlockRead& b) {
  // Block data follow the header from offset 0 of this buffer.
  uint8_t first[kPacketSize] = {};
  uint32_t n = 0;
  std::string errorName;
  const int r = ReadBytes(first, kPacketSize, n, errorName);
  if (r != 0) {
    std::lock_guard<std::recursive_mutex> lock(Lock);
    // The device was closed while the read was running, so the failed read isn't reported as a USB
    // error. The next ReadCDCBlock finds no device and ends the thread.
    if (!FLibDeviceCDC) {
      LogErr("TZT_UsbThread.ReadCDCBlock after Read: FLibDeviceCDC = nil");
      return false;
    }
    ReadFailed(r, "Reading from USB failed", errorName, FOwner, {});
    return false;
  }
  if (n == 0) {
    std::lock_guard<std::recursive_mutex> lock(Lock);
    TZT_UsbDevice* owner = FOwner;
    // Tested before the time-out rules: a waiting command must still get its turn in the next
    // pass, even after Close. This empty read isn't counted either.
    if (!Commands.empty()) {
      LogErr("ReadCDCBlock: nothing received, but pending commands");
      return false;
    }
    const std::string text = "ReadCDCBlock: nothing received, terminate Thread";
    if (TerminateOnTimeout) {
      errorCode_ = kErrTimeout;
      ErrorText = text;
      if (OwnerStopped)
        Log("ZT_UsbThread: " + text);
      else
        LogErr("ZT_UsbThread: " + text);
      terminated_ = true;
      return false;
    }
    if (owner && owner->ReferenceClockError) {
      LogErr("ReadCDCBlock: timeout during reference clock error -> ignore");
      return false;
    }
    ++TimeoutCount;
    // With a limit of 3, the fourth counted empty read ends the thread. DeliverBlock sets the
    // count back to 0 once it has handed on a payload.
    if (TimeoutCount > TimeoutLimit) {
      errorCode_ = kErrTimeout;
      ErrorText = text;
      LogErr("ZT_UsbThread: " + text);
      terminated_ = true;
      return false;
    }
    LogErr(fmt::format("ReadCDCBlock: timeout count ={} -> ignore", TimeoutCount));
    return false;
  }
  {
    std::lock_guard<std::recursive_mutex> lock(Lock);
    b.LowLevel = FOwner && FOwner->LowLevelLog;
  }
  const std::string firstBytes(reinterpret_cast<const char*>(first), n);
  if (b.LowLevel) Log(fmt::format("ReadCDCBlock: Header-Block lesen ({}) = {}", n, StringToHex(firstBytes)));
  if (n != kPacketSize) LogErr(fmt::format("ReadCDCBlock: Header-Block lesen, Soll={}, Ist={}", kPacketSize, n));
  if (n < CdcHeaderSize) {
    // Too short for a header: dropped, never parsed from stale bytes.
    std::lock_guard<std::recursive_mutex> lock(Lock);
    // The thread keeps running. The stored code makes ApplyBlockHeader insert a report about lost
    // frames ahead of the next block it accepts.
    errorCode_ = kErrBadBlock;
    ErrorText = fmt::format("ReadCDCBlock: first read shorter than a header ({})", n);
    LogErr("### " + ErrorText + ", BlockData=" + StringToHex(firstBytes) + " ###");
    return false;
  }
  b.HeaderBytes = firstBytes.substr(0, CdcHeaderSize);
  TCDCHeaderBlock& h = b.Header;
  ParseCdcHeader(b.HeaderBytes, h);
  // The length comes from the header and sets how much ReadBlockRest collects, so a value above
  // kBlockBufferSize is refused before any more is read.
  if (!IsCdcHeaderValid(h) || CdcBlockLength(h) > kBlockBufferSize) {
    std::lock_guard<std::recursive_mutex> lock(Lock);
    LogErr("### CDC-Header-Block: " + CdcHeaderHexText(h) + " ###");
    LogErr("### " + CdcHeaderText(h) + " ###");
    errorCode_ = kErrBadBlock;
    ErrorText = "ReadCDCBlock: CDC-Header-Block has bad format";
    LogErr("### " + ErrorText + ", BlockData=" + StringToHex(b.HeaderBytes) + " ###");
    return false;
  }
  // What the first packet holds behind the header is already block data; ReadBlockRest appends to
  // it.
  b.Block = firstBytes.substr(CdcHeaderSize);
  b.Tools = CdcToolsData(h);
  return true;
}

void TZT_UsbThread::PickTarget(TCdcBlockRead& b) {
  const TCDCHeaderBlock& h = b.Header;
  // References into b: the assignments below are the method's result, which the later steps read
  // from there.
  TZT_UsbDevice*& target = b.Target;
  uint32_t& u = b.User;
  bool& ignore = b.Ignore;
  const bool tools = b.Tools;
  if (b.LowLevel) {
    Log("### CDC-Header-Block: " + CdcHeaderHexText(h) + " ###");
    Log("### " + CdcHeaderText(h) + " ###");
  }
  if (tools) {
    Log("TZT_UsbThread.ReadCDCBlock ToolsData");
    target = ToolsTarget;
    u = target ? target->CFUserID.load() : 255;
    // Each tools command is good for one answer. Clearing the target here keeps a further tools
    // block from going to a device that no longer waits for one.
    ToolsTarget = nullptr;
    if (target == nullptr) {
      // Nobody waits for a tools answer: the block is read to its end and dropped.
      LogErr("TZT_UsbThread.ReadCDCBlock ToolsData without tools target -> ignore");
      target = FOwner;
      ignore = true;
    }
  } else if (CdcWriteAddress(h) == 0 && CdcReadAddress(h) == 0) {
    // Both addresses are 0, so the header names no user. 255 stands for that, and the block goes
    // to a waiting device further down.
    u = 255;
    LogErr("TZT_UsbThread.ReadCDCBlock CDC-Header-Block: no user -> $FF ###");
  } else {
    u = CdcUserID(h);
    if (FDevices[u] == nullptr) {
      TZT_UsbDevice* d = FindNewDeviceFor(u);
      if (d != nullptr) {
        // Taken out of the waiting list before it gets the slot, so that RemoveDevice finds it in
        // one place only and lowers the count once.
        std::erase(FNewDevices, d);
        FDevices[u] = d;
        Log(fmt::format("TZT_UsbThread.ReadCDCBlock FDevices[{}]={}", u, d->InfoText()));
      } else {
        LogErr(fmt::format("TZT_UsbThread.ReadCDCBlock FDevices[{}]=nil, aber FNewDevices NICHT gefunden", u));
        ignore = true;
        DumpDevices(LogId());
      }
    }
  }
  if (b.LowLevel) Log(fmt::format("### userid={} ###", u));
  if (!tools) {
    if (u == 255) {
      // Devices already refused are passed over. With two devices waiting and the first marked
      // TooManyUsers, the block goes to the second. The chosen device stays in the list, as it
      // still has no id.
      for (TZT_UsbDevice* d : FNewDevices)
        if (!d->TooManyUsers) {
          target = d;
          break;
        }
      if (target == nullptr) {
        LogErr("TZT_UsbThread.ReadCDCBlock userid = $FF, aber in FNewDevices NICHT gefunden");
        target = FOwner;
        ignore = true;
        DumpDevices(LogId());
      }
    } else {
      target = FDevices[u] ? FDevices[u] : FOwner;
    }
  }
  if (target == nullptr) ignore = true;
}

// Called with Lock held and a target that isn't null, before the rest of the block is read. It
// brings the target's state up to date, so that the payload later meets the right user id, an
// emptied buffer and a current ignore flag.
void TZT_UsbThread::ApplyBlockHeader(TCdcBlockRead& b) {
  const TCDCHeaderBlock& h = b.Header;
  TZT_UsbDevice* target = b.Target;
  const uint32_t u = b.User;
  const bool tools = b.Tools;
  Log("TZT_UsbThread.ReadCDCBlock target " + target->InfoText());
  if (target->LowLevelLog && target->LogId != LogId()) {
    LogLine(target->LogId, "### CDC-Header-Block: " + CdcHeaderHexText(h) + " ###");
    LogLine(target->LogId, "### " + CdcHeaderText(h) + " ###");
  }
  if (target->SaveRawData) target->WriteBinaryData(b.HeaderBytes);
  // An earlier block was dropped for its format, when no target was known. The report is made up
  // for now, and the code is cleared so that it appears only once.
  if (errorCode_ == kErrBadBlock) {
    const std::string frame = MakeFramesLostReportFrame();
    Log("Lesen jetzt ok -> Fehlermeldung ERROR_BAD_FORMAT nachholen: " + StringToHex(frame), target);
    errorCode_ = 0;
    ErrorText.clear();
    InsertReport(target, frame);
  }
  if (!tools || u != 255) {
    // The first block that carries an id fixes it for the device. A later block with another id is
    // only logged and doesn't change it. Tools blocks without a known id skip this test.
    if (target->CFUserID == 255 && u != 255) {
      target->SetCFUserID(uint8_t(u));
      Log(fmt::format("### ReadCDCBlock: CF-UserID={}", u), target);
    } else if (u != 255 && target->CFUserID != u) {
      LogErr(fmt::format("ReadCDCBlock target.UserID stimmt nicht, soll={}, ist={}", u, target->CFUserID.load()),
             target);
    }
  }
  if (target->isReconnected && CdcRepeatAddress(h)) {
    const uint32_t p = CdcReadPosition(h);
    const uint32_t expected = target->GetRepeatAddress();
    // After a reconnect the new position must be the remembered one plus this block's byte count.
    // With 0x1000 remembered and 0x200 bytes, only 0x1200 shows that nothing was lost. This has to
    // run before SetRepeatAddress at the end overwrites the remembered position.
    if (expected + CdcByteCount(h) != p) {
      LogErr(fmt::format("RepeatAddress failed: expected={:08X}, found={:08X}", expected, p), target);
      target->SetReconnectFailed(CdcIsRestartBlock(h), CdcBufferCleared(h));
    }
  }
  const uint32_t amount = CdcUserBufferAmount(h);
  target->SetCFBufferAmount(amount);
  if (b.LowLevel || (target->LowLevelLog && target->LogId != LogId()))
    Log("### ReadCDCBlock: CF-UserBuffer amount " + Thousands(amount), target);
  // The data buffered so far are void. The same mark ends the dropping that SendCommandIntern
  // began, and since this runs before DeliverBlock, the payload of this very block is already
  // passed on.
  if (CdcBufferCleared(h)) {
    target->ReceiveBuffer->Clear();
    Log("ReadCDCBlock: BufferCleared", target);
    if (u >= 1 && u <= 4) {
      if (IgnoreDataUntilStreamInterrupted[u])
        Log(fmt::format("ReadCDCBlock: Reset IgnoreDataUntilStreamInterrupted[{}]", u), target);
      IgnoreDataUntilStreamInterrupted[u] = false;
    }
    target->ReceiveBuffer->SetReceivedDataIgnored();
  }
  uint32_t selection = 0;
  // Follows the clearing above, which would otherwise wipe the report. It is thus in the buffer
  // before the block's own payload is written.
  if (CdcChannelSelection(h, selection)) {
    const std::string frame = Make7021ReportFrame(selection);
    InsertReport(target, frame);
    if (!target->SaveRawData) target->WriteBinaryData(frame);
    Log("### ReadCDCBlock ChannelSelectionData added: " + StringToHex(frame), target);
  }
  if (CdcMultiUSB(h)) target->SetMultiUSB();
  if (CdcRepeatAddress(h)) target->SetRepeatAddress(CdcReadPosition(h));
}

// Returns true even when the block stayed short because of empty reads or a termination;
// DeliverBlock notices this by the size. False is returned only for a failed read, which has
// already been reported.
bool TZT_UsbThread::ReadBlockRest(TCdcBlockRead& b) {
  // Empty reads count against the time-out limit.
  int32_t emptyReads = 0;
  while (b.Block.size() < CdcBlockLength(b.Header) && !terminated_) {
    uint8_t more[kPacketSize] = {};
    uint32_t m = 0;
    std::string name;
    const int r = ReadBytes(more, kPacketSize, m, name);
    if (r != 0) {
      std::lock_guard<std::recursive_mutex> lock(Lock);
      // Lock was released during the read, so the target may be gone. In that case the error is
      // posted to the owner.
      TZT_UsbDevice* who = IsRegistered(b.Target) || b.Target == FOwner ? b.Target : FOwner;
      ReadFailed(r, "Reading CDC-Block failed", name, who,
                 fmt::format("### BytesToRead={}, BytesRead={} ###", kPacketSize, m));
      return false;
    }
    if (m == 0) {
      // This count is local to the block and separate from TimeoutCount. Going over the limit
      // gives up on the block but doesn't end the thread.
      if (++emptyReads > TimeoutLimit) break;
      continue;
    }
    b.Block.append(reinterpret_cast<const char*>(more), m);
  }
  return true;
}

void TZT_UsbThread::DeliverBlock(TCdcBlockRead& b) {
  const TCDCHeaderBlock& h = b.Header;
  TZT_UsbDevice* target = b.Target;
  const uint32_t u = b.User;
  const bool tools = b.Tools;
  const std::string& block = b.Block;
  // The target may have left while the block was read.
  if (!b.Ignore && !(IsRegistered(target) || target == FOwner)) {
    LogErr("ReadCDCBlock: target removed while reading -> ignore block");
    b.Ignore = true;
  }
  if (b.Ignore) {
    LogErr("ReadCDCBlock: ignore invalid data " + StringToHex(block));
    return;
  }
  // Checked before anything is cut from the block, so offset and byte count are applied only to a
  // block of the length its header gave.
  if (block.size() != CdcBlockLength(h)) {
    errorCode_ = kErrBadBlock;
    ErrorText = fmt::format("ReadCDCBlock: not enough bytes! requested={}, received={}", CdcBlockLength(h),
                            block.size());
    LogErr("### " + ErrorText + ", BlockData=" + StringToHex(b.HeaderBytes) + " ###");
    return;
  }
  if (target->SaveRawData) target->WriteBinaryData(block);
  // Only a part of the block is payload: with offset 2 and a byte count of 10 it is bytes 2 to 11.
  // Raw recording above has already taken the whole block.
  std::string payload = block.substr(CdcOffset(h), CdcByteCount(h));
  if (payload.empty()) return;
  if (!tools && FOwner && FOwner->StartState == ZT_StartUnknown) FOwner->CheckTimeStampBytes(payload);
  if (tools) {
    if (target->LowLevelLog)
      Log(fmt::format("### ReadCDCBlock ToolsData Received({}): {}", payload.size(), StringToHex(payload)), target);
    target->ToolsBuffer->WriteAnsiStringAll(payload);
    const int32_t flash = target->FlashReadStatus();
    if (flash > 0 && flash != 3) target->ReadFlash();
    TimeoutCount = 0;
    return;
  }
  // An interrupting command was sent and no block marked as BufferCleared has come since, so these
  // data still belong to the old stream. The buffer is told that data were dropped.
  if (u >= 1 && u <= 4 && IgnoreDataUntilStreamInterrupted[u]) {
    Log(fmt::format("### ReadCDCBlock.IgnoreDataUntilStreamInterrupted[{}] ({}): {}", u, payload.size(),
                    StringToHex(payload)),
        target);
    target->ReceiveBuffer->SetReceivedDataIgnored();
    return;
  }
  if (b.LowLevel || target->LowLevelLog)
    Log(fmt::format("### ReadCDCBlock ({}): {}", payload.size(), StringToHex(payload)), target);
  // The refusal comes as a frame of 21 bytes, or of 37 with the connected users in its last 16.
  // Those are stored apart and cut off, so the buffer gets the 21-byte form in both cases. From
  // then on SendNextCommand turns down nearly all commands of this device.
  if ((payload.size() == 21 || payload.size() == 37) && uint8_t(payload[2]) == 0x7F && uint8_t(payload[3]) == 0xFA &&
      payload.find("Too Many") != std::string::npos) {
    target->SetTooManyUsers();
    Log("ReadCDCBlock: Too Many Users (" + target->InfoText() + ")", target);
    if (payload.size() == 37) {
      const std::string users = payload.substr(21, 16);
      Log("ReadCDCBlock: Too Many Users connected=" + StringToHex(users), target);
      target->SetUserConnected(users);
      payload.resize(21);
    }
  }
  // On overflow the unread data are given up in favour of the new payload, which is written again
  // into the emptied buffer.
  if (!target->ReceiveBuffer->WriteAnsiStringAll(payload)) {
    target->SetBufferOverflow();
    target->ReceiveBuffer->Clear();
    LogErr("ReadCDCBlock Buffer overflow -> Buffer cleared", target);
    target->ReceiveBuffer->WriteAnsiStringAll(payload);
  }
  // With SaveRawData the header and the whole block are already recorded; writing the payload too
  // would store it twice.
  if (!target->SaveRawData) target->WriteBinaryData(payload);
  TimeoutCount = 0;
}

// ---- commands -------------------------------------------------------------------------------------

void TZT_UsbThread::AddCommand(const std::string& command, TZT_UsbDevice* device) {
  // Nothing is sent here: the command waits for SendNextCommand, and a failure reaches the device
  // only later. The device must not be null, and RemoveDevice has to be called before it is
  // destroyed, as the queue keeps the bare pointer.
  Log("ZT_UsbThread.AddCommand: " + CommandLogHex(command) + " (" + device->InfoText() + ")", device);
  std::lock_guard<std::recursive_mutex> lock(Lock);
  Commands.push_back({command, device});
}

size_t TZT_UsbThread::CommandCount() {
  std::lock_guard<std::recursive_mutex> lock(Lock);
  return Commands.size();
}

void TZT_UsbThread::SendNextCommand() {
  // Lock order: Lock, then the program-wide command delay's lock.
  std::lock_guard<std::recursive_mutex> lock(Lock);
  if (Commands.empty()) return;
  // The command stays at the front of the queue and is tried again on the next pass.
  // SendCommandIntern sets this delay after a flash access.
  if (FOwner && FOwner->GetDelayNextCmdTicks() != 0) {
    LogErr("TZT_UsbThread.SendNextCommand: delay cmd");
    return;
  }
  // A copy, not a reference: the entry is removed on the next line while cmd goes on pointing into
  // it.
  const TCommand entry = Commands.front();
  Commands.pop_front();
  TZT_UsbDevice* device = entry.Device;
  const std::string& cmd = entry.Bytes;
  if (cmd.empty()) {
    LogErr("TZT_UsbThread.SendNextCommand: cmd is empty");
    return;
  }
  const uint8_t c = Cmd(cmd, 1);
  const uint8_t d = Cmd(cmd, 2);
  Log("TZT_UsbThread.SendNextCommand: " + CommandLogHex(cmd) + " (" + device->InfoText() + ")", device);
  if (device->TooManyUsers && c != 0xBE) {
    LogErr("TZT_UsbThread.SendNextCommand TooManyUsers, Kdo abweisen: " + CommandLogHex(cmd) + " (" +
               device->InfoText() + ")",
           device);
    return;
  }
  // 0xBE goes out without a switch, whichever device is active. If the switch fails, the command
  // is lost, as it has already left the queue.
  if (c != 0xBE && (IsUserBound(c, d) || device != ActiveDevice)) {
    Log("TZT_UsbThread.SendNextCommand switch to: " + device->InfoText(), device);
    if (!SwitchUser(device)) return;
  }
  SendCommandIntern(device, cmd);
}

// The command is a length byte of 2, then 0x85 and the user number plus 0x27, so user 2 gives 02
// 85 29. An id already assigned is preferred to the requested one. ActiveDevice changes only after
// a successful send, so a failed switch doesn't make later commands go out under the wrong user.
bool TZT_UsbThread::SwitchUser(TZT_UsbDevice* device) {
  const uint8_t user = device->CFUserID != 255 ? device->CFUserID.load() : device->RequestedUserID;
  std::string command{char(0x02), char(0x85), char(uint8_t(user + 0x27))};
  UsbSleep(5);
  const bool ok = SendCommandIntern(device, command);
  if (ok) ActiveDevice = device;
  UsbSleep(5);
  return ok;
}

// The caller must hold Lock and pass a command that isn't empty. The bookkeeping after the write
// runs only when every byte was sent, because it describes what the device is now expected to do.
bool TZT_UsbThread::SendCommandIntern(TZT_UsbDevice* device, const std::string& command) {
  const std::string hex = CommandLogHex(command);
  if (!FLibDeviceCDC) {
    device->PostThreadError(0, "Sending command(" + hex + ")  failed", "FLibDeviceCDC = nil");
    return false;
  }
  uint32_t written = 0;
  const bool ok = FLibDeviceCDC->Write(reinterpret_cast<const uint8_t*>(command.data()), uint32_t(command.size()),
                                       written);
  if (!ok) {
    const int32_t code = FLibDeviceCDC->LastErrorPositive();
    const std::string name = UsbErrorName(FLibDeviceCDC->LastError);
    device->PostThreadError(code, "Sending command(" + hex + ")  failed", name);
    const std::string text = fmt::format("Sending command({})  failed: ({})={}", hex, code, name);
    LogErr("ZT_UsbThread: " + text, device);
    errorCode_ = (code == 4 || code == 1) ? kErrDeviceGone : code;
    ErrorText = text;
    terminated_ = true;
    return false;
  }
  // A partial write counts as a time-out and ends the thread; the remaining bytes are not sent
  // later.
  if (written < command.size()) {
    errorCode_ = kErrTimeout;
    ErrorText = fmt::format("Sending command Timeout, requested={}, written={}, data={}", command.size(), written, hex);
    LogErr("ZT_UsbThread: " + ErrorText, device);
    terminated_ = true;
    return false;
  }
  Log("*****  ZT_UsbThread.SendCommandIntern ok: " + hex, device);
  Log("{" + hex + "}", device);
  const uint8_t c = Cmd(command, 1);
  const uint8_t d = Cmd(command, 2);
  // What is buffered belongs to the stream being stopped and is cleared. Data still on their way
  // are dropped by DeliverBlock until a block reports BufferCleared. A device without an id yet
  // (255) has no flag to set, so only its buffer is emptied.
  if (IsStreamInterrupting(c)) {
    if (device->TooManyUsers) {
      Log("ZT_UsbThread.SendCommandIntern: TooManyUsers -> Do not ignore data", device);
    } else {
      const uint8_t user = device->CFUserID;
      if (user >= 1 && user <= 4) {
        IgnoreDataUntilStreamInterrupted[user] = true;
        Log(fmt::format("ZT_UsbThread.SendCommandIntern: IgnoreDataUntilStreamInterrupted[{}]", user), device);
      }
      device->ReceiveBuffer->Clear();
    }
  }
  // OwnerStopped marks the silence that follows as expected: ReadBlockHeader then logs the final
  // time-out as a normal line instead of an error. 85 30 sets it for any device, stop and reset
  // only for the owner.
  if (IsStopOrReset(c, d)) {
    Log("ZT_UsbThread.SendCommandIntern: Stop/Reset gesendet (" + device->InfoText() + ")", device);
    device->SetStopSent(true);
    if (device == FOwner) OwnerStopped = true;
  } else if (c == 0x85 && d == 0x30) {
    OwnerStopped = true;
  }
  if (IsFlashAccess(c, d)) {
    Log("ZT_UsbThread.SendCommandIntern: FRAM access -> delay next command", device);
    if (FOwner) FOwner->SetDelayNextCmdTicks(20);
  }
  // The length byte is cut off before the test. The answer carries no id that PickTarget could
  // use, so the active device is remembered here as its receiver.
  if (IsToolsCommand(std::string_view(command).substr(1))) {
    ToolsTarget = ActiveDevice;
    Log(fmt::format("ZT_UsbThread.SendCommandIntern: ToolsData expected, userid={}",
                    ActiveDevice ? int(ActiveDevice->CFUserID.load()) : 255),
        device);
  }
  return true;
}

}  // namespace qmx
