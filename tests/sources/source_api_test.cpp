// The source API: indices, error answers, the report request pool, commands
// and the local device list.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "base/netaddr.h"
#include "sources/scripted_device.h"
#include "sources/source_api.h"
#include "sources/source_devices.h"
#include "test_gate.h"

namespace qmx {
namespace {

// Drives the Multi_ functions through scripted devices and checks the status codes, the texts left
// in the caller's buffer and the lifetime of listed devices. The base fixture restarts the API for
// each test and swaps the device factories, so a test can reach the device behind a source through
// devices_; the derived fixture does the same for port and USB listings. Scripts and hooks go into
// onMake_ before a source is opened, since it acts only while a device is being made. The
// concurrency tests park a thread at a Gate inside a device read or a listing, probe the API from
// the main thread and then open the gate.
struct Buffer {
  // Zero-filled, and the constructor copies at most size - 1 characters, so the text stays
  // terminated however long the argument is. The API calls read their input from this array and
  // write their answer into it.
  char data[kMultiBufferSize] = {};
  explicit Buffer(std::string_view text = {}) { text.copy(data, sizeof(data) - 1); }
  // strnlen keeps the read inside the array even if a call filled it without a terminator.
  std::string Text() const { return std::string(data, strnlen(data, sizeof(data))); }
};

using Gate = test::TGate;

class SourceApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The API state is shared by the whole process. Finalizing first drops what an earlier user
    // left behind, so indices start again with source 0 alone.
    Multi_Finalize();
    Multi_Initialize();
    tcp_ = std::make_unique<TScriptedRoutine>(TZT_ReportRoutine::TCP);
    usb_ = std::make_unique<TScriptedRoutine>(TZT_ReportRoutine::USB);
    ModifySourceDeviceFactories([this](TSourceDeviceFactories& f) {
      // "TCP:" opens a scripted text connection, the simulator a scripted CDC counter.
      f.TcpClient = [this](const TDeviceArgs& a, const std::string&, uint16_t) -> TDevicePtr {
        auto d = std::make_unique<TScriptedDevice>(ZT_TCP_Device, a.LogId, a.SourceIndex);
        if (onMake_) onMake_(*d);
        // Borrowed pointer: the device belongs to the caller from the return on. onMake_ has
        // already run here, so whatever it scripted is there for the first poll.
        devices_.push_back(d.get());
        return d;
      };
      f.Simulator = [this](const TDeviceArgs& a) -> TDevicePtr {
        auto d = std::make_unique<TScriptedDevice>(deviceType_, a.LogId, a.SourceIndex);
        if (onMake_) onMake_(*d);
        devices_.push_back(d.get());
        return d;
      };
    });
  }
  void TearDown() override {
    // The order matters: the API shuts down while the routines still exist, and the factories are
    // reset because their lambdas capture this fixture, which is about to be destroyed.
    Multi_Finalize();
    ResetSourceDeviceFactories();
    tcp_.reset();
    usb_.reset();
  }

  // A new source opened with the open string; its index.
  int32_t OpenSource(const std::string& open = "TCP:127.0.0.1:4000") {
    const int32_t i = Multi_CreateSource();
    Buffer b(open);
    // A failed open replaces the buffer with its reason, so the buffer is printed. EXPECT does not
    // stop the test, and the index is returned even then.
    EXPECT_EQ(Multi_OpenConnection(i, b.data, false), rsReport) << b.Text();
    return i;
  }

  std::unique_ptr<TScriptedRoutine> tcp_, usb_;
  std::function<void(TScriptedDevice&)> onMake_;
  // Not owned, in order of creation; back() is the device made last.
  std::vector<TScriptedDevice*> devices_;
  // Read at each simulator open; TCP devices are ZT_TCP_Device regardless of it.
  TZT_DeviceType deviceType_ = ZT_CDC;
};

TEST_F(SourceApiTest, FirstSourceHasIndexOneAndTheVersionText) {
  EXPECT_EQ(Multi_SourceCount(), 1) << "index 0 is the management source";
  EXPECT_EQ(Multi_CreateSource(), 1);
  EXPECT_EQ(Multi_CreateSource(), 2);
  EXPECT_EQ(Multi_GetDllInfo(), "20.0.0 23-09-06");
}

