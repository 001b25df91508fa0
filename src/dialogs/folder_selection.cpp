/*
 * Lets the user type or browse for a folder and closes with Ok only once the folder has proved
 * writable. The test runs on a worker because a file system can take long to answer;
 * CheckFolderLater starts it, returns at once and polls the result with a timer while the dialog
 * stays responsive. Its outcome is either the usable callback, which here accepts the dialog, or a
 * logged and shown complaint.
 */
#include "dialogs/folder_selection.h"

#include <QApplication>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <chrono>
#include <future>

#include "base/debug_conf.h"
#include "base/file_system.h"
#include "base/messages.h"
#include "dialogs/dialog_parts.h"
#include "widgets/guarded.h"
#include "widgets/text.h"

namespace qmx {

TFolderAnswer IsFolderUsable(const std::string& folder) { return AskFolderUsable(folder, kFolderAnswerWaitMs); }

namespace {

// Tells why folder cannot be used (answer is not faUsable).
void ComplainAboutFolder(TFolderAnswer answer, const std::string& folder, const std::string& where,
                         const std::function<void()>& beep, const std::string& caption, const std::string& field,
                         QWidget* focus) {
  // No answer in time and a refused folder get different texts, since in the first case the path
  // itself may be right.
  const std::string text = FieldMessage(
      field, answer == TFolderAnswer::faNoAnswer ? FolderNoAnswerText(folder) : "Invalid path " + folder);
  DebugLogError(dcUserInput, where + ": " + text);
  if (beep) beep();
  // The focus first: the box opens off the field it names.
  if (focus != nullptr) focus->setFocus();
  ErrorBox(text, caption);
}

}  // namespace

void CheckFolderLater(QWidget* owner, const std::string& folder, const std::string& where,
                      const std::function<void()>& beep, const std::string& caption, const std::string& field,
                      QWidget* focus, QWidget* busy, std::function<void()> usable) {
  // An empty name is refused at once, without a worker or a wait.
  if (folder.empty()) {
    ComplainAboutFolder(TFolderAnswer::faUnusable, folder, where, beep, caption, field, focus);
    return;
  }
  // The worker gets its own copy of folder because it may still be running when the dialog is
  // gone. The future is a shared one so that the timer's lambda can hold a copy of it.
  std::shared_future<bool> answer = RunFileWork<bool>([folder] {
    std::string error;
    return FolderWritable(folder, error);
  });
  // Keeps a second click from starting another check while this one runs.
  if (busy != nullptr) busy->setEnabled(false);
  // Seen by whoever answers dialogs for a user (the tests): this one waits.
  owner->setProperty("qmxWaiting", true);
  const auto asked = std::chrono::steady_clock::now();
  QPointer<QWidget> busyPtr(busy);
  // As a child of owner the timer dies with it, so a dialog destroyed during the wait gets no
  // callback. focus is kept as a plain pointer and has to live as long as owner.
  auto* timer = new QTimer(owner);
  timer->setInterval(20);
  // Captures by value, as the function has returned by the time the timer fires.
  QObject::connect(timer, &QTimer::timeout, timer, [=] {
    Guarded(where, [&] {
      TFolderAnswer result = TFolderAnswer::faNoAnswer;
      // A wait of zero only asks whether the result is there and does not hold up the events.
      if (answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        bool ok = false;
        // get() throws again what the worker threw; that counts as an unusable folder.
        try {
          ok = answer.get();
        } catch (...) {
        }
        result = ok ? TFolderAnswer::faUsable : TFolderAnswer::faUnusable;
      } else if (std::chrono::steady_clock::now() - asked < std::chrono::milliseconds(kFolderAnswerWaitMs)) {
        // Still within the time allowed, so the next tick looks again; past it, result stays
        // faNoAnswer.
        return;
      }
      // Stopped before the outcome is told: the error box runs its own event loop, in which a live
      // timer would fire and complain again. deleteLater is used because this code runs inside the
      // timer's own signal.
      timer->stop();
      timer->deleteLater();
      owner->setProperty("qmxWaiting", false);
      // Enabled again before either outcome, so Ok can be used for another try after a complaint.
      if (busyPtr) busyPtr->setEnabled(true);
      if (result == TFolderAnswer::faUsable)
        usable();
      else
        ComplainAboutFolder(result, folder, where, beep, caption, field, focus);
    });
  });
  timer->start();
}

std::string WithTrailingSlash(std::string folder) {
  // An empty name stays empty, as a lone "/" would name the root folder.
  if (!folder.empty() && folder.back() != '/') folder.push_back('/');
  return folder;
}

// The returned chooser keeps parent as a plain pointer and must not be called after parent is
// gone.
TFolderChooser SystemFolderChooser(QWidget* parent) {
  return [parent](const std::string& caption, const std::string& start) {
    return FromQ(QFileDialog::getExistingDirectory(parent, ToQ(caption), ToQ(start)));
  };
}

TFormFolderSelection::TFormFolderSelection(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("FormFolderSelection"));
  setWindowTitle(QStringLiteral("Select Folder"));
  auto* layout = new QVBoxLayout(this);
  lblDescription_ = new QLabel(this);
  lblDescription_->setObjectName(QStringLiteral("lblDesription"));
  lblDescription_->setAlignment(Qt::AlignCenter);
  lblDescription_->setWordWrap(true);
  lblDescription_->setMinimumHeight(48);
  layout->addWidget(lblDescription_, 1);
  auto* strip = new QHBoxLayout();
  folderName_ = new QLineEdit(this);
  folderName_->setObjectName(QStringLiteral("FolderName"));
  folderName_->setMinimumWidth(280);
  btnBrowse_ = new QPushButton(QStringLiteral("Browse ..."), this);
  btnOk_ = new QPushButton(QStringLiteral("Ok"), this);
  btnCancel_ = new QPushButton(QStringLiteral("Cancel"), this);
  btnOk_->setDefault(true);
  // An auto-default button takes over the Enter key while it has the focus; this leaves Enter to
  // Ok.
  btnBrowse_->setAutoDefault(false);
  strip->addWidget(folderName_, 1);
  strip->addWidget(btnBrowse_);
  strip->addWidget(btnOk_);
  strip->addWidget(btnCancel_);
  layout->addLayout(strip);
  resize(560, 130);
  // Both are read at the time of the click, so a replacement set after construction takes effect.
  ChooseFolder = SystemFolderChooser(this);
  Beep = [] { QApplication::beep(); };
  connect(btnBrowse_, &QPushButton::clicked, this,
          [this] { Guarded("TFormFolderSelection.btnBrowseClick", [&] { BrowseClick(); }); });
  connect(btnOk_, &QPushButton::clicked, this,
          [this] { Guarded("TFormFolderSelection.btnOkClick", [&] { OkClick(); }); });
  connect(btnCancel_, &QPushButton::clicked, this, &QDialog::reject);
}

