// The per-source dialogs: load, edit, refused input and the Ok result.
#include <gtest/gtest.h>

#include <QButtonGroup>
#include <QCheckBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QTabWidget>
#include <QTableWidget>
#include <cstdlib>
#include <memory>

#include "base/sync_list.h"
#include "dialogs/allan_config_form.h"
#include "dialogs/channel_color_name.h"
#include "dialogs/digital_input_name.h"
#include "dialogs/linear_combinations.h"
#include "dialogs/nom_freq_form.h"
#include "dialogs/qhr_settings_form.h"
#include "dialogs/source_dialog_parts.h"
#include "qt_test_app.h"
#include "recording_boxes.h"
#include "sessions/zt_session.h"
#include "shots.h"
#include "widgets/channels.h"
#include "zt_session_access.h"

namespace qmx {
namespace {

using test::RecordingBoxes;

// Common ground of the dialog tests. SetUp puts a recorder in place of the message boxes, so a
// refusing dialog gets its OK at once instead of waiting for a user, and the test can read back
// what was shown. A test that expects no box must empty the recorder first if an earlier step may
// have filled it.
class SourceDialogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::TestApp();
    CreateSyncList();
    boxes_ = std::make_shared<RecordingBoxes>();
    SetMessageBoxes(boxes_);
  }
  void TearDown() override {
    // Undoes SetUp in reverse order. The recorder is taken out while boxes_ still holds it, so its
    // log stays readable until the fixture goes.
    SetMessageBoxes(nullptr);
    FreeSyncList();
  }
  // Answers an empty text when nothing was shown, so the tables below can compare accepted and
  // refused cases alike. It sees just the newest box; older ones stay in the recorder.
  std::string LastBox() const { return boxes_->shown.empty() ? "" : boxes_->shown.back().text; }
  // A counter session without a device.
  static std::unique_ptr<TZTSessionItem> Counter(int32_t index) {
    // The index decides the source letter in the captions: 0 gives [A], 2 gives [C] and 4 gives
    // [E].
    return std::make_unique<TZTSessionItem>(-1, index, nullptr, nullptr);
  }
  std::shared_ptr<RecordingBoxes> boxes_;
};

// Swaps the separators the dialogs use without SetFormat, so that ten million and a half reads
// 10.000.000,5. Code that assumes a decimal point fails with it.
TFormatSettings CommaFormat() {
  TFormatSettings fs;
  fs.DecimalSeparator = ',';
  fs.ThousandSeparator = '.';
  return fs;
}

// Sends one typed character to a watched editor through its filter.
QString Type(QObject& filter, QLineEdit& edit, QChar c) {
  // Repeated calls for the same editor do no harm: Qt moves a filter that is already installed to
  // the front instead of adding it twice.
  edit.installEventFilter(&filter);
  QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
  // sendEvent delivers at once and does not take ownership, so the event may live on the stack and
  // the new text can be read right after.
  QApplication::sendEvent(&edit, &press);
  return edit.text();
}

// ---- Allan decay -------------------------------------------------------------------------

