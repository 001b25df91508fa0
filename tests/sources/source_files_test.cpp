// Output folder, debug log, report and binary data files, and the local TCP
// data feed of a source.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/datetime.h"
#include "base/logger.h"
#include "base/qmx_settings.h"
#include "base/socket.h"
#include "sources/scripted_device.h"
#include "sources/source_api.h"
#include "sources/source_item.h"
#include "temp_dir.h"
#include "wait_until.h"

namespace qmx {
namespace {

namespace fs = std::filesystem;

using test::ReadFile;

// Runs a TSourceItem against a temporary folder and checks the files it writes and the lines it
// sends to TCP clients. The fixture stops the clock, so file names are known in advance. Tests
// script frames into the device and poll them one at a time; a polled report goes to the caller,
// to an open report file and to connected clients. Install has to come before any scripting, since
// device_ is null until then. DataClient plays the far end of the feed and has the server connect
// back to its own listener.
class SourceFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // File names carry this time down to the second, as 20240305_140709; the 250 milliseconds do
    // not show.
    SetNowDateTimeSource([] { return EncodeDateTime({2024, 3, 5, 14, 7, 9, 250}); });
    ASSERT_EQ(item_.SetOutputPath(dir_), "");
  }
  void TearDown() override {
    // The clock source is shared by the process, so the fixed time must not stay behind for later
    // tests.
    SetNowDateTimeSource({});
    item_.SetDebugLog(false, "");
    item_.StopSaveReportData();
  }
  void Install() {
    auto d = std::make_unique<TScriptedDevice>(ZT_CDC);
    std::string e;
    // Opened before the item takes it over; afterwards device_ is only borrowed.
    d->OpenPort(e);
    device_ = d.get();
    item_.SetActualDevice(std::move(d));
  }
  std::string Poll() {
    std::string text;
    int64_t time = 0;
    // Status and time are dropped, so callers of Poll see an empty string when there is no line.
    item_.GetReport(text, time);
    return text;
  }
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    // Directory iteration has no fixed order.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Declared before item_ and so destroyed after it: the folder outlasts the item that writes into
  // it.
  test::TTempDir tmp_;
  std::string dir_ = tmp_.Path();
  TScriptedRoutine usb_{TZT_ReportRoutine::USB};
  // The 4 turns up in the log text as TSourceItem[4].
  TSourceItem item_{4, nullptr, false};
  TScriptedDevice* device_ = nullptr;
};

TEST_F(SourceFilesTest, OutputPathEndsInOneSlashAndTheProbeLeavesNothing) {
  // Neither level exists yet, so the call has to make both.
  const std::string sub = dir_ + "new/deeper";
  EXPECT_EQ(item_.SetOutputPath(sub), "");
  EXPECT_EQ(item_.GetOutputPath(), sub + "/");
  EXPECT_EQ(item_.SetOutputPath(sub + "/"), "");
  EXPECT_EQ(item_.GetOutputPath(), sub + "/");
  EXPECT_TRUE(fs::is_empty(sub)) << "the writability probe is removed again";
  // A name that collides with the probe pattern's prefix is never touched.
  { std::ofstream(sub + "/test.txt") << "user data"; }
  EXPECT_EQ(item_.SetOutputPath(sub), "");
  EXPECT_EQ(ReadFile(sub + "/test.txt"), "user data");
}

TEST_F(SourceFilesTest, InvalidOutputPathKeepsTheOldOne) {
  { std::ofstream(dir_ + "plain") << "x"; }
  // plain is a file, so no folder can be made below it.
  const std::string bad = dir_ + "plain/sub";
  EXPECT_EQ(item_.SetOutputPath(bad), "Invalid path: " + bad + "/");
  EXPECT_EQ(item_.GetOutputPath(), dir_);
  // The path already ends in a slash here, and the message still shows just one.
  EXPECT_EQ(Multi_SetOutputPath(0, bad + "/"), "Invalid path: " + bad + "/");
}