// The text is kept besides the label because BrowseClick uses it as the chooser's caption.
void TFormFolderSelection::SetDescription(const std::string& text) {
  description_ = text;
  lblDescription_->setText(ToQ(text));
}

std::string TFormFolderSelection::Folder() const {
  return WithTrailingSlash(FromQ(folderName_->text()));
}

void TFormFolderSelection::SetFolder(const std::string& folder) { folderName_->setText(ToQ(folder)); }

bool TFormFolderSelection::Execute() {
  setWindowModality(Qt::ApplicationModal);
  return exec() == QDialog::Accepted;
}

void TFormFolderSelection::BrowseClick() {
  if (!ChooseFolder) return;
  const std::string chosen = ChooseFolder(description_, {});
  // A cancelled chooser returns an empty string and leaves the typed folder alone.
  if (!chosen.empty()) folderName_->setText(ToQ(chosen));
}

// Checks the text as typed, without the slash that Folder() adds. It returns before the answer is
// known; accept() runs later from the timer.
void TFormFolderSelection::OkClick() {
  CheckFolderLater(this, FromQ(folderName_->text()), "TFormFolderSelection.btnOkClick", Beep, FromQ(windowTitle()),
                   "Folder", folderName_, btnOk_, [this] { accept(); });
}

}  // namespace qmx
