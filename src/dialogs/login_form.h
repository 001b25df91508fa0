#pragma once
// TFormLogin: "Remote login" asks for the 32-bit password of a network
// counter as 8 hexadecimal digits and builds the login token from it. The
// edit takes only hexadecimal digits and backspace (other keys beep). The
// typed password is cleared once a token has been built.
#include <QDialog>
#include <QPointer>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/login_token.h"

class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace qmx {

class TFormLogin : public QDialog {
  Q_OBJECT
 public:
  explicit TFormLogin(QWidget* parent = nullptr);
  ~TFormLogin() override;

  // The window the dialog is centred on (not its parent, so that it can
  // outlive that window).
  void SetOwnerWindow(QWidget* owner) { owner_ = owner; }

  // Folder of the deployment file (with or without a final "/").
  void SetDeploymentFolder(const std::string& folder) { folder_ = folder; }
  // The random source of the token (tests); default SystemRandomBelow.
  std::function<uint32_t()> RandomSource;

  // True when the deployment file names both values; error says what is missing.
  bool LoginConfigured(std::string& error) const;

  // The Ok button's check: false after an error box (the dialog stays open).
  bool Validate();
  // After Ok: the 8-byte token of the accepted password. False with error
  // when the installation names no fixed value or byte order.
  bool BuildLoginToken(std::string& token, std::string& error);
  // Shows the dialog modally and builds the token; false when cancelled
  // or refused (error says why; empty for a cancel).
  bool Execute(std::string& token, std::string& error);

  QLineEdit* NumberInput() const { return numberInput_; }
  QPlainTextEdit* Memo() const { return memo_; }
  QPushButton* OkButton() const { return okBtn_; }
  QPushButton* CancelButton() const { return cancelBtn_; }
  // Keys dropped by the input filter so far (tests).
  int32_t DroppedKeys() const { return dropped_; }

  void accept() override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void ClearPassword();
  // The deployment file's values, read on a worker (1 s at most).
  std::optional<TLoginDeployment> Deployment(std::string& error) const;

  QLineEdit* numberInput_;
  QPlainTextEdit* memo_;
  QPushButton* okBtn_;
  QPushButton* cancelBtn_;
  QPointer<QWidget> owner_;
  std::string folder_;
  uint32_t password_ = 0;
  bool havePassword_ = false;
  int32_t dropped_ = 0;
};

}  // namespace qmx
