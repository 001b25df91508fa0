#pragma once
// TFormLogFileDefinition: edits one measurement log file definition: the
// file (name, folder, name format, size limit, header, open at once, time
// synchronisation) and one panel per contributing source part with its data
// types, channels, linear combinations and digital-input cards. Panels are
// keyed by (source index, panel kind).
#include <QDialog>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "logging/log_definition.h"
#include "sessions/channel_data.h"

class QCheckBox;
class QComboBox;
class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QScrollArea;
class QVBoxLayout;

namespace qmx {

class TSessionItem;
class TZT_Channels;
class TZT_LinCombs;

// Panel kinds.
enum TLogPanelKind : int32_t { pkQMB = 0, pkSensor = 1, pkHMV = 2, pkQMBVirtual = 3, pkHMVVirtual = 4 };

// What the dialog needs to know of one source.
struct TLogSourceInfo {
  int32_t Index = 0;
  std::string FriendlyName;
  int32_t Color = 0xFFFF00;
  int32_t SessionType = 0;  // 0 counter, above 0 sensor
  uint32_t Serial = 0xFFFFFFFF;
  bool HasQmbPart = true;
  bool HasHmvPart = false;
  bool HmvOnly = false;
  bool HmvSourceCopy = true;  // the HMV part is presented by the copy session
  bool PhaseValues = true;
  bool FrequencyValues = true;
  bool PhaseDiffValues = true;
  bool RawDataMode = false;
  int32_t QmbChannelCount = 0;
  int32_t HmvChannelCount = 0;
  int32_t SensorChannelCount = 0;
  TZT_ChannelData Channels;
  TZT_ChannelData HmvChannels;
  TZT_ChannelData VirtualChannels;
  TZT_ChannelData HmvVirtualChannels;
  TZT_ChannelData LinCombChannels;
  int32_t VirtualChannelCount = 0;
  int32_t HmvVirtualChannelCount = 0;
  std::string VirtualDescription;
  std::string HmvVirtualDescription;
  bool LinCombsInUse = false;
  int32_t WioCards = 0;

  bool IsCounter() const { return SessionType == 0; }
};

TLogSourceInfo LogSourceInfo(TSessionItem& session);

// Short name of a type box (by its Tag) in the automatic file name.
std::string LogTypeShortName(int32_t tag, bool qmbPanel);
// Byte limit of an item of "Limit file size"; item of a limit (0 unless exact).
int64_t FileSizeLimitOfItem(int32_t item);
int32_t FileSizeItemOfLimit(int64_t limit);

class TFormLogFileDefinition : public QDialog {
  Q_OBJECT
 public:
  explicit TFormLogFileDefinition(QWidget* parent = nullptr);
  ~TFormLogFileDefinition() override;

  // ---- Protocol of the main window ------------------------------------------------
  void ResetDialog();
  void FillSourceCombo(const std::vector<TSessionItem*>& sessions);
  void FillSourceCombo(const std::vector<TLogSourceInfo>& sources);
  void LoadLogDefinition(int32_t number, const TLogDefinition& definition);
  // Nothing without a panel.
  std::optional<TLogDefinition> BuildLogDefinition();
  bool GetAddHeader() const;
  bool GetLogEnabled() const;
  int64_t GetFileSizeLimit() const;
  bool GetPrependDate() const;
  bool Changed() const { return changed_; }
  void SetRootFolder(const std::string& folder) { rootFolder_ = folder; }
  std::string RootFolder() const { return rootFolder_; }
  std::string FileName() const { return fileName_; }
  void SetDefinitionNumber(int32_t n) { definitionNumber_ = n; }
  int32_t DefinitionNumber() const { return definitionNumber_; }
  // Modal; true when left with Ok.
  bool Execute();

  virtual void SetHideLinCombs(bool hide) { hideLinCombs_ = hide; }
  bool GetLinCombsHidden() const { return hideLinCombs_; }
  virtual bool SupportsLogType(const TLogSourceInfo& source, int32_t type) const;

  // ---- Replaced by tests -------------------------------------------------------------
  // Open-file chooser (folder, file) -> chosen path; empty when cancelled.
  std::function<std::string(const std::string& folder, const std::string& file)> ChooseFile;
  std::function<void()> Beep;

