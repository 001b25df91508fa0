// The library device classes and the USB search against the fake bus.
#include "transports/usb_enum.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/circular_buffer.h"
#include "transports/fake_usb.h"
#include "transports/libusb_device.h"
#include "transports/usb_device.h"

namespace qmx {
namespace {

using test::Bytes;

// GoogleTest builds a new fixture for each test, so scope_ exists before the body runs and
// outlives the devices that a body holds as locals.
class UsbEnumTest : public ::testing::Test {
 protected:
  test::TFakeUsbScope scope_;
};

TEST_F(UsbEnumTest, OpeningBySerialNumberNeedsExactlyOneMatch) {
  auto a = scope_.Bus->Add(0x16D0, 0x0610, "AA", "1-1");
  scope_.Bus->Add(0x16D0, 0x0610, "BB", "1-2");
  // The temporary is destroyed at the end of this statement, so the two checks below see the
  // counter after its release: one claim was made and no handle is left.
  EXPECT_NO_THROW(TZT_LibUsbDeviceCDC(0, 0x16D0, 0x0610, "AA"));
  EXPECT_EQ(a->Claims(), 1);
  EXPECT_EQ(a->OpenHandles(), 0);  // released and closed with the object
  try {
    TZT_LibUsbDeviceCDC d(0, 0x16D0, 0x0610, "CC");
    FAIL() << "opened a missing counter";
  } catch (const ELibUsb& e) {
    EXPECT_STREQ(e.what(), "LibUsb: ZT_USB device not found.");
  }
  // A second "AA" on another path makes the serial number ambiguous. The open that worked above
  // must now fail rather than pick one of the two.
  scope_.Bus->Add(0x16D0, 0x0610, "AA", "1-3");
  try {
    TZT_LibUsbDeviceCDC d(0, 0x16D0, 0x0610, "AA");
    FAIL() << "opened one of two counters";
  } catch (const ELibUsb& e) {
    EXPECT_STREQ(e.what(), "LibUsb: More than one ZT_USB device found.");
  }
}

TEST_F(UsbEnumTest, CdcTransfers) {
  auto c = scope_.Bus->Add(0x16D0, 0x0610, "AA", "1-1");
  TZT_LibUsbDeviceCDC d(0, 0x16D0, 0x0610, "AA");
  uint8_t buffer[64] = {};
  // Starts at 99 so that the check for 0 proves that an empty read writes the count and does not
  // just leave it alone.
  uint32_t count = 99;
  EXPECT_TRUE(d.Read(buffer, 64, count));
  EXPECT_EQ(count, 0u);
  // An empty read returns true and leaves its trace only in LastError; the text stays empty. A
  // caller tells it from data by the count.
  EXPECT_EQ(d.LastError, kUsbErrorTimeout);
  EXPECT_EQ(d.LastErrorText, "");
  c->PushBulkIn("hello");
  EXPECT_TRUE(d.Read(buffer, 64, count));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), count), "hello");
  const std::string cmd = Bytes({2, 0x85, 0x60});
  EXPECT_TRUE(d.Write(reinterpret_cast<const uint8_t*>(cmd.data()), 3, count));
  EXPECT_EQ(count, 3u);
  // With a limit of 0 the counter takes no byte. Write still returns true, so a caller has to
  // compare the count with the length it asked for. Unlike the empty read, this time-out does set
  // the error text.
  c->SetWriteLimit(0);
  EXPECT_TRUE(d.Write(reinterpret_cast<const uint8_t*>(cmd.data()), 3, count));  // a time-out is no failure
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(d.LastErrorText, "LIBUSB_ERROR_TIMEOUT");
  c->Unplug();
  EXPECT_FALSE(d.Read(buffer, 64, count));
  // LastErrorPositive gives the libusb code without its sign: LIBUSB_ERROR_NO_DEVICE is -4, so 4
  // is expected.
  EXPECT_EQ(d.LastErrorPositive(), 4);
}

