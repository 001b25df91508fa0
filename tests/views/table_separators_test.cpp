// Every table shows its numbers with the window decimal separator, whatever
// separator the log files use: the value table (all six columns, the linear
// combinations, virtual channels), the HMV table (real and virtual), the
// Allan table and the sensor table, on real counter and sensor sessions in
// every measuring mode. The data strings for the log files keep the log
// separator.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <QApplication>

#include "base/qmx_settings.h"
#include "qt_test_app.h"
#include "sessions/hmv_data.h"
#include "sessions/recording_sampler.h"
#include "sessions/sensor_session.h"
#include "sessions/zt_fixture.h"
#include "shots.h"
#include "table_fixture.h"
#include "transports/sensor_device.h"
#include "views/hmv_child.h"
#include "views/raw_child.h"
#include "views/text_allan_child.h"
#include "views/text_child.h"
#include "widgets/text_grid.h"
#include "zt_session_access.h"

namespace qmx {
namespace {

bool HasDigit(const std::string& s) { return s.find_first_of("0123456789") != std::string::npos; }

// The decimal separators of a text other than want ("" when none).
std::string ForeignSeparators(const std::string& text, char want) {
  std::string out;
  for (char c : text)
    if ((c == '.' || c == ',') && c != want) out += c;
  return out;
}

struct TSeparators {
  char Log;
  char Win;
};

class TableSeparatorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::TestApp();
    CreateSyncList();
    Settings = std::make_unique<TQMXSettings>();
  }
  void TearDown() override {
    copy_.reset();
    main_.reset();
    Settings.reset();
    FreeSyncList();
  }

  // A counter with both data kinds at the separators, two nominal
  // frequencies, linear combination 1 and one virtual channel of each kind.
  void MakeCounter(TSeparators sep) {
    Settings->SetDecSepWin(sep.Win);
    Settings->SetDecSepLog(sep.Log);
    main_ = std::make_shared<test::TScriptedSession>(0, nullptr);
    main_->OpenString = "DemoData";
    copy_ = TZTSessionItem::CopyHMVPart(*main_);
    main_->SetStoreSeparators(sep.Log, sep.Win);
    qmb_ = main_->GetQmbStore().get();
    hmv_ = main_->GetHmvStore().get();
    qmb_->SetMultiSampler(&sampler_);
    hmv_->SetMultiSampler(&sampler_);
    qmb_->SetAddLogStrings(true);
    hmv_->SetAddLogStrings(true);
    qmb_->SetNom_Frequ(1, 10e6);
    qmb_->SetNom_Frequ(2, 5e6);
    qmb_->SetLinCombFactor(1.0, 1, 1);
    qmb_->SetLinCombFactor(-2.0, 1, 2);
    TChannelFactors f{};
    f[0] = 1.0;
    f[1] = -1.0;
    qmb_->SetVirtualFactors(1, f);
    hmv_->SetVirtualFactors(1, f);
    main_->PublishSamplerFacts();
  }
  // Reports of a mode with values that have decimals, and HMV reports.
  void Feed(int32_t mode) {
    qmb_->SetNewHeader(test::TestHeaderWord(mode));
    const bool freq = mode == rmFrequency || mode == rmFrequencyAvg;
    for (int i = 0; i < 24; ++i) {
      const double wobble = (i % 2 ? 0.0015 : -0.001) * (1 + i % 3);
      std::vector<std::string> values;
      if (freq)
        values = {fmt::format("{:.6f}", 10e6 + wobble), fmt::format("{:.6f}", 5e6 - wobble)};
      else
        values = {fmt::format("{:.9f}", 12.5 + i * 1e7 / 10 + wobble), fmt::format("{:.9f}", 3.25 + i * 5e6 / 10)};
      ASSERT_EQ(qmb_->ExtractData(test::TestTextReport(mode, values), 100 * (i + 1)), 1) << i;
      ASSERT_TRUE(hmv_->ExtractHmvData(test::TestHmvReport({100.5 + i, 130.25 - i})));
    }
  }
  template <class V>
  std::unique_ptr<V> Make(TSessionItem* s, QSize size = QSize(900, 260)) {
    auto v = std::make_unique<V>(1, TChildNotifyCallback{});
    v->SetMainSession(s, s->Index, s->IsCopy);
    v->OnFormCreate();
    v->UpdateSession(1);
    v->resize(size);
    v->show();
    return v;
  }
  // Every data cell with a number shows only the window separator; answers
  // the number of such cells.
  static int CheckCells(TTableChild& v, char win, const std::string& what) {
    v.UpdateDisplay();
    v.UpdateDisplay();
    int numbers = 0;
    const TTextGrid& g = v.Grid();
    for (int r = 1; r < g.RowCount(); ++r)
      for (int c = 1; c < g.ColCount(); ++c) {
        const std::string& t = g.Cell(c, r);
        if (!HasDigit(t)) continue;
        ++numbers;
        EXPECT_EQ(ForeignSeparators(t, win), "")
            << what << ": column \"" << g.Cell(c, 0) << "\", row " << g.Cell(0, r) << ": [" << t << "]";
      }
    return numbers;
  }