TEST_F(SourceFilesTest, ReportDataFileHoldsEveryDecodedLine) {
  Install();
  item_.SaveReportData("A");
  const std::string name = dir_ + "20240305_140709_A_ZT_ReportData.txt";
  EXPECT_EQ(item_.ReportFileName(), name);
  device_->Script(Bytes({0x70, 0x15, 0, 0, 0, 5}));
  device_->Script(Bytes({0x70, 0x22}));
  device_->Script(ZT_Err_BadFormat, "bad frame");  // explanations are not report lines
  // The frame brings its own CR LF. It is taken off the line, and the file adds one line end per
  // line, so none is doubled.
  device_->Script(Bytes({0x7F, 0x51, ' ', 'r', 'e', 's', 'y', 'n', 'c', '\r', '\n'}));
  EXPECT_EQ(Poll(), "7015; 5");
  EXPECT_EQ(Poll(), "7022; Buffer cleared");
  EXPECT_EQ(Poll(), "bad frame");
  EXPECT_EQ(Poll(), "7F51: resync");
  // A second start within the same second appends to the same file.
  item_.SaveReportData("A");
  device_->Script(Bytes({0x70, 0x15, 0, 0, 0, 6}));
  EXPECT_EQ(Poll(), "7015; 6");
  EXPECT_TRUE(item_.StopSaveReportData());
  // The second stop finds no open file and says so with false.
  EXPECT_FALSE(item_.StopSaveReportData());
  device_->Script(Bytes({0x70, 0x15, 0, 0, 0, 7}));
  EXPECT_EQ(Poll(), "7015; 7");
  // The file is read after the stop, so no line can still be waiting to be written. The report
  // with 7 came later and is missing, though the poll delivered it.
  EXPECT_EQ(ReadFile(name), "7015; 5\r\n7022; Buffer cleared\r\n7F51: resync\r\n7015; 6\r\n");
}

TEST_F(SourceFilesTest, BinaryDataFileHoldsTheBytesUnchanged) {
  EXPECT_FALSE(item_.SaveBinaryData("B")) << "no device";
  Install();
  ASSERT_TRUE(item_.SaveBinaryData("B"));
  // The length is given because a plain literal would end at the NUL. NUL, CR LF and FF are bytes
  // that text handling could lose or change.
  const std::string bytes("\xFB\xFB\x00\x01\r\n\xFF", 7);
  item_.WithDevice([&](TZT_BaseDevice& d, TZT_ReportDevice&) { d.WriteBinaryData(bytes); });
  EXPECT_TRUE(item_.StopSaveBinaryData());
  EXPECT_EQ(ReadFile(dir_ + "20240305_140709_B_ZT_BinaryData.bin"), bytes);
}

// Whether another writer could take the file's advisory lock now.
bool OtherWriterCanLock(const std::string& name) {
  const int fd = ::open(name.c_str(), O_WRONLY | O_CLOEXEC);
  // A file that cannot be opened gives false too. The test later expects true for the same names,
  // which shows that the earlier false came from the lock.
  if (fd < 0) return false;
  // LOCK_NB answers at once instead of waiting. A flock belongs to the open file description, so
  // this separate open conflicts even within one process; closing the descriptor gives the lock
  // back.
  const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return locked;
}

