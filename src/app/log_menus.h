#pragma once
// TLogMenus: the entries of the log definitions at the end of the "&Logging"
// menu: "&<n+1> Log <file>" with "Open Log File" / "Close Log File",
// "Change Log Configuration..." and "Remove Log Configuration". The entry's
// Tag (property) is the definition number. Window thread only.
#include <QPointer>
#include <cstdint>
#include <functional>
#include <string>

class QAction;
class QMenu;

namespace qmx {

class TMainForm;
class TMultiSampler;

// The file name relative to folder ("../" steps allowed); when that equals
// the stored name, the name without its folder.
std::string LogDisplayName(const std::string& fileName, const std::string& folder);

class TLogMenus {
 public:
  explicit TLogMenus(TMainForm& form);

  std::function<TMultiSampler*()> Sampler;
  // Switches logging of definition n on or off.
  std::function<void(int32_t n)> ToggleDefinition;
  // "Change Log Configuration...": the log-definition dialog for n, its
  // answer applied; true when the definition or its logging state changed.
  std::function<bool(int32_t n)> ChangeDefinition;
  // Refreshes the logging indicator of the main bar.
  std::function<void()> UpdateLoggingIndicator;
  // The info windows rebuild their logging check boxes.
  std::function<void()> RebuildInfoLogBoxes;
  // The program's folder the display names are relative to.
  std::string ProgramFolder;

  void MenuLogAddDefinition(int32_t n);
  void MenuLogUpdateCaptions();
  void MenuLogChangeDef(int32_t n);
  void MenuLogCheckRemovedDefinitions();
  void LogRemoveDefClick(int32_t n);

  // The entry of definition n (nullptr when none).
  QMenu* Entry(int32_t n) const;

 private:
  std::string Caption(int32_t n, const std::string& fileName) const;

  TMainForm& form_;
};

}  // namespace qmx
