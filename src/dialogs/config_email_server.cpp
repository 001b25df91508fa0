/*
 * Edits the mail server settings and can send a test mail with the values shown, before the dialog
 * is closed. The tick boxes decide which edits are enabled, and the getters for account, password
 * and authentication follow that state, so a greyed value counts as not given. SendTestMail checks
 * the inputs, builds a sender and its login, and runs the send on a worker thread while a local
 * event loop keeps the window alive. CancelTestMail reaches that sender through a pointer that is
 * set only during the send. SetDefaults has to come before a test with the default server, which
 * otherwise ends in an error box.
 */
#include "dialogs/config_email_server.h"

#include <QApplication>
#include <QCheckBox>
#include <QEventLoop>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <future>
#include <thread>

#include "base/debug_conf.h"
#include "base/email_login.h"
#include "base/messages.h"
#include "base/qmx_settings.h"
#include "dialogs/dialog_parts.h"
#include "mail/email_sender.h"
#include "widgets/guarded.h"
#include "widgets/text.h"

namespace qmx {

namespace {

// Made by one function because SendTestMail needs the text twice, for the error box and as its
// return value.
std::string NoDefaultMailServerText() {
  return "No default email server is installed (the file \"" + std::string(kMailDeploymentFileName) +
         "\" next to the program is missing). Untick \"Use Default EMail Server\" and enter an SMTP host.";
}

}  // namespace

TFormConfigEmailServer::TFormConfigEmailServer(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("FormConfigEmailServer"));
  setWindowTitle(QStringLiteral("Configure Email Server"));
  auto* layout = new QVBoxLayout(this);
  cbDefault_ = new QCheckBox(QStringLiteral("Use Default EMail Server"), this);
  cbDefault_->setObjectName(QStringLiteral("cbDefaultServer"));
  layout->addWidget(cbDefault_);
  server_ = new QGroupBox(QStringLiteral(" Outgoing Mail Server: "), this);
  auto* form = new QFormLayout(server_);
  host_ = new QLineEdit(server_);
  host_->setObjectName(QStringLiteral("HostNameInput"));
  form->addRow(QStringLiteral("SMTP Host: "), host_);
  cbAuth_ = new QCheckBox(QStringLiteral("Authentification needed"), server_);
  cbAuth_->setObjectName(QStringLiteral("cbAuthNeeded"));
  form->addRow(QString(), cbAuth_);
  user_ = new QLineEdit(server_);
  user_->setObjectName(QStringLiteral("UserNameInput"));
  form->addRow(QStringLiteral("Account Name:"), user_);
  pass_ = new QLineEdit(server_);
  pass_->setObjectName(QStringLiteral("PasswordInput"));
  pass_->setEchoMode(QLineEdit::Password);
  form->addRow(QStringLiteral("Password:"), pass_);
  cbShow_ = new QCheckBox(QStringLiteral("Show Password"), server_);
  cbShow_->setObjectName(QStringLiteral("cbShowPassword"));
  form->addRow(QString(), cbShow_);
  sender_ = new QLineEdit(server_);
  sender_->setObjectName(QStringLiteral("SenderNameInput"));
  form->addRow(QStringLiteral("Email Sender:"), sender_);
  layout->addWidget(server_);
  auto* test = new QGroupBox(QStringLiteral(" Test Email Server Configuration: "), this);
  auto* tl = new QHBoxLayout(test);
  tl->addWidget(new QLabel(QStringLiteral("Email Address"), test));
  email_ = new QLineEdit(test);
  email_->setObjectName(QStringLiteral("EmailInput"));
  tl->addWidget(email_, 1);
  btnSend_ = new QPushButton(QStringLiteral("Send"), test);
  btnSend_->setObjectName(QStringLiteral("btnSend"));
  tl->addWidget(btnSend_);
  layout->addWidget(test);
  QPushButton* ok = nullptr;
  QPushButton* cancel = nullptr;
  layout->addLayout(NewOkCancelRow(this, ok, cancel, false, [this] {
    Guarded("TFormConfigEmailServer.btnOkClick", [&] {
      // A sender that is given must be an address.
      const std::string sender = FromQ(sender_->text().trimmed());
      // An empty sender is accepted, since GetSenderName then gives the default sender. A refused
      // one returns before accept(), so the dialog stays open.
      if (!sender.empty() && !IsMailAddress(sender)) {
        RefuseField(this, sender_, "Email Sender", sender, kMailAddressAccepts);
        return;
      }
      accept();
    });
  }));
  connect(cbDefault_, &QCheckBox::toggled, this, [this] { UpdateEnabling(); });
  connect(cbAuth_, &QCheckBox::toggled, this, [this] { UpdateEnabling(); });
  connect(cbShow_, &QCheckBox::toggled, this, [this](bool on) {
    pass_->setEchoMode(on ? QLineEdit::Normal : QLineEdit::Password);
  });
  connect(btnSend_, &QPushButton::clicked, this,
          [this] { Guarded("TFormConfigEmailServer.btnSendClick", [&] { SendTestMail(); }); });
  // This is only the preset: a caller may replace MakeSender at any time before a test, as
  // SendTestMail calls it anew for every mail.
  MakeSender = [] { return std::make_unique<TEMailSender>(); };
  // The toggled signals report changes only, so the state of the freshly built boxes has to be
  // applied once by hand.
  UpdateEnabling();
  resize(420, sizeHint().height());
}

