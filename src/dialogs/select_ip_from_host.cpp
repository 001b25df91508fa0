/*
 * Asks the user to pick one of several addresses, shown as radio buttons. ChooseAddress is the
 * whole path: it sets the text, rebuilds the buttons, runs the dialog modally and returns the text
 * of the checked button. Ok is enabled only by a click on an entry, so accepting implies a choice.
 */
#include "dialogs/select_ip_from_host.h"

#include <QButtonGroup>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "base/debug_conf.h"
#include "widgets/guarded.h"
#include "widgets/text.h"

namespace qmx {

TFormSelectIPFromHost::TFormSelectIPFromHost(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("Select IP"));
  auto* layout = new QVBoxLayout(this);
  label_ = new QLabel(this);
  label_->setWordWrap(true);
  layout->addWidget(label_);
  box_ = new QGroupBox(QStringLiteral("IPs"), this);
  boxLayout_ = new QVBoxLayout(box_);
  layout->addWidget(box_);
  group_ = new QButtonGroup(this);
  group_->setExclusive(true);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  okBtn_ = new QPushButton(QStringLiteral("Ok"), this);
  okBtn_->setDefault(true);
  cancelBtn_ = new QPushButton(QStringLiteral("Cancel"), this);
  buttons->addWidget(okBtn_);
  buttons->addWidget(cancelBtn_);
  layout->addLayout(buttons);
  okBtn_->setEnabled(false);
  connect(okBtn_, &QPushButton::clicked, this, &QDialog::accept);
  connect(cancelBtn_, &QPushButton::clicked, this, &QDialog::reject);
  // idClicked comes from a user's click and not from a check set by code.
  connect(group_, &QButtonGroup::idClicked, this, [this](int) {
    Guarded("TFormSelectIPFromHost.rgIPsClick", [&] { okBtn_->setEnabled(true); });
  });
}

void TFormSelectIPFromHost::SetHostName(const std::string& name) {
  label_->setText(ToQ(name + " is not a unique host name. Please select IP address."));
}

void TFormSelectIPFromHost::SetIPList(const std::vector<std::string>& addresses) {
  // buttons() returns a list of its own, so the group can shrink during the loop. Deleting a
  // button also takes it out of the box and its layout.
  for (QAbstractButton* b : group_->buttons()) {
    group_->removeButton(b);
    delete b;
  }
  int id = 0;
  for (const std::string& a : addresses) {
    auto* rb = new QRadioButton(ToQ(a), box_);
    boxLayout_->addWidget(rb);
    group_->addButton(rb, id++);
  }
  // The new buttons start unchecked, so an Ok enabled by an earlier list must be disabled again.
  okBtn_->setEnabled(false);
  adjustSize();
}

std::string TFormSelectIPFromHost::GetSelectedIP() const {
  QAbstractButton* b = group_->checkedButton();
  return b != nullptr ? FromQ(b->text()) : std::string();
}

std::string TFormSelectIPFromHost::ChooseAddress(const std::string& hostName,
                                                 const std::vector<std::string>& addresses) {
  SetHostName(hostName);
  SetIPList(addresses);
  // Cancelling gives an empty string even if an entry was already checked.
  if (exec() != QDialog::Accepted) return {};
  return GetSelectedIP();
}

}  // namespace qmx
