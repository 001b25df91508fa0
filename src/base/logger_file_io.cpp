/*
 * Passes the loggers' file calls on to POSIX through one shared object. Calls that take a name go
 * through CheckFileCall first; those on an open descriptor do not. Failures come back as -1 with
 * errno set.
 */
#include "base/logger_file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/window_thread.h"

namespace qmx {

int TLoggerFileIO::LinkCount(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return -1;
  return static_cast<int>(st.st_nlink);
}

namespace {
class TPosixLoggerFileIO final : public TLoggerFileIO {
 public:
  int Open(const std::string& name, int flags, mode_t mode) override {
    CheckFileCall("a log file open");
    return ::open(name.c_str(), flags, mode);
  }
  ssize_t Write(int fd, const void* data, size_t size) override { return ::write(fd, data, size); }
  int Close(int fd) override { return ::close(fd); }
  int Remove(const std::string& name) override {
    CheckFileCall("a log file removal");
    return ::unlink(name.c_str());
  }
  int MakeFolder(const std::string& folder) override {
    CheckFileCall("a log folder creation");
    std::error_code ec;
    // A folder that already exists sets no error, so calling this again for it returns 0.
    std::filesystem::create_directories(folder, ec);
    if (!ec) return 0;
    // The library reports through ec, so its code is moved to errno, where callers of this
    // interface look.
    errno = ec.value();
    return -1;
  }
};
}  // namespace

TLoggerFileIO& PosixLoggerFileIO() {
  // Never destroyed: a writer left behind in a hanging call may still use it
  // while the process ends.
  static TPosixLoggerFileIO* io = new TPosixLoggerFileIO;
  return *io;
}

}  // namespace qmx
