#pragma once
// Makers of the connections that take no counter: another instance's data
// server (live and archive) and recorded files.
#include "sources/source_devices.h"

namespace qmx {

void InstallReceiverDevices(TSourceDeviceFactories& factories);

}  // namespace qmx
