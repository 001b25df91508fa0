/*
 * Shows the first local IP address found, a run box and a port text, and hands the box and the
 * port back through getters. SetRunAndPort fills the fields, Execute runs the dialog modally, and
 * GetRunServer and GetPort read the widgets directly. The getters therefore return what was typed
 * even after a cancel, so a caller has to look at Execute's result first. Port 0 and the text
 * "auto" mean the same in both directions.
 */
#include "dialogs/local_server_selection.h"

#include <QCheckBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "base/netaddr.h"
#include "base/utils.h"
#include "dialogs/dialog_parts.h"
#include "widgets/guarded.h"
#include "widgets/screens.h"
#include "widgets/text.h"

namespace qmx {

uint16_t LocalServerPortFromText(const std::string& text) {
  const std::string_view t = TrimText(text);
  if (t == "auto") return 0;
  int32_t v = 0;
  if (!TryStrToInt(t, v)) return 0;
  if (v < 0 || v > 65535) return 0;
  // The range check above makes the narrowing lossless: 65535 still passes, 65536 has already
  // become 0.
  return static_cast<uint16_t>(v);
}

TFormLocalServerSelection::TFormLocalServerSelection(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("Local Server Settings"));
  auto* layout = new QVBoxLayout(this);
  auto* panel = new QFrame(this);
  panel->setFrameShape(QFrame::StyledPanel);
  auto* panelLayout = new QVBoxLayout(panel);
  panelLayout->setContentsMargins(0, 0, 0, 6);
  auto* colourStrip = new QFrame(panel);
  colourStrip->setObjectName(QStringLiteral("ColorPanel"));
  colourStrip->setFixedHeight(8);
  colourStrip->setAutoFillBackground(true);
  panelLayout->addWidget(colourStrip);
  auto* grid = new QGridLayout();
  grid->setContentsMargins(8, 4, 8, 4);
  cbRun_ = new QCheckBox(QStringLiteral("Run Local TCP-Server on"), panel);
  grid->addWidget(cbRun_, 0, 0, 1, 2);
  grid->addWidget(new QLabel(QStringLiteral("IP:"), panel), 1, 0);
  lblLocalIP_ = new QLabel(panel);
  grid->addWidget(lblLocalIP_, 1, 1);
  grid->addWidget(new QLabel(QStringLiteral("use Port:"), panel), 2, 0);
  portEdit_ = new QLineEdit(QStringLiteral("auto"), panel);
  portEdit_->setToolTip(QStringLiteral("System selects next free port number if auto or 0"));
  grid->addWidget(portEdit_, 2, 1);
  panelLayout->addLayout(grid);
  layout->addWidget(panel);
  layout->addLayout(NewOkCancelRow(this, okBtn_, cancelBtn_));

  // Wide enough for the whole title.
  setMinimumWidth(TitleFitWidth(windowTitle()));

  // The lookup runs once, at construction; on failure its error text takes the address's place in
  // the label.
  std::string hostName, address, error;
  if (GetFirstLocalIP(hostName, address, error))
    lblLocalIP_->setText(ToQ(address));
  else
    lblLocalIP_->setText(ToQ(error));
}

void TFormLocalServerSelection::SetRunAndPort(bool run, uint16_t port) {
  cbRun_->setChecked(run);
  portEdit_->setText(port == 0 ? QStringLiteral("auto") : QString::number(port));
}

bool TFormLocalServerSelection::Execute() {
  setWindowModality(Qt::ApplicationModal);
  return exec() == QDialog::Accepted;
}

bool TFormLocalServerSelection::GetRunServer() const { return cbRun_->isChecked(); }

void TFormLocalServerSelection::accept() {
  // Stays false unless the check below passes, so the dialog closes only on a readable port.
  bool ok = false;
  Guarded("TFormLocalServerSelection.OkBtnClick", [&] {
    const std::string t(TrimText(FromQ(portEdit_->text())));
    int32_t v = 0;
    // Tested here because LocalServerPortFromText cannot report bad text: "70000" would come back
    // as 0, just like "auto".
    ok = t == "auto" || (TryStrToInt(t, v) && v >= 0 && v <= 65535);
    if (!ok) RefuseField(this, portEdit_, "use Port", t, "Enter \"auto\" or a port number from 0 to 65535.");
  });
  if (ok) QDialog::accept();
}

uint16_t TFormLocalServerSelection::GetPort() const {
  return LocalServerPortFromText(FromQ(portEdit_->text()));
}

}  // namespace qmx