TEST_F(SourceDialogsTest, AllanDecayTakes0To99AndRefusesTheRestNamingTheField) {
  TFormAllanConfig dialog;
  int beeps = 0;
  dialog.Beep = [&] { ++beeps; };
  EXPECT_EQ(dialog.GetDecay(), 98);
  dialog.SetDecay(42);
  EXPECT_EQ(dialog.DecayInput()->text(), "42");
  // Values outside 0..99 are ignored, not clamped: after 100 and -1 the edit still reads 42,
  // neither 99 nor 0.
  dialog.SetDecay(100);
  dialog.SetDecay(-1);
  EXPECT_EQ(dialog.DecayInput()->text(), "42");
  test::SaveLook(dialog, "allan_config.png");

  struct Case {
    const char* text;
    const char* error;  // nullptr: accepted
  };
  // There are two kinds of refusal: a whole number outside the range is repeated in the message,
  // anything else "cannot be read". 99999999999 does not fit 32 bits and must still count as out
  // of range, not wrap round or pass for unreadable text.
  const Case cases[] = {
      {"0", nullptr},
      {"99", nullptr},
      {"100", "Decay: 100 is outside 0..99"},
      {"99999999999", "Decay: 99999999999 is outside 0..99"},
      {"-1", "Decay: -1 is outside 0..99"},
      {"", "Decay: \"\" cannot be read.\nInput value between 0 and 99 (0: no decay)."},
      {"12x", "Decay: \"12x\" cannot be read.\nInput value between 0 and 99 (0: no decay)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Both records start empty for each case, because an accepted value must leave no beep and no
    // box, while a refused one beeps exactly once.
    beeps = 0;
    boxes_->shown.clear();
    dialog.DecayInput()->setText(c.text);
    EXPECT_EQ(dialog.Validate(), c.error == nullptr);
    EXPECT_EQ(beeps, c.error == nullptr ? 0 : 1);
    EXPECT_EQ(LastBox(), c.error == nullptr ? "" : c.error);
    if (c.error != nullptr) {
      EXPECT_EQ(boxes_->shown.back().caption, "Configure Allan Calculation");
    }
  }
  // What is typed reaches the edit as typed; Ok says what is wrong with it.
  dialog.DecayInput()->setText("");
  // The last table case, "12x", was refused and left one beep behind.
  beeps = 0;
  Type(dialog, *dialog.DecayInput(), '7');
  EXPECT_EQ(Type(dialog, *dialog.DecayInput(), 'a'), "7a");
  EXPECT_EQ(beeps, 0);
}

// ---- High-resolution channels -------------------------------------------------------

class QHRTest : public SourceDialogsTest {
 protected:
  void Load(int32_t rows = 4) {
    std::array<int32_t, kQHRChannelCount> colours{};
    colours.fill(0x00FF00);
    TQHRSettings s;
    // The stored factor 1.0 is deliberately not the one the grid shows for this pair, 10, so a
    // test can tell a computed factor from a copied one. This is the one channel that starts
    // switched on.
    s.Items[0] = {10e6, 9e6, 1.0L, true};
    dialog.LoadSettings(s, colours, rows);
  }
  TFormQHR dialog;
};

TEST_F(QHRTest, ShowsTheItemsAndComputesTheFactor) {
  Load();
  EXPECT_EQ(dialog.Grid()->rowCount(), 4);
  // CellText and EditCell count rows from 0, with column 1 for the nominal frequency, 2 for the LO
  // frequency and 3 for the factor. ToggleChannel counts channels from 1, so ToggleChannel(2)
  // further down switches row 1.
  EXPECT_EQ(dialog.CellText(0, 1), "10,000,000.000000000000");
  EXPECT_EQ(dialog.CellText(0, 2), "9,000,000.000000000000");
  EXPECT_EQ(dialog.CellText(0, 3), "10.000000000000");
  EXPECT_EQ(dialog.CellText(1, 1), "");
  dialog.EditCell(1, 1, "5000000");
  EXPECT_EQ(dialog.CellText(1, 1), "5,000,000.000000000000");
  // With the LO frequency still missing there is nothing to compute from, so the factor stays
  // empty rather than showing 0.
  EXPECT_EQ(dialog.CellText(1, 3), "");
  dialog.EditCell(1, 2, "4.000.000");  // thousands separators of the display format are wrong here
  EXPECT_EQ(dialog.CellText(1, 2), "4.000.000");
  dialog.EditCell(1, 2, "4,000,000");
  // 5 and 4 MHz give the same factor as 10 and 9 MHz. Both pairs are 1 MHz apart; nominal
  // frequency divided by that difference would give 5 here, so the factor is not that ratio.
  EXPECT_EQ(dialog.CellText(1, 3), "10.000000000000");
  // Before Ok the dialog answers an empty record.
  EXPECT_EQ(dialog.GetQHRSettings().Items[0].NominalFrequency, 0);
  dialog.ToggleChannel(2);
  dialog.accept();
  ASSERT_EQ(dialog.result(), QDialog::Accepted);
  const TQHRSettings out = dialog.GetQHRSettings();
  EXPECT_EQ(out.Items[1].NominalFrequency, 5e6);
  EXPECT_EQ(out.Items[1].LOFrequency, 4e6);
  EXPECT_TRUE(out.Items[1].Enabled);
  EXPECT_EQ(out.Items[1].Factor, 10.0L);
  // Row 0 came switched on from Load, row 1 was switched on by the toggle.
  EXPECT_EQ(out.EnabledCount, 2);
  Load(0);  // a counter without a channel count shows all channels
  EXPECT_EQ(dialog.Grid()->rowCount(), 24);
  // Cancel must answer the empty record, neither the 10 MHz just loaded nor the record left from
  // the Ok before.
  dialog.reject();
  EXPECT_EQ(dialog.GetQHRSettings().Items[0].NominalFrequency, 0);
}

TEST_F(QHRTest, OkRefusesIncompleteChannelsAndKeepsTheSettings) {
  struct Case {
    const char* nominal;
    const char* lo;
    bool enabled;
    const char* error;  // nullptr: accepted
    double nominalAfter, loAfter;
  };
  // The LO frequency must lie strictly below the nominal one, and this is checked even for a
  // channel that is off. Half a pair is an error only when the channel is on; when it is off, the
  // lone value is dropped and both come out as 0. An empty pair passes even when switched on.
  const Case cases[] = {
      {"10000000", "10000000", true, "Channel 3, LO Frequency: LO Frequency too large", 0, 0},
      {"10000000", "11000000", false, "Channel 3, LO Frequency: LO Frequency too large", 0, 0},
      {"", "9000000", true, "Channel 3, Nominal Frequency: Nominal Frequency missing", 0, 0},
      {"", "9000000", false, nullptr, 0, 0},  // LO cleared
      {"10000000", "", true, "Channel 3, LO Frequency: LO Frequency missing", 0, 0},
      {"10000000", "", false, nullptr, 0, 0},  // nominal cleared
      {"-", "1", true, "Channel 3, Nominal Frequency: Invalid floating point input -", 0, 0},
      {"", "", true, nullptr, 0, 0},
      {"10000000", "9000000", true, nullptr, 10e6, 9e6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.nominal) + " / " + c.lo);
    Load();
    boxes_->shown.clear();
    dialog.EditCell(2, 1, c.nominal);
    dialog.EditCell(2, 2, c.lo);
    // Toggling means switching on here, because the Load above leaves channel 3 off. Row 2 in the
    // two edits is the same channel.
    if (c.enabled) dialog.ToggleChannel(3);
    dialog.accept();
    // The fifth case is refused right after an accepted one, so the old Accepted must not survive
    // the new load and the refused Ok.
    EXPECT_EQ(dialog.result() == QDialog::Accepted, c.error == nullptr);
    if (c.error != nullptr) {
      EXPECT_EQ(LastBox(), c.error);
      EXPECT_EQ(boxes_->shown.back().kind, mbInfo);
      // A refused Ok followed by cancel answers the empty record: the count is 0 although channel
      // 1 was loaded switched on.
      dialog.reject();
      EXPECT_EQ(dialog.GetQHRSettings().EnabledCount, 0);
      continue;
    }
    const TQHRSettings out = dialog.GetQHRSettings();
    EXPECT_EQ(out.Items[2].NominalFrequency, c.nominalAfter);
    EXPECT_EQ(out.Items[2].LOFrequency, c.loAfter);
    // A channel that ends up without frequencies is stored as off, even if the user had switched
    // it on: the case with two empty cells expects false.
    EXPECT_EQ(out.Items[2].Enabled, c.enabled && c.nominalAfter != 0);
    EXPECT_EQ(out.Items[0].NominalFrequency, 10e6);  // untouched row
  }
}

