#pragma once
// A settings file layer that fails on demand: the temporary file cannot be
// made (a folder without write permission), a write finds no space, a rename
// is refused. Tests run as root, whom mode bits do not stop.
#include <errno.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "base/settings_store.h"

namespace qmx::test {

class TFaultySettingsFiles : public TSettingsFileLayer {
 public:
  // fHang: a write waits until Release() (a disk that stopped answering).
  enum TFault { fNone, fNoSpace, fFolderNotWritable, fRenameRefused, fHang };

  TFaultySettingsFiles() { SetSettingsFileLayer(this); }
  ~TFaultySettingsFiles() override { SetSettingsFileLayer(nullptr); }
  TFaultySettingsFiles(const TFaultySettingsFiles&) = delete;
  TFaultySettingsFiles& operator=(const TFaultySettingsFiles&) = delete;

  void Set(TFault f) { fault_ = f; }
  // Saves that reached the temporary file (failed or not).
  int Attempts() const { return attempts_; }

  int MakeTemp(char* pathTemplate) override {
    ++attempts_;
    if (fault_ == fFolderNotWritable) {
      errno = EACCES;
      return -1;
    }
    return TSettingsFileLayer::MakeTemp(pathTemplate);
  }
  // A write hangs in fHang (true once one does).
  bool Hanging() const { return hanging_; }
  // Writes that hang now.
  int Waiting() const { return waiting_; }
  void Release() {
    {
      std::lock_guard lock(hangLock_);
      released_ = true;
    }
    hangWake_.notify_all();
  }

  ssize_t Write(int fd, const void* data, size_t size) override {
    if (fault_ == fHang) {
      std::unique_lock lock(hangLock_);
      hanging_ = true;
      ++waiting_;
      hangWake_.wait(lock, [this] { return released_; });
      --waiting_;
    }
    if (fault_ == fNoSpace) {
      // Part of the data fits, then the disk is full.
      if (size > 16) return TSettingsFileLayer::Write(fd, data, 16);
      errno = ENOSPC;
      return -1;
    }
    return TSettingsFileLayer::Write(fd, data, size);
  }
  int Rename(const char* from, const char* to) override {
    if (fault_ == fRenameRefused) {
      errno = EACCES;
      return -1;
    }
    return TSettingsFileLayer::Rename(from, to);
  }

 private:
  std::atomic<TFault> fault_{fNone};
  std::atomic<int> attempts_{0};
  std::atomic<bool> hanging_{false};
  std::atomic<int> waiting_{0};
  std::mutex hangLock_;
  std::condition_variable hangWake_;
  bool released_ = false;
};

}  // namespace qmx::test
