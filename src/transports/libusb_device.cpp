/*
 * Opens a USB counter by its serial number, claims one interface on it and moves bytes with
 * blocking transfers. Construction runs from the general class, which finds and opens the device,
 * to the CDC or HID class, which claims the interface. Destruction runs the other way, so the
 * interface is released while the handle still exists. Failures during construction throw ELibUsb,
 * while reads and writes return a bool and leave the code in LastError. The HID side also keeps
 * surplus packet bytes in Received between calls, so its reads depend on what earlier reads left
 * there.
 */
#include "transports/libusb_device.h"

#include <fmt/format.h>

#include "base/logger.h"
#include "base/utils.h"
#include "base/window_thread.h"

namespace qmx {

// ---- base ------------------------------------------------------------------------------------

void TZT_LibUsbBase::SetLastError(int code, const std::string& prefix) {
  LastError = code;
  // Zero and positive codes are stored too, but they clear the text, so a message from an earlier
  // failure does not outlive a later success.
  if (code < 0) {
    LastErrorText = UsbErrorName(code);
    LogError(LogId, prefix + LastErrorText);
  } else {
    LastErrorText.clear();
  }
}

// ---- device ----------------------------------------------------------------------------------

TZT_LibUsbDevice::TZT_LibUsbDevice(int32_t logId, uint16_t vid, uint16_t pid, const std::string& serialNumber)
    : TZT_LibUsbBase(logId) {
  CheckNoShortLockHeld("a USB open");
  const std::string who = fmt::format("TZT_LibUsbDevice.Create ({:04X}, {:04X}, {})", vid, pid, serialNumber);
  // Holds bus references, not open handles. Each candidate's handle lives for one pass of the
  // loop, so the chosen device is closed again before the final Open below.
  TUsbDeviceRefs matches;
  for (const auto& ref : UsbBus()->Devices(vid, pid)) {
    const TUsbDeviceDesc d = ref->Descriptor();
    // Index 0 means that the device has no serial number string, so it could never match.
    if (d.iSerialNumber == 0) continue;
    std::unique_ptr<TUsbHandle> h;
    // A candidate that cannot be opened, for example for lack of permission, is skipped. If it was
    // the wanted one, the caller sees "not found" and not the open error.
    if (ref->Open(h) < 0) continue;
    std::string serial;
    if (h->GetStringAscii(d.iSerialNumber, serial) >= 0 && serial == serialNumber) matches.push_back(ref);
  }
  if (matches.empty()) {
    LogError(LogId, who + " device not found");
    throw ELibUsb("LibUsb: ZT_USB device not found.", kUsbErrorNotFound);
  }
  // Two devices with the same ids and serial number cannot be told apart, so opening is refused
  // instead of taking the first.
  if (matches.size() > 1) {
    LogError(LogId, fmt::format("{} more than one device found: {}", who, matches.size()));
    throw ELibUsb("LibUsb: More than one ZT_USB device found.", kUsbErrorOther);
  }
  const int r = matches.front()->Open(Device);
  if (r < 0) throw ELibUsb("LibUsb: libusb_open failed: " + UsbErrorName(r), r);
  VID = vid;
  PID = pid;
  SerialNumber = serialNumber;
  // With these values a read of any size waits 0 * n + 1 = 1 ms, and a write gets 20 ms per byte,
  // so 64 bytes may take 1280 ms.
  ReadTimeoutMultiplier = 0;
  ReadTimeoutConstant = 1;
  WriteTimeoutMultiplier = 20;
  WriteTimeoutConstant = 0;
}

TZT_LibUsbDevice::~TZT_LibUsbDevice() { Device.reset(); }

void TZT_LibUsbDevice::Reset() {
  CheckNoShortLockHeld("a USB reset");
  const int r = Device->Reset();
  if (r < 0) throw ELibUsb("LibUsb: libusb_reset_device failed: " + UsbErrorName(r), r);
}

void TZT_LibUsbDevice::ClaimInterface(int number) {
  CheckNoShortLockHeld("a USB interface claim");
  int r = Device->ClaimInterface(number);
  // Busy has two causes. If a kernel driver holds the interface, it is detached and the claim is
  // tried once more; if something else holds it, the busy code goes on to the throw below.
  if (r == kUsbErrorBusy && Device->KernelDriverActive(number) == 1) {
    const int d = Device->DetachKernelDriver(number);
    if (d < 0) throw ELibUsb("LibUsb: libusb_detach_kernel_driver failed: " + UsbErrorName(d), d);
    r = Device->ClaimInterface(number);
  }
  if (r < 0) throw ELibUsb(fmt::format("LibUsb: libusb_claim_interface({}) failed: {}", number, UsbErrorName(r)), r);
}

// The derived destructors call this, since Device must still be set here. The catch matters
// because an exception that leaves a destructor ends the program.
void TZT_LibUsbDevice::ReleaseOnDestroy(const std::string& kind, int number, bool claimed) {
  LogLine(LogId,
          fmt::format("LibUsb Destroy {} VID={:04X}, PID={:04X}, Serialnumber={}", kind, VID, PID, SerialNumber));
  try {
    if (claimed) {
      const int r = Device->ReleaseInterface(number);
      // These two codes mean that the interface was not claimed any more or the device was
      // unplugged, so nothing is left to release.
      if (r < 0 && r != kUsbErrorNotFound && r != kUsbErrorNoDevice)
        throw ELibUsb("LibUsb: libusb_release_interface failed: " + UsbErrorName(r), r);
    }
  } catch (const std::exception& e) {
    LogError(LogId, "LibUsb Destroy " + kind + " Exception (" + ExceptionClassName(e) + "): " + e.what());
  }
}

// ---- CDC ---------------------------------------------------------------------------------------

TZT_LibUsbDeviceCDC::TZT_LibUsbDeviceCDC(int32_t logId, uint16_t vid, uint16_t pid, const std::string& serialNumber)
    : TZT_LibUsbDevice((LogLine(logId, fmt::format("LTZT_LibUsbDeviceCDC.Create: VID={:04X}, PID={:04X}, "
                                                   "Serialnumber={}",
                                                   vid, pid, serialNumber)),
                        logId),
                       vid, pid, serialNumber) {
  int config = 0;
  int r = Device->GetConfiguration(config);
  if (r < 0) throw ELibUsb("LibUsb: libusb_get_configuration failed: " + UsbErrorName(r), r);
  // libusb answers a request for the already active configuration with a light device reset, so it
  // is sent only when the value differs. It has to come before the claim, because a configuration
  // cannot be changed while interfaces are claimed.
  if (config != 1) {
    r = Device->SetConfiguration(1);
    if (r < 0) throw ELibUsb("LibUsb: libusb_set_configuration failed: " + UsbErrorName(r), r);
  }
  // If this throws, the destructor of this class does not run, but the base destructor does and
  // closes the handle.
  ClaimInterface(kInterface);
  claimed_ = true;
  LogLine(LogId, "LTZT_LibUsbDeviceCDC.Created: Serialnumber=" + SerialNumber);
}

TZT_LibUsbDeviceCDC::~TZT_LibUsbDeviceCDC() { ReleaseOnDestroy("ZT_CDC", kInterface, claimed_); }

bool TZT_LibUsbDeviceCDC::Read(uint8_t* buffer, uint32_t n, uint32_t& count) {
  count = 0;
  int transferred = 0;
  CheckNoShortLockHeld("a USB transfer");
  const int r = Device->BulkTransfer(kBulkIn, buffer, int(n), transferred, ReadTimeout(n));
  // With a 1 ms limit a time-out is the usual result of polling an idle counter, so it is kept in
  // LastError without an error line.
  if (r == kUsbErrorTimeout) {
    LastError = r;
    LastErrorText.clear();
  } else {
    SetLastError(r, "LibUsbDeviceCDC.READ: ");
  }
  // A time-out may still have moved bytes.
  if (r == 0 || r == kUsbErrorTimeout) count = uint32_t(std::max(transferred, 0));
  return LastError == 0 || LastError == kUsbErrorTimeout;
}

bool TZT_LibUsbDeviceCDC::Write(const uint8_t* data, uint32_t n, uint32_t& count) {
  count = 0;
  int transferred = 0;
  CheckNoShortLockHeld("a USB transfer");
  // The transfer call takes one pointer type for both directions; for an OUT endpoint the buffer
  // is only read, hence the cast.
  const int r = Device->BulkTransfer(kBulkOut, const_cast<uint8_t*>(data), int(n), transferred, WriteTimeout(n));
  SetLastError(r, "LibUsbDeviceCDC.WRITE: ");
  if (r == 0 || r == kUsbErrorTimeout) count = uint32_t(std::max(transferred, 0));
  // A time-out returns true even when part of the data went out, so the caller has to compare
  // count with n.
  return LastError == 0 || LastError == kUsbErrorTimeout;
}

// ---- HID ---------------------------------------------------------------------------------------

TZT_LibUsbDeviceHID::TZT_LibUsbDeviceHID(int32_t logId, uint16_t vid, uint16_t pid, const std::string& serialNumber)
    : TZT_LibUsbDevice(logId, vid, pid, serialNumber) {
  InReportSize = 129;
  OutReportSize = 129;
  ClaimInterface(kInterface);
  claimed_ = true;
}

TZT_LibUsbDeviceHID::~TZT_LibUsbDeviceHID() { ReleaseOnDestroy("ZT_HID", kInterface, claimed_); }

namespace {

// The last error a failed transfer leaves, by its result.
struct TTransferFailure {
  int Result;
  int Error;
  const char* Prefix;
};

// Result codes not listed here end as kUsbErrorIO in TransferDone. A cancelled transfer is
// reported as an I/O error as well; the other rows keep their code.
constexpr TTransferFailure kTransferFailures[] = {
    {kUsbErrorTimeout, kUsbErrorTimeout, "read_callback(LIBUSB_TRANSFER_TIMED_OUT): "},
    {kUsbErrorNoDevice, kUsbErrorNoDevice, "read_callback(LIBUSB_TRANSFER_NO_DEVICE): "},
    {kUsbErrorInterrupted, kUsbErrorIO, "read_callback(LIBUSB_TRANSFER_CANCELLED): "},
    {kUsbErrorIO, kUsbErrorIO, "read_callback(LIBUSB_TRANSFER_ERROR): "},
};

}  // namespace

// Sets DataReceived or TransferFailed on each path, which is how hid_read learns the outcome. An
// empty packet with success also counts as received, and hid_read can then return 0.
void TZT_LibUsbDeviceHID::TransferDone(int result, const uint8_t* buffer, int transferred) {
  const size_t n = size_t(std::max(transferred, 0));
  switch (result) {
    case kUsbSuccess:
      Received.append(reinterpret_cast<const char*>(buffer), n);
      DataReceived = true;
      break;
    case kUsbErrorOverflow:
      Received.append(reinterpret_cast<const char*>(buffer), n);
      LogError(LogId, fmt::format("read_callback TRANSFER_OVERFLOW received({})={}", n,
                                  BytesToHex({buffer, n})));
      // An overflow that still brought bytes counts as data, though LastError keeps the overflow
      // code.
      if (n == 0)
        TransferFailed = true;
      else
        DataReceived = true;
      SetLastError(kUsbErrorOverflow, "read_callback(LIBUSB_TRANSFER_OVERFLOW): ");
      break;
    default:
      TransferFailed = true;
      for (const TTransferFailure& f : kTransferFailures) {
        if (f.Result == result) {
          SetLastError(f.Error, f.Prefix);
          return;
        }
      }
      SetLastError(kUsbErrorIO, fmt::format("read_callback(unknown transfer code: {}): ", result));
      break;
  }
}

int TZT_LibUsbDeviceHID::hid_read(std::string& data, uint32_t maxLen) {
  data.clear();
  // Enough bytes are left from an earlier packet, so no transfer is made. Otherwise one packet is
  // fetched: with 30 bytes kept and maxLen 100, a full packet gives 94.
  if (Received.size() >= maxLen) {
    data = Received.substr(0, maxLen);
    Received.erase(0, maxLen);
    return int(maxLen);
  }
  DataReceived = false;
  TransferFailed = false;
  uint8_t buffer[kPacketSize] = {};
  int transferred = 0;
  // One bounded synchronous interrupt transfer stands for submit and event handling.
  CheckNoShortLockHeld("a USB transfer");
  const int r = Device->InterruptTransfer(kInterruptIn, buffer, int(kPacketSize), transferred, kTransferTimeoutMs);
  TransferDone(r, buffer, transferred);
  if (!DataReceived && !TransferFailed) TransferFailed = true;
  // Bytes already in Received stay there on failure and are delivered by a later call.
  if (TransferFailed) {
    LogError(LogId, fmt::format("hid_read.TransferCanceled: FLastError={}", LastError));
    return LastError < 0 ? LastError : kUsbErrorIO;
  }
  const size_t n = std::min<size_t>(maxLen, Received.size());
  data = Received.substr(0, n);
  Received.erase(0, n);
  return int(n);
}

bool TZT_LibUsbDeviceHID::Read(std::string& data, uint32_t bytesToRead, uint32_t& bytesRead) {
  LogLine(LogId, fmt::format("LibUsbDeviceHID.Read BytesToRead={}", bytesToRead));
  // The leading zero stands in for the report id and is counted. For bytesToRead 129, the loop
  // asks for 128, gets 64, asks for 64 again and ends at 129.
  data.assign(1, '\0');
  bytesRead = 1;
  bool result = true;
  while (true) {
    if (bytesRead >= bytesToRead) {
      LastError = 0;
      break;
    }
    std::string part;
    const int r = hid_read(part, bytesToRead - bytesRead);
    LogLine(LogId, fmt::format("LibUsbDeviceHID.Read hid_read liefert anz={}", r));
    if (r < 0) {
      SetLastError(r, "LibUsbDeviceHID.READ: ");
      // A count of 1 means that no packet came, so the id byte is dropped and the caller gets an
      // empty string. After one full packet, a time-out returns true with 65 bytes.
      if (bytesRead == 1) {
        data.clear();
        bytesRead = 0;
      }
      result = r == kUsbErrorTimeout;
      break;
    }
    if (r == 0) {
      if (bytesRead == 1) {
        data.clear();
        bytesRead = 0;
      }
      break;
    }
    data += part;
    bytesRead += uint32_t(r);
  }
  LogLine(LogId, "LibUsbDeviceHID.Read liefert: " + StringToHex(data));
  return result;
}

bool TZT_LibUsbDeviceHID::Write(const std::string& data, uint32_t& written) {
  written = 0;
  if (data.empty()) {
    SetLastError(kUsbErrorInvalidParam, "libusb_control_transfer: ");
    return false;
  }
  const uint8_t id = uint8_t(data[0]);
  // Id 0 stands for a device without numbered reports, so that byte must not go over the wire.
  // Other ids stay in front of the body.
  std::string body = id == 0 ? data.substr(1) : data;
  CheckNoShortLockHeld("a USB transfer");
  // The value holds the report type, 2 for output, in its high byte and the report id in its low
  // byte.
  const int r = Device->ControlTransfer(0x21, 0x09, uint16_t(0x0200 + id), 0, reinterpret_cast<uint8_t*>(body.data()),
                                        uint16_t(body.size()), kTransferTimeoutMs);
  if (r <= 0) {
    SetLastError(r < 0 ? r : kUsbErrorIO, "libusb_control_transfer: ");
    return false;
  }
  // The stripped id byte is added back, so a 129-byte report with id 0 sends 128 bytes and still
  // reports 129 written.
  written = uint32_t(r) + (id == 0 ? 1 : 0);
  LastError = 0;
  LastErrorText.clear();
  return true;
}

}  // namespace qmx
