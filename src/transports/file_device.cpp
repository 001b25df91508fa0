/*
 * Replays a recorded file as if it were a connected counter. The constructor opens the file,
 * OpenPort makes the first refill, and later refills copy bytes from position_ into the receive
 * buffer of the base class. Binary and raw files are read straight from that buffer, while text
 * files pass through lineBuffer_ and leave as lines. Reads and peeks first go through the pause
 * gate. ClosePort gives the descriptor up, so a replay can be restarted only before that.
 */
#include "transports/file_device.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "base/circular_buffer.h"
#include "base/logger.h"
#include "base/utils.h"
#include "base/window_thread.h"

namespace qmx {

namespace {

std::atomic<uint32_t>& FileDeviceCount() {
  static std::atomic<uint32_t> count{0};
  return count;
}

// The match runs over the whole path and is case-sensitive, so run7_ZT_RawData.bin is raw, while a
// name with neither text counts as counter bytes.
TZT_DeviceType FileKind(const std::string& name) {
  if (name.find("ZT_ReportData.txt") != std::string::npos) return ZT_TxtFile;
  if (name.find("ZT_RawData.bin") != std::string::npos) return ZT_RawFile;
  return ZT_BinFile;
}

}  // namespace

TZT_FileDeviceItem::TZT_FileDeviceItem(int32_t logId, int32_t ownerIndex, TZT_Event* event, bool resetEventOnEmpty,
                                       const std::string& fileName)
    : TZT_BaseDevice((LogLine(logId, "TZT_FileDeviceItem.Create filename=" + fileName), logId), ownerIndex, event,
                     resetEventOnEmpty) {
  OwnCommandQueue = true;
  fd_ = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  fileName_ = fileName;
  PortName = fileName;
  DeviceType = FileKind(fileName);
  struct stat st {};
  // Opening a directory read-only succeeds, so it has to be turned away here. When fstat itself
  // fails, st is still all zero and errno gives the reason.
  if (fd_ >= 0 && (::fstat(fd_, &st) != 0 || S_ISDIR(st.st_mode))) {
    // Saved because close may overwrite errno, which the message below is built from.
    const int e = S_ISDIR(st.st_mode) ? EISDIR : errno;
    ::close(fd_);
    fd_ = -1;
    errno = e;
  }
  if (fd_ < 0) {
    const std::string message = fileName + ": " + ErrnoText(errno);
    ErrorCode = ZT_DeviceNotFound;
    ErrorText = message;
    LogError(LogId, "FileDeviceItem: " + message);
    throw std::runtime_error(message);
  }
  SerialNumberValue = ++FileDeviceCount();
  LogLine(LogId, fmt::format("TZT_FileDeviceItem.Create SerialNumberValue={:08X}", SerialNumberValue));
}

TZT_FileDeviceItem::~TZT_FileDeviceItem() { ReleaseFile(); }

void TZT_FileDeviceItem::ReleaseFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// ------------------------------------------------------------------ pause

void TZT_FileDeviceItem::SetWaitMs(uint32_t ms) {
  waitMs_ = ms;
  lastTick_ = GetTickCountMs();
  LogLine(LogId, fmt::format("FileDevice.SetWaitMs {}, LastTick={}", ms, lastTick_));
}

// With 500 ms armed and 120 ms gone this gives 380. Once the time is up the pause disarms itself,
// so later calls return 0 without looking at the clock.
uint64_t TZT_FileDeviceItem::RemainingWait() {
  if (waitMs_ == 0) return 0;
  const TTicks elapsed = TicksSince(lastTick_);
  if (elapsed < waitMs_) return waitMs_ - elapsed;
  waitMs_ = 0;
  return 0;
}

// In blocking mode the caller sleeps through the rest and goes on; otherwise the pause stays armed
// and the caller must ask again later.
bool TZT_FileDeviceItem::PauseGate(const char* op, bool logWait) {
  const uint64_t rest = RemainingWait();
  if (rest == 0) return true;
  if (!BlockingIO) {
    if (logWait) LogLine(LogId, fmt::format("FileDevice.DeviceRead remaining wait [ms] {}", rest));
    return false;
  }
  LogLine(LogId, fmt::format("{} BlockingIO wait [ms] {}", op, rest));
  CheckNoShortLockHeld("a sleep");
  std::this_thread::sleep_for(std::chrono::milliseconds(rest));
  waitMs_ = 0;
  return true;
}

// ---------------------------------------------------------------- reading

int64_t TZT_FileDeviceItem::FileRemaining() {
  if (fd_ < 0) return 0;
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return 0;
  return std::max<int64_t>(0, int64_t(st.st_size) - position_);
}

// True means that no error and no end of file was met. It does not promise new bytes: with a full
// receive buffer nothing is read.
bool TZT_FileDeviceItem::ReadFileIntoBuffer() {
  if (fd_ < 0) return false;
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    ErrorCode = ZT_Err_EndOfFile;
    ErrorText = "File " + fileName_ + " read error: " + ErrnoText(errno);
    LogError(LogId, "FileDevice.ReadFileIntoBuffer " + ErrorText);
    return false;
  }
  // A file that shrank below the position counts as read to its end.
  int64_t remaining = std::max<int64_t>(0, int64_t(st.st_size) - position_);
  if (remaining == 0) {
    if (LoopForEver) {
      position_ = 0;
      remaining = st.st_size;
    } else {
      SetEOF();
      LogLine(LogId, "FileDevice.ReadFileIntoBuffer: EOF");
      return false;
    }
  }
  // The refill stops at the free space measured here. With 30000 bytes left in the file and 25000
  // free, it reads 10240, 10240 and 4520.
  const uint32_t free = ReceiveBuffer->FreeSpace();
  remaining = std::min<int64_t>(remaining, free);
  LogLine(LogId, fmt::format("FileDevice.ReadFileIntoBuffer: {} Bytes aus Datei lesen", remaining));
  std::string chunk;
  while (remaining > 0) {
    const uint32_t want = uint32_t(std::min<int64_t>(remaining, kRefillChunk));
    chunk.resize(want);
    ssize_t got = 0;
    do {
      got = ::pread(fd_, chunk.data(), want, position_);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      ErrorCode = ZT_Err_EndOfFile;
      ErrorText = "File " + fileName_ + " read error: " + ErrnoText(errno);
      LogError(LogId, "FileDevice.ReadFileIntoBuffer " + ErrorText);
      return false;
    }
    if (uint32_t(got) < want) {
      LogError(LogId, fmt::format("FileDevice.ReadFileIntoBuffer.Read: soll={}, ist={}", want, got));
      chunk.resize(size_t(got));
    }
    if (got == 0) {
      // The file shrank while it was read: the refill ends here, and the
      // next one finds the new end.
      if (LoopForEver) return true;
      SetEOF();
      return false;
    }
    if (!ReceiveBuffer->WriteAnsiStringAll(chunk)) {
      ErrorCode = ZT_Err_ReceiveBufferOverflow;
      ErrorText = fmt::format("FileDevice.ReadFileIntoBuffer.Write failed: anz={}, Available={}", got, free);
      LogError(LogId, ErrorText);
      return false;
    }
    // Advanced only after the buffer took the chunk, so a failed read or write leaves the position
    // at that chunk.
    position_ += got;
    remaining -= got;
  }
  return true;
}

