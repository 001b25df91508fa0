// The libusb adapter, the USB search and a CDC counter end to end through
// the source API, against counters emulated with umockdev (sysfs devices and
// usbdevfs ioctls answered by the test). Runs under umockdev-wrapper.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/event_thread.h"
#include "base/utils.h"
#include "sources/source_api.h"
#include "sources/source_devices.h"
#include "transports/libusb_device.h"
#include "transports/umockdev/umock_counter.h"
#include "transports/usb_device.h"
#include "transports/usb_enum.h"
#include "transports/usb_port.h"

namespace qmx {
namespace {

using namespace std::chrono_literals;
using test::TUmockCounter;
using test::TUmockCounterSetup;

std::string Bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s += char(uint8_t(b));
  return s;
}

// A data block of user 1 with the payload (block length 32 or 64).
std::string Block(const std::string& payload) {
  std::string h;
  // The data part is padded with zeros to 32 or 64 bytes behind a 32-byte header, while the third
  // word keeps the true size: 6 bytes give size 6 and a block of 64 bytes. A payload above 64
  // bytes would be cut.
  const uint32_t len = payload.size() <= 32 ? 32 : 64;
  for (uint32_t w : {0xBFBFBFBFu, len, uint32_t(payload.size()), 0u, 0u, 0x200u, 0x100u, 0u}) AppendBE32(h, w);
  std::string data = payload;
  data.resize(len, '\0');
  return h + data;
}

class UmockdevTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip leaves SetUp before the bus exists, and the test body does not run.
    if (!test::InUmockdev()) GTEST_SKIP() << "needs umockdev-wrapper";
    SetUsbBus(nullptr);
    bus_ = std::make_unique<test::TUmockBus>();
  }
  void TearDown() override {
    // Counters go first, because their destructors detach from the testbed the bus owns.
    counters_.clear();
    bus_.reset();
  }
  TUmockCounter& Add(const TUmockCounterSetup& setup) {
    // Numbering from 1 gives each counter its own sysfs path and node. The returned reference
    // survives later calls, since the vector holds pointers.
    counters_.push_back(std::make_unique<TUmockCounter>(*bus_, int(counters_.size()) + 1, setup));
    return *counters_.back();
  }

  std::unique_ptr<test::TUmockBus> bus_;
  std::vector<std::unique_ptr<TUmockCounter>> counters_;
};

TEST_F(UmockdevTest, TheSearchReadsTheStringDescriptors) {
  Add({});
  TUmockCounterSetup hid;
  hid.VID = 0xC1CA;
  hid.PID = 0x0003;
  hid.Serial = "77_Hid";
  hid.Product = "HID counter";
  hid.Hid = true;
  Add(hid);
  // A third device with a foreign VID must be missing from the result, hence the count of 2 below.
  // The HID counter comes first in the list although it was added second.
  TUmockCounterSetup other;
  other.VID = 0x1234;
  Add(other);
  std::string error;
  TZT_LocalDeviceList list = EnumerateUsbDevices(0, error);
  EXPECT_EQ(error, "");
  ASSERT_EQ(list.Count(), 2u);
  const auto* h = dynamic_cast<TZT_UsbDevice*>(list.GetItem(0));
  const auto* c = dynamic_cast<TZT_UsbDevice*>(list.GetItem(1));
  ASSERT_TRUE(h && c);
  EXPECT_EQ(h->DeviceType, ZT_HID);
  EXPECT_EQ(h->Serialnumber, "77_Hid");
  EXPECT_EQ(h->Product, "HID counter");
  EXPECT_EQ(h->GetDeviceName(), "Hid");
  EXPECT_EQ(c->DeviceType, ZT_CDC);
  EXPECT_EQ(c->Serialnumber, "1A2B_Bench");
  EXPECT_EQ(c->Manufacturer, "Maker");
  EXPECT_FALSE(c->PortName.empty());
  EXPECT_NE(c->PortName, h->PortName);
}

TEST_F(UmockdevTest, OpeningNeedsExactlyOneCounterWithTheSerialNumber) {
  Add({});
  try {
    TZT_LibUsbDeviceCDC d(0, 0x16D0, 0x0610, "other");
    FAIL() << "opened a missing counter";
  } catch (const ELibUsb& e) {
    EXPECT_STREQ(e.what(), "LibUsb: ZT_USB device not found.");
  }
  // Same default serial number as the first counter, so the number no longer picks out one device.
  Add({});
  try {
    TZT_LibUsbDeviceCDC d(0, 0x16D0, 0x0610, "1A2B_Bench");
    FAIL() << "opened one of two counters";
  } catch (const ELibUsb& e) {
    EXPECT_STREQ(e.what(), "LibUsb: More than one ZT_USB device found.");
  }
}

