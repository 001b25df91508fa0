#pragma once
// TLogFileIO: the file calls of the log file writer, so that tests can make
// writes fail, fall short or run out of space. Errors are returned as by
// POSIX: -1 with errno set.
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace qmx {

class TLogFileIO {
 public:
  virtual ~TLogFileIO() = default;
  // Creates a new file for writing; fails with EEXIST when one exists.
  virtual int Create(const std::string& name) = 0;
  virtual ssize_t Write(int fd, const void* data, size_t size) = 0;
  virtual int Truncate(int fd, int64_t size) = 0;
  virtual int Close(int fd) = 0;
  virtual int Remove(const std::string& name) = 0;
};

// The real files.
TLogFileIO& PosixLogFileIO();

}  // namespace qmx
