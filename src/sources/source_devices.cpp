/*
 * Keeps one process-wide set of device makers behind a mutex, filled with the built-in makers on
 * first use. Readers get a copy of the set, so makers and naming hooks run after the lock is
 * released. The two text functions prefer an installed hook and otherwise use the device's own
 * data.
 */
#include "sources/source_devices.h"

#include <fmt/format.h>

#include <mutex>

#include "sources/receiver_devices.h"
#include "sources/serial_factories.h"
#include "transports/simul_device.h"

namespace qmx {

namespace {

// Also runs inside the first Store() call, so the installers must work on f alone and not call the
// accessors below.
TSourceDeviceFactories BuiltinFactories() {
  TSourceDeviceFactories f;
  f.Simulator = [](const TDeviceArgs& a) -> TDevicePtr {
    return std::make_unique<TZT_SimulDevice>(a.LogId, a.SourceIndex, a.Event, a.ResetEventOnEmpty);
  };
  InstallReceiverDevices(f);
  InstallSerialDevices(f);
  return f;
}

struct TFactoryStore {
  std::mutex Lock;
  TSourceDeviceFactories Factories = BuiltinFactories();
};

TFactoryStore& Store() {
  static TFactoryStore store;
  return store;
}

}  // namespace

TSourceDeviceFactories GetSourceDeviceFactories() {
  std::lock_guard<std::mutex> lock(Store().Lock);
  return Store().Factories;
}

void SetSourceDeviceFactories(TSourceDeviceFactories factories) {
  std::lock_guard<std::mutex> lock(Store().Lock);
  Store().Factories = std::move(factories);
}

// fn runs under a non-recursive lock, so it must not call the other store functions or
// DeviceDisplayName.
void ModifySourceDeviceFactories(const std::function<void(TSourceDeviceFactories&)>& fn) {
  std::lock_guard<std::mutex> lock(Store().Lock);
  fn(Store().Factories);
}

void ResetSourceDeviceFactories() { SetSourceDeviceFactories(BuiltinFactories()); }

std::string DeviceDisplayName(const TZT_BaseDevice& device) {
  const auto f = GetSourceDeviceFactories();
  if (f.DisplayName) return f.DisplayName(device);
  return device.PortName;
}

std::string DeviceDescription(const TZT_BaseDevice& device) {
  const auto f = GetSourceDeviceFactories();
  if (f.Description) return f.Description(device);
  return fmt::format("{} {} {}", device.ClassName(), DeviceTypeName(device.DeviceType), device.PortName);
}

}  // namespace qmx
