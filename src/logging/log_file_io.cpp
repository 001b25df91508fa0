#include "logging/log_file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace qmx {

namespace {
class TPosixLogFileIO final : public TLogFileIO {
 public:
  int Create(const std::string& name) override {
    return ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  }
  ssize_t Write(int fd, const void* data, size_t size) override { return ::write(fd, data, size); }
  int Truncate(int fd, int64_t size) override { return ::ftruncate(fd, static_cast<off_t>(size)); }
  int Close(int fd) override { return ::close(fd); }
  int Remove(const std::string& name) override { return ::unlink(name.c_str()); }
  int LinkCount(int fd) override {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return -1;
    return static_cast<int>(st.st_nlink);
  }
  int MakeFolder(const std::string& folder) override {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (!ec) return 0;
    errno = ec.value();
    return -1;
  }
};
}  // namespace

TLogFileIO& PosixLogFileIO() {
  // Never destroyed: a log writer left behind in a hanging call may still
  // use it while the process ends.
  static TPosixLogFileIO* io = new TPosixLogFileIO;
  return *io;
}

}  // namespace qmx
