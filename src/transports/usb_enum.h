#pragma once
// The USB counters attached to this machine, as ready-made closed device
// connections (one per physical counter), and the list that holds them.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "protocol/base_device.h"

namespace qmx {

// The counters searched for.
struct TUsbSearchPair {
  uint16_t VID;
  uint16_t PID;
  TZT_DeviceType Type;
};
inline constexpr TUsbSearchPair kCdcSearch[] = {{0x16D0, 0x0610, ZT_CDC}};
inline constexpr TUsbSearchPair kHidSearch[] = {
    {0xC1CA, 0x0003, ZT_HID}, {0xC1CA, 0x0004, ZT_HID}, {0x16D0, 0x0611, ZT_HID}};

// A list of devices that owns them.
class TZT_LocalDeviceList {
 public:
  explicit TZT_LocalDeviceList(int32_t logId = 0) : LogId(logId) {}
  TZT_LocalDeviceList(TZT_LocalDeviceList&&) = default;
  TZT_LocalDeviceList& operator=(TZT_LocalDeviceList&&) = default;

  size_t Count() const { return Items.size(); }
  TZT_BaseDevice* GetItem(size_t index) const { return Items.at(index).get(); }
  void SetItem(size_t index, std::unique_ptr<TZT_BaseDevice> device) { Items.at(index) = std::move(device); }
  void Add(std::unique_ptr<TZT_BaseDevice> device) { Items.push_back(std::move(device)); }
  // First item that IsSameDevice says is device; -1 when none.
  int32_t IndexOfDevice(const TZT_BaseDevice* device) const;
  bool Contains(const TZT_BaseDevice* device) const { return IndexOfDevice(device) >= 0; }
  // Takes the devices in use out (last to first); nullptr when none is.
  std::unique_ptr<TZT_LocalDeviceList> ExtractInUse();
  // Hands all devices over.
  std::vector<std::unique_ptr<TZT_BaseDevice>> Release();

  int32_t LogId;
  std::vector<std::unique_ptr<TZT_BaseDevice>> Items;
};

TZT_LocalDeviceList ZT_EnumCDCDevices_Linux(int32_t logId, std::string& errorText);
TZT_LocalDeviceList ZT_EnumHIDDevices_Linux(int32_t logId, std::string& errorText);
TZT_LocalDeviceList EnumerateCDCDevices(int32_t logId, std::string& errorText);
TZT_LocalDeviceList EnumerateHIDDevices(int32_t logId, std::string& errorText);
// All HID counters, then all CDC counters; error texts merged as
// "HID: " + hid + "; CDC: " + cdc.
TZT_LocalDeviceList EnumerateUsbDevices(int32_t logId, std::string& errorText);

}  // namespace qmx