TEST_F(SourceApiTest, BadIndexAnswers) {
  Multi_CreateSource();
  Multi_CreateSource();  // sources 0, 1, 2
  // With sources 0 to 2 present, 3 is the first index past the end, 7 lies further out and -1
  // probes the lower bound.
  for (int32_t bad : {7, 3, -1}) {
    SCOPED_TRACE(bad);
    const std::string notFound = "Source-ID " + std::to_string(bad) + " not found";
    Buffer b("junk");
    int64_t time = 42;
    EXPECT_EQ(Multi_GetReportEx(bad, b.data, time), rsBadSource);
    EXPECT_EQ(b.Text(), notFound);
    // A bad index leaves the time untouched, whereas an existing source without a device sets it
    // to -1 (see DefaultsWithoutDevice).
    EXPECT_EQ(time, 42);
    Buffer c("\x01");
    EXPECT_EQ(Multi_SendCommand(bad, c.data, 1), rsBadSource);
    EXPECT_EQ(c.Text(), notFound);
    Buffer o("DemoData");
    EXPECT_EQ(Multi_OpenConnectionEx(bad, o.data, false, false), rsBadSource);
    EXPECT_EQ(o.Text(), notFound);
    EXPECT_EQ(Multi_SetOutputPath(bad, "/tmp"), notFound);
    EXPECT_EQ(Multi_SetDebugLog(bad, true, "A"), notFound);
    EXPECT_EQ(Multi_GetDebugLogFileName(bad), notFound);
    EXPECT_EQ(Multi_GetTcpServerError(bad), notFound);
    EXPECT_EQ(Multi_GetTcpServerClients(bad), "");
    EXPECT_EQ(Multi_SetDecimalSeparator(bad, ','), rsBadSource);
    EXPECT_EQ(Multi_SetTimestampReport(bad, true), rsBadSource);
    EXPECT_EQ(Multi_DebugFlags(bad, true, true), rsBadSource);
    EXPECT_EQ(Multi_SetDebugLogMode(bad, 1, 100), rsBadSource);
    uint32_t n = 5, hw = 5;
    EXPECT_EQ(Multi_GetBufferAmount(bad, n, hw), rsErrorText);
    // Functions without a status code answer with a fixed value. Some of these are the same for a
    // source that merely has no device, such as 255 for the user ID and -1 for the firmware, so
    // they do not reveal a bad index by themselves.
    EXPECT_EQ(Multi_GetCFBufferAmount(bad), 0u);
    EXPECT_EQ(Multi_GetDeviceUserID(bad), 255);
    EXPECT_FALSE(Multi_IsFileSource(bad));
    EXPECT_EQ(Multi_GetHardFeature(bad), 0);
    EXPECT_EQ(Multi_GetFirmwareVersion(bad), -1);
    EXPECT_EQ(Multi_GetSerialNumberValue(bad), 0xFFFFFFFFu);
    EXPECT_EQ(Multi_GetDeviceStartState(bad), 0);
    EXPECT_EQ(Multi_GetCalibFactorFloatToInt(bad), 0);
    EXPECT_EQ(Multi_SetCalibrationData(bad, "1"), rsBadSource);
    EXPECT_EQ(Multi_ReadQHRData(bad), rsBadSource);
    EXPECT_EQ(Multi_SetQHRData(bad, "1"), rsBadSource);
    uint16_t port = 0;
    EXPECT_EQ(Multi_StartTcpServer(bad, port), rsBadSource);
    EXPECT_EQ(Multi_StopTcpServer(bad), rsBadSource);
    EXPECT_EQ(Multi_SetOnAppData(bad, nullptr), rsBadSource);
    EXPECT_EQ(Multi_SaveBinaryData(bad, "A"), rsBadSource);
    EXPECT_EQ(Multi_StopSaveBinaryData(bad), rsBadSource);
    EXPECT_EQ(Multi_SaveReportData(bad, "A"), rsBadSource);
    EXPECT_EQ(Multi_StopSaveReportData(bad), rsBadSource);
    // Nothing is returned to check here; the two calls only have to come back without throwing or
    // crashing.
    Multi_CloseConnection(bad);
    Multi_TakeLogData(bad, "x", 0);
  }
}

