#pragma once
// TFormLocalServerSelection: switches a source's local TCP data server on or
// off and chooses its port.
#include <QDialog>
#include <cstdint>
#include <string>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace qmx {

// The port of a port text: 0 for "auto", for text that is no integer and for
// values outside 0..65535.
uint16_t LocalServerPortFromText(const std::string& text);

class TFormLocalServerSelection : public QDialog {
  Q_OBJECT
 public:
  explicit TFormLocalServerSelection(QWidget* parent = nullptr);

  void SetRunAndPort(bool run, uint16_t port);
  // Modal; true unless cancelled or closed.
  bool Execute();
  bool GetRunServer() const;
  uint16_t GetPort() const;

  QCheckBox* RunBox() const { return cbRun_; }
  QLineEdit* PortEdit() const { return portEdit_; }
  QLabel* AddressLabel() const { return lblLocalIP_; }

  // Ok: a port text that cannot be read is refused and the dialog stays open.
  void accept() override;

 private:
  QCheckBox* cbRun_ = nullptr;
  QLabel* lblLocalIP_ = nullptr;
  QLineEdit* portEdit_ = nullptr;
  QPushButton* okBtn_ = nullptr;
  QPushButton* cancelBtn_ = nullptr;
};

}  // namespace qmx
