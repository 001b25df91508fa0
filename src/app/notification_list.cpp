/*
 * Decides for an incoming message whether it gets a popup entry and which mails go out, and keeps
 * the rules behind both decisions. Popup entries and mail rules share list_, and IsPopup tells
 * them apart. NotifyMessage replaces the popup entry and runs the mail rules under lock_, then
 * calls the popup callback after releasing it. Methods ending in Locked expect the caller to hold
 * lock_. The session, kept-aside and mailer callbacks run under it too, so they must not call back
 * into this list. Reading settings ends in PurgeLocked, which needs the session callbacks to be
 * set by then.
 */
#include "app/notification_list.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/debug_conf.h"
#include "base/settings_store.h"
#include "base/string_restrict_warning.h"
#include "base/utils.h"
#include "mail/email_sender.h"

namespace qmx {

namespace {

void LogNotify(std::string_view text) { DebugLog(dcMessages, text); }

// Catalogue group size of a class (its last index); 0 for other classes.
int32_t GroupHigh(int32_t notifyClass) {
  switch (notifyClass) {
    case ncErrorWarning: return MessErrorWarningHigh;
    case ncInfo: return MessInfoHigh;
    case ncHW: return MessHWHigh;
    case ncSW: return MessSWHigh;
    default: return 0;
  }
}

// Classes without a case here let every item through, so for them the rule's code list alone
// decides. Info is judged by the item's kind, the other three classes by its code.
bool PassesClass(const TNotification& rule, const TMessageItem& item) {
  switch (rule.NotifyClass) {
    case ncErrorWarning: return IsErrorWarningCode(item.Code);
    case ncInfo: return item.Kind == mkInfo;
    case ncHW: return IsHWErrorCode(item.Code);
    case ncSW: return IsSWErrorCode(item.Code);
    default: return true;
  }
}

std::string LocalTimeStamp(TDateTime t) {
  const DateTimeParts p = DecodeDateTime(t);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", p.year, p.month, p.day, p.hour,
                     p.minute, p.second, p.millisecond);
}

}  // namespace

void TEMailSenderMailer::SendMail(const std::string& from, const std::string& recipients,
                                  const std::string& subject,
                                  const std::vector<std::string>& body) {
  sender_.Send(TEMailSender::CreateMessage(from, recipients, subject, body));
}

// An empty clock is replaced by GetTickCountMs, so clock_ can be called without a check.
TNotificationList::TNotificationList(std::function<TTicks()> clock)
    : clock_(clock ? std::move(clock) : std::function<TTicks()>(GetTickCountMs)) {}

// Decides whether an info message gets a popup entry at all. The codes 43 and 115 also stand in
// IsBigWarningCode; the item's kind decides which of the two lists is asked.
bool TNotificationList::IsBigInfoCode(int32_t code) const {
  return code == 23 || code == 43 || code == 115 || code == 28673 || code == 32593 ||
         code == 32760;
}

// Decides only whether a warning's popup entry starts enabled. Warnings outside this list still
// get an entry, but a disabled one that is not shown.
bool TNotificationList::IsBigWarningCode(int32_t code) const {
  return code == 41 || code == 42 || code == 43 || code == 114 || code == 115;
}

// The mailer is not owned and has to outlive its use here. Mails are sent under lock_, so once
// this returns no call through the old pointer is still running.
void TNotificationList::SetMailer(TNotifyMailer* mailer) {
  std::lock_guard guard(lock_);
  mailer_ = mailer;
}

// Without Existing the purge sees no sessions and removes rules bound to a session that is not
// kept aside, so this has to come before ReadSettings.
void TNotificationList::SetSessions(TNotifySessions sessions) {
  std::lock_guard guard(lock_);
  sessions_ = std::move(sessions);
}

void TNotificationList::SetPopupShow(std::function<void(const TNotificationPtr&)> show) {
  std::lock_guard guard(lock_);
  show_ = std::move(show);
}

void TNotificationList::SetDefaultSender(const std::string& sender) {
  std::lock_guard guard(lock_);
  defaultSender_ = sender;
}

std::string TNotificationList::DefaultSender() const {
  std::lock_guard guard(lock_);
  return defaultSender_;
}

void TNotificationList::SetHostName(const std::string& host) {
  std::lock_guard guard(lock_);
  hostName_ = host;
}

std::string TNotificationList::HostName() const {
  std::lock_guard guard(lock_);
  return hostName_;
}

void TNotificationList::AddNotification(TNotificationPtr rule) {
  if (!rule) return;
  std::lock_guard guard(lock_);
  list_.push_back(std::move(rule));
}

