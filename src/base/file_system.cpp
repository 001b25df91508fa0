/*
 * Carries out folder checks, folder creation, write probes, removals and whole-file writes through
 * one replaceable layer object. Calls that touch the disk reach the layer by WithLayer, which
 * counts them in g_inside while they run; SetFileSystemLayer watches that count to learn when a
 * layer it took out is no longer in use. Work that may hang goes to a detached thread from
 * StartFileWorkThread, and AskFolderUsable waits only a bounded time for its answer.
 */
#include "base/file_system.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>

#include "base/utils.h"
#include "base/window_thread.h"

namespace qmx {

namespace fs = std::filesystem;

namespace {

// Never destroyed: a detached file worker may still be inside it while the
// process ends.
TFileSystemLayer& RealLayer() {
  static auto* real = new TFileSystemLayer;
  return *real;
}
std::atomic<TFileSystemLayer*> g_layer{nullptr};
std::atomic<int> g_inside{0};

// Calls fn with the layer in place, counted so that a layer is not taken
// out under a call.
template <typename Fn>
auto WithLayer(const char* what, Fn fn) {
  CheckFileCall(what);
  struct TInside {
    TInside() { g_inside.fetch_add(1); }
    ~TInside() { g_inside.fetch_sub(1); }
  } inside;
  // Loaded after the count went up: either this load sees the nullptr that SetFileSystemLayer
  // stored, or its wait sees the count. The other order could let a layer go away under the call.
  TFileSystemLayer* layer = g_layer.load();
  return fn(layer != nullptr ? *layer : RealLayer());
}

}  // namespace

bool TFileSystemLayer::IsDirectory(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

bool TFileSystemLayer::IsRegularFile(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool TFileSystemLayer::MakeFolders(const std::string& folder, std::string& error) {
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return true;
  fs::create_directories(folder, ec);
  // The second look decides, not the result of create_directories: a folder that someone else made
  // in between counts as success. ec keeps the creation error for the text.
  std::error_code again;
  if (fs::is_directory(folder, again)) return true;
  error = ec ? ec.message() : "not a folder";
  return false;
}

bool TFileSystemLayer::ProbeFolder(const std::string& folder, std::string& error) {
  // mkstemp writes the unique name over the X characters in place, so pattern then names the file
  // to unlink. Without the closing slash, "/a/b" would be probed beside the folder, in "/a/".
  std::string pattern = folder + ".qmx_probe_XXXXXX";
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) {
    error = ErrnoText(errno);
    return false;
  }
  ::close(fd);
  if (::unlink(pattern.c_str()) != 0) {
    error = ErrnoText(errno);
    return false;
  }
  return true;
}

bool TFileSystemLayer::Remove(const std::string& path) {
  std::error_code ec;
  return fs::remove(path, ec) && !ec;
}

bool TFileSystemLayer::WriteFile(const std::string& name, const std::string& data, std::string& error) {
  // O_TRUNC empties an existing file before the first byte is written, so a later failure leaves
  // it empty or cut short.
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = ErrnoText(errno);
    return false;
  }
  size_t done = 0;
  while (done < data.size()) {
    // write may take only a part: after 4096 of 10000 bytes the next turn offers the other 5904.
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Read before close, which may change errno.
      error = ErrnoText(errno);
      ::close(fd);
      return false;
    }
    done += size_t(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    error = ErrnoText(errno);
    return false;
  }
  return true;
}

namespace {
std::mutex g_starterLock;
std::function<void(std::function<void()>)> g_starter;
}  // namespace

void StartFileWorkThread(std::function<void()> body) {
  std::function<void(std::function<void()>)> starter;
  {
    // Only the copy is made under the lock; the starter runs without it, so it may call back into
    // these functions without a deadlock.
    std::lock_guard g(g_starterLock);
    starter = g_starter;
  }
  if (starter) {
    starter(std::move(body));
    return;
  }
  std::thread(std::move(body)).detach();
}

void SetFileWorkThreadStarter(std::function<void(std::function<void()>)> starter) {
  std::lock_guard g(g_starterLock);
  g_starter = std::move(starter);
}

void SetFileSystemLayer(TFileSystemLayer* layer) {
  g_layer.store(layer);
  // Only nullptr waits. Putting one layer in place of another returns at once, while calls may
  // still be inside the old one.
  if (layer != nullptr) return;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (g_inside.load() > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

bool IsDirectory(const std::string& path) {
  return WithLayer("a folder check", [&](TFileSystemLayer& l) { return l.IsDirectory(path); });
}

bool IsRegularFile(const std::string& path) {
  return WithLayer("a file check", [&](TFileSystemLayer& l) { return l.IsRegularFile(path); });
}

bool MakeFolders(const std::string& folder, std::string& error) {
  return WithLayer("a folder creation", [&](TFileSystemLayer& l) { return l.MakeFolders(folder, error); });
}

bool FolderWritable(const std::string& folder, std::string& error) {
  if (folder.empty()) {
    error = "no folder";
    return false;
  }
  // ProbeFolder needs the closing slash. The empty name was refused above because it would become
  // "/", the root.
  std::string f = folder;
  if (f.back() != '/') f.push_back('/');
  if (!MakeFolders(f, error)) return false;
  return WithLayer("a folder probe", [&](TFileSystemLayer& l) { return l.ProbeFolder(f, error); });
}

bool RemoveFile(const std::string& path) {
  return WithLayer("a file removal", [&](TFileSystemLayer& l) { return l.Remove(path); });
}

bool WriteWholeFile(const std::string& name, const std::string& data, std::string& error) {
  return WithLayer("a file write", [&](TFileSystemLayer& l) { return l.WriteFile(name, data, error); });
}

TFolderAnswer AskFolderUsable(const std::string& folder, int64_t waitMs) {
  if (folder.empty()) return TFolderAnswer::faUnusable;
  // folder is captured by value, since the worker may outlive this call after a timeout.
  std::shared_future<bool> answer = RunFileWork<bool>([folder] {
    std::string error;
    return FolderWritable(folder, error);
  });
  if (answer.wait_for(std::chrono::milliseconds(waitMs)) != std::future_status::ready)
    return TFolderAnswer::faNoAnswer;
  try {
    // get rethrows what the work threw, or the failure to start a thread; both count as unusable.
    return answer.get() ? TFolderAnswer::faUsable : TFolderAnswer::faUnusable;
  } catch (...) {
    return TFolderAnswer::faUnusable;
  }
}

std::string FolderNoAnswerText(const std::string& folder) { return folder + " does not answer"; }

std::string FolderOfFile(const std::string& fileName) {
  const size_t slash = fileName.rfind('/');
  return slash == std::string::npos ? std::string() : fileName.substr(0, slash + 1);
}

}  // namespace qmx
