/*
 * Puts USB handling in front of the device operations already held in the factories. Apart from
 * the enumeration, which is simply replaced, each new function tests whether the device is a USB
 * one, handles it if so, and otherwise calls the function it displaced or falls back to a default.
 * Makers for other kinds must therefore be installed first, or chain in the same way themselves.
 */
#include "sources/usb_devices.h"

#include "transports/usb_device.h"
#include "transports/usb_enum.h"

namespace qmx {

namespace {

// The pointer form of the cast gives nullptr for another kind of device, where a reference cast
// would throw.
const TZT_UsbDevice* AsUsb(const TZT_BaseDevice& d) { return dynamic_cast<const TZT_UsbDevice*>(&d); }
TZT_UsbDevice* AsUsb(TZT_BaseDevice& d) { return dynamic_cast<TZT_UsbDevice*>(&d); }

}  // namespace

void InstallUsbDevices(TSourceDeviceFactories& f) {
  f.UsbDevices = [](std::string& errorText) {
    std::vector<TDevicePtr> out;
    for (auto& d : EnumerateUsbDevices(0, errorText).Release()) out.push_back(std::move(d));
    return out;
  };
  // The capture copies the old function before the assignment replaces it, so prev never refers to
  // the new one.
  f.Local = [prev = f.Local](const TDeviceArgs& a, const TZT_BaseDevice& listed, const std::string& baud) -> TDevicePtr {
    if (const TZT_UsbDevice* usb = AsUsb(listed))
      return TZT_UsbDevice::CreateFromDevice(a.LogId, a.SourceIndex, a.Event, a.ResetEventOnEmpty, *usb);
    return prev ? prev(a, listed, baud) : nullptr;
  };
  f.DisplayName = [prev = f.DisplayName](const TZT_BaseDevice& d) {
    if (const TZT_UsbDevice* usb = AsUsb(d)) return usb->GetDeviceName();
    return prev ? prev(d) : d.PortName;
  };
  f.Description = [prev = f.Description](const TZT_BaseDevice& d) {
    if (const TZT_UsbDevice* usb = AsUsb(d)) return usb->ClassName() + " " + usb->ToString();
    return prev ? prev(d) : d.ClassName() + " " + DeviceTypeName(d.DeviceType) + " " + d.PortName;
  };
  f.HasSerialNumber = [prev = f.HasSerialNumber](const TZT_BaseDevice& d) {
    if (const TZT_UsbDevice* usb = AsUsb(d)) return usb->HasSerialNumber();
    return prev ? prev(d) : true;
  };
  f.RecoverNeeded = [prev = f.RecoverNeeded](TZT_BaseDevice& d) {
    if (TZT_UsbDevice* usb = AsUsb(d)) return usb->RecoverNeeded.load();
    return prev ? prev(d) : false;
  };
  f.SetReconnectTimeoutMs = [prev = f.SetReconnectTimeoutMs](TZT_BaseDevice& d, uint32_t ms) {
    if (TZT_UsbDevice* usb = AsUsb(d))
      usb->ReconnectTimeoutMs = ms;
    else if (prev)
      prev(d, ms);
  };
}

}  // namespace qmx