TEST_F(UmockdevTest, CdcClaimReadWriteTimeOutAndUnplug) {
  TUmockCounter& counter = Add({});
  TZT_LibUsbDeviceCDC d(0, 0x16D0, 0x0610, "1A2B_Bench");
  EXPECT_EQ(counter.Claims(), 1);
  d.Reset();
  EXPECT_EQ(counter.Resets(), 1);
  d.ReadTimeoutConstant = 50;
  uint8_t buffer[64] = {};
  // The odd start value shows that Read itself sets the count to 0. A time-out is a successful
  // read without data, told apart by LastError.
  uint32_t count = 99;
  EXPECT_TRUE(d.Read(buffer, 64, count));
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(d.LastError, kUsbErrorTimeout);
  counter.PushIn("hello");
  EXPECT_TRUE(d.Read(buffer, 64, count));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), count), "hello");
  const std::string cmd = Bytes({1, 0xBE});
  EXPECT_TRUE(d.Write(reinterpret_cast<const uint8_t*>(cmd.data()), 2, count));
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(counter.BulkOut(), std::vector<std::string>{cmd});
  counter.Unplug();
  EXPECT_FALSE(d.Read(buffer, 64, count));
  // libusb's code for a missing device is -4.
  EXPECT_EQ(d.LastErrorPositive(), 4);
}

TEST_F(UmockdevTest, HidReadsIdPlusTwoPacketsAndWritesSetReport) {
  TUmockCounterSetup setup;
  setup.VID = 0xC1CA;
  setup.PID = 0x0003;
  setup.Serial = "H1";
  setup.Hid = true;
  TUmockCounter& counter = Add(setup);
  TZT_LibUsbDeviceHID d(0, 0xC1CA, 0x0003, "H1");
  std::string report(128, '\0');
  // The length byte is the payload size plus 8, here 11 for "abc".
  report[0] = 8 + 3;
  report.replace(1, 3, "abc");
  counter.PushIn(report.substr(0, 64));
  counter.PushIn(report.substr(64));
  std::string data;
  uint32_t n = 0;
  // 129 bytes are the report ID 0 and the 128-byte report, collected from two packets of 64.
  EXPECT_TRUE(d.Read(data, 129, n));
  EXPECT_EQ(n, 129u);
  EXPECT_EQ(data, std::string(1, '\0') + report);
  std::string out(129, '\0');
  out[1] = 2;
  out[2] = char(0x85);
  out[3] = 0x60;
  uint32_t written = 0;
  EXPECT_TRUE(d.Write(out, written));
  EXPECT_EQ(written, 129u);
  const auto reports = counter.SetReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].first, 0x0200);
  // On the way out the leading ID byte is not part of the data; it stands in the low byte of the
  // request value 0x0200.
  EXPECT_EQ(reports[0].second, out.substr(1));
}

TEST_F(UmockdevTest, ACdcCounterRunsThroughTheSourceApi) {
  TUmockCounter& counter = Add({});
  TZT_Event event;
  Multi_Finalize();
  Multi_SetReceiveEvent(&event, false);
  std::atomic<bool> feeding{true};
  // Feeds a fresh block about every 20 ms until after the close, so the counter does not fall
  // silent during the test. Until the join only EXPECT is used: an ASSERT would return while the
  // thread is joinable, and its destructor would end the program.
  std::thread feeder([&] {
    uint32_t seconds = 10;
    while (feeding) {
      counter.PushBlock(Block(EncodeReportFrame(Bytes({0x70, 0x16}) + LongToBytesBE(seconds++))));
      std::this_thread::sleep_for(20ms);
    }
  });
  const int32_t i = Multi_CreateSource();
  // "Bench" is the part of the serial number 1A2B_Bench after the underscore.
  char buffer[kMultiBufferSize] = "Bench";
  EXPECT_EQ(Multi_OpenConnection(i, buffer, false), rsReport) << buffer;
  std::string stamp;
  const auto end = std::chrono::steady_clock::now() + 10s;
  // Other reports may come first, so the loop reads on until the wanted one or 10 seconds. It
  // waits for the event only when no report was there, and a missed event costs one short wait.
  while (std::chrono::steady_clock::now() < end && !stamp.starts_with("7015;")) {
    char line[kMultiBufferSize] = {};
    int64_t time = -1;
    Multi_GetReportEx(i, line, time);
    stamp = line;
    if (stamp.empty()) event.WaitFor(20);
  }
  EXPECT_TRUE(stamp.starts_with("7015;")) << stamp;
  Multi_CloseConnection(i);
  feeding = false;
  feeder.join();
  const auto out = counter.BulkOut();
  ASSERT_FALSE(out.empty());
  // Each write starts with its command length: one byte for the start BE, two for the stop 85 60.
  // The start must be the very first write; the stop may stand anywhere.
  EXPECT_EQ(out.front(), Bytes({1, 0xBE}));
  EXPECT_NE(std::find(out.begin(), out.end(), Bytes({2, 0x85, 0x60})), out.end());
  EXPECT_TRUE(usbthreads::Empty());
  Multi_Finalize();
  Multi_SetReceiveEvent(nullptr, false);
  ResetSourceDeviceFactories();
}

}  // namespace
}  // namespace qmx