// Another thread may remove entries between Count and this call, so a loop over the indexes has to
// expect nullptr before its end. The returned pointer keeps the rule alive after it has left the
// list.
TNotificationPtr TNotificationList::GetNotification(int32_t index) const {
  std::lock_guard guard(lock_);
  if (index < 0 || static_cast<size_t>(index) >= list_.size()) return nullptr;
  return list_[static_cast<size_t>(index)];
}

int32_t TNotificationList::Count() const {
  std::lock_guard guard(lock_);
  return static_cast<int32_t>(list_.size());
}

std::vector<TNotificationPtr> TNotificationList::Rules() const {
  std::lock_guard guard(lock_);
  return list_;
}

std::vector<TNotificationPtr> TNotificationList::PopupEntries() const {
  std::lock_guard guard(lock_);
  std::vector<TNotificationPtr> out;
  for (const auto& n : list_)
    if (n->IsPopup()) out.push_back(n);
  return out;
}

void TNotificationList::ReplaceMailRules(const std::vector<TNotificationPtr>& rules) {
  // The copies are made before the old rules go.
  std::vector<TNotificationPtr> copies;
  // Null pointers and popup entries in the argument are passed over, so the result of Rules() can
  // be handed in whole without doubling the popups.
  for (const auto& r : rules)
    if (r && !r->IsPopup()) copies.push_back(TNotification::CreateCopy(*r));
  std::lock_guard guard(lock_);
  std::erase_if(list_, [](const TNotificationPtr& n) { return !n->IsPopup(); });
  for (auto& c : copies) list_.push_back(std::move(c));
}

// ---- Settings --------------------------------------------------------------------------

void TNotificationList::ReadSettings(TAppSettings& settings) {
  // The rules are read into locals and put in place under the lock in one step, so a message
  // arriving meanwhile still meets the old list. The assignment drops the old popup entries as
  // well.
  std::vector<TNotificationPtr> read;
  std::map<int32_t, std::vector<std::string>> kept;
  const int32_t count = settings.GetCountInRange("Notification_Count", 0, 0, kMaxStoredNotifications, "Notification_", "");
  for (int32_t i = 1; i <= count; ++i) {
    // A rule the file does not hold is not read (its defaults would be added).
    const std::string key = fmt::format("Notification_{}", i);
    if (settings.IndexOfName(key) < 0) continue;
    TNotificationPtr n = TNotification::CreateFromSettings(settings, key);
    if (n->OutOfRange.empty()) {
      read.push_back(std::move(n));
      continue;
    }
    // Not used; its lines stay in the file under its number.
    const std::string text = settings.GetString(key, "");
    settings.ReportBadValue(key, text, n->OutOfRange + ", the rule is not used and its settings are kept");
    std::vector<std::string> lines{key + "=" + text};
    // The underscore after the number matters: with the bare key, Notification_1 would also
    // collect the lines of Notification_10.
    for (std::string& l : settings.LinesWithPrefix(key + "_")) lines.push_back(std::move(l));
    kept[i] = std::move(lines);
  }
  std::lock_guard guard(lock_);
  list_ = std::move(read);
  keptRules_ = std::move(kept);
  PurgeLocked();
}

void TNotificationList::SaveSettings(TAppSettings& settings) const {
  std::lock_guard guard(lock_);
  // This also clears the lines of the kept rules and the count; both are written again below.
  settings.DeleteKeysWithPrefix("Notification");
  // Enabled error and info popups are left out, since NotifyBigMessageLocked makes such entries
  // enabled anyway. A disabled one has to be stored, because its state is passed on to the entry
  // that replaces it.
  const auto saved = [](const TNotificationPtr& n) {
    return !(n->IsPopup() && n->Enabled && (n->MsgType == mkError || n->MsgType == mkInfo));
  };
  // A rule written under another number than it was read from loses the
  // texts kept for its keys: they would go to another rule.
  std::vector<std::string> same{"Notification_Count_"};
  // The kept rules keep their numbers; the others take the rest.
  const auto next = [this](int32_t block) {
    // Steps at least once and then over kept numbers: with rules 2 and 3 kept, the saved rules get
    // 1, 4, 5.
    do ++block;
    while (keptRules_.count(block) != 0);
    return block;
  };
  // The first pass only works out the numbers the second one will give. The number advances in the
  // right operand of &&, so an unsaved rule uses none up and both passes count alike.
  int32_t block = 0;
  for (const auto& n : list_)
    if (saved(n) && SameKeyName(n->StoredKey, fmt::format("Notification_{}", block = next(block))))
      same.push_back(n->StoredKey + "_");
  settings.ForgetKept("Notification_", same);
  block = 0;
  for (const auto& n : list_) {
    if (!saved(n)) continue;
    n->SaveSettings(settings, fmt::format("Notification_{}", block = next(block)));
  }
  for (const auto& [number, lines] : keptRules_) {
    settings.AppendLines(lines);
    // The count must reach the highest kept number: two saved rules and a kept rule 7 give 7, and
    // ReadSettings passes over the missing 3 to 6.
    block = std::max(block, number);
  }
  settings.SetInteger("Notification_Count", block);
  settings.RequireIniVersion(2);
}

