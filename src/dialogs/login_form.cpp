/*
 * Asks for the password of a remote login and turns it into a token. Execute first checks that the
 * deployment can be read, then runs the dialog; accept lets it close only when Validate has parsed
 * the field into password_. BuildLoginToken combines that value with a random number and the
 * deployment, which it reads afresh. The password lives in password_, havePassword_ and the input
 * field; ClearPassword resets all three after a token is built, on cancel and on destruction.
 */
#include "dialogs/login_form.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>
#include <chrono>
#include <future>
#include <utility>

#include "base/debug_conf.h"
#include "base/file_system.h"
#include "base/messages.h"
#include "base/utils.h"
#include "widgets/text.h"

namespace qmx {

namespace {

// Compares ASCII ranges, so digits of other scripts, which QChar::isDigit accepts, are refused.
bool IsHexKey(QChar c) {
  const char16_t u = c.unicode();
  return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F');
}

}  // namespace

TFormLogin::TFormLogin(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("FormLogin"));
  setWindowTitle(QStringLiteral("Remote login"));
  setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
  auto* layout = new QVBoxLayout(this);
  memo_ = new QPlainTextEdit(this);
  memo_->setObjectName(QStringLiteral("Memo1"));
  memo_->setPlainText(QStringLiteral("Please enter password for remote login\nat your Z+T device (8 hex digits):"));
  memo_->setReadOnly(true);
  memo_->setEnabled(false);
  memo_->setFrameShape(QFrame::NoFrame);
  memo_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  memo_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  const QFontMetrics fm(memo_->font());
  // Two lines of text plus 14 pixels; the scroll bars are off, so a longer prompt would be cut.
  memo_->setFixedHeight(fm.lineSpacing() * 2 + 14);
  memo_->setMinimumWidth(fm.horizontalAdvance(QStringLiteral("Please enter password for remote login")) + 24);
  layout->addWidget(memo_);
  numberInput_ = new QLineEdit(this);
  numberInput_->setObjectName(QStringLiteral("NumberInput"));
  numberInput_->setMaxLength(8);
  // Pasted text obeys the same rule as typed keys.
  numberInput_->setValidator(
      new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9A-Fa-f]{0,8}")), numberInput_));
  numberInput_->installEventFilter(this);
  layout->addWidget(numberInput_);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  okBtn_ = new QPushButton(QStringLiteral("Ok"), this);
  okBtn_->setObjectName(QStringLiteral("okBtn"));
  okBtn_->setDefault(true);
  cancelBtn_ = new QPushButton(QStringLiteral("Cancel"), this);
  cancelBtn_->setObjectName(QStringLiteral("cancelBtn"));
  buttons->addWidget(okBtn_);
  buttons->addWidget(cancelBtn_);
  layout->addLayout(buttons);
  connect(okBtn_, &QPushButton::clicked, this, &TFormLogin::accept);
  connect(cancelBtn_, &QPushButton::clicked, this, &QDialog::reject);
  RandomSource = [] { return SystemRandomBelow(kLoginRandomBound); };
}

// The input field still exists here; child widgets are destroyed later, by the base class.
TFormLogin::~TFormLogin() { ClearPassword(); }

void TFormLogin::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // owner_ takes precedence over the parent widget; with neither, the dialog is not moved.
  QWidget* owner = owner_ ? owner_.data() : parentWidget();
  if (owner != nullptr) {
    const QRect p = owner->window()->frameGeometry();
    move(p.center() - rect().center());
  }
  numberInput_->setFocus();
}

bool TFormLogin::eventFilter(QObject* watched, QEvent* event) {
  if (watched == numberInput_ && event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    // Returning false passes the key on to the field, true swallows it. Ctrl combinations usually
    // give a control character, which is not printable and so passes too.
    const QString text = key->text();
    // Keys without text (arrows, Home, Delete, Return) keep their meaning.
    if (key->key() == Qt::Key_Backspace || text.isEmpty() || !text.at(0).isPrint()) return false;
    if (key->matches(QKeySequence::Paste) || key->matches(QKeySequence::Copy) ||
        key->matches(QKeySequence::SelectAll))
      return false;
    bool ok = true;
    // One key event can carry several characters; a single wrong one drops them all.
    for (const QChar c : text) ok = ok && IsHexKey(c);
    if (!ok) {
      ++dropped_;
      QApplication::beep();
      return true;
    }
  }
  return QDialog::eventFilter(watched, event);
}

// havePassword_, not some value of password_, tells that a password was entered. Failing input
// leaves both as they were, shows the reason and puts the focus back in the field.
bool TFormLogin::Validate() {
  const std::string text = FromQ(numberInput_->text());
  std::string error;
  if (text.empty()) {
    error = "Password input missing";
  } else if (auto v = ParsePasswordHex(text)) {
    password_ = *v;
    havePassword_ = true;
  } else {
    error = "'$" + text + "' is not a valid integer value";
  }
  if (error.empty()) return true;
  ErrorBox(error, "Remote login");
  numberInput_->setFocus();
  return false;
}

void TFormLogin::accept() {
  if (Validate()) QDialog::accept();
}

std::optional<TLoginDeployment> TFormLogin::Deployment(std::string& error) const {
  // Read on a worker; the dialog waits for the answer 1 s at most.
  const std::string folder = folder_.empty() ? GetExeDirectory() : folder_;
  using TAnswer = std::pair<std::optional<TLoginDeployment>, std::string>;
  // The folder is captured by copy and no member is used, because after a timeout the worker may
  // still run when the dialog is gone.
  std::shared_future<TAnswer> answer = RunFileWork<TAnswer>([folder] {
    std::string why;
    std::optional<TLoginDeployment> d = ReadLoginDeployment(folder, why);
    return TAnswer{d, why};
  });
  if (answer.wait_for(std::chrono::milliseconds(kFolderAnswerWaitMs)) != std::future_status::ready) {
    error = FolderNoAnswerText(folder);
    return std::nullopt;
  }
  // The answer is read twice, which a shared_future permits; a plain future gives its value once.
  error = answer.get().second;
  return answer.get().first;
}

bool TFormLogin::LoginConfigured(std::string& error) const { return Deployment(error).has_value(); }

void TFormLogin::ClearPassword() {
  password_ = 0;
  havePassword_ = false;
  numberInput_->clear();
}

bool TFormLogin::BuildLoginToken(std::string& token, std::string& error) {
  token.clear();
  const auto deployment = Deployment(error);
  if (!deployment) {
    error = "Remote login is not set up: " + error;
    DebugLogError(dcMain, "TFormLogin.BuildLoginToken: " + error);
    ClearPassword();
    return false;
  }
  // Reached when no input was accepted, or on a second call: the first one cleared the password,
  // so an entry gives one token.
  if (!havePassword_) {
    error = "Password input missing";
    return false;
  }
  // The qualifier is needed: inside the class the member of the same name hides the free function.
  token = qmx::BuildLoginToken(password_, RandomSource(), *deployment);
  ClearPassword();
  return true;
}

bool TFormLogin::Execute(std::string& token, std::string& error) {
  error.clear();
  token.clear();
  // Refused before anything is typed when the installation cannot build a token.
  if (!LoginConfigured(error)) {
    error = "Remote login is not set up: " + error;
    DebugLogError(dcMain, "TFormLogin.Execute: " + error);
    return false;
  }
  setWindowModality(Qt::ApplicationModal);
  if (exec() != QDialog::Accepted) {
    ClearPassword();
    return false;
  }
  return BuildLoginToken(token, error);
}

}  // namespace qmx
