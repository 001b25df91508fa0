/*
 * Builds each posted message before taking the lock, then removes the entries it replaces, appends
 * it and calls the notifier in one locked step. The posts differ in their clean-up: errors absorb
 * an equal recent entry and may remove related errors, warnings are appended as they are, and two
 * information codes are merged. Methods ending in Locked rely on the caller holding lock_.
 */
#include "app/message_list.h"

#include <fmt/format.h>

#include <cmath>

#include "base/debug_conf.h"

namespace qmx {

namespace {

// An error with this code starts the 5-second clean-up in AddErrorIntern.
constexpr int32_t kCodeReferenceInvalid = 32761;
constexpr int32_t kCodePllUnlocked = 32767;
// This and kCodeReferenceOk are the information codes that AddInfoIntern merges; others are listed
// each time.
constexpr int32_t kCodeRunningAgain = 23;
constexpr int32_t kCodeReferenceOk = 32760;

// Milliseconds from a to b.
int64_t MsBetween(TDateTime a, TDateTime b) {
  // Times are in days, so the difference is scaled to milliseconds and rounded, which stops a
  // floating-point error from cutting off one. The result is negative if b is earlier, and then
  // counts as within the limits below.
  return static_cast<int64_t>(std::llround((b - a) * static_cast<double>(kMsPerDay)));
}

}  // namespace

// A limit of 0 becomes 1, so the entry just appended is never the one dropped.
TMessageList::TMessageList(std::function<int32_t(int32_t)> colourOf, size_t maxEntries)
    : colourOf_(std::move(colourOf)), maxEntries_(maxEntries == 0 ? 1 : maxEntries) {}

// Runs without the lock, so the colour lookup does not hold up other threads.
std::shared_ptr<TMessageItem> TMessageList::MakeItem(int32_t session, int32_t code, int32_t value,
                                                     const std::string& text, TMessageKind kind,
                                                     bool fromThread) const {
  auto item = std::make_shared<TMessageItem>();
  item->Session = session;
  // A session that does not exist (any more) has no colour of its own.
  item->Colour = kNoSessionColour;
  if (session != kNoSession && colourOf_) item->Colour = colourOf_(session);
  item->Text = text;
  item->Kind = kind;
  item->Time = NowDateTime();
  item->Code = code;
  item->Value = value;
  item->Count = 1;
  item->ViaThread = fromThread;
  return item;
}

void TMessageList::MergeLocked(TMessageItem& item, const char* logText) {
  // Searches from the newest entry and stops after one match. A match 59,999 ms old with a count
  // of 3 is removed and the new item counts 4; at 60,000 ms it stays and both are listed.
  for (size_t i = items_.size(); i-- > 0;) {
    const TMessageItem& e = *items_[i];
    if (!e.IsSameMessage(item)) continue;
    if (MsBetween(e.Time, item.Time) >= 60'000) continue;
    item.Count += e.Count;
    // The entry is logged before the erase, which ends the life of the reference e.
    DebugLog(dcMessages, fmt::format("{}{}: {}", logText, i, e.FormatText(nullptr)));
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(i));
    return;
  }
}

void TMessageList::AppendLocked(std::shared_ptr<TMessageItem> item) {
  items_.push_back(std::move(item));
  if (items_.size() <= maxEntries_) return;
  // The newest entries are kept; every dropped one is logged.
  const size_t excess = items_.size() - maxEntries_;
  // The texts are written before the erase, while the oldest entries are still at the front.
  for (size_t i = 0; i < excess; ++i)
    DebugLogError(dcMessages, "TMainForm.AddMessage list full, dropped " +
                                  items_[i]->FormatText(nullptr));
  items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(excess));
  dropped_ += excess;
}

