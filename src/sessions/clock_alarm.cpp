/*
 * Watches channel frequencies against their windows, raises and ends alarms, and loads and saves
 * the definitions. An evaluation counts consecutive readings outside or inside a window; Repeat of
 * them in a row start or end an alarm, and Idle minutes must lie between two starts. The counts
 * live in the TClockAlarmDefs passed in, so successive evaluations must use the same object.
 * Active and RefCount are derived from the flags by ResetState, which copying and reading call at
 * their end; code that sets Alarm or RefAlarm directly has to call it too.
 */
#include "sessions/clock_alarm.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/settings_store.h"
#include "base/utils.h"

namespace qmx {

namespace {

// The version of the settings file without lowering a version this run
// already raised (a lowered one would make the next start read new keys in
// the old format).
int32_t SettingsVersion(TAppSettings& settings) {
  const int32_t stored = settings.GetIntegerInRange("INI_Version", 0, 0, INT32_MAX);
  settings.RequireIniVersion(stored);
  return settings.IniVersion();
}

bool ParseNumber(std::string_view text, const TFormatSettings& fs, double& value) {
  const std::string t = NormalizeDecimalSeparator(TrimText(text), fs.DecimalSeparator);
  return TryStrToFloat(t, value, fs);
}

// The first channel brings the head with it, later ones only their number: channels 3 and 7 give
// "Frequency warning on channel 3, 7".
void AddChannel(std::string& text, std::string_view head, int32_t channel) {
  if (text.empty())
    text = fmt::format("{}{}", head, channel);
  else
    text += fmt::format(", {}", channel);
}

// Follows the channel list in the same text, for example "Frequency warning on channel 3 ->
// Reference clock warning".
void AddReference(std::string& text, std::string_view what) {
  if (text.empty())
    text = what;
  else
    text += fmt::format(" -> {}", what);
}

// The first alarm, with last still 0, waits for nothing. Later ones are measured from the start of
// the previous alarm, not from its end.
bool IdlePassed(TTicks last, TTicks now, TTicks idle) { return last == 0 || TickDiff(last, now) >= idle; }

}  // namespace

// ---- TClockAlarmItem ----------------------------------------------------------------------

void TClockAlarmItem::AssignTo(TClockAlarmItem& dest) const {
  dest.Channel = Channel;
  dest.Name = Name;
  dest.Color = Color;
  dest.Freq = Freq;
  dest.Eps = Eps;
  dest.Alarm = Alarm;
  dest.RefAlarm = RefAlarm;
  // Readings counted against the old window must not count towards an alarm of the new one.
  dest.ResetState();
}

// Active and the run-time state are left out, so an item in alarm still equals its own definition.
bool TClockAlarmItem::SameAs(const TClockAlarmItem& other) const {
  return Channel == other.Channel && Name == other.Name && Color == other.Color && Freq == other.Freq &&
         Eps == other.Eps && Alarm == other.Alarm && RefAlarm == other.RefAlarm;
}

void TClockAlarmItem::ResetState() {
  // An item without either flag is skipped by the evaluation altogether.
  Active = Alarm || RefAlarm;
  OutCount = 0;
  InCount = 0;
  LastAlarmTime = 0;
  InAlarm = false;
}

// ---- TClockAlarmDefs ----------------------------------------------------------------------

TClockAlarmDefs::TClockAlarmDefs() = default;

bool TClockAlarmDefs::AssignTo(TClockAlarmDefs& dest) const {
  // Has to be determined before the copy, after which both sets are equal.
  const bool changed = !SameAs(dest);
  for (size_t i = 0; i < items_.size(); ++i) items_[i].AssignTo(dest.items_[i]);
  dest.Repeat = Repeat;
  dest.Idle = Idle;
  dest.LogAlarm = LogAlarm;
  // The items were reset by their own AssignTo; this call is needed for dest's RefCount and
  // reference clock state.
  dest.ResetState();
  return changed;
}

bool TClockAlarmDefs::SameAs(const TClockAlarmDefs& other) const {
  if (Repeat != other.Repeat || Idle != other.Idle || LogAlarm != other.LogAlarm) return false;
  for (size_t i = 0; i < items_.size(); ++i)
    if (!items_[i].SameAs(other.items_[i])) return false;
  return true;
}

bool TClockAlarmDefs::IsOutOfTolerance(double value, int32_t channel) const {
  if (channel < 1 || channel > kClockAlarmChannels) return false;
  const TClockAlarmItem& item = GetItem(channel);
  if (!item.Active || std::isnan(value) || value == 0.0) return false;
  // With Freq 10000000 and Eps 0.001, a value of 10000000.002 is outside, while one equal to a
  // bound is inside.
  return value < item.Freq - item.Eps || value > item.Freq + item.Eps;
}

void TClockAlarmDefs::ResetState() {
  RefCount = 0;
  for (auto& item : items_) {
    item.ResetState();
    if (item.RefAlarm) ++RefCount;
  }
  RefOutCount = 0;
  RefInCount = 0;
  RefLastAlarmTime = 0;
  RefInAlarm = false;
}

// ---- Evaluation ---------------------------------------------------------------------------

void EvaluateClockAlarms(TClockAlarmDefs& defs, std::span<const double> frequencies, std::string& warning,
                         std::string& endText) {
  warning.clear();
  endText.clear();
  // The clock is read once, and only when an alarm may begin.
  TTicks nowTicks = 0;
  bool haveNow = false;
  // Alarms that begin in the same evaluation share this one tick value, so their idle times run
  // from the same moment.
  const auto now = [&] {
    if (!haveNow) {
      nowTicks = GetTickCountMs();
      haveNow = true;
    }
    return nowTicks;
  };
  // Minutes to milliseconds: 5 becomes 300000. A negative Idle counts as no waiting time.
  const TTicks idle = static_cast<TTicks>(std::max(defs.Idle, 0)) * 60'000;
  bool high = false;
  bool low = false;
  int32_t refOut = 0;
  const size_t n = std::min(frequencies.size(), static_cast<size_t>(kClockAlarmChannels));
  for (size_t k = 0; k < n; ++k) {
    const int32_t channel = static_cast<int32_t>(k) + 1;
    TClockAlarmItem& item = defs.GetItem(channel);
    if (!item.Active) continue;
    const double value = frequencies[k];
    // NaN compares false both ways: never out.
    const bool out = value < item.Freq - item.Eps || value > item.Freq + item.Eps;
    if (out) {
      ++item.OutCount;
      // The value is known to be outside here, so not being below the lower bound means it is
      // above the upper one.
      if (value >= item.Freq - item.Eps)
        high = true;
      else
        low = true;
      if (item.RefAlarm) ++refOut;
      // One reading outside breaks the run of good ones, so an alarm ends only after Repeat
      // consecutive readings inside.
      item.InCount = 0;
    } else {
      item.OutCount = 0;
      if (item.InAlarm) ++item.InCount;
    }
    // OutCount goes on rising while the idle time holds a warning back. A channel that stays
    // outside is therefore announced at the first evaluation after the idle time, without counting
    // to Repeat again.
    if (out && item.Alarm && !item.InAlarm && item.OutCount >= defs.Repeat &&
        IdlePassed(item.LastAlarmTime, now(), idle)) {
      AddChannel(warning, "Frequency warning on channel ", channel);
      item.InAlarm = true;
      item.LastAlarmTime = now();
      item.InCount = 0;
    } else if (item.InAlarm && item.InCount >= defs.Repeat) {
      AddChannel(endText, "Frequency ok on channel ", channel);
      item.InAlarm = false;
      item.InCount = 0;
    }
  }
  // With fewer than two reference channels there is nothing to compare; the channel texts set
  // above stand as they are.
  if (defs.RefCount < 2) return;
  // A reference channel that reads NaN, or lies beyond the end of frequencies, is not counted in
  // refOut and so keeps the condition false.
  const bool refCondition = refOut == defs.RefCount && high != low;
  if (refCondition) {
    ++defs.RefOutCount;
    defs.RefInCount = 0;
  } else {
    // A single evaluation without the condition restarts the count towards the reference warning.
    defs.RefOutCount = 0;
    if (defs.RefInAlarm) ++defs.RefInCount;
  }
  if (defs.RefOutCount >= defs.Repeat && !defs.RefInAlarm && IdlePassed(defs.RefLastAlarmTime, now(), idle)) {
    AddReference(warning, "Reference clock warning");
    defs.RefInAlarm = true;
    defs.RefLastAlarmTime = now();
    defs.RefInCount = 0;
  } else if (defs.RefInAlarm && defs.RefInCount >= defs.Repeat) {
    AddReference(endText, "Reference clock ok");
    defs.RefInAlarm = false;
    defs.RefInCount = 0;
  }
}

// ---- Settings -----------------------------------------------------------------------------

void ReadClockAlarmSettings(TClockAlarmDefs& defs, TAppSettings& settings, std::string_view prefix) {
  const std::string p(prefix);
  const TFormatSettings fs = settings.FormatSettings();
  // From version 2 on, a channel is one text of four parts; below that it is four separate keys.
  if (SettingsVersion(settings) >= 2) {
    // Built with the same format settings that parse it below, so a missing key reads as the
    // default values.
    const std::string def = fmt::format("{}, {}, False, False", FloatToStr(kClockAlarmDefaultFreq, fs),
                                        FloatToStr(kClockAlarmDefaultEps, fs));
    for (int32_t n = 1; n <= kClockAlarmChannels; ++n) {
      TClockAlarmItem& item = defs.GetItem(n);
      const std::string text = settings.GetString(fmt::format("{}Alarm_Def{}", p, n), def);
      // Splitting at comma plus blank leaves a decimal comma whole: "0,001, True" gives "0,001"
      // and "True".
      const std::vector<std::string> parts = SplitString(text, ", ");
      const auto entry = [&] {
        return fmt::format("{}, {}, {}, {}", FloatToStr(item.Freq, fs), FloatToStr(item.Eps, fs),
                           BoolText(item.Alarm), BoolText(item.RefAlarm));
      };
      const std::string key = fmt::format("{}Alarm_Def{}", p, n);
      if (parts.size() < 4) {
        item.Freq = kClockAlarmDefaultFreq;
        item.Eps = kClockAlarmDefaultEps;
        item.Alarm = false;
        item.RefAlarm = false;
        settings.ReportBadValue(key, text,
                                fmt::format("has {} of the 4 parts (frequency, margin, warning, reference), read as {}",
                                            parts.size(), entry()),
                                entry());
        continue;
      }
      // A number that does not convert ends this entry; the rest stays, and
      // the stored text stays while the entry is saved as read.
      double value = 0.0;
      // If only the second number is bad, Freq is already the new one while Eps and both flags
      // keep what defs held before the call.
      bool read = ParseNumber(parts[0], fs, value);
      if (read) item.Freq = value;
      read = read && ParseNumber(parts[1], fs, value);
      if (read) {
        item.Eps = value;
        item.Alarm = parts[2] == "True";
        item.RefAlarm = parts[3] == "True";
      }
      if (!read) {
        settings.ReportBadValue(key, text, "has a number that is not valid, read up to it as " + entry(), entry());
        continue;
      }
      // The comparison is exact: "true" has already been read as False above and is reported here.
      const auto isBool = [](const std::string& t) { return t == "True" || t == "False"; };
      if (parts.size() > 4 || !isBool(parts[2]) || !isBool(parts[3])) {
        settings.ReportBadValue(key, text,
                                "is not frequency, margin, True or False, True or False, read as " + entry(), entry());
        continue;
      }
      // Held to what the dialog accepts: no frequency or one in its range, no negative margin.
      const double freq = item.Freq == 0 || !std::isfinite(item.Freq)
                              ? 0.0
                              : std::clamp(item.Freq, kClockAlarmMinFreq, kClockAlarmMaxFreq);
      const double eps = std::isfinite(item.Eps) ? std::max(item.Eps, 0.0) : 0.0;
      // NaN differs from everything, so a non-finite number is caught here as well. A frequency of
      // 100 becomes 4000, and a margin of -1 becomes 0.
      if (freq != item.Freq || eps != item.Eps) {
        item.Freq = freq;
        item.Eps = eps;
        settings.ReportBadValue(key, text, "is outside what the clock warning dialog accepts, read as " + entry());
        // Storing the corrected entry lets the next read find accepted values.
        settings.SetString(key, entry());
      }
    }
  } else {
    for (int32_t n = 1; n <= kClockAlarmChannels; ++n) {
      TClockAlarmItem& item = defs.GetItem(n);
      const std::string key = fmt::format("{}Alarm_Def{}", p, n);
      // Each number has its own try, so a bad frequency keeps its previous value and the margin is
      // still read.
      try {
        item.Freq = settings.GetFloat(key + "_Freq", kClockAlarmDefaultFreq);
      } catch (const EConvertError&) {
      }
      try {
        item.Eps = settings.GetFloat(key + "_Eps", kClockAlarmDefaultEps);
      } catch (const EConvertError&) {
      }
      item.Alarm = settings.GetBool(key + "_Alarm", false);
      item.RefAlarm = settings.GetBool(key + "_RefAlarm", false);
    }
  }
  // The lower limit of 1 matters: with 0, InCount >= Repeat would hold at once and end an alarm
  // while the value is still outside.
  defs.Repeat = settings.GetIntegerInRange(p + "Alarm_Repeat", 5, kWarningRepeatMin, kWarningRepeatMax);
  defs.Idle = settings.GetIntegerInRange(p + "Alarm_Idle", 5, 0, kWarningIdleMax);
  defs.LogAlarm = settings.GetBool(p + "Alarm_LogAlarm", false);
  // The flags were set directly above, so Active and RefCount must be derived again before the
  // next evaluation.
  defs.ResetState();
}

void WriteClockAlarmSettings(const TClockAlarmDefs& defs, TAppSettings& settings, std::string_view prefix) {
  const std::string p(prefix);
  const TFormatSettings fs = settings.FormatSettings();
  // The entries below have the four-part form, which reading expects only from version 2 on.
  settings.RequireIniVersion(2);
  for (int32_t n = 1; n <= kClockAlarmChannels; ++n) {
    const TClockAlarmItem& item = defs.GetItem(n);
    settings.SetString(fmt::format("{}Alarm_Def{}", p, n),
                       fmt::format("{}, {}, {}, {}", FloatToStr(item.Freq, fs), FloatToStr(item.Eps, fs),
                                   BoolText(item.Alarm), BoolText(item.RefAlarm)));
  }
  settings.SetInteger(p + "Alarm_Repeat", defs.Repeat);
  settings.SetInteger(p + "Alarm_Idle", defs.Idle);
  settings.SetBool(p + "Alarm_LogAlarm", defs.LogAlarm);
}

}  // namespace qmx
