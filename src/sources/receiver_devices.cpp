/*
 * Fills the factory table with makers for TCP client, TCP archive and file connections, plus a
 * hook that sets how long a file device waits.
 */
#include "sources/receiver_devices.h"

#include "transports/file_device.h"
#include "transports/tcp_device.h"

namespace qmx {

void InstallReceiverDevices(TSourceDeviceFactories& f) {
  f.TcpClient = [](const TDeviceArgs& a, const std::string& address, uint16_t port) -> TDevicePtr {
    return std::make_unique<TZT_TcpDevice>(a.LogId, a.SourceIndex, a.Event, a.ResetEventOnEmpty, address, port);
  };
  f.TcpArchive = [](const TDeviceArgs& a, const std::string& address, uint16_t port, TDateTime start,
                    TDateTime end) -> TDevicePtr {
    return TZT_TcpDevice::CreateArchive(a.LogId, a.SourceIndex, a.Event, a.ResetEventOnEmpty, start, end, address,
                                        port);
  };
  f.File = [](const TDeviceArgs& a, const std::string& fileName, bool loopForEver) -> TDevicePtr {
    auto device = std::make_unique<TZT_FileDeviceItem>(a.LogId, a.SourceIndex, a.Event, a.ResetEventOnEmpty, fileName);
    device->LoopForEver = loopForEver;
    return device;
  };
  // Devices that are not files are left alone. Zero and negative times become 0, because the
  // conversion to unsigned would turn -1 into a huge wait.
  f.FileWaitInterval = [](TZT_BaseDevice& device, int32_t ms) {
    if (auto* file = dynamic_cast<TZT_FileDeviceItem*>(&device)) file->SetWaitMs(ms > 0 ? uint32_t(ms) : 0);
  };
}

}  // namespace qmx
