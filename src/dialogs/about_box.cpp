/*
 * Builds the About dialog once, in the constructor, and afterwards only changes what its labels
 * show. The text labels start empty, so a caller fills them through the setters; the icon and the
 * legal notice already have content. Every widget gets the dialog or a layout inside it as owner,
 * which is why nothing is deleted here.
 */
#include "dialogs/about_box.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "widgets/text.h"

namespace qmx {

// The letter takes two thirds of the edge in whole pixels: size 48 gives a 32 pixel font. A size
// below 2 would round to 0, which Qt does not accept as a pixel size.
QPixmap ApplicationLogo(int size) {
  QPixmap pm(size, size);
  pm.fill(QColor(0, 64, 160));
  QPainter p(&pm);
  QFont f = p.font();
  f.setPixelSize(size * 2 / 3);
  f.setBold(true);
  p.setFont(f);
  p.setPen(Qt::white);
  p.drawText(pm.rect(), Qt::AlignCenter, QStringLiteral("Q"));
  return pm;
}

TAboutBox::TAboutBox(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("AboutBox"));
  setWindowTitle(QStringLiteral("About"));
  auto* layout = new QVBoxLayout(this);
  auto* top = new QHBoxLayout();
  programIcon_ = new QLabel(this);
  // The fixed square keeps the texts in place whatever icon is set. A larger pixmap is cropped,
  // not scaled.
  programIcon_->setFixedSize(52, 52);
  programIcon_->setAlignment(Qt::AlignCenter);
  top->addWidget(programIcon_, 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout();
  // Each call appends to the column, so the order of the calls below is the order on screen.
  auto make = [&](const char* name) {
    auto* l = new QLabel(this);
    l->setObjectName(QString::fromUtf8(name));
    l->setTextInteractionFlags(Qt::TextSelectableByMouse);
    texts->addWidget(l);
    return l;
  };
  productName_ = make("ProductName");
  QFont bold = productName_->font();
  bold.setBold(true);
  // pixelSize() is -1 when the font was set in points, hence the fallback to 16; a 13 pixel font
  // becomes 17.
  bold.setPixelSize(bold.pixelSize() > 0 ? bold.pixelSize() + 4 : 16);
  productName_->setFont(bold);
  version_ = make("Version");
  libraryFile_ = make("LibraryFileName");
  libraryVersion_ = make("LibraryVersion");
  comments_ = make("Comments");
  comments_->setWordWrap(true);
  top->addLayout(texts, 1);
  layout->addLayout(top);
  legal_ = new QLabel(this);
  legal_->setObjectName(QStringLiteral("LegalNotice"));
  legal_->setWordWrap(true);
  legal_->setText(QStringLiteral(
      "Copyright (c) the makers of this program. All rights reserved.\n"
      "This program is provided as is, without warranty of any kind. "
      "Use it only with the counters and sensors it was made for."));
  layout->addWidget(legal_);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  okButton_ = new QPushButton(QStringLiteral("OK"), this);
  okButton_->setDefault(true);
  buttons->addWidget(okButton_);
  layout->addLayout(buttons);
  connect(okButton_, &QPushButton::clicked, this, &QDialog::accept);
  // Default icon until a caller sets another; at 48 pixels it leaves a 2 pixel margin in the 52
  // pixel label.
  SetProgramIcon(ApplicationLogo());
  setMinimumWidth(380);
}

void TAboutBox::SetProgramIcon(const QPixmap& icon) { programIcon_->setPixmap(icon); }
void TAboutBox::SetProductName(const std::string& text) { productName_->setText(ToQ(text)); }
void TAboutBox::SetVersion(const std::string& text) { version_->setText(ToQ(text)); }
void TAboutBox::SetLibraryFileName(const std::string& text) { libraryFile_->setText(ToQ(text)); }
void TAboutBox::SetLibraryVersion(const std::string& text) { libraryVersion_->setText(ToQ(text)); }
void TAboutBox::SetComment(const std::string& text) { comments_->setText(ToQ(text)); }

}  // namespace qmx
