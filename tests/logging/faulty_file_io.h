#pragma once
// Real files whose writes can fall short, run out of space or fail to be
// cut back, for the log file writer's fault tests.
#include <cerrno>
#include <cstdint>

#include "logging/log_file_io.h"

namespace qmx::test {

class TFaultyFileIO : public TLogFileIO {
 public:
  int Create(const std::string& name) override;
  ssize_t Write(int fd, const void* data, size_t size) override;
  int Truncate(int fd, int64_t size) override;
  int Close(int fd) override;
  int Remove(const std::string& name) override;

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
};

}  // namespace qmx::test
