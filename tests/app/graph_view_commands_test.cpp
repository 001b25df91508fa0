// The graph-view commands: a new graph from the selection dialog, a double
// graph and back, "Change Window Settings..." and "Center Values..." on the
// active view.
#include "app/graph_view_commands.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

#include <QPushButton>

#include "app/graph_dialogs.h"
#include "app/main_form.h"
#include "dialogs/graph_center.h"
#include "dialogs/persist_selection.h"
#include "base/qmx_settings.h"
#include "qt_test_app.h"
#include "sessions/qmb_data.h"
#include "sessions/session_item.h"
#include "views/graph_ports.h"
#include "views/table_fixture.h"
#include "views/graphic_child.h"
#include "widgets/channels.h"
#include "widgets/plot.h"
#include "widgets/qmx_action.h"
#include "widgets/screens.h"
#include "temp_dir.h"

namespace qmx {
namespace {

namespace fs = std::filesystem;

// The dialog as the commands see it, answered by the test.
class TFakeSelection : public TGraphViewSelection {
 public:
  void SetNewWindow(bool v) override { NewWindow = v; }
  void FillSourceCombos(const std::vector<TSessionItem*>& s) override { Sessions = s; }
  void SetViewCaption(const std::string& c) override { Caption = c; }
  void SetAdjust256(bool visible, bool value) override {
    AdjustVisible = visible;
    Adjust = value;
  }
  bool Adjust256() const override { return Adjust; }
  // Sides are numbered from 1: side 2 goes to index 1 and every other number to index 0, so no
  // argument can reach outside the array.
  void SetSideSelection(int32_t side, const TGraphSideSelection& s) override { Sides[side == 2 ? 1 : 0] = s; }
  TGraphSideSelection GetSideSelection(int32_t side) const override { return Sides[side == 2 ? 1 : 0]; }
  void SetSources(TSessionItem* l, TSessionItem* r) override {
    Left = l;
    Right = r;
  }
  TSessionItem* LeftSource() const override { return Left; }
  TSessionItem* RightSource() const override { return Right; }
  bool IsVirtual() const override { return false; }
  void SetWindowTitle(const std::string& t) override { Title = t; }
  std::string WindowTitle() const override { return Title; }
  // Stands in for the modal loop: the command has filled the fields before this call, Answer edits
  // them as a user would, and the command reads them back afterwards. Answer also runs when Ok is
  // false, so a test can cancel with changed fields.
  bool Run() override {
    ++Runs;
    if (Answer) Answer(*this);
    return Ok;
  }
  bool NewWindow = false, AdjustVisible = false, Adjust = false, Ok = true;
  int32_t Runs = 0;
  std::vector<TSessionItem*> Sessions;
  std::string Caption, Title;
  std::array<TGraphSideSelection, 2> Sides{};
  TSessionItem* Left = nullptr;
  TSessionItem* Right = nullptr;
  // Stays set until a test replaces it, so a later run repeats the same edits; when empty, the
  // fields stay as the command left them.
  std::function<void(TFakeSelection&)> Answer;
};

// Records the caption of each counter request and returns false like a cancelled dialog, leaving
// the result untouched. Sensor and persist requests leave no trace in Captions.
class TCountingDialogs : public TGraphDialogs {
 public:
  bool CounterCenter(const TGraphCenterRequest& rq, TGraphCenterResult&) override {
    Captions.push_back(rq.Caption);
    return false;
  }
  bool SensorCenter(const TSensorCenterRequest&, double&, int32_t&) override { return false; }
  void PersistSelection(const TPersistRequest&) override {}
  std::vector<std::string> Captions;
};

class GraphViewCommandsTest : public ::testing::Test {
 protected:
  // The application object must exist before the form, which is a widget. The form is built before
  // the first assertion, so TearDown, which gtest runs even after a fatal failure here, finds a
  // form to shut down.
  void SetUp() override {
    test::TestApp();
    settings = std::make_unique<TQMXSettings>((dir / "qmx.ini").string(), dir.string() + "/");
    form = std::make_unique<TMainForm>(*settings, std::make_unique<TNoSessions>(),
                                       std::make_shared<TFixedScreen>(QRect(0, 0, 1920, 1080)));
    for (int32_t k = 0; k < 2; ++k) {
      auto store = std::make_shared<TQMB_DataManagement>(-1, k, false);
      // Four hex digits: rmFrequency from bit 12 upwards, 9 in the next digit and an empty low
      // byte, so the header ends in 900.
      std::string report = fmt::format("{:04X}", (rmFrequency << 12) | (9 << 8));
      // One field per channel, right-aligned to 26 characters: the ten characters of the value get
      // 16 blanks in front. With the header the report is 4 + 3 * 27 = 85 characters long.
      for (int i = 0; i < 3; ++i) report += fmt::format(";{:>26}", "10000000.5");
      ASSERT_EQ(store->ExtractData(report, 1000), 1);
      sessions[static_cast<size_t>(k)] = std::make_unique<test::TTableTestSession>(k, store);
      sessions[static_cast<size_t>(k)]->IntervalMs = 100;
    }
    // The list holds raw pointers while the fixture keeps ownership, so the sessions must live as
    // long as a view or the dialog may refer to them.
    commands = std::make_unique<TGraphViewCommands>(*form, *settings, &dialog, [this] {
      return std::vector<TSessionItem*>{sessions[0].get(), sessions[1].get()};
    });
    commands->Register();
  }
  // A test may have installed a dialogs object from its own stack, already gone by now, so the
  // pointer is cleared before the form shuts down. The form is freed here because member
  // destruction, in reverse order, would free the sessions before it.
  void TearDown() override {
    SetGraphDialogs(nullptr);
    form->Shutdown();
    form.reset();
  }
  // Channels count from 1 and channel 2 is always off: Side(mode, 3) enables 1 and 3, Side(mode,
  // 2) only 1. The gap shows whether the enabled flags reach the view, not just the count.
  static TGraphSideSelection Side(int32_t mode, int32_t channels) {
    TGraphSideSelection s;
    InitChannelData(s.Channels, cdkReal);
    s.Channels.Count = channels;
    for (int32_t i = 1; i <= channels; ++i) SetChannelDataEnabled(s.Channels, i, i != 2);
    InitChannelData(s.LinCombs, cdkLinComb);
    s.LinCombs.Count = 0;
    s.Mode = mode;
    return s;
  }
  test::TTempDir tmp;
  // Initialised from tmp, so it has to be declared after it.
  fs::path dir = tmp.Dir();
  std::unique_ptr<TQMXSettings> settings;
  std::unique_ptr<TMainForm> form;
  TFakeSelection dialog;
  std::array<std::unique_ptr<test::TTableTestSession>, 2> sessions;
  std::unique_ptr<TGraphViewCommands> commands;
};

// Takes one graph through four dialog runs: created, made double, made standard again, and a
// cancelled change. The same pointer is checked throughout, so a change has to alter the open
// view.
TEST_F(GraphViewCommandsTest, NewGraphDoubleGraphAndBack) {
  dialog.Answer = [this](TFakeSelection& d) {
    d.Left = sessions[0].get();
    d.Sides[0] = Side(gmFreqAbs, 3);
  };
  form->Action("ViewGraphic")->Execute();
  EXPECT_TRUE(dialog.NewWindow);
  EXPECT_EQ(dialog.Sessions.size(), 2u);
  // ActiveChild counts from 1, so child 1 is Children()[0]. Without this check a 0 would become a
  // huge index after the subtraction and the cast.
  ASSERT_GE(form->ActiveChild(), 1);
  auto* g = qobject_cast<TGraphicChild*>(form->Children()[static_cast<size_t>(form->ActiveChild() - 1)].Form.data());
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->GetGraphicMode(), gmFreqAbs);
  EXPECT_EQ(g->LeftChannels().MaxChannels(), 3);
  EXPECT_FALSE(g->LeftChannels().GetChannelEnabled(2));
  EXPECT_TRUE(g->LeftChannels().GetChannelEnabled(3));
  EXPECT_EQ(g->GetSecondSession(), nullptr);
  EXPECT_EQ(g->Grafik().IntervalMs(), 100);

