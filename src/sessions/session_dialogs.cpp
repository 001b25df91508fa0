/*
 * Each function copies the present values out of a session, hands them to a modal dialog and
 * writes the answer back through the session or one of its stores. Cancel returns before the first
 * write, so the session then stays as it was. The dialogs work on local copies.
 */
#include "sessions/session_dialogs.h"

#include "sessions/zt_session.h"

namespace qmx {

bool EditNominalFrequencies(TZTSessionItem& session, TSessionDialogs& dialogs) {
  TChannelValues current{};
  // Channels count from 1, the array from 0: channel 1 lies in current[0].
  for (int32_t c = 1; c <= kQHRChannelCount; ++c) current[size_t(c - 1)] = session.GetNomFreq(c);
  TSessionDialogs::TNomFreqAnswer answer;
  const auto any = [](double&) { return true; };
  if (!dialogs.ExecuteNomFreq(0, current, session.Snapshot()->UseDeviceCalibration, any, answer)) return false;
  // Opened only after the dialog was confirmed, so no return can leave a BeginUpdate without its
  // EndUpdate.
  session.BeginUpdate();
  for (int32_t c = 1; c <= kQHRChannelCount; ++c) session.SetNomFreq(c, answer.Values[size_t(c - 1)]);
  session.EndUpdate();
  return true;
}

bool EditCalibration(TZTSessionItem& session, TSessionDialogs& dialogs) {
  TChannelValues current = session.GetHmvStore()->GetCalibrationData();
  TSessionDialogs::TNomFreqAnswer answer;
  const auto check = [&session](double& v) { return session.CheckCalibrationRange(v); };
  if (!dialogs.ExecuteNomFreq(1, current, session.Snapshot()->UseDeviceCalibration, check, answer)) return false;
  // Values the range check refuses never reach the device.
  for (double& v : answer.Values)
    if (!session.CheckCalibrationRange(v)) return false;
  // One of two ways: the values go to the device, or only the calibration switch is set and the
  // edited values are not used.
  if (answer.WriteDevice) {
    session.UserChangedDeviceCalibration(answer.Values);
  } else {
    session.SetUseDeviceCalibration(answer.UseDeviceCalib);
  }
  return true;
}

bool EditQHR(TZTSessionItem& session, TSessionDialogs& dialogs) {
  const TQHRSettings current = session.Snapshot()->QHRSettings;
  TQHRSettings answer = current;
  if (!dialogs.ExecuteQHR(current, answer)) return false;
  session.SetQHRSettings(answer);
  return true;
}

bool EditAllanDecay(TZTSessionItem& session, TSessionDialogs& dialogs) {
  int32_t decay = session.GetQmbStore()->GetAllanDecayConst();
  // The first decay is passed by value and the second by reference, so one variable can serve as
  // question and answer.
  if (!dialogs.ExecuteAllanConfig(decay, decay)) return false;
  // 0 and 99 are accepted; -1 or 100 answers false before the store is touched.
  if (decay < 0 || decay > 99) return false;
  session.GetQmbStore()->SetAllanDecayConst(decay);
  return true;
}

bool EditLinearCombinations(TZTSessionItem& session, TSessionDialogs& dialogs) {
  const TLinearArray current = session.GetLinearArray();
  TLinearArray answer = current;
  if (!dialogs.ExecuteLinearCombs(SourceLetter(session.Index), session.Color, current, answer)) return false;
  session.SetLinearArray(answer);
  return true;
}

bool EditLocalServer(TZTSessionItem& session, TSessionDialogs& dialogs) {
  const auto snapshot = session.Snapshot();
  bool run = snapshot->RunLocalTcpServer;
  uint16_t port = snapshot->LocalTcpServerPort;
  if (!dialogs.ExecuteLocalServerSelection(run, port, session.Color, run, port)) return false;
  // A running server keeps its port (and its data clients).
  return session.SetLocalTcpServer(run, port);
}

bool EditClockAlarms(TZTSessionItem& session, TSessionDialogs& dialogs) {
  // Without clock alarms no dialog is shown.
  if (!session.HasClockAlarms()) return false;
  TClockAlarmDefs current;
  // The alarms are copied inside the callback and the dialog runs after it, so the store is not
  // kept busy while the user edits.
  session.GetQmbStore()->WithClockAlarms([&](TClockAlarmDefs& defs) { defs.AssignTo(current); });
  TClockAlarmDefs answer;
  current.AssignTo(answer);
  if (!dialogs.ExecuteClockAlarm(current, answer)) return false;
  session.GetQmbStore()->WithClockAlarms([&](TClockAlarmDefs& defs) { answer.AssignTo(defs); });
  return true;
}

}  // namespace qmx
