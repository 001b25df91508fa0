#pragma once
// TMultiSamplerDefinition: the file side of one log definition. It decides
// when a file starts and ends (day, size, separator, clock steps, events) and
// hands files and lines to the multi-sampler's TLogWriter, which does the
// file work on its own thread: "open" here means the writer was told to
// have a file open.
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/datetime.h"
#include "base/hirestime.h"
#include "logging/log_definition.h"
#include "logging/log_writer.h"

namespace qmx {

class TMultiSampler;

class TMultiSamplerDefinition {
 public:
  TMultiSamplerDefinition(TMultiSampler& owner, TLogDefinition def, std::string_view className = "TMultiSamplerDefinition");
  virtual ~TMultiSamplerDefinition();

  void SetDefIndex(int32_t index);
  int32_t DefIndex() const { return defIndex_; }
  TLogDefinition& Definition() { return def_; }
  const TLogDefinition& Definition() const { return def_; }

  void ChangeDef(TLogDefinition def);
  void SetAddHeader(bool on);
  void SetEnabled(bool on, const std::string& errorText);
  bool IsOpen() const { return open_; }
  int32_t Channel() const { return channel_; }
  // The next line's time column is not compared with the last one (its
  // meaning changed).
  void ForgetLastLineTime();
  const std::string& Reason() const { return reason_; }
  // Lines that will be in no file (reports dropped before their line was
  // made): counted in the next file's message or note.
  void CountLinesLost(int64_t n) { linesLost_ += n; }

  // Closes an open file (reporting it) for the reason; the reason heads the
  // next file. keepItems: the next file continues the data where this one
  // ends (a cut by day or size), so the sources keep their places.
  void CloseForReason(const std::string& reason, bool keepItems = false);
  void Close(bool keepItems = false);
  // The end: the file is closed; the lines not handed over are noted in it
  // and counted by the writer's end.
  void EndWrites();
  bool CheckNewFile();
  void SetFileName(const std::string& path);
  // The name of the n-th file of the day of the line being written.
  std::string BuildLogFileName(int32_t n) const;
  // The main source's time now (the time of its newest report).
  TDateTime GetDateTime() const;

  // Writes the definition's next line; the data are consumed even when no
  // file can be created.
  void BaseGenerateLogStrings();
  // Hands first and rest to the writer as one line; false when the writer's
  // queue had no room (the line is counted as not written).
  bool WriteLine(std::string_view first, std::string_view rest, bool data = false);
  bool WriteLine(std::string_view text) { return WriteLine(text, {}); }
  void WriteDataLine(const std::string& text);
  // A "# ... #" comment line: written like a data line but left out of the
  // decimal separator check.
  void WriteCommentLine(const std::string& text);
  // A comment line the files may not lose: written now, or, while no file
  // is open, after the next file's header (before its first data line).
  void WriteOrKeepComment(const std::string& text);

  // After a cut the lines join the sources' reports by the moments they were
  // taken; until: the cut's computer time; count: moments of the main
  // source without a line are counted.
  void StartAlign(TDateTime until, bool count);
  void EndAlign() { AlignUntil = std::nan(""); aligning_ = false; }
  bool Aligning() const { return aligning_; }
  TDateTime LastLineTime() const { return lastLineTime_; }

  bool TimeSynchroNeeded = false;
  // The computer time of the last cut (StartAlign).
  TDateTime AlignUntil = std::nan("");
  bool AlignCount = false;
  // The first source was removed: the next line is after the last one.
  bool MainChanged = false;
  // The main source's gate at the last line (0: none yet).
  int32_t LastLineGateMs = 0;
  // The first source's report of the last line: its run and place in it
  // (run 0: none) and its moment (NaN: none since the definition started).
  uint32_t LastRun = 0;
  int64_t LastPlace = 0;
  TDateTime LastMoment = std::nan("");
  // Every item of the definition was kept by the last recompute: counters
  // aligned on time stamps stay aligned.
  bool AlignmentKept = false;
  bool NeedHeader = false;
  // The source of the definition whose strings were missing at the last
  // check (the one BaseCheckLogging asks first).
  size_t FirstToCheck = 0;
  char DecimalSeparator = 0;  // 0: none seen yet
  std::string TimeString;
  // The time of the line being built: its main source's report (NaN: none).
  TDateTime LineTime = std::nan("");
  std::string Name;

 protected:
  // Opens a new file (with the header when due) for the line at lineTime_.
  // sep: the decimal separator of the data that follow (0: the option's).
  // announce: "Log opened" is told (not when a header-only file is made again).
  void OpenNewFile(char sep = 0, bool announce = true);
  void ResetItems();
  // A cut that keeps the sources' places marks them; otherwise they restart.
  void ResetOrKeepItems(bool keepItems);
  TLogWriter& Writer() const;
  // The naming parts of a new file for the line being written.
  std::shared_ptr<TLogFilePlan> NewFilePlan() const;

  TMultiSampler& owner_;
  TLogDefinition def_;
  int32_t defIndex_ = -1;
  int32_t channel_ = -1;
  bool open_ = false;
  bool aligning_ = false;
  // Bytes handed over for the open file, and those of its header.
  int64_t fileSize_ = 0;
  int64_t headerSize_ = 0;
  TDateTime openTime_ = 0;
  std::string folder_, baseName_, extension_;
  std::string reason_ = "First create";
  // The open file was handed a data line.
  bool dataInFile_ = false;
  // Lines not handed over (no room in the writer's queue, reports dropped):
  // noted before the next line or in the next file's message.
  int64_t linesLost_ = 0;
  // The last data line handed over: its time (NaN: none) and time text.
  TDateTime lastLineTime_ = std::nan("");
  std::string lastLineText_;
  // The time of the line being written.
  TDateTime lineTime_ = std::nan("");
  // The data of the next line, its buffer kept from line to line.
  std::string data_;
  // Comment lines for the next file (WriteOrKeepComment).
  std::vector<std::string> keptComments_;
};

}  // namespace qmx
