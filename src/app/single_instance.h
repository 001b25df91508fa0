#pragma once
// One running instance per program file: an advisory lock (flock) on the
// lock file next to the executable. The kernel drops the lock when the
// process ends, so a file left by a crashed instance does not block.
#include <string>

namespace qmx {

// The executable's path with its extension replaced by ".lock" (appended
// when it has none).
std::string LockFilePath(const std::string& exePath);

class TInstanceLock {
 public:
  enum TResult { lrAcquired, lrHeld, lrFailed };

  TInstanceLock() = default;
  ~TInstanceLock();
  TInstanceLock(const TInstanceLock&) = delete;
  TInstanceLock& operator=(const TInstanceLock&) = delete;

  // Creates the file when missing and takes the lock without waiting.
  // lrHeld: another instance holds it; lrFailed: errorText says why.
  TResult Acquire(const std::string& path);
  bool Held() const { return fd_ >= 0; }
  // Deletes the lock file and drops the lock.
  void Release();
  const std::string& ErrorText() const { return errorText_; }

 private:
  int fd_ = -1;
  std::string path_;
  std::string errorText_;
};

}  // namespace qmx
