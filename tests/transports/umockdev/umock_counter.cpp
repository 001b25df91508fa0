/*
 * Emulates a USB counter at the level of the kernel's usbdevfs ioctls, so that libusb code runs
 * against it unchanged. The constructor puts a sysfs entry with descriptors into the testbed and
 * routes the ioctls of the device node to HandleIoctl. Control and OUT URBs finish on submission;
 * IN URBs wait in a list until a pushed packet fills them, and a later reap hands them back. The
 * test's thread and umockdev's thread share the queues, the counts and the unplugged flag under
 * one mutex. A counter detaches through its bus, so the bus must outlive it.
 */
#include "transports/umockdev/umock_counter.h"

#include <fmt/format.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace qmx::test {

namespace {

std::string Hex(const std::string& bytes) {
  std::string s;
  for (unsigned char c : bytes) s += fmt::format("{:02x}", c);
  return s;
}

// Keeps the low eight bits of each int, so a descriptor can list 0x82 or a shifted VID without
// casts.
std::string Raw(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s += char(uint8_t(b));
  return s;
}

// Device and configuration descriptors: CDC with interfaces 0 (notification)
// and 1 (bulk $82 / $03); HID with interface 0 (interrupt $81 / $01).
std::string Descriptors(const TUmockCounterSetup& s) {
  // Numbers are little-endian: VID 0x16D0 goes in as D0 16. The 1, 2, 3 near the end are the
  // string indexes that StringDescriptor answers with manufacturer, product and serial number.
  std::string d = Raw({18, 1, 0x00, 0x02, 0, 0, 0, 64, s.VID & 0xFF, s.VID >> 8, s.PID & 0xFF, s.PID >> 8, 0x00,
                       0x01, 1, 2, 3, 1});
  if (s.Hid) {
    // The total length 41 is the sum of the blocks of this branch: 9 + 9 + 9 + 7 + 7. It must
    // change with them.
    d += Raw({9, 2, 41, 0, 1, 1, 0, 0x80, 50});
    d += Raw({9, 4, 0, 0, 2, 3, 0, 0, 0});
    d += Raw({9, 0x21, 0x11, 0x01, 0, 1, 0x22, 34, 0});
    d += Raw({7, 5, 0x81, 3, 64, 0, 1});
    d += Raw({7, 5, 0x01, 3, 64, 0, 1});
  } else {
    // Total length here: 9 + 9 + 7 + 9 + 7 + 7 = 48, with two interfaces.
    d += Raw({9, 2, 48, 0, 2, 1, 0, 0x80, 50});
    d += Raw({9, 4, 0, 0, 1, 2, 2, 1, 0});
    d += Raw({7, 5, 0x84, 3, 8, 0, 16});
    d += Raw({9, 4, 1, 0, 2, 10, 0, 0, 0});
    d += Raw({7, 5, 0x82, 2, 64, 0, 0});
    d += Raw({7, 5, 0x03, 2, 64, 0, 0});
  }
  return d;
}

gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
  return static_cast<TUmockCounter*>(self)->HandleIoctl(client) ? TRUE : FALSE;
}

}  // namespace

// An unset LD_PRELOAD counts as not running under the wrapper.
bool InUmockdev() {
  const char* preload = std::getenv("LD_PRELOAD");
  return preload != nullptr && std::strstr(preload, "umockdev") != nullptr;
}

TUmockBus::TUmockBus() { testbed_ = umockdev_testbed_new(); }

TUmockBus::~TUmockBus() { g_clear_object(&testbed_); }

TUmockCounter::TUmockCounter(TUmockBus& bus, int number, const TUmockCounterSetup& setup) : bus_(bus), setup_(setup) {
  devNode_ = fmt::format("/dev/bus/usb/001/{:03d}", number + 1);
  handler_ = umockdev_ioctl_base_new();
  g_signal_connect_after(handler_, "handle-ioctl", G_CALLBACK(OnIoctl), this);
  // Attached before the device is added, so the node's ioctls have their handler by the time a
  // search can find the device.
  umockdev_testbed_attach_ioctl(bus_.Testbed(), devNode_.c_str(), handler_, nullptr);
  // Number 1 becomes 1-1 in sysfs with device address 2: DEVNAME and DEVNUM take the three-digit
  // form 002, the devnum attribute the plain 2. The escaped \\n stays in the text for umockdev to
  // turn into the line end of an attribute.
  const std::string text = fmt::format(
      "P: /devices/usb1/1-{0}\n"
      "N: bus/usb/001/{1:03d}\n"
      "E: SUBSYSTEM=usb\n"
      "E: DEVNAME={2}\n"
      "E: DEVTYPE=usb_device\n"
      "E: BUSNUM=001\n"
      "E: DEVNUM={1:03d}\n"
      "A: bConfigurationValue=1\\n\n"
      "A: busnum=1\\n\n"
      "A: devnum={3}\\n\n"
      "A: speed=12\\n\n"
      "H: descriptors={4}\n",
      number, number + 1, devNode_, number + 1, Hex(Descriptors(setup_)));
  umockdev_testbed_add_from_string(bus_.Testbed(), text.c_str(), nullptr);
  sysPath_ = fmt::format("/sys/devices/usb1/1-{}", number);
}

