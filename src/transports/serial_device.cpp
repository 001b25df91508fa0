/*
 * Drives a measuring device on a serial port for a caller that polls it, and works out from the
 * first bytes which of two peers is attached. A Coldfire peer is read and written directly on the
 * caller's thread. An ESP peer gets a reader thread, and the caller's commands go through a queue
 * that the device owns, so they outlive a reader. Errors raised on the reader are queued and reach
 * the public fields when the caller next reads, peeks or checks the device. A lost connection sets
 * a recovery flag, and CheckDeviceClosed re-opens the port after a pause. lock_ guards the port,
 * thread and recovery state, and is released before joins, sleeps and port closing.
 */
#include "transports/serial_device.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/circular_buffer.h"
#include "base/logger.h"
#include "base/report_frame.h"
#include "base/socket.h"
#include "base/utils.h"
#include "base/window_thread.h"
#include "transports/serial_ports.h"

namespace qmx {

namespace {

// Peer detection decides at the latest once this many bytes are held.
constexpr uint32_t kPeerCheckBytes = 16;
// Waits of the close and stop sequences: bounded by a number of steps, not
// by a clock that a test may hold still.
constexpr int kStopStepMs = 10;
// With 10 ms steps, one wait for the command queue lasts about a second at most.
constexpr int kStopSteps = 100;
constexpr int kCloseStepMs = 100;
constexpr uint32_t kCloseWaitMs = 1000;
constexpr int kDrainMs = 200;

// Callers must have released lock_ and cmdLock_ before sleeping, or the reader and the caller
// would stall each other.
void SleepMs(int ms) {
  CheckNoShortLockHeld("a sleep");
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Pads with zeros to five digits, so a masked value of 0x1A2 is logged as 001A2.
std::string Hex5(uint32_t v) { return fmt::format("{:05X}", v & kRepeatAddrMask); }

// Error numbers after which a failed read closes the port and starts a recovery. SerialReadAnsi
// itself produces 9 for a missing port and EIO, which is 5, for a hang-up.
bool IsRecoveryCode(int32_t sub) { return sub == 5 || sub == 9 || sub == 13 || sub == 125; }

}  // namespace


// ---------------------------------------------------------------- device

TZT_SerialDevice::TZT_SerialDevice(int32_t logId, int32_t sourceIndex, TZT_Event* event, bool resetEventOnEmpty)
    : TZT_BaseDevice(logId, sourceIndex, event, resetEventOnEmpty) {
  DeviceType = ZT_Serial;
}

TZT_SerialDevice::TZT_SerialDevice(int32_t logId, int32_t sourceIndex, TZT_Event* event, bool resetEventOnEmpty,
                                   const std::string& portPath, int32_t baud)
    : TZT_SerialDevice(logId, sourceIndex, event, resetEventOnEmpty) {
  PortName = portPath;
  Baud = baud;
}

// Takes only the port name from the other device; the baud rate, log id and event come from the
// arguments, and no port is opened here.
std::unique_ptr<TZT_SerialDevice> TZT_SerialDevice::CreateFromDevice(int32_t logId, int32_t sourceIndex,
                                                                     TZT_Event* event, bool resetEventOnEmpty,
                                                                     const TZT_BaseDevice& other, int32_t baud) {
  return std::make_unique<TZT_SerialDevice>(logId, sourceIndex, event, resetEventOnEmpty, other.PortName, baud);
}

// An exception must not leave a destructor, so it is logged. The calls after the try block repeat
// the shutdown for the case that ClosePort threw halfway, since a reader must be joined before the
// members it uses are destroyed.
TZT_SerialDevice::~TZT_SerialDevice() {
  try {
    ClosePort();
  } catch (const std::exception& e) {
    LogException(LogId, Name + ".Destroy", e);
  }
  StopThread(0);
  JoinRetired();
  CloseHandle();
}

std::string TZT_SerialDevice::ToString() const {
  std::string s = DeviceTypeName(DeviceType) + ": " + ", Path=" + PortName;
  if (Baud != kSerialDefaultBaud) s += ", Baud=" + std::to_string(Baud);
  if (open_.load()) s += ", PortIsOpened";
  return s;
}

// handle_ is a running number given out by SerialOpen, not a system handle; -1 stands for no port.
bool TZT_SerialDevice::IsPortClosed() const { return handle_.load() == -1; }

// Strips the Windows device prefix for messages: \\.\COM3 becomes COM3, and a path without the
// prefix is returned as it is.
std::string TZT_SerialDevice::GetPortName() const {
  static const std::string prefix = "\\\\.\\";
  if (PortName.starts_with(prefix)) return PortName.substr(prefix.size());
  return PortName;
}

// Compares the stored path text only. The baud rate plays no part, and two spellings of one port
// count as different devices.
bool TZT_SerialDevice::IsSameDevice(const TZT_BaseDevice* other) const {
  if (other == this) return true;
  const auto* s = dynamic_cast<const TZT_SerialDevice*>(other);
  return s != nullptr && s->PortName == PortName;
}

// A count of zero restarts the clock that CheckDeviceClosed uses to report a device that sends no
// data.
void TZT_SerialDevice::SetReceivedSec(int32_t count) {
  TZT_BaseDevice::SetReceivedSec(count);
  SerialReportCount = 0;
  if (count == 0) {
    LogLine(LogId, "SerialDevice.ReceivedSec = 0");
    noDataSince_ = GetTickCountMs();
  }
}

// On a closed port only the flag changes; SerialOpen applies the matching timeout later.
void TZT_SerialDevice::SetBlockingIO(bool flag) {
  if (flag == BlockingIO) return;
  BlockingIO = flag;
  LogLine(LogId, std::string("TZT_SerialDevice.SetBlockingIO ") + BoolText(flag));
  if (IsOpen) {
    LogLine(LogId, "TZT_SerialDevice.SetBlockingIO -> set timeouts");
    ApplyTimeouts();
  }
}

// Only stores the value. Each SerialReadAnsi call builds its deadline from it, so 0 makes a read
// take what has already arrived, without waiting.
void TZT_SerialDevice::ApplyTimeouts() {
  portReadTimeoutMs_ = BlockingIO ? kSerialReadTimeoutMs : 0;
  LogLine(LogId, fmt::format("ZT_SerialDevice.SetTimeouts ReadTimeout={}", portReadTimeoutMs_.load()));
}

// Also re-arms the log of a failed open, which is otherwise written once per series of failures.
void TZT_SerialDevice::ClearLastError() {
  TZT_BaseDevice::ClearLastError();
  openErrorLogged_ = false;
}

void TZT_SerialDevice::ResetErrorDataTransferInterrupted() {
  LogLine(LogId, "TZT_SerialDevice.ResetErrorDataTransferInterrupted");
  SetDeviceError(ZT_No_Err_Recovered, 0, "Data transmission recovered");
}

void TZT_SerialDevice::SetErrorDataTransferInterrupted() {
  LogError(LogId, "TZT_SerialDevice.SetErrorDataTransferInterrupted");
  SetDeviceError(ZT_Err_DataTransferInterrupted, 0, "Data transfer interrupted. Please check connection cable");
}

// ---- errors across threads ----------------------------------------------------------------

TZT_SerialThread* TZT_SerialDevice::Self() const {
  // The owner is compared because the current thread may be the reader of another device, which
  // must count as a foreign thread here.
  TZT_SerialThread* t = TZT_SerialThread::Current();
  return t != nullptr && t->Owner() == this ? t : nullptr;
}

bool TZT_SerialDevice::OnReaderThread() const { return Self() != nullptr; }

// True for every thread while ClosePort runs, and for the reader also once it has been told to
// terminate. Failures seen in this state must not start a recovery.
bool TZT_SerialDevice::Stopping() const {
  const TZT_SerialThread* t = Self();
  return closing_.load() || (t != nullptr && t->Terminated());
}

// The public error fields belong to the caller's thread, so only that side writes them directly.
// On the reader the error goes into errors_, and PublishPending hands it over later.
void TZT_SerialDevice::SetDeviceError(ZT_Result code, int32_t sub, const std::string& text) {
  if (!OnReaderThread()) {
    ErrorCode = code;
    SubCode = sub;
    ErrorText = text;
    return;
  }
  // The port error that starts a recovery is told as the interruption, as a
  // single error field would keep only the later one.
  if (code == ZT_Err_DataTransferInterrupted) errors_.DropNewest(ZT_System_Err);
  errors_.Push({code, sub, text}, /*skipRepeat=*/true);
}

void TZT_SerialDevice::SetPortError(int32_t sub, const std::string& prefix, const std::string& text) {
  SetDeviceError(ZT_System_Err, sub, SystemErrorText(sub, prefix, text));
}

// Runs on the caller's side and brings over what the reader left. Swapping in -1 takes a pending
// user id exactly once; -1 means there is none.
void TZT_SerialDevice::PublishPending() {
  int32_t userId = -1;
  {
    std::lock_guard<std::mutex> lock(lock_);
    std::swap(userId, pendingUserId_);
  }
  if (userId >= 0 && uint8_t(userId) != CFUserID) SetCFUserID(uint8_t(userId));
  TakeQueuedError(errors_);
}

// ---- state ----------------------------------------------------------------------------------

bool TZT_SerialDevice::RecoverNeeded() const {
  std::lock_guard<std::mutex> lock(lock_);
  return recoverNeeded_;
}

bool TZT_SerialDevice::ResumeCmdSent() const {
  std::lock_guard<std::mutex> lock(lock_);
  return resumeCmdSent_;
}

uint32_t TZT_SerialDevice::RepeatAddr() const {
  std::lock_guard<std::mutex> lock(lock_);
  return repeatAddr_;
}

// Keeps the guarded value and the public field equal, both cut to the address mask.
void TZT_SerialDevice::SetRepeatAddr(uint32_t addr) {
  std::lock_guard<std::mutex> lock(lock_);
  repeatAddr_ = addr & kRepeatAddrMask;
  RepeatAddress = int32_t(repeatAddr_);
}

bool TZT_SerialDevice::HasRunningThread() const {
  std::lock_guard<std::mutex> lock(lock_);
  return thread_ && !thread_->Terminated();
}

// A recovery counts as well as a running reader: commands queued between two readers wait for the
// one that the re-open starts.
bool TZT_SerialDevice::EspAllowed() const {
  std::lock_guard<std::mutex> lock(lock_);
  return open_.load() && ((thread_ && !thread_->Terminated()) || recoverNeeded_);
}

// ---- command queue --------------------------------------------------------------------------

size_t TZT_SerialDevice::QueuedCommands() const {
  std::lock_guard<std::mutex> lock(cmdLock_);
  return commands_.size();
}

void TZT_SerialDevice::AddCommand(const std::string& bytes) {
  LogLine(LogId, "ZT_SerialThread.AddCommand " + CommandLogHex(bytes));
  std::lock_guard<std::mutex> lock(cmdLock_);
  commands_.push_back(bytes);
}

// Copies the front entry but leaves it queued, so QueuedCommands still counts it until PopCommand
// removes it.
bool TZT_SerialDevice::PeekCommand(std::string& cmd) {
  std::lock_guard<std::mutex> lock(cmdLock_);
  if (commands_.empty()) return false;
  cmd = commands_.front();
  return true;
}

void TZT_SerialDevice::PopCommand() {
  std::lock_guard<std::mutex> lock(cmdLock_);
  if (!commands_.empty()) commands_.pop_front();
}

// ---- thread ownership -------------------------------------------------------------------------

void TZT_SerialDevice::StartThread() {
  // Never two readers on one port: an old thread is retired and joined first.
  std::unique_ptr<TZT_SerialThread> old;
  {
    // The thread object is moved out under the lock but joined outside it. The reader takes lock_
    // itself, so joining with the lock held could wait forever.
    std::lock_guard<std::mutex> lock(lock_);
    old = std::move(thread_);
  }
  if (old) {
    old->Terminate();
    old->Join();
  }
  JoinRetired();
  std::lock_guard<std::mutex> lock(lock_);  // the thread's first step waits for this
  synced_ = false;
  lossReported_ = false;
  // The new reader compares frame user ids with the device's current one: a
  // re-open has reset it, so the counter's id is learnt again.
  threadUserId_ = CFUserID;
  pendingUserId_ = -1;
  thread_ = std::make_unique<TZT_SerialThread>(*this);
}

// Must not run on the reader, which cannot join itself. Ownership is taken first, so
// HasRunningThread and EspAllowed no longer see this thread while it winds down.
void TZT_SerialDevice::StopThread(uint32_t maxWaitMs) {
  std::unique_ptr<TZT_SerialThread> t;
  {
    std::lock_guard<std::mutex> lock(lock_);
    t = std::move(thread_);
  }
  if (t) {
    // Gives the thread a chance to end by itself: 1000 ms makes ten steps of 100 ms, and 0 goes
    // straight to the forced stop.
    for (uint32_t waited = 0; !t->Finished() && waited < maxWaitMs; waited += kCloseStepMs) {
      LogLine(LogId, "TZT_SerialDevice.ClosePort wait thread terminated");
      SleepMs(kCloseStepMs);
    }
    if (!t->Finished()) {
      t->Terminate();
      // The lock keeps port_ from being moved away by GiveUpPort during the call; the reader may
      // already have given the port up, hence the null test.
      std::lock_guard<std::mutex> lock(lock_);
      if (port_) port_->Shutdown();  // wakes a blocked read or write
    }
    t->Join();
  }
  JoinRetired();
}

// Collects readers that gave up their own port. The list is swapped out first, so the joins run
// without the lock.
void TZT_SerialDevice::JoinRetired() {
  std::vector<std::unique_ptr<TZT_SerialThread>> done;
  {
    std::lock_guard<std::mutex> lock(lock_);
    done.swap(retired_);
  }
  for (auto& t : done) t->Join();
}

// Sleeps in 10 ms slices so that a stop is noticed quickly. The time is rounded up to whole
// slices: 25 ms becomes three slices, or 30 ms.
void TZT_SerialDevice::ThreadSleep(uint32_t ms) {
  for (uint32_t waited = 0; waited < ms; waited += kStopStepMs) {
    if (Stopping()) return;
    SleepMs(kStopStepMs);
  }
}

// Lets the reader drop its port from inside its own thread. It cannot join itself, so it marks
// itself terminated and parks its object in retired_, where JoinRetired picks it up from another
// thread.
void TZT_SerialDevice::GiveUpPort(const char* terminateLog, const char* closeLog, bool reopenWait) {
  std::unique_ptr<SerialPort> port;
  LogLine(LogId, terminateLog);
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (TZT_SerialThread* self = Self()) {
      self->Terminate();
      // If StopThread has already taken the object, thread_ no longer matches, and StopThread does
      // the join.
      if (thread_.get() == self) retired_.push_back(std::move(thread_));
    }
  }
  LogLine(LogId, closeLog);
  {
    std::lock_guard<std::mutex> lock(lock_);
    // The port leaves the shared state under the lock, while draining, which may take up to 200
    // ms, happens after it. The re-open wait is set under the same lock, so nobody sees the closed
    // handle without its wait.
    port = std::move(port_);
    handle_ = -1;
    if (reopenWait) {
      reopenTick_ = GetTickCountMs();
      reopenWaitMs_ = kSerialReopenWaitMs;
    }
  }
  if (port) {
    port->Drain(kDrainMs);
    port->Close();
  }
}

// Marks the connection as interrupted and, if asked, gives up the port. With closePort false the
// port stays open and reading goes on, which suits a line that has merely gone quiet.
void TZT_SerialDevice::StartRecovery(const std::string& prefix, bool closePort) {
  // The error first: whoever sees the recovery needed finds its error posted.
  SetErrorDataTransferInterrupted();
  uint32_t addr = 0;
  {
    std::lock_guard<std::mutex> lock(lock_);
    addr = repeatAddr_;
    recoverNeeded_ = true;
    resumeCmdSent_ = false;
  }
  LogError(LogId, prefix + " -> recover needed RepeatAddr=" + Hex5(addr));
  if (!closePort) return;
  if (OnReaderThread()) {
    // The 500 ms pause before the re-open runs on the ticks of the re-open wait.
    GiveUpPort((prefix + " terminate thread").c_str(), (prefix + " close handle").c_str(), true);
  } else {
    // Outside the reader no re-open wait is set here; the next SerialReadAnsi call starts it, or
    // CheckDeviceClosed re-opens without one.
    LogLine(LogId, prefix + " close handle");
    CloseHandle();
  }
}

// ---- port -------------------------------------------------------------------------------------

bool TZT_SerialDevice::SerialOpen() {
  // The new port stays local until it is open and set up, so a failed open leaves port_ and
  // handle_ as they were.
  auto port = std::make_unique<SerialPort>();
  try {
    port->Open(PortName, uint32_t(Baud));
  } catch (const IoError& e) {
    const int code = e.Code();
    // A rejected configuration is logged on each attempt. Other failures are logged once, because
    // CheckDeviceClosed may retry on every poll while a device is unplugged.
    if (code == EINVAL) {
      SetPortError(code, "Error Config DCB " + GetPortName(), e.what());
      LogError(LogId, "### " + ErrorText + " ###");
    } else {
      SetPortError(code, "Error open Serial Device " + GetPortName(), ErrnoText(code));
      if (!openErrorLogged_) {
        LogError(LogId, Name + ".SerialOpen " + ErrorText);
        openErrorLogged_ = true;
      }
    }
    return false;
  }
  // RTS held steady, never toggled; a pseudo-terminal refuses the request.
  if (!port->SetRts(true))
    LogLine(LogId, fmt::format("{}.SerialOpen RTS not set ({})={}", Name, port->LastErrorCode(),
                               port->LastErrorText()));
  ApplyTimeouts();
  {
    std::lock_guard<std::mutex> lock(lock_);
    port_ = std::move(port);
    static std::atomic<int32_t> handles{0};
    // The mask clears the sign bit, so a number can never equal the -1 of a closed port. The first
    // open gives 1.
    handle_ = ++handles & 0x7FFFFFFF;
  }
  ClearLastError();
  return true;
}

// Does nothing when the port is already gone, so the closing paths may overlap.
void TZT_SerialDevice::CloseHandle() {
  std::unique_ptr<SerialPort> port;
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (!port_) return;
    port = std::move(port_);
    handle_ = -1;
  }
  LogLine(LogId, "### CloseSerialPort ###");
  port->Drain(kDrainMs);
  port->Close();
}