TEST_F(QHRTest, LoadsFromACounterSession) {
  auto z = Counter(2);
  z->FriendlyName = "Maser";
  TQHRSettings s;
  s.Items[4] = {20e6, 19e6, 1.0L, true};
  ZtState::QHRSettings(*z) = s;
  // The settings were written straight into the session's state, so they are published before the
  // dialog reads the session.
  z->PublishSamplerFacts();
  dialog.SetFormat(CommaFormat());
  dialog.LoadFromSession(*z);
  EXPECT_EQ(dialog.windowTitle(), "[C: Maser] QMB High Resolution Channels");
  EXPECT_EQ(dialog.Grid()->rowCount(), 24);
  // Items[4] is channel 5 and grid row 4. The expected text follows what the session itself
  // answers for that channel: 20 MHz in the comma format, or an empty cell if it reports none.
  EXPECT_EQ(dialog.CellText(4, 1), z->GetQHRChannel(5).NominalFrequency != 0 ? "20.000.000,000000000000" : "");
  // "," and "." typed show as the display separator; other keys as typed.
  QLineEdit edit;
  Type(*dialog.KeyFilter(), edit, '1');
  Type(*dialog.KeyFilter(), edit, '.');
  Type(*dialog.KeyFilter(), edit, 'x');
  EXPECT_EQ(Type(*dialog.KeyFilter(), edit, '5'), "1,x5");
  test::SaveLook(dialog, "qhr_settings.png");
}

