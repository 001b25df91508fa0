/*
 * Adds serial ports to the source layer's factory table: the port list, its entries, the opening
 * of a listed port and its description. The opener and the description wrap what was installed
 * before, so this must run after the makers it should pass other devices on to.
 */
#include "sources/serial_factories.h"

#include "base/utils.h"
#include "transports/serial_device.h"
#include "transports/serial_ports.h"

namespace qmx {

namespace {

// The baud part of an open string; empty or unreadable gives 115200.
int32_t BaudOf(const std::string& text) {
  int32_t baud = 0;
  if (!ParseWhole(text, baud) || baud <= 0) return kSerialDefaultBaud;
  return baud;
}

}  // namespace

void InstallSerialDevices(TSourceDeviceFactories& f) {
  f.SerialPorts = [](std::string& errorText) { return GetSerialPortList(errorText); };
  f.SerialListEntry = [](const std::string& port) -> TDevicePtr {
    // An entry made only for the list belongs to no source, hence the index -1 and no event.
    return std::make_unique<TZT_SerialDevice>(0, -1, nullptr, false, port, kSerialDefaultBaud);
  };
  // Copied before f.Local is overwritten; capturing the table entry itself would make the new
  // maker call itself.
  auto local = f.Local;
  f.Local = [local](const TDeviceArgs& a, const TZT_BaseDevice& listed, const std::string& baud) -> TDevicePtr {
    if (listed.DeviceType != ZT_Serial) return local ? local(a, listed, baud) : nullptr;
    return TZT_SerialDevice::CreateFromDevice(a.LogId, a.SourceIndex, a.Event, a.ResetEventOnEmpty, listed,
                                              BaudOf(baud));
  };
  auto description = f.Description;
  f.Description = [description](const TZT_BaseDevice& d) -> std::string {
    if (const auto* s = dynamic_cast<const TZT_SerialDevice*>(&d)) return s->ToString();
    if (description) return description(d);
    // Used when no earlier description exists, so that a device of another kind still gets a text.
    return d.ClassName() + " " + DeviceTypeName(d.DeviceType) + " " + d.PortName;
  };
}

}  // namespace qmx
