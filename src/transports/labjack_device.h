#pragma once
// The LabJack LJM library, bound at run time with dlopen, and TLabJack_Device,
// which reads the analog inputs AIN0..AIN7 of a LabJack T4 as voltages.
// Without the library (or with one of its functions missing) LabJack devices
// cannot open; everything else runs.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "transports/sensor_device.h"

namespace qmx {

inline constexpr const char* kLJMLibraryName = "libLabJackM.so";
inline constexpr const char* kLJMNotLoadedText = "Library libLabJackM.so not loaded";

// Raised by every wrapper while no library is loaded.
class ELJMNotLoaded : public std::runtime_error {
 public:
  ELJMNotLoaded() : std::runtime_error(kLJMNotLoadedText) {}
};

// One device found by TLJMLibrary::ListAll.
struct TLJMFoundDevice {
  int32_t DeviceType = 0;
  int32_t ConnectionType = 0;  // kLJMConnectionUSB, kLJMConnectionEthernet, ...
  int32_t SerialNumber = 0;
  uint32_t Address = 0;  // IPv4, first octet in the high byte
};

inline constexpr int32_t kLJMDeviceT4 = 4;
inline constexpr int32_t kLJMConnectionAny = 0;
inline constexpr int32_t kLJMConnectionUSB = 1;
inline constexpr int32_t kLJMConnectionEthernet = 3;
// The most devices one ListAll answers.
inline constexpr int32_t kLJMListAllSize = 128;

// One loaded copy of the library; counts as loaded only when all seven
// functions were found (otherwise it is released again at once).
class TLJMLibrary {
 public:
  // Loads fileName (a bare name is looked up like any shared library).
  explicit TLJMLibrary(const std::string& fileName = kLJMLibraryName);
  ~TLJMLibrary();
  TLJMLibrary(const TLJMLibrary&) = delete;
  TLJMLibrary& operator=(const TLJMLibrary&) = delete;

  bool Loaded() const { return loaded_; }
  // Why it is not loaded (dlopen's text, or the missing function's name).
  const std::string& LoadError() const { return loadError_; }

  // Each answers the library's error code (0 = success).
  int32_t Open(int32_t deviceType, int32_t connectionType, const std::string& identifier, int32_t& handle);
  int32_t Close(int32_t handle);
  int32_t eReadAddresses(int32_t handle, int32_t numFrames, const int32_t* addresses, const int32_t* types,
                         double* values, int32_t& errorAddress);
  // The library's description of code (up to its terminating zero).
  std::string ErrorToString(int32_t code);
  // The devices of a type over a connection kind (at most kLJMListAllSize).
  int32_t ListAll(int32_t deviceType, int32_t connectionType, std::vector<TLJMFoundDevice>& found);

 private:
  using OpenFn = int (*)(int, int, const char*, int*);
  using CloseFn = int (*)(int);
  using ReadAddressesFn = int (*)(int, int, const int*, const int*, double*, int*);
  using ErrorToStringFn = int (*)(int, char*);
  using ListAllFn = int (*)(int, int, int*, int*, int*, int*, int*);

  void Require() const;

  void* handle_ = nullptr;
  bool loaded_ = false;
  std::string loadError_;
  OpenFn open_ = nullptr;
  CloseFn close_ = nullptr;
  ReadAddressesFn readAddresses_ = nullptr;
  ErrorToStringFn errorToString_ = nullptr;
  ListAllFn listAll_ = nullptr;
};

// The process-wide binding: LoadLJMLibrary at start-up (true when loaded;
// errorText names the reason otherwise), LJMLibrary for the devices (never
// null once loaded or tried; a library that was not found answers
// Loaded() false). A device keeps the copy it was created with.
bool LoadLJMLibrary(const std::string& fileName, std::string& errorText);
std::shared_ptr<TLJMLibrary> LJMLibrary();
// At the end: drops the process-wide binding (the library is released once
// the last device holding it is freed).
void UnloadLJMLibrary();

// Register address and data type (32-bit float) of AIN0..AIN7.
inline constexpr std::array<int32_t, 8> kLabJackAddresses = {0, 2, 4, 6, 8, 10, 12, 14};
inline constexpr int32_t kLJMFloat32 = 3;

class TLabJack_Device : public TQMX_BaseSensorDevice {
 public:
  // library: the binding to use (default: the process-wide one).
  explicit TLabJack_Device(std::shared_ptr<TLJMLibrary> library = LJMLibrary());
  ~TLabJack_Device() override;

  void UpdateTemperatureUnit() override {}
  // Identifier: "DemoSensor" (the library's demo device), an IPv4 address
  // (Ethernet) or another identifier such as a serial number (USB).
  std::string OpenConnection(const std::string& identifier) override;
  // Stops and joins the polling thread, then closes the library handle.
  void CloseConnection() override;
  void GenerateData() override;
  // Read failures: ZT_System_Err once when a run of them begins,
  // ZT_No_Err_Recovered with the first report after it; no values between.
  ZT_Result GetReport(std::vector<double>& values) override;

  int32_t Handle() const { return handle_.load(); }
  std::string Identifier() const;
  std::string RecoveryText() const override;

 private:
  std::shared_ptr<TLJMLibrary> library_;
  std::string identifier_;           // under the base's open/close order
  std::atomic<int32_t> handle_{-1};  // -1 while closed
  std::array<int32_t, 8> addresses_ = kLabJackAddresses;
  std::array<int32_t, 8> types_{};
  // Polling thread: failed reads of the current run.
  uint64_t failedReads_ = 0;
  std::atomic<bool> failing_{false};
  std::atomic<uint64_t> failureRuns_{0};
  std::atomic<uint64_t> recoveries_{0};
  // Report thread: runs and recoveries already handed to the session.
  uint64_t seenFailureRuns_ = 0;
  uint64_t seenRecoveries_ = 0;
  mutable std::mutex idLock_;  // identifier_, recoveryText_
  std::string recoveryText_;
};

}  // namespace qmx