  // Change the active graph: preset from the view, then a double graph.
  dialog.Answer = [this](TFakeSelection& d) {
    // Only the right side and the title are answered; the left side must come through the change
    // as it was.
    d.Right = sessions[1].get();
    d.Sides[1] = Side(gmFreqRel, 2);
    d.Title = "Two masers";
  };
  form->Action("ViewChange")->Execute();
  EXPECT_FALSE(dialog.NewWindow);
  EXPECT_TRUE(dialog.AdjustVisible);
  EXPECT_EQ(dialog.Sides[0].Mode, gmFreqAbs);
  EXPECT_EQ(dialog.Left, sessions[0].get());
  EXPECT_EQ(g->GetSecondSession(), sessions[1].get());
  EXPECT_EQ(g->GetGraphicModeRight(), gmFreqRel);
  EXPECT_EQ(g->RightChannels().MaxChannels(), 2);
  EXPECT_EQ(g->Title(), "Two masers");
  EXPECT_FALSE(g->RightPanel().isHidden());

  // Standard graph again: the second session goes.
  dialog.Answer = [](TFakeSelection& d) { d.Right = nullptr; };
  form->Action("ViewChange")->Execute();
  // Sides[1] still holds the gmFreqRel selection of the previous run, so the null right source
  // alone ends the double graph.
  EXPECT_EQ(g->GetSecondSession(), nullptr);
  EXPECT_TRUE(g->RightPanel().isHidden());