void TNotificationList::SetKeptAside(std::function<bool(int32_t)> keptAside) {
  std::lock_guard guard(lock_);
  keptAside_ = std::move(keptAside);
}

// Each rule is looked up once by its old number, so a swap of 1 and 2 comes out right. Sources
// missing from the map stay as they are.
void TNotificationList::RenumberSources(const std::map<int32_t, int32_t>& numbers) {
  std::lock_guard guard(lock_);
  for (const auto& n : list_)
    if (const auto it = numbers.find(n->Source); it != numbers.end()) n->Source = it->second;
}

void TNotificationList::UpdateSources() {
  std::lock_guard guard(lock_);
  // This is the number of sessions, not the highest index plus one that PurgeLocked works with:
  // sessions 0 and 3 give 2 here and 4 there.
  sourceCount_ = static_cast<int32_t>(ExistingLocked().size());
  PurgeLocked();
}

int32_t TNotificationList::SourceCount() const {
  std::lock_guard guard(lock_);
  return sourceCount_;
}

void TNotificationList::PurgeNotifications() {
  std::lock_guard guard(lock_);
  PurgeLocked();
}

// A rule stays when its source is possible, at least one of its codes is in the catalogue and, for
// a mail rule, recipients and subject are filled in. Unknown codes are removed even from a rule
// that stays.
void TNotificationList::PurgeLocked() {
  const std::vector<int32_t> existing = ExistingLocked();
  const int32_t listLength = existing.empty() ? 0 : existing.back() + 1;
  // Going backwards keeps the indexes still to be visited valid after an erase.
  for (size_t i = list_.size(); i-- > 0;) {
    TNotification& n = *list_[i];
    bool keep = n.Source == kNoSession || n.Source < listLength ||
                (keptAside_ && keptAside_(n.Source));
    if (!n.IsPopup() && (n.Recipients.empty() || n.Subject.empty())) keep = false;
    if (keep) {
      std::erase_if(n.Codes, [&](int32_t c) { return !CodeInCatalogue(c, n.NotifyClass, n.IsPopup()); });
      keep = !n.Codes.empty();
    }
    if (!keep) {
      LogNotify("TNotificationList.PurgeNotifications remove " + n.ToString());
      list_.erase(list_.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
}

// PurgeLocked takes the last element as the highest index, so the order is made certain here
// whatever the callback returns.
std::vector<int32_t> TNotificationList::ExistingLocked() const {
  std::vector<int32_t> v = sessions_.Existing ? sessions_.Existing() : std::vector<int32_t>{};
  std::sort(v.begin(), v.end());
  return v;
}

// ---- Messages ----------------------------------------------------------------------------

int32_t TNotificationList::CountNotified(const TNotification& rule, int32_t code,
                                         int32_t session) const {
  // -1 stands for any code or any session: code -1 with session 2 counts everything mailed for
  // session 2.
  int32_t n = 0;
  for (const auto& e : rule.NotifiedList)
    if ((code == -1 || e.Code == code) && (session == -1 || e.Session == session)) ++n;
  return n;
}

std::string TNotificationList::SourceText(const TMessageItem& item) const {
  std::lock_guard guard(lock_);
  return SourceTextLocked(item);
}

std::string TNotificationList::SourceTextLocked(const TMessageItem& item) const {
  if (item.Session == kNoSession) return " Logger";
  std::string s = std::string(" Source ") + SessionLetter(item.Session);
  // The name is asked for only while the session exists; an item of a session that has gone still
  // gets its letter.
  const std::vector<int32_t> existing = ExistingLocked();
  if (std::find(existing.begin(), existing.end(), item.Session) != existing.end() &&
      sessions_.Name) {
    const std::string name = sessions_.Name(item.Session);
    if (!name.empty()) s += " " + name;
  }
  return s;
}

std::string TNotificationList::SubjectText(const std::string& subject,
                                           const TMessageItem& item) const {
  // The default subject is put together the same way in MailRulesLocked, so the two have to be
  // changed together.
  if (subject != kDefaultNotificationSubject) return subject;
  std::lock_guard guard(lock_);
  return hostName_ + " " + SourceTextLocked(item) + " " + item.Text;
}

int64_t TNotificationList::SuppressedMails() const {
  std::lock_guard guard(lock_);
  return suppressed_;
}

// Clearing the mark under the lock hands a popup out only once, even to competing callers; a
// disabled entry loses its mark too. The weak pointer may have expired because a newer message
// replaced the entry, and then there is nothing to show.
TNotificationPtr TNotificationList::TakePendingPopup(const TMessageItem& item) {
  TNotificationPtr entry = item.PopupEntry.lock();
  if (!entry) return nullptr;
  std::lock_guard guard(lock_);
  if (!entry->PopupPending) return nullptr;
  entry->PopupPending = false;
  return entry->Enabled ? entry : nullptr;
}

// Entries still marked as pending are held back, since TakePendingPopup hands those out.
TNotificationPtr TNotificationList::PopupToShow(const TMessageItem& item) const {
  TNotificationPtr entry = item.PopupEntry.lock();
  if (!entry) return nullptr;
  std::lock_guard guard(lock_);
  return entry->Enabled && !entry->PopupPending ? entry : nullptr;
}

void TNotificationList::NotifyMessage(TMessageItem& item) {
  TNotificationPtr show;
  std::function<void(const TNotificationPtr&)> shower;
  {
    std::lock_guard guard(lock_);
    // The popup step and the mail step have separate try blocks, so a failure in one does not cost
    // the message the other.
    try {
      show = NotifyBigMessageLocked(item);
    } catch (const std::exception& e) {
      DebugLogException("TNotificationList.NotifyBigMessage failed", e);
    }
    // Copied under the lock, because SetPopupShow may replace the function while it is being
    // called below.
    shower = show_;
    try {
      LogNotify("TNotificationList.NotifyMessage " + item.FormatText(nullptr));
      MailRulesLocked(item);
    } catch (const std::exception& e) {
      DebugLogException("TNotificationList.NotifyMessage failed", e);
    }
  }
  // The window is touched outside the rules' lock (the GUI thread only).
  if (show && shower) {
    try {
      shower(show);
    } catch (const std::exception& e) {
      DebugLogException("TNotificationList.NotifyBigMessage failed", e);
    }
  }
}

TNotificationPtr TNotificationList::NotifyBigMessageLocked(TMessageItem& item) {
  LogNotify("TNotificationList.NotifyBigMessage " + item.FormatText(nullptr));
  bool removedDisabled = false;
  // The older entry for the same kind, session and code goes first, which keeps a repeating
  // message from piling up popups.
  for (size_t i = list_.size(); i-- > 0;) {
    const TNotification& n = *list_[i];
    if (n.Kind == nkBig && n.MsgType == item.Kind && n.Source == item.Session && !n.Codes.empty() &&
        n.Codes[0] == item.Code) {
      // Read before the erase, as n may be gone afterwards. An entry that was switched off passes
      // this state on to its successor.
      removedDisabled = !n.Enabled;
      // Message items hold the entry weakly: it expires for them here.
      list_.erase(list_.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  bool make = false;
  bool enabled = true;
  switch (item.Kind) {
    case mkError: make = true; break;
    case mkWarning: make = true; enabled = IsBigWarningCode(item.Code); break;
    case mkInfo: make = IsBigInfoCode(item.Code); break;
  }
  item.PopupEntry.reset();
  if (!make) return nullptr;
  auto entry = std::make_shared<TNotification>();
  entry->Enabled = true;
  entry->Kind = nkBig;
  entry->Source = item.Session;
  entry->MsgType = item.Kind;
  entry->Lines = {item.Text};
  QMX_STRING_RESTRICT_OFF
  entry->Recipients = "-";
  entry->Subject = "-";
  QMX_STRING_RESTRICT_ON
  entry->Codes = {item.Code};
  // A worker thread's message waits for TakePendingPopup, because the window may be touched on the
  // GUI thread only.
  entry->PopupPending = item.ViaThread;
  item.PopupEntry = entry;
  LogNotify("TNotificationList.AddBigMessage " + item.FormatText(nullptr));
  list_.push_back(entry);
  entry->Enabled = enabled && !removedDisabled;
  if (entry->Enabled && !entry->PopupPending) return entry;
  return nullptr;
}

// Tells whether a once rule has nothing left to mail. The code is the rule's matching entry, not
// the message's code, so it is negative for a wildcard.
bool TNotificationList::OnceFinishedLocked(const TNotification& rule, int32_t code) const {
  if (code >= 0) {
    if (rule.Source != kAllSources) return true;
    // Every session that exists now has had its mail.
    for (const int32_t s : ExistingLocked())
      if (CountNotified(rule, code, s) == 0) return false;
    return true;
  }
  // MailRulesLocked adds a pair of session and code only once, so the count equals the number of
  // different codes mailed. With a group size of 30, the thirtieth different code finishes the
  // session.
  const int32_t high = GroupHigh(rule.NotifyClass);
  if (rule.Source < 0) {
    for (const int32_t s : ExistingLocked())
      if (CountNotified(rule, -1, s) != high) return false;
    LogNotify("Notification Once: alle Sourcen, alle Codes: fertig " + rule.ToString());
    return true;
  }
  // A class without a group has size 0, while the count is at least 1 after a mail, so such a rule
  // stays enabled.
  if (CountNotified(rule, -1, rule.Source) != high) return false;
  LogNotify("Notification Once: einfache Source, alle Codes: fertig " + rule.ToString());
  return true;
}

void TNotificationList::MailRulesLocked(const TMessageItem& item) {
  const TTicks now = clock_();
  // Rules are walked by index: a rule may not go while this runs (lock held).
  for (const auto& rulePtr : list_) {
    TNotification& rule = *rulePtr;
    if (rule.IsPopup() || !rule.Enabled) continue;
    if (!PassesClass(rule, item)) continue;
    if (rule.Source != kAllSources && rule.Source != item.Session) continue;
    // Code entries work independently: a rule listing both 41 and a wildcard mails code 41 twice,
    // except for nkOnce, where the first mail blocks the second.
    for (size_t ci = 0; ci < rule.Codes.size(); ++ci) {
      const int32_t c = rule.Codes[ci];
      // Entries from -4 to -1 are wildcards and take any code that PassesClass let through.
      if (!(c >= -4 && c <= -1) && c != item.Code) continue;
      if (rule.Kind == nkOnce) {
        const bool done = std::any_of(rule.NotifiedList.begin(), rule.NotifiedList.end(),
                                      [&](const TNotification::TNotified& e) {
                                        return e.Session == item.Session && e.Code == item.Code;
                                      });
        if (done) continue;
      }
      TNotification::TMailRate& rate =
          rule.MailRates[TNotification::TRateKey{ci, item.Session, item.Code}];
      // After a mail at 1,000 ms, a repeat at 400,000 comes 399,000 ms later and is only counted.
      // At 601,000 the difference is 600,000, no longer below the limit, and it is mailed.
      if (rate.LastMailMs != 0 && TickDiff(rate.LastMailMs, now) < kMailRepeatMs) {
        ++rate.Suppressed;
        ++suppressed_;
        LogNotify(fmt::format("TNotificationList.NotifyMessage repeat not mailed ({}): {} / {}",
                              rate.Suppressed, item.FormatText(nullptr), rule.ToString()));
        continue;
      }
      std::vector<std::string> body;
      body.push_back(item.Text);
      body.insert(body.end(), rule.Lines.begin(), rule.Lines.end());
      if (rate.Suppressed > 0)
        body.push_back(fmt::format("{} repeats of this message were not mailed since the last mail",
                                   rate.Suppressed));
      body.push_back(fmt::format("{} Notification({}=0x{:02X}){}", LocalTimeStamp(item.Time),
                                 item.Code, item.Code, SourceTextLocked(item)));
      const std::string subject =
          rule.Subject == kDefaultNotificationSubject
              ? hostName_ + " " + SourceTextLocked(item) + " " + item.Text
              : rule.Subject;
      // 0 means never mailed, so a clock reading of 0 is stored as 1. The time is set before
      // sending: a failed send or a missing mailer still starts the waiting time.
      rate.LastMailMs = now == 0 ? 1 : now;
      rate.Suppressed = 0;
      if (mailer_ != nullptr) {
        try {
          mailer_->SendMail(defaultSender_, rule.Recipients, subject, body);
        } catch (const std::exception& e) {
          // Never a message: a rule on errors would mail about its own failure.
          DebugLogException("TNotificationList.NotifyMessage send failed", e);
        }
      } else {
        LogNotify("TNotificationList.NotifyMessage no mail sender: " + rule.ToString());
      }
      if (rule.Kind != nkOnce) continue;
      rule.NotifiedList.push_back({item.Session, item.Code});
      // A finished rule is switched off and not erased, because the loop is still walking list_.
      if (OnceFinishedLocked(rule, c)) {
        rule.Enabled = false;
        break;
      }
    }
  }
}

}  // namespace qmx