bool TZT_SerialDevice::OpenPort(std::string& errorText) {
  // The old reader has to be joined before the state below is reset, as it works on the same
  // fields.
  ClosePort();
  LogLine(LogId, Name + ".OpenPort " + ToString() + (BlockingIO ? " (BlockingIO)" : ""));
  // Has to precede StartThread, which copies this value as the id that the new reader compares
  // with.
  CFUserID = 255;
  CFBufferAmount = 0;
  {
    std::lock_guard<std::mutex> lock(lock_);
    reopenTick_ = 0;
    // Bytes left from the previous connection would otherwise be taken for the start of the new
    // one.
    remainingData_.clear();
  }
  IsOpen = SerialOpen();
  // open_ is the copy that is read under other threads' control, so it follows IsOpen here and in
  // ClosePort.
  open_ = IsOpen;
  if (IsOpen) {
    if (!ContextToolFlag) {
      const std::string cmd("\x01\xBE", 2);
      LogLine(LogId, Name + ".OpenPort send openCmd " + CommandLogHex(cmd));
      // Written directly, not through DeviceWrite: for a known ESP peer that would need a reader,
      // and none is running yet.
      SerialWrite(cmd);
    }
    LogLine(LogId, Name + ".OpenPort Device opened " + ToString());
    if (!BlockingIO) {
      LogLine(LogId, Name + ".OpenPort delay first read");
      // Reads that do not block return at once, so the device gets a moment to send its first
      // bytes.
      SleepMs(100);
    }
    noDataSince_ = GetTickCountMs();
    // A counter known to be an ESP (a re-open) is read by a new thread at once.
    if (peer_.load() == ZT_PeerESP) StartThread();
  } else {
    errorText = ErrorText;
  }
  return IsOpen;
}