TFormConfigEmailServer::~TFormConfigEmailServer() = default;

void TFormConfigEmailServer::SetDefaults(const TEMailServerLogin* defaultLogin,
                                         const std::string& defaultSender,
                                         const std::string& passKey) {
  defaultLogin_.reset();
  // The login is copied field by field into an object of the dialog's own, so the caller's object
  // is not needed after this call. Null leaves defaultLogin_ empty, which SendTestMail reports as
  // a missing default server.
  if (defaultLogin != nullptr) {
    defaultLogin_ = std::make_unique<TEMailServerLogin>();
    defaultLogin_->Host = defaultLogin->Host;
    defaultLogin_->User = defaultLogin->User;
    defaultLogin_->Auth = defaultLogin->Auth;
    defaultLogin_->PassHex = defaultLogin->PassHex;
    defaultLogin_->Sender = defaultLogin->Sender;
    defaultLogin_->PassKey = defaultLogin->PassKey;
  }
  defaultSender_ = defaultSender;
  passKey_ = passKey;
  if (sender_->placeholderText().isEmpty()) sender_->setPlaceholderText(ToQ(defaultSender));
}

// The enabled state is more than looks, because GetUserName, GetPassword and GetAuthNeeded read
// it. With the default server ticked, group is false and so is auth: account and password read as
// empty although their texts stay in the edits and come back when the box is unticked.
void TFormConfigEmailServer::UpdateEnabling() {
  const bool group = !cbDefault_->isChecked();
  server_->setEnabled(group);
  host_->setEnabled(group);
  cbAuth_->setEnabled(group);
  const bool auth = group && cbAuth_->isChecked();
  user_->setEnabled(auth);
  pass_->setEnabled(auth);
  cbShow_->setEnabled(auth);
}

std::string TFormConfigEmailServer::GetHostName() const { return FromQ(host_->text().trimmed()); }
void TFormConfigEmailServer::SetHostName(const std::string& host) { host_->setText(ToQ(host)); }
std::string TFormConfigEmailServer::GetUserName() const {
  return user_->isEnabled() ? FromQ(user_->text().trimmed()) : std::string();
}
void TFormConfigEmailServer::SetUserName(const std::string& user) { user_->setText(ToQ(user)); }
std::string TFormConfigEmailServer::GetPassword() const {
  // The password is taken untrimmed, unlike host and account, because blanks at its ends may
  // belong to it.
  return pass_->isEnabled() ? FromQ(pass_->text()) : std::string();
}
void TFormConfigEmailServer::SetPassword(const std::string& password) {
  pass_->setText(ToQ(password));
  // Unticking the box puts the edit back to masked display through the toggled handler, so a
  // password set by the program does not appear in clear after an earlier "Show Password".
  cbShow_->setChecked(false);
}
bool TFormConfigEmailServer::GetAuthNeeded() const {
  return cbAuth_->isEnabled() && cbAuth_->isChecked();
}
void TFormConfigEmailServer::SetAuthNeeded(bool value) { cbAuth_->setChecked(value); }
std::string TFormConfigEmailServer::GetSenderName() const {
  const std::string s = FromQ(sender_->text().trimmed());
  return s.empty() ? defaultSender_ : s;
}
bool TFormConfigEmailServer::GetDefaultServer() const { return cbDefault_->isChecked(); }
void TFormConfigEmailServer::SetDefaultServer(bool value) {
  cbDefault_->setChecked(value);
  // setChecked sends no signal when the value stays the same, so the enabling is renewed here in
  // either case.
  UpdateEnabling();
}

// Runs while SendTestMail is still inside its event loop. It only marks the cancel and tells the
// sender; SendTestMail itself joins the worker and returns. The mark is not taken back, so later
// answers of this dialog are shown in no box either.
void TFormConfigEmailServer::CancelTestMail() {
  if (testSender_ == nullptr) return;
  cancelled_ = true;
  DebugLog(dcUserInput, "ConfigEmailServer TestMail cancelled at the close");
  testSender_->Cancel();
}

