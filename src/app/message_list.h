#pragma once
// TMessageList: every error, warning and information message of the running
// system, oldest first. Worker threads and the GUI thread post into it; one
// short lock serialises every post, read and change (no file call or wait
// under it). Items are shared, so a view that still shows an item the list
// has dropped reads valid memory.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/datetime.h"
#include "base/messages.h"
#include "base/window_thread.h"
#include "views/message_child.h"

namespace qmx {

class TMessageList {
 public:
  // The list keeps at most this many entries; the oldest go first.
  static constexpr size_t kMaxEntries = 10'000;

  // colourOf: the colour of a session index (not called for -2); may be empty.
  explicit TMessageList(std::function<int32_t(int32_t)> colourOf = {},
                        size_t maxEntries = kMaxEntries);

  // The shared bodies of the posts: build the item, apply the clean-up rules,
  // append. Each returns the appended item.
  std::shared_ptr<TMessageItem> AddErrorIntern(int32_t session, int32_t code, int32_t value,
                                               const std::string& text, bool fromThread);
  std::shared_ptr<TMessageItem> AddWarningIntern(int32_t session, int32_t code, int32_t value,
                                                 const std::string& text, bool fromThread);
  std::shared_ptr<TMessageItem> AddInfoIntern(int32_t session, int32_t code, int32_t value,
                                              const std::string& text, bool fromThread);

  // Called for every new item after it is appended, under the list's lock
  // and on the posting thread (the notification rules). Set before posts.
  void SetNotifier(std::function<void(TMessageItem&)> notifier) { notifier_ = std::move(notifier); }

  void Clear();
  size_t Count() const;
  bool Empty() const { return Count() == 0; }
  // Copy of the entries, oldest first.
  TMessageSnapshot Snapshot() const;
  bool HasError() const;
  // Clears every item's ViaThread mark; returns the items that had it.
  std::vector<std::shared_ptr<TMessageItem>> TakeViaThread();
  // One saved line per entry, oldest first (fields equal to the line before blanked).
  std::vector<std::string> SaveLines() const;
  // Items of the session take the new colour.
  void SetSessionColour(int32_t session, int32_t colour);
  // Entries dropped because the list was full.
  uint64_t Dropped() const;

 private:
  std::shared_ptr<TMessageItem> MakeItem(int32_t session, int32_t code, int32_t value,
                                         const std::string& text, TMessageKind kind,
                                         bool fromThread) const;
  // Removes the newest equal entry less than 60 s older than item; adds its count.
  void MergeLocked(TMessageItem& item, const char* logText);
  void AppendLocked(std::shared_ptr<TMessageItem> item);

  void NotifyLocked(TMessageItem& item);

  std::function<int32_t(int32_t)> colourOf_;
  std::function<void(TMessageItem&)> notifier_;
  size_t maxEntries_;
  // Held over memory work only: the window thread takes it.
  mutable TShortLock<std::mutex> lock_{"message-list lock"};
  std::vector<std::shared_ptr<TMessageItem>> items_;  // guarded by lock_
  uint64_t dropped_ = 0;                              // guarded by lock_
};

}  // namespace qmx
