#pragma once
// TSessionCommands: what the per-session commands do. Each handler finds its
// session from the action's Tag (session index x 256 + item), composes the
// device command and hands it to the session, or shows a dialog filled from
// the session and writes the answer back.
//
// Window thread only. A handler looks its session up by index every time and
// holds it by shared ownership while a dialog is open; the answer is applied
// only when the same session still holds the index.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <array>

#include "base/messages.h"
#include "base/qhr_settings.h"
#include "sessions/channel_data.h"
#include "widgets/qmx_action.h"

namespace qmx {

class TFormClockAlarm;
class TFormSensorRange;
class TMainForm;
class TSessionItem;
class TZTSessionItem;
class TZTSessionShell;

// The per-source dialogs as the commands use them. Each shows its dialog
// modally, loaded from the session, and answers false on Cancel; nothing is
// written into the session here (the commands apply the answer).
class TSourceDialogs {
 public:
  virtual ~TSourceDialogs() = default;
  struct TChannelAnswer {
    TZT_ChannelData First;      // the first grid
    bool FirstIsHmv = false;    // the first grid holds HMV channels
    bool HasSecond = false;     // a counter's HMV channels in the second grid
    TZT_ChannelData Second;
    bool NamesChanged = false;
  };
  struct TNomFreqAnswer {
    TChannelValues Values{};      // channel 1 at [0]
    bool UseDeviceCalib = false;  // "Enable Calibration"
    bool WriteDevice = false;     // the firmware takes calibration values
  };
  using TWIONames = std::array<std::array<std::string, 32>, 4>;

  // "Channel Colors/Names..."
  virtual bool ExecuteChannelColorName(TSessionItem& s, TChannelAnswer& answer) = 0;
  // "Digital-Input Names...": the 4 x 32 names.
  virtual bool ExecuteDigitalInputNames(TZTSessionItem& z, TWIONames& names) = 0;
  // Mode 0 nominal frequencies, mode 1 HMV calibration values of shown.
  virtual bool ExecuteNomFreq(int32_t mode, TZTSessionItem& shown, TNomFreqAnswer& answer) = 0;
  virtual bool ExecuteQHR(TZTSessionItem& z, TQHRSettings& answer) = 0;
  virtual bool ExecuteAllanConfig(int32_t decay, int32_t& answer) = 0;
  virtual bool ExecuteLinearCombs(char letter, int32_t colour, const TLinearArray& current, TLinearArray& answer) = 0;
  // "Run Local Server...": run and port (0: auto).
  virtual bool ExecuteLocalServer(TZTSessionItem& z, bool& run, uint16_t& port) = 0;
};

// Command characters of the device command actions.
inline constexpr int32_t kModeBase = 0x40;
inline constexpr int32_t kRateBase = 0x20;
inline constexpr int32_t kScramblerBase = 0x50;
inline constexpr uint8_t kCmdClearTransmit = 0x80;
inline constexpr uint8_t kCmdGetVersion = 0x01;
inline constexpr uint8_t kCmdReCenter = 0x0A;
inline constexpr uint8_t kCmdSyncEnable = 0x0F;
inline constexpr int32_t kSyncEnableItem = 3;

// Description text of the transmit-channel command for n channels (0: all).
std::string ChannelTransmitText(int32_t n);

class TSessionCommands {
 public:
  TSessionCommands(TMainForm& form, TZTSessionShell& shell);
  ~TSessionCommands();

  // Gives the main window's actions their handlers and enables them.
  void Install();
  // The handler of a main action by name; clones run the same handler.
  TQmxAction::THandler HandlerFor(const std::string& baseName);

  void SendCharCommand(uint8_t c, const std::string& description, int32_t index);
  void SendStringCommand(const std::string& bytes, const std::string& description, int32_t index);
  // Transmit channels 1..n (0: all); false (and an error line) outside 0..23.
  bool DoChannelTransmit(int32_t index, int32_t n);

  // ---- Dialogs (not owned); a missing one leaves its command without effect ----
  TSourceDialogs* Dialogs = nullptr;
  TFormClockAlarm* ClockAlarmForm = nullptr;
  TFormSensorRange* SensorRangeForm = nullptr;
  // The remote login: the token on Ok; false when cancelled or refused
  // (the hook shows why it refused).
  std::function<bool(std::string& token)> AskLogin;
  // A session's names, colours or channels changed (captions of menus and views).
  std::function<void(int32_t index)> SessionEdited;
  // Nominal frequencies changed: the session's graphic views clear their graphs.
  std::function<void(int32_t index)> ClearGraphs;

  // ---- Handlers (the action's Tag names the session) -----------------------------
  void DeviceModeExecute(TQmxAction& a);
  void DeviceRateExecute(TQmxAction& a);
  void DeviceScramblerExecute(TQmxAction& a);
  void ActionClearTransmitExecute(TQmxAction& a);
  void ActionGetVersionExecute(TQmxAction& a);
  void ActionReCenterExecute(TQmxAction& a);
  void ActionSyncEnableExecute(TQmxAction& a);
  void SourceChannelExecute(TQmxAction& a);
  void SourceClockAlarmExecute(TQmxAction& a);
  void SourceDigitalInputsExecute(TQmxAction& a);
  void SourceLinearCombExecute(TQmxAction& a);
  void SourceNomFreqExecute(TQmxAction& a);
  void SourceCalibrateExecute(TQmxAction& a);
  void SourceQHRSettingsExecute(TQmxAction& a);
  void SourceAllanConfigExecute(TQmxAction& a);
  void SourceAllanRestartExecute(TQmxAction& a);
  void SourceAllanClearPersistExecute(TQmxAction& a);
  void SourceSensorAlarmExecute(TQmxAction& a);
  void LocalServerExecute(TQmxAction& a);

 private:
  void DeviceExecute(TQmxAction& a, int32_t base, const char* prefix, const char* handler);
  bool StillCurrent(const std::shared_ptr<TSessionItem>& s) const;
  bool NetworkLogin(TZTSessionItem& z, const char* what, const char* refusal);

  TMainForm& form_;
  TZTSessionShell& shell_;
};

}  // namespace qmx
