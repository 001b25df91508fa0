// TQMX_MultiSampler::GenerateLogHeader: the header lines that open a log file.
#include "logging/qmx_multi_sampler.h"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "base/messages.h"

namespace qmx {

namespace {
// The result is exactly w characters wide, so one long label cannot shift the columns after it:
// blanks go in front of a short text, and a long one keeps only its first w characters ("Sensor"
// at width 4 becomes "Sens").
std::string RightAlign(const std::string& s, size_t w) {
  if (s.size() >= w) return s.substr(0, w);
  return std::string(w - s.size(), ' ') + s;
}

void PadTo(std::string& s, size_t len) {
  if (s.size() < len) s.append(len - s.size(), ' ');
}

// Only the decimal point is swapped, so 0.5 with ',' becomes "0,5"; a number without a point stays
// as it is.
std::string NumberText(double v, char sep) {
  std::string s = fmt::format("{}", v);
  for (char& c : s) {
    if (c == '.') c = sep;
  }
  return s;
}
}  // namespace

// Builds four general lines, then eight lines for each entry of def.Simple, then the two title
// lines, so two entries give 4 + 16 + 2 = 22 lines. Branches with nothing to say push a bare "#"
// to keep that count.
std::vector<std::string> TQMX_MultiSampler::GenerateLogHeader(const TLogDefinition& def, const std::string& message,
                                                             char dataSep) {
  std::vector<std::string> h;
  if (!def.AddHeader) return h;
  // The header's numbers take the separator of the data below them.
  const char sep = dataSep != 0 ? dataSep : options_.DecSepLog;
  h.push_back("#Filename:  " + def.FileName);
  // TLogWriter finds this line by its exact prefix, blanks included, and puts its own message
  // there when it opens a file; a change here must be made in kMessagePrefix too.
  h.push_back("#Message:   " + message);
  h.push_back(std::string("#Time:      ") + (options_.LogTimeSourceQMB ? "QMB time" : "PC time") +
              (options_.LogTimeZoneSystem ? ", time zone UTC" : ", time zone local"));
  h.push_back("#");
  for (const auto& s : def.Simple) {
    TMultiSamplerSession* ss = FindSamplerSession(s);
    TSamplerSource* src = ss ? ss->Source() : nullptr;
    const bool counter = src && src->IsCounter();
    const bool hmv = src && src->CarriesHmvPart();
    const std::string friendly = src ? src->FriendlyName() : std::string();
    h.push_back(std::string("#Source:    [") + SessionLetter(s.SessionIndex) +
                (friendly.empty() ? "" : ": " + friendly) + "]");
    h.push_back("#Device:    " + (src ? src->OpenString() : std::string()));
    // HMV is tested before counter, so a counter that also carries an HMV part gets the HMV lines.
    if (hmv) {
      h.push_back("#Mode:      HMV");
      h.push_back("#");
      h.push_back("#");
    } else if (counter) {
      h.push_back("#Mode:      " + src->ModeName());
      h.push_back("#Interval:  " + src->IntervalName());
      h.push_back("#Scrambler: " + src->ScramblerName());
    } else {
      h.push_back("#");
      h.push_back(src ? "#Interval:  " + src->IntervalName() : std::string("#"));
      h.push_back("#");
    }
    if (!hmv) {
      for (int32_t k = 1; k <= 2; ++k) {
        // counter is true only with a source, so src needs no null check here.
        if (counter && src->LinCombInUse(k) && s.IsEnabled(2, k)) {
          std::string line = fmt::format("#LinComb{}:  ", k);
          for (double f : src->LinCombFactors(k)) line += NumberText(f, sep) + "  ";
          h.push_back(line);
        } else {
          h.push_back("#");
        }
      }
    } else {
      if (s.HasLogType(ltHMV) || s.HasLogType(ltHMVDiff)) {
        std::string line = "#HMV-Calib: ";
        for (double f : src->HmvCalibration()) line += NumberText(f, sep) + "  ";
        h.push_back(line);
      } else {
        h.push_back("#");
      }
      h.push_back("#");
    }
    h.push_back("#");
  }
  // Column titles: Z names the data kinds, T the channels.
  std::string z = options_.LogTimeZoneSystem ? "#zone UTC  " : "#zone local";
  std::string t = options_.LogTimeSourceQMB ? "#QMB time  " : "#PC time   ";
  // Both starting texts are 11 characters long, so the two lines stay level even if the time text
  // is shorter than that.
  const size_t timeLen = TimeTextLength();
  PadTo(z, timeLen);
  PadTo(t, timeLen);
  for (const auto& s : def.Simple) {
    TMultiSamplerSession* ss = FindSamplerSession(s);
    TSamplerSource* src = ss ? ss->Source() : nullptr;
    // An entry without a source has its eight lines above but gets no columns.
    if (!src) continue;
    const bool counter = src->IsCounter();
    const bool hmv = src->CarriesHmvPart();
    if (counter && !hmv) {
      if (def.Option) {
        t += "    Sync Time";
        // As wide as "    Sync Time": 4 blanks and 9 letters.
        z += std::string(13, ' ');
      } else {
        t += " S";
        z += "  ";
      }
      for (int32_t k = 1; k <= src->WIOCards(); ++k) {
        if (!s.IsEnabled(3, k)) continue;
        std::string label = fmt::format("  WIO{}", k);
        PadTo(label, 9);
        t += label;
        z += std::string(label.size(), ' ');
      }
    }
    for (int32_t c = 0; c < kLogTypeCount; ++c) {
      if (!s.HasLogType(c)) continue;
      if (c == ltADEV || c == ltADEVV) t += "  ";
      // The data line's width, also for the HMV part's averages.
      const auto w = static_cast<size_t>(LogTypeColumnWidth(c));
      const std::string title = counter ? LogTypeTitle(c) : "Sensor";
      if (c == ltADEV || c == ltADEVV) {
        // The same 2 blanks as line T and the data line.
        z += "  " + title;
      } else if (w > 0) {
        z += RightAlign(title, w);
      }
      if (w > 0) {
        const TSourceChannelSet set = ChannelSetOf(*src, c);
        const int32_t channels = src->ChannelCount(set);
        for (int32_t j = 1; j <= channels && j <= 24; ++j) {
          if (!s.IsEnabled(1, j)) continue;
          const std::string name = src->ChannelName(set, j);
          std::string label;
          if (c == ltPhaseDiff || c == ltPhasePredecessor) {
            // The difference is taken against channel 1 or against the channel before; channel 1
            // has none before it and is paired with itself. If the names are too wide, channel 3
            // reads "3 - 1" or "3 - 2".
            const int32_t other = (c == ltPhaseDiff || j == 1) ? 1 : j - 1;
            label = name + " - " + src->ChannelName(set, other);
            if (label.size() > w) label = fmt::format("{} - {}", j, other);
          } else if (name.size() + 2 < w) {
            label = fmt::format("{}:{}", j, name);
          } else {
            label = name;
          }
          t += RightAlign(label, w);
        }
      }
      // Line T has grown by one column per enabled channel but Z by one title, so Z catches up
      // before the next kind's title is added.
      PadTo(z, t.size());
    }
    if (counter && !hmv) {
      const size_t w = static_cast<size_t>(LogTypeColumnWidth(ltFrequency));
      for (int32_t k = 1; k <= 2; ++k) {
        if (!src->LinCombInUse(k) || !s.IsEnabled(2, k)) continue;
        const std::string name = src->LinCombName(k);
        const std::string label = name.size() + 4 < w ? fmt::format("LC{}:{}", k, name) : name;
        t += RightAlign(label, w);
      }
    }
    // The linear combinations extend only line T, so Z is levelled again before the next source.
    PadTo(z, t.size());
  }
  h.push_back(z);
  h.push_back(t);
  return h;
}

}  // namespace qmx
