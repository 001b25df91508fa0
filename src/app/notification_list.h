#pragma once
// TNotificationList: the notification rules of the application. Every new
// message of the message list is handed to NotifyMessage, which makes or
// replaces its popup entry and mails it by the e-mail rules.
//
// Lock order: the message list's lock, then this list's lock, then the mail
// sender's own lock. Dialogs and the display timer take this lock alone.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/hirestime.h"
#include "base/notification.h"

namespace qmx {

class TAppSettings;
class TEMailSender;

// Where the rules' mails go; the e-mail sender in the application, a
// recording fake in tests. SendMail must only enqueue.
class TNotifyMailer {
 public:
  virtual ~TNotifyMailer() = default;
  virtual void SendMail(const std::string& from, const std::string& recipients,
                        const std::string& subject, const std::vector<std::string>& body) = 0;
};

// The e-mail sender as a mailer.
class TEMailSenderMailer : public TNotifyMailer {
 public:
  explicit TEMailSenderMailer(TEMailSender& sender) : sender_(sender) {}
  void SendMail(const std::string& from, const std::string& recipients, const std::string& subject,
                const std::vector<std::string>& body) override;

 private:
  TEMailSender& sender_;
};

// What the rules need to know of the sessions; called under the list's lock
// from any thread.
struct TNotifySessions {
  // Indexes of the sessions that exist now, ascending.
  std::function<std::vector<int32_t>()> Existing;
  // A session's name; empty when it has none.
  std::function<std::string(int32_t)> Name;
};

class TNotificationList {
 public:
  // One code entry of a rule mails the same (session, code) at most once per
  // this time; repeats in between are counted and named in the next mail.
  static constexpr TTicks kMailRepeatMs = 10 * 60 * 1000;
  // Most rules read from the settings.
  static constexpr int32_t kMaxStoredNotifications = 10'000;

  // clock: milliseconds of a monotonic clock (tests inject one).
  explicit TNotificationList(std::function<TTicks()> clock = {});
  virtual ~TNotificationList() = default;

  virtual bool IsBigInfoCode(int32_t code) const;
  virtual bool IsBigWarningCode(int32_t code) const;

  // ---- Wiring (start-up) -------------------------------------------------------------
  void SetMailer(TNotifyMailer* mailer);
  void SetSessions(TNotifySessions sessions);
  // Whether a stored source is kept aside (not made): its rules stay.
  void SetKeptAside(std::function<bool(int32_t)> keptAside);
  // Closing writes the sessions under new numbers: the rules follow.
  void RenumberSources(const std::map<int32_t, int32_t>& numbers);
  // Shows a popup at once; called on the GUI thread only (posts that are
  // not from a worker thread).
  void SetPopupShow(std::function<void(const TNotificationPtr&)> show);
  void SetDefaultSender(const std::string& sender);
  std::string DefaultSender() const;
  void SetHostName(const std::string& host);
  std::string HostName() const;

  // ---- Rules ------------------------------------------------------------------------
  void AddNotification(TNotificationPtr rule);
  TNotificationPtr GetNotification(int32_t index) const;  // nullptr outside the list
  int32_t Count() const;
  std::vector<TNotificationPtr> Rules() const;
  std::vector<TNotificationPtr> PopupEntries() const;
  // The e-mail dialog's OK: every rule that is not a popup entry is removed,
  // a copy of each of rules is appended; popup entries stay.
  void ReplaceMailRules(const std::vector<TNotificationPtr>& rules);

  // ---- Settings ---------------------------------------------------------------------
  void ReadSettings(TAppSettings& settings);
  void SaveSettings(TAppSettings& settings) const;
  void UpdateSources();
  void PurgeNotifications();
  int32_t SourceCount() const;

  // ---- Messages ---------------------------------------------------------------------
  // Any thread; never throws.
  void NotifyMessage(TMessageItem& item);
  // The popup of a worker thread's message, when it is still waiting and
  // enabled; its waiting mark is cleared. For the display timer.
  TNotificationPtr TakePendingPopup(const TMessageItem& item);
  // The popup of a message posted on the GUI thread, when it is enabled; for
  // callers that show it after the post, outside every lock (no show
  // callback set).
  TNotificationPtr PopupToShow(const TMessageItem& item) const;

  int32_t CountNotified(const TNotification& rule, int32_t code, int32_t session) const;
  std::string SourceText(const TMessageItem& item) const;
  std::string SubjectText(const std::string& subject, const TMessageItem& item) const;
  // Mails not sent because of the repeat limit, over the whole run.
  int64_t SuppressedMails() const;

 private:
  TNotificationPtr NotifyBigMessageLocked(TMessageItem& item);
  void MailRulesLocked(const TMessageItem& item);
  void PurgeLocked();
  std::vector<int32_t> ExistingLocked() const;
  std::string SourceTextLocked(const TMessageItem& item) const;
  bool OnceFinishedLocked(const TNotification& rule, int32_t code) const;

  std::function<TTicks()> clock_;
  mutable std::mutex lock_;
  std::vector<TNotificationPtr> list_;  // guarded by lock_, insertion order
  // Stored rules that name what does not exist, by their number: their
  // lines, written back under that number at every save.
  std::map<int32_t, std::vector<std::string>> keptRules_;
  TNotifyMailer* mailer_ = nullptr;
  TNotifySessions sessions_;
  std::function<bool(int32_t)> keptAside_;
  std::function<void(const TNotificationPtr&)> show_;
  int32_t sourceCount_ = 0;
  std::string hostName_;
  std::string defaultSender_;
  int64_t suppressed_ = 0;
};

}  // namespace qmx
