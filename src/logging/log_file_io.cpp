#include "logging/log_file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include "base/logger_file_io.h"

namespace qmx {

namespace {
// The debug loggers' system calls, with the log writer's exclusive create and cut-back.
class TPosixLogFileIO final : public TLogFileIO {
 public:
  int Create(const std::string& name) override {
    return Sys().Open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  }
  int OpenAppend(const std::string& name) override { return Sys().Open(name, O_WRONLY | O_APPEND | O_CLOEXEC, 0644); }
  ssize_t Write(int fd, const void* data, size_t size) override { return Sys().Write(fd, data, size); }
  int Truncate(int fd, int64_t size) override { return ::ftruncate(fd, static_cast<off_t>(size)); }
  int Close(int fd) override { return Sys().Close(fd); }
  int Remove(const std::string& name) override { return Sys().Remove(name); }
  int LinkCount(int fd) override { return Sys().LinkCount(fd); }
  int MakeFolder(const std::string& folder) override { return Sys().MakeFolder(folder); }

 private:
  static TLoggerFileIO& Sys() { return PosixLoggerFileIO(); }
};
}  // namespace

TLogFileIO& PosixLogFileIO() {
  // Never destroyed: a log writer left behind in a hanging call may still
  // use it while the process ends.
  static TPosixLogFileIO* io = new TPosixLogFileIO;
  return *io;
}

}  // namespace qmx