TUmockCounter::~TUmockCounter() {
  {
    std::lock_guard<std::mutex> l(lock_);
    // URBs that were never reaped still hold the reference taken on submission.
    for (TUrb& u : urbs_) g_clear_object(&u.Data);
    urbs_.clear();
  }
  umockdev_testbed_detach_ioctl(bus_.Testbed(), devNode_.c_str(), nullptr);
  g_clear_object(&handler_);
}

// The packet goes straight into a waiting IN URB, or stays queued for the next submission. An
// empty string is a zero-length packet.
void TUmockCounter::PushIn(const std::string& packet) {
  std::lock_guard<std::mutex> l(lock_);
  in_.push_back(packet);
  CompleteInLocked();
}

void TUmockCounter::PushBlock(const std::string& block) {
  std::lock_guard<std::mutex> l(lock_);
  // A block of 96 bytes becomes packets of 64 and 32. An empty block queues nothing.
  for (size_t p = 0; p < block.size(); p += 64) in_.push_back(block.substr(p, 64));
  CompleteInLocked();
}

void TUmockCounter::Unplug() {
  {
    std::lock_guard<std::mutex> l(lock_);
    // Set together with the ending of the waiting URBs, so no later submission can slip in and
    // wait forever. URBs already done keep their results, and all stay listed until they are
    // reaped.
    gone_ = true;
    for (TUrb& u : urbs_)
      if (!u.Done) {
        u.Done = true;
        u.Status = -ENODEV;
        u.Actual = 0;
      }
  }
  umockdev_testbed_remove_device(bus_.Testbed(), sysPath_.c_str());
}

std::vector<std::string> TUmockCounter::BulkOut() {
  std::lock_guard<std::mutex> l(lock_);
  return bulkOut_;
}

std::vector<std::pair<uint16_t, std::string>> TUmockCounter::SetReports() {
  std::lock_guard<std::mutex> l(lock_);
  return setReports_;
}

int TUmockCounter::Claims() {
  std::lock_guard<std::mutex> l(lock_);
  return claims_;
}

int TUmockCounter::Resets() {
  std::lock_guard<std::mutex> l(lock_);
  return resets_;
}

// Fills the oldest IN urbs still waiting with the queued packets.
void TUmockCounter::CompleteInLocked() {
  for (TUrb& u : urbs_) {
    if (in_.empty()) return;
    auto* urb = reinterpret_cast<usbdevfs_urb*>(u.Data->data);
    // Bit 7 of the endpoint marks the IN direction. The endpoint number is not compared, so a
    // transfer on any IN endpoint takes the next packet.
    if (u.Done || !(urb->endpoint & 0x80) || urb->type == USBDEVFS_URB_TYPE_CONTROL) continue;
    const std::string packet = in_.front();
    in_.pop_front();
    const size_t n = std::min<size_t>(packet.size(), size_t(urb->buffer_length));
    std::memcpy(urb->buffer, packet.data(), n);
    u.Actual = int(n);
    // One packet ends one URB: 5 bytes in a 64-byte buffer finish with Actual 5 and status 0. A
    // packet larger than the buffer is cut to fit, and the rest is lost.
    u.Status = packet.size() > size_t(urb->buffer_length) ? -EOVERFLOW : 0;
    u.Done = true;
  }
}

// "QMB" gives 8, 3, then Q, M and B each followed by a zero byte, which is UTF-16 only for ASCII
// text. The length byte limits the text to 126 characters. Index 0 answers the language list; an
// index above 2 gets the serial number.
std::string TUmockCounter::StringDescriptor(uint8_t index, uint16_t) const {
  if (index == 0) return Raw({4, 3, 0x09, 0x04});
  const std::string& text = index == 1 ? setup_.Manufacturer : index == 2 ? setup_.Product : setup_.Serial;
  std::string d(1, char(2 + 2 * text.size()));
  d += char(3);
  for (char c : text) {
    d += c;
    d += '\0';
  }
  return d;
}

