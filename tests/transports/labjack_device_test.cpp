#include "transports/labjack_device.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/utils.h"

namespace qmx {
namespace {

// The stand-in library's controls, reached through its own dlopen handle
// (the same copy the binding loads).
class StandIn {
 public:
  // Ends with a reset, because script, log and counters are globals of the loaded library and
  // could carry over from an earlier test. The reset leaves the handle counter running, so tests
  // ask the device for its handle instead of assuming a number.
  explicit StandIn(const char* path) {
    handle_ = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle_) return;
    reset_ = reinterpret_cast<void (*)()>(::dlsym(handle_, "StandIn_Reset"));
    setOpen_ = reinterpret_cast<void (*)(int)>(::dlsym(handle_, "StandIn_SetOpenResult"));
    queue_ = reinterpret_cast<void (*)(const int*, int)>(::dlsym(handle_, "StandIn_QueueReadCodes"));
    delay_ = reinterpret_cast<void (*)(int)>(::dlsym(handle_, "StandIn_SetReadDelayUs"));
    violations_ = reinterpret_cast<int (*)()>(::dlsym(handle_, "StandIn_Violations"));
    calls_ = reinterpret_cast<int (*)(char*, int)>(::dlsym(handle_, "StandIn_Calls"));
    reset_();
  }
  ~StandIn() {
    if (handle_) ::dlclose(handle_);
  }
  bool Ok() const { return handle_ != nullptr; }
  void SetOpenResult(int code) { setOpen_(code); }
  void QueueReads(std::vector<int> codes) { queue_(codes.data(), static_cast<int>(codes.size())); }
  void SetReadDelayUs(int us) { delay_(us); }
  int Violations() { return violations_(); }
  std::vector<std::string> Calls() {
    std::string text(static_cast<size_t>(calls_(nullptr, 0)), '\0');
    calls_(text.data(), static_cast<int>(text.size()));
    text.resize(std::strlen(text.c_str()));
    return SplitString(text, "\n");
  }

 private:
  void* handle_ = nullptr;
  void (*reset_)() = nullptr;
  void (*setOpen_)(int) = nullptr;
  void (*queue_)(const int*, int) = nullptr;
  void (*delay_)(int) = nullptr;
  int (*violations_)() = nullptr;
  int (*calls_)(char*, int) = nullptr;
};

TEST(LabJackBinding, MissingLibraryDisablesLabJackOnly) {
  auto lib = std::make_shared<TLJMLibrary>("/nonexistent/libLabJackM.so");
  EXPECT_FALSE(lib->Loaded());
  EXPECT_FALSE(lib->LoadError().empty());
  int32_t handle = 0;
  EXPECT_THROW(lib->Open(0, 0, "-2", handle), ELJMNotLoaded);
  TLabJack_Device dev(lib);
  EXPECT_EQ(dev.OpenConnection("DemoSensor"), "Open DemoSensor failed: Library libLabJackM.so not loaded");
  EXPECT_EQ(dev.LastErrorText(), "Open DemoSensor failed: Library libLabJackM.so not loaded");
  EXPECT_FALSE(dev.IsOpen());
  // -1 stands for no open handle, both after a failed open and after a close.
  EXPECT_EQ(dev.Handle(), -1);
  dev.CloseConnection();  // nothing to close

  // The process-wide binding before and after a failed load.
  std::string error;
  EXPECT_FALSE(LoadLJMLibrary("/nonexistent/libLabJackM.so", error));
  EXPECT_FALSE(error.empty());
  // The process-wide binding can still be queried after a failed load; it just answers that it is
  // not loaded.
  EXPECT_FALSE(LJMLibrary()->Loaded());
  TLabJack_Device global;
  EXPECT_EQ(global.OpenConnection("470012345"), "Open 470012345 failed: Library libLabJackM.so not loaded");
  UnloadLJMLibrary();
  EXPECT_FALSE(LJMLibrary()->Loaded());
}

TEST(LabJackBinding, ProcessWideBindingLoadsByFileName) {
  std::string error;
  ASSERT_TRUE(LoadLJMLibrary(LJM_STANDIN_FULL, error)) << error;
  EXPECT_TRUE(error.empty());
  {
    TLabJack_Device dev;  // takes the process-wide copy
    dev.SetManualPace(true);
    ASSERT_EQ(dev.OpenConnection("DemoSensor"), "");
    UnloadLJMLibrary();  // the open device keeps its copy
    ASSERT_TRUE(dev.StepPolls(1));
    std::vector<double> v;
    EXPECT_EQ(dev.GetReport(v), ZT_No_Err);
    EXPECT_EQ(v.size(), 8u);
  }
  EXPECT_FALSE(LJMLibrary()->Loaded());
}

// The partial build lacks LJM_eReadName. One unresolved function makes the whole binding count as
// not loaded, and the load error names it, while the device gives the same text as for an absent
// file.
TEST(LabJackBinding, LibraryWithoutAFunctionIsNotLoaded) {
  auto lib = std::make_shared<TLJMLibrary>(LJM_STANDIN_PARTIAL);
  EXPECT_FALSE(lib->Loaded());
  EXPECT_NE(lib->LoadError().find("LJM_eReadName"), std::string::npos) << lib->LoadError();
  TLabJack_Device dev(lib);
  EXPECT_EQ(dev.OpenConnection("DemoSensor"), "Open DemoSensor failed: Library libLabJackM.so not loaded");
}

class LabJackDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(standIn_.Ok());
    lib_ = std::make_shared<TLJMLibrary>(LJM_STANDIN_FULL);
    ASSERT_TRUE(lib_->Loaded()) << lib_->LoadError();
  }
  StandIn standIn_{LJM_STANDIN_FULL};
  std::shared_ptr<TLJMLibrary> lib_;
};