TEST_F(SourceApiTest, DefaultsWithoutDevice) {
  const int32_t i = Multi_CreateSource();
  // The 5s prove that the call writes both counters: they must come back as 0.
  uint32_t n = 5, hw = 5;
  EXPECT_EQ(Multi_GetBufferAmount(i, n, hw), rsReport);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(hw, 0u);
  EXPECT_EQ(Multi_GetDeviceUserID(i), 255);
  EXPECT_EQ(Multi_GetFirmwareVersion(i), -1);
  // 1000 without a device, but 0 for a bad index, so this value does tell the two apart.
  EXPECT_EQ(Multi_GetCalibFactorFloatToInt(i), 1000);
  // rsBadSource is also the answer for a source that exists but has no device.
  EXPECT_EQ(Multi_SetCalibrationData(i, "1"), rsBadSource) << "no device";
  EXPECT_EQ(Multi_StopSaveReportData(i), rsErrorText);
  EXPECT_EQ(Multi_SetOnAppData(i, nullptr), rsServerDown);
  EXPECT_EQ(Multi_SaveBinaryData(i, "A"), rsClosed);
  EXPECT_EQ(Multi_StopSaveBinaryData(i), rsClosed);
  EXPECT_EQ(Multi_StopTcpServer(i), rsReport);
  EXPECT_EQ(Multi_GetTcpServerError(i), "");
  Buffer b;
  int64_t time = 42;
  // A missing device is no error for a poll: the status is rsReport, with empty text and time -1.
  EXPECT_EQ(Multi_GetReportEx(i, b.data, time), rsReport);
  EXPECT_EQ(b.Text(), "");
  EXPECT_EQ(time, -1);
}

TEST_F(SourceApiTest, ReportFileErrorsReachTheCallerAndReleaseTheLock) {
  const int32_t i = Multi_CreateSource();
  // The bad name part is reported by an exception, not by a status, so the lock has to be released
  // while the stack unwinds.
  EXPECT_THROW(Multi_SaveReportData(i, "../A"), std::invalid_argument);
  // A second thread is needed: had the throwing call kept the lock, a recursive mutex would still
  // let the same thread through, but this one would hang. rsErrorText only says that no report
  // file is open.
  std::thread other([&] { EXPECT_EQ(Multi_StopSaveReportData(i), rsErrorText); });
  other.join();
}

TEST_F(SourceApiTest, CommandLengthAndValidation) {
  const int32_t i = OpenSource("DemoData");
  // 0 and 128 lie just outside the valid range 1..127 on either side; -1 would become a huge
  // length if it were taken as unsigned.
  for (int32_t length : {0, 128, -1}) {
    Buffer b("\x01");
    EXPECT_EQ(Multi_SendCommand(i, b.data, length), rsCommandIgnored);
    EXPECT_EQ(b.Text(), "Invalid command length = " + std::to_string(length) + ", valid: 1..127");
  }
  Buffer ok("\x81");
  EXPECT_EQ(Multi_SendCommand(i, ok.data, 1), rsReport);
  Buffer bad("\x03\x05");
  // The refused bytes come back as hex in the same buffer, so 03 05 is shown as 0305.
  EXPECT_EQ(Multi_SendCommand(i, bad.data, 2), rsCommandIgnored);
  EXPECT_EQ(bad.Text(), "Ignore invalid command: 0305");
  Multi_CloseConnection(i);
  Buffer closed("\x01");
  // Closing keeps the source: the index is still valid, so the answer is rsCommandIgnored and not
  // rsBadSource.
  EXPECT_EQ(Multi_SendCommand(i, closed.data, 1), rsCommandIgnored);
  EXPECT_EQ(closed.Text(), "No connection, Command ignored: 01");
}

