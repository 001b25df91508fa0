#pragma once
// TFormFolderSelection: a general folder chooser with a description; Ok
// accepts only a folder that exists (or can be made) and is writable.
// CheckFolderLater is that check, shared by the logging and debug dialogs.
#include <QDialog>
#include <functional>
#include <string>

#include "base/file_system.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace qmx {

// Usable when folder is not empty and names a writable folder, which is
// created (with its parents) when missing. Asked on a worker; the answer is
// waited for 1 s at most (then faNoAnswer).
TFolderAnswer IsFolderUsable(const std::string& folder);

// The Ok check of the folder dialogs, without waiting: the folder is asked
// on a worker and the dialog's events go on (busy is disabled meanwhile).
// Once the answer is there, usable() runs when the folder is usable; else
// where is logged, beep called, field + ": " + "Invalid path " + folder (or,
// after 1 s without an answer, "<folder> does not answer") shown under
// caption and focus given the keyboard focus; the dialog stays open.
void CheckFolderLater(QWidget* owner, const std::string& folder, const std::string& where,
                      const std::function<void()>& beep, const std::string& caption, const std::string& field,
                      QWidget* focus, QWidget* busy, std::function<void()> usable);

// folder with a trailing "/" (unchanged when empty or already ending in "/").
std::string WithTrailingSlash(std::string folder);

// The platform's folder chooser (caption, start folder); empty when cancelled.
using TFolderChooser = std::function<std::string(const std::string& caption, const std::string& start)>;
TFolderChooser SystemFolderChooser(QWidget* parent);

class TFormFolderSelection : public QDialog {
  Q_OBJECT
 public:
  explicit TFormFolderSelection(QWidget* parent = nullptr);

  std::string Description() const { return description_; }
  void SetDescription(const std::string& text);
  // The edit's text with a trailing "/".
  std::string Folder() const;
  void SetFolder(const std::string& folder);
  std::string StartFolder() const { return startFolder_; }
  void SetStartFolder(const std::string& folder) { startFolder_ = folder; }

  // Modal; true when left with Ok.
  bool Execute();

  // Replaced by tests.
  TFolderChooser ChooseFolder;
  std::function<void()> Beep;

  QLabel* DescriptionLabel() const { return lblDescription_; }
  QLineEdit* FolderEdit() const { return folderName_; }
  QPushButton* BrowseButton() const { return btnBrowse_; }
  QPushButton* OkButton() const { return btnOk_; }
  QPushButton* CancelButton() const { return btnCancel_; }

 private:
  void BrowseClick();
  void OkClick();

  std::string description_;
  std::string startFolder_;
  QLabel* lblDescription_ = nullptr;
  QLineEdit* folderName_ = nullptr;
  QPushButton* btnBrowse_ = nullptr;
  QPushButton* btnOk_ = nullptr;
  QPushButton* btnCancel_ = nullptr;
};

}  // namespace qmx
