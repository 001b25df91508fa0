/*
 * Searches the USB bus for known vendor and product pairs and builds a list of closed devices from
 * what it finds. Search does the work for both kinds, reading the descriptor and strings of each
 * match; the public functions choose the table and merge the error texts. A device that fails is
 * left out and the search goes on, so callers can get a partial list together with an error text.
 */
#include "transports/usb_enum.h"

#include <mutex>

#include "base/logger.h"
#include "base/window_thread.h"
#include "transports/usb_device.h"
#include "transports/usb_port.h"

namespace qmx {

int32_t TZT_LocalDeviceList::IndexOfDevice(const TZT_BaseDevice* device) const {
  for (size_t i = 0; i < Items.size(); ++i)
    if (Items[i] && Items[i]->IsSameDevice(device)) return int32_t(i);
  return -1;
}

std::unique_ptr<TZT_LocalDeviceList> TZT_LocalDeviceList::ExtractInUse() {
  std::unique_ptr<TZT_LocalDeviceList> result;
  // Walking from the back keeps the positions still to be visited valid while items are erased.
  // With A and C in use out of A, B, C, the result is C, A and the list keeps B.
  for (size_t i = Items.size(); i-- > 0;) {
    if (!Items[i] || !Items[i]->IsInUse()) continue;
    if (!result) result = std::make_unique<TZT_LocalDeviceList>(LogId);
    result->Add(std::move(Items[i]));
    Items.erase(Items.begin() + std::ptrdiff_t(i));
  }
  return result;
}

std::vector<std::unique_ptr<TZT_BaseDevice>> TZT_LocalDeviceList::Release() {
  std::vector<std::unique_ptr<TZT_BaseDevice>> out;
  // The swap leaves this list empty but still usable.
  out.swap(Items);
  return out;
}

namespace {

// The version line is written once per run, at the first search.
void LogVersionOnce(int32_t logId, TUsbBus& bus) {
  static std::once_flag once;
  // Concurrent first searches still write one line. If writing it throws, the next search tries
  // again.
  std::call_once(once, [&] { LogLine(logId, "LibUsb version: " + bus.VersionText()); });
}

// Opens the device for one string descriptor and closes it again.
std::string ReadString(TUsbDeviceRef& ref, uint8_t index) {
  // In USB, index 0 means that the device has no such string, so it is not opened at all.
  if (index == 0) return {};
  std::unique_ptr<TUsbHandle> h;
  CheckNoShortLockHeld("a USB open");
  int r = ref.Open(h);
  if (r < 0) throw ELibUsb("LibUsb: libusb_open failed: " + UsbErrorName(r), r);
  std::string text;
  r = h->GetStringAscii(index, text);
  // Search looks for the word "GetString" in this message to recognise an unreadable string, so
  // the wording must stay in step with it.
  if (r < 0) throw ELibUsb("LibUsb: GetString failed: " + UsbErrorName(r), r);
  return text;
}

TZT_LocalDeviceList Search(int32_t logId, const char* who, const TUsbSearchPair* pairs, size_t count,
                           std::string& errorText) {
  TZT_LocalDeviceList list(0);
  errorText.clear();
  std::shared_ptr<TUsbBus> bus = UsbBus();
  LogVersionOnce(logId, *bus);
  for (size_t p = 0; p < count; ++p) {
    for (const auto& ref : bus->Devices(pairs[p].VID, pairs[p].PID)) {
      // The try encloses a single device, so one failure does not end the search. Errors from
      // fetching the bus or its device list do reach the caller.
      try {
        const TUsbDeviceDesc d = ref->Descriptor();
        TUsbDeviceInfo info;
        info.DeviceType = pairs[p].Type;
        info.Path = d.Path;
        info.VID = d.VID;
        info.PID = d.PID;
        info.SerialNumber = ReadString(*ref, d.iSerialNumber);
        info.Product = ReadString(*ref, d.iProduct);
        info.Manufacturer = ReadString(*ref, d.iManufacturer);
        list.Add(std::make_unique<TZT_UsbDevice>(logId, -1, nullptr, false, info));
      } catch (const std::exception& e) {
        const std::string message = e.what();
        // An unreadable string is logged and the device skipped without an entry in errorText.
        // Other failures, such as a refused open, are joined there with "; ".
        if (dynamic_cast<const ELibUsb*>(&e) != nullptr && message.find("GetString") != std::string::npos) {
          LogError(logId, std::string(who) + " ignore ELibUsb: " + message);
          continue;
        }
        const std::string text = std::string(who) + " Exception(" + ExceptionClassName(e) + ") " + message;
        LogError(logId, text);
        if (!errorText.empty()) errorText += "; ";
        errorText += text;
      }
    }
  }
  return list;
}

}  // namespace

TZT_LocalDeviceList ZT_EnumCDCDevices_Linux(int32_t logId, std::string& errorText) {
  return Search(logId, "ZT_EnumCDCDevices_Linux", kCdcSearch, std::size(kCdcSearch), errorText);
}

TZT_LocalDeviceList ZT_EnumHIDDevices_Linux(int32_t logId, std::string& errorText) {
  return Search(logId, "ZT_EnumHIDDevices_Linux", kHidSearch, std::size(kHidSearch), errorText);
}

TZT_LocalDeviceList EnumerateCDCDevices(int32_t logId, std::string& errorText) {
  errorText.clear();
  return ZT_EnumCDCDevices_Linux(logId, errorText);
}

TZT_LocalDeviceList EnumerateHIDDevices(int32_t logId, std::string& errorText) {
  errorText.clear();
  return ZT_EnumHIDDevices_Linux(logId, errorText);
}

TZT_LocalDeviceList EnumerateUsbDevices(int32_t logId, std::string& errorText) {
  std::string hidText;
  TZT_LocalDeviceList list = EnumerateHIDDevices(logId, hidText);
  if (!hidText.empty()) hidText = "HID: " + hidText;
  std::string cdcText;
  TZT_LocalDeviceList cdc = EnumerateCDCDevices(logId, cdcText);
  // An error from CDC alone is passed on without a prefix; "CDC: " appears only after an HID
  // error.
  if (hidText.empty())
    errorText = cdcText;
  else if (!cdcText.empty())
    errorText = hidText + "; CDC: " + cdcText;
  else
    errorText = hidText;
  // Release hands over ownership, so the devices outlive the temporary CDC list.
  for (auto& d : cdc.Release()) list.Add(std::move(d));
  return list;
}

}  // namespace qmx