TEST_F(SourceApiTest, OpenFailuresReplaceTheOpenString) {
  TNetSystemHooks hooks;
  // Each lookup fails at once, so the HOST case neither depends on the machine's name resolution
  // nor waits for it.
  hooks.Resolve = [](const std::string&) -> std::optional<std::vector<std::string>> { return std::nullopt; };
  SetNetSystemHooks(hooks);
  const int32_t i = Multi_CreateSource();
  // Open string and the buffer text expected after the failure. The address in the second case has
  // three parts instead of four; the third has a full address but no start time.
  const std::pair<std::string, std::string> cases[] = {
      {":5000", "Invalid connection string: :5000"},
      {"TCP:10.0.5:4000", "Invalid TCP-Server address: TCP:10.0.5:4000"},
      {"ARCHIVE:10.0.0.5:4000", "TCP-Archive StartTime missing: ARCHIVE:10.0.0.5:4000"},
      {"HOST:/no.such.host.invalid:5000", "HOST:/no.such.host.invalid:5000"},  // empty text keeps the buffer
  };
  for (const auto& [open, text] : cases) {
    SCOPED_TRACE(open);
    Buffer b(open);
    // One source takes all the attempts, so a failed open must leave it ready for the next.
    EXPECT_EQ(Multi_OpenConnectionEx(i, b.data, false, false), rsErrorText);
    EXPECT_EQ(b.Text(), text);
  }
  // The fixture does not reset these hooks. Left in place, they would make lookups in later tests
  // fail as well.
  SetNetSystemHooks({});
}

TEST_F(SourceApiTest, LongLineIsCutTo1023WithStatus6) {
  // The prefix has 6 characters, and 6 + 1494 = 1500, well past the 1023 that fit into the buffer
  // beside the terminator.
  const std::string line = "7F99: " + std::string(1494, 'x');
  ASSERT_EQ(line.size(), 1500u);
  onMake_ = [&](TScriptedDevice& d) {
    d.Script(line);
    d.Script("7015; 3");
  };
  const int32_t i = OpenSource();
  Buffer b;
  int64_t time = 0;
  EXPECT_EQ(Multi_GetReportEx(i, b.data, time), rsReportCut);
  EXPECT_EQ(b.Text(), line.substr(0, 1023));
  // The 477 characters cut off are dropped: the next poll gives the next line, not the rest of the
  // long one.
  EXPECT_EQ(Multi_GetReportEx(i, b.data, time), rsReport);
  EXPECT_EQ(b.Text(), "7015; 3");
}

TEST_F(SourceApiTest, SecondRequestForTheSameSourceIsRefusedWhileOneRuns) {
  Gate gate;
  onMake_ = [&](TScriptedDevice& d) {
    d.Script("7015; 1");
    // Blocks inside the device read, so the request of the reader thread stays active until the
    // gate opens.
    d.OnRead = [&] { gate.Pass(); };
  };
  const int32_t i = OpenSource();
  std::string first;
  int32_t firstStatus = -1;
  std::thread reader([&] {
    Buffer b;
    int64_t t = 0;
    firstStatus = Multi_GetReportEx(i, b.data, t);
    first = b.Text();
  });
  // Without this wait the main thread could poll first and take the line itself, and nothing would
  // be refused.
  EXPECT_TRUE(gate.AwaitWaiting(1));
  Buffer b("junk");
  int64_t t = 0;
  // A refusal looks like an empty poll: rsReport, with the junk replaced by empty text.
  EXPECT_EQ(Multi_GetReportEx(i, b.data, t), rsReport);
  EXPECT_EQ(b.Text(), "");
  // Other sources are served meanwhile: the read runs outside the lock.
  const int32_t other = Multi_CreateSource();
  EXPECT_EQ(Multi_GetReportEx(other, b.data, t), rsReport);
  gate.Open();
  // The join must come before the checks below: first and firstStatus are plain variables written
  // by the reader thread.
  reader.join();
  EXPECT_EQ(firstStatus, rsReport);
  EXPECT_EQ(first, "7015; 1");
}