TEST_F(UsbEnumTest, HidReadsAReportAsIdPlusTwoPackets) {
  auto c = scope_.Bus->Add(0xC1CA, 0x0003, "H1", "2-1");
  TZT_LibUsbDeviceHID d(0, 0xC1CA, 0x0003, "H1");
  const std::string report = test::HidReport("payload", 1, 2);
  c->PushHidReport(report);
  std::string data;
  uint32_t n = 0;
  EXPECT_TRUE(d.Read(data, 129, n));
  // 129 is one id byte plus two packets of 64 bytes. The id byte does not come from the counter:
  // the pushed report lacks it, and the data read has a zero in front.
  EXPECT_EQ(n, 129u);
  EXPECT_EQ(data, std::string(1, '\0') + report);
  // Nothing for 1000 ms: success with nothing.
  EXPECT_TRUE(d.Read(data, 129, n));
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(data, "");
  // The first packet arrives, the second times out: 65 bytes.
  c->PushInterruptIn(report.substr(0, 64));
  // Half a report is still a success: the id byte and one packet of 64 make 65. Only the count
  // tells the caller that the second half is absent.
  EXPECT_TRUE(d.Read(data, 129, n));
  EXPECT_EQ(n, 65u);
  // A device gone is a failure.
  c->PushInterruptInResult(kUsbErrorNoDevice);
  EXPECT_FALSE(d.Read(data, 129, n));
  EXPECT_EQ(d.LastErrorPositive(), 4);
}

TEST_F(UsbEnumTest, HidWriteIsASetReportWithoutTheIdByte) {
  auto c = scope_.Bus->Add(0xC1CA, 0x0003, "H1", "2-1");
  TZT_LibUsbDeviceHID d(0, 0xC1CA, 0x0003, "H1");
  std::string out(129, '\0');
  // Makes the first byte after the id differ from the id byte, so sending the wrong 128 bytes
  // would show in the comparison of the data below.
  out[1] = 1;
  uint32_t written = 0;
  EXPECT_TRUE(d.Write(out, written));
  // The count includes the id byte, although the control transfer carries only the 128 bytes after
  // it.
  EXPECT_EQ(written, 129u);
  const auto controls = c->Controls();
  ASSERT_EQ(controls.size(), 1u);
  // These three values form the HID class request SET_REPORT to an interface: request 9, with an
  // output report (2) in the high byte of Value and report id 0 in the low byte.
  EXPECT_EQ(controls[0].RequestType, 0x21);
  EXPECT_EQ(controls[0].Request, 9);
  EXPECT_EQ(controls[0].Value, 0x0200);
  EXPECT_EQ(controls[0].Data, out.substr(1));
}

TEST_F(UsbEnumTest, TheSearchListsEveryCounterWithItsStrings) {
  scope_.Bus->Add(0x16D0, 0x0610, "C1_One", "1-1");
  scope_.Bus->Add(0x16D0, 0x0610, "C2", "1-2");
  scope_.Bus->Add(0x16D0, 0x0611, "H3", "1-3", "QMB Bootloader");
  scope_.Bus->Add(0xC1CA, 0x0003, "H1", "2-1");
  scope_.Bus->Add(0x1234, 0x0610, "other", "3-1");
  std::string error;
  // The list does not follow the order of adding: H1, added fourth, comes first, then H3, C1_One
  // and C2. The device with vendor 0x1234 is left out although its product id 0x0610 matches.
  TZT_LocalDeviceList list = EnumerateUsbDevices(0, error);
  EXPECT_EQ(error, "");
  ASSERT_EQ(list.Count(), 4u);
  const auto* first = dynamic_cast<TZT_UsbDevice*>(list.GetItem(0));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->DeviceType, ZT_HID);
  EXPECT_EQ(first->Serialnumber, "H1");
  EXPECT_EQ(first->Manufacturer, "Maker");
  // The name depends on the strings: a bootloader shows its product in brackets, a serial number
  // with an underscore gives only the part after it ("C1_One" becomes "One"), and a plain one gets
  // "USB: " in front.
  EXPECT_EQ(dynamic_cast<TZT_UsbDevice*>(list.GetItem(1))->GetDeviceName(), "USB: H3 (QMB Bootloader)");
  EXPECT_EQ(dynamic_cast<TZT_UsbDevice*>(list.GetItem(2))->GetDeviceName(), "One");
  EXPECT_EQ(dynamic_cast<TZT_UsbDevice*>(list.GetItem(3))->GetDeviceName(), "USB: C2");
  EXPECT_EQ(list.GetItem(3)->DeviceType, ZT_CDC);
  EXPECT_EQ(list.GetItem(3)->PortName, "1-2");
}

