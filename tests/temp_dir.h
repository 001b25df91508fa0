#pragma once
// A temporary folder of its own, removed with everything in it at the end,
// and reading back the files written there.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include "base/logger.h"

namespace qmx::test {

class TTempDir {
 public:
  TTempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "qmx_test_XXXXXX").string();
    if (::mkdtemp(t.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = t + "/";
  }
  ~TTempDir() {
    if (keep_) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;

  const std::string& Path() const { return path_; }  // ends with '/'
  std::string Dir() const { return path_.substr(0, path_.size() - 1); }  // without the closing '/'
  // Leaves the folder and its files on disk, for a look afterwards.
  void Keep() { keep_ = true; }
  // Writes a file of the folder; its full name.
  std::string Write(const std::string& name, const std::string& content) const {
    std::ofstream(path_ + name, std::ios::binary) << content;
    return path_ + name;
  }

 private:
  std::string path_;
  bool keep_ = false;
};

// The whole file, as stored once the loggers' writer wrote what it was
// handed (10 s at most); empty when it cannot be read.
inline std::string ReadFile(const std::string& name) {
  LogFlush(10'000);
  std::ifstream in(name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace qmx::test
