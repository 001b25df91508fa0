#pragma once
// One counter opened on the USB bus by vendor id, product id and serial
// number: CDC counters move bytes on bulk endpoints, HID counters read
// 64-byte interrupt packets and write HID SET_REPORT control transfers.
// Construction opens and claims (throwing ELibUsb), destruction releases.
#include <cstdint>
#include <memory>
#include <string>

#include "transports/usb_port.h"

namespace qmx {

class TZT_LibUsbBase {
 public:
  explicit TZT_LibUsbBase(int32_t logId) : LogId(logId) {}
  virtual ~TZT_LibUsbBase() = default;

  // Keeps the code; a negative one also gets its name and an error line.
  void SetLastError(int code, const std::string& prefix);
  // The last error as a positive number (0 when none).
  int32_t LastErrorPositive() const { return LastError < 0 ? -LastError : 0; }
  uint32_t ReadTimeout(uint32_t n) const { return n * ReadTimeoutMultiplier + ReadTimeoutConstant; }
  uint32_t WriteTimeout(uint32_t n) const { return n * WriteTimeoutMultiplier + WriteTimeoutConstant; }

  int32_t LogId;
  int32_t LastError = 0;
  std::string LastErrorText;
  uint16_t VID = 0;
  uint16_t PID = 0;
  std::string SerialNumber;
  uint32_t ReadTimeoutMultiplier = 0;
  uint32_t ReadTimeoutConstant = 1;
  uint32_t WriteTimeoutMultiplier = 20;
  uint32_t WriteTimeoutConstant = 0;
};

class TZT_LibUsbDevice : public TZT_LibUsbBase {
 public:
  // Opens the one device with vid, pid and serial number on the installed bus.
  TZT_LibUsbDevice(int32_t logId, uint16_t vid, uint16_t pid, const std::string& serialNumber);
  ~TZT_LibUsbDevice() override;

  // libusb_reset_device; throws ELibUsb on failure.
  void Reset();
  // Claims an interface, detaching a kernel driver that holds it.
  void ClaimInterface(int number);
  TUsbHandle& Handle() { return *Device; }

 protected:
  // A destructor's end: logs it and releases the interface if it was claimed
  // (a failure is logged, not thrown).
  void ReleaseOnDestroy(const std::string& kind, int number, bool claimed);

  std::unique_ptr<TUsbHandle> Device;
};

class TZT_LibUsbDeviceCDC : public TZT_LibUsbDevice {
 public:
  static constexpr uint8_t kBulkIn = 0x82;
  static constexpr uint8_t kBulkOut = 0x03;
  static constexpr int kInterface = 1;

  TZT_LibUsbDeviceCDC(int32_t logId, uint16_t vid, uint16_t pid, const std::string& serialNumber);
  ~TZT_LibUsbDeviceCDC() override;

  // True on success and on a time-out (count 0, no log line).
  bool Read(uint8_t* buffer, uint32_t n, uint32_t& count);
  // True on success and on a time-out (then count tells what went out).
  bool Write(const uint8_t* data, uint32_t n, uint32_t& count);

 private:
  bool claimed_ = false;
};

class TZT_LibUsbDeviceHID : public TZT_LibUsbDevice {
 public:
  static constexpr uint8_t kInterruptIn = 0x81;
  static constexpr int kInterface = 0;
  static constexpr uint32_t kPacketSize = 64;
  static constexpr uint32_t kTransferTimeoutMs = 1000;

  TZT_LibUsbDeviceHID(int32_t logId, uint16_t vid, uint16_t pid, const std::string& serialNumber);
  ~TZT_LibUsbDeviceHID() override;

  // Up to maxLen bytes of one interrupt packet (surplus kept for the next
  // call); the number delivered or a negative libusb code.
  int hid_read(std::string& data, uint32_t maxLen);
  // Report id byte 0 plus bytesToRead - 1 bytes of interrupt packets. True on
  // success or time-out; a time-out before any packet gives empty data.
  bool Read(std::string& data, uint32_t bytesToRead, uint32_t& bytesRead);
  // SET_REPORT of an output report whose first byte is the report id.
  bool Write(const std::string& data, uint32_t& written);

  int32_t InReportSize = 129;
  int32_t OutReportSize = 129;

 private:
  // What a finished interrupt transfer did (the callback of an asynchronous reader).
  void TransferDone(int result, const uint8_t* buffer, int transferred);

  std::string Received;
  bool TransferFailed = false;
  bool DataReceived = false;
  bool claimed_ = false;
};

}  // namespace qmx