// True means the request was completed here, with a result or an errno; false leaves it to
// umockdev.
bool TUmockCounter::HandleIoctl(UMockdevIoctlClient* client) {
  const unsigned long request = umockdev_ioctl_client_get_request(client);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  std::unique_lock<std::mutex> l(lock_);
  const auto fail = [&](int err) {
    umockdev_ioctl_client_complete(client, -1, err);
    return true;
  };
  switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
      UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(uint32_t), nullptr);
      *reinterpret_cast<uint32_t*>(d->data) = USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                                               USBDEVFS_CAP_REAP_AFTER_DISCONNECT | USBDEVFS_CAP_ZERO_PACKET;
      umockdev_ioctl_client_complete(client, 0, 0);
      g_object_unref(d);
      return true;
    }
    case USBDEVFS_CLAIMINTERFACE:
      if (gone_) return fail(ENODEV);
      ++claims_;
      umockdev_ioctl_client_complete(client, 0, 0);
      return true;
    case USBDEVFS_RESET:
      if (gone_) return fail(ENODEV);
      ++resets_;
      umockdev_ioctl_client_complete(client, 0, 0);
      return true;
    case USBDEVFS_RELEASEINTERFACE:
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESETEP:
    case USBDEVFS_SETINTERFACE:
    case USBDEVFS_SETCONFIGURATION:
      if (gone_) return fail(ENODEV);
      umockdev_ioctl_client_complete(client, 0, 0);
      return true;
    case USBDEVFS_IOCTL:
    case USBDEVFS_DISCONNECT:
    case USBDEVFS_CONNECT:
      // Kernel driver queries: no driver bound.
      return fail(ENODATA);
    case USBDEVFS_GETDRIVER: return fail(ENODATA);
    case USBDEVFS_SUBMITURB: {
      if (gone_) return fail(ENODEV);
      UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
      auto* urb = reinterpret_cast<usbdevfs_urb*>(data->data);
      TUrb u;
      // This reference lives on in the list until the reap or the destructor drops it.
      u.Data = data;
      // The caller's pointer is used as it comes, so the submitting code must run in the same
      // process.
      auto* buffer = static_cast<uint8_t*>(urb->buffer);
      if (urb->type == USBDEVFS_URB_TYPE_CONTROL) {
        // A control buffer starts with the 8-byte setup packet, its words little-endian; data
        // follow at offset 8.
        const uint8_t type = buffer[0], req = buffer[1];
        const uint16_t value = uint16_t(buffer[2] | (buffer[3] << 8));
        const uint16_t index = uint16_t(buffer[4] | (buffer[5] << 8));
        const uint16_t length = uint16_t(buffer[6] | (buffer[7] << 8));
        u.Done = true;
        if (type == 0x80 && req == 6 && (value >> 8) == 3) {
          // Value 0x0302 asks for string 2. The answer is cut to the requested length, so the copy
          // stays within the caller's buffer.
          const std::string s = StringDescriptor(uint8_t(value & 0xFF), index).substr(0, length);
          std::memcpy(buffer + 8, s.data(), s.size());
          u.Actual = int(s.size());
        } else if (type == 0x21 && req == 9) {
          setReports_.emplace_back(value, std::string(reinterpret_cast<char*>(buffer + 8), length));
          u.Actual = length;
        } else {
          // Submission still succeeds; the stall shows up as the URB's status on the reap.
          u.Status = -EPIPE;
        }
      } else if (!(urb->endpoint & 0x80)) {
        bulkOut_.emplace_back(reinterpret_cast<char*>(buffer), size_t(urb->buffer_length));
        u.Actual = urb->buffer_length;
        u.Done = true;
      }
      urbs_.push_back(u);
      // Packets may have been pushed before this URB came; without this call they would wait for
      // the next push.
      CompleteInLocked();
      umockdev_ioctl_client_complete(client, 0, 0);
      return true;
    }
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY: {
      // Takes the oldest finished URB, so an OUT transfer can overtake an IN transfer still
      // waiting.
      for (auto it = urbs_.begin(); it != urbs_.end(); ++it) {
        if (!it->Done) continue;
        auto* urb = reinterpret_cast<usbdevfs_urb*>(it->Data->data);
        urb->status = it->Status;
        urb->actual_length = it->Actual;
        UMockdevIoctlData* ptr = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr);
        umockdev_ioctl_data_set_ptr(ptr, 0, it->Data);
        g_object_unref(ptr);
        g_object_unref(it->Data);
        urbs_.erase(it);
        umockdev_ioctl_client_complete(client, 0, 0);
        return true;
      }
      // Neither reap request blocks here. After an unplug the finished URBs are handed out first,
      // and only then comes ENODEV.
      return fail(gone_ ? ENODEV : EAGAIN);
    }
    case USBDEVFS_DISCARDURB: {
      // The argument is the URB's own address in the caller, compared with the address it was
      // submitted from. A discarded URB must still be reaped; one already finished gives EINVAL.
      const auto address = reinterpret_cast<gulong>(*reinterpret_cast<void**>(arg->data));
      for (TUrb& u : urbs_) {
        if (u.Data->client_addr != address || u.Done) continue;
        u.Done = true;
        u.Status = -ENOENT;
        u.Actual = 0;
        umockdev_ioctl_client_complete(client, 0, 0);
        return true;
      }
      return fail(EINVAL);
    }
    default: return false;
  }
}

}  // namespace qmx::test
