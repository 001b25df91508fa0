#pragma once
// The small port layer between the USB transport and the USB bus: list the
// devices of a vendor/product pair, open one, and move bytes with bounded
// synchronous transfers. The real bus is libusb-1.0 (usb_libusb.cpp); tests
// install a bus of their own. Results are libusb result codes (0 or a
// negative LIBUSB_ERROR_* value).
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace qmx {

// libusb result codes used by the transport.
enum : int {
  kUsbSuccess = 0,
  kUsbErrorIO = -1,
  kUsbErrorInvalidParam = -2,
  kUsbErrorAccess = -3,
  kUsbErrorNoDevice = -4,
  kUsbErrorNotFound = -5,
  kUsbErrorBusy = -6,
  kUsbErrorTimeout = -7,
  kUsbErrorOverflow = -8,
  kUsbErrorPipe = -9,
  kUsbErrorInterrupted = -10,
  kUsbErrorNoMem = -11,
  kUsbErrorNotSupported = -12,
  kUsbErrorOther = -99,
};

// libusb_error_name of a code ("LIBUSB_ERROR_TIMEOUT", ...).
std::string UsbErrorName(int code);

// Thrown by device construction and the bus on a failed libusb call.
class ELibUsb : public std::runtime_error {
 public:
  ELibUsb(const std::string& message, int code = kUsbErrorOther) : std::runtime_error(message), Code(code) {}
  int Code;
};

// One opened device. Every transfer is synchronous and bounded by its time-out.
class TUsbHandle {
 public:
  virtual ~TUsbHandle() = default;
  virtual int GetConfiguration(int& config) = 0;
  virtual int SetConfiguration(int config) = 0;
  virtual int ClaimInterface(int number) = 0;
  virtual int ReleaseInterface(int number) = 0;
  // 1 active, 0 not, or an error.
  virtual int KernelDriverActive(int number) = 0;
  virtual int DetachKernelDriver(int number) = 0;
  virtual int Reset() = 0;
  virtual int BulkTransfer(uint8_t endpoint, uint8_t* data, int length, int& transferred, uint32_t timeoutMs) = 0;
  virtual int InterruptTransfer(uint8_t endpoint, uint8_t* data, int length, int& transferred,
                                uint32_t timeoutMs) = 0;
  // Number of bytes moved, or an error.
  virtual int ControlTransfer(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, uint8_t* data,
                              uint16_t length, uint32_t timeoutMs) = 0;
  // String descriptor as ASCII (at most 255 characters); length or an error.
  virtual int GetStringAscii(uint8_t index, std::string& text) = 0;
};

// The device descriptor fields the transport needs, and the device's bus path.
struct TUsbDeviceDesc {
  uint16_t VID = 0;
  uint16_t PID = 0;
  uint8_t iManufacturer = 0;
  uint8_t iProduct = 0;
  uint8_t iSerialNumber = 0;
  std::string Path;  // bus number and port numbers, e.g. "1-2.3"
};

// A device on the bus, not opened.
class TUsbDeviceRef {
 public:
  virtual ~TUsbDeviceRef() = default;
  virtual TUsbDeviceDesc Descriptor() const = 0;
  // 0 and a handle, or an error.
  virtual int Open(std::unique_ptr<TUsbHandle>& handle) = 0;
};

using TUsbDeviceRefs = std::vector<std::shared_ptr<TUsbDeviceRef>>;

class TUsbBus {
 public:
  virtual ~TUsbBus() = default;
  // Devices whose device descriptor has vid and pid, in the bus's order.
  // Throws ELibUsb when the bus cannot be listed.
  virtual TUsbDeviceRefs Devices(uint16_t vid, uint16_t pid) = 0;
  // "major.minor.micro.nano" of the library.
  virtual std::string VersionText() = 0;
};

// The installed bus: libusb-1.0 unless a test installed another one.
std::shared_ptr<TUsbBus> UsbBus();
// nullptr restores libusb.
void SetUsbBus(std::shared_ptr<TUsbBus> bus);
std::shared_ptr<TUsbBus> LibUsbBus();

// Pauses of the transport (user switching, close waits). Tests count them
// instead of sleeping; nullptr restores real sleeping.
void UsbSleep(uint32_t ms);
void SetUsbSleepHook(std::function<void(uint32_t)> hook);

}  // namespace qmx
