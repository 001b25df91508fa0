#pragma once
// The loggers' writer on the real files, with a disk that hangs until the
// test lets it go (Hold, Release) or answers each write late (SetWriteDelay).
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "base/logger_file_io.h"
#include "test_gate.h"

namespace qmx::test {

class TLoggerFileFaults : public TLoggerFileIO {
 public:
  int Open(const std::string& name, int flags, mode_t mode) override {
    return PosixLoggerFileIO().Open(name, flags, mode);
  }
  ssize_t Write(int fd, const void* data, size_t size) override {
    if (held_) gate_.Pass();
    if (const int ms = delayMs_.load(); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    ++writes_;
    return PosixLoggerFileIO().Write(fd, data, size);
  }
  int Close(int fd) override { return PosixLoggerFileIO().Close(fd); }
  int Remove(const std::string& name) override { return PosixLoggerFileIO().Remove(name); }
  int MakeFolder(const std::string& folder) override { return PosixLoggerFileIO().MakeFolder(folder); }

  // A hanging disk: the next write stays in the call until Release.
  void Hold() {
    gate_.Close();
    held_ = true;
  }
  void Release() {
    held_ = false;
    gate_.Open();
  }
  // A write hangs now (30 s at most).
  bool AwaitHanging() { return gate_.AwaitWaiting(1); }
  // A slow disk: every write answers after ms.
  void SetWriteDelay(int ms) { delayMs_ = ms; }
  int Writes() const { return writes_; }

 private:
  TGate gate_;
  std::atomic<bool> held_{false};
  std::atomic<int> delayMs_{0};
  std::atomic<int> writes_{0};
};

// Line ends in what an open file holds from offset on (also once removed).
inline int LineEndsFrom(int fd, off_t offset) {
  std::string data;
  char buf[65536];
  for (ssize_t n; (n = ::pread(fd, buf, sizeof buf, offset)) > 0; offset += n) data.append(buf, size_t(n));
  int lines = 0;
  for (size_t at = data.find("\r\n"); at != std::string::npos; at = data.find("\r\n", at + 2)) ++lines;
  return lines;
}

}  // namespace qmx::test