bool TZT_SerialDevice::ClosePort() {
  if (IsOpen) {
    LogLine(LogId, "### Close Device " + ToString() + " ###");
    // Set before the stop command, so that the silence following it ends the reader instead of
    // starting a recovery.
    closing_ = true;
    const bool esp = peer_.load() == ZT_PeerESP;
    if (esp) {
      LogLine(LogId, "TZT_SerialDevice.ClosePort ESP -> send stop cmd");
      SendStopCmd();
    }
    // The thread ends by itself at the first empty read after the stop
    // command; a counter that keeps sending is cut off after a bounded wait.
    StopThread(esp ? kCloseWaitMs : 0);
    CloseHandle();
    closing_ = false;
    IsOpen = false;
    open_ = false;
    // Commands still queued are dropped and logged, so they are not sent on the next connection.
    // The swap keeps the logging outside cmdLock_.
    std::deque<std::string> left;
    {
      std::lock_guard<std::mutex> lock(cmdLock_);
      left.swap(commands_);
    }
    for (const auto& c : left)
      LogError(LogId, "TZT_SerialDevice.ClosePort command not sent: " + CommandLogHex(c));
    LogLine(LogId, "### Device Closed " + ToString() + " ###");
  } else {
    // Even a device that is not open may hold a reader or port left over from an interrupted close
    // or open.
    StopThread(0);
    CloseHandle();
  }
  return true;
}

