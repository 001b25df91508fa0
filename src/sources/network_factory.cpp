/*
 * Adds network connections to the source layer's factory table: a maker for them and a test of
 * whether a device still needs recovery.
 */
#include "sources/network_factory.h"

#include "transports/network_device.h"

namespace qmx {

void InstallNetworkDevices(TSourceDeviceFactories& factories) {
  factories.Network = [](const TDeviceArgs& a, const std::string& address, const std::string& hostName,
                         uint16_t serverPort, bool lowLevelLog) -> TDevicePtr {
    return CreateNetworkDevice(a.LogId, a.SourceIndex, a.Event, a.ResetEventOnEmpty, address, hostName, serverPort,
                               lowLevelLog);
  };
  // The earlier test is copied before it is replaced and still answers for other device kinds.
  factories.RecoverNeeded = [prev = factories.RecoverNeeded](TZT_BaseDevice& d) {
    if (auto* net = dynamic_cast<TZT_NetworkDevice*>(&d)) return net->ReopenPending() || net->ClosedByCounter();
    return prev ? prev(d) : false;
  };
}

}  // namespace qmx
