/*
 * Lets the user set the time stamp format, zone and source of the log files, and tests a format
 * before it is taken. LogTimeFormatProblem runs a format on two sample times and returns a text
 * for the user, empty when the format will do. The dialog calls it when Ok is pressed, and then
 * either closes or stays open with the field selected. SetTimeFormat has to come before Execute,
 * because the format it stores is exempt from the test; the getters give the result afterwards.
 */
#include "dialogs/log_time_format.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>
#include <fmt/format.h>

#include <algorithm>

#include "base/datetime_pattern.h"
#include "base/messages.h"
#include "base/utils.h"
#include "dialogs/dialog_parts.h"
#include "widgets/text.h"

namespace qmx {

namespace {

// Radio buttons exclude each other among siblings, so a group box per pair keeps zone and source
// independent. The first of each pair starts checked: Local and PC Time. The buttons are handed
// back through the references and belong to the box.
QGroupBox* RadioPair(QWidget* parent, const char* title, QRadioButton*& first, const char* firstText,
                     QRadioButton*& second, const char* secondText) {
  auto* box = new QGroupBox(QString::fromUtf8(title), parent);
  auto* l = new QVBoxLayout(box);
  first = new QRadioButton(QString::fromUtf8(firstText), box);
  second = new QRadioButton(QString::fromUtf8(secondText), box);
  first->setChecked(true);
  l->addWidget(first);
  l->addWidget(second);
  return box;
}

}  // namespace

std::string LogTimeFormatProblem(const std::string& format) {
  // A long format is shown shortened: the box stays narrow, the field holds it whole.
  constexpr size_t kShownMax = 48;
  // A format of 48 bytes is shown whole; of 60 bytes the first 36 and the last 9 remain, which
  // with the three dots makes 48 again.
  const std::string shown = format.size() <= kShownMax
                                ? "\"" + format + "\""
                                : fmt::format("\"{}...{}\" ({} characters)", format.substr(0, kShownMax - 12),
                                              format.substr(format.size() - 9), format.size());
  const std::string head = "Format string: " + shown;
  if (TrimText(format).empty())
    return head + " is empty.\nEnter a format such as YYMMDD HHNNSS,ZZZ (NN=minutes, ZZZ=milliseconds).";
  // Two times of one day that differ in every field of the time: a format
  // without a time of day (a date alone too) gives both the same text.
  const std::string a = FormatDateTimePattern(format, EncodeDateTime({2026, 12, 13, 12, 34, 56, 789}));
  // A single time field is enough: SS gives 56 and 05, while YYMMDD gives 261213 both times and is
  // refused.
  const std::string b = FormatDateTimePattern(format, EncodeDateTime({2026, 12, 13, 3, 4, 5, 6}));
  if (a == b)
    return head + " gives no time of day.\nAdd HH (hours), NN (minutes), SS (seconds) or ZZZ (milliseconds) "
                  "outside quotes, besides YY, MM, DD.";
  // The two texts can differ in length, so the longer one counts; exactly kLogTimeTextMax still
  // passes.
  const size_t longest = std::max(a.size(), b.size());
  if (longest > kLogTimeTextMax)
    return head + fmt::format(" gives a time of {} characters.\nA log line takes a time of at most {} characters.",
                              longest, kLogTimeTextMax);
  return {};
}

bool LogTimeFormatUsable(const std::string& format) { return LogTimeFormatProblem(format).empty(); }

TFormLogTimeFormat::TFormLogTimeFormat(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("FormLogTimeFormat"));
  setWindowTitle(QStringLiteral("Log Files: Time Format"));
  auto* layout = new QVBoxLayout(this);
  auto* formatBox = new QGroupBox(QStringLiteral("Format string"), this);
  auto* fl = new QVBoxLayout(formatBox);
  formatInput_ = new QLineEdit(QStringLiteral("YYMMDD HHNNSS,ZZZ"), formatBox);
  formatInput_->setObjectName(QStringLiteral("FormatInput"));
  formatInput_->setToolTip(QStringLiteral("NN=minutes, ZZZ=milliseconds"));
  fl->addWidget(formatInput_);
  layout->addWidget(formatBox);
  auto* row = new QHBoxLayout();
  row->addWidget(RadioPair(this, "Time zone", rbZoneLocal_, "Local", rbZoneUTC_, "UTC+0"));
  row->addWidget(RadioPair(this, "Time source", rbPCTime_, "PC Time", rbQMBTime_, "QMB Time"));
  layout->addLayout(row);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  btnOk_ = new QPushButton(QStringLiteral("Ok"), this);
  btnCancel_ = new QPushButton(QStringLiteral("Cancel"), this);
  btnOk_->setDefault(true);
  buttons->addWidget(btnOk_);
  buttons->addWidget(btnCancel_);
  layout->addLayout(buttons);
  connect(btnOk_, &QPushButton::clicked, this, [this] {
    // The comparison with given_ is exact, so an added space already makes the format a changed
    // one.
    const std::string format = GetTimeFormat();
    // Only a changed format is checked: the one the dialog was given stays usable.
    const std::string problem = format == given_ ? std::string() : LogTimeFormatProblem(format);
    if (problem.empty()) {
      accept();
      return;
    }
    // The focus first: the box opens off the field it names.
    formatInput_->setFocus(Qt::OtherFocusReason);
    formatInput_->selectAll();
    ErrorBox(problem, FromQ(windowTitle()));
  });
  connect(btnCancel_, &QPushButton::clicked, this, &QDialog::reject);
  resize(300, sizeHint().height());
}

std::string TFormLogTimeFormat::GetTimeFormat() const { return FromQ(formatInput_->text()); }
void TFormLogTimeFormat::SetTimeFormat(const std::string& format) {
  given_ = format;
  formatInput_->setText(ToQ(format));
}
bool TFormLogTimeFormat::GetQMBTime() const { return rbQMBTime_->isChecked(); }
// Checking one button clears the other, while unchecking would not select its partner, so the
// setters check the wanted button.
void TFormLogTimeFormat::SetQMBTime(bool value) { (value ? rbQMBTime_ : rbPCTime_)->setChecked(true); }
bool TFormLogTimeFormat::GetZoneUTC() const { return rbZoneUTC_->isChecked(); }
void TFormLogTimeFormat::SetZoneUTC(bool value) { (value ? rbZoneUTC_ : rbZoneLocal_)->setChecked(true); }

// False for Cancel and for Esc; the inputs keep what was typed then, so the getters are to be read
// only after true.
bool TFormLogTimeFormat::Execute() {
  setWindowModality(Qt::ApplicationModal);
  return exec() == QDialog::Accepted;
}

}  // namespace qmx