  // ---- Parts, for tests ----------------------------------------------------------------
  QComboBox* SourceCombo() const { return comboSource_; }
  QPushButton* AddButton() const { return btnAdd_; }
  QPushButton* RemoveButton() const { return btnRemove_; }
  QPushButton* OkButton() const { return btnOk_; }
  QPushButton* CancelButton() const { return btnCancel_; }
  QPushButton* BrowseButton() const { return btnBrowse_; }
  QLineEdit* FileEdit() const { return editFileName_; }
  QCheckBox* AutoNameBox() const { return cbFileNameAuto_; }
  QCheckBox* AddHeaderBox() const { return cbAddHeader_; }
  QCheckBox* EnabledBox() const { return cbEnabled_; }
  QCheckBox* SyncTimeBox() const { return cbSyncTime_; }
  QLabel* WarningLabel() const { return labelWarning_; }
  // The four kind boxes: QMB, QMB virtual, HMV, HMV virtual.
  QCheckBox* KindBox(int32_t i) const { return kindBoxes_[static_cast<size_t>(i)]; }
  void SetFileDateItem(int32_t item);
  void SetFileSizeItem(int32_t item);
  int32_t PanelCount() const { return static_cast<int32_t>(panels_.size()); }
  // (source index, kind) of panel i.
  std::pair<int32_t, int32_t> PanelKey(int32_t i) const;
  QFrame* Panel(int32_t sourceIndex, int32_t kind) const;
  QCheckBox* TypeBox(int32_t sourceIndex, int32_t kind, int32_t tag) const;
  TZT_Channels* ChannelGrid(int32_t sourceIndex, int32_t kind) const;
  TZT_LinCombs* LinCombGrid(int32_t sourceIndex, int32_t kind) const;
  QCheckBox* WioBox(int32_t sourceIndex, int32_t k) const;
  QPushButton* SelectButton(int32_t sourceIndex, int32_t kind, bool none) const;
  std::string SourceLetters() const { return sourceLetters_; }
  std::string TypesName() const { return typesName_; }
  bool DifferentDevices() const { return differentDevices_; }
  QScrollArea* ScrollBox() const { return scrollBox_; }
  int BaseHeight() const { return baseHeight_; }

 private:
  struct TPanel;

  void ComboSourceChange();
  void SourceKindClick();
  void AddClick();
  void RemoveClick();
  void BrowseClick();
  void EndClick(bool ok);
  // Ok's end once the folder was found usable.
  void AcceptFileName(const std::string& folder, const std::string& name);
  void SelectClick(TPanel& panel, bool none);
  void LogTypeClick(TPanel& panel, QCheckBox& box);
  void ChannelsChannelEnabled(TPanel& panel, TZT_Channels& grid, int32_t channel, bool on);
  void FileNameAutoClick();

  const TLogSourceInfo* ChosenSource() const;
  bool SourceHasPanel(int32_t sourceIndex) const;
  TPanel* FindPanel(int32_t sourceIndex, int32_t kind) const;
  void AddSourcePanels(const TLogSourceInfo& source, const std::vector<int32_t>& kinds);
  TPanel& AddSourcePanel(const TLogSourceInfo& source, int32_t kind, int32_t comboPos);
  void RemovePanel(size_t i);
  void LoadSimpleLogDefinition(TPanel& panel, const TSimpleLogDefinition& simple);
  TSimpleLogDefinition BuildSimpleLogDefinition(const TPanel& panel) const;
  void UpdateOkButton();
  void BuildTypesNamePart(const TPanel& panel);
  void UpdateAutoFileName();
  void ShowFileName();
  void CheckDifferentDevices();
  void UpdateHeight();

  std::vector<TLogSourceInfo> sources_;  // by combo position
  std::vector<std::unique_ptr<TPanel>> panels_;
  std::string rootFolder_;
  std::string fileName_;
  std::string sourceLetters_;
  std::string typesName_;
  int32_t definitionNumber_ = 0;
  int32_t loadedNumber_ = -1;
  std::optional<TLogDefinition> edited_;
  bool changed_ = false;
  bool typeDropped_ = false;
  bool loading_ = false;
  int64_t firstSerial_ = -1;
  bool differentDevices_ = false;
  bool hideLinCombs_ = false;
  int baseHeight_ = 0;

  QLineEdit* editFileName_ = nullptr;
  QPushButton* btnBrowse_ = nullptr;
  QCheckBox* cbFileNameAuto_ = nullptr;
  std::array<QRadioButton*, 2> rgFileDate_{};
  std::array<QRadioButton*, 6> rgFileSize_{};
  QComboBox* comboSource_ = nullptr;
  QPushButton* btnAdd_ = nullptr;
  QPushButton* btnRemove_ = nullptr;
  std::array<QCheckBox*, 4> kindBoxes_{};
  QScrollArea* scrollBox_ = nullptr;
  QWidget* panelHost_ = nullptr;
  QVBoxLayout* panelLayout_ = nullptr;
  QLabel* labelWarning_ = nullptr;
  QCheckBox* cbAddHeader_ = nullptr;
  QCheckBox* cbEnabled_ = nullptr;
  QCheckBox* cbSyncTime_ = nullptr;
  QPushButton* btnOk_ = nullptr;
  QPushButton* btnCancel_ = nullptr;
};

}  // namespace qmx
