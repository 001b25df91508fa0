#pragma once
// TLoggerFileIO: the file calls of the loggers' writer thread, so that tests
// can make them fail, slow or hang. Errors are returned as by POSIX: -1 with
// errno set.
#include <sys/types.h>

#include <string>

namespace qmx {

class TLoggerFileIO {
 public:
  virtual ~TLoggerFileIO() = default;
  // As ::open (O_CLOEXEC is added by the caller).
  virtual int Open(const std::string& name, int flags, mode_t mode) = 0;
  virtual ssize_t Write(int fd, const void* data, size_t size) = 0;
  virtual int Close(int fd) = 0;
  virtual int Remove(const std::string& name) = 0;
  // Makes the folder with its missing parents; 0 or -1 with errno.
  virtual int MakeFolder(const std::string& folder) = 0;
  // Links of the open file: 0 once it was removed; -1 with errno on failure.
  // The real call unless a layer replaces it.
  virtual int LinkCount(int fd);
};

// The real files.
TLoggerFileIO& PosixLoggerFileIO();

}  // namespace qmx
