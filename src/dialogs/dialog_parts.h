#pragma once
// Small pieces shared by the view dialogs: the thin colour strip at the top
// of a dialog and the text of a session in a source list.
#include <functional>
#include <string>
#include <string_view>

#include "sessions/channel_data.h"

class QCheckBox;
class QDialog;
class QGridLayout;
class QGroupBox;
class QLineEdit;
class QHBoxLayout;
class QPushButton;
class QTableWidget;
class QWidget;

namespace qmx {

class TSessionItem;
class TZT_Channels;

// A strip of the given height that shows one colour (clBtnFace: the dialog's
// own background).
QWidget* NewColorStrip(QWidget* parent, int height);
void SetStripColor(QWidget* strip, TColor color);
// The session's letter, followed by ": " and its friendly name when that is
// not empty.
std::string SourceItemText(const TSessionItem& session);
// A row of "Ok" and "Cancel" (rejects) at the right, named "btnOk" and
// "btnCancel". Ok is the default button unless okIsDefault is false; it
// accepts, or runs onOk instead when that is given.
QHBoxLayout* NewOkCancelRow(QDialog* dialog, QPushButton*& ok, QPushButton*& cancel, bool okIsDefault = true,
                            std::function<void()> onOk = {});
// The " Window Title " group of the view dialogs: "Default" (checked) and
// the title input, enabled while "Default" is not checked.
QGroupBox* NewWindowTitleGroup(QWidget* parent, QCheckBox*& cbDefault, QLineEdit*& input);
// The settings below a warning grid: "Min. count before warning", "Next
// warning after" (minutes) and "Add warnings to log files".
struct TWarningInputs {
  QLineEdit* Repeat = nullptr;
  QLineEdit* Idle = nullptr;
  QCheckBox* AddLog = nullptr;
};
QGridLayout* NewWarningInputs(QWidget* parent, TWarningInputs& inputs);
// The "Ok"/"Cancel" row of the warning dialogs (buttons named "btnOk" and
// "btnCancel").
QHBoxLayout* NewWarningButtons(QDialog* dialog);
// Refuses a field that cannot be read: an error box titled with the dialog's
// caption names the field, repeats the text and says what the field takes;
// then the field has the focus (a line edit with its text selected).
void RefuseField(QWidget* dialog, QWidget* field, const std::string& name, const std::string& typed,
                 const std::string& accepts);
// The text of a refused field as RefuseField shows it.
std::string RefusedFieldText(const std::string& name, const std::string& typed, const std::string& accepts);
// The one form of every refusal that names its field: field + ": " + message,
// the field led by its channel where it has one ("Channel 3, Nominal
// Frequency: Frequency out of range (4kHz ... 130 MHz)").
std::string FieldMessage(const std::string& field, const std::string& message);
// "Channel " + channel + ", " + field.
std::string ChannelField(int32_t channel, const std::string& field);
// A name that cannot be stored as typed: names are kept in ", "-separated
// lists, so a comma followed by a blank is refused (empty when the name can
// be stored). The text names the field and says what to write instead.
std::string NameListRefusal(const std::string& field, const std::string& typed);
// Refuses a grid cell: an error box titled with the dialog's caption says
// message, then the cell has the focus.
void RefuseCell(QWidget* dialog, QTableWidget* grid, int row, int column, const std::string& message);
inline constexpr const char* kMailAddressAccepts =
    "Enter an email address such as name@example.com (several separated by commas).";
// True when text looks like one e-mail address: name@domain, no blanks.
bool IsMailAddress(std::string_view text);
// The grid takes the record with count channels (1..24), its visible cells
// counted again.
void SetGridRecord(TZT_Channels& grid, const TZT_ChannelData& record, int32_t count);

}  // namespace qmx
