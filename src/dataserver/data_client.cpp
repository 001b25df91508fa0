/*
 * Sends text lines and archive records to one TCP peer through a queue emptied by a single writer
 * thread. StartData connects, writes the login line itself and starts the writer; the send methods
 * add items under mutex_, and Execute takes the whole queue and writes it with the mutex free.
 * wake_ tells the writer of work or an end, and room_ tells waiting callers that space or state
 * has changed. stop_ marks a requested end and failed_ a broken connection. Ending shuts the
 * socket down first, then joins the writer, then closes.
 */
#include "dataserver/data_client.h"

#include <algorithm>
#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "base/logger.h"
#include "base/utils.h"
#include "base/window_thread.h"

namespace qmx {

namespace {

constexpr size_t kWriteBatchBytes = kClientWriteBatchBytes;

std::atomic<int32_t> gWritersRunning{0};
// Counted per thread: DataClientWriterJoinsHere reports only the joins that its own calling thread
// has made.
thread_local int64_t tJoinsHere = 0;

constexpr const char* kLogKindNames[8] = {"PHASELOG",   "FREQLOG",  "PHASEDIFFLOG", "HMVLOG", "HMVDIFFLOG",
                                          "PHASEPREDECESSORLOG", "USERLOG1", "USERLOG2"};

}  // namespace

int32_t DataClientWritersRunning() { return gWritersRunning.load(); }

int64_t DataClientWriterJoinsHere() { return tJoinsHere; }

// The table covers kClientLogBase up to kClientLogBase + 7; other kinds appear as at least two
// hexadecimal digits, so 10 becomes 0A.
std::string DataClientKindName(uint8_t kind) {
  if (kind == kClientAllReports) return "all Reports";
  if (kind >= kClientLogBase && kind < kClientLogBase + 8) return kLogKindNames[kind - kClientLogBase];
  return fmt::format("{:02X}", kind);
}

std::string SocketErrorText(int code, std::string_view message) {
  switch (code) {
    case 101: return "No connection to network";
    case 110:
    case 113: return "No connection to data server";
    default: return fmt::format("SocketError({}): {}", code, ReplaceLineBreaks(message, ' '));
  }
}

TTcpDataClient::TTcpDataClient(int32_t loggerId, std::string host, uint32_t address, uint16_t port, uint8_t kind,
                               bool timePrefix, std::string timePattern, TDataClientLimits limits)
    : loggerId_(loggerId),
      host_(std::move(host)),
      address_(address),
      port_(port),
      kind_(kind),
      timePrefix_(timePrefix),
      timePattern_(std::move(timePattern)),
      limits_(limits),
      name_(fmt::format("{}:{}", host_, port)) {}

// The order matters: the shutdown lets the writer end, the join waits for it, and only then is the
// stream closed, so the writer never works on a closed one. A std::thread destroyed while joinable
// would end the program.
TTcpDataClient::~TTcpDataClient() {
  Shutdown();
  JoinWriter();
  stream_.Close();
}

// Harmless when no writer was started or it was already joined, as in StopData followed by the
// destructor. The caller must not hold mutex_, which the writer needs in order to finish.
void TTcpDataClient::JoinWriter() {
  if (!writer_.joinable()) return;
  CheckNoShortLockHeld("the join of a data client's writer");
  ++tJoinsHere;
  writer_.join();
}

std::string TTcpDataClient::ToString() const {
  return fmt::format("TcpDataClient: Peer={}:{}, Mode={}", host_, port_, DataClientKindName(kind_));
}

ZT_Result TTcpDataClient::StartData(std::string_view authLine, std::string& answer) {
  try {
    stream_.Connect(address_, port_, limits_.connectTimeoutMs);
    stream_.SetSendTimeout(limits_.sendTimeoutMs);
    stream_.SetNoDelay(true);
    LogLine(loggerId_, "TcpDataClient.StartData AUTH-String senden");
    // Written before the answer, never with a time prefix.
    std::string auth(authLine);
    auth += "\r\n";
    // Written directly, before the writer exists, so nothing queued earlier can get ahead of the
    // login line.
    stream_.WriteAll(auth);
    // Raised before the thread starts, so its own decrement cannot come first.
    gWritersRunning.fetch_add(1);
    writer_ = std::thread([this] {
      Execute();
      gWritersRunning.fetch_sub(1);
    });
    answer = "OK";
    LogLine(loggerId_, "TcpDataClient.StartData response=" + answer);
    return ZT_No_Err;
  } catch (const IoError& e) {
    const std::string text = SocketErrorText(e.Code(), e.what());
    LogError(loggerId_, fmt::format("TcpDataClient.StartData {} socket error {}: {}", name_, e.Code(), text));
    std::lock_guard lock(mutex_);
    errorText_ = text;
  } catch (const std::exception& e) {
    LogException(loggerId_, "TcpDataClient.StartData " + name_, e);
    std::lock_guard lock(mutex_);
    errorText_ = ReplaceLineBreaks(e.what(), ' ');
  }
  answer = "ERR Connect to data server failed: " + ErrorText();
  LogLine(loggerId_, "TcpDataClient.StartData response=" + answer);
  return ZT_Err_ConnectFailed;
}

// Items still queued are dropped, because Execute tests stop_ before it takes more; call
// WaitWritten first if they must go out. stop_ stays set, so later sends are ignored.
ZT_Result TTcpDataClient::StopData(std::string& answer) {
  try {
    Shutdown();
    JoinWriter();
    stream_.Close();
    answer = "OK";
    return ZT_No_Err;
  } catch (const std::exception& e) {
    {
      std::lock_guard lock(mutex_);
      errorText_ = ReplaceLineBreaks(e.what(), ' ');
    }
    answer = "ERR Disconnect from data server failed: " + ErrorText();
    return ZT_Err_ConnectFailed;
  }
}

void TTcpDataClient::Shutdown() {
  {
    // Set under the mutex so that a thread which has just tested its condition but is not yet
    // asleep cannot miss the wake-up.
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  room_.notify_all();
  stream_.Shutdown();
}

bool TTcpDataClient::Failed() const {
  std::lock_guard lock(mutex_);
  return failed_;
}

std::string TTcpDataClient::ErrorText() const {
  std::lock_guard lock(mutex_);
  return errorText_;
}

int32_t TTcpDataClient::QueueCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<int32_t>(queue_.size());
}

ZT_Result TTcpDataClient::WaitWritten() {
  std::unique_lock lock(mutex_);
  // The writer empties queue_ before it writes, so an empty queue alone does not mean the data are
  // out; writing_ covers that gap.
  room_.wait(lock, [&] { return stop_ || failed_ || (queue_.empty() && !writing_); });
  if (failed_) return status_;
  return stop_ ? ZT_WriteError : ZT_No_Err;
}

// The caller must hold mutex_. Waking the waiting threads and shutting the stream down are left to
// the caller.
void TTcpDataClient::Fail(const std::string& text) {
  status_ = ZT_WriteError;
  failed_ = true;
  errorText_ = text;
  queue_.clear();
  queueBytes_ = 0;
}

// Test and set happen under one lock, so of two simultaneous callers only one gets true; the other
// is refused until EndArchiveTransfer.
bool TTcpDataClient::BeginArchiveTransfer() {
  std::lock_guard lock(mutex_);
  if (transferring_) return false;
  transferring_ = true;
  return true;
}

void TTcpDataClient::EndArchiveTransfer() {
  std::lock_guard lock(mutex_);
  transferring_ = false;
}

size_t TTcpDataClient::PeakBytesInFlight() const {
  std::lock_guard lock(mutex_);
  return peakBytes_;
}

// Only waits and reserves nothing; the piece itself follows with SendArchivPiece, which checks no
// limit.
ZT_Result TTcpDataClient::WaitArchiveRoom(size_t bytes, size_t window) {
  std::unique_lock lock(mutex_);
  room_.wait(lock, [&] {
    if (stop_ || failed_) return true;
    const size_t inFlight = queueBytes_ + writingBytes_;
    // With a window of 100 and 60 bytes in flight, 40 more fit and 41 wait. With nothing in flight
    // any size passes, or a piece larger than the window would wait forever.
    const bool bytesFit = inFlight == 0 || inFlight + bytes <= window;
    return bytesFit && queue_.size() < std::max<size_t>(limits_.maxQueueItems, 1);
  });
  if (failed_) return status_;
  return stop_ ? ZT_WriteError : ZT_No_Err;
}

ZT_Result TTcpDataClient::SendArchivPiece(std::string piece) {
  {
    std::unique_lock lock(mutex_);
    if (failed_) return status_;
    if (stop_) return ZT_WriteError;
    queueBytes_ += piece.size();
    peakBytes_ = std::max(peakBytes_, queueBytes_ + writingBytes_);
    queue_.push_back(std::move(piece));
  }
  wake_.notify_one();
  return ZT_No_Err;
}

void TTcpDataClient::Abandon(const std::string& reason) {
  {
    std::lock_guard lock(mutex_);
    // The first failure keeps its text, but the reason given here is logged either way.
    if (!failed_) Fail(reason);
  }
  LogError(loggerId_, fmt::format("TcpDataClient[{}] ended: {}", name_, reason));
  stream_.Shutdown();
  wake_.notify_all();
  room_.notify_all();
}

ZT_Result TTcpDataClient::Enqueue(std::string item, bool wait, bool& ignored) {
  std::unique_lock lock(mutex_);
  if (failed_) return status_;
  if (stop_) {
    // A requested end is no failure for the feeder, so it is signalled through the flag and the
    // status is returned unchanged.
    ignored = true;
    return status_;
  }
  // An empty queue is never full, so one item above the byte limit is still accepted. With a limit
  // of 1000 and 900 waiting, 100 bytes fit and 101 do not; bytes already taken by the writer do
  // not count.
  auto full = [&] {
    return !queue_.empty() &&
           (queue_.size() >= limits_.maxQueueItems || queueBytes_ + item.size() > limits_.maxQueueBytes);
  };
  if (wait) {
    room_.wait(lock, [&] { return stop_ || failed_ || !full(); });
    if (failed_ || stop_) return status_ != ZT_No_Err ? status_ : ZT_WriteError;
  } else if (full()) {
    // Dropping the client keeps its stream free of unseen gaps.
    Fail(fmt::format("queue overflow ({} items, {} bytes waiting)", queue_.size(), queueBytes_));
    LogError(loggerId_, fmt::format("TcpDataClient[{}] dropped: {}", name_, errorText_));
    lock.unlock();
    stream_.Shutdown();
    wake_.notify_all();
    return ZT_WriteError;
  }
  queueBytes_ += item.size();
  peakBytes_ = std::max(peakBytes_, queueBytes_ + writingBytes_);
  const bool wasEmpty = queue_.empty();
  queue_.push_back(std::move(item));
  lock.unlock();
  // The writer takes the whole queue at once and sleeps only while it is empty, so a wake-up is
  // needed only for the first item.
  if (wasEmpty) wake_.notify_one();
  return ZT_No_Err;
}

ZT_Result TTcpDataClient::SendData(std::string_view line) {
  try {
    std::string item;
    if (timePrefix_) {
      item = FormatDateTimePattern(timePattern_, NowDateTime());
      item += ' ';
    }
    // Without a time prefix an empty line is not sent at all; with one, the prefix alone still
    // goes out as a line.
    if (item.empty() && line.empty()) {
      if (LogIsOpen(loggerId_)) LogLine(loggerId_, fmt::format("TClientThread[{}] no content", name_));
      std::lock_guard lock(mutex_);
      return status_;
    }
    item.reserve(item.size() + line.size() + 2);
    item += line;
    item += "\r\n";
    bool ignored = false;
    const ZT_Result rc = Enqueue(std::move(item), false, ignored);
    if (ignored) {
      LogLine(loggerId_, fmt::format("TClientThread[{}].Send already terminated, ignore data={}", name_, line));
    }
    return rc;
  } catch (const std::exception& e) {
    LogException(loggerId_, "TcpDataClient.SendData " + name_, e);
    std::lock_guard lock(mutex_);
    errorText_ = ReplaceLineBreaks(e.what(), ' ');
    return ZT_Err_RequestFailed;
  }
}

// Waits for room instead of dropping the client, so the calling thread can block. Header and data
// form one item, so no other item can fall between them.
ZT_Result TTcpDataClient::SendArchiv(const TStoreDataRecord& record) {
  try {
    bool ignored = false;
    const ZT_Result rc = Enqueue(EncodeStoreRecord(record), true, ignored);
    if (ignored) {
      LogLine(loggerId_, fmt::format("TClientThread[{}].Send already terminated, ignore rec={}", name_,
                                     FormatDateTimePattern("yyyy-mm-dd hh:nn:ss", record.StartTime)));
    }
    return rc;
  } catch (const std::exception& e) {
    LogException(loggerId_, "TcpDataClient.SendArchiv " + name_, e);
    std::lock_guard lock(mutex_);
    errorText_ = ReplaceLineBreaks(e.what(), ' ');
    return ZT_Err_RequestFailed;
  }
}

void TTcpDataClient::Execute() {
  UseCrashStack();  // a stack overflow here still writes the crash lines
  LogLine(loggerId_, fmt::format("TClientThread[{}].Execute START", name_));
  try {
    std::deque<std::string> work;
    std::string batch;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stop_ || failed_ || !queue_.empty(); });
        if (stop_ || failed_) break;
        // work is empty here, so the swap empties the queue. The byte count moves under the same
        // lock, and no waiting caller can find these bytes in neither counter.
        work.swap(queue_);
        writingBytes_ = queueBytes_;
        queueBytes_ = 0;
        writing_ = true;
      }
      room_.notify_all();
      try {
        // Small items go out joined; a large one is written as it is.
        for (const std::string& item : work) {
          if (item.size() >= kWriteBatchBytes) {
            // Smaller items gathered earlier go out first, which keeps the order in which they
            // were queued.
            if (!batch.empty()) stream_.WriteAll(batch);
            batch.clear();
            stream_.WriteAll(item);
            continue;
          }
          batch += item;
          if (batch.size() >= kWriteBatchBytes) {
            stream_.WriteAll(batch);
            batch.clear();
          }
        }
        if (!batch.empty()) stream_.WriteAll(batch);
        batch.clear();
      } catch (const IoError& e) {
        // A send time-out means the peer took nothing for that long.
        const std::string text =
            e.Code() == ETIMEDOUT
                ? fmt::format("Client stopped reading (send time-out after {} ms)", stream_.SendTimeout())
                : SocketErrorText(e.Code(), e.what());
        LogError(loggerId_, fmt::format("TClientThread[{}].WriteLn failed: {}", name_, text));
        {
          std::lock_guard lock(mutex_);
          if (!stop_ && !failed_) Fail(text);  // an overflow keeps its own reason
        }
        // A failed or partial write ends the connection at once.
        stream_.Shutdown();
        room_.notify_all();
        // writing_ stays true on this path; WaitWritten is released by failed_ or stop_ instead.
        break;
      }
      // The next swap hands this container to queue_, so items left in it would be sent twice.
      work.clear();
      {
        std::lock_guard lock(mutex_);
        writing_ = false;
        writingBytes_ = 0;
      }
      room_.notify_all();
    }
  } catch (const std::exception& e) {
    // An exception leaving the thread function would end the program, so it is turned into a
    // failed client here.
    LogException(loggerId_, fmt::format("TClientThread[{}].Execute Exception", name_), e);
    {
      std::lock_guard lock(mutex_);
      if (!stop_ && !failed_) Fail(ReplaceLineBreaks(e.what(), ' '));
    }
    stream_.Shutdown();
  }
  // Releases callers still waiting for room or for the writing to finish, since no writer will
  // wake them later.
  room_.notify_all();
  LogLine(loggerId_, fmt::format("TClientThread[{}].Execute END", name_));
}

}  // namespace qmx