TEST_F(SourceApiTest, FullPoolRefusesFurtherRequests) {
  Gate gate;
  onMake_ = [&](TScriptedDevice& d) {
    d.Script("7015; 1");
    d.OnRead = [&] { gate.Pass(); };
  };
  std::vector<int32_t> indices;
  // One source more than the pool has places. A source can have only one request running, so
  // filling the pool takes a separate source for each place.
  for (int n = 0; n < kMaxReportOrders + 1; ++n) indices.push_back(OpenSource());
  std::vector<std::thread> readers;
  // Atomic because the readers increment it in parallel.
  std::atomic<int> served{0};
  for (int n = 0; n < kMaxReportOrders; ++n)
    readers.emplace_back([&, n] {
      Buffer b;
      int64_t t = 0;
      if (Multi_GetReportEx(indices[size_t(n)], b.data, t) == rsReport && b.Text() == "7015; 1") ++served;
    });
  // The pool is full only once each reader sits in its read, so the extra poll has to wait for
  // that.
  EXPECT_TRUE(gate.AwaitWaiting(kMaxReportOrders));
  Buffer b("junk");
  int64_t t = 0;
  EXPECT_EQ(Multi_GetReportEx(indices.back(), b.data, t), rsReport);
  // This source has a line scripted, so the empty text shows that its device was not read.
  EXPECT_EQ(b.Text(), "");
  gate.Open();
  for (auto& r : readers) r.join();
  EXPECT_EQ(served.load(), kMaxReportOrders);
  // The pool empties again.
  EXPECT_EQ(Multi_GetReportEx(indices.back(), b.data, t), rsReport);
  // The line withheld by the refusal is still there: a refused request loses no data.
  EXPECT_EQ(b.Text(), "7015; 1");
}

TEST_F(SourceApiTest, ReportThatThrowsGivesStatus0WithTheExceptionText) {
  const int32_t i = OpenSource("DemoData");
  ModifySourceDeviceFactories([](TSourceDeviceFactories& f) {
    f.RecoverNeeded = [](TZT_BaseDevice&) -> bool { throw std::runtime_error("recover check failed"); };
  });
  // A device that is not open makes the poll ask RecoverNeeded, which is where the exception is
  // raised.
  devices_.back()->IsOpen = false;
  Buffer b;
  int64_t t = 0;
  EXPECT_EQ(Multi_GetReportEx(i, b.data, t), rsErrorText);
  EXPECT_EQ(b.Text(), "recover check failed");
  // The failed request is gone: the next one is served.
  ModifySourceDeviceFactories([](TSourceDeviceFactories& f) { f.RecoverNeeded = nullptr; });
  EXPECT_EQ(Multi_GetReportEx(i, b.data, t), rsReport);
}

TEST_F(SourceApiTest, CalibrationAndQHRNeedTheRightConnectionAndFirmware) {
  const int32_t i = OpenSource("DemoData");  // scripted CDC counter
  // Owned by the source. The test changes its fields between calls, so type and firmware must be
  // looked at on each call and not remembered from the open.
  TScriptedDevice* d = devices_.back();
  // 61 and 62 are the two sides of the limit for a CDC counter.
  d->FirmwareVersion = 61;
  EXPECT_EQ(Multi_SetCalibrationData(i, "1;2"), rsNotSupported);
  d->FirmwareVersion = 62;
  // Only the refusal is ruled out; whether the calibration text itself is accepted is left open.
  EXPECT_NE(Multi_SetCalibrationData(i, "1;2"), rsNotSupported);
  EXPECT_EQ(Multi_ReadQHRData(i), rsNotSupported);
  EXPECT_EQ(Multi_SetQHRData(i, "x"), rsNotSupported);
  d->DeviceType = ZT_Serial;
  // 80 is well above the CDC limit and still refused, so a high firmware version alone is not
  // enough.
  d->FirmwareVersion = 80;
  EXPECT_EQ(Multi_SetCalibrationData(i, "1;2"), rsNotSupported);
  EXPECT_EQ(Multi_SetQHRData(i, "x"), rsNotSupported);
  d->DeviceType = ZT_Simul;
  // The simulated type passes even with version 0, so the limit of 62 does not apply to it.
  d->FirmwareVersion = 0;
  EXPECT_NE(Multi_SetCalibrationData(i, "1;2"), rsNotSupported);
}

// ---- local device list ------------------------------------------------------------------------

