/*
 * Binds the LJM library at run time and polls a LabJack's analog inputs through it. A process-wide
 * pointer holds the current library; each device keeps its own reference, so replacing or dropping
 * the binding does not pull the code from under it. GenerateData reads the channels in one call
 * and either stores a report or counts a failure, and GetReport turns the counters of failure runs
 * and recoveries into one-time results. Those counters are atomic because the two run on different
 * threads.
 */
#include "transports/labjack_device.h"

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <utility>

#include "base/logger.h"
#include "base/utils.h"

namespace qmx {

// ---- Library binding ------------------------------------------------------------

namespace {

// Every function the library must offer; the first four are called here,
// the others by the connection dialog's enumeration.
constexpr std::array<const char*, 7> kLJMFunctions = {"LJM_ListAll",       "LJM_Open",
                                                      "LJM_Close",         "LJM_eReadAddress",
                                                      "LJM_eReadAddresses", "LJM_ErrorToString",
                                                      "LJM_eReadName"};

std::mutex bindingLock;
std::shared_ptr<TLJMLibrary> binding;  // under bindingLock

}  // namespace

// A library that cannot be loaded raises nothing here: the reason goes to loadError_ and loaded_
// stays false, which makes each wrapper throw ELJMNotLoaded.
TLJMLibrary::TLJMLibrary(const std::string& fileName) {
  if (fileName.empty()) {
    loadError_ = "no library loaded";
    return;
  }
  // RTLD_NOW resolves the library's own symbols at once, so a missing dependency shows up here and
  // not in the middle of a read.
  handle_ = ::dlopen(fileName.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    const char* e = ::dlerror();
    loadError_ = e ? e : ("cannot load " + fileName);
    return;
  }
  // All names are checked before any pointer is taken, so a library is either complete or not
  // loaded at all.
  for (const char* name : kLJMFunctions) {
    if (!::dlsym(handle_, name)) {
      loadError_ = std::string("function ") + name + " missing in " + fileName;
      ::dlclose(handle_);  // not loaded: unloaded again
      handle_ = nullptr;
      return;
    }
  }
  open_ = reinterpret_cast<OpenFn>(::dlsym(handle_, "LJM_Open"));
  close_ = reinterpret_cast<CloseFn>(::dlsym(handle_, "LJM_Close"));
  readAddresses_ = reinterpret_cast<ReadAddressesFn>(::dlsym(handle_, "LJM_eReadAddresses"));
  errorToString_ = reinterpret_cast<ErrorToStringFn>(::dlsym(handle_, "LJM_ErrorToString"));
  listAll_ = reinterpret_cast<ListAllFn>(::dlsym(handle_, "LJM_ListAll"));
  loaded_ = true;
}

// The function pointers end with the handle, so the last shared_ptr must outlive every call.
TLJMLibrary::~TLJMLibrary() {
  if (handle_) ::dlclose(handle_);
}

void TLJMLibrary::Require() const {
  if (!loaded_) throw ELJMNotLoaded();
}

int32_t TLJMLibrary::Open(int32_t deviceType, int32_t connectionType, const std::string& identifier,
                          int32_t& handle) {
  Require();
  int h = -1;
  const int32_t code = open_(deviceType, connectionType, identifier.c_str(), &h);
  handle = h;
  return code;
}

int32_t TLJMLibrary::Close(int32_t handle) {
  Require();
  return close_(handle);
}

int32_t TLJMLibrary::eReadAddresses(int32_t handle, int32_t numFrames, const int32_t* addresses,
                                    const int32_t* types, double* values, int32_t& errorAddress) {
  Require();
  int ea = -1;
  const int32_t code = readAddresses_(handle, numFrames, addresses, types, values, &ea);
  errorAddress = ea;
  return code;
}

std::string TLJMLibrary::ErrorToString(int32_t code) {
  Require();
  std::array<char, 256> buffer{};
  errorToString_(code, buffer.data());
  // Forces an end in case the text filled all 256 bytes, so strnlen gives at most 255.
  buffer.back() = '\0';
  return std::string(buffer.data(), ::strnlen(buffer.data(), buffer.size()));
}

int32_t TLJMLibrary::ListAll(int32_t deviceType, int32_t connectionType, std::vector<TLJMFoundDevice>& found) {
  Require();
  found.clear();
  std::vector<int> types(kLJMListAllSize), connections(kLJMListAllSize), serials(kLJMListAllSize),
      addresses(kLJMListAllSize);
  int count = 0;
  const int32_t code = listAll_(deviceType, connectionType, &count, types.data(), connections.data(),
                                serials.data(), addresses.data());
  if (code != 0) return code;
  // The count comes from the library, so it is held within the arrays: 200 becomes 128, -1 becomes
  // 0.
  count = std::clamp(count, 0, kLJMListAllSize);
  for (int i = 0; i < count; ++i)
    found.push_back(TLJMFoundDevice{types[size_t(i)], connections[size_t(i)], serials[size_t(i)],
                                    static_cast<uint32_t>(addresses[size_t(i)])});
  return 0;
}

bool LoadLJMLibrary(const std::string& fileName, std::string& errorText) {
  auto library = std::make_shared<TLJMLibrary>(fileName);
  errorText = library->Loaded() ? std::string() : library->LoadError();
  std::shared_ptr<TLJMLibrary> old;  // unloaded after the lock, when this was its last user
  {
    std::lock_guard<std::mutex> g(bindingLock);
    old = std::exchange(binding, library);
  }
  return library->Loaded();
}

std::shared_ptr<TLJMLibrary> LJMLibrary() {
  std::lock_guard<std::mutex> g(bindingLock);
  // An empty name gives an unloaded library, so callers get an object and not null.
  if (!binding) binding = std::make_shared<TLJMLibrary>(std::string());  // nothing loaded yet
  return binding;
}

void UnloadLJMLibrary() {
  std::shared_ptr<TLJMLibrary> old;  // unloaded after the lock
  // Declared after old, so the lock is released first and a dlclose caused by old runs outside it.
  std::lock_guard<std::mutex> g(bindingLock);
  old = std::move(binding);
}

// ---- Device -------------------------------------------------------------------------

TLabJack_Device::TLabJack_Device(std::shared_ptr<TLJMLibrary> library)
    : TQMX_BaseSensorDevice("TLabJack_Device", sdkLabJack), library_(std::move(library)) {
  SetSignalInfo(1, TSensorSignalInfo{"Voltage", "V", 0.0, 2, -1});
  SetChannelKinds({1, 1, 1, 1, 1, 1, 1, 1});
  types_.fill(kLJMFloat32);
}

// The polling has to stop while the members it uses still exist, so this cannot be left to the
// base destructor.
TLabJack_Device::~TLabJack_Device() { CloseConnection(); }

std::string TLabJack_Device::Identifier() const {
  std::lock_guard<std::mutex> g(idLock_);
  return identifier_;
}

std::string TLabJack_Device::RecoveryText() const {
  std::lock_guard<std::mutex> g(idLock_);
  return recoveryText_;
}

std::string TLabJack_Device::OpenConnection(const std::string& identifier) {
  LogLine(LogId(), DebugName() + ".OpenConnection " + identifier);
  if (IsOpen()) return BaseOpenConnection(identifier);  // "Already open"
  std::string text;
  try {
    if (!library_) throw ELJMNotLoaded();
    int32_t deviceType = 4, connectionType = 1;  // T4 over USB
    std::string id = identifier;
    if (identifier == "DemoSensor") {
      deviceType = 0;
      connectionType = 0;
      id = "-2";
    } else if (IsValidIPv4(identifier)) {
      connectionType = 3;  // Ethernet
    }
    int32_t handle = -1;
    const int32_t code = library_->Open(deviceType, connectionType, id, handle);
    if (code != 0) {
      text = "Open LabJack device failed: " + library_->ErrorToString(code);
      SetLastErrorText(text);
      LogError(LogId(), DebugName() + ".OpenConnection " + text);
      handle_ = -1;
      return text;
    }
    handle_ = handle;
    {
      std::lock_guard<std::mutex> g(idLock_);
      identifier_ = identifier;
    }
    failing_ = false;
    // A new connection starts without a failure run; a leftover count would make its first good
    // read look like a recovery.
    failedReads_ = 0;
    SetLastError(ZT_No_Err, {});
    text = BaseOpenConnection(identifier);
    if (!text.empty()) CloseConnection();
    return text;
  } catch (const std::exception& e) {
    text = "Open " + identifier + " failed: " + e.what();
    SetLastErrorText(text);
    LogError(LogId(), DebugName() + ".OpenConnection " + text);
    return text;
  }
}

void TLabJack_Device::CloseConnection() {
  // No poll may use the handle once it is closed: the thread goes first.
  BaseCloseConnection();
  // The exchange hands the handle to one caller only, so a second call, such as the destructor's,
  // does not close it twice.
  const int32_t handle = handle_.exchange(-1);
  if (handle == -1) return;
  LogLine(LogId(), DebugName() + ".CloseConnection");
  try {
    const int32_t code = library_ ? library_->Close(handle) : 0;
    if (code != 0) {
      SetLastErrorText("Close LabJack device failed: " + library_->ErrorToString(code));
      LogError(LogId(), DebugName() + ".CloseConnection " + LastErrorText());
    }
  } catch (const std::exception& e) {
    SetLastErrorText("Close " + Identifier() + " failed: " + e.what());
    LogError(LogId(), DebugName() + ".CloseConnection " + LastErrorText());
  }
}

void TLabJack_Device::GenerateData() {
  // At least 1 and at most 8 channels: a count of 0 reads one, 12 reads eight. The same n sizes
  // the request and the report.
  const int32_t n = std::clamp(ChannelCount(), 1, static_cast<int32_t>(addresses_.size()));  // one snapshot
  std::array<double, 8> values{};
  int32_t errorAddress = -1;
  if (LowLevelLog()) LogLine(LogId(), DebugName() + ".GenerateData read " + std::to_string(n));
  int32_t code = 0;
  std::string error;
  try {
    code = library_->eReadAddresses(handle_.load(), n, addresses_.data(), types_.data(), values.data(), errorAddress);
    if (code != 0) error = library_->ErrorToString(code);
  } catch (const std::exception& e) {
    code = -1;
    error = e.what();
  }
  if (code != 0) {
    const std::string text =
        "Reading from LabJack device failed: " + error + ", error address=" + std::to_string(errorAddress);
    // Only the first failure of a run is logged and counted as a run; later ones just raise the
    // number. After five, the recovery text says 5 failed reads.
    if (failedReads_++ == 0) {
      SetLastError(ZT_System_Err, text);
      LogError(LogId(), DebugName() + ".GetReport " + text);
      failing_ = true;
      // Raised after the error text is set, so a GetReport that sees the new run finds its text.
      ++failureRuns_;
    }
    return;
  }
  WriteReport(std::span<const double>(values.data(), static_cast<size_t>(n)));
  if (failedReads_ > 0) {
    const std::string text =
        "Reading from LabJack device running again after " + std::to_string(failedReads_) + " failed reads";
    {
      std::lock_guard<std::mutex> g(idLock_);
      recoveryText_ = text;
    }
    LogLine(LogId(), DebugName() + ".GenerateData " + text);
    failedReads_ = 0;
    SetLastErrorCode(ZT_No_Err);
    // Counted after the report is stored and before failing_ is cleared: once GetReport gets past
    // the failing_ test, the recovery is already visible.
    ++recoveries_;
    failing_ = false;
  }
}

// The order of the tests matters: a new failure run is told first, even when the device has
// recovered since, and the recovery is left for a later call.
ZT_Result TLabJack_Device::GetReport(std::vector<double>& values) {
  values.clear();
  const uint64_t runs = failureRuns_.load();
  if (runs > seenFailureRuns_) {
    // Takes over the whole count, so two runs that began between two calls give one error, not
    // two.
    seenFailureRuns_ = runs;
    return ZT_System_Err;  // LastErrorText names the failed read
  }
  if (failing_) return ZT_No_Err;
  const uint64_t recoveries = recoveries_.load();
  if (recoveries > seenRecoveries_) {
    seenRecoveries_ = recoveries;
    const ZT_Result r = TQMX_BaseSensorDevice::GetReport(values);
    return r == ZT_No_Err ? ZT_No_Err_Recovered : r;
  }
  return TQMX_BaseSensorDevice::GetReport(values);
}

}  // namespace qmx
