#pragma once
// The per-source dialogs a counter session is edited with, as the sessions
// see them: the dialog layer implements TSessionDialogs (each call shows its
// dialog modally on the window thread and answers false on Cancel), and the
// Edit* functions below fill a dialog from a session and apply the answer.
#include <cstdint>
#include <functional>

#include "base/messages.h"
#include "base/qhr_settings.h"
#include "sessions/clock_alarm.h"

namespace qmx {

class TZTSessionItem;

class TSessionDialogs {
 public:
  virtual ~TSessionDialogs() = default;

  // Nominal frequencies (mode 0) or calibration values (mode 1) of the 24
  // channels. check refuses a value the dialog must not accept (it may
  // adjust it); the dialog keeps asking until every value passes or Cancel.
  struct TNomFreqAnswer {
    TChannelValues Values{};
    bool UseDeviceCalib = false;  // "Enable Calibration"
    bool WriteDevice = false;     // transmit the values to the device
  };
  virtual bool ExecuteNomFreq(int32_t mode, const TChannelValues& current, bool useDeviceCalib,
                              const std::function<bool(double&)>& check, TNomFreqAnswer& answer) = 0;
  virtual bool ExecuteQHR(const TQHRSettings& current, TQHRSettings& answer) = 0;
  virtual bool ExecuteAllanConfig(int32_t decay, int32_t& answer) = 0;
  virtual bool ExecuteLinearCombs(char letter, int32_t color, const TLinearArray& current, TLinearArray& answer) = 0;
  // "Run Local TCP-Server on" and the port (0: auto).
  virtual bool ExecuteLocalServerSelection(bool run, uint16_t port, int32_t color, bool& runAnswer,
                                           uint16_t& portAnswer) = 0;
  // Works on the dialog's own copy; the caller copies it back on OK.
  virtual bool ExecuteClockAlarm(const TClockAlarmDefs& current, TClockAlarmDefs& answer) = 0;
};

// Each answers whether the user confirmed (and the change was applied).
bool EditNominalFrequencies(TZTSessionItem& session, TSessionDialogs& dialogs);
bool EditCalibration(TZTSessionItem& session, TSessionDialogs& dialogs);
bool EditQHR(TZTSessionItem& session, TSessionDialogs& dialogs);
bool EditAllanDecay(TZTSessionItem& session, TSessionDialogs& dialogs);
bool EditLinearCombinations(TZTSessionItem& session, TSessionDialogs& dialogs);
bool EditLocalServer(TZTSessionItem& session, TSessionDialogs& dialogs);
bool EditClockAlarms(TZTSessionItem& session, TSessionDialogs& dialogs);

}  // namespace qmx