// Sends the stop command, preceded by another command when ContextToolFlag is set. For an ESP peer
// DeviceWrite only queues, so true means accepted, not yet sent.
bool TZT_SerialDevice::SendStopCmd() {
  // Waits until the reader has emptied the queue, has ended, or the steps run out. Without a
  // reader the write was direct and a short pause is enough.
  const auto waitQueue = [&](const char* line) {
    if (HasRunningThread()) {
      for (int i = 0; i < kStopSteps && QueuedCommands() > 0 && HasRunningThread(); ++i) {
        LogLine(LogId, line);
        SleepMs(kStopStepMs);
      }
    } else {
      SleepMs(5);
    }
  };
  if (ContextToolFlag) {
    const bool ok = DeviceWrite(std::string("\x85\x11", 2));
    waitQueue("TZT_SerialDevice.SendStopCmd wait CmdColdfireDownloadEnd");
    if (!ok) return false;
  }
  if (!DeviceWrite(std::string("\x85\x60", 2))) return false;
  if (HasRunningThread()) waitQueue("TZT_SerialDevice.SendStopCmd wait CmdColdfireStop");
  return true;
}

bool TZT_SerialDevice::SerialWrite(const std::string& data) {
  const bool coldfire = peer_.load() == ZT_PeerColdfire;
  if (!coldfire) LogLine(LogId, "TZT_SerialDevice.SerialWrite " + CommandLogHex(data));
  SerialPort* port = nullptr;
  {
    std::lock_guard<std::mutex> lock(lock_);
    // Only the pointer is taken under the lock; the write may block, and lock_ must stay free for
    // the other threads meanwhile.
    port = port_.get();
  }
  if (port == nullptr && RecoverNeeded()) {
    LogError(LogId, "TZT_SerialDevice.SerialWrite invalid handle");
    // Told as the interruption, so that the writer waits for the re-open
    // instead of closing the connection.
    SetDeviceError(ZT_Err_DataTransferInterrupted, 0, "Data transfer interrupted. Please check connection cable");
    return false;
  }
  int32_t code = 0;
  std::string text;
  if (port == nullptr) {
    code = kPortNotConnected;
    text = "Instance not yet connected";
  } else {
    try {
      port->Write(data, kSerialWriteTimeoutMs);
    } catch (const IoError& e) {
      code = e.Code();
      text = ErrnoText(code);
      // A write timeout is stored as a full queue, then turned into 13 below, and so leads to a
      // recovery: ETIMEDOUT, kPortQueueFull, 13, StartRecovery.
      if (code == ETIMEDOUT) {
        code = kPortQueueFull;
        text = "Tranceive Queue is full";
      }
    }
  }
  if (code == 0) {
    if (!coldfire) LogLine(LogId, "{" + CommandLogHex(data) + "}");
    return true;
  }
  SetPortError(code, "SerialWrite failed", text);
  std::string errorText = fmt::format("SerialWrite failed: ({})={}", code, text);
  LogError(LogId, "### " + errorText + " ###");
  if (code == kPortQueueFull) {
    code = 13;
    SetPortError(code, "SerialWrite failed", text);
    errorText = fmt::format("SerialWrite failed: ({})={}", code, text);
    LogLine(LogId, "TZT_SerialDevice.SerialWrite transmit queue full, stored as error 13");
  }
  LogError(LogId, Name + ".SerialWrite failed " + errorText);
  // During a close a failed write is expected and must not bring the connection back.
  if ((code == 5 || code == 13) && !Stopping()) StartRecovery("TZT_SerialDevice.SerialWrite", true);
  return false;
}

