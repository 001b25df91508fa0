#pragma once
// TNotification: one notification rule: an e-mail rule (Once, Always) or a
// popup entry (Big) of the notification list, with its settings form. The
// list that evaluates the rules lives in the application layer; the dialogs
// edit copies of the rules.
#include <atomic>
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/messages.h"

namespace qmx {

class TAppSettings;

enum TNotificationKind : uint8_t { nkOnce = 0, nkAlways = 1, nkBig = 2 };

inline constexpr std::string_view kDefaultNotificationSubject = "<QMX Default Notification>";
// Session index of rules for every session, and of messages of no session.
inline constexpr int32_t kAllSources = -1;
// Most extra lines of a rule read from the settings.
inline constexpr int32_t kMaxNotificationLines = 1000;

// "Once", "Always", "Big"; empty for other values.
std::string NotificationKindText(int32_t kind);
// "ErrorWarning", "Info", "HW", "SW"; empty for other values.
std::string NotifyClassText(int32_t notifyClass);
// Addresses separated by ",", ";" or blanks, joined by "," without blanks
// (the stored form; ", " separates the fields of a stored rule).
std::string NormalizeRecipients(std::string_view text);
// ", " becomes "," so that the subject survives the stored rule line; CR and
// LF become blanks.
std::string NormalizeSubject(std::string_view text);

class TNotification {
 public:
  TNotification() = default;
  TNotification(const TNotification&) = delete;
  TNotification& operator=(const TNotification&) = delete;

  // Rule fields of other; empty notified list, not pending.
  static std::shared_ptr<TNotification> CreateCopy(const TNotification& other);
  // One stored rule; version is the settings' "INI_Version".
  static std::shared_ptr<TNotification> CreateFromSettings(TAppSettings& settings,
                                                           const std::string& keyName);
  void SaveSettings(TAppSettings& settings, const std::string& keyName) const;
  // The key name the rule was read from; empty for a rule made in this run.
  std::string StoredKey;
  // The catalogue text of the first code ("..." when there are more).
  void MakeDescription();
  std::string ToString() const;
  std::string GetKindText() const { return NotificationKindText(Kind); }
  bool IsPopup() const { return Kind == nkBig; }
  // The rule's own line as SaveSettings writes it.
  std::string RuleText() const;
  // First extra line, empty when none.
  std::string FirstLine() const { return Lines.empty() ? std::string() : Lines.front(); }
  // Stores the normalised forms (see NormalizeRecipients, NormalizeSubject).
  void SetRecipients(std::string_view text) { Recipients = NormalizeRecipients(text); }
  void SetSubject(std::string_view text) { Subject = NormalizeSubject(text); }

  // (session, code) pairs a Once rule has mailed; not stored.
  struct TNotified {
    int32_t Session = 0;
    int32_t Code = 0;
  };
  std::vector<TNotified> NotifiedList;
  // Read and written from several threads (the popup window, the dialogs).
  std::atomic<bool> Enabled{false};
  uint8_t Kind = nkOnce;
  int32_t Source = 0;
  uint8_t MsgType = 0;
  uint8_t NotifyClass = 0;
  std::vector<int32_t> Codes;
  std::vector<std::string> Lines;
  std::string Recipients;
  std::string Subject;
  std::string Description;
  // Set by CreateFromSettings when the rule names a kind, source, message
  // type or class that does not exist: what was wrong.
  std::string OutOfRange;
  // A popup made for a worker thread's message; the display timer shows it.
  bool PopupPending = false;

  // Mail rate of one code entry for one (session, code): last mail and the
  // repeats not mailed since. Not stored, not copied.
  struct TMailRate {
    uint64_t LastMailMs = 0;
    int64_t Suppressed = 0;
  };
  struct TRateKey {
    size_t CodeIndex = 0;
    int32_t Session = 0;
    int32_t Code = 0;
    friend auto operator<=>(const TRateKey&, const TRateKey&) = default;
  };
  std::map<TRateKey, TMailRate> MailRates;
};

using TNotificationPtr = std::shared_ptr<TNotification>;

// The catalogue group of a class; empty outside 0..3.
const TMessArray& NotifyClassGroup(int32_t notifyClass);
// Whether code (a head -1..-4 counts) occurs in the group of the class, or
// in any group for anyGroup.
bool CodeInCatalogue(int32_t code, int32_t notifyClass, bool anyGroup);

}  // namespace qmx
