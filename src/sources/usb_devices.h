#pragma once
// Installs the USB counters into the source layer's device makers.
#include "sources/source_devices.h"

namespace qmx {

// USB enumeration, the source's own connection for a listed USB counter and
// the USB-specific operations. Makers already installed for other device
// kinds are kept and called for them.
void InstallUsbDevices(TSourceDeviceFactories& f);

}  // namespace qmx