std::string TZT_SerialDevice::SerialReadAnsi(uint32_t n) {
  bool failed = false;
  return SerialReadAnsi(n, failed);
}

std::string TZT_SerialDevice::SerialReadAnsi(uint32_t n, bool& failed) {
  failed = false;
  std::string s;
  // Only the low byte counts: 300 asks for 44 bytes, 256 for none.
  n &= 0xFF;
  if (n == 0) return s;
  const bool esp = peer_.load() == ZT_PeerESP;
  const bool coldfire = peer_.load() == ZT_PeerColdfire;
  SerialPort* port = nullptr;
  {
    std::unique_lock<std::mutex> lock(lock_);
    // While the re-open wait runs there is nothing to read. The call returns empty with failed
    // still false, and CheckDeviceClosed ends the wait.
    if (reopenTick_ != 0) {
      lock.unlock();
      SetDeviceError(ZT_Err_DataTransferInterrupted, 0, "Data transfer interrupted. Please check connection cable");
      return s;
    }
    // The port is gone and a recovery is due, but no wait has started yet, as after a close
    // outside the reader. This call starts it.
    if (handle_.load() == -1 && recoverNeeded_) {
      reopenTick_ = GetTickCountMs();
      reopenWaitMs_ = kSerialReopenWaitMs;
      lock.unlock();
      LogError(LogId, "TZT_SerialDevice.SerialReadAnsi: wait for re-open 500ms");
      SetErrorDataTransferInterrupted();
      return s;
    }
    port = port_.get();
  }

  int32_t code = 0;
  std::string text;
  try {
    if (port == nullptr) {
      LogError(LogId, "TZT_SerialDevice.SerialReadAnsi connection closed");
      code = 9;
      text = "Connection closed";
    } else {
      // One deadline covers the whole request. If 10 of 16 bytes come after 30 ms, the next Read
      // gets only the remaining time, and never less than 0.
      const auto deadline =
          std::chrono::steady_clock::now() + std::chrono::milliseconds(portReadTimeoutMs_.load());
      while (s.size() < n) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        const IoStatus st = port->Read(s, n - s.size(), int(std::max<int64_t>(0, left.count())));
        if (st == IoStatus::Ok) continue;
        if (st == IoStatus::Timeout) break;
        if (st == IoStatus::Shutdown) {
          // Shutdown is how StopThread wakes a blocked read. ECANCELED is 125 on Linux, one of the
          // recovery codes, so the Stopping test further down has to come first.
          code = ECANCELED;
        } else if (st == IoStatus::Closed) {
          code = EIO;  // hung up: the device is gone
        } else {
          code = port->LastErrorCode() != 0 ? port->LastErrorCode() : EIO;
        }
        text = ErrnoText(code);
        break;
      }
      // Reads of a single byte do not count as traffic for the port check below.
      if (n > 1 && !s.empty()) {
        std::lock_guard<std::mutex> lock(lock_);
        lastReadTick_ = GetTickCountMs();
      }
    }
  } catch (const std::exception& e) {
    LogException(LogId, "TZT_SerialDevice.SerialReadAnsi failed", e);
    if (OnReaderThread()) {
      LogError(LogId, "TZT_SerialDevice.SerialReadAnsi -> terminate thread");
      throw;  // ends the thread, which recovers the port
    }
    return s;
  }

  // Bytes received before the error are kept: they are still recorded and returned at the end.
  if (code != 0) {
    failed = true;
    SetPortError(code, "Serial read failed", text);
    const std::string errorText = fmt::format("Serial read failed: ({})={}", code, text);
    lastReadError_ = errorText;
    LogError(LogId, "### " + errorText + " ###");
    LogError(LogId, "TZT_SerialDevice.SerialReadAnsi failed " + errorText);
    if (Stopping()) {
      if (TZT_SerialThread* self = Self()) self->Terminate();
    } else if (IsRecoveryCode(code) && open_.load()) {
      StartRecovery("TZT_SerialDevice.SerialReadAnsi", true);
    } else if (code == kPortNotConnected && esp) {
      ThreadSleep(500);
    } else if (OnReaderThread()) {
      ThreadSleep(100);  // a port that keeps failing must not spin the reader
    }
  } else if (s.size() < n) {
    // An empty read is normal for a Coldfire peer, which is polled, so it is not logged.
    if (!(s.empty() && coldfire))
      LogError(LogId, fmt::format("TZT_SerialDevice.SerialReadAnsi too less bytes, expected={} received={}: {}", n,
                                  s.size(), StringToHex(s)));
    // Silence from an ESP peer means one of three things: the end of a requested stop, a single
    // gap to be ignored, or a lost connection.
    if (s.empty() && esp) {
      if (closing_.load()) {
        LogLine(LogId, "TZT_SerialDevice.SerialReadAnsi nothing received after stop cmd -> terminate thread");
        if (TZT_SerialThread* self = Self()) self->Terminate();
      } else {
        bool ignore = false, recovering = false, checkPort = false;
        {
          std::lock_guard<std::mutex> lock(lock_);
          ignore = ignoreEmptyReport_;
          // The permission to ignore an empty read is used up by one read.
          ignoreEmptyReport_ = false;
          recovering = recoverNeeded_;
          checkPort = recovering && !ignore && TicksSince(lastReadTick_) > kSerialPortCheckMs;
        }
        if (ignore) {
          LogLine(LogId, "TZT_SerialDevice.SerialReadAnsi ignore empty report");
        } else if (recovering) {
          if (checkPort) {
            LogError(LogId, "TZT_SerialDevice.SerialReadAnsi timeout check port");
            std::string listError;
            const std::vector<std::string> ports = GetSerialPortList(listError);
            // A port that is missing from the system's list has been unplugged. Its handle is
            // closed, since CheckDeviceClosed re-opens only when the handle is gone.
            if (std::find(ports.begin(), ports.end(), PortName) == ports.end()) {
              LogError(LogId, "TZT_SerialDevice.SerialReadAnsi unknown port " + PortName);
              if (OnReaderThread())
                GiveUpPort("TZT_SerialDevice.SerialReadAnsi terminate thread",
                           "TZT_SerialDevice.SerialReadAnsi close handle", true);
              else
                CloseHandle();
            }
            std::lock_guard<std::mutex> lock(lock_);
            // Restarts the interval, so the port list is not fetched on every empty read.
            lastReadTick_ = GetTickCountMs();
          }
          ThreadSleep(100);
        } else {
          // The first silence only flags the recovery and leaves the port open; later empty reads
          // then take the branch above.
          StartRecovery("TZT_SerialDevice.SerialReadAnsi", false);
        }
      }
    }
  } else if (coldfire) {
    // For a Coldfire peer a complete read proves that the line works again. The flag is cleared
    // under the lock and the message follows only if a recovery was pending.
    bool recovered = false;
    {
      std::lock_guard<std::mutex> lock(lock_);
      recovered = recoverNeeded_;
      recoverNeeded_ = false;
    }
    if (recovered) ResetErrorDataTransferInterrupted();
  }
  if (!s.empty()) WriteBinaryData(s);
  return s;
}

