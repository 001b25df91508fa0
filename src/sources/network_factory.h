#pragma once
// The maker of network counter connections for the source layer.
#include "sources/source_devices.h"

namespace qmx {

void InstallNetworkDevices(TSourceDeviceFactories& factories);

}  // namespace qmx
