#pragma once
// The device connections a source can open, by connection kind, and the
// enumerators of local serial ports and USB counters. Each transport installs
// its maker here; a kind without a maker cannot be opened and says so.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/datetime.h"
#include "protocol/base_device.h"

namespace qmx {

class TZT_Event;

// Constructor arguments every device connection takes.
struct TDeviceArgs {
  int32_t LogId = -1;
  int32_t SourceIndex = -1;
  TZT_Event* Event = nullptr;
  bool ResetEventOnEmpty = false;
};

using TDevicePtr = std::unique_ptr<TZT_BaseDevice>;

struct TSourceDeviceFactories {
  // "DemoData".
  std::function<TDevicePtr(const TDeviceArgs&)> Simulator;
  // "TCP:" address ":" port.
  std::function<TDevicePtr(const TDeviceArgs&, const std::string& address, uint16_t port)> TcpClient;
  // "ARCHIVE:" address ":" port start[;end]; end 0 means none.
  std::function<TDevicePtr(const TDeviceArgs&, const std::string& address, uint16_t port, TDateTime start,
                           TDateTime end)>
      TcpArchive;
  // Network counter at address (hostName set in host mode); serverPort 0
  // lets the system choose the port of the call-back data server.
  std::function<TDevicePtr(const TDeviceArgs&, const std::string& address, const std::string& hostName,
                           uint16_t serverPort, bool lowLevelLog)>
      Network;
  // Recorded data file.
  std::function<TDevicePtr(const TDeviceArgs&, const std::string& fileName, bool loopForEver)> File;
  // A connection of the source's own for a listed serial port or USB counter.
  std::function<TDevicePtr(const TDeviceArgs&, const TZT_BaseDevice& listed, const std::string& baud)> Local;

  // --- enumeration of local devices ---
  std::function<std::vector<std::string>(std::string& errorText)> SerialPorts;
  // The list entry of one serial port (logger 0, owner -1, no event, 115200 baud).
  std::function<TDevicePtr(const std::string& port)> SerialListEntry;
  std::function<std::vector<TDevicePtr>(std::string& errorText)> UsbDevices;

  // --- operations of concrete device classes ---
  // Name shown in the device list (USB counters); default: the port name.
  std::function<std::string(const TZT_BaseDevice&)> DisplayName;
  // Description in log lines; default: class, type and port name.
  std::function<std::string(const TZT_BaseDevice&)> Description;
  // A USB connection knows the serial number of its counter; default: true.
  std::function<bool(const TZT_BaseDevice&)> HasSerialNumber;
  // A closed USB or network connection waits for its recovery (it is still
  // read, which drives the recovery), or a network counter's end of the data
  // connection is still to be reported; default: false.
  std::function<bool(TZT_BaseDevice&)> RecoverNeeded;
  // A USB CDC connection's reconnection time-out; default: nothing.
  std::function<void(TZT_BaseDevice&, uint32_t ms)> SetReconnectTimeoutMs;
  // A file replay waits one gate interval; default: nothing.
  std::function<void(TZT_BaseDevice&, int32_t ms)> FileWaitInterval;
};

// The installed makers (the simulator's is built in when available).
TSourceDeviceFactories GetSourceDeviceFactories();
void SetSourceDeviceFactories(TSourceDeviceFactories factories);
// Changes some makers: fn receives the installed set to modify.
void ModifySourceDeviceFactories(const std::function<void(TSourceDeviceFactories&)>& fn);
// Back to the built-in set.
void ResetSourceDeviceFactories();

std::string DeviceDisplayName(const TZT_BaseDevice& device);
std::string DeviceDescription(const TZT_BaseDevice& device);

}  // namespace qmx