// ---- peer detection and reading -----------------------------------------------------------------

void TZT_SerialDevice::CheckPeer() {
  LogLine(LogId, Name + ".CheckPeer");
  const bool lowLevel = LowLevelLog.load();
  std::string chunk;
  // Tops up what earlier calls left: with 10 bytes held it asks for 6 more.
  if (remainingData_.size() < kPeerCheckBytes) {
    chunk = SerialReadAnsi(uint32_t(kPeerCheckBytes - remainingData_.size()));
    remainingData_ += chunk;
  }
  if (lowLevel && remainingData_.size() >= kPeerCheckBytes)
    LogLine(LogId, Name + ".CheckPeer " + StringToHex(remainingData_));
  // The frame magic first: an ESP frame may well end in $BD or $BF.
  const size_t pos = remainingData_.find(EspFrameMagic);
  if (pos != std::string::npos) {
    if (lowLevel) LogLine(LogId, fmt::format("{}.CheckPeer: ESP Magic on pos={}", Name, pos + 1));
    PeerType = ZT_PeerESP;
    peer_ = ZT_PeerESP;
    ReceiveBuffer->SetNoEOL();
    OwnCommandQueue = true;
    if (!BlockingIO) {
      LogLine(LogId, Name + ".CheckPeer BlockingIO needed");
      SetBlockingIO(true);
    }
    if (pos > 0) {
      if (lowLevel)
        LogLine(LogId, fmt::format("{}.CheckPeer: ESP delete {} byte(s) leading magic ", Name, pos));
      // The stream must begin with the magic: found at position 3, the three bytes before it are
      // dropped. This and the settings above come before StartThread, so the reader starts with
      // them in place.
      remainingData_.erase(0, pos);
    }
    StartThread();
    return;
  }
  // Without the magic, a report end byte at the end of the newest chunk or a full 16 bytes means
  // Coldfire. Seven bytes ending otherwise stay in remainingData_ for the next call.
  const bool endByte = !chunk.empty() && (uint8_t(chunk.back()) == TCircularBuffer::kReportEnd1 ||
                                          uint8_t(chunk.back()) == TCircularBuffer::kReportEnd2);
  if (!endByte && remainingData_.size() < kPeerCheckBytes) return;  // undecided
  if (lowLevel) LogLine(LogId, Name + ".CheckPeer: Coldfire");
  PeerType = ZT_PeerColdfire;
  peer_ = ZT_PeerColdfire;
  OwnCommandQueue = false;
  if (!chunk.empty() && uint8_t(chunk[0]) == 0x01 && !remainingData_.empty()) {
    LogLine(LogId, Name + ".CheckPeer: Coldfire delete first Byte -> " + StringToHex(remainingData_.substr(0, 1)));
    remainingData_.erase(0, 1);
  }
}

