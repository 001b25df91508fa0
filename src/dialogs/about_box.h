#pragma once
// TAboutBox: program icon, product name, version, the source library's file
// name and version, a comment and the legal notice.
#include <QDialog>
#include <QPixmap>
#include <string>

class QLabel;
class QPushButton;

namespace qmx {

class TAboutBox : public QDialog {
  Q_OBJECT
 public:
  explicit TAboutBox(QWidget* parent = nullptr);

  void SetProgramIcon(const QPixmap& icon);
  void SetProductName(const std::string& text);
  void SetVersion(const std::string& text);
  void SetLibraryFileName(const std::string& text);
  void SetLibraryVersion(const std::string& text);
  void SetComment(const std::string& text);

  QLabel* ProgramIcon() const { return programIcon_; }
  QLabel* ProductName() const { return productName_; }
  QLabel* Version() const { return version_; }
  QLabel* LibraryFileName() const { return libraryFile_; }
  QLabel* LibraryVersion() const { return libraryVersion_; }
  QLabel* Comments() const { return comments_; }
  QLabel* LegalNotice() const { return legal_; }
  QPushButton* OkButton() const { return okButton_; }

 private:
  QLabel* programIcon_ = nullptr;
  QLabel* productName_ = nullptr;
  QLabel* version_ = nullptr;
  QLabel* libraryFile_ = nullptr;
  QLabel* libraryVersion_ = nullptr;
  QLabel* comments_ = nullptr;
  QLabel* legal_ = nullptr;
  QPushButton* okButton_ = nullptr;
};

// The logo of the application: the letter Q on a blue square.
QPixmap ApplicationLogo(int size = 48);

}  // namespace qmx