  test::TRecordingSampler sampler_;
  std::shared_ptr<test::TScriptedSession> main_;
  std::shared_ptr<TZTSessionItem> copy_;
  TQMB_DataManagement* qmb_ = nullptr;
  THMV_DataManagement* hmv_ = nullptr;
};

constexpr TSeparators kSeparators[] = {{'.', '.'}, {'.', ','}, {',', '.'}, {',', ','}};

TEST_F(TableSeparatorsTest, EveryCounterTableShowsTheWindowSeparatorInEveryMode) {
  const int32_t modes[] = {rmPhase, rmPhaseAvg, rmFrequency, rmFrequencyAvg, rmPhaseDiff, rmPhaseAvgDiff};
  for (const TSeparators sep : kSeparators) {
    for (const int32_t mode : modes) {
      const std::string what = fmt::format("log '{}', window '{}', mode {}", sep.Log, sep.Win, mode);
      SCOPED_TRACE(what);
      ASSERT_NO_FATAL_FAILURE(MakeCounter(sep));
      sampler_.Clear();
      ASSERT_NO_FATAL_FAILURE(Feed(mode));

      // The value table with all six columns and the combination row.
      auto values = Make<TTextChild>(main_.get());
      values->SetColumns({true, true, true, true, true, true});
      values->SetIntervalMs(100);
      CheckCells(*values, sep.Win, what + ", value table");
      // Every kind the mode delivers shows a number in the first row, L1 too.
      ASSERT_GT(values->RowOfChannel(25), 0) << "no L1 row";
      for (int32_t k = 1; k <= TTextChild::kKinds; ++k) {
        if (!qmb_->HasValueKind(k - 1)) continue;
        const std::string& t = values->Grid().Cell(values->ColumnOfKind(k), 1);
        EXPECT_TRUE(HasDigit(t)) << what << ": kind " << k << " [" << t << "]";
      }
      if (mode == rmFrequency || mode == rmPhase) {
        EXPECT_TRUE(HasDigit(values->Grid().Cell(values->ColumnOfKind(3), values->RowOfChannel(25))));
        EXPECT_TRUE(HasDigit(values->Grid().Cell(values->ColumnOfKind(4), values->RowOfChannel(25))));
      }
      if (mode == rmPhase && sep.Log == '.' && sep.Win == ',') {
        QApplication::processEvents();
        test::SaveShot(values->grab().toImage(), "separators_value_phase.png");
      }

      // Virtual channels: frequency, relative offset and residuum.
      auto virt = Make<TTextChild>(main_.get());
      virt->SetVirtualChannels(true);
      virt->SetColumns({false, false, true, true, false, true});
      const int shown = CheckCells(*virt, sep.Win, what + ", virtual value table");
      if (mode != rmPhaseDiff && mode != rmPhaseAvgDiff) {
        EXPECT_GT(shown, 0) << "no virtual value";
      }

      // The HMV table of the counter, real and virtual.
      auto hmvTable = Make<THmvChild>(main_.get());
      hmvTable->SetColumns(THmvChild::GetDefaultColumns());
      EXPECT_GE(CheckCells(*hmvTable, sep.Win, what + ", HMV table"), 4);
      auto hmvVirtual = Make<THmvChild>(main_.get());
      hmvVirtual->SetVirtualChannels(true);
      hmvVirtual->SetColumns(THmvChild::GetDefaultColumns());
      EXPECT_GT(CheckCells(*hmvVirtual, sep.Win, what + ", virtual HMV table"), 0);

      // The Allan table.
      auto allan = Make<TTextAllanChild>(main_.get());
      allan->SetIntervalMs(100);
      allan->SetColumns({true, true, true, true, true});
      CheckCells(*allan, sep.Win, what + ", Allan table");

      // The data strings for the log files keep the log separator.
      int strings = 0;
      for (const auto& call : sampler_.Calls()) {
        if (call.Op != "AddStrings" && call.Op != "AddStringsVirtual") continue;
        for (const std::string& s : call.Strings) {
          if (!HasDigit(s)) continue;
          ++strings;
          EXPECT_EQ(ForeignSeparators(s, sep.Log), "") << call.Op << " [" << s << "]";
        }
      }
      EXPECT_GT(strings, 0);
    }
  }
}

