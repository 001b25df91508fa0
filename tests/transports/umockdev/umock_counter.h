#pragma once
// A USB counter emulated with umockdev: a sysfs device with its descriptors
// and a usbdevfs node whose ioctls (URBs) are answered here. The program must
// run under umockdev-wrapper (LD_PRELOAD of the umockdev preload library).
#include <umockdev.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace qmx::test {

class TUmockBus;

struct TUmockCounterSetup {
  uint16_t VID = 0x16D0;
  uint16_t PID = 0x0610;
  std::string Serial = "1A2B_Bench";
  std::string Product = "QMB";
  std::string Manufacturer = "Maker";
  bool Hid = false;
};

class TUmockCounter {
 public:
  TUmockCounter(TUmockBus& bus, int number, const TUmockCounterSetup& setup);
  ~TUmockCounter();
  TUmockCounter(const TUmockCounter&) = delete;
  TUmockCounter& operator=(const TUmockCounter&) = delete;

  // Bytes for the next IN transfers (bulk $82 or interrupt $81), one packet each.
  void PushIn(const std::string& packet);
  void PushBlock(const std::string& block);
  // Removes the device: transfers in flight end with "no device", new ones fail.
  void Unplug();
  std::vector<std::string> BulkOut();
  // SET_REPORT data (wValue, bytes).
  std::vector<std::pair<uint16_t, std::string>> SetReports();
  int Claims();
  int Resets();
  std::string SysPath() const { return sysPath_; }

  // The ioctl handler (runs on umockdev's thread).
  bool HandleIoctl(UMockdevIoctlClient* client);

 private:
  struct TUrb {
    UMockdevIoctlData* Data = nullptr;  // the submitted urb, referenced
    int Status = 0;
    int Actual = 0;
    bool Done = false;
    bool Discarded = false;
  };
  void CompleteInLocked();
  std::string StringDescriptor(uint8_t index, uint16_t lang) const;

  TUmockBus& bus_;
  TUmockCounterSetup setup_;
  std::string devNode_;
  std::string sysPath_;
  UMockdevIoctlBase* handler_ = nullptr;
  std::mutex lock_;
  std::deque<std::string> in_;
  std::deque<TUrb> urbs_;
  std::vector<std::string> bulkOut_;
  std::vector<std::pair<uint16_t, std::string>> setReports_;
  int claims_ = 0;
  int resets_ = 0;
  bool gone_ = false;
};

class TUmockBus {
 public:
  TUmockBus();
  ~TUmockBus();
  UMockdevTestbed* Testbed() { return testbed_; }

 private:
  UMockdevTestbed* testbed_ = nullptr;
};

// True when the process runs under umockdev-wrapper.
bool InUmockdev();

}  // namespace qmx::test
