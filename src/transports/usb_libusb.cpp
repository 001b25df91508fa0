// The USB bus through libusb-1.0: synchronous transfers only, so no two
// threads ever race on libusb's event handling. The context is shared by
// every listed and opened device and exited when the last of them is gone.
#include <libusb.h>

#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "base/string_restrict_warning.h"
#include "base/window_thread.h"
#include "transports/usb_port.h"

namespace qmx {

namespace {

// The libusb context; created on first use, exited with its last reference.
class TLibUsbContext {
 public:
  // When libusb_init fails, the throw leaves the object unconstructed, so its destructor never
  // runs and libusb_exit is not called on a context that was never set up.
  TLibUsbContext() {
    const int r = libusb_init(&ctx_);
    if (r < 0) throw ELibUsb("LibUsb: libusb_init failed: " + UsbErrorName(r), r);
  }
  ~TLibUsbContext() { libusb_exit(ctx_); }
  TLibUsbContext(const TLibUsbContext&) = delete;
  TLibUsbContext& operator=(const TLibUsbContext&) = delete;
  libusb_context* Get() const { return ctx_; }

 private:
  libusb_context* ctx_ = nullptr;
};

// Lock order: this lock alone; libusb is called outside it except for libusb_init.
// Never freed, as the context's link: a thread still listing while the
// process ends may take them.
std::mutex& ContextLock() {
  static auto* lock = new std::mutex;
  return *lock;
}

// Only a weak_ptr is stored, so the context ends with the last device or handle that holds it, and
// a later call builds a new one. The lock keeps two first callers from creating one each. If
// construction throws, the stored pointer is unchanged and the next call tries again.
std::shared_ptr<TLibUsbContext> SharedContext() {
  static auto* current = new std::weak_ptr<TLibUsbContext>;
  std::lock_guard<std::mutex> lock(ContextLock());
  std::shared_ptr<TLibUsbContext> ctx = current->lock();
  if (!ctx) {
    ctx = std::make_shared<TLibUsbContext>();
    *current = ctx;
  }
  return ctx;
}

class TLibUsbHandle final : public TUsbHandle {
 public:
  // Takes ownership of h. The destructor body closes h_ before the members are released, so the
  // context is still alive for libusb_close even when this handle holds its last reference.
  TLibUsbHandle(std::shared_ptr<TLibUsbContext> ctx, libusb_device_handle* h) : ctx_(std::move(ctx)), h_(h) {}
  ~TLibUsbHandle() override { libusb_close(h_); }

  int GetConfiguration(int& config) override { return libusb_get_configuration(h_, &config); }
  int SetConfiguration(int config) override { return libusb_set_configuration(h_, config); }
  int ClaimInterface(int number) override { return libusb_claim_interface(h_, number); }
  int ReleaseInterface(int number) override { return libusb_release_interface(h_, number); }
  int KernelDriverActive(int number) override { return libusb_kernel_driver_active(h_, number); }
  int DetachKernelDriver(int number) override { return libusb_detach_kernel_driver(h_, number); }
  int Reset() override { return libusb_reset_device(h_); }
  int BulkTransfer(uint8_t ep, uint8_t* data, int length, int& transferred, uint32_t timeoutMs) override {
    // Cleared first so that a transfer failing before any data moved reports 0 and not the
    // caller's old value.
    transferred = 0;
    return libusb_bulk_transfer(h_, ep, data, length, &transferred, Bounded(timeoutMs));
  }
  int InterruptTransfer(uint8_t ep, uint8_t* data, int length, int& transferred, uint32_t timeoutMs) override {
    transferred = 0;
    return libusb_interrupt_transfer(h_, ep, data, length, &transferred, Bounded(timeoutMs));
  }
  int ControlTransfer(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, uint8_t* data,
                      uint16_t length, uint32_t timeoutMs) override {
    return libusb_control_transfer(h_, requestType, request, value, index, data, length, Bounded(timeoutMs));
  }
  int GetStringAscii(uint8_t index, std::string& text) override {
    unsigned char buffer[256] = {};
    // One byte of the buffer is held back, so r is at most 255. It counts the characters without a
    // terminator, which is why the text is built from the length. On an error the text stays empty
    // and r carries the code.
    const int r = libusb_get_string_descriptor_ascii(h_, index, buffer, sizeof buffer - 1);
    text.clear();
    if (r > 0) text.assign(reinterpret_cast<const char*>(buffer), size_t(r));
    return r;
  }

 private:
  // libusb takes 0 as "no time-out": every transfer here is bounded.
  static unsigned Bounded(uint32_t ms) { return ms == 0 ? 1u : unsigned(ms); }