TEST_F(SourceFilesTest, DataFilesShutOutOtherWritersWhileOpen) {
  Install();
  item_.SaveReportData("A");
  ASSERT_TRUE(item_.SaveBinaryData("B"));
  const std::string report = dir_ + "20240305_140709_A_ZT_ReportData.txt";
  const std::string binary = dir_ + "20240305_140709_B_ZT_BinaryData.bin";
  EXPECT_FALSE(OtherWriterCanLock(report));
  EXPECT_FALSE(OtherWriterCanLock(binary));
  device_->Script(Bytes({0x70, 0x15, 0, 0, 0, 5}));
  EXPECT_EQ(Poll(), "7015; 5");
  // Written by the file's writer thread: readers see it as soon as it is there.
  EXPECT_TRUE(test::WaitUntil([&] { return ReadFile(report) == "7015; 5\r\n"; })) << "readers are not shut out";

  // Another source writing under the same names is refused and writes nothing.
  TSourceItem other{5, nullptr, false};
  // The same folder, the stopped clock and the same name parts make this item build the very names
  // that item_ holds open.
  ASSERT_EQ(other.SetOutputPath(dir_), "");
  auto d = std::make_unique<TScriptedDevice>(ZT_CDC);
  std::string e;
  d->OpenPort(e);
  other.SetActualDevice(std::move(d));
  // Caught by hand and not with EXPECT_THROW because the message is compared too.
  try {
    other.SaveReportData("A");
    ADD_FAILURE() << "a second writer got the report data file";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "Cannot open report data file " + report + ": file is in use by another writer");
  }
  EXPECT_EQ(other.ReportFileName(), "");
  // The binary file reports the same refusal by false instead of an exception.
  EXPECT_FALSE(other.SaveBinaryData("B"));

  EXPECT_TRUE(item_.StopSaveReportData());
  EXPECT_TRUE(item_.StopSaveBinaryData());
  EXPECT_TRUE(OtherWriterCanLock(report));
  EXPECT_TRUE(OtherWriterCanLock(binary));
  EXPECT_EQ(ReadFile(report), "7015; 5\r\n");
}

TEST_F(SourceFilesTest, FileNamePartsFromOutsideMayNotLeaveTheFolder) {
  Install();
  // A step up, a path separator, bare dots and a control character.
  for (const std::string& bad : std::vector<std::string>{"../A", "x/y", "..", "A\nB"}) {
    SCOPED_TRACE(bad);
    // One rule with three ways of reporting it: an exception, false, and a message.
    EXPECT_THROW(item_.SaveReportData(bad), std::invalid_argument);
    EXPECT_FALSE(item_.SaveBinaryData(bad));
    EXPECT_NE(item_.SetDebugLog(true, bad).find("Invalid file name part"), std::string::npos);
  }
  EXPECT_TRUE(Entries().empty());
  // dir_ ends in a slash, so the first parent_path only strips that and the second goes up one
  // level, to where ../A would have led.
  EXPECT_FALSE(fs::exists(fs::path(dir_).parent_path().parent_path() / "20240305_140709_A_ZT_ReportData.txt"));
}

TEST_F(SourceFilesTest, DebugLogIsNamedByThePartAndStartsWithTheVersion) {
  EXPECT_EQ(item_.SetDebugLog(true, "C"), "");
  const std::string name = dir_ + "ZT_DLL_LOG_C.txt";
  EXPECT_EQ(item_.GetDebugLogFileName(), name);
  // Closed before the file is read, so the text is complete.
  item_.SetDebugLog(false, "C");
  EXPECT_NE(ReadFile(name).find("TSourceItem[4].SetDebugLog ZT-DLL Version: 20.0.0 23-09-06, ReportLog=False, "
                                "LowLevelLog=False"),
            std::string::npos);
}

