#include "app/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/utils.h"

namespace qmx {

std::string LockFilePath(const std::string& exePath) {
  const size_t slash = exePath.rfind('/');
  const size_t dot = exePath.rfind('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash + 1))
    return exePath.substr(0, dot) + ".lock";
  return exePath + ".lock";
}

TInstanceLock::~TInstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

TInstanceLock::TResult TInstanceLock::Acquire(const std::string& path) {
  errorText_.clear();
  // The file may be deleted by an ending instance between open and flock;
  // then the lock is on an orphan and the path is tried again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
      errorText_ = "Cannot open lock file " + path + ": " + ErrnoText(errno);
      return lrFailed;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int e = errno;
      ::close(fd);
      if (e == EWOULDBLOCK) return lrHeld;
      errorText_ = "Cannot lock " + path + ": " + ErrnoText(e);
      return lrFailed;
    }
    struct stat held {};
    struct stat named {};
    if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      fd_ = fd;
      path_ = path;
      return lrAcquired;
    }
    ::close(fd);
  }
  errorText_ = "Lock file " + path + " keeps changing";
  return lrFailed;
}

void TInstanceLock::Release() {
  if (fd_ < 0) return;
  // Unlinked while still held, so no other instance can lock the old file
  // after this one and miss a third one on the new file.
  ::unlink(path_.c_str());
  ::close(fd_);
  fd_ = -1;
}

}  // namespace qmx