  // Cancel changes nothing.
  dialog.Ok = false;
  // Chooses a second source although the run is cancelled: were the answer taken over, the graph
  // would be double again and the check below would fail.
  dialog.Answer = [this](TFakeSelection& d) { d.Right = sessions[1].get(); };
  form->Action("ViewChange")->Execute();
  EXPECT_EQ(g->GetSecondSession(), nullptr);
}

// After every "Change Window Settings..." Ok (mode, double or standard graph)
// and every Range step the axes show the scale the traces are drawn at.
TEST_F(GraphViewCommandsTest, AxesShowTheDrawingScaleAfterEveryChange) {
  dialog.Answer = [this](TFakeSelection& d) {
    d.Left = sessions[0].get();
    d.Sides[0] = Side(gmFreqAbs, 3);
  };
  form->Action("ViewGraphic")->Execute();
  auto* g = qobject_cast<TGraphicChild*>(form->Children()[static_cast<size_t>(form->ActiveChild() - 1)].Form.data());
  ASSERT_NE(g, nullptr);
  // Refreshes the view, then compares each axis with the scale entry selected for its side. Side 2
  // is checked only while a second session is set.
  auto check = [&](const std::string& step) {
    g->UpdateDisplay();
    for (int32_t k = 1; k <= (g->GetSecondSession() != nullptr ? 2 : 1); ++k) {
      const TGraphSide& s = g->Side(k);
      EXPECT_DOUBLE_EQ(g->Grafik().Axis(k).UnitsPerDivision, s.Scales[static_cast<size_t>(s.Selected)].UnitsPerDiv)
          << step << " side " << k;
    }
  };
  check("new graph");
  g->Button("Range ++")->click();
  check("range ++");
  struct Step {
    const char* name;
    int32_t left, right;  // right -1: standard graph
  };
  // Each step gives the left side another mode than the step before, and the sequence goes from
  // standard to double and back.
  for (const Step st : {Step{"phase", gmPhase, -1}, Step{"double", gmFreqAbs, gmFreqRel}, Step{"double phase", gmPhase, gmPhase},
                        Step{"standard", gmFreqRel, -1}, Step{"frequency", gmFreqAbs, -1}}) {
    dialog.Answer = [this, st](TFakeSelection& d) {
      d.Sides[0] = Side(st.left, 3);
      d.Right = st.right >= 0 ? sessions[1].get() : nullptr;
      if (st.right >= 0) d.Sides[1] = Side(st.right, 2);
    };
    form->Action("ViewChange")->Execute();
    check(st.name);
    // Moves the range after the check, so the next change starts from a scale that has been
    // stepped.
    g->Button("Range -")->click();
    check(std::string(st.name) + " range -");
  }
}

TEST_F(GraphViewCommandsTest, CentreValuesOnlyForAnActiveGraph) {
  TCountingDialogs dialogs;
  SetGraphDialogs(&dialogs);
  commands->GraphCenterExecute();  // no view
  EXPECT_TRUE(dialogs.Captions.empty());
  dialog.Answer = [this](TFakeSelection& d) {
    d.Left = sessions[0].get();
    d.Sides[0] = Side(gmFreqAbs, 3);
  };
  form->Action("ViewGraphic")->Execute();
  form->Action("GraphCenter")->Execute();
  ASSERT_EQ(dialogs.Captions.size(), 1u);
  EXPECT_EQ(dialogs.Captions[0], "[A] Absolute Frequency Offset");
  // The message view is no graph: nothing happens.
  form->ViewMessagesExecute();
  form->SetActiveChild(form->MessageView()->Tag());
  // One run so far, from creating the graph. The commands are called directly below, so whether
  // their actions are enabled plays no part.
  const int32_t runs = dialog.Runs;
  commands->ViewChangeExecute();
  commands->GraphCenterExecute();
  EXPECT_EQ(dialog.Runs, runs);
  EXPECT_EQ(dialogs.Captions.size(), 1u);
}

TEST_F(GraphViewCommandsTest, DialogFormsAnswerTheViewsRequests) {
  TFormGraphCenterZT counter;
  TFormGraphCenterSensor sensor;
  TFormPersistSelection persist;
  int32_t runs = 0;
  // Replaces showing the forms: it tells them apart by address, edits them as a user would and
  // returns true for Ok.
  TGraphDialogForms forms(counter, sensor, persist, TFormatSettings{}, [&](QDialog& d) {
    ++runs;
    if (&d == &sensor) {
      sensor.SetCenterValue(20.5);
      sensor.SetOffset(2);
    }
    // The handlers are tested first because calling an empty std::function throws.
    if (&d == &persist && persist.OnEnablePersist) persist.OnEnablePersist(3, true);
    if (&d == &persist && persist.OnClearPersist) persist.OnClearPersist(3, false);
    return true;
  });
  TGraphCenterRequest rq;
  rq.Caption = "[A] Phase Difference";
  rq.Session = sessions[0].get();
  InitChannelData(rq.Channels, cdkReal);
  rq.Channels.Count = 3;
  rq.Values = {1.5, -2.25, 3.0};
  TGraphCenterResult result;
  ASSERT_TRUE(forms.CounterCenter(rq, result));
  // The runner leaves the counter form alone, so the requested values must come back unchanged.
  EXPECT_EQ(result.Values, rq.Values);
  EXPECT_EQ(counter.windowTitle().toStdString(), rq.Caption);
  double value = 0;
  int32_t offset = 0;
  // Asks with 21.0 and offset 0 while the runner enters 20.5 and 2, so the results can only come
  // from the form.
  ASSERT_TRUE(forms.SensorCenter({"[B] Sensor", 0xFF, 21.0, 0}, value, offset));
  EXPECT_DOUBLE_EQ(value, 20.5);
  EXPECT_EQ(offset, 2);
  TPersistRequest pr;
  InitChannelData(pr.Channels, cdkReal);
  int32_t persisted = 0, cleared = 0;
  // The sign carries the flag: channel 3 switched on gives 3, switched off -3, so one comparison
  // checks both arguments.
  pr.OnEnablePersist = [&](int32_t ch, bool on) { persisted = on ? ch : -ch; };
  pr.OnClearPersist = [&](int32_t ch) { cleared = ch; };
  forms.PersistSelection(pr);
  EXPECT_EQ(persisted, 3);
  EXPECT_EQ(cleared, 3);
  EXPECT_FALSE(persist.OnEnablePersist);  // nothing stays bound to the view
  EXPECT_EQ(runs, 3);
}

}  // namespace
}  // namespace qmx