// The answer is the result of the open itself, and a failed open leaves no
// file name behind; an output folder that can no longer be made (a file
// took its place) fails the open.
TEST_F(SourceFilesTest, DebugLogAnswersTheResultOfItsOwnOpen) {
  const std::string folder = dir_ + "out";
  const std::string name = folder + "/ZT_DLL_LOG_C.txt";
  ASSERT_EQ(item_.SetOutputPath(folder), "");
  struct Case {
    const char* what;
    bool folderUsable;
    std::string answer;  // prefix
    std::string fileName;
  } cases[] = {
      {"folder taken by a file", false, "Logfile not created: " + name, ""},
      {"folder there again", true, "", name},
      {"taken again", false, "Logfile not created: " + name, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts without an open log, so the answer and the name can only come from its own
    // open.
    item_.SetDebugLog(false, "C");
    fs::remove_all(folder);
    if (c.folderUsable) {
      fs::create_directories(folder);
    } else {
      // The temporary stream closes at the end of the statement and leaves a plain file where the
      // folder should be.
      std::ofstream(folder) << "not a folder";
    }
    const std::string answer = item_.SetDebugLog(true, "C");
    if (c.answer.empty()) {
      EXPECT_EQ(answer, "");
    } else {
      // rfind at position 0 tests for a prefix; what follows the file name in the answer is left
      // open.
      EXPECT_EQ(answer.rfind(c.answer, 0), 0u) << answer;
    }
    // The third case fails right after a successful one, so a name kept from the earlier open
    // would show here.
    EXPECT_EQ(item_.GetDebugLogFileName(), c.fileName);
  }
}

// The output folder is made by the call itself: one removed right after it
// stays removed, and a report data file in it then fails.
TEST_F(SourceFilesTest, OutputFolderRemovedAfterTheCallIsNotMadeAgain) {
  // Repeated with fresh folders, as a folder made again by a late step would show only now and
  // then.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const std::string folder = dir_ + "round" + std::to_string(round);
    ASSERT_EQ(item_.SetOutputPath(folder), "");
    ASSERT_TRUE(fs::is_directory(folder));
    fs::remove(folder);
    ASSERT_TRUE(LogFlush());
    EXPECT_FALSE(fs::exists(folder)) << "made again after the call";
    EXPECT_THROW(item_.SaveReportData("A"), std::runtime_error);
    EXPECT_EQ(item_.ReportFileName(), "");
  }
}

// ---- local TCP data server ----------------------------------------------------------------------

// A data client of the server: listens on loopback and asks to be connected.
class DataClient {
 public:
  // Port 0 lets the system pick a free port, which Endpoint then passes on to the server.
  explicit DataClient(uint16_t serverPort) : serverPort_(serverPort) { listener_.Listen("127.0.0.1", 0); }
  std::string Ask(const std::string& request) {
    TcpStream s;
    // 0x7F000001 is 127.0.0.1. Each request has a connection of its own, closed on return.
    s.Connect(0x7F000001, serverPort_, 5000);
    s.WriteAll(request + "\r\n");
    std::string answer;
    if (s.ReadLine(answer, 4096, 10000) != IoStatus::Ok) return "<no answer>";
    return answer;
  }
  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(listener_.Port()); }
  bool Connect() {
    // OK arrives on the request connection; the data come over a second one, which the server
    // opens to the listener.
    if (Ask("CONNECT " + Endpoint()) != "OK") return false;
    return listener_.Accept(data_, 10000) == IoStatus::Ok;
  }
  std::string ReadLine() {
    std::string line;
    // Connect must have succeeded before, as data_ is null until the listener has accepted.
    return data_->ReadLine(line, 4096, 10000) == IoStatus::Ok ? line : "<nothing>";
  }

 private:
  uint16_t serverPort_;
  TcpListener listener_;
  std::unique_ptr<TcpStream> data_;
};

TEST_F(SourceFilesTest, DataConnectionsStartWithTheConfiguredAuthLine) {
  // Settings is global, so it is reset at the end. The line is configured before the server
  // starts, so the first connection already gets it.
  Settings = std::make_unique<TQMXSettings>(dir_ + "app.ini", dir_);
  ASSERT_TRUE(Settings->SetTcpAuthLine("site-line-0123456"  "7"));
  Install();
  uint16_t port = 0;
  ASSERT_TRUE(item_.StartTcpServer(port)) << item_.GetTcpServerError();
  DataClient client(port);
  ASSERT_TRUE(client.Connect());
  EXPECT_EQ(client.ReadLine(), "site-line-01234567");
  item_.StopTcpServer();
  Settings.reset();
}

