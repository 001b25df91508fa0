#include "dialogs/log_time_format.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>
#include <fmt/format.h>

#include "base/datetime_pattern.h"
#include "dialogs/dialog_parts.h"
#include "widgets/text.h"

namespace qmx {

namespace {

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

bool LogTimeFormatUsable(const std::string& format) {
  // Two times of one day that differ in every field of the time: a format
  // without a time of day (a date alone too) gives both the same text.
  const std::string a = FormatDateTimePattern(format, EncodeDateTime({2026, 12, 13, 12, 34, 56, 789}));
  const std::string b = FormatDateTimePattern(format, EncodeDateTime({2026, 12, 13, 3, 4, 5, 6}));
  return a != b && a.size() <= kLogTimeTextMax && b.size() <= kLogTimeTextMax;
}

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
    const std::string format = GetTimeFormat();
    if (LogTimeFormatUsable(format)) {
      accept();
      return;
    }
    RefuseField(this, formatInput_, "Format string", format,
                fmt::format("Enter a format with a time of day, HH, NN, SS or ZZZ (NN=minutes, "
                            "ZZZ=milliseconds), besides YY, MM, DD, whose time has at most {} characters.",
                            kLogTimeTextMax));
  });
  connect(btnCancel_, &QPushButton::clicked, this, &QDialog::reject);
  resize(300, sizeHint().height());
}

std::string TFormLogTimeFormat::GetTimeFormat() const { return FromQ(formatInput_->text()); }
void TFormLogTimeFormat::SetTimeFormat(const std::string& format) { formatInput_->setText(ToQ(format)); }
bool TFormLogTimeFormat::GetQMBTime() const { return rbQMBTime_->isChecked(); }
void TFormLogTimeFormat::SetQMBTime(bool value) { (value ? rbQMBTime_ : rbPCTime_)->setChecked(true); }
bool TFormLogTimeFormat::GetZoneUTC() const { return rbZoneUTC_->isChecked(); }
void TFormLogTimeFormat::SetZoneUTC(bool value) { (value ? rbZoneUTC_ : rbZoneLocal_)->setChecked(true); }

bool TFormLogTimeFormat::Execute() {
  setWindowModality(Qt::ApplicationModal);
  return exec() == QDialog::Accepted;
}

}  // namespace qmx
