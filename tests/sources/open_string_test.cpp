// Open strings: how they split, which connection each one opens, and the
// failures of opening.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base/netaddr.h"
#include "sources/scripted_device.h"
#include "sources/source_api.h"
#include "sources/source_devices.h"
#include "sources/source_item.h"
#include "temp_dir.h"

namespace qmx {
namespace {

// Expected outcome of one split. A user of 255 means that no usable number was given. The three
// flags are not results of the call but members it sets on the item.
struct SplitCase {
  const char* open;
  ZT_Result result;
  int user;
  const char* port;
  const char* baud;
  bool host, loop, wait;
};

TEST(SplitConnectionString, Table) {
  // The cut is made at the last colon, so "a:b:c" gives "a:b" and "c", and "USB: 123456" gives
  // "USB" and " 123456" with its space kept. HOST:/ is recognised in capitals only, whereas
  // USERID, LOOP_FOR_EVER and WAIT_INTERVAL work in either case. A USERID that is 0, 7, empty or
  // too large for an integer is still removed from the string but yields 255. An empty string
  // splits without error; a colon with nothing before it is a format error.
  const SplitCase cases[] = {
      {"/dev/ttyUSB0:115200", ZT_No_Err, 255, "/dev/ttyUSB0", "115200", false, false, false},
      {"USB: 123456 USERID=2", ZT_No_Err, 2, "USB", " 123456", false, false, false},
      {"192.168.1.20:5000", ZT_No_Err, 255, "192.168.1.20", "5000", false, false, false},
      {"HOST:/counter1:5000", ZT_No_Err, 255, "counter1", "5000", true, false, false},
      {"QMB2:/HOST:/counter1:5000", ZT_No_Err, 255, "counter1", "5000", true, false, false},
      {"host:/counter1:5000", ZT_No_Err, 255, "host:/counter1", "5000", false, false, false},
      {"TCP:192.168.1.20:4000", ZT_No_Err, 255, "TCP:192.168.1.20", "4000", false, false, false},
      {"ARCHIVE:192.168.1.20:4000 20230906_120000;20230906_130000", ZT_No_Err, 255, "ARCHIVE:192.168.1.20",
       "4000 20230906_120000;20230906_130000", false, false, false},
      {"DemoData", ZT_No_Err, 255, "DemoData", "", false, false, false},
      {" \t DemoData \r\n", ZT_No_Err, 255, "DemoData", "", false, false, false},
      {"/data/run1.bin LOOP_FOR_EVER", ZT_No_Err, 255, "/data/run1.bin", "", false, true, false},
      {"/data/run1.bin loop_for_ever wait_interval", ZT_No_Err, 255, "/data/run1.bin", "", false, true, true},
      {"USERID=3 /dev/ttyS0:9600", ZT_No_Err, 3, "/dev/ttyS0", "9600", false, false, false},
      {"/dev/ttyS0:9600 userid=4", ZT_No_Err, 4, "/dev/ttyS0", "9600", false, false, false},
      {"/dev/ttyS0:9600 USERID=7", ZT_No_Err, 255, "/dev/ttyS0", "9600", false, false, false},
      {"/dev/ttyS0:9600 USERID=0", ZT_No_Err, 255, "/dev/ttyS0", "9600", false, false, false},
      {"/dev/ttyS0:9600 USERID=", ZT_No_Err, 255, "/dev/ttyS0", "9600", false, false, false},
      {"/dev/ttyS0:9600 USERID=99999999999999", ZT_No_Err, 255, "/dev/ttyS0", "9600", false, false, false},
      {":5000", ZT_Err_BadFormat, 255, "", "", false, false, false},
      {"  :5000", ZT_Err_BadFormat, 255, "", "", false, false, false},
      {"a:b:c", ZT_No_Err, 255, "a:b", "c", false, false, false},
      {"", ZT_No_Err, 255, "", "", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.open);
    // A new item for each row keeps the flags of an earlier row, such as LoopForEver, from showing
    // up in this one.
    TSourceItem item(5, nullptr, false);
    uint8_t user = 0;
    // No row expects "x" or "y", and none expects user 0, so a result that the call forgot to
    // write is noticed, even where the expected text is empty.
    std::string port = "x", baud = "y";
    EXPECT_EQ(item.SplitConnectionString(c.open, user, port, baud), c.result);
    EXPECT_EQ(user, c.user);
    // After a format error port and baud are left unchecked, while the user number and the flags
    // must still have their default values.
    if (c.result == ZT_No_Err) {
      EXPECT_EQ(port, c.port);
      EXPECT_EQ(baud, c.baud);
    }
    EXPECT_EQ(item.HostMode, c.host);
    EXPECT_EQ(item.LoopForEver, c.loop);
    EXPECT_EQ(item.WaitInterval, c.wait);
  }
}

TEST(SplitConnectionString, ColonAtSecondPositionOfAnExistingFileKeepsTheWholeName) {
  const test::TTempDir dir;
  // A relative name whose second character is ":".
  const std::string name = "C:run.txt";
  // The name is relative, so the file is only found from inside the temporary directory. The
  // working directory belongs to the whole process and has to be put back for the tests that
  // follow.
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir.Path());
  { std::ofstream(name) << "x"; }
  TSourceItem item(1, nullptr, false);
  uint8_t user = 0;
  std::string port, baud;
  EXPECT_EQ(item.SplitConnectionString(name, user, port, baud), ZT_No_Err);
  EXPECT_EQ(port, name);
  EXPECT_EQ(baud, "");
  // The same form of name without such a file is cut at the colon as usual, so it is the file's
  // existence that decides.
  EXPECT_EQ(item.SplitConnectionString("D:other", user, port, baud), ZT_No_Err);
  EXPECT_EQ(port, "D");
  // The checks above are EXPECT and not ASSERT, so a failed one still reaches this line. It also
  // leaves the directory before dir goes out of scope.
  std::filesystem::current_path(old);
}

// ---- opening --------------------------------------------------------------------------------

struct Opened {
  // Name of the maker that ran last; it stays empty when opening failed before any device was
  // made, which is how the table tells the two apart.
  std::string Kind;
  std::string Address, Host, File, Baud, Listed;
  uint16_t Port = 0;
  TDateTime Start = 0, End = 0;
  bool Loop = false;
  // Not owned: the maker hands the device to the item, so this is valid only while that item keeps
  // the connection.
  TScriptedDevice* Device = nullptr;
};

class OpenConnectionTest : public ::testing::Test {
 protected:
  // Replaces every way to reach a real device by a maker that returns a scripted one and notes its
  // arguments in opened_. The file is real, because a file source is chosen by a name that exists.
  void SetUp() override {
    Multi_Finalize();
    Multi_Initialize();  // installs the real routines, which the scripted ones replace
    serial_ = std::make_unique<TScriptedRoutine>(TZT_ReportRoutine::Serial);
    usb_ = std::make_unique<TScriptedRoutine>(TZT_ReportRoutine::USB);
    file_ = dir_ + "/run1.bin";
    { std::ofstream(file_) << "data"; }

    TSourceDeviceFactories f;
    // Returns the concrete type, so that a maker can still script the device before it is
    // converted to the general pointer.
    const auto made = [this](std::string kind, TZT_DeviceType type) {
      auto d = std::make_unique<TScriptedDevice>(type);
      opened_.Kind = std::move(kind);
      opened_.Device = d.get();
      return d;
    };
    // The makers are stored and run long after SetUp has returned, so they copy made; a reference
    // to that local would dangle.
    f.Simulator = [=](const TDeviceArgs&) { return made("Simulator", ZT_Simul); };
    f.TcpClient = [=, this](const TDeviceArgs&, const std::string& a, uint16_t p) {
      auto d = made("TcpClient", ZT_TCP_Device);
      opened_.Address = a;
      opened_.Port = p;
      return d;
    };
    f.TcpArchive = [=, this](const TDeviceArgs&, const std::string& a, uint16_t p, TDateTime s, TDateTime e) {
      auto d = made("TcpArchive", ZT_TCP_Archive);
      opened_.Address = a;
      opened_.Port = p;
      opened_.Start = s;
      opened_.End = e;
      return d;
    };
    f.Network = [=, this](const TDeviceArgs&, const std::string& a, const std::string& h, uint16_t p, bool) {
      auto d = made("Network", ZT_Remote);
      opened_.Address = a;
      opened_.Host = h;
      opened_.Port = p;
      return d;
    };
    f.File = [=, this](const TDeviceArgs&, const std::string& name, bool loop) {
      auto d = made("File", ZT_BinFile);
      opened_.File = name;
      opened_.Loop = loop;
      return d;
    };
    // Local connections take two steps: the lists below offer entries, the open string is matched
    // against their PortName, and the entry found is passed in here as listed. Its type decides
    // whether the new device is a serial or a USB one.
    f.Local = [=, this](const TDeviceArgs&, const TZT_BaseDevice& listed, const std::string& baud) {
      auto d = made("Local", listed.DeviceType);
      opened_.Listed = listed.PortName;
      opened_.Baud = baud;
      d->Script(Bytes({0x70, 0x15, 0, 0, 0, 1}));  // the first report passes the user check
      return d;
    };
    // Only these two serial names exist, so /dev/ttyUSB7 in the table is not found.
    f.SerialPorts = [](std::string&) { return std::vector<std::string>{"/dev/ttyUSB0", "/dev/ttyS0"}; };
    f.SerialListEntry = [](const std::string& port) -> TDevicePtr {
      auto d = std::make_unique<TScriptedDevice>(ZT_Serial);
      d->PortName = port;
      return d;
    };
    f.UsbDevices = [](std::string&) {
      std::vector<TDevicePtr> list;
      auto d = std::make_unique<TScriptedDevice>(ZT_CDC);
      d->PortName = "USB: 123456";
      list.push_back(std::move(d));
      return list;
    };
    SetSourceDeviceFactories(f);
    TNetSystemHooks hooks;
    // Covers the three outcomes of a name lookup: one address for counter1, two for "two", and
    // none for other names. Only the single address can be opened; two are refused just like a
    // failed lookup.
    hooks.Resolve = [](const std::string& host) -> std::optional<std::vector<std::string>> {
      if (host == "counter1") return std::vector<std::string>{"10.1.2.3"};
      if (host == "two") return std::vector<std::string>{"10.1.2.3", "10.1.2.4"};
      return std::nullopt;
    };
    SetNetSystemHooks(hooks);
  }
  void TearDown() override {
    SetNetSystemHooks({});
    // The stored makers hold this, and in some tests references to locals of the test body, so
    // they must be gone before the fixture is destroyed.
    ResetSourceDeviceFactories();
    serial_.reset();
    usb_.reset();
    Multi_Finalize();
  }

