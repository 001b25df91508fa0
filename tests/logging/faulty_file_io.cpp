#include "faulty_file_io.h"

#include <algorithm>

namespace qmx::test {

int TFaultyFileIO::Create(const std::string& name) {
  ++Creates;
  return PosixLogFileIO().Create(name);
}

ssize_t TFaultyFileIO::Write(int fd, const void* data, size_t size) {
  ++Writes;
  size_t n = size;
  if (Chunk > 0) n = std::min(n, Chunk);
  if (Space >= 0) {
    if (Space == 0) {
      errno = Error;
      return -1;
    }
    n = std::min(n, static_cast<size_t>(Space));
  }
  const ssize_t w = PosixLogFileIO().Write(fd, data, n);
  if (w > 0 && Space >= 0) Space -= w;
  return w;
}

int TFaultyFileIO::Truncate(int fd, int64_t size) {
  if (TruncateFails) {
    errno = EIO;
    return -1;
  }
  return PosixLogFileIO().Truncate(fd, size);
}

int TFaultyFileIO::Close(int fd) { return PosixLogFileIO().Close(fd); }
int TFaultyFileIO::Remove(const std::string& name) { return PosixLogFileIO().Remove(name); }

}  // namespace qmx::test