// Publishes the reader's news, settles the peer if it is unknown, then reads. Coldfire data comes
// from the port, ESP data from what the base class holds.
std::string TZT_SerialDevice::DeviceRead(uint32_t n) {
  PublishPending();
  n &= 0xFF;
  if (n == 0) return {};
  if (peer_.load() == ZT_PeerUnknown && IsOpen) {
    CheckPeer();
    // The frames of an ESP counter are the ESP reader's to take, from the next request on.
    if (peer_.load() == ZT_PeerESP) return {};
  }
  std::string s;
  switch (peer_.load()) {
    case ZT_PeerColdfire:
      if (remainingData_.size() >= n) {
        s = remainingData_.substr(0, n);
        remainingData_.erase(0, n);
      } else {
        // Bytes left from peer detection go first: with 5 held and 8 wanted, only 3 are read from
        // the port.
        const uint32_t missing = n - uint32_t(remainingData_.size());
        s = std::move(remainingData_);
        remainingData_.clear();
        s += SerialReadAnsi(missing);
      }
      break;
    case ZT_PeerESP:
      return TZT_BaseDevice::DeviceRead(n);  // the base checks the device when nothing is there
    default: break;
  }
  // An empty result is the occasion to drive a pending re-open or notice a silent device.
  if (s.empty()) CheckDeviceClosed();
  return s;
}

