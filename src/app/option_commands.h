#pragma once
// TOptionCommands: the handlers of the Options, Help and Logging menus: the
// decimal separators and the temperature unit with their propagation to
// sessions, views and the multi-sampler, the log root folder and log time
// settings, the manuals and About, new log definitions and switching them on
// and off, the debug files, "Show in Info Box" and the logging indicator.
// Window thread only.
#include <QTimer>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "logging/qmx_multi_sampler.h"

namespace qmx {

class TAboutBox;
class TAppSettings;
class TFormDebugSelection;
class TFormFolderSelection;
class TFormLogFileDefinition;
class TFormLogTimeFormat;
class TMainForm;
class TQMXSettings;
class TQmxAction;
class TSessionItem;
class TSplashForm;

inline constexpr const char* kManualEnglish = "QMX Manual.pdf";
inline constexpr const char* kManualGerman = "QMX Handbuch.pdf";
inline constexpr const char* kLibraryFileName = "libzt_library_64.so";
inline constexpr const char* kAboutComment = "Multi Source GUI for Z+T Phase + Frequency Counters";

// The sampler's options from the settings.
TSamplerOptions SamplerOptionsOf(TQMXSettings& settings);

struct TOptionForms {
  TFormFolderSelection* Folder = nullptr;
  TFormLogTimeFormat* LogTime = nullptr;
  TFormLogFileDefinition* LogDefinition = nullptr;
  TFormDebugSelection* Debug = nullptr;
  TAboutBox* About = nullptr;
  TSplashForm* Splash = nullptr;
};

class TOptionCommands {
 public:
  TOptionCommands(TMainForm& form, TQMXSettings& settings, TOptionForms forms);

  // ---- What the commands reach (set before Register) ----------------------------------
  // The sessions (one per index) and their copy sessions.
  std::function<std::vector<TSessionItem*>()> Sessions;
  std::function<std::vector<TSessionItem*>()> CopySessions;
  std::function<TQMX_MultiSampler*()> Sampler;
  // Starts a program without a shell and without waiting; false when it could not start.
  std::function<bool(const std::string& program, const std::vector<std::string>& args)> StartProgram;
  // Folder of the manuals (the program's folder by default).
  std::string ManualFolder;
  // Shows or hides a panel of a session's info window (when it has one).
  std::function<void(int32_t sessionIndex, int32_t panel, bool show)> ShowInfoPanel;
  // The Logging menu's entries of log definitions: a new one, and the captions.
  std::function<void(int32_t n)> LogDefinitionAdded;
  std::function<void()> LogCaptionsChanged;

  // Gives the menu entries and actions their handlers, enables them and
  // applies the stored options as the window's creation does.
  void Register();

  // ---- Handlers ------------------------------------------------------------------------------
  void OptionDecSepExecute(TQmxAction& action);
  void OptionTempUnitExecute(TQmxAction& action);
  void ApplyLogTimeChange(uint8_t flags);
  void UserManualExecute(bool german);
  void RootFolderExecute();
  void TimeSettingsExecute();
  void HelpAboutExecute();
  void InfoShowExecute(TQmxAction& action);
  void ToggleLogDefinition(int32_t n);
  void LogNewDefExecute();
  // "Change Log Configuration..." of definition n: the dialog loaded with it,
  // its answer applied; true when the definition changed.
  bool ChangeLogDefinition(int32_t n);
  void DebugFilesExecute();
  void UpdateLoggingIndicator();
  // Once a second: the indicator follows whether the main debug file is
  // being written (a write error stops it, space returning resumes it).
  void RefreshLoggingIndicator();
  // Start-up: the multi-sampler reads its definitions (files in a folder
  // that cannot be made move to the log root folder); saving writes them.
  void RestoreLogDefinitions();
  void SaveLogDefinitions(TAppSettings& settings);

  bool DebugLoggingActive() const { return debugLoggingActive_; }
  std::string IndicatorText() const { return indicatorText_; }

 private:
  std::vector<TSessionItem*> AllSessions() const;
  // A counter writes test data files (by its snapshot).
  bool TestDataRunning() const;
  // A source debug file is switched on.
  bool SourceDebugOn() const;
  TQMX_MultiSampler* GetSampler() const { return Sampler ? Sampler() : nullptr; }

  TMainForm& form_;
  TQMXSettings& settings_;
  TOptionForms forms_;
  bool debugLoggingActive_ = false;
  bool mainDebugWriting_ = false;
  bool testDataShown_ = false;
  bool sourceDebugShown_ = false;
  QTimer indicatorTimer_;
  std::string indicatorText_;
};

}  // namespace qmx
