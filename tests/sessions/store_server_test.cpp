// The stores hand their data strings to the source's local TCP data server:
// a data client connected with a "MODE=..." log kind receives them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "base/qmx_settings.h"
#include "base/socket.h"
#include "sessions/hmv_data.h"
#include "sources/source_api.h"
#include "store_fixture.h"
#include "temp_dir.h"

namespace qmx {
namespace {

constexpr uint32_t kLoopback = 0x7F000001;
constexpr int kWait = 10000;

class StoreServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server keeps its archive under the home folder: use a temporary one.
    ::setenv("HOME", home_.c_str(), 1);
    source_ = Multi_CreateSource();
    ASSERT_EQ(Multi_StartTcpServer(source_, port_), rsReport);
  }
  void TearDown() override {
    Multi_StopTcpServer(source_);
  }
  // Asks for a data connection of that kind; the answer line.
  std::string Connect(TcpListener& listener, const std::string& mode) {
    TcpStream request;
    request.Connect(kLoopback, port_, kWait);
    request.WriteAll(fmt::format("CONNECT 127.0.0.1:{} {}\r\n", listener.Port(), mode));
    std::string answer;
    if (request.ReadLine(answer, 4096, kWait) != IoStatus::Ok) return "<no answer>";
    return answer;
  }
  static std::string ReadLine(TcpStream& s) {
    std::string line;
    if (s.ReadLine(line, 1 << 16, kWait) != IoStatus::Ok) return "<no line>";
    return line;
  }

  test::TTempDir homeDir_;
  std::filesystem::path home_ = homeDir_.Dir();
  int32_t source_ = -1;
  uint16_t port_ = 0;
};

TEST_F(StoreServerTest, FrequencyAndHmvLinesReachDataClients) {
  test::TStoreFixture f;
  f.Store->SetSourceHandle(source_);
  f.Store->SetDataServerRunning(true);  // as the session tells it when it starts the server
  TcpListener freqEnd;
  freqEnd.Listen("127.0.0.1", 0);
  EXPECT_EQ(Connect(freqEnd, "MODE=FREQLOG"), "ERR mode not available: MODE=FREQLOG");

  const int32_t word = test::HeaderWord(rmFrequency);
  ASSERT_EQ(f.Store->ExtractData(test::TextReport(word, {"10000.000000", "10000.000500"}), 1000), 1);
  ASSERT_EQ(Connect(freqEnd, "MODE=FREQLOG"), "OK");
  std::unique_ptr<TcpStream> freq;
  ASSERT_EQ(freqEnd.Accept(freq, kWait), IoStatus::Ok);
  const std::string auth = Settings ? Settings->GetTcpAuthLine() : std::string(kDefaultTcpAuthLine);
  EXPECT_EQ(ReadLine(*freq), auth);
  TcpListener phaseEnd;
  phaseEnd.Listen("127.0.0.1", 0);
  EXPECT_EQ(Connect(phaseEnd, "MODE=PHASELOG"), "ERR mode not available: MODE=PHASELOG");

  ASSERT_EQ(f.Store->ExtractData(test::TextReport(word, {"10000.000000", "10000.000500"}), 2000), 1);
  const std::string line = ReadLine(*freq);
  EXPECT_EQ(line, f.Store->GetDataStrings().Server);
  // The sync mark of a whole device second, then two 22-character fields.
  EXPECT_EQ(line, "1  10000000.00000000000  10000000.50000000000");

  // The HMV store feeds HMVLOG and HMVDIFFLOG.
  THMV_DataManagement hmv(-1, 0, false);
  hmv.SetSourceHandle(source_);
  hmv.SetDataServerRunning(true);
  hmv.SetAddLogStrings(true);
  ASSERT_TRUE(hmv.ExtractHmvData("7900;       100.00;       130.00;"));
  TcpListener hmvEnd;
  hmvEnd.Listen("127.0.0.1", 0);
  ASSERT_EQ(Connect(hmvEnd, "MODE=HMVDIFFLOG"), "OK");
  std::unique_ptr<TcpStream> diff;
  ASSERT_EQ(hmvEnd.Accept(diff, kWait), IoStatus::Ok);
  EXPECT_EQ(ReadLine(*diff), auth);
  ASSERT_TRUE(hmv.ExtractHmvData("7900;       100.00;       140.00;"));
  EXPECT_EQ(ReadLine(*diff), "           0.00          40.00");
}

}  // namespace
}  // namespace qmx