std::string TZT_SerialDevice::PeekAnsi(uint32_t n) {
  PublishPending();
  return TZT_BaseDevice::PeekAnsi(n);
}

std::string TZT_SerialDevice::PeekData(uint32_t n) {
  PublishPending();
  return TZT_BaseDevice::PeekData(n);
}

bool TZT_SerialDevice::PeekChar(uint8_t& c) {
  PublishPending();
  return TZT_BaseDevice::PeekChar(c);
}

// Only an ESP peer uses the queue; a Coldfire or still unknown peer is written to at once.
bool TZT_SerialDevice::DeviceWrite(const std::string& bytes) {
  const uint8_t peer = peer_.load();
  if (peer != ZT_PeerColdfire) LogLine(LogId, "TZT_SerialDevice.DeviceWrite " + CommandLogHex(bytes));
  if (peer != ZT_PeerESP) return SerialWrite(bytes);
  // The length has to fit the single byte put in front of the command, so 1 to 255 bytes are
  // accepted.
  if (bytes.empty() || bytes.size() > 255) {
    LogError(LogId, fmt::format("TZT_SerialDevice.DeviceWrite: command of {} bytes refused", bytes.size()));
    SetDeviceError(ZT_CmdIgnored, 0, fmt::format("SerialDevice: command of {} bytes not sent", bytes.size()));
    return false;
  }
  // Queued while a reader runs or a recovery will start a new one: the
  // queue belongs to the device, so a new thread takes over what is left.
  if (!EspAllowed()) {
    LogError(LogId, "TZT_SerialDevice.DeviceWrite: thread terminated");
    SetDeviceError(ZT_WriteError, 0, "SerialDevice: reader thread terminated, command not sent");
    return false;
  }
  // The two bytes 85 60 are queued as 02 85 60.
  AddCommand(std::string(1, char(bytes.size())) + bytes);
  return true;
}

// Runs on the caller's side and drives the re-open. It returns true only for a device that sends
// no measurement data; a connection under recovery returns false, so the caller keeps polling.
bool TZT_SerialDevice::CheckDeviceClosed() {
  PublishPending();
  JoinRetired();
  bool recover = false, portClosed = false;
  {
    std::lock_guard<std::mutex> lock(lock_);
    recover = recoverNeeded_;
    if (recover && reopenTick_ != 0) {
      // Returns instead of sleeping, so the caller's thread is not held up during the pause.
      if (TicksSince(reopenTick_) < reopenWaitMs_) return false;
      reopenTick_ = 0;
      LogLine(LogId, "TZT_SerialDevice.CheckDeviceClosed: sleep finished");
    }
    portClosed = handle_.load() == -1;
  }
  if (recover) {
    // With the port still open, the recovery is left to the reads that go on; there is nothing to
    // re-open.
    if (!portClosed || !open_.load()) return false;
    if (!reopenLogged_) {
      LogLine(LogId, "TZT_SerialDevice.CheckDeviceClosed -> ReOpen");
      reopenLogged_ = true;
    }
    if (ErrorCode == ZT_No_Err) SetErrorDataTransferInterrupted();
    // SerialOpen overwrites the error fields when it fails. The kept values are put back then, so
    // the caller goes on seeing the interruption and not the failed attempt.
    const ZT_Result keptCode = ErrorCode;
    const int32_t keptSub = SubCode;
    const std::string keptText = ErrorText;
    {
      std::lock_guard<std::mutex> lock(lock_);
      remainingData_.clear();
    }
    if (SerialOpen()) {
      if (peer_.load() == ZT_PeerESP) {
        LogLine(LogId, "TZT_SerialDevice.CheckDeviceClosed ReOpen ok -> start thread");
        // An ESP peer needs a new reader, since the old one ended with its port. A Coldfire peer
        // is simply polled again.
        StartThread();
      } else {
        LogLine(LogId, "TZT_SerialDevice.CheckDeviceClosed ReOpen ok");
      }
      reopenLogged_ = false;
    } else {
      ErrorCode = keptCode;
      SubCode = keptSub;
      ErrorText = keptText;
    }
    return false;
  }
  if (IsOpen && ReceivedSec == 0 && TicksSince(noDataSince_) > kSerialNoDataMs) {
    // Data did arrive, so the clock starts anew. The exchange takes the frame count and zeroes it,
    // so old frames do not vouch for the next period.
    if (SerialReportCount != 0 || framesStored_.exchange(0) != 0) {
      noDataSince_ = GetTickCountMs();
      return false;
    }
    ErrorCode = ZT_HardwareFault;
    ErrorText = "Serial device does not send measurement data: Please check measurement hardware!";
    LogError(LogId, "TZT_SerialDevice.CheckDeviceClosed " + ErrorText);
    return true;
  }
  return false;
}

}  // namespace qmx