TEST_F(LabJackDeviceTest, OpenArgumentsByIdentifier) {
  struct Case {
    std::string identifier;
    std::string call;
  };
  for (const Case& c : std::vector<Case>{{"DemoSensor", "Open 0 0 -2"},
                                         {"192.168.1.20", "Open 4 3 192.168.1.20"},
                                         {"470012345", "Open 4 1 470012345"}}) {
    SCOPED_TRACE(c.identifier);
    TLabJack_Device dev(lib_);
    dev.SetManualPace(true);
    ASSERT_EQ(dev.OpenConnection(c.identifier), "");
    EXPECT_EQ(dev.Identifier(), c.identifier);
    // Taken before closing, since the handle reads -1 afterwards.
    const int32_t handle = dev.Handle();
    dev.CloseConnection();
    const auto calls = standIn_.Calls();
    ASSERT_GE(calls.size(), 2u);
    // The log grows over all three cases, so only its tail belongs to this one. With manual pace
    // and no step there is no read between the open and the close.
    EXPECT_EQ(calls[calls.size() - 2], c.call);
    EXPECT_EQ(calls.back(), "Close " + std::to_string(handle));
    EXPECT_EQ(dev.Handle(), -1);
  }
  // Unlike queued read codes, this result stays in force for every later open until the next
  // reset.
  standIn_.SetOpenResult(1227);
  TLabJack_Device dev(lib_);
  EXPECT_EQ(dev.OpenConnection("DemoSensor"), "Open LabJack device failed: LJME_STANDIN_1227");
  EXPECT_FALSE(dev.IsOpen());
  EXPECT_EQ(dev.Handle(), -1);
}

