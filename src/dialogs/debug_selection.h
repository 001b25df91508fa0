#pragma once
// TFormDebugSelection: the root folder of the debug files, the application's
// own debug file and, per source, the switches of its debug and test data
// files. Ok checks the folder when a checked box makes a file, and writes
// "DebugRootFolder" and "Debug_LogMain"; the caller applies the per-source
// switches.
#include <QDialog>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dialogs/folder_selection.h"

class QCheckBox;
class QFrame;
class QGroupBox;
class QLineEdit;
class QPushButton;
class QScrollArea;

namespace qmx {

class TQMXSettings;
class TSessionItem;

// What the dialog shows of one source.
struct TDebugSourceInfo {
  int32_t Index = 0;
  std::string FriendlyName;
  int32_t Color = 0xFFFFFF;
  bool Sensor = false;  // sensors have no test data files
  bool SourceDebug = false;
  bool Reports = true;
  bool LowLevel = true;
  bool TestDataBin = false;
  bool TestDataReport = false;
};

TDebugSourceInfo DebugSourceInfo(TSessionItem& session);

class TFormDebugSelection : public QDialog {
  Q_OBJECT
 public:
  // Fixed heights of the parts (pixels).
  static constexpr int kTopHeight = 88;
  static constexpr int kBottomHeight = 40;
  static constexpr int kGroupHeight = 82;
  static constexpr int kBoxHeight = 24;

  explicit TFormDebugSelection(TQMXSettings& settings, QWidget* parent = nullptr);

  std::string RootFolder() const { return rootFolder_; }
  // Keeps the folder and creates it when missing (a failure shows at Ok).
  void SetRootFolder(const std::string& folder);
  void UpdateSourceGroups(const std::vector<TSessionItem*>& sessions);
  void UpdateSourceGroups(const std::vector<TDebugSourceInfo>& sources);

  // Box states of the source's group; false without group or box.
  bool GetSourceDebug(int32_t index) const { return BoxState(index, 1); }
  bool GetReports(int32_t index) const { return BoxState(index, 2); }
  bool GetLowLevel(int32_t index) const { return BoxState(index, 3); }
  bool GetTestDataBin(int32_t index) const { return BoxState(index, 4); }
  bool GetTestDataReport(int32_t index) const { return BoxState(index, 5); }

  // Modal; true when left with Ok.
  bool Execute();

  TFolderChooser ChooseFolder;
  std::function<void()> Beep;

  QLineEdit* RootEdit() const { return editRootFolder_; }
  QCheckBox* AppDebugBox() const { return cbAppDebug_; }
  QPushButton* BrowseButton() const { return browseRootBtn_; }
  QPushButton* OkButton() const { return okBtn_; }
  QPushButton* CancelButton() const { return cancelBtn_; }
  const std::vector<QGroupBox*>& SourceGroups() const { return groups_; }
  QCheckBox* FindSourceBox(int32_t index, int32_t templateNumber) const;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  bool BoxState(int32_t index, int32_t templateNumber) const;
  // A box is checked that makes a file (app or source debug file, test data).
  bool MakesFiles() const;
  QGroupBox* FindSourceGroup(int32_t index) const;
  void RemoveSourceGroups();
  void BrowseRootBtnClick();
  void OkBtnClick();
  void LayoutParts();

  TQMXSettings& settings_;
  std::string rootFolder_;
  QGroupBox* rootGroup_ = nullptr;
  QLineEdit* editRootFolder_ = nullptr;
  QPushButton* browseRootBtn_ = nullptr;
  QCheckBox* cbAppDebug_ = nullptr;
  QPushButton* okBtn_ = nullptr;
  QPushButton* cancelBtn_ = nullptr;
  std::vector<QGroupBox*> groups_;
  // Holds the source groups; scrolls when they do not fit on the screen.
  QScrollArea* groupArea_ = nullptr;
  QWidget* groupHost_ = nullptr;
  int groupsHeight_ = 0;
};

}  // namespace qmx
