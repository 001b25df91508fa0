#pragma once
// A file layer for the data files' writers that hangs or fails on demand,
// for the files whose name contains a given text. Installed for its
// lifetime; at the end it releases a held write and waits for the writers.
#include <errno.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "base/append_file_writer.h"

namespace qmx::test {

class TFaultyAppendFiles : public TAppendFileLayer {
 public:
  // fHang: a write waits until Release(). fFail: writes find no space.
  // fShort: a write takes part of its data, the next one finds no space.
  // fHangClose: the close waits until Release().
  enum TFault { fNone, fHang, fFail, fShort, fHangClose };

  // queueBytes above 0: the bound of the writers made from now on.
  explicit TFaultyAppendFiles(int64_t queueBytes = 0) { SetAppendFileLayer(this, queueBytes); }
  ~TFaultyAppendFiles() override {
    Release();
    WaitAppendFileWritersEnded(30000);
    SetAppendFileLayer(nullptr);
  }
  TFaultyAppendFiles(const TFaultyAppendFiles&) = delete;
  TFaultyAppendFiles& operator=(const TFaultyAppendFiles&) = delete;

  void Set(TFault f, const std::string& nameContains) {
    std::lock_guard lock(lock_);
    fault_ = f;
    match_ = nameContains;
    released_ = false;
  }
  // Waits until a write is held (30 s at most).
  bool AwaitHanging() {
    std::unique_lock lock(lock_);
    return wake_.wait_for(lock, std::chrono::seconds(30), [this] { return hanging_ > 0; });
  }
  // The held write goes on; the fault ends.
  void Release() {
    std::lock_guard lock(lock_);
    fault_ = fNone;
    released_ = true;
    wake_.notify_all();
  }
  int Failures() const { return failures_; }
  // From now on keeps what each whole write to a matching file wrote.
  void Record(const std::string& nameContains) {
    std::lock_guard lock(lock_);
    record_ = nameContains;
  }
  std::vector<std::string> Recorded() const {
    std::lock_guard lock(lock_);
    return recorded_;
  }

  ssize_t Write(const std::string& name, int fd, const void* data, size_t size) override {
    std::unique_lock lock(lock_);
    if (fault_ != fNone && fault_ != fHangClose && name.find(match_) != std::string::npos) {
      if (fault_ == fHang) {
        ++hanging_;
        wake_.notify_all();
        wake_.wait(lock, [this] { return released_; });
        --hanging_;
      } else if (fault_ == fShort && size > 1 && !shortDone_) {
        shortDone_ = true;
        lock.unlock();
        return TAppendFileLayer::Write(name, fd, data, size / 2);
      } else {
        ++failures_;
        errno = ENOSPC;
        return -1;
      }
    }
    const bool record = !record_.empty() && name.find(record_) != std::string::npos;
    lock.unlock();
    const ssize_t n = TAppendFileLayer::Write(name, fd, data, size);
    if (record && n == ssize_t(size)) {
      lock.lock();
      recorded_.emplace_back(static_cast<const char*>(data), size);
    }
    return n;
  }

  int Close(const std::string& name, std::FILE* file) override {
    {
      std::unique_lock lock(lock_);
      if (fault_ == fHangClose && name.find(match_) != std::string::npos) {
        ++hanging_;
        wake_.notify_all();
        wake_.wait(lock, [this] { return released_; });
        --hanging_;
      }
    }
    return TAppendFileLayer::Close(name, file);
  }

 private:
  mutable std::mutex lock_;
  std::condition_variable wake_;
  TFault fault_ = fNone;
  std::string match_;
  bool released_ = false;
  bool shortDone_ = false;
  int hanging_ = 0;
  std::string record_;
  std::vector<std::string> recorded_;
  std::atomic<int> failures_{0};
};

}  // namespace qmx::test
