// The session base as a multi-sampler source.
#include <gtest/gtest.h>

#include "logging/session_source.h"
#include "sessions/session_item.h"

namespace qmx::test {
namespace {

// The least a concrete session needs: the pure bookkeeping overrides do nothing or return empty
// values, so what the test reads comes from the session base.
class TPlainSession : public TSessionItem {
 public:
  // The base is set up here and torn down in this class's own destructor, because virtual calls
  // reach the overrides below only while this part of the object exists.
  explicit TPlainSession(int32_t index) { BaseCreate(-1, index); }
  ~TPlainSession() override { BaseDestroy(); }
  void SetChannelData(const TZT_ChannelData& d) override { Channels = d; }
  std::shared_ptr<TDataManagement> CreateDatamanager() override {
    return std::make_shared<TDataManagement>(LogId, Index, IsCopy);
  }
  void AddError(int32_t, int32_t, const std::string&) override {}
  void AddInfo(int32_t, int32_t, const std::string&) override {}
  void AddWarning(int32_t, int32_t, const std::string&) override {}
  void UpdateOptions(uint8_t) override {}
  void SetCommand(const std::string&, const std::string&) override {}
  std::string Debug(bool) override { return {}; }
  void DebugFlags(bool, bool) override {}
  std::string OpenDevice() override { return {}; }
  void CloseDevice(bool) override {}
  bool GetReport() override { return false; }
};

// The source reads two kinds of state: facts handed over by PublishSamplerFacts, and the data
// store, which has no report yet.
TEST(SessionSourceTest, AnswersFromTheSessionBase) {
  TPlainSession session(3);
  session.IntervalMs = 100;
  session.FriendlyName = "Lab";
  session.OpenString = "none";
  SetChannelDataName(session.Channels, 2, "Maser");
  // Must follow the assignments above; a field changed later stays invisible to the source until
  // the next call, as the serial number shows below.
  session.PublishSamplerFacts();
  TSessionSamplerSource src(session);
  EXPECT_EQ(src.SourceIndex(), 3);
  EXPECT_FALSE(src.SourceIsCopy());
  EXPECT_TRUE(src.IsCounter());
  EXPECT_EQ(src.SourceIntervalMs(), 100);
  EXPECT_EQ(src.SourceSerialNumber(), -1) << "unknown serial number";
  session.SerialNumber = 4711;
  EXPECT_EQ(src.SourceSerialNumber(), -1) << "the sampler sees the facts last handed over";
  session.PublishSamplerFacts();
  EXPECT_EQ(src.SourceSerialNumber(), 4711);
  EXPECT_EQ(src.FriendlyName(), "Lab");
  EXPECT_EQ(src.OpenString(), "none");
  EXPECT_EQ(src.ChannelName(csReal, 2), "Maser");
  // Naming channel 2 does not raise the count, so a name can exist before its channel does.
  EXPECT_EQ(src.ChannelCount(csReal), 0) << "no channels before the first report";
  EXPECT_TRUE(std::isnan(src.ReportDateTime()));
}

}  // namespace
}  // namespace qmx::test
