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
  // Opens an existing file for appending; fails with ENOENT when there is none.
  virtual int OpenAppend(const std::string& name) = 0;
  virtual ssize_t Write(int fd, const void* data, size_t size) = 0;
  virtual int Truncate(int fd, int64_t size) = 0;
  virtual int Close(int fd) = 0;
  virtual int Remove(const std::string& name) = 0;
  // Links of the open file: 0 once it was removed; -1 with errno on failure.
  virtual int LinkCount(int fd) = 0;
  // Makes the folder with its missing parents; 0 or -1 with errno.
  virtual int MakeFolder(const std::string& folder) = 0;
};

// The real files.
TLogFileIO& PosixLogFileIO();

}  // namespace qmx
