#pragma once
// TFormSelectIPFromHost: picks one address of a host name that resolves to
// several.
#include <QDialog>
#include <string>
#include <vector>

class QButtonGroup;
class QGroupBox;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace qmx {

// What the connection dialog needs of the address choice; tests script it.
class THostAddressChooser {
 public:
  virtual ~THostAddressChooser() = default;
  // Shows the choice modally; the chosen address, or empty when none was
  // chosen or the choice was cancelled.
  virtual std::string ChooseAddress(const std::string& hostName,
                                    const std::vector<std::string>& addresses) = 0;
};

class TFormSelectIPFromHost : public QDialog, public THostAddressChooser {
  Q_OBJECT
 public:
  explicit TFormSelectIPFromHost(QWidget* parent = nullptr);

  void SetHostName(const std::string& name);
  // Replaces the entries; Ok is disabled until one is chosen.
  void SetIPList(const std::vector<std::string>& addresses);
  // The chosen entry's text, empty when none is chosen.
  std::string GetSelectedIP() const;

  std::string ChooseAddress(const std::string& hostName,
                            const std::vector<std::string>& addresses) override;

  QPushButton* OkButton() const { return okBtn_; }
  QButtonGroup* Group() const { return group_; }

 private:
  QLabel* label_ = nullptr;
  QGroupBox* box_ = nullptr;
  QVBoxLayout* boxLayout_ = nullptr;
  QButtonGroup* group_ = nullptr;
  QPushButton* okBtn_ = nullptr;
  QPushButton* cancelBtn_ = nullptr;
};

}  // namespace qmx