TEST_F(UsbEnumTest, FailuresAreSkippedAndMerged) {
  struct Case {
    const char* name;
    bool hidFails;
    bool cdcFails;
    std::string error;
  };
  const std::string hidText = "ZT_EnumHIDDevices_Linux Exception(qmx::ELibUsb) LibUsb: libusb_open failed: LIBUSB_ERROR_ACCESS";
  const std::string cdcText = "ZT_EnumCDCDevices_Linux Exception(qmx::ELibUsb) LibUsb: libusb_open failed: LIBUSB_ERROR_ACCESS";
  // The CDC text stands bare when it is alone. A HID failure always carries "HID: ", and only when
  // both fail does the CDC text get its own prefix after "; ".
  const std::vector<Case> cases = {
      {"none", false, false, ""},
      {"only CDC", false, true, cdcText},
      {"only HID", true, false, "HID: " + hidText},
      {"both", true, true, "HID: " + hidText + "; CDC: " + cdcText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case nests its own scope, so the counters and open results of the case before do not
    // carry over.
    test::TFakeUsbScope scope;
    scope.Bus->Add(0x16D0, 0x0610, "C1", "1-1")->SetOpenResult(c.cdcFails ? kUsbErrorAccess : 0);
    scope.Bus->Add(0xC1CA, 0x0004, "H1", "2-1")->SetOpenResult(c.hidFails ? kUsbErrorAccess : 0);
    // A counter whose strings cannot be read is left out without a word.
    scope.Bus->Add(0x16D0, 0x0610, "C9", "1-9")->SetStringResult(kUsbErrorPipe);
    std::string error;
    TZT_LocalDeviceList list = EnumerateUsbDevices(0, error);
    EXPECT_EQ(error, c.error);
    // One device is expected for each search that could open its counter: with only CDC failing
    // that is 0 + 1 = 1. C9 never adds to the count.
    EXPECT_EQ(list.Count(), size_t(!c.hidFails) + size_t(!c.cdcFails));
  }
}

TEST_F(UsbEnumTest, ExtractInUseTakesOutOpenDevicesLastFirst) {
  TZT_LocalDeviceList list(0);
  for (const char* path : {"1-1", "1-2", "1-3"}) {
    TUsbDeviceInfo info;
    info.Path = path;
    info.SerialNumber = path;
    list.Add(std::make_unique<TZT_UsbDevice>(0, -1, nullptr, false, info));
  }
  // With nothing in use the result is null, not an empty list, and the list keeps its three
  // devices.
  EXPECT_EQ(list.ExtractInUse(), nullptr);
  EXPECT_EQ(list.Count(), 3u);
  TUsbDeviceInfo other;
  other.Path = "9-9";
  TZT_UsbDevice outsider(0, -1, nullptr, false, other);
  EXPECT_EQ(list.IndexOfDevice(&outsider), -1);
  other.Path = "1-2";
  TZT_UsbDevice twin(0, -1, nullptr, false, other);
  // The lookup compares devices by what they describe, not by address: twin was never added and
  // has no serial number, yet its path "1-2" finds index 1.
  EXPECT_EQ(list.IndexOfDevice(&twin), 1);
  TZT_BaseDevice* first = list.GetItem(0);
  TZT_BaseDevice* third = list.GetItem(2);
  // No port is opened here; unread data in the receive buffer is enough to make a device count as
  // in use.
  first->ReceiveBuffer->WriteAnsiStringAll("x");
  third->ReceiveBuffer->WriteAnsiStringAll("y");
  auto used = list.ExtractInUse();
  ASSERT_NE(used, nullptr);
  ASSERT_EQ(used->Count(), 2u);
  // The pointers taken before the call show that the devices themselves move to the new list, not
  // copies. Index 2 comes out before index 0, and "1-2" stays behind.
  EXPECT_EQ(used->GetItem(0), third);
  EXPECT_EQ(used->GetItem(1), first);
  EXPECT_EQ(list.Count(), 1u);
  EXPECT_EQ(list.GetItem(0)->PortName, "1-2");
}

}  // namespace
}  // namespace qmx
