#pragma once
// Real files whose writes can fall short, run out of space, fail to be cut
// back, take long or hang, for the log file writer's fault tests.
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "logging/log_file_io.h"

namespace qmx::test {

// Makes creates and writes slow or hang until released; shared by the
// copies of a TFaultyFileIO, safe to use from the test while the writer runs.
class TWriteGate {
 public:
  void SetDelayMs(int64_t ms);
  void Hang();
  void Release();
  // The writer is inside a slow or hanging call.
  bool Inside() const;
  // Calls made slow so far.
  int64_t Delayed() const;
  void Pass();

 private:
  mutable std::mutex lock_;
  std::condition_variable cv_;
  int64_t delayMs_ = 0;
  bool hang_ = false;
  int inside_ = 0;
  int64_t delayed_ = 0;
};

class TFaultyFileIO : public TLogFileIO {
 public:
  int Create(const std::string& name) override;
  int OpenAppend(const std::string& name) override;
  ssize_t Write(int fd, const void* data, size_t size) override;
  int Truncate(int fd, int64_t size) override;
  int Close(int fd) override;
  int Remove(const std::string& name) override;
  int LinkCount(int fd) override;
  int MakeFolder(const std::string& folder) override;

  // Bytes that still fit; -1: no limit. A write that does not fit writes
  // what fits, the next one fails with Error.
  int64_t Space = -1;
  int Error = ENOSPC;
  // Each write takes at most this many bytes (0: all), as a write cut
  // short by a signal.
  size_t Chunk = 0;
  bool TruncateFails = false;
  int Creates = 0;
  int Writes = 0;
  // Slow or hanging creates and writes.
  std::shared_ptr<TWriteGate> Gate = std::make_shared<TWriteGate>();
};

}  // namespace qmx::test