class EnumerationTest : public SourceApiTest {
 protected:
  void SetUp() override {
    SourceApiTest::SetUp();
    // Adds to the factories set by the base fixture, so OpenSource still works here. The lambdas
    // read the members when they are called, so a test can change ports, names and errors between
    // two listings.
    ModifySourceDeviceFactories([this](TSourceDeviceFactories& f) {
      f.SerialPorts = [this](std::string& error) {
        // The error text and the ports are independent: a listing can report a failure and still
        // give entries.
        error = serialError_;
        return serialPorts_;
      };
      f.SerialListEntry = [this](const std::string& port) -> TDevicePtr {
        auto d = std::make_unique<TScriptedDevice>(ZT_Serial);
        d->PortName = port;
        made_[port] = d.get();
        alive_[port] = d->Alive;
        return d;
      };
      f.UsbDevices = [this](std::string& error) {
        error = usbError_;
        // Thrown before any device is made, so a failing USB listing contributes none.
        if (usbThrows_) throw std::runtime_error("libusb context failed");
        std::vector<TDevicePtr> list;
        for (const auto& name : usbNames_) {
          auto d = std::make_unique<TScriptedDevice>(ZT_CDC);
          d->PortName = name;
          made_[name] = d.get();
          alive_[name] = d->Alive;
          list.push_back(std::move(d));
        }
        return list;
      };
    });
  }
  std::vector<std::string> serialPorts_{"/dev/ttyUSB0", "/dev/ttyS0"};
  std::vector<std::string> usbNames_{"USB: 1001", "Lab counter"};
  std::string serialError_, usbError_;
  bool usbThrows_ = false;
  // The device made last for each name, not owned. A further listing overwrites the entry and may
  // free the device behind it.
  std::map<std::string, TScriptedDevice*> made_;
  // Watches the Alive member of the device made last for each name; the entry expires when that
  // device is freed, so lifetimes can be checked without touching the device.
  std::map<std::string, std::weak_ptr<int>> alive_;
};

TEST_F(EnumerationTest, ListTextByKinds) {
  std::string list;
  EXPECT_EQ(Multi_EnumerateDevices(list, kEnumSerial | kEnumUsb), 0);
  EXPECT_EQ(list, "/dev/ttyUSB0,/dev/ttyS0,USB: 1001,Lab counter");
  EXPECT_EQ(Multi_EnumerateDevices(list, kEnumSerial), 0);
  EXPECT_EQ(list, "/dev/ttyUSB0,/dev/ttyS0");
  EXPECT_EQ(Multi_EnumerateDevices(list, kEnumUsb), 0);
  EXPECT_EQ(list, "USB: 1001,Lab counter");
  Buffer b("junk");
  EXPECT_EQ(Multi_EnumerateDevicesToBuffer(b.data, 4), 0) << "no CAN adapters are listed";
  EXPECT_EQ(b.Text(), "");
  EXPECT_EQ(Multi_GetEnumerateError(), "");
}

TEST_F(EnumerationTest, FailuresAreFlaggedAndJoined) {
  serialError_ = "Directory does not exist: /dev/serial/by-path/";
  usbThrows_ = true;
  Buffer b;
  // The result is a bit mask of the kinds that failed. An error text (serial) and an exception
  // (USB) count alike, and their texts are joined with a semicolon.
  EXPECT_EQ(Multi_EnumerateDevicesToBuffer(b.data, kEnumSerial | kEnumUsb), kEnumSerial | kEnumUsb);
  EXPECT_EQ(b.Text(), "/dev/ttyUSB0,/dev/ttyS0") << "what was found is still listed";
  EXPECT_EQ(Multi_GetEnumerateError(), "Directory does not exist: /dev/serial/by-path/; libusb context failed");
  serialError_.clear();
  usbThrows_ = false;
  // Only USB is listed this time, yet the old serial text has to go as well.
  EXPECT_EQ(Multi_EnumerateDevicesToBuffer(b.data, kEnumUsb), 0);
  EXPECT_EQ(Multi_GetEnumerateError(), "") << "the buffer variant clears old failures";
}

TEST_F(EnumerationTest, BufferTooSmallCutsTheList) {
  usbNames_.assign(1, std::string(1100, 'u'));
  Buffer b;
  // 1100 characters do not fit into 1023, but a cut list is no failed listing: the result stays 0
  // and only the error text tells.
  EXPECT_EQ(Multi_EnumerateDevicesToBuffer(b.data, kEnumUsb), 0);
  EXPECT_EQ(b.Text().size(), kMultiBufferSize - 1);
  EXPECT_EQ(Multi_GetEnumerateError(), "Buffer too small");
}

TEST_F(EnumerationTest, VirtualPortOfACdcCounterIsNotListedTwice) {
  serialPorts_ = {"/dev/COM3", "/dev/COM4"};
  usbNames_ = {"usb-COM4"};
  std::string list;
  Multi_EnumerateDevices(list, kEnumSerial | kEnumUsb);
  // COM4 turns up in both listings; the USB entry stays and the serial one is left out.
  EXPECT_EQ(list, "/dev/COM3,usb-COM4");
}

