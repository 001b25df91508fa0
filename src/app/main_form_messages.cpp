// Main window: the message list's entry points and the message commands.
#include "app/main_form.h"

#include <fmt/format.h>

#include <string>

#include "base/debug_conf.h"
#include "base/logger.h"
#include "base/utils.h"
#include "views/message_child.h"
#include "widgets/file_work.h"
#include "widgets/text.h"

namespace qmx {

// ---- Messages ------------------------------------------------------------------------------------------

void TMainForm::MessageCallback(int32_t sessionIndex, int32_t code, int32_t value,
                                const std::string& text, int32_t kind, bool fromThread) {
  // FormClose sets closing_ before it ends the devices and the report thread, so a message
  // arriving after that reaches the debug log only: no list entry, no popup and no new child view
  // during the shutdown.
  if (closing_) {
    DebugLog(dcMessages, fmt::format("TMainForm.MessageCallback closing, dropped [{}]: ({}) {}",
                                     sessionIndex, code, text));
    return;
  }
  // The direct variants touch windows, the Thread variants only store the message and raise a
  // flag. A kind other than these three is dropped without a log line.
  switch (kind) {
    case mkError:
      fromThread ? AddErrorThread(sessionIndex, code, value, text)
                 : AddError(sessionIndex, code, value, text);
      break;
    case mkWarning:
      fromThread ? AddWarningThread(sessionIndex, code, value, text)
                 : AddWarning(sessionIndex, code, value, text);
      break;
    case mkInfo:
      fromThread ? AddInfoThread(sessionIndex, code, value, text)
                 : AddInfo(sessionIndex, code, value, text);
      break;
    default:
      break;
  }
}

// Stores the message first, then shows it. With popup false only the ShowPopup call is skipped;
// the list and its view are still brought up to date.
void TMainForm::AddError(int32_t sessionIndex, int32_t code, int32_t value, const std::string& text,
                         bool popup) {
  DebugLog(dcMessages, fmt::format("TMainForm.AddError[{}]: ({}) {}", sessionIndex, code, text));
  const auto item = messages_.AddErrorIntern(sessionIndex, code, value, text, false);
  const TNotificationPtr entry = notifications_->PopupToShow(*item);
  if (popup) ShowPopup(entry);
  // Until the start is complete an error is stored and may pop up, but it neither opens nor
  // refreshes the message list.
  if (!started_) return;
  TMessageChild* m = MessageView();
  // An error opens the message list if there is none; a view already open gets a fresh snapshot
  // instead.
  if (m == nullptr) m = static_cast<TMessageChild*>(CreateChildView(ckMessage, nullptr, -1, false, false));
  else m->UpdateMessages(messages_.Snapshot());
}

void TMainForm::AddWarning(int32_t sessionIndex, int32_t code, int32_t value,
                           const std::string& text) {
  // The code is logged in decimal and in hex with at least two digits: 10 gives (10=0x0A), 300
  // gives (300=0x12C).
  DebugLog(dcMessages, fmt::format("TMainForm.AddWarning[{}]: ({}=0x{:02X}) {}", sessionIndex, code,
                                   code, text));
  const auto item = messages_.AddWarningIntern(sessionIndex, code, value, text, false);
  ShowPopup(notifications_->PopupToShow(*item));
  TMessageChild* m = MessageView();
  if (m == nullptr) m = static_cast<TMessageChild*>(CreateChildView(ckMessage, nullptr, -1, false, false));
  else m->UpdateMessages(messages_.Snapshot());
}

void TMainForm::AddInfo(int32_t sessionIndex, int32_t code, int32_t value, const std::string& text) {
  DebugLog(dcMessages,
           fmt::format("TMainForm.AddInfo[{}]: ({}=0x{:02X}) {}", sessionIndex, code, code, text));
  const auto item = messages_.AddInfoIntern(sessionIndex, code, value, text, false);
  ShowPopup(notifications_->PopupToShow(*item));
  // An info refreshes a message list that is open but never opens one, unlike errors and warnings.
  if (TMessageChild* m = MessageView()) m->UpdateMessages(messages_.Snapshot());
}

// Shows no popup and updates no view, because Qt widgets may only be used on the GUI thread.
void TMainForm::AddErrorThread(int32_t sessionIndex, int32_t code, int32_t value,
                               const std::string& text) {
  DebugLog(dcMessages,
           fmt::format("TMainForm.AddErrorThread[{}]: ({}) {}", sessionIndex, code, text));
  messages_.AddErrorIntern(sessionIndex, code, value, text, true);
  // Raised after the message is stored: the other way round, a reader could see the flag and take
  // the list before the message is in it.
  newThreadErrors_ = true;
}

void TMainForm::AddWarningThread(int32_t sessionIndex, int32_t code, int32_t value,
                                 const std::string& text) {
  DebugLog(dcMessages, fmt::format("TMainForm.AddWarningThread[{}]: ({}=0x{:02X}) {}", sessionIndex,
                                   code, code, text));
  messages_.AddWarningIntern(sessionIndex, code, value, text, true);
  // Warnings share the flag with errors, so the flag alone does not tell which of the two came in.
  newThreadErrors_ = true;
}

void TMainForm::AddInfoThread(int32_t sessionIndex, int32_t code, int32_t value,
                              const std::string& text) {
  DebugLog(dcMessages, fmt::format("TMainForm.AddInfoThread[{}]: ({}=0x{:02X}) {}", sessionIndex,
                                   code, code, text));
  messages_.AddInfoIntern(sessionIndex, code, value, text, true);
  // Infos have their own flag, which keeps them apart from errors and warnings.
  newThreadInfos_ = true;
}

void TMainForm::MessageClearExecute() {
  DebugLog(dcUserInput, "TMainForm.MessageClearExecute");
  messages_.Clear();
  // The snapshot is taken after the clearing, so an open view is emptied too.
  if (TMessageChild* m = MessageView()) m->UpdateMessages(messages_.Snapshot());
}

void TMainForm::MessageSaveExecute() {
  DebugLog(dcUserInput, "TMainForm.MessageSaveExecute");
  // Tested before the file is chosen, so nobody picks a name for an empty list.
  if (messages_.Empty()) {
    ErrorBox("No message to save", "Save Messages");
    DebugLogError(dcUserInput, "TMainForm.MessageSaveExecute: No message to save");
    return;
  }
  // ChooseMessageFile may be unset; that gives an empty name and ends like a cancelled choice.
  const std::string file = ChooseMessageFile ? ChooseMessageFile() : std::string();
  if (file.empty()) {
    DebugLog(dcUserInput, "TMainForm.MessageSaveExecute: canceled");
    return;
  }
  std::string text;
  // The text is put together before the worker starts: the worker needs no access to messages_,
  // and messages arriving later are not in the file.
  for (const std::string& line : messages_.SaveLines()) text += line + '\n';
  // Written on a worker; the window takes the answer when it is there. One
  // at a time: while one hangs in its folder, the next is refused.
  static TFileWorkKind messageSaves;
  // The worker may outlive this call, so it owns its copies of name and text. An empty answer
  // means success; a failed write that left no error text therefore answers "failed".
  auto written = RunFileWork<std::string>(messageSaves, FolderOfFile(file), [file, text = std::move(text)] {
    std::string error;
    return WriteWholeFile(file, text, error) ? std::string() : error.empty() ? std::string("failed") : error;
  });
  // An invalid result means the save was refused and nothing was started. The folder named is the
  // one the earlier save is waiting for, which may differ from the one just chosen.
  if (!written.valid()) {
    const std::string text = FolderNoAnswerText(messageSaves.Folder());
    DebugLogError(dcUserInput, "TMainForm.MessageSaveExecute: " + text);
    ErrorBox(text, "Save Messages");
    return;
  }
  // The answer is handled after this method has returned, so the file name is captured by value.
  WhenAnswered<std::string>(
      this, written,
      [file](const std::string& error) {
        if (error.empty()) {
          DebugLog(dcUserInput, "TMainForm.MessageSaveExecute: saved to " + file);
          return;
        }
        // The list stays as it is; the failure is logged and shown.
        const std::string text = "Cannot write " + file;
        // The reason for the failure goes to the log only; the box names just the file.
        DebugLogError(dcUserInput, "TMainForm.MessageSaveExecute: " + text + ": " + error);
        ErrorBox(text, "Save Messages");
      },
      "TMainForm.MessageSaveExecute");
}

}  // namespace qmx
