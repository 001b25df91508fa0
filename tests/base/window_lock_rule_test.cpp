// The window thread never waits on a worker: no file of the window layers
// (views, dialogs, app) takes a session's lock. A check over the sources.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The project's src folder: next to the tests folder this file is in, or
// found upwards from the test program (a build folder inside the project).
fs::path SourceRoot() {
  const fs::path self = fs::path(__FILE__);
  std::error_code ec;
  for (const fs::path& start : {fs::absolute(self, ec).parent_path(), fs::read_symlink("/proc/self/exe", ec)}) {
    for (fs::path p = start; !p.empty() && p != p.root_path(); p = p.parent_path())
      if (fs::is_directory(p / "src" / "sessions") && fs::is_directory(p / "src" / "views")) return p / "src";
  }
  return {};
}

// Each found line as "file:line: text".
std::vector<std::string> WindowLayerLinesWith(const fs::path& src, const std::vector<std::string>& patterns,
                                              int& files) {
  std::vector<std::string> found;
  files = 0;
  for (const char* layer : {"views", "dialogs", "app"}) {
    for (const auto& e : fs::recursive_directory_iterator(src / layer)) {
      const std::string ext = e.path().extension().string();
      if (!e.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
      ++files;
      std::ifstream in(e.path());
      int n = 0;
      for (std::string line; std::getline(in, line);) {
        ++n;
        for (const std::string& p : patterns)
          if (line.find(p) != std::string::npos)
            found.push_back(e.path().lexically_relative(src).string() + ":" + std::to_string(n) + ": " + line);
      }
    }
  }
  return found;
}

// The counter session's report state is private (the compiler keeps the
// window layers off it); the one way around it is the tests' accessor, which
// no window layer file may name. The window reads the session's snapshot.
TEST(WindowLockRule, NoWindowLayerFileReadsTheCounterSessionsPrivateState) {
  const fs::path src = SourceRoot();
  ASSERT_FALSE(src.empty()) << "source folder not found";
  int files = 0;
  const std::vector<std::string> found =
      WindowLayerLinesWith(src, {"TZTSessionTestAccess", "ZtState::", "zt_session_access.h"}, files);
  EXPECT_GT(files, 50) << "too few window layer files seen under " << src;
  std::ostringstream all;
  for (const auto& f : found) all << f << "\n";
  EXPECT_TRUE(found.empty()) << all.str();
}

TEST(WindowLockRule, NoWindowLayerFileTakesASessionLock) {
  const fs::path src = SourceRoot();
  ASSERT_FALSE(src.empty()) << "source folder not found";
  int files = 0;
  const std::vector<std::string> found = WindowLayerLinesWith(src, {"StateLock", "stateLock_"}, files);
  EXPECT_GT(files, 50) << "too few window layer files seen under " << src;
  std::ostringstream all;
  for (const auto& f : found) all << f << "\n";
  EXPECT_TRUE(found.empty()) << all.str();
}

// The counter session's setters that take its StateLock are for its own
// workers; the window posts those changes (QueueLinearArray,
// QueueUseDeviceCalibration, QueueLocalTcpServer).
TEST(WindowLockRule, NoWindowLayerFileCallsASetterThatTakesASessionLock) {
  const fs::path src = SourceRoot();
  ASSERT_FALSE(src.empty()) << "source folder not found";
  int files = 0;
  const std::vector<std::string> found = WindowLayerLinesWith(
      src,
      {"->SetUseDeviceCalibration(", "->SetLocalTcpServer(", "->StartLocalTcpServer(", "->StopLocalTcpServer(",
       "z->SetLinearArray(", "z->GetLinearArray(", "->GetUseDeviceCalibration(", "->GetQHRChannel("},
      files);
  EXPECT_GT(files, 50) << "too few window layer files seen under " << src;
  std::ostringstream all;
  for (const auto& f : found) all << f << "\n";
  EXPECT_TRUE(found.empty()) << all.str();
}

}  // namespace