std::shared_ptr<TMessageItem> TMessageList::AddErrorIntern(int32_t session, int32_t code,
                                                           int32_t value, const std::string& text,
                                                           bool fromThread) {
  auto item = MakeItem(session, code, value, text, mkError, fromThread);
  std::lock_guard guard(lock_);
  if (code == kCodeReferenceInvalid) {
    // A reference error supersedes the lock and interruption errors of the
    // last 5 seconds of the same session.
    for (size_t i = items_.size(); i-- > 0;) {
      const TMessageItem& e = *items_[i];
      if (e.Session != session) continue;
      // Entries are taken as running back in time, so the first one of this session that is 5
      // seconds old ends the search. Going backwards also keeps the remaining indexes valid after
      // an erase.
      if (MsBetween(e.Time, item->Time) >= 5'000) break;
      if (e.Code == kCodePllUnlocked) {
        DebugLog(dcMessages, "TMainForm.AddErrorIntern delete PLL error");
        items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(i));
      } else if (e.Text.find("Data transfer interrupted") != std::string::npos) {
        DebugLog(dcMessages, "TMainForm.AddErrorIntern delete Data transfer interrupted error");
        items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }
  // Merging precedes the append; otherwise the new item would find itself as its own duplicate.
  MergeLocked(*item, "TMainForm.AddErrorIntern delete duplicate msg(");
  AppendLocked(item);
  NotifyLocked(*item);
  return item;
}

std::shared_ptr<TMessageItem> TMessageList::AddWarningIntern(int32_t session, int32_t code,
                                                             int32_t value,
                                                             const std::string& text,
                                                             bool fromThread) {
  auto item = MakeItem(session, code, value, text, mkWarning, fromThread);
  std::lock_guard guard(lock_);
  AppendLocked(item);
  NotifyLocked(*item);
  return item;
}

std::shared_ptr<TMessageItem> TMessageList::AddInfoIntern(int32_t session, int32_t code,
                                                          int32_t value, const std::string& text,
                                                          bool fromThread) {
  auto item = MakeItem(session, code, value, text, mkInfo, fromThread);
  std::lock_guard guard(lock_);
  if (code == kCodeRunningAgain || code == kCodeReferenceOk)
    MergeLocked(*item, "TMainForm.AddInfoIntern delete duplicate msg ");
  AppendLocked(item);
  NotifyLocked(*item);
  return item;
}

void TMessageList::NotifyLocked(TMessageItem& item) {
  if (!notifier_) return;
  // The item stays in the list whatever the rules do.
  try {
    // Called with lock_ held, so the notifier must work on the item it is given and not call the
    // list's locking methods.
    notifier_(item);
  } catch (const std::exception& e) {
    DebugLogException("TMainForm.AddMessage NotifyMessage failed", e);
  }
}

void TMessageList::Clear() {
  std::vector<std::shared_ptr<TMessageItem>> old;
  {
    std::lock_guard guard(lock_);
    // The entries are swapped out under the lock and released after it, so freeing many of them
    // does not block posting threads. The dropped count is kept.
    old.swap(items_);
  }
}

size_t TMessageList::Count() const {
  std::lock_guard guard(lock_);
  return items_.size();
}

TMessageSnapshot TMessageList::Snapshot() const {
  std::lock_guard guard(lock_);
  return TMessageSnapshot(items_.begin(), items_.end());
}

bool TMessageList::HasError() const {
  std::lock_guard guard(lock_);
  for (const auto& i : items_)
    if (i->Kind == mkError) return true;
  return false;
}

std::vector<std::shared_ptr<TMessageItem>> TMessageList::TakeViaThread() {
  std::vector<std::shared_ptr<TMessageItem>> out;
  std::lock_guard guard(lock_);
  for (const auto& i : items_) {
    if (!i->ViaThread) continue;
    // The mark is cleared in the same locked pass, so an item is handed out once even if two
    // callers ask.
    i->ViaThread = false;
    out.push_back(i);
  }
  return out;
}

std::vector<std::string> TMessageList::SaveLines() const {
  std::vector<std::string> lines;
  std::lock_guard guard(lock_);
  lines.reserve(items_.size());
  const TMessageItem* prev = nullptr;
  for (const auto& i : items_) {
    // The line before is needed to blank repeated fields; the first line has none and gets null.
    // The plain pointer holds because the lock keeps the entries in place.
    lines.push_back(i->FormatText(prev));
    prev = i.get();
  }
  return lines;
}

void TMessageList::SetSessionColour(int32_t session, int32_t colour) {
  std::lock_guard guard(lock_);
  for (const auto& i : items_)
    if (i->Session == session) i->Colour = colour;
}

uint64_t TMessageList::Dropped() const {
  std::lock_guard guard(lock_);
  return dropped_;
}

}  // namespace qmx
