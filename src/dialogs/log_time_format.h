#pragma once
// TFormLogTimeFormat: time stamp format, time zone and time source of the
// measurement log files. Ok refuses a changed format that gives no time; the
// format the dialog was given is taken as it is.
#include <QDialog>
#include <cstddef>
#include <string>

class QLineEdit;
class QPushButton;
class QRadioButton;

namespace qmx {

// The longest time text of a log line a format may give.
inline constexpr size_t kLogTimeTextMax = 64;
// What is wrong with format, for the user (empty: it gives a time of day of
// at most kLogTimeTextMax characters).
std::string LogTimeFormatProblem(const std::string& format);
bool LogTimeFormatUsable(const std::string& format);

class TFormLogTimeFormat : public QDialog {
  Q_OBJECT
 public:
  explicit TFormLogTimeFormat(QWidget* parent = nullptr);

  std::string GetTimeFormat() const;
  void SetTimeFormat(const std::string& format);
  // True: the counter's time stamps; false: the computer's time.
  bool GetQMBTime() const;
  void SetQMBTime(bool value);
  bool GetZoneUTC() const;
  void SetZoneUTC(bool value);

  // Modal; true when left with Ok.
  bool Execute();

  QLineEdit* FormatInput() const { return formatInput_; }
  QRadioButton* ZoneLocal() const { return rbZoneLocal_; }
  QRadioButton* ZoneUTC() const { return rbZoneUTC_; }
  QRadioButton* PCTime() const { return rbPCTime_; }
  QRadioButton* QMBTime() const { return rbQMBTime_; }
  QPushButton* OkButton() const { return btnOk_; }
  QPushButton* CancelButton() const { return btnCancel_; }

 private:
  QLineEdit* formatInput_ = nullptr;
  QRadioButton* rbZoneLocal_ = nullptr;
  QRadioButton* rbZoneUTC_ = nullptr;
  QRadioButton* rbPCTime_ = nullptr;
  QRadioButton* rbQMBTime_ = nullptr;
  QPushButton* btnOk_ = nullptr;
  QPushButton* btnCancel_ = nullptr;
  std::string given_;  // the format of SetTimeFormat
};

}  // namespace qmx
