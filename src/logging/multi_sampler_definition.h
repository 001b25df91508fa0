#pragma once
// TMultiSamplerDefinition: the file side of one log definition, which writes its log files.
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/datetime.h"
#include "base/hirestime.h"
#include "logging/log_definition.h"

namespace qmx {

class TMultiSampler;

// A definition whose file cannot be written tries again after this pause.
inline constexpr TTicks kLogRetryMs = 1000;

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
  bool IsOpen() const { return fd_ >= 0; }
  // The file cannot be written and the next try is not due: the
  // definition's sources hold no strings for it.
  bool Paused() const { return paused_; }
  // Ends the pause when the next try is due (the sources start again from
  // their newest reports); false while it lasts.
  bool ResumeIfDue();
  // A report of the main source came: a line is due.
  void CountMainReport() { ++reportsSinceLine_; }
  // The next line's time column is not compared with the last one (its
  // meaning changed).
  void ForgetLastLineTime();
  const std::string& CurrentFileName() const { return currentFileName_; }
  const std::string& Reason() const { return reason_; }

  // Closes an open file (reporting it) for the reason; the reason heads the
  // next file. keepItems: the next file continues the data where this one
  // ends (a cut by day or size), so the sources keep their places.
  void CloseForReason(const std::string& reason, bool keepItems = false);
  // Closes an open file after an error (reported as an error, with what
  // became of the file) and pauses the definition.
  void CloseForError(const std::string& error, const std::string& fate = {});
  void Close(bool keepItems = false);
  bool CheckNewFile();
  void SetFileName(const std::string& path);
  std::string BuildLogFileName(int32_t n) const;
  TDateTime GetDateTime() const;

  // Writes the definition's next line; the data are consumed even when no
  // file can be created.
  void BaseGenerateLogStrings();
  bool WriteLine(std::string_view text) { return WriteLine(text, {}); }
  // Writes first and rest as one line.
  bool WriteLine(std::string_view first, std::string_view rest);
  void WriteDataLine(const std::string& text);
  // A "# ... #" comment line: written like a data line but left out of the
  // decimal separator check.
  void WriteCommentLine(const std::string& text);

  bool TimeSynchroNeeded = false;
  // Every item of the definition was kept by the last recompute: counters
  // aligned on time stamps stay aligned.
  bool AlignmentKept = false;
  bool NeedHeader = false;
  // The source of the definition whose strings were missing at the last
  // check (the one BaseCheckLogging asks first).
  size_t FirstToCheck = 0;
  char DecimalSeparator = 0;  // 0: none seen yet
  std::string TimeString;
  std::string Name;

 protected:
  // Opens a new file (with the header when due); false when none could be made.
  // sep: the decimal separator of the data that follow (0: the option's).
  // announce: "Log opened" is told (not when a header-only file is made again).
  bool OpenNewFile(char sep = 0, bool announce = true);
  void ResetItems();
  // After a failed write: cuts the file back to its last complete line
  // (or removes it when it holds no data line) and says what became of it.
  std::string CutBackAfterError(size_t partial);
  void StartPause();
  // The header message of the next file: the reason and what the failures
  // before it left behind.
  std::string HeaderMessage() const;
  // What the failures since the last written data line left behind.
  std::string FailureNotes() const;

  TMultiSampler& owner_;
  TLogDefinition def_;
  int32_t defIndex_ = -1;
  int fd_ = -1;
  int64_t fileSize_ = 0;
  int64_t headerSize_ = 0;
  TDateTime openTime_ = 0;
  std::string folder_, baseName_, extension_;
  std::string currentFileName_;
  std::string reason_ = "First create";
  // A run of failed creates and writes is reported once; the opening of the
  // file that ends it is reported with its first written line.
  bool failing_ = false;
  bool openedPending_ = false;
  bool paused_ = false;
  TTicks retryAt_ = 0;
  // Reports of the main source since the last written data line: while
  // the file cannot be written, each but the newest is a line not written.
  int64_t reportsSinceLine_ = 0;
  // Files that end with an incomplete line, named in the next file.
  std::vector<std::string> incompleteFiles_;
  // The header of the file open now carries the failure notes.
  bool notesInHeader_ = false;
  // The open file holds a data line.
  bool dataInFile_ = false;
  // The last data line written: its time (NaN: none) and time text.
  TDateTime lastLineTime_ = std::nan("");
  std::string lastLineText_;
  // The time of the line being built (GetDateTime when it was started).
  TDateTime lineTime_ = std::nan("");
  // Buffers kept from line to line: the data of the next line and the bytes
  // of one write.
  std::string data_;
  std::string out_;
};

}  // namespace qmx