TEST_F(SourceFilesTest, ServerFeedReachesAConnectedClientAndAppDataBecomesALine) {
  EXPECT_EQ(item_.SetOnAppData(nullptr), ZT_Err_ServerDown) << "before the first start";
  Install();
  uint16_t port = 0;
  // Port 0 leaves the choice to the start, which writes the port it got back into the variable.
  ASSERT_TRUE(item_.StartTcpServer(port)) << item_.GetTcpServerError();
  ASSERT_NE(port, 0);
  DataClient client(port);
  ASSERT_TRUE(client.Connect());
  // The auth line comes first on a data connection and has to be read off before any report.
  EXPECT_EQ(client.ReadLine(), std::string(kDefaultTcpAuthLine));

  device_->Script(Bytes({0x70, 0x15, 0, 0, 0, 5}));
  EXPECT_EQ(Poll(), "7015; 5");
  EXPECT_EQ(client.ReadLine(), "7015; 5");

  // Application data come before any report, with control characters blanked.
  device_->Script(Bytes({0x70, 0x15, 0, 0, 0, 6}));
  // The tab and the 01 byte become one space each, giving set mode 2. The literal is split so that
  // the 2 does not become part of the hex escape.
  EXPECT_EQ(client.Ask("APPDATA " + client.Endpoint() + " set\tmode\x01" "2"), "OK");
  EXPECT_EQ(Poll(), "7F40; set mode 2");
  EXPECT_EQ(Poll(), "7015; 6");
  EXPECT_EQ(client.ReadLine(), "7015; 6") << "application data lines do not go back to the clients";

  item_.TakeLogData("log line", 0);  // only clients that asked for a log kind get it
  EXPECT_EQ(item_.SetOnAppData([](const std::string&, std::string& answer) {
    answer = "taken";
    return true;
  }),
            ZT_No_Err);
  // With a handler set, its answer replaces OK, and the text does not become a report line: the
  // next poll is empty.
  EXPECT_EQ(client.Ask("APPDATA " + client.Endpoint() + " x"), "taken");
  EXPECT_EQ(Poll(), "");

  EXPECT_FALSE(item_.StopTcpServer());
  uint16_t again = 0;
  EXPECT_TRUE(item_.StartTcpServer(again)) << "the stopped server is started again";
  EXPECT_EQ(again, port) << "port 0 keeps the port it had";
  uint16_t running = 0;
  // Starting a server that already runs is no error; the call just gives its port.
  EXPECT_TRUE(item_.StartTcpServer(running));
  EXPECT_EQ(running, port);
}

// Each measurement of a packed report is its own line, for the session and
// for the data clients alike: exactly once and in order.
TEST_F(SourceFilesTest, EveryBlockOfAPackedReportReachesTheDataClients) {
  Install();
  uint16_t port = 0;
  ASSERT_TRUE(item_.StartTcpServer(port)) << item_.GetTcpServerError();
  DataClient client(port);
  ASSERT_TRUE(client.Connect());
  EXPECT_EQ(client.ReadLine(), std::string(kDefaultTcpAuthLine));

  // Pack count 3 of code $0900, blocks of one Coldfire value each, all different.
  device_->Script(Bytes({0xF2, 0x09, 0x00}) + Bytes({0x10, 0x00, 0x14, 0, 0, 0, 0}) +
                  Bytes({0x10, 0x00, 0x0A, 0, 0, 0, 0}) + Bytes({0x10, 0x00, 0x05, 0, 0, 0, 0}));
  // Queued behind the packed report to show where its blocks end: this line must come fourth.
  device_->Script(Bytes({0x70, 0x15, 0, 0, 0, 5}));
  std::vector<std::string> lines;
  // One frame of 3 + 3 * 7 = 24 bytes is worth three polls, so the blocks not yet delivered are
  // held between them.
  for (int i = 0; i < 3; ++i) lines.push_back(Poll());
  for (const auto& line : lines) EXPECT_TRUE(line.starts_with("0900;")) << line;
  // The blocks differ in their third byte (14, 0A, 05), so a block delivered twice in a row would
  // give equal lines.
  EXPECT_NE(lines[0], lines[1]);
  EXPECT_NE(lines[1], lines[2]);
  EXPECT_EQ(Poll(), "7015; 5");
  for (const auto& line : lines) EXPECT_EQ(client.ReadLine(), line);
  EXPECT_EQ(client.ReadLine(), "7015; 5") << "no block twice, none left out";
  item_.StopTcpServer();
}

}  // namespace
}  // namespace qmx