  std::shared_ptr<TLibUsbContext> ctx_;
  libusb_device_handle* h_;
};

class TLibUsbDeviceRef final : public TUsbDeviceRef {
 public:
  // Takes its own reference on the device, so dev stays valid after the caller frees the device
  // list. The descriptor is copied here, and Descriptor() then needs no bus access.
  TLibUsbDeviceRef(std::shared_ptr<TLibUsbContext> ctx, libusb_device* dev, const libusb_device_descriptor& d)
      : ctx_(std::move(ctx)), dev_(libusb_ref_device(dev)) {
    desc_.VID = d.idVendor;
    desc_.PID = d.idProduct;
    desc_.iManufacturer = d.iManufacturer;
    desc_.iProduct = d.iProduct;
    desc_.iSerialNumber = d.iSerialNumber;
    uint8_t ports[8] = {};
    // A negative n is an error and 0 means no port numbers; both fall back to the device address.
    // Bus 1 with ports 2 and 3 gives "1-2.3", while bus 1 without ports and with address 5 gives
    // "1:5".
    const int n = libusb_get_port_numbers(dev, ports, 8);
    desc_.Path = std::to_string(libusb_get_bus_number(dev));
    QMX_STRING_RESTRICT_OFF
    for (int i = 0; i < n; ++i) desc_.Path += (i == 0 ? "-" : ".") + std::to_string(ports[i]);
    QMX_STRING_RESTRICT_ON
    if (n <= 0) desc_.Path += fmt::format(":{}", libusb_get_device_address(dev));
  }
  ~TLibUsbDeviceRef() override { libusb_unref_device(dev_); }

  TUsbDeviceDesc Descriptor() const override { return desc_; }
  // On failure handle is left as it was. The new handle shares the context, so it may outlive this
  // reference and the bus listing.
  int Open(std::unique_ptr<TUsbHandle>& handle) override {
    libusb_device_handle* h = nullptr;
    const int r = libusb_open(dev_, &h);
    if (r < 0) return r;
    handle = std::make_unique<TLibUsbHandle>(ctx_, h);
    return 0;
  }

 private:
  std::shared_ptr<TLibUsbContext> ctx_;
  libusb_device* dev_;
  TUsbDeviceDesc desc_;
};

class TLibUsbBus final : public TUsbBus {
 public:
  // Builds a fresh list on each call. If nothing matches, the local ctx may be the last reference,
  // and the context then ends on return.
  TUsbDeviceRefs Devices(uint16_t vid, uint16_t pid) override {
    std::shared_ptr<TLibUsbContext> ctx = SharedContext();
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx->Get(), &list);
    if (n < 0) throw ELibUsb("LibUsb: libusb_get_device_list failed: " + UsbErrorName(int(n)), int(n));
    TUsbDeviceRefs result;
    for (ssize_t i = 0; i < n; ++i) {
      libusb_device_descriptor d{};
      // A device whose descriptor can't be read is skipped, so it doesn't spoil the listing of the
      // others.
      if (libusb_get_device_descriptor(list[i], &d) < 0) continue;
      if (d.idVendor == vid && d.idProduct == pid) result.push_back(std::make_shared<TLibUsbDeviceRef>(ctx, list[i], d));
    }
    // The 1 drops the list's reference on each device; the matching ones live on through the
    // reference taken by TLibUsbDeviceRef.
    libusb_free_device_list(list, 1);
    return result;
  }
  std::string VersionText() override {
    const libusb_version* v = libusb_get_version();
    return fmt::format("{}.{}.{}.{}", v->major, v->minor, v->micro, v->nano);
  }
};

struct TBusStore {
  std::mutex Lock;
  std::shared_ptr<TUsbBus> Bus;
  std::function<void(uint32_t)> SleepHook;
};

TBusStore& Store() {
  static TBusStore store;
  return store;
}

}  // namespace

std::string UsbErrorName(int code) { return libusb_error_name(code); }

std::shared_ptr<TUsbBus> LibUsbBus() {
  static const std::shared_ptr<TUsbBus> bus = std::make_shared<TLibUsbBus>();
  return bus;
}

// The caller gets a shared reference, so a bus in use survives a SetUsbBus that replaces it
// meanwhile.
std::shared_ptr<TUsbBus> UsbBus() {
  std::lock_guard<std::mutex> lock(Store().Lock);
  return Store().Bus ? Store().Bus : LibUsbBus();
}

void SetUsbBus(std::shared_ptr<TUsbBus> bus) {
  std::lock_guard<std::mutex> lock(Store().Lock);
  Store().Bus = std::move(bus);
}

void UsbSleep(uint32_t ms) {
  CheckNoShortLockHeld("a sleep");
  std::function<void(uint32_t)> hook;
  {
    std::lock_guard<std::mutex> lock(Store().Lock);
    // Copied under the lock and called after it is released: a hook may then call SetUsbSleepHook
    // itself, and a long pause doesn't block UsbBus(), which takes the same lock.
    hook = Store().SleepHook;
  }
  if (hook)
    hook(ms);
  else
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void SetUsbSleepHook(std::function<void(uint32_t)> hook) {
  std::lock_guard<std::mutex> lock(Store().Lock);
  Store().SleepHook = std::move(hook);
}

}  // namespace qmx