  // Goes the two steps of a real open: split the string, then open with the parts. Clearing
  // opened_ first makes sure that what a test reads afterwards comes from this open and not from
  // the one before.
  ZT_Result Open(TSourceItem& item, const std::string& open) {
    opened_ = Opened{};
    uint8_t user = 255;
    std::string port, baud;
    const ZT_Result r = item.SplitConnectionString(open, user, port, baud);
    if (r != ZT_No_Err) return r;
    return item.OpenConnection(user, port, baud, true, false);
  }

  test::TTempDir tmp_;
  // Members are initialised in the order of declaration, so tmp_ has to stay above dir_.
  std::string dir_ = tmp_.Dir(), file_;
  Opened opened_;
  std::unique_ptr<TScriptedRoutine> serial_, usb_;
};

struct OpenCase {
  std::string open;
  ZT_Result result;
  std::string kind;   // maker that ran, empty for none
  std::string error;  // LastErrorText (prefix)
};

TEST_F(OpenConnectionTest, ChoosesTheConnectionByTheOpenString) {
  const OpenCase cases[] = {
      {"/dev/ttyUSB0:115200", ZT_No_Err, "Local", ""},
      {"USB: 123456 USERID=2", ZT_No_Err, "Local", ""},
      {"192.168.1.20:5000", ZT_No_Err, "Network", ""},
      {"192.168.1.20", ZT_No_Err, "Network", ""},
      {"HOST:/counter1:5000", ZT_No_Err, "Network", ""},
      {"HOST:/two:5000", ZT_DeviceNotFound, "", ""},
      {"HOST:/nowhere:5000", ZT_DeviceNotFound, "", ""},
      {"TCP:192.168.1.20:4000", ZT_No_Err, "TcpClient", ""},
      {"tcp:10.0.0.5:4000", ZT_No_Err, "TcpClient", ""},
      {"TCP:10.0.5:4000", ZT_Err_BadFormat, "", "Invalid TCP-Server address: "},
      {"TCP:10.0.0.5:70000", ZT_Err_BadFormat, "", "Invalid TCP-Server address: "},
      {"TCP:10.0.0.5", ZT_DeviceNotFound, "", "Z+T Device TCP:10.0.0.5 not found"},
      {"ARCHIVE:192.168.1.20:4000 20230906_120000;20230906_130000", ZT_No_Err, "TcpArchive", ""},
      {"archive:192.168.1.20:4000 20230906_120000", ZT_No_Err, "TcpArchive", ""},
      {"ARCHIVE:10.0.0.5:4000", ZT_Err_BadFormat, "", "TCP-Archive StartTime missing: "},
      {"ARCHIVE:10.0.0.5:x 20230906_120000", ZT_Err_BadFormat, "", "Invalid TCP-Server address: "},
      {"ARCHIVE:10.0.0.5:4000 2023", ZT_Err_BadFormat, "", "Invalid TCP-Archive StartTime: "},
      {"ARCHIVE:10.0.0.5:4000 20230906_120000;x", ZT_Err_BadFormat, "", "Invalid TCP-Archive EndTime: "},
      {"DemoData ", ZT_No_Err, "Simulator", ""},
      {"demodata", ZT_DeviceNotFound, "", "Z+T Device demodata: not found"},
      {"CAN:PCAN_USBBUS1:1", ZT_DeviceNotFound, "", "Z+T Device CAN:PCAN_USBBUS1:1 not found"},
      {"CAN:PCAN_USBBUS1", ZT_DeviceNotFound, "", "Z+T Device CAN:PCAN_USBBUS1 not found"},
      {"CAN:TARVOF CHANNEL0", ZT_DeviceNotFound, "", "Z+T Device CAN:TARVOF CHANNEL0 not found"},
      {"Canberra", ZT_DeviceNotFound, "", "Z+T Device Canberra: not found"},
      {"10.0.0.5:abc", ZT_DeviceNotFound, "", "Z+T Device 10.0.0.5:abc not found"},
      {"/dev/ttyUSB7:115200", ZT_DeviceNotFound, "", "Z+T Device /dev/ttyUSB7:115200 not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.open);
    TSourceItem item(3, nullptr, false);
    EXPECT_EQ(Open(item, c.open), c.result);
    EXPECT_EQ(opened_.Kind, c.kind);
    // Only as many characters as the row gives are compared, so a row with an empty error makes no
    // statement about the text, as for the two HOST:/ failures.
    EXPECT_EQ(item.LastErrorText.substr(0, c.error.size()), c.error);
    EXPECT_EQ(item.IsOpen(), c.result == ZT_No_Err);
    if (c.result != ZT_No_Err) {
      // 255 is the answer of an item without a device, so a failed open must not leave one behind.
      EXPECT_EQ(item.GetDeviceType(), 255);
    }
  }
}

// One item is opened again and again without a close in between, so each open also has to replace
// the connection before it. ASSERT guards each open, because opened_.Device is null if no maker
// ran.
TEST_F(OpenConnectionTest, HandsTheOpenStringPartsToTheConnection) {
  TSourceItem item(2, nullptr, false);
  ASSERT_EQ(Open(item, "HOST:/counter1:5000"), ZT_No_Err);
  EXPECT_EQ(opened_.Address, "10.1.2.3");
  EXPECT_EQ(opened_.Host, "counter1");
  EXPECT_EQ(opened_.Port, 5000);

  ASSERT_EQ(Open(item, "192.168.1.20"), ZT_No_Err);
  EXPECT_EQ(opened_.Port, 0) << "no port: the system chooses the call-back port";

  ASSERT_EQ(Open(item, "ARCHIVE:192.168.1.20:4000 20230906_120000;20230906_130000"), ZT_No_Err);
  EXPECT_EQ(opened_.Address, "192.168.1.20");
  EXPECT_EQ(opened_.Port, 4000);
  EXPECT_EQ(opened_.Start, ParseArchiveTimeStamp("20230906_120000"));
  EXPECT_EQ(opened_.End, ParseArchiveTimeStamp("20230906_130000"));

  ASSERT_EQ(Open(item, "/dev/ttyUSB0:115200"), ZT_No_Err);
  EXPECT_EQ(opened_.Listed, "/dev/ttyUSB0");
  EXPECT_EQ(opened_.Baud, "115200");

  // The split cuts the listed name at its colon, so no entry matches "USB" alone; joining the
  // parts again restores "USB: 123456".
  ASSERT_EQ(Open(item, "USB: 123456 USERID=2"), ZT_No_Err);
  EXPECT_EQ(opened_.Listed, "USB: 123456") << "second lookup with port + \":\" + baud";
  EXPECT_EQ(opened_.Device->RequestedUserID, 2);
  EXPECT_EQ(item.RequestedUserID(), 2);

  ASSERT_EQ(Open(item, file_ + " LOOP_FOR_EVER"), ZT_No_Err);
  EXPECT_EQ(opened_.Kind, "File");
  EXPECT_EQ(opened_.File, file_);
  EXPECT_TRUE(opened_.Loop);
  EXPECT_EQ(opened_.Device->RequestedUserID, 255) << "files get no user number";
  EXPECT_TRUE(item.IsFileSource());
}

TEST_F(OpenConnectionTest, KindsWithoutAConnectionSayWhichKind) {
  // With all makers removed, the choice of the connection still runs and each kind reports its own
  // text. The serial port gets a different one, since the device lists are gone as well and
  // nothing can be matched.
  SetSourceDeviceFactories({});
  const std::pair<std::string, std::string> cases[] = {
      {"DemoData", "Simulator connection not available"},
      {"TCP:10.0.0.5:4000", "TCP connection not available"},
      {"ARCHIVE:10.0.0.5:4000 20230906_120000", "TCP-Archive connection not available"},
      {"10.0.0.5:4000", "Network connection not available"},
      {file_, "File connection not available"},
      {"/dev/ttyUSB0:115200", "No Z+T Devices found"},
  };
  for (const auto& [open, error] : cases) {
    SCOPED_TRACE(open);
    TSourceItem item(1, nullptr, false);
    EXPECT_EQ(Open(item, open), ZT_DeviceNotFound);
    EXPECT_EQ(item.LastErrorText.substr(0, error.size()), error);
  }
}

TEST_F(OpenConnectionTest, PortThatDoesNotOpenLeavesTheItemClosedWithTheDeviceText) {
  // Changes the simulator maker alone and leaves the others from SetUp in place. Here the device
  // is made but its port fails, which gives ZT_DeviceNotConnected instead of ZT_DeviceNotFound.
  ModifySourceDeviceFactories([](TSourceDeviceFactories& f) {
    f.Simulator = [](const TDeviceArgs&) -> TDevicePtr {
      auto d = std::make_unique<TScriptedDevice>(ZT_Simul);
      d->OpenFails = true;
      return d;
    };
  });
  TSourceItem item(1, nullptr, false);
  EXPECT_EQ(Open(item, "DemoData"), ZT_DeviceNotConnected);
  EXPECT_EQ(item.LastErrorText, "port busy");
  EXPECT_FALSE(item.IsOpen());
}

TEST_F(OpenConnectionTest, UserCheckRefusesABusyUserNumberAndKeepsOtherReports) {
  std::string firstReport;
  ModifySourceDeviceFactories([&](TSourceDeviceFactories& f) {
    // firstReport is captured by reference, so each later open scripts the value assigned just
    // before it. The string is declared ahead of the item and outlives it.
    f.Local = [&](const TDeviceArgs&, const TZT_BaseDevice& listed, const std::string&) -> TDevicePtr {
      auto d = std::make_unique<TScriptedDevice>(listed.DeviceType);
      d->Script(firstReport);
      d->ConnectedUsers = "(1,2)";
      return d;
    };
  });
  TSourceItem item(1, nullptr, false);
  // A first report that starts with 7F FA means the counter has no room for this user. With a
  // requested number the text names that number; without one the counter's own words are kept.
  // Both end with the list of connected users.
  firstReport = Bytes({0x7F, 0xFA}) + "Too Many Users";
  EXPECT_EQ(Open(item, "/dev/ttyUSB0:115200 USERID=2"), ZT_TooManyUser);
  EXPECT_EQ(item.LastErrorText, "7FFA: UserID 2 already in use (1,2)");
  EXPECT_FALSE(item.IsOpen());

  EXPECT_EQ(Open(item, "/dev/ttyUSB0:115200"), ZT_TooManyUser);
  EXPECT_EQ(item.LastErrorText, "7FFA: Too Many Users (1,2)");

  // Any other first report is delivered by the first regular read.
  firstReport = Bytes({0x70, 0x15, 0, 0, 0, 9});
  ASSERT_EQ(Open(item, "/dev/ttyUSB0:115200"), ZT_No_Err);
  // The user check has to take the first report from the device to look at it. If it is not a
  // refusal it is parked here, and ProcessString returns it, so the caller does not lose a report
  // by opening.
  EXPECT_EQ(item.ProcessStringReceived, firstReport);
  std::string report;
  EXPECT_EQ(item.ProcessString(report), ZT_No_Err);
  EXPECT_EQ(report, firstReport);
}

TEST_F(OpenConnectionTest, UsbCounterWithoutSerialNumberIsRefused) {
  ModifySourceDeviceFactories([](TSourceDeviceFactories& f) {
    // The counter is in the USB list and would open normally, so the missing serial number alone
    // causes the refusal.
    f.HasSerialNumber = [](const TZT_BaseDevice&) { return false; };
  });
  TSourceItem item(1, nullptr, false);
  EXPECT_EQ(Open(item, "USB: 123456"), ZT_System_Err);
  EXPECT_EQ(item.LastErrorText, "USB state of Z+T Device is invalid. Please re-power Z+T Device and try again");
  EXPECT_FALSE(item.IsOpen());
}

TEST_F(OpenConnectionTest, OpenResetsTheCheckStateAndCloseFreesTheConnection) {
  TSourceItem item(1, nullptr, false);
  // These values differ from the ones expected after opening; otherwise the checks below would
  // pass even if OpenConnection reset nothing.
  item.DecoderState().DataHeader = 0x0900;
  item.DecoderState().FirstCheckFlag = false;
  item.DecoderState().MeasurementCounter = 7;
  ASSERT_EQ(Open(item, "DemoData"), ZT_No_Err);
  EXPECT_EQ(item.DecoderState().DataHeader, kNoReportHeader);
  EXPECT_TRUE(item.DecoderState().FirstCheckFlag);
  EXPECT_EQ(item.DecoderState().MeasurementCounter, 0);
  EXPECT_EQ(item.GetDeviceType(), ZT_Simul);
  item.CloseConnection();
  EXPECT_FALSE(item.IsOpen());
  // Without a device the getters return fixed marks instead of failing: 255 for type and user, -1
  // for the firmware and 0xFFFFFFFF for the serial number.
  EXPECT_EQ(item.GetDeviceType(), 255);
  EXPECT_EQ(item.GetFirmwareVersion(), -1);
  EXPECT_EQ(item.GetSerialNumberValue(), 0xFFFFFFFFu);
  EXPECT_EQ(item.GetCFUserID(), 255);
}

}  // namespace
}  // namespace qmx
