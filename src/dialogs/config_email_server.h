#pragma once
// TFormConfigEmailServer: "Configure Email Server": the default mail server
// or a configured one, and a test mail that runs without freezing the
// window.
#include <QDialog>
#include <functional>
#include <memory>
#include <string>

class QCheckBox;
class QGroupBox;
class QLineEdit;
class QPushButton;

namespace qmx {

class TEMailSender;
class TEMailServerLogin;

class TFormConfigEmailServer : public QDialog {
  Q_OBJECT
 public:
  explicit TFormConfigEmailServer(QWidget* parent = nullptr);
  ~TFormConfigEmailServer() override;

  std::string GetHostName() const;
  void SetHostName(const std::string& host);
  std::string GetUserName() const;  // empty while the edit is disabled
  void SetUserName(const std::string& user);
  std::string GetPassword() const;  // empty while the edit is disabled
  void SetPassword(const std::string& password);
  bool GetAuthNeeded() const;
  void SetAuthNeeded(bool value);
  std::string GetSenderName() const;  // the default sender when empty
  bool GetDefaultServer() const;
  void SetDefaultServer(bool value);

  // Installation values: the default login (may be null) and sender, and
  // the key text of stored passwords.
  void SetDefaults(const TEMailServerLogin* defaultLogin, const std::string& defaultSender,
                   const std::string& passKey);
  // Makes the sender of a test mail; tests point it at a loopback server.
  std::function<std::unique_ptr<TEMailSender>()> MakeSender;

  // The "Send" button's work; returns the text shown in the box.
  std::string SendTestMail();
  // The program closes: a test mail under way is cancelled at once.
  void CancelTestMail();

  QCheckBox* CbDefaultServer() const { return cbDefault_; }
  QCheckBox* CbAuthNeeded() const { return cbAuth_; }
  QCheckBox* CbShowPassword() const { return cbShow_; }
  QLineEdit* HostNameInput() const { return host_; }
  QLineEdit* UserNameInput() const { return user_; }
  QLineEdit* PasswordInput() const { return pass_; }
  QLineEdit* SenderNameInput() const { return sender_; }
  QLineEdit* EmailInput() const { return email_; }
  QPushButton* BtnSend() const { return btnSend_; }
  QGroupBox* ServerGroup() const { return server_; }

 private:
  void UpdateEnabling();

  QCheckBox* cbDefault_;
  QGroupBox* server_;
  QLineEdit* host_;
  QCheckBox* cbAuth_;
  QLineEdit* user_;
  QLineEdit* pass_;
  QCheckBox* cbShow_;
  QLineEdit* sender_;
  QLineEdit* email_;
  QPushButton* btnSend_;
  std::unique_ptr<TEMailServerLogin> defaultLogin_;
  std::string defaultSender_;
  std::string passKey_;
  TEMailSender* testSender_ = nullptr;  // while a test mail runs
  bool cancelled_ = false;              // the program closes
};

}  // namespace qmx