TEST_F(EnumerationTest, DevicesInUseAreNeverFreed) {
  std::string list;
  Multi_EnumerateDevices(list, kEnumSerial | kEnumUsb);
  // Pointers and watchers are copied now, because the next listing makes new devices under the
  // same names and overwrites the map entries.
  TScriptedDevice* kept = made_["/dev/ttyUSB0"];
  TScriptedDevice* vanished = made_["/dev/ttyS0"];
  std::string e;
  // An open port is what puts a device in use. USB: 1001 stays closed as the counterexample.
  kept->OpenPort(e);
  vanished->OpenPort(e);
  const std::weak_ptr<int> keptAlive = alive_["/dev/ttyUSB0"];
  const std::weak_ptr<int> vanishedAlive = alive_["/dev/ttyS0"];
  const std::weak_ptr<int> idle = alive_["USB: 1001"];

  // Both serial devices are open, but only ttyUSB0 is found again; ttyS0 vanishes while in use.
  serialPorts_ = {"/dev/ttyUSB0"};
  Multi_EnumerateDevices(list, kEnumSerial | kEnumUsb);
  EXPECT_EQ(list, "/dev/ttyUSB0,USB: 1001,Lab counter");
  // keptAlive watches the device of the first listing, while the map entry now watches the twin
  // made by the second.
  EXPECT_FALSE(keptAlive.expired());
  EXPECT_TRUE(alive_["/dev/ttyUSB0"].expired()) << "the new twin of a device in use gives way";
  EXPECT_FALSE(vanishedAlive.expired()) << "an open device that vanished is kept aside";
  EXPECT_TRUE(idle.expired()) << "devices not in use are replaced";

  // The kept object is the one found by name.
  bool same = false;
  EXPECT_TRUE(Multi_WithLocalDevice("/dev/ttyUSB0", e, [&](const TZT_BaseDevice& d) { same = &d == kept; }));
  EXPECT_TRUE(same);
  // Kept aside means alive but no longer found by name.
  EXPECT_FALSE(Multi_WithLocalDevice("/dev/ttyS0", e, [](const TZT_BaseDevice&) {}));
  EXPECT_EQ(e, "Z+T Device /dev/ttyS0 not found");

  vanished->ClosePort();
  // A listing after the close is what the check relies on, and vanished must not be used after it.
  Multi_EnumerateDevices(list, kEnumSerial);
  EXPECT_TRUE(vanishedAlive.expired()) << "freed once no longer in use";
}

// Listing the ports is device I/O: while it hangs, every source's poll is
// served and the list already made stays readable.
TEST_F(EnumerationTest, AHangingListingHoldsUpNoSourcesPoll) {
  onMake_ = [](TScriptedDevice& d) { d.Script("7015; 1"); };
  const int32_t i = OpenSource();
  Gate gate;
  std::atomic<bool> hang{true};
  ModifySourceDeviceFactories([&](TSourceDeviceFactories& f) {
    // Captured by value below: the wrapper takes the place of f.SerialPorts, so it needs its own
    // copy of the function it passes the call on to.
    auto ports = f.SerialPorts;
    f.SerialPorts = [&, ports](std::string& error) {
      // exchange makes only the first listing wait; later ones go straight through.
      if (hang.exchange(false)) gate.Pass();
      return ports(error);
    };
  });
  std::string listed;
  std::thread lister([&] { Multi_EnumerateDevices(listed, kEnumSerial | kEnumUsb); });
  EXPECT_TRUE(gate.AwaitWaiting(1));
  Buffer b;
  int64_t t = 0;
  // The lister is parked in the port listing. If that ran under the lock a poll needs, this call
  // would never return, as the gate opens only further down.
  EXPECT_EQ(Multi_GetReportEx(i, b.data, t), rsReport);
  EXPECT_EQ(b.Text(), "7015; 1");
  EXPECT_EQ(Multi_GetEnumerateError(), "");
  gate.Open();
  lister.join();
  EXPECT_EQ(listed, "/dev/ttyUSB0,/dev/ttyS0,USB: 1001,Lab counter");
}

