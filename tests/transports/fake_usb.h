#pragma once
// An in-memory USB bus with scripted counters for the USB transport tests.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "transports/usb_port.h"

namespace qmx::test {

struct TFakeControl {
  uint8_t RequestType;
  uint8_t Request;
  uint16_t Value;
  uint16_t Index;
  std::string Data;
};

// One counter on the fake bus. Every operation is thread-safe.
class TFakeCounter {
 public:
  TFakeCounter(uint16_t vid, uint16_t pid, std::string serial, std::string path, std::string product = "QMB",
               std::string manufacturer = "Maker");

  // --- script ---
  // One bulk IN transfer's bytes (at most 64), or a result code.
  void PushBulkIn(const std::string& bytes);
  void PushBulkInResult(int code);
  // A whole block, cut into 64-byte transfers.
  void PushBlock(const std::string& block);
  void PushInterruptIn(const std::string& bytes);
  void PushInterruptInResult(int code);
  // A 128-byte HID input report as two 64-byte packets.
  void PushHidReport(const std::string& report128);
  // Every further call fails with LIBUSB_ERROR_NO_DEVICE and the queued
  // input packets are lost; Replug undoes it.
  void Unplug();
  void Replug();

  // --- what the transport did ---
  std::vector<std::string> BulkOut();
  std::vector<TFakeControl> Controls();
  int Resets();
  int Claims();
  int OpenHandles();
  size_t PendingBulkIn();
  // Interrupt IN packets (HID report halves) not read yet.
  size_t PendingInterruptIn();
  uint64_t BulkReads();
  // Waits (up to ms) until pred holds; pred runs under the counter's lock.
  bool WaitFor(const std::function<bool()>& pred, uint32_t ms);
  // Waits until n bulk OUT writes were made.
  bool WaitForWrites(size_t n, uint32_t ms);

  // --- behaviour ---
  // An empty bulk or interrupt read waits this long (at most its time-out) for data.
  void SetMaxWaitMs(uint32_t ms);
  // Bytes a bulk OUT write accepts before it times out (-1: all).
  void SetWriteLimit(int n);
  // Called (outside the lock) with every bulk OUT write and every SET_REPORT.
  void SetResponder(std::function<void(const std::string&)> f);
  // Called (outside the lock) when a handle of the counter is closed.
  void SetOnClose(std::function<void()> f);
  void SetStringResult(int code);
  void SetOpenResult(int code);
  void SetResetResult(int code);
  void SetClaimResult(int code);
  // From now on an open waits, unanswered, until ReleaseOpens.
  void HoldOpens();
  void ReleaseOpens();
  // Waits (up to ms) until an open is held.
  bool WaitOpenHeld(uint32_t ms);

  TUsbDeviceDesc Desc;
  std::string Serial, Product, Manufacturer;

  // --- called by the fake handle ---
  int Open();
  void Close();
  int Bulk(uint8_t ep, uint8_t* data, int length, int& transferred, uint32_t timeoutMs);
  int Interrupt(uint8_t ep, uint8_t* data, int length, int& transferred, uint32_t timeoutMs);
  int Control(uint8_t type, uint8_t req, uint16_t value, uint16_t index, uint8_t* data, uint16_t length);
  int String(uint8_t index, std::string& text);
  int Reset();
  int Claim(int number);
  bool Gone();

 private:
  struct TIn {
    int Result = 0;
    std::string Data;
  };
  int TakeIn(std::deque<TIn>& queue, uint8_t* data, int length, int& transferred, uint32_t timeoutMs,
             std::unique_lock<std::mutex>& lock);

  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<TIn> bulkIn_;
  std::deque<TIn> interruptIn_;
  std::vector<std::string> bulkOut_;
  std::vector<TFakeControl> controls_;
  std::function<void(const std::string&)> responder_;
  std::function<void()> onClose_;
  bool gone_ = false;
  uint32_t maxWaitMs_ = 0;
  int writeLimit_ = -1;
  int stringResult_ = 0;
  int openResult_ = 0;
  int resetResult_ = 0;
  int claimResult_ = 0;
  bool holdOpens_ = false;
  int heldOpens_ = 0;
  int resets_ = 0;
  int claims_ = 0;
  int openHandles_ = 0;
  uint64_t bulkReads_ = 0;
};

class TFakeUsbBus : public TUsbBus {
 public:
  std::shared_ptr<TFakeCounter> Add(uint16_t vid, uint16_t pid, const std::string& serial, const std::string& path,
                                    const std::string& product = "QMB");
  void Remove(const std::shared_ptr<TFakeCounter>& c);
  TUsbDeviceRefs Devices(uint16_t vid, uint16_t pid) override;
  std::string VersionText() override { return "1.0.26.0"; }
  bool FailListing = false;

 private:
  std::mutex lock_;
  std::vector<std::shared_ptr<TFakeCounter>> counters_;
};

// Installs a fresh fake bus and a no-op pause hook for the test's life.
class TFakeUsbScope {
 public:
  TFakeUsbScope();
  ~TFakeUsbScope();
  std::shared_ptr<TFakeUsbBus> Bus;
  // Pauses asked for by the transport, in order.
  std::vector<uint32_t> Pauses();

 private:
  std::shared_ptr<std::mutex> pauseLock_;
  std::shared_ptr<std::vector<uint32_t>> pauses_;
};

// A 32-byte-header data block of a Coldfire counter. user 1..4 (0: no user,
// both addresses 0); the block length is the payload rounded up to a power of
// two (at least 32) unless given.
struct TBlockDesc {
  uint32_t User = 1;
  std::string Payload;
  uint32_t Flags = 0;
  uint32_t ReadAddress = 0x100;
  uint32_t Amount = 0;
  uint32_t BlockLength = 0;
  uint32_t Offset = 0;
  uint32_t Magic = 0xBFBFBFBFu;
};
std::string CdcBlock(const TBlockDesc& setup);
inline std::string CdcBlock(uint32_t user, const std::string& payload, uint32_t flags = 0) {
  TBlockDesc s;
  s.User = user;
  s.Payload = payload;
  s.Flags = flags;
  return CdcBlock(s);
}

// A 128-byte HID input report: length byte, payload, write and read pointers.
std::string HidReport(const std::string& payload, uint32_t writePtr = 0, uint32_t readPtr = 0);

std::string Bytes(std::initializer_list<int> v);

}  // namespace qmx::test
