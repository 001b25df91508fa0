/*
 * Holds the catalogue of notification messages, formats message items into aligned text lines and
 * shows message boxes. BuildNotificationCatalogue fills the global groups, and until it has run
 * the code lookups find nothing; the groups have no lock of their own. The box functions all go
 * through ShowBox, which uses the installed TMessageBoxes or, without one, writes to the debug
 * log. Only that installed object is guarded by a mutex.
 */
#include "base/messages.h"

#include <fmt/format.h>

#include <cmath>
#include <mutex>

#include "base/debug_conf.h"

namespace qmx {

TMessArray MessErrorWarning;
TMessArray MessInfo;
TMessArray MessHW;
TMessArray MessSW;
std::array<TMessArray, kNotifyClassCount> MessArrays;
// Highest valid index of each group, not its size; -1 means empty, so a loop from 0 up to it does
// nothing.
int32_t MessErrorWarningHigh = -1;
int32_t MessInfoHigh = -1;
int32_t MessHWHigh = -1;
int32_t MessSWHigh = -1;

namespace {

// Each text is five characters wide, blanks for an unknown kind included, so that the columns
// after it line up.
const char* KindText(TMessageKind kind) {
  switch (kind) {
    case mkError:
      return "ERR  ";
    case mkWarning:
      return "WARN ";
    case mkInfo:
      return "INFO ";
  }
  return "     ";
}

bool GroupHasCode(const TMessArray& group, int32_t code) {
  for (const auto& r : group)
    if (r.Code == code) return true;
  return false;
}

}  // namespace

// ---- TMessageItem ------------------------------------------------------------------

bool TMessageItem::IsSameMessage(const TMessageItem& other) const {
  // Time, Count and ViaThread are left out on purpose of the comparison: the same message arriving
  // later still counts as the same.
  return Session == other.Session && Kind == other.Kind && Code == other.Code &&
         Value == other.Value && Text == other.Text;
}

std::string MessageDateText(TDateTime t) {
  const DateTimeParts p = DecodeDateTime(t);
  const char sep = DefaultFormatSettings().DateSeparator;
  return fmt::format("{:04}{}{:02}{}{:02}", p.year, sep, p.month, sep, p.day);
}

std::string MessageTimeText(TDateTime t) {
  const DateTimeParts p = DecodeDateTime(t);
  const char sep = DefaultFormatSettings().TimeSeparator;
  return fmt::format("{:02}{}{:02}{}{:02}", p.hour, sep, p.minute, sep, p.second);
}

// Fields equal to those of the previous item are blanked at the same width, so repeats stand out
// and columns stay in place. With a null previous everything is written out.
std::string TMessageItem::FormatText(const TMessageItem* previous) const {
  std::string date = MessageDateText(Time);
  std::string time = MessageTimeText(Time);
  if (previous != nullptr) {
    // The formatted texts are compared, not the raw times, so two items within the same second
    // count as equal.
    if (MessageDateText(previous->Time) == date) date.assign(date.size(), ' ');
    if (MessageTimeText(previous->Time) == time) time.assign(time.size(), ' ');
  }
  std::string kind = (previous != nullptr && previous->Kind == Kind) ? "     " : KindText(Kind);
  // Added even when the kind itself is blanked; it makes this line's prefix longer than the
  // others.
  if (ViaThread) kind += " via thread";
  std::string letter(1, ' ');
  if (!(previous != nullptr && previous->Session == Session) && Session != kNoSession)
    letter[0] = SessionLetter(Session);
  std::string line = date + ' ' + time + ' ' + kind + ' ' + letter + ' ' + Text;
  // A count of 1 is not shown; 3 appends " (3)".
  if (Count > 1) line += fmt::format(" ({})", Count);
  return line;
}

// ---- Catalogue ---------------------------------------------------------------------

void FillMessageRecord(TMessageRecord& record, TMessageKind kind, int32_t code,
                       const std::string& text) {
  record.Kind = kind;
  record.Code = code;
  record.Text = text;
}

// Assigns whole groups, so a second call replaces the entries instead of doubling them. Each group
// starts with a negative code, -1 to -4, that stands for the group as a whole. A code need not be
// unique across groups: 92 is both an error and an info.
void BuildNotificationCatalogue() {
  MessErrorWarning = {
      {mkError, -1, "E - All Errors, Warnings"},
      {mkError, 92, "E - Logfile closed"},
      {mkError, 102, "E - QHR Data missing"},
      {mkError, 0x7FF9, "E - 10MHz Reference Invalid"},
      {mkError, 0x7FF3, "E - Performance Limitation: 10ms"},
      {mkError, 0x7FF23, "E - Scrambler in use"},
      {mkError, 0x7FF0, "E - Unsupported mode"},
      {mkError, 95, "E - Transmit calibration data to device failed"},
      {mkWarning, 41, "W - Clock Supervisor Warning"},
      {mkWarning, 43, "W - Clock Supervisor End Warning"},
      {mkWarning, 42, "W - Sensor Supervisor Warning"},
      {mkWarning, 45, "W - QMB time resetted"},
      {mkWarning, 0x7F22, "W - Measurement or Timestamp Count Failure"},
  };
  MessInfo = {
      {mkInfo, -2, "I - All Infos"},
      {mkInfo, 13, "I - Mode, Interval Settings Changed"},
      {mkInfo, 14, "I - Scrambler Settings Changed"},
      {mkInfo, 16, "I - Phase Difference Resetted"},
      {mkInfo, 23, "I - Interrupted connection is running again"},
      {mkInfo, 71, "I - Connected, Disconnected"},
      {mkInfo, 75, "I - Sending Command"},
      {mkInfo, 82, "I - Start/Stop Local Server"},
      {mkInfo, 91, "I - Logfile opened"},
      {mkInfo, 92, "I - Logfile closed"},
      {mkInfo, 96, "I - HMV calibration changed"},
      {mkInfo, 101, "I - QHR Data Changed"},
      {mkInfo, 105, "I - ADEV Configuration Changed"},
      {mkInfo, 0x7001, "I - Device Version "},
      {mkInfo, 0x7F51, "I - Device Measurement interval (re-)synchronized"},
      {mkInfo, 0x7FF8, "I - 10MHz Reference Clock Ok"},
  };
  MessHW = {
      {mkInfo, -3, "E - All Internal Hardware Errors"},
      {mkError, 0x7FFF, "E - PLL unlocked"},
      {mkError, 0x7FFE, "E - SWC: 10MHz PLL unlocked"},
      {mkError, 0x7FFD, "E - SCR: 5MHz:10MHz PLL unlocked"},
      {mkError, 0x7FFB, "E - QMR: Dithering/Scrambling is obsolete"},
      {mkError, 0x7FF4, "E - FPGA Data Format Error"},
      {mkError, 0x7FF21, "E - Input Data Overrun Error"},
      {mkError, 0x7FF11, "E - QMB: T2 underflow"},
      {mkError, 0x7FF12, "E - QMB: T2 d4>=2"},
      {mkError, 0x7F90, "E - Sync Error with HMV data"},
  };
  MessSW = {
      {mkInfo, -4, "E - All Internal Software Errors"},
      {mkError, 12, "E - Device Reports Invalid Mode, Interval"},
      {mkError, 22, "E - Reading Report Failed, Connection Closed"},
      {mkError, 51, "E - Internal Exception Error"},
      {mkError, 61, "E - Error INI File"},
      {mkError, 0x7FF22, "E - Raw Data Reception Error"},
      {mkError, 21, "E - Reading Report Failed"},
      {mkError, 31, "E - Data Loss"},
      {mkError, 72, "E - Connect Source Failed"},
      {mkError, 76, "E - Send Command Failed"},
      {mkError, 77, "E - Send Command Failed, Connection Closed"},
      {mkError, 81, "E - Local TCP Server Start/Stop Error"},
  };
  // Has to follow the assignments above; 13 entries give 12.
  MessErrorWarningHigh = static_cast<int32_t>(MessErrorWarning.size()) - 1;
  MessInfoHigh = static_cast<int32_t>(MessInfo.size()) - 1;
  MessHWHigh = static_cast<int32_t>(MessHW.size()) - 1;
  MessSWHigh = static_cast<int32_t>(MessSW.size()) - 1;
  // Copies the finished groups, so a later change to one of them does not show here. The position
  // in this list is the index by which a group is found.
  MessArrays = {MessErrorWarning, MessInfo, MessHW, MessSW};
}

void FreeNotificationCatalogue() {
  MessErrorWarning.clear();
  MessInfo.clear();
  MessHW.clear();
  MessSW.clear();
  // The array has a fixed size, so its copies are emptied one by one and the slots remain.
  for (auto& g : MessArrays) g.clear();
  MessErrorWarningHigh = MessInfoHigh = MessHWHigh = MessSWHigh = -1;
}

// These lookups go by group membership and ignore the record's kind; the group's own negative code
// matches too.
bool IsErrorWarningCode(int32_t code) { return GroupHasCode(MessErrorWarning, code); }
bool IsHWErrorCode(int32_t code) { return GroupHasCode(MessHW, code); }
bool IsSWErrorCode(int32_t code) { return GroupHasCode(MessSW, code); }

// ---- Sessions, tags, connection kinds ---------------------------------------------

char SessionLetter(int32_t sessionIndex) {
  // 0 gives A and 25 gives Z. The range is not checked here; FormatText keeps kNoSession away from
  // it.
  return static_cast<char>(static_cast<uint8_t>(65 + sessionIndex));
}

int32_t TagSessionIndex(int32_t tag) {
  // The session sits in bits 8 to 15: tag 0x0305 gives 3. The result is 0 to 255, also for a
  // negative tag.
  return static_cast<int32_t>((static_cast<uint32_t>(tag) >> 8) & 0xFF);
}

std::string ConnectionTypeName(int32_t type) {
  // Indexed by the type's number, so the order of the names must follow the numbering; a number
  // outside the table gives an empty string.
  static const char* const kNames[] = {"ctUSB",  "ctSerial",  "ctNetwork",   "ctTCPServer", "ctFile",
                                       "ctCAN", "ctArchive", "ctBlueTooth", "ctDemoNone"};
  if (type < 0 || type >= static_cast<int32_t>(std::size(kNames))) return {};
  return kNames[type];
}

bool IsLinearDataUsed(const TLinearData& data) {
  // The data counts as unused only when all factors are zero; a NaN makes it used.
  for (double f : data.Factors)
    if (f != 0.0 || std::isnan(f)) return true;
  return false;
}

// ---- Message boxes -----------------------------------------------------------------

namespace {

std::mutex g_boxesMutex;
std::shared_ptr<TMessageBoxes> g_boxes;

int32_t ShowBox(TMessageBoxKind kind, const std::string& text, const std::string& caption) {
  std::shared_ptr<TMessageBoxes> boxes;
  {
    std::lock_guard lock(g_boxesMutex);
    // The copy keeps the object alive if another thread replaces it meanwhile, and Show runs
    // without the lock, so an open box does not hold up other callers or SetMessageBoxes.
    boxes = g_boxes;
  }
  // Also keeps the index into kNames below within its three entries.
  if (kind > mbQuestion) kind = mbInfo;
  if (boxes) return boxes->Show(kind, text, caption);
  static const char* const kNames[] = {"InfoBox", "ErrorBox", "QuestionBox"};
  // Line breaks become spaces so that the box takes up a single log line.
  const std::string line = fmt::format("MessageBox.{} {}: {}", kNames[kind], caption,
                                       ReplaceLineBreaks(text, ' '));
  if (kind == mbError)
    DebugLogError(dcAlways, line);
  else
    DebugLog(dcAlways, line);
  // With nobody to ask, a question is answered with no, so callers must treat no as the choice for
  // unattended runs.
  return kind == mbQuestion ? idNo : idOK;
}

}  // namespace

void SetMessageBoxes(std::shared_ptr<TMessageBoxes> boxes) {
  std::lock_guard lock(g_boxesMutex);
  // A null pointer brings back logging. If this drops the last reference, the old object is
  // destroyed under the lock, so its destructor must not show a box.
  g_boxes = std::move(boxes);
}

int32_t InfoBox(const std::string& text, const std::string& caption) {
  return ShowBox(mbInfo, text, caption);
}

int32_t ErrorBox(const std::string& text, const std::string& caption) {
  return ShowBox(mbError, text, caption);
}

int32_t QuestionBox(const std::string& text, const std::string& caption) {
  return ShowBox(mbQuestion, text, caption);
}

}  // namespace qmx
