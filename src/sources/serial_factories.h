#pragma once
// Makers of the serial port connections for the source layer.
#include "sources/source_devices.h"

namespace qmx {

// Installs the serial port list, its list entries, and the connection a
// source opens to a listed serial port; other listed kinds go to the maker
// that was installed before.
void InstallSerialDevices(TSourceDeviceFactories& factories);

}  // namespace qmx
