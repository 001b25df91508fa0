// The window thread never waits on a worker: no file of the window layers
// (views, dialogs, app, widgets) takes a session's lock, and the locks it
// shares with workers are the checked kinds. A check over the sources.
#include <gtest/gtest.h>

#include <cctype>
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
  for (const char* layer : {"views", "dialogs", "app", "widgets"}) {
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

// Reads that take a session's StateLock, a store's lock beyond a copy, the
// source API's lock or ask the device: the window reads the session's
// snapshot (or a lock-free fact) instead. A call of one of these names is
// allowed only on a snapshot (or on a dialog's own member of that name).
TEST(WindowLockRule, NoWindowLayerFileCallsALockingSessionRead) {
  const fs::path src = SourceRoot();
  ASSERT_FALSE(src.empty()) << "source folder not found";
  struct Case {
    const char* call;
    const char* instead;
  };
  const Case cases[] = {
      {"GetLinearArray(", "Snapshot()->LinearArray"},
      {"GetNomFreq(", "Snapshot()->NominalFrequency"},
      {"GetQHRChannel(", "Snapshot()->QHRSettings"},
      {"GetQHRSettings(", "Snapshot()->QHRSettings"},
      {"GetUseDeviceCalibration(", "Snapshot()->UseDeviceCalibration"},
      {"IsLinearCombinationActive(", "Snapshot()->LinearCombinationActive"},
      {"HasLinearCombinations(", "Snapshot()->HasLinearCombinations"},
      {"GetHmvVirtualFactors(", "Snapshot()->HmvVirtualFactors"},
      {"GetSerialNumber(", "Snapshot()->DeviceSerialNumber"},
      {"GetFirmwareVersion(", "Snapshot()->FirmwareVersion"},
      {"GetHardFeature(", "Snapshot()->HardFeature"},
      {"SupportsLiveCalibration(", "Snapshot()->SupportsLiveCalibration"},
      {"GetDeviceUserID(", "DeviceUserIdNow"},
      {"GetReceiveBufferAmount(", "(no window reader)"},
      {"GetTcpServerDataCounts(", "(no window reader)"},
      {"GetCFUserBufferAmount(", "(no window reader)"},
      {"GetCalibFactorFloatToInt(", "Snapshot()->CalibFactorFloatToInt"},
      {"CheckCalibrationRange(", "CheckCalibrationRangeWith"},
  };
  // Receivers that are a snapshot, the views' seam (which reads snapshots)
  // or a dialog, not a session.
  const std::vector<std::string> allowed = {"Snapshot()", "snapshot", "facts", "shown",
                                            "ViewSessionSeam()", "seam", "qhr_", "linear_"};
  std::vector<std::string> patterns;
  for (const Case& c : cases) patterns.push_back(c.call);
  int files = 0;
  const std::vector<std::string> found = WindowLayerLinesWith(src, patterns, files);
  EXPECT_GT(files, 50) << "too few window layer files seen under " << src;
  std::ostringstream all;
  for (const std::string& f : found) {
    const std::string text = f.substr(f.find(": ") + 2);
    for (const Case& c : cases) {
      for (size_t at = text.find(c.call); at != std::string::npos; at = text.find(c.call, at + 1)) {
        // A declaration or definition (no receiver) is no call on a session.
        size_t r = at;
        if (r >= 2 && text.compare(r - 2, 2, "->") == 0)
          r -= 2;
        else if (r >= 1 && text[r - 1] == '.')
          r -= 1;
        else
          continue;
        size_t b = r;
        while (b > 0 && (std::isalnum(static_cast<unsigned char>(text[b - 1])) || text[b - 1] == '_' ||
                         text[b - 1] == '(' || text[b - 1] == ')'))
          --b;
        const std::string receiver = text.substr(b, r - b);
        bool ok = false;
        for (const std::string& a : allowed)
          if (receiver == a || (receiver.size() > a.size() && receiver.ends_with(a) && a == "Snapshot()")) ok = true;
        if (!ok) all << f << "\n    read " << c.instead << " instead\n";
      }
    }
  }
  EXPECT_TRUE(all.str().empty()) << all.str();
}

// The locks the window shares with workers are checked ones: the session's
// and the sensor's worker locks (the window may not wait on them), the
// stores' and the multi-sampler's short locks (no holder waits on I/O).
TEST(WindowLockRule, TheLocksTheWindowSharesWithWorkersAreChecked) {
  const fs::path src = SourceRoot();
  ASSERT_FALSE(src.empty()) << "source folder not found";
  struct Case {
    const char* file;
    const char* member;
    const char* wrapper;
  };
  const Case cases[] = {
      {"sessions/zt_session.h", " stateLock_{", "TWorkerLock<"},
      {"sessions/sensor_session.h", " openClose_{", "TWorkerLock<"},
      {"sessions/data_management.h", " lock_{", "TShortLock<"},
      {"logging/multi_sampler.h", " lock_{", "TShortLock<"},
  };
  for (const Case& c : cases) {
    std::ifstream in(src / c.file);
    ASSERT_TRUE(in.good()) << c.file;
    int declarations = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.find(c.member) == std::string::npos) continue;
      ++declarations;
      EXPECT_NE(line.find(c.wrapper), std::string::npos) << c.file << ": " << line << "\n    use " << c.wrapper;
    }
    EXPECT_EQ(declarations, 1) << c.file << " declares" << c.member;
  }
}

// The source API's calls from the window layers: only those at start-up and
// shut-down, and the device listings that run on workers.
TEST(WindowLockRule, NoWindowLayerFileCallsTheSourceApiButTheAllowedOnes) {
  const fs::path src = SourceRoot();
  ASSERT_FALSE(src.empty()) << "source folder not found";
  const std::vector<std::string> allowed = {
      "Multi_Initialize(",        // program start
      "Multi_Finalize(",          // program end
      "Multi_GetDllInfo(",        // main window creation
      "Multi_SetReceiveEvent(",   // start of the report thread and shut-down
      "Multi_ListLocalDevices(",  // device listing worker
      "Multi_EnumerateDevicesToBuffer(",  // the opening worker of a re-plugged device
  };
  int files = 0;
  const std::vector<std::string> found = WindowLayerLinesWith(src, {"Multi_"}, files);
  EXPECT_GT(files, 50);
  std::ostringstream all;
  for (const std::string& line : found) {
    std::string rest = line.substr(line.find(": ") + 2);
    for (size_t at = rest.find("Multi_"); at != std::string::npos; at = rest.find("Multi_", at + 1)) {
      bool ok = false;
      for (const std::string& a : allowed)
        if (rest.compare(at, a.size(), a) == 0) ok = true;
      if (!ok) all << line << "\n";
    }
  }
  EXPECT_TRUE(all.str().empty()) << all.str();
}

}  // namespace
