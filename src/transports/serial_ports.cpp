/*
 * Lists the machine's serial devices by resolving the links of one folder and probing two fixed
 * names, all below a root folder that can be changed. The root sits behind a mutex, and a scan
 * copies it once at its start, so a change made meanwhile counts only for the next scan. Problems
 * go into an error text while the list keeps what was found.
 */
#include "transports/serial_ports.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>

#include "base/utils.h"

namespace qmx {

namespace {

constexpr const char* kDefaultRoot = "/dev/";
constexpr size_t kMaxLinkTarget = 4095;

struct TRootStore {
  std::mutex Lock;
  std::string Root = kDefaultRoot;
};

// Built on first use, so the root can be set even from another file's static initialiser.
TRootStore& RootStore() {
  static TRootStore store;
  return store;
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// stat follows links, so a link whose target is gone counts as absent.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

void SetSerialPortRoot(std::string root) {
  if (root.empty()) root = kDefaultRoot;
  if (root.back() != '/') root.push_back('/');
  std::lock_guard<std::mutex> lock(RootStore().Lock);
  RootStore().Root = std::move(root);
}

std::string SerialPortRoot() {
  std::lock_guard<std::mutex> lock(RootStore().Lock);
  return RootStore().Root;
}

std::vector<std::string> GetSerialPortList(std::string& errorText) {
  namespace fs = std::filesystem;
  std::vector<std::string> list;
  errorText.clear();
  const std::string root = SerialPortRoot();
  const std::string serialDir = root + "serial/";
  if (IsDirectory(serialDir)) {
    const std::string byPath = serialDir + "by-path/";
    if (IsDirectory(byPath)) {
      // Relative targets are resolved against the folder by path, without
      // changing the process's current directory.
      std::error_code ec;
      for (fs::directory_iterator it(byPath, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code typeError;
        if (it->is_directory(typeError)) continue;
        const std::string name = it->path().filename().string();
        const std::string file = byPath + name;
        char target[kMaxLinkTarget + 1];
        const ssize_t n = ::readlink(file.c_str(), target, kMaxLinkTarget);
        if (n < 0) {
          // Saved first because building the text may change errno.
          const int e = errno;
          errorText = "Reading link from file " + byPath + name + " failed(" + std::to_string(e) + ")=" + ErrnoText(e);
          continue;
        }
        // readlink adds no terminating zero, so the length comes from n.
        fs::path p(std::string(target, size_t(n)));
        if (p.is_relative()) p = fs::path(byPath) / p;
        // Works on the text alone: root /dev/ and target ../../ttyUSB0 give /dev/ttyUSB0.
        list.push_back(p.lexically_normal().string());
      }
    } else {
      errorText = "Directory does not exist: " + serialDir + "by-path/";
    }
  }
  for (const char* tty : {"ttyS0", "ttyS1"}) {
    const std::string path = root + tty;
    if (Exists(path)) list.push_back(path);
  }
  return list;
}

}  // namespace qmx