// ---- Nominal frequencies and calibration ----------------------------------------

TNomFreqSource NomSource() {
  TNomFreqSource s;
  s.CaptionPrefix = "[B]";
  s.Colour = 0x0080FF;
  s.ChannelCount = 4;
  // The values sit around the lower limit: 4000 is the lowest one accepted, 3999 lies just below
  // and shows as "----", and 0 shows as "0 Hz". Index 3 is channel 4, which the high-resolution
  // flag locks in mode 0.
  s.Value = {10e6, 4000, 3999, 0};
  s.Calculated = {10.000001e6, 5e6, 0, 0};
  s.Colours.fill(0xFF8000);
  s.HighResolution[3] = true;
  return s;
}

TEST_F(SourceDialogsTest, NominalFrequenciesShowParseAndRangeCheck) {
  TFormNomFreq dialog;
  // Mode 0 edits nominal frequencies, mode 1 calibration values. The mode is set before the load,
  // which fills the grid for it.
  dialog.SetMode(0);
  dialog.LoadSource(NomSource());
  EXPECT_EQ(dialog.windowTitle(), "[B] Nominal Frequencies");
  EXPECT_EQ(dialog.Grid()->rowCount(), 4);
  // CellText, CanEditRow and GetChannelValue count from 1 in this dialog, while the items of the
  // grid count from 0: item(1, 1) below is the cell of channel 2.
  EXPECT_EQ(dialog.CellText(1, 1), "10,000,000.00000000000 Hz");
  EXPECT_EQ(dialog.CellText(2, 1), "4,000.00000000000 Hz");
  EXPECT_EQ(dialog.CellText(3, 1), "----");
  EXPECT_EQ(dialog.CellText(4, 1), "0 Hz");
  EXPECT_TRUE(dialog.CanEditRow(3));
  EXPECT_FALSE(dialog.CanEditRow(4));  // high-resolution channel
  test::SaveLook(dialog, "nom_freq.png");

  struct Case {
    const char* text;
    const char* error;  // nullptr: accepted
    double value;
  };
  // Thousands separators and the unit in either case are accepted, but "MHz" is not converted and
  // makes the whole text invalid. "----" and "0" both store 0, so a cell the dialog itself fills
  // with dashes can be read back.
  const Case cases[] = {
      {"5000000", nullptr, 5e6},
      {"4,000 hz", nullptr, 4000},
      {"----", nullptr, 0},
      {"0", nullptr, 0},
      {"3999", "Channel 2, Nominal Frequency: Frequency out of range (4kHz ... 130 MHz)", 0},
      {"131072000.01", "Channel 2, Nominal Frequency: Frequency out of range (4kHz ... 130 MHz)", 0},
      {"-", "Channel 2, Nominal Frequency: Invalid floating point input -", 0},
      {"10 MHz", "Channel 2, Nominal Frequency: Invalid floating point input 10 MHz", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    boxes_->shown.clear();
    // A refused Validate must leave the stored value alone, so it is noted before the cell
    // changes. The accepted cases do change it, hence the fresh reading in each round.
    const double before = dialog.GetChannelValue(2);
    dialog.Grid()->item(1, 1)->setText(c.text);
    EXPECT_EQ(dialog.Validate(), c.error == nullptr);
    if (c.error != nullptr) {
      EXPECT_EQ(LastBox(), c.error);
      EXPECT_EQ(boxes_->shown.back().caption, "[B] Nominal Frequencies");
      EXPECT_EQ(dialog.GetChannelValue(2), before);
      EXPECT_EQ(dialog.GetChannelValue(1), 10e6);
    } else {
      EXPECT_EQ(dialog.GetChannelValue(2), c.value);
    }
  }
  // A value typed in is shown in the format again; an out-of-range one stays as typed.
  dialog.Grid()->item(1, 1)->setText("7000000");
  // Setting the cell text is enough to trigger the formatting; no Validate call lies in between.
  EXPECT_EQ(dialog.CellText(2, 1), "7,000,000.00000000000 Hz");
  dialog.Grid()->item(1, 1)->setText("3999");
  EXPECT_EQ(dialog.CellText(2, 1), "3999");
  // The arrow takes the measured average over.
  dialog.TakeCurrent(1);
  // The average of channel 1 in NomSource is 10.000001e6, one hertz above its nominal value.
  EXPECT_EQ(dialog.CellText(1, 1), "10,000,001.00000000000 Hz");
  // A channel number past the 24 channels answers 0 instead of reading beyond the array.
  EXPECT_EQ(dialog.GetChannelValue(25), 0);
}

TEST_F(SourceDialogsTest, NominalFrequenciesInTheCommaFormat) {
  TFormNomFreq dialog;
  dialog.SetFormat(CommaFormat());
  dialog.SetMode(0);
  dialog.LoadSource(NomSource());
  EXPECT_EQ(dialog.CellText(1, 1), "10.000.000,00000000000 Hz");
  // Blanks around the text and the upper-case unit must not disturb the parsing, and the points
  // are thousands separators here: the value is 10000000.5.
  dialog.Grid()->item(0, 1)->setText(" 10.000.000,5 HZ ");
  ASSERT_TRUE(dialog.Validate());
  EXPECT_EQ(dialog.GetChannelValue(1), 10000000.5);
}

TEST_F(SourceDialogsTest, CalibrationValuesKeepTheReferenceChannel) {
  TFormNomFreq dialog;
  dialog.SetMode(1);
  TNomFreqSource s = NomSource();
  s.Value = {};
  s.WriteDevice = true;
  s.UseDeviceCalib = true;
  s.DeviceCalibReceived = true;
  s.DeviceCalibration = {0, 1.5, -2.25, 0};
  s.Calculated = {0, 1.75, 0, 0};
  // The source brings its own range check for mode 1, which gets the value by reference. This one
  // accepts magnitudes below 1000, so 2000 is refused further down.
  s.CheckCalibration = [](double& v) { return std::fabs(v) < 1000; };
  dialog.LoadSource(s);
  EXPECT_EQ(dialog.windowTitle(), "[B] Calibration Values");
  EXPECT_TRUE(dialog.UseDeviceCalib());
  EXPECT_TRUE(dialog.Editable());
  // Channel 1 is the reference that the others are calibrated against: it gets no arrow and cannot
  // be edited. Column 1 holds the value, column 2 the arrow and column 3 the measured average.
  EXPECT_EQ(dialog.CellText(1, 2), "");  // reference: no arrow
  EXPECT_FALSE(dialog.CanEditRow(1));
  EXPECT_TRUE(dialog.CanEditRow(4));  // no high-resolution lock in mode 1
  EXPECT_EQ(dialog.CellText(2, 1), "1.500 ns");
  EXPECT_EQ(dialog.CellText(3, 1), "-2.250 ns");
  EXPECT_EQ(dialog.CellText(2, 3), "1.750 ns");
  test::SaveLook(dialog, "calibration.png");

  // Grid row 3 is channel 4. The valid 1.5 of channel 2 has to stay as it is when this cell is
  // refused.
  dialog.Grid()->item(3, 1)->setText("2000 ns");
  EXPECT_FALSE(dialog.Validate());
  EXPECT_EQ(LastBox(), "Channel 4, Calibration: Calibration value 2000 out of range");
  EXPECT_EQ(dialog.GetChannelValue(2), 1.5);
  dialog.TakeCurrent(0);  // the title of the arrow column takes every row
  EXPECT_EQ(dialog.CellText(4, 1), "0 ns");
  ASSERT_TRUE(dialog.Validate());
  // Taking every row also replaced the bad 2000 ns of channel 4 by its average 0, which is why
  // Validate now passes. Channel 2 went from 1.5 to its average 1.75.
  EXPECT_EQ(dialog.GetChannelValue(2), 1.75);
  EXPECT_TRUE(dialog.WriteDevice());

  // Without received device values nothing can be edited.
  s.DeviceCalibReceived = false;
  // The source still asks for device values and for writing them; the missing reception alone
  // locks the grid.
  dialog.SetMode(1);
  dialog.LoadSource(s);
  EXPECT_FALSE(dialog.Editable());
  EXPECT_FALSE(dialog.CanEditRow(2));
}

TEST_F(SourceDialogsTest, NominalFrequenciesLoadFromACounterSession) {
  auto z = Counter(0);
  z->SetNomFreq(1, 5e6);
  TFormNomFreq dialog;
  dialog.SetMode(0);
  dialog.LoadFromSession(*z);
  EXPECT_EQ(dialog.windowTitle(), "[A] Nominal Frequencies");
  EXPECT_EQ(dialog.Grid()->rowCount(), 24);  // no channel count yet
  EXPECT_EQ(dialog.CellText(1, 1), "5,000,000.00000000000 Hz");
  dialog.SetMode(1);
  // The same session is loaded again after the change of mode, so caption and cells belong to the
  // calibration values.
  dialog.LoadFromSession(*z);
  EXPECT_EQ(dialog.windowTitle(), "[A] Calibration Values");
  EXPECT_FALSE(dialog.WriteDevice());
}

// ---- Linear combinations ------------------------------------------------------------------

TEST_F(SourceDialogsTest, LinearCombinationsReadAll48FactorsBeforeTakingAny) {
  TFormLinearCombs dialog;
  dialog.SetFormat(CommaFormat());
  dialog.SetSourceLetter('D');
  dialog.SetColour(0x00FFFF);
  TLinearArray lin{};
  lin[0].Name = "Mean";
  lin[0].Factors[0] = 0.5;
  lin[0].Factors[1] = 0.5;
  lin[1].Name = "Diff";
  lin[1].Factors[23] = -1;
  dialog.SetLinearArray(lin);
  EXPECT_EQ(dialog.windowTitle(), "[D] Linear Combinations");
  // FactorCell counts combinations and channels from 1, the arrays from 0: Factors[23] of lin[1]
  // is FactorCell(2, 24).
  EXPECT_EQ(dialog.FactorCell(1, 1)->text(), "0,5");
  EXPECT_EQ(dialog.FactorCell(2, 24)->text(), "-1");
  EXPECT_EQ(dialog.NameEdit(2)->text(), "Diff");
  test::SaveLook(dialog, "linear_combinations.png");

  struct Case {
    int32_t comb, channel;
    const char* text;
    const char* error;
  };
  // An empty or blank cell is an error and not a silent 0, because a channel is left out by typing
  // 0. The comma is the decimal separator here, so "1,2,3" has one too many.
  const Case cases[] = {
      {2, 24, "-", "LC 2, Channel 24, Factor: Invalid floating point input -"},
      {2, 13, "1.5", "LC 2, Channel 13, Factor: Invalid floating point input 1.5"},  // "." is no decimal separator here
      {1, 12, "1,2,3", "LC 1, Channel 12, Factor: Invalid floating point input 1,2,3"},
      {1, 2, "", "LC 1, Channel 2, Factor: Factor missing (0: the channel takes no part)"},  // emptied
      {2, 20, " ", "LC 2, Channel 20, Factor: Factor missing (0: the channel takes no part)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    dialog.SetLinearArray(lin);
    // Two valid changes go in next to the bad cell. If Ok stored cells while still reading them,
    // the name or the factor of channel 3 would show up in the array after the refusal.
    dialog.NameEdit(1)->setText("Changed");
    dialog.FactorCell(1, 3)->setText("2");
    dialog.FactorCell(c.comb, c.channel)->setText(c.text);
    dialog.accept();
    EXPECT_NE(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(LastBox(), c.error);
    EXPECT_EQ(boxes_->shown.back().caption, "[D] Linear Combinations");
    // The refusal brings up the page that holds the bad cell; pages count from 0, combinations
    // from 1.
    EXPECT_EQ(dialog.Pages()->currentIndex(), c.comb - 1);
    // Nothing was taken, not even the cells before the bad one.
    EXPECT_EQ(dialog.GetLinearArray()[0].Name, "Mean");
    EXPECT_EQ(dialog.GetLinearArray()[0].Factors[2], 0.0);
  }
  dialog.SetLinearArray(lin);
  // A name the stored list cannot hold is refused, not changed.
  dialog.NameEdit(1)->setText("A, B");
  // The cells were loaded afresh above, so the name is the only thing left to refuse.
  dialog.accept();
  EXPECT_NE(dialog.result(), QDialog::Accepted);
  EXPECT_EQ(LastBox(), "LC 1, Name: \"A, B\" cannot be stored: a name may not hold a comma followed by a blank. "
                       "Write it as \"A,B\", for instance.");
  EXPECT_EQ(dialog.GetLinearArray()[0].Name, "Mean");
  dialog.NameEdit(1)->setText("A,B");
  dialog.FactorCell(1, 2)->setText("0");
  dialog.FactorCell(2, 7)->setText("-0,25");
  dialog.accept();
  ASSERT_EQ(dialog.result(), QDialog::Accepted);
  // The refused dialog stayed usable: the corrected name and both new factors arrive together, the
  // typed 0 takes channel 2 out of the first combination, and untouched factors keep their values.
  const TLinearArray& out = dialog.GetLinearArray();
  EXPECT_EQ(out[0].Name, "A,B");
  EXPECT_EQ(out[0].Factors[0], 0.5);
  EXPECT_EQ(out[0].Factors[1], 0.0);
  EXPECT_EQ(out[1].Factors[6], -0.25);
  EXPECT_EQ(out[1].Factors[23], -1.0);

  // A typed point is shown as the comma; every other key as typed.
  int beeps = 0;
  dialog.Beep = [&] { ++beeps; };
  QLineEdit edit;
  Type(*dialog.KeyFilter(), edit, '2');
  Type(*dialog.KeyFilter(), edit, '.');
  Type(*dialog.KeyFilter(), edit, '5');
  EXPECT_EQ(Type(*dialog.KeyFilter(), edit, 'e'), "2,5e");
  EXPECT_EQ(beeps, 0);
}

// ---- Digital-input names ---------------------------------------------------------------------

TEST_F(SourceDialogsTest, DigitalInputNamesKeepEveryBoardAndWriteOnOk) {
  auto z = Counter(1);
  // Each name carries its own board and bit, such as "W4_5" for board 4, bit 5, so a mixed-up
  // index shows in the text.
  for (int c = 0; c < 4; ++c)
    for (int b = 0; b < 32; ++b)
      ZtState::WIOSigNames(*z)[size_t(c)][size_t(b)] = "W" + std::to_string(c + 1) + "_" + std::to_string(b);
  z->PublishSamplerFacts();
  TFormDigitalInputName dialog;
  dialog.SetColour(z->Color);
  dialog.LoadFromSession(*z);
  EXPECT_EQ(dialog.Board(), 1);
  // Boards count from 1 and bits from 0, so this is entry [0][17] of the session's names.
  EXPECT_EQ(dialog.NameCell(17)->text(), "W1_17");
  test::SaveLook(dialog, "digital_input_names.png");
  dialog.NameCell(17)->setText("Door, left");
  dialog.SelectBoard(3);
  EXPECT_EQ(dialog.NameCell(0)->text(), "W3_0");
  dialog.NameCell(31)->setText("Alarm");
  dialog.SelectBoard(1);
  EXPECT_EQ(dialog.NameCell(17)->text(), "Door, left");  // switching keeps what was typed
  // Cancel leaves the session as it was.
  dialog.reject();
  EXPECT_EQ(ZtState::WIOSigNames(*z)[0][17], "W1_17");
  // The names are stored as a ", " list: Ok refuses such a name, on its board.
  dialog.SelectBoard(2);
  // Board 2 is on show while the bad name sits on board 1. Ok therefore has to check the boards
  // that are not visible too, and switch to the one it complains about.
  dialog.accept();
  EXPECT_NE(dialog.result(), QDialog::Accepted);
  EXPECT_EQ(LastBox(), "WIO 1, Bit 17, Name: \"Door, left\" cannot be stored: a name may not hold a comma followed "
                       "by a blank. Write it as \"Door,left\", for instance.");
  EXPECT_EQ(dialog.Board(), 1);
  dialog.NameCell(17)->setText("Door,left");
  dialog.accept();
  ASSERT_EQ(dialog.result(), QDialog::Accepted);
  // The caller stores the names after an accepted Ok. The checks cover a corrected name, a name
  // typed on another board, and one on a board that was not edited.
  dialog.StoreToSession(*z);
  EXPECT_EQ(ZtState::WIOSigNames(*z)[0][17], "Door,left");
  EXPECT_EQ(ZtState::WIOSigNames(*z)[2][31], "Alarm");
  EXPECT_EQ(ZtState::WIOSigNames(*z)[3][5], "W4_5");
}

// ---- Channel colours and names ----------------------------------------------------------------

TEST_F(SourceDialogsTest, ChannelColorNameOneAndTwoGrids) {
  TFormChannelColorName dialog;
  TZT_ChannelData qmb;
  InitChannelData(qmb, cdkReal);
  TZT_ChannelData hmv;
  InitChannelData(hmv, cdkHMV);
  // The last argument is the channel count of the second grid; 0 hides that grid and keeps the
  // dialog narrow.
  dialog.LoadChannels('A', 0x00FF00, qmb, 3, false, hmv, 0);
  EXPECT_EQ(dialog.windowTitle(), "[A] Channel Color and Name");
  EXPECT_EQ(dialog.Grid(1)->rowCount(), 3);
  EXPECT_TRUE(dialog.Grid(2)->isHidden());
  EXPECT_EQ(dialog.width(), 421);
  const int threeRows = dialog.Grid(1)->height();
  // Three rows alone would need far less; the grid keeps room for seven rows of at least 24
  // pixels. Eight rows below must make it taller.
  EXPECT_GE(threeRows, 7 * 24);  // still 7 rows high
  test::SaveLook(dialog, "channel_color_name_1.png");

  dialog.LoadChannels('B', 0x00FF00, qmb, 8, false, hmv, 4);
  EXPECT_FALSE(dialog.Grid(2)->isHidden());
  EXPECT_FALSE(dialog.LikeQMB()->isHidden());
  EXPECT_EQ(dialog.width(), 653);
  EXPECT_GT(dialog.Grid(1)->height(), threeRows);
  EXPECT_EQ(dialog.LabelColor()->text(), "Select color for QMB channel 1");
  test::SaveLook(dialog, "channel_color_name_2.png");

  // A colour of the palette goes to the selected row of the active grid.
  dialog.SelectCell(2, 3);
  EXPECT_EQ(dialog.LabelColor()->text(), "Select color for HMV channel 3");
  dialog.SelectColor(7);
  // Both grids have a channel 3, so the first grid's colour is compared with the loaded one as
  // well: the choice must not spill over.
  EXPECT_EQ(GetChannelDataColor(dialog.GetSecondChannelData(), 3), dialog.ColorBox()->GetChannelColor(7));
  EXPECT_EQ(GetChannelDataColor(dialog.GetChannelData(), 3), GetChannelDataColor(qmb, 3));
  // "Like QMB" copies the stored names of the first grid, not its edited cells.
  dialog.Grid(1)->item(0, 1)->setText("Maser, H1");
  dialog.LikeQMBClick();
  EXPECT_EQ(dialog.Grid(2)->item(0, 1)->text(), "Channel_1");
  // The names are stored as a ", " list: Ok refuses such a name.
  dialog.accept();
  EXPECT_NE(dialog.result(), QDialog::Accepted);
  EXPECT_EQ(LastBox(), "Channel 1, Name: \"Maser, H1\" cannot be stored: a name may not hold a comma followed by a "
                       "blank. Write it as \"Maser,H1\", for instance.");
  // The refused name stays in the cell for correction, but the channel data still holds the old
  // one.
  EXPECT_EQ(GetChannelDataName(dialog.GetChannelData(), 1), "Channel_1");
  dialog.Grid(1)->item(0, 1)->setText("Maser,H1");
  dialog.accept();
  ASSERT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_TRUE(dialog.NamesChanged());
  EXPECT_EQ(GetChannelDataName(dialog.GetChannelData(), 1), "Maser,H1");
  EXPECT_EQ(GetChannelDataName(dialog.GetSecondChannelData(), 1), "Channel_1");

  // Unchanged names: nothing changed.
  dialog.LoadChannels('B', 0x00FF00, dialog.GetChannelData(), 8, false, hmv, 0);
  // The dialog's own result was loaded again, so cells and stored names agree, and NamesChanged
  // must fall back from the true of the previous Ok.
  dialog.accept();
  EXPECT_FALSE(dialog.NamesChanged());
}

TEST_F(SourceDialogsTest, ChannelColorNameOfASessionWithoutDevice) {
  auto z = Counter(4);
  z->Color = 0xFF00FF;
  SetChannelDataName(z->Channels, 2, "Cs");
  TFormChannelColorName dialog;
  dialog.LoadFromSession(*z);
  EXPECT_EQ(dialog.windowTitle(), "[E] Channel Color and Name");
  EXPECT_EQ(dialog.ChannelCount(1), 24);  // device not open: all channels
  EXPECT_FALSE(dialog.FirstGridHmv());
  // Channel 2 is grid row 1; its name comes from the session's channel data.
  EXPECT_EQ(dialog.Grid(1)->item(1, 1)->text(), "Cs");
}

}  // namespace
}  // namespace qmx
