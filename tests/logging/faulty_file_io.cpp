/*
 * Hands each file call on to PosixLogFileIO, bending some on the way. Creates, appending opens and
 * writes first go through the gate, then Write applies its chunk and space limits. The gate's
 * state is kept under one mutex.
 */
#include "faulty_file_io.h"

#include <algorithm>
#include <chrono>

namespace qmx::test {

void TWriteGate::SetDelayMs(int64_t ms) {
  std::lock_guard lock(lock_);
  delayMs_ = ms;
  // A waiting call wakes but keeps its old deadline unless the new delay is 0.
  cv_.notify_all();
}

void TWriteGate::Hang() {
  std::lock_guard lock(lock_);
  hang_ = true;
}

void TWriteGate::Release() {
  std::lock_guard lock(lock_);
  hang_ = false;
  delayMs_ = 0;
  cv_.notify_all();
}

bool TWriteGate::Inside() const {
  std::lock_guard lock(lock_);
  return inside_ > 0;
}

int64_t TWriteGate::Delayed() const {
  std::lock_guard lock(lock_);
  return delayed_;
}

void TWriteGate::Pass() {
  std::unique_lock lock(lock_);
  // An open gate counts nothing, so Delayed tells only of calls that met a hang or delay.
  if (!hang_ && delayMs_ == 0) return;
  ++inside_;
  ++delayed_;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs_);
  if (hang_) {
    // The wait gives up lock_, so the test can still call Inside and Release. A hang ignores the
    // delay.
    cv_.wait(lock, [&] { return !hang_; });
  } else {
    // A release ends the delay early.
    cv_.wait_until(lock, until, [&] { return delayMs_ == 0; });
  }
  --inside_;
}

int TFaultyFileIO::Create(const std::string& name) {
  ++Creates;
  Gate->Pass();
  return PosixLogFileIO().Create(name);
}

int TFaultyFileIO::OpenAppend(const std::string& name) {
  Gate->Pass();
  return PosixLogFileIO().OpenAppend(name);
}

ssize_t TFaultyFileIO::Write(int fd, const void* data, size_t size) {
  ++Writes;
  Gate->Pass();
  size_t n = size;
  if (Chunk > 0) n = std::min(n, Chunk);
  if (Space >= 0) {
    if (Space == 0) {
      errno = Error;
      return -1;
    }
    // With Space 10, a write of 16 puts down 10; the next one fails with Error.
    n = std::min(n, static_cast<size_t>(Space));
  }
  const ssize_t w = PosixLogFileIO().Write(fd, data, n);
  // Only bytes really written use up space.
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
int TFaultyFileIO::LinkCount(int fd) { return PosixLogFileIO().LinkCount(fd); }
int TFaultyFileIO::MakeFolder(const std::string& folder) { return PosixLogFileIO().MakeFolder(folder); }

}  // namespace qmx::test
