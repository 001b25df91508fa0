#pragma once
// A file-system layer whose calls under a folder hang until released (or
// fail), for the program's folder checks, probes and whole-file writes.
// Installed for its lifetime; at the end it releases the held calls and
// waits until none is inside.
#include <errno.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "base/file_system.h"

namespace qmx::test {

class TFaultyFileSystem : public TFileSystemLayer {
 public:
  enum TFault { fNone, fHang, fFail };

  TFaultyFileSystem() { SetFileSystemLayer(this); }
  ~TFaultyFileSystem() override {
    Release();
    SetFileSystemLayer(nullptr);
  }
  TFaultyFileSystem(const TFaultyFileSystem&) = delete;
  TFaultyFileSystem& operator=(const TFaultyFileSystem&) = delete;

  // Calls on paths that begin with folder hang (or fail) from now on.
  void Set(TFault f, const std::string& folder) {
    std::lock_guard lock(lock_);
    fault_ = f;
    folder_ = folder;
    released_ = false;
  }
  // The held calls go on; the fault ends.
  void Release() {
    std::lock_guard lock(lock_);
    fault_ = fNone;
    released_ = true;
    wake_.notify_all();
  }
  // Waits until a call is held (30 s at most).
  bool AwaitHanging() {
    std::unique_lock lock(lock_);
    return wake_.wait_for(lock, std::chrono::seconds(30), [this] { return hanging_ > 0; });
  }
  int Hanging() const {
    std::lock_guard lock(lock_);
    return hanging_;
  }
  int Held() const {
    std::lock_guard lock(lock_);
    return held_;
  }

  bool IsDirectory(const std::string& path) override {
    return Pass(path) && TFileSystemLayer::IsDirectory(path);
  }
  bool IsRegularFile(const std::string& path) override {
    return Pass(path) && TFileSystemLayer::IsRegularFile(path);
  }
  bool MakeFolders(const std::string& folder, std::string& error) override {
    if (!Pass(folder)) return Failed(error);
    return TFileSystemLayer::MakeFolders(folder, error);
  }
  bool ProbeFolder(const std::string& folder, std::string& error) override {
    if (!Pass(folder)) return Failed(error);
    return TFileSystemLayer::ProbeFolder(folder, error);
  }
  bool Remove(const std::string& path) override { return Pass(path) && TFileSystemLayer::Remove(path); }
  bool WriteFile(const std::string& name, const std::string& data, std::string& error) override {
    if (!Pass(name)) return Failed(error);
    return TFileSystemLayer::WriteFile(name, data, error);
  }

 private:
  static bool Failed(std::string& error) {
    error = "Input/output error";
    return false;
  }
  // False: the call fails.
  bool Pass(const std::string& path) {
    std::unique_lock lock(lock_);
    if (fault_ == fNone || path.rfind(folder_, 0) != 0) return true;
    if (fault_ == fFail) return false;
    ++hanging_;
    ++held_;
    wake_.notify_all();
    wake_.wait(lock, [this] { return released_; });
    --hanging_;
    return true;
  }

  mutable std::mutex lock_;
  std::condition_variable wake_;
  TFault fault_ = fNone;
  std::string folder_;
  bool released_ = false;
  int hanging_ = 0;
  int held_ = 0;
};

}  // namespace qmx::test