// Moves up to 700 bytes from the receive buffer to lineBuffer_. With 300 held it refills first,
// but only while the file has more: a refill at the end would record end of file with those 300
// bytes still undelivered.
void TZT_FileDeviceItem::ReadRawLine() {
  if (fd_ < 0) return;
  uint32_t held = ReceiveBuffer->Count();
  if (held == 0) {
    LogError(LogId, "FileDeviceItem.ReadRawLine GetBufferAmount=0");
    if (ReadFileIntoBuffer()) {
      held = ReceiveBuffer->Count();
    } else {
      LogError(LogId, "FileDeviceItem.ReadRawLine failed: EOF");
    }
  } else if (held < kLinePiece && FileRemaining() > 0) {
    // A line that crosses the end of the last refill arrives whole.
    if (ReadFileIntoBuffer()) held = ReceiveBuffer->Count();
  }
  std::string piece;
  ReceiveBuffer->ReadAnsiString(piece, std::min(held, kLinePiece));
  lineBuffer_ += piece;
}

// A line comes back without its CR LF, and what follows it stays for the next call. At most one
// piece is fetched; without a line end all the text gathered so far is returned, as for a last
// line that has none.
std::string TZT_FileDeviceItem::ReadLine() {
  size_t end = lineBuffer_.find("\r\n");
  if (end == std::string::npos) {
    ReadRawLine();
    end = lineBuffer_.find("\r\n");
  }
  std::string line;
  if (end != std::string::npos) {
    line = lineBuffer_.substr(0, end);
    lineBuffer_.erase(0, end + 2);
  } else {
    line.swap(lineBuffer_);
  }
  return line;
}

