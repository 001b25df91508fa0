// TCP receiver: replay of archived data (the ARCHIVE registration, GETDATA hour by hour, the archive records).
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <thread>

#include "base/circular_buffer.h"
#include "base/logger.h"
#include "base/socket.h"
#include "protocol/base_device.h"
#include "transports/tcp_receiver.h"

namespace qmx {

namespace {

constexpr uint32_t kArchivePiece = 10240;
constexpr uint32_t kDroppedPiece = 65536;
constexpr double kHour = 1.0 / 24.0;
constexpr double kHalfSecond = 0.5 / 86400.0;

// Start of the next hour after t.
TDateTime NextHour(TDateTime t) { return SetTimeMinutes(SetTimeMinutes(t, 0) + kHour + kHalfSecond, 0); }

std::string DateTimeText(TDateTime t) {
  if (!std::isfinite(t)) return fmt::format("{}", t);
  const DateTimeParts p = DecodeDateTime(t);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", p.year, p.month, p.day, p.hour, p.minute, p.second,
                     p.millisecond);
}

}  // namespace

bool TZT_TcpReceiver::OpenArchivePort(TZT_BaseDevice* device, TDateTime start, TDateTime end) {
  std::lock_guard<std::recursive_mutex> control(controlLock_);
  archiveDevice_ = device;
  if (opened_) return true;
  archiveMode_ = true;
  {
    std::lock_guard<std::mutex> lock(stateLock_);
    archiveStartTime_ = start;
    archiveEndTime_ = end;
    archiveStartText_ = FormatArchiveTimeStamp(start);
    archiveAllRequested_ = false;
    getDataFailed_ = false;
  }
  archiveDataPending_ = false;
  return OpenInternal();
}

bool TZT_TcpReceiver::GetArchiveData() {
  const std::string op = "TcpReceiver.GetArchiveData";
  TRequestOutcome out;
  std::string startText;
  {
    std::lock_guard<std::mutex> lock(stateLock_);
    startText = archiveStartText_;
  }
  if (auto s = ConnectRequest(op, true, out)) {
    Exchange(*s, op, "GETDATA " + DataServerAddress() + " " + startText, "GET-Request timed out",
             "GetArchiveData failed: TCP-Server closed connection", out);
    s->Shutdown();
    RemoveActive(s.get());
  }
  const bool ok = out.Code == ZT_No_Err;
  // A missing hour does not stop the replay: the next hour is asked for.
  const bool missingHour = out.Code == ZT_Err_RequestDenied && out.Text.ends_with(" failed: ERR no archive data");
  bool pending = false;
  {
    std::lock_guard<std::mutex> lock(stateLock_);
    getDataErrorCode_ = out.Code;
    getDataErrorText_ = out.Text;
    getDataFailed_ = !ok && !missingHour;
    if ((ok || missingHour) && archiveStartTime_ != 0) {
      if (archiveEndTime_ != 0) {
        const TDateTime next = NextHour(archiveStartTime_);
        if (next < archiveEndTime_) {
          archiveStartTime_ = next;
          archiveStartText_ = FormatArchiveTimeStamp(next);
          LogLine(logId_, op + " next time stamp=" + archiveStartText_);
          pending = true;
        }
      }
      if (!pending) archiveAllRequested_ = true;
    }
  }
  if (ok) {
    LogLine(logId_, op + " successful");
  } else {
    LogError(logId_, op + " " + out.Text);
  }
  getDataResult_ = ok;
  getDataIsRunning_ = 2;
  if (pending) archiveDataPending_ = true;  // last: hands the next hour over
  return ok;
}

bool TZT_TcpReceiver::WaitArchiveSpace(Connection* c, uint32_t n) {
  TZT_BaseDevice* device = archiveDevice_;
  if (device == nullptr) return true;
  const TTicks start = GetTickCountMs();
  for (;;) {
    const uint32_t free = device->ReceiveBuffer->FreeSpace();
    if (free >= n) return true;
    if (c->Stream->IsShutdown() || closing_) return false;
    if (TicksSince(start) >= options_.ArchiveSpaceWaitMs) {
      const std::string text =
          fmt::format("TcpReceiver.ServerExecuteArchive: receive buffer full for {} ms, archive replay stopped",
                      options_.ArchiveSpaceWaitMs);
      LogError(logId_, text);
      SetError(ZT_Err_ReceiveServerFailed, text);
      Deliver({});
      return false;
    }
    LogLine(logId_, fmt::format("TZT_TcpReceiver.ServerExecuteArchive.Sleep({}), freeSpace={}",
                                options_.ArchiveSleepMs, free));
    std::this_thread::sleep_for(std::chrono::milliseconds(options_.ArchiveSleepMs));
  }
}