// The connection dialog's listing: the names by kind and this listing's
// failures, taken in one step.
TEST_F(EnumerationTest, ListingGivesTheNamesByKindAndItsOwnFailures) {
  TLocalDeviceNames names = Multi_ListLocalDevices();
  EXPECT_EQ(names.Serial, "/dev/ttyUSB0,/dev/ttyS0");
  EXPECT_EQ(names.Usb, "USB: 1001,Lab counter");
  EXPECT_EQ(names.Failed, 0);
  EXPECT_EQ(names.Error, "");
  std::string e;
  EXPECT_TRUE(Multi_WithLocalDevice("/dev/ttyS0", e, [](const TZT_BaseDevice&) {})) << "merged into the API's list";

  usbError_ = "no access";
  serialPorts_ = {"/dev/ttyS1"};
  names = Multi_ListLocalDevices();
  EXPECT_EQ(names.Serial, "/dev/ttyS1");
  // Only the kind with an error text is flagged; the serial names of the same listing stay valid.
  EXPECT_EQ(names.Failed, kEnumUsb);
  EXPECT_EQ(names.Error, "no access");
  // The failure also shows in the text shared by the whole API, not just in this listing's own
  // result.
  EXPECT_EQ(Multi_GetEnumerateError(), "no access");
  usbError_.clear();
  names = Multi_ListLocalDevices();
  EXPECT_EQ(names.Error, "") << "an earlier listing's failure is not reported again";
  EXPECT_EQ(Multi_ListingsRunning(), 0);
}

// A listing still hanging when the API shuts down (the program ends) does
// not hold up the shut-down; when it ends it frees its devices and leaves
// the API alone.
TEST_F(EnumerationTest, AListingThatOutlivesTheApiLeavesItAlone) {
  // Shared, because the factory lambda that uses the gate stays installed until TearDown, after
  // the locals of this test are gone.
  auto gate = std::make_shared<Gate>();
  ModifySourceDeviceFactories([gate](TSourceDeviceFactories& f) {
    auto ports = f.SerialPorts;
    f.SerialPorts = [gate, ports](std::string& error) {
      gate->Pass();
      return ports(error);
    };
  });
  TLocalDeviceNames names;
  std::thread lister([&] { names = Multi_ListLocalDevices(); });
  EXPECT_TRUE(gate->AwaitWaiting(1));
  EXPECT_EQ(Multi_ListingsRunning(), 1);
  // Must return while the lister is still parked. Waiting for it here would be a deadlock, since
  // the gate opens only on the next line.
  Multi_Finalize();
  gate->Open();
  lister.join();
  EXPECT_EQ(Multi_ListingsRunning(), 0);
  // Both kinds are flagged and no names given although the factories succeeded, because the API
  // was shut down in the meantime.
  EXPECT_EQ(names.Failed, kEnumSerial | kEnumUsb);
  EXPECT_EQ(names.Serial, "");
  // Shows that the device was really made. For a missing name, operator[] would create an empty
  // weak_ptr, which also counts as expired.
  ASSERT_EQ(alive_.count("/dev/ttyS0"), 1u);
  EXPECT_TRUE(alive_["/dev/ttyS0"].expired()) << "the listed devices are freed with the listing";
  // The API starts afresh: the next listing is merged again.
  names = Multi_ListLocalDevices();
  EXPECT_EQ(names.Serial, "/dev/ttyUSB0,/dev/ttyS0");
}

TEST_F(EnumerationTest, LookupEnumeratesFirstAndNamesAnEmptyList) {
  std::string e;
  bool found = false;
  // Nothing has been listed yet in this test, so the lookup has to enumerate by itself to find the
  // name.
  EXPECT_TRUE(Multi_WithLocalDevice("Lab counter", e, [&](const TZT_BaseDevice& d) { found = d.DeviceType == ZT_CDC; }));
  EXPECT_TRUE(found);
  serialPorts_.clear();
  usbNames_.clear();
  std::string list;
  Multi_EnumerateDevices(list, kEnumSerial | kEnumUsb);
  EXPECT_FALSE(Multi_WithLocalDevice("Lab counter", e, [](const TZT_BaseDevice&) {}));
  // An empty list gives this general text; with other devices present, the error names the one
  // looked for.
  EXPECT_EQ(e, "No Z+T Devices found");
}

}  // namespace
}  // namespace qmx