TEST_F(LabJackDeviceTest, ReadsFailureRunAndRecovery) {
  TLabJack_Device dev(lib_);
  EXPECT_EQ(dev.MaxChannels(), 8);
  EXPECT_EQ(dev.GetChannelUnit(8), "V");
  dev.SetManualPace(true);
  ASSERT_EQ(dev.OpenConnection("DemoSensor"), "");
  const std::string h = std::to_string(dev.Handle());
  std::vector<double> v;

  ASSERT_TRUE(dev.StepPolls(1));  // read 1
  ASSERT_EQ(dev.GetReport(v), ZT_No_Err);
  ASSERT_EQ(v.size(), 8u);
  EXPECT_EQ(v[0], 10.25);
  EXPECT_EQ(v[7], 17.25);  // AIN7 at address 14

  // The byte is the digit 3 and cuts the next read from eight channels to three.
  ASSERT_EQ(dev.SendCommand("\x33"), ZT_No_Err);
  // One code is used up per read: read 2 succeeds, read 3 gets 1301 and read 4 gets 1302. Read 5
  // finds the queue empty and succeeds.
  standIn_.QueueReads({0, 1301, 1302});
  ASSERT_TRUE(dev.StepPolls(1));  // read 2: three frames
  ASSERT_EQ(dev.GetReport(v), ZT_No_Err);
  EXPECT_EQ(v, (std::vector<double>{20.25, 21.25, 22.25}));

  ASSERT_TRUE(dev.StepPolls(1));  // read 3 fails: the run begins
  EXPECT_EQ(dev.GetReport(v), ZT_System_Err);
  EXPECT_TRUE(v.empty());
  EXPECT_EQ(dev.LastErrorText(), "Reading from LabJack device failed: LJME_STANDIN_1301, error address=4");
  EXPECT_EQ(dev.GetReport(v), ZT_No_Err);
  EXPECT_TRUE(v.empty());
  ASSERT_TRUE(dev.StepPolls(1));  // read 4 fails too: no second error
  EXPECT_EQ(dev.GetReport(v), ZT_No_Err);
  EXPECT_TRUE(v.empty());

  ASSERT_TRUE(dev.StepPolls(1));  // read 5 succeeds
  // The recovery comes together with the values of the read that ended the run, so no data are
  // lost to the notice.
  EXPECT_EQ(dev.GetReport(v), ZT_No_Err_Recovered);
  EXPECT_EQ(v, (std::vector<double>{50.25, 51.25, 52.25}));
  EXPECT_EQ(dev.RecoveryText(), "Reading from LabJack device running again after 2 failed reads");
  EXPECT_EQ(dev.GetReport(v), ZT_No_Err);
  EXPECT_TRUE(v.empty());

  // A run that begins and ends between two looks of the report thread still
  // gives one error and one recovery.
  standIn_.QueueReads({1303});
  // Read 6 takes the 1303 and read 7 succeeds, both before the first GetReport.
  ASSERT_TRUE(dev.StepPolls(2));
  EXPECT_EQ(dev.GetReport(v), ZT_System_Err);
  EXPECT_EQ(dev.GetReport(v), ZT_No_Err_Recovered);
  EXPECT_EQ(v.size(), 3u);
  dev.CloseConnection();
  const auto calls = standIn_.Calls();
  // Entry 0 is the open, so entries 1 and 2 are reads 1 and 2, with the frame count before and
  // after the command.
  EXPECT_EQ(calls[1], "Read " + h + " 8");
  EXPECT_EQ(calls[2], "Read " + h + " 3");
  EXPECT_EQ(calls.back(), "Close " + h);
  EXPECT_EQ(standIn_.Violations(), 0);
}

TEST_F(LabJackDeviceTest, CloseRacingPollsNeverReadsAClosedHandle) {
  standIn_.SetReadDelayUs(300);
  std::atomic<bool> stop{false};
  for (int round = 0; round < 10; ++round) {
    TLabJack_Device dev(lib_);
    ASSERT_TRUE(dev.SetInterval(1));
    ASSERT_EQ(dev.OpenConnection("DemoSensor"), "");
    stop = false;
    std::atomic<int> reports{0};
    std::thread reportThread([&] {
      std::vector<double> v;
      while (!stop) {
        if (dev.GetReport(v) == ZT_No_Err && !v.empty()) ++reports;
        (void)dev.ChannelCount();
        (void)dev.Handle();
      }
    });
    // The wait grows from 5 to 14 ms over the rounds, so the close falls at different points of
    // the polling.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + round));
    ASSERT_EQ(dev.SendCommand(round % 2 ? "\x32" : "\x38"), ZT_No_Err);
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    dev.CloseConnection();
    // Set only after the close, so the report thread keeps asking the device while it closes. The
    // join must come before dev and reports go out of scope, as the thread uses both by reference.
    stop = true;
    reportThread.join();
    EXPECT_FALSE(dev.IsOpen());
    const auto calls = standIn_.Calls();
    ASSERT_FALSE(calls.empty());
    // A read begun after the close would be logged behind it and show up here as the last entry.
    EXPECT_EQ(calls.back().rfind("Close ", 0), 0u) << calls.back();
  }
  // Covers all ten rounds, as nothing resets the count in between. Handles are not reused, so a
  // late read with an earlier round's handle would count too.
  EXPECT_EQ(standIn_.Violations(), 0);
}

}  // namespace
}  // namespace qmx