// A changed window separator reaches the cells on the next tick, texts the
// store made before included.
TEST_F(TableSeparatorsTest, ChangedWindowSeparatorShowsOnTheNextTick) {
  ASSERT_NO_FATAL_FAILURE(MakeCounter({'.', '.'}));
  ASSERT_NO_FATAL_FAILURE(Feed(rmPhase));
  auto values = Make<TTextChild>(main_.get());
  values->SetColumns({true, true, true, true, true, true});
  EXPECT_GT(CheckCells(*values, '.', "before"), 0);
  auto hmvTable = Make<THmvChild>(main_.get());
  EXPECT_GT(CheckCells(*hmvTable, '.', "HMV before"), 0);
  // What the option command does: the settings, then the stores.
  Settings->SetDecSepWin(',');
  main_->SetStoreSeparators('.', ',');
  EXPECT_GT(CheckCells(*values, ',', "after"), 0);
  EXPECT_GT(CheckCells(*hmvTable, ',', "HMV after"), 0);
}

TEST_F(TableSeparatorsTest, SensorTableShowsTheWindowSeparator) {
  for (const TSeparators sep : kSeparators) {
    SCOPED_TRACE(fmt::format("log '{}', window '{}'", sep.Log, sep.Win));
    Settings->SetDecSepWin(sep.Win);
    Settings->SetDecSepLog(sep.Log);
    auto sensor = std::make_shared<TSensorSessionItem>(-1, 2, nullptr, nullptr);
    std::shared_ptr<TQMX_DemoSensorDevice> demo;
    sensor->SetDeviceMaker([&](const std::string&) {
      demo = std::make_shared<TQMX_DemoSensorDevice>();
      demo->SetManualPace(true);
      return demo;
    });
    sensor->SetOpenParams("DemoSensor", 0, 0x00FF00, "Lab");
    ASSERT_EQ(sensor->OpenDevice(), "");
    sensor->SetStoreSeparators(sep.Log, sep.Win);
    sensor->SensorDM()->AddValues(std::vector<double>{21.5, 3.14159, -0.5}, 0x0900);
    auto v = Make<TTextSensorChild>(sensor.get(), QSize(274, 213));
    EXPECT_EQ(CheckCells(*v, sep.Win, "sensor table"), 3);
    EXPECT_EQ(v->Grid().Cell(1, 1).substr(0, 5), fmt::format("21{}50", sep.Win));
    v.reset();
    sensor->CloseDevice(true);
  }
}

}  // namespace
}  // namespace qmx