bool TZT_TcpReceiver::ServerExecuteArchive(Connection* c) {
  TcpStream& s = *c->Stream;
  // Reads exactly n bytes; false when the connection is to end. A remote
  // that stalls inside a record for longer than the silence limit (counted
  // from start, its last progress) ends the connection as a closed one
  // does, so that the recovery takes over.
  const auto readExact = [&](char* buffer, size_t n, TTicks start) {
    for (;;) {
      const IoStatus st = s.ReadExact(buffer, n, options_.PollMs);
      switch (st) {
        case IoStatus::Ok: return true;
        case IoStatus::Timeout:
          if (closing_) return false;
          if (TicksSince(start) > options_.SilenceMs) {
            LogError(logId_, fmt::format("TcpReceiver.ServerExecuteArchive: record incomplete after {} ms "
                                         "({} of {} bytes), connection closed: {}",
                                         options_.SilenceMs, s.BufferedBytes(), n, PeerText(s)));
            return false;
          }
          continue;
        case IoStatus::Shutdown: return false;
        case IoStatus::Closed:
          LogLine(logId_, s.LastErrorCode() == ECONNRESET
                              ? "TcpReceiver.ServerExecuteArchive connection reset by peer, " + PeerText(s)
                              : std::string("TcpReceiver.ServerExecuteArchive ignore Exception Connection Closed "
                                            "Gracefully."));
          return false;
        case IoStatus::TooLong:
        case IoStatus::Error: {
          const std::string text =
              "TcpReceiver.ServerExecuteArchive.SocketException: " + ReplaceLineBreaks(s.LastErrorText(), ' ');
          LogError(logId_, text);
          SetError(ZT_Err_ReceiveServerFailed, text);
          Deliver({});
          return false;
        }
      }
    }
  };

  char header[20];
  // Waits for the next record without logging every poll.
  const IoStatus first = s.ReadExact(header, sizeof header, options_.PollMs);
  // A header begun is a record begun: its rest is waited for with the limit.
  if (first == IoStatus::Timeout && s.BufferedBytes() == 0) return true;
  if (first != IoStatus::Ok && !readExact(header, sizeof header, GetTickCountMs())) return false;
  // Taken before anything is logged of the record: the silence inside it counts from here.
  TTicks progress = GetTickCountMs();
  LogLine(logId_, "TcpReceiver.ServerExecuteArchive");
  // Until the record is complete the silence is the record's, not the end of the replay.
  archiveRecordOpen_ = true;
  struct TRecordEnd {
    std::atomic<bool>& Open;
    ~TRecordEnd() { Open = false; }
  } recordEnd{archiveRecordOpen_};
  const TDateTime startTime = GetDoubleLE(header);
  const TDateTime endTime = GetDoubleLE(header + 8);
  uint32_t remaining = GetLE32(header + 16);
  LogLine(logId_, fmt::format("TZT_TcpReceiver.ServerExecuteArchive startTime={}, endTime={}, dataLen={}",
                              DateTimeText(startTime), DateTimeText(endTime), remaining));
  TDateTime archiveEnd = 0;
  {
    std::lock_guard<std::mutex> lock(stateLock_);
    archiveEnd = archiveEndTime_;
  }
  const bool deliver = archiveEnd == 0 || archiveEnd >= startTime;
  if (!deliver) {
    LogLine(logId_, "TcpReceiver ignore received data; end time stamp reached");
    std::lock_guard<std::mutex> lock(stateLock_);
    archiveStartTime_ = 0;  // all wanted data are in
  }
  TZT_BaseDevice* device = archiveDevice_;
  std::string bytes;
  while (remaining > 0) {
    uint32_t chunk = 0;
    uint32_t free = 0;
    if (deliver) {
      free = device != nullptr ? device->ReceiveBuffer->FreeSpace() : UINT32_MAX;
      if (remaining < free) {
        chunk = remaining;
      } else {
        chunk = std::min(remaining, kArchivePiece);
        if (!WaitArchiveSpace(c, chunk)) return false;
        if (free < chunk) progress = GetTickCountMs();  // a wait for room is not the remote's silence
      }
    } else {
      chunk = std::min(remaining, kDroppedPiece);
    }
    remaining -= chunk;
    LogLine(logId_, fmt::format("TZT_TcpReceiver.ServerExecuteArchive len={}, dataLen={}, freeSpace={}", chunk,
                                remaining, free));
    bytes.assign(chunk, '\0');
    if (!readExact(bytes.data(), chunk, progress)) return false;
    progress = GetTickCountMs();
    if (LowLevelLog && chunk < 3000) {
      LogLine(logId_, fmt::format("TcpReceiver Received({}) {}", chunk, StringToHex(bytes)));
    } else {
      LogLine(logId_, fmt::format("TcpReceiver Received({})", chunk));
    }
    MarkData();
    if (deliver) Deliver(bytes);
  }
  return true;
}

}  // namespace qmx