// Records the end in ErrorCode and ErrorText, which CheckDeviceClosed and OpenPort use. With the
// file open, a looping replay rewinds instead, and the result says whether the buffer is empty at
// the moment.
bool TZT_FileDeviceItem::SetEOF() {
  if (fd_ < 0) {
    ErrorCode = ZT_Err_EndOfFile;
    ErrorText = "File " + fileName_ + " already closed";
    LogError(LogId, "FileDeviceItem.SetEOF " + ErrorText);
    return true;
  }
  if (LoopForEver) {
    position_ = 0;
    return ReceiveBuffer->Count() == 0;
  }
  ErrorCode = ZT_Err_EndOfFile;
  ErrorText = "File " + fileName_ + " EOF reached";
  LogLine(LogId, fmt::format("FileDeviceItem.SetEOF {}, Bytes left={}", ErrorText, ReceiveBuffer->Count()));
  return true;
}

// ------------------------------------------------------ device operations

bool TZT_FileDeviceItem::CheckDeviceClosed() {
  LogLine(LogId, "FileDevice.CheckDeviceClosed");
  // For text, an empty line alone does not close the port; the end must have been recorded by an
  // earlier refill.
  if (DeviceType == ZT_TxtFile) {
    if (ErrorCode != ZT_Err_EndOfFile) return false;
    ClosePort();
    return true;
  }
  if (ReadFileIntoBuffer()) return false;
  ClosePort();
  return true;
}

// Has no effect after ClosePort, because the descriptor is gone by then.
void TZT_FileDeviceItem::ResetDevice() {
  if (fd_ < 0) return;
  LogLine(LogId, "TZT_FileDeviceItem.ResetDevice");
  position_ = 0;
  // The replay starts over: what was read before is not delivered twice.
  ReceiveBuffer->Clear();
  ReceiveBuffer->TakeBufferCleared();
  lineBuffer_.clear();
  // Cleared directly, since ClosePort would also close the file; OpenPort would return early if it
  // were still set.
  IsOpen = false;
  std::string error;
  OpenPort(error);
}

// Final for this object: the file is opened only in the constructor, so a later OpenPort reports
// it as already closed.
bool TZT_FileDeviceItem::ClosePort() {
  if (!IsOpen) {
    LogLine(LogId, "FileDevice.ClosePort already closed");
    return true;
  }
  LogLine(LogId, "### Close FileDevice " + fileName_ + " ###");
  ReleaseFile();
  IsOpen = false;
  return true;
}

bool TZT_FileDeviceItem::OpenPort(std::string& errorText) {
  errorText.clear();
  lineBuffer_.clear();
  if (IsOpen) return true;
  if (ErrorCode == ZT_DeviceNotFound) {
    errorText = ErrorText;
    return false;
  }
  if (fd_ < 0) {
    SetEOF();
    errorText = ErrorText;
    return false;
  }
  LogLine(LogId, "### Open FileDevice " + fileName_ + " ###");
  // The first refill decides whether the port opens; an empty file fails here unless LoopForEver
  // is set.
  IsOpen = ReadFileIntoBuffer();
  if (IsOpen) {
    ClearLastError();
    LogLine(LogId, "### Opened FileDevice " + fileName_ + " ###");
    return true;
  }
  LogError(LogId, "### Failed Open FileDevice " + fileName_ + " ###");
  errorText = ErrorText;
  ReleaseFile();
  return false;
}

// For text files n is ignored and one line is returned. An empty result can mean a running pause,
// a blank line or the end, so it is no sign of the end by itself.
std::string TZT_FileDeviceItem::DeviceRead(uint32_t n) {
  if (!PauseGate("FileDevice.DeviceRead", true)) return {};
  if (DeviceType != ZT_TxtFile) return TZT_BaseDevice::DeviceRead(n);
  std::string line = ReadLine();
  if (line.empty()) CheckDeviceClosed();
  return line;
}

// The serial reading's hand-shake bytes land here too: taken and dropped.
bool TZT_FileDeviceItem::DeviceWrite(const std::string&) { return true; }

// Peeks are served from the receive buffer, which holds what the file
// position has already passed.
bool TZT_FileDeviceItem::ConfirmPeekedData(uint32_t n) { return TZT_BaseDevice::ConfirmPeekedData(n); }

// Peeks obey the pause too, or a caller would see bytes that DeviceRead still holds back.
bool TZT_FileDeviceItem::PeekChar(uint8_t& c) {
  if (!PauseGate("FileDevice.PeekChar", false)) return false;
  return TZT_BaseDevice::PeekChar(c);
}

std::string TZT_FileDeviceItem::PeekData(uint32_t n) {
  if (!PauseGate("FileDevice.PeekData", false)) return {};
  return TZT_BaseDevice::PeekData(n);
}

std::string TZT_FileDeviceItem::PeekAnsi(uint32_t n) {
  if (!PauseGate("FileDevice.PeekAnsi", false)) return {};
  return TZT_BaseDevice::PeekAnsi(n);
}

}  // namespace qmx
