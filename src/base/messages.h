#pragma once
// Message items of the message list, the notification catalogue, message
// boxes and the small vocabulary that goes with them (connection kinds,
// session letters, per-session action tags, linear combinations).
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/datetime.h"
#include "base/utils.h"  // ContrastFontColor, GetFontColor

namespace qmx {

enum TMessageKind : uint8_t { mkError = 0, mkWarning = 1, mkInfo = 2 };

// Colour of messages that belong to no session (session -2).
inline constexpr int32_t kNoSessionColour = 0xFFFFFF;
inline constexpr int32_t kNoSession = -2;

class TNotification;  // popup entry of the notification list

// One message of the message list. A new item is all zero; its creator fills it.
struct TMessageItem {
  int32_t Session = 0;  // session index; -2 for no session
  int32_t Colour = 0;   // $00BBGGRR; white for session -2
  std::string Text;
  TMessageKind Kind = mkError;
  int32_t Code = 0;
  int32_t Value = 0;
  TDateTime Time = 0.0;  // local time
  int32_t Count = 0;     // repeat count, 1 for a new message
  // The popup made for this message; expires when the notification list drops it.
  std::weak_ptr<TNotification> PopupEntry;
  bool ViaThread = false;

  // Equal Session, Kind, Code, Value and Text.
  bool IsSameMessage(const TMessageItem& other) const;
  // One display and save line; fields equal to those of previous are blanked.
  std::string FormatText(const TMessageItem* previous) const;
};

// Date and time texts of message lines ("yyyy-mm-dd", "hh:nn:ss").
std::string MessageDateText(TDateTime t);
std::string MessageTimeText(TDateTime t);

// ---- Notification catalogue ----------------------------------------------------

struct TMessageRecord {
  TMessageKind Kind = mkError;
  int32_t Code = 0;
  std::string Text;
};
using TMessArray = std::vector<TMessageRecord>;

enum TNotifyClass : uint8_t { ncErrorWarning = 0, ncInfo = 1, ncHW = 2, ncSW = 3 };
inline constexpr int32_t kNotifyClassCount = 4;

// Built once at start (BuildNotificationCatalogue) before other threads run;
// read-only afterwards.
extern TMessArray MessErrorWarning;
extern TMessArray MessInfo;
extern TMessArray MessHW;
extern TMessArray MessSW;
extern std::array<TMessArray, kNotifyClassCount> MessArrays;
extern int32_t MessErrorWarningHigh;
extern int32_t MessInfoHigh;
extern int32_t MessHWHigh;
extern int32_t MessSWHigh;

void BuildNotificationCatalogue();
void FreeNotificationCatalogue();
void FillMessageRecord(TMessageRecord& record, TMessageKind kind, int32_t code,
                       const std::string& text);
bool IsErrorWarningCode(int32_t code);
bool IsHWErrorCode(int32_t code);
bool IsSWErrorCode(int32_t code);

// ---- Sessions, tags and connection kinds -----------------------------------------

// "A" for 0, "B" for 1, ...
char SessionLetter(int32_t sessionIndex);
// Per-session action tags are index * 256 + item number.
int32_t TagSessionIndex(int32_t tag);

enum TConnectionType : uint8_t {
  ctUSB = 0,
  ctSerial = 1,
  ctNetwork = 2,
  ctTCPServer = 3,
  ctFile = 4,
  ctCAN = 5,
  ctArchive = 6,
  ctBlueTooth = 7,
  ctDemoNone = 8,
};
// "ctUSB" .. "ctDemoNone"; empty for other values.
std::string ConnectionTypeName(int32_t type);

// Stored session kinds ("Session_<n>_SessionType"); 3 is never offered.
enum TSessionTypeId : int32_t {
  stCounter = 0,
  stTCW122B = 1,
  stLabJackT4 = 2,
  stQMB2 = 3,
};

// ---- Linear combinations of channels ---------------------------------------------

inline constexpr int32_t kLinearFactorCount = 24;

struct TLinearData {
  std::string Name;
  std::array<double, kLinearFactorCount> Factors{};  // channel n at [n - 1]
};
// Combination n at [n - 1] (n = 1, 2).
using TLinearArray = std::array<TLinearData, 2>;

// Any factor non-zero or NaN.
bool IsLinearDataUsed(const TLinearData& data);

// ---- Message boxes ---------------------------------------------------------------

enum TMessageBoxKind : uint8_t { mbInfo = 0, mbError = 1, mbQuestion = 2 };

// Button ids.
inline constexpr int32_t idOK = 1;
inline constexpr int32_t idYes = 6;
inline constexpr int32_t idNo = 7;

// Shows modal message boxes; the window toolkit installs its own.
class TMessageBoxes {
 public:
  virtual ~TMessageBoxes() = default;
  // Returns the id of the button pressed.
  virtual int32_t Show(TMessageBoxKind kind, const std::string& text,
                       const std::string& caption) = 0;
};

// Installs the message boxes; nullptr restores the default, which only logs
// and answers OK (No for questions).
void SetMessageBoxes(std::shared_ptr<TMessageBoxes> boxes);

int32_t InfoBox(const std::string& text, const std::string& caption);
int32_t ErrorBox(const std::string& text, const std::string& caption);
// idYes or idNo.
int32_t QuestionBox(const std::string& text, const std::string& caption);

}  // namespace qmx
