/*
 * Shows a short status text in a small green window that resizes itself to the text.
 */
#include "app/splash_form.h"

#include <QLabel>

#include "widgets/text.h"

namespace qmx {

TSplashForm::TSplashForm(QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
  setObjectName(QStringLiteral("SplashForm"));
  // Keeps the keyboard focus in the window the user is working in.
  setAttribute(Qt::WA_ShowWithoutActivating, true);
  QPalette p = palette();
  p.setColor(QPalette::Window, QColor(0, 255, 0));
  setPalette(p);
  setAutoFillBackground(true);
  resize(201, 22);
  label_ = new QLabel(this);
  QFont f = label_->font();
  f.setPixelSize(13);
  label_->setFont(f);
  label_->setAutoFillBackground(true);
  label_->setPalette(p);
  label_->move(4, 4);
}

void TSplashForm::SetSplashText(const std::string& text) {
  if (text.empty()) {
    hide();
    return;
  }
  label_->setText(ToQ(text));
  label_->adjustSize();
  // The label's offset serves as margin on both sides: at 4, a 60 by 16 label gives 68 by 24.
  resize(2 * label_->x() + label_->width(), 2 * label_->y() + label_->height());
  show();
}

}  // namespace qmx