// Each exit returns the message text, and an input error also moves the focus to its field where
// there is one to fill in. The inputs are checked before the try block, so the errors caught there
// come from building the sender or from the send itself.
std::string TFormConfigEmailServer::SendTestMail() {
  const std::string caption = FromQ(windowTitle());
  if (GetDefaultServer() && defaultLogin_ == nullptr) {
    // The host field is grey then: the missing piece is the installed default.
    ErrorBox(NoDefaultMailServerText(), caption);
    return NoDefaultMailServerText();
  }
  if (!GetDefaultServer() && GetHostName().empty()) {
    ErrorBox("SMTP Host name missing", caption);
    host_->setFocus(Qt::OtherFocusReason);
    return "SMTP Host name missing";
  }
  const std::string address = FromQ(email_->text().trimmed());
  if (address.empty()) {
    ErrorBox("Email Address missing", caption);
    email_->setFocus(Qt::OtherFocusReason);
    return "Email Address missing";
  }
  if (!IsMailAddress(address)) {
    RefuseField(this, email_, "Email Address", address, kMailAddressAccepts);
    return RefusedFieldText("Email Address", address, kMailAddressAccepts);
  }
  std::string answer;
  try {
    std::unique_ptr<TEMailSender> sender = MakeSender ? MakeSender() : nullptr;
    if (!sender) throw std::runtime_error("no mail sender");
    // Declared outside the branch so that a login made from the fields lives until the worker has
    // been joined.
    std::unique_ptr<TEMailServerLogin> own;
    TEMailServerLogin* login = nullptr;
    if (GetDefaultServer()) {
      login = defaultLogin_.get();
      if (login == nullptr) throw std::runtime_error("no default mail server installed");
    } else {
      own = TEMailServerLogin::Create(GetUserName(), GetHostName(), GetPassword(), GetSenderName(),
                                      GetAuthNeeded(), passKey_.empty() ? kDefaultMailPassKey
                                                                         : std::string_view(passKey_));
      login = own.get();
      // The password itself is never written.
      DebugLog(dcUserInput, "ConfigEmailServer TestMail Login=" + GetHostName() + ", " +
                                GetUserName() + ", " +
                                (GetPassword().empty() ? "" : "mit Password, ") +
                                (GetAuthNeeded() ? "mit Auth" : "ohne Auth") +
                                ", SenderName=" + GetSenderName());
    }
    sender->SetServerLogin(*login);
    DebugLog(dcUserInput, "ConfigEmailServer TestMail to " + address);
    auto message = TEMailSender::CreateMessage(
        GetSenderName(), address, "Test EMail",
        {"Test email", "Test outgoing email server configuration"});
    // The sender's own bounded wait runs off the window's thread; the window
    // keeps painting behind a progress dialog.
    TEMailSender* raw = sender.get();
    testSender_ = raw;
    // Clears testSender_ on every way out, also by an exception. It is declared after the sender
    // and so destroyed before it, which means CancelTestMail never finds a pointer to a deleted
    // sender.
    const std::unique_ptr<TEMailSender*, void (*)(TEMailSender**)> clear(&testSender_, [](TEMailSender** p) { *p = nullptr; });
    // The task takes the message over and borrows the sender. An exception on the worker is kept
    // in the future and thrown again by result.get(), where the catch below turns it into a
    // "Configuration failure" text.
    std::packaged_task<std::string()> task(
        [raw, m = std::move(message)]() mutable { return raw->SendAndWait(std::move(m)); });
    std::future<std::string> result = task.get_future();
    std::thread worker(std::move(task));
    // The range 0 to 0 shows a busy bar without a percentage, and the minimum duration of 0 lets
    // it appear at once instead of after Qt's usual delay.
    QProgressDialog progress(QStringLiteral("Sending test email..."), QString(), 0, 0, this);
    progress.setWindowTitle(windowTitle());
    progress.setWindowModality(Qt::WindowModal);
    progress.setMinimumDuration(0);
    progress.setCancelButton(nullptr);
    progress.show();
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(20);
    connect(&poll, &QTimer::timeout, &loop, [&] {
      if (result.wait_for(std::chrono::seconds(0)) == std::future_status::ready) loop.quit();
    });
    poll.start();
    // A send that has already ended skips the loop. One that ends between this check and exec() is
    // not missed, because the future stays ready and the next 20 ms tick sees it.
    if (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) loop.exec();
    // The thread has to be joined before it goes out of scope, as destroying a joinable
    // std::thread ends the program. The borrowed sender is also alive up to here.
    worker.join();
    progress.hide();
    answer = result.get();
  } catch (const std::exception& e) {
    answer = std::string("Configuration failure: ") + e.what();
    ErrorBox(answer, caption);
    return answer;
  }
  // The program closes: nobody is asked any more.
  if (cancelled_) return answer;
  // SendAndWait reports success by an empty text; anything else is the error to show.
  if (answer.empty()) {
    InfoBox("Test Email Server Configuration: Ok", caption);
    return "Test Email Server Configuration: Ok";
  }
  ErrorBox(answer, caption);
  return answer;
}

}  // namespace qmx
