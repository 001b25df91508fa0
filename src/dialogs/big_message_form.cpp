#include "dialogs/big_message_form.h"

#include <QCheckBox>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <algorithm>

#include "base/utils.h"
#include "widgets/guarded.h"
#include "widgets/text.h"

namespace qmx {

namespace {

constexpr int kMemoLeft = 20;
constexpr int kMemoTop = 20;
constexpr int kMemoMinWidth = 284;
constexpr int kMemoMinHeight = 30;
constexpr int kBottomHeight = 30;
constexpr int kOkWidth = 70;
constexpr int kWrapWidth = 80;
constexpr int32_t kDeviceCodeBase = 28672;

}  // namespace

std::string BigMessageText(const TNotification& entry) {
  std::string text = entry.FirstLine();
  if (!entry.Codes.empty() && entry.Codes[0] > kDeviceCodeBase) {
    const size_t colon = text.find(':');
    const size_t cut = colon == 4 ? 6 : 4;
    text = text.size() > cut ? text.substr(cut) : std::string();
  }
  const std::string who = entry.Source == kNoSession ? std::string("Logger")
                                                     : std::string(1, SessionLetter(entry.Source));
  return who + ": " + text;
}

TFormBigMessage::TFormBigMessage(QWidget* parent) : QWidget(parent, Qt::Window) {
  setObjectName(QStringLiteral("FormBigMessage"));
  setWindowTitle(QStringLiteral("QMX Message"));
  setWindowFlag(Qt::WindowStaysOnTopHint, true);
  setMinimumSize(324, 100);
  QFont f(QStringLiteral("Sans"));
  f.setBold(true);
  f.setPixelSize(16);
  setFont(f);
  memo_ = new QPlainTextEdit(this);
  memo_->setObjectName(QStringLiteral("Memo1"));
  memo_->setReadOnly(true);
  memo_->setFrameShape(QFrame::NoFrame);
  memo_->setLineWrapMode(QPlainTextEdit::NoWrap);
  memo_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  memo_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  memo_->document()->setDocumentMargin(0);
  memo_->setFont(f);
  memo_->setGeometry(kMemoLeft, kMemoTop, kMemoMinWidth, kMemoMinHeight);
  QPalette p = memo_->palette();
  p.setColor(QPalette::Base, palette().color(QPalette::Window));
  memo_->setPalette(p);
  bottom_ = new QWidget(this);
  bottom_->setObjectName(QStringLiteral("PanelBottom"));
  QFont plain = QWidget::font();
  plain.setBold(false);
  plain.setPixelSize(12);
  bottom_->setFont(plain);
  cbDisable_ = new QCheckBox(QStringLiteral("Don't Show This Message Again"), bottom_);
  cbDisable_->setObjectName(QStringLiteral("CbDisable"));
  btnOk_ = new QPushButton(QStringLiteral("Ok"), bottom_);
  btnOk_->setObjectName(QStringLiteral("BtnOk"));
  btnOk_->setDefault(true);
  // The window is never narrower than the bottom row: the box's text and "Ok".
  const int bottomRow = 2 * kMemoLeft + cbDisable_->sizeHint().width() + 10 + kOkWidth;
  setMinimumSize(std::max(324, bottomRow), 100);
  connect(btnOk_, &QPushButton::clicked, this, [this] { hide(); });
  connect(cbDisable_, &QCheckBox::toggled, this, [this](bool checked) {
    if (notification_) notification_->Enabled = !checked;
  });
  resize(std::max(324 + 40, minimumWidth()), 100);
}

int TFormBigMessage::FontPixelSize() const { return memo_->font().pixelSize(); }

QSize TFormBigMessage::TextSize(int pixelSize) const {
  QFont f = memo_->font();
  f.setPixelSize(pixelSize);
  const QFontMetrics fm(f);
  QString longest;
  for (const QString& l : lines_)
    if (l.size() > longest.size()) longest = l;
  // A little room for the text cursor and the document's own margins.
  return QSize(fm.horizontalAdvance(longest) + 8,
               fm.lineSpacing() * std::max<qsizetype>(1, lines_.size()) + 6);
}

void TFormBigMessage::ShowNotification(const TNotificationPtr& entry) {
  if (!entry) return;
  hide();
  notification_ = entry;
  internalCall_ = true;
  {
    const QSignalBlocker block(cbDisable_);
    cbDisable_->setChecked(false);
  }
  memo_->clear();
  const std::string text = BigMessageText(*entry);
  std::vector<std::string> lines;
  if (text.size() <= kWrapWidth)
    lines.push_back(text);
  else
    WrapTextToLines(text, kWrapWidth, lines);
  lines_.clear();
  for (const std::string& l : lines) lines_ << ToQ(l);
  const QSize t = TextSize(FontPixelSize());
  const int w = std::max(kMemoMinWidth, t.width());
  const int h = std::max(kMemoMinHeight, t.height());
  memo_->setGeometry(kMemoLeft, kMemoTop, w, h);
  resize(2 * kMemoLeft + w, 2 * kMemoTop + h + kBottomHeight);
  QPalette p = memo_->palette();
  const QColor colour = entry->MsgType == mkError     ? QColor(Qt::red)
                        : entry->MsgType == mkWarning ? QColor(Qt::blue)
                                                      : QColor(Qt::black);
  p.setColor(QPalette::Text, colour);
  memo_->setPalette(p);
  memo_->setPlainText(lines_.join(QLatin1Char('\n')));
  memo_->moveCursor(QTextCursor::Start);
  bottom_->setGeometry(0, height() - kBottomHeight, width(), kBottomHeight);
  internalCall_ = false;
  if (!placed_) {
    // First showing: centred on the screen, not over the main bar in its corner.
    if (const QScreen* sc = screen()) move(sc->availableGeometry().center() - rect().center());
    placed_ = true;
  }
  show();
  raise();
  activateWindow();
  btnOk_->setFocus();
}

void TFormBigMessage::keyPressEvent(QKeyEvent* event) {
  const int key = event->key();
  if (event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier) {
    if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape) {
      btnOk_->click();
      event->accept();
      return;
    }
  }
  QWidget::keyPressEvent(event);
}

void TFormBigMessage::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  Guarded("TFormBigMessage.FormResize", [&] {
    bottom_->setGeometry(0, height() - kBottomHeight, width(), kBottomHeight);
    cbDisable_->setGeometry(kMemoLeft, 4, std::max(0, width() - 2 * kMemoLeft - kOkWidth - 10), 22);
    btnOk_->setGeometry(width() - kMemoLeft - kOkWidth, 2, kOkWidth, 26);
    FormResize();
  });
}

void TFormBigMessage::FormResize() {
  if (internalCall_ || lines_.isEmpty()) return;
  memo_->setGeometry(kMemoLeft, kMemoTop,
                     std::max(kMemoMinWidth, width() - 2 * kMemoLeft),
                     std::max(kMemoMinHeight, height() - kBottomHeight - 2 * kMemoTop));
  AdjustFont();
}

void TFormBigMessage::AdjustFont() {
  int size = FontPixelSize();
  const int wMax = width() - 2 * kMemoLeft;
  const int hMax = height() - kBottomHeight - 2 * kMemoTop;
  QSize t = TextSize(size);
  while (t.width() < wMax && t.height() < hMax && size < 400) t = TextSize(++size);
  while (size > 10 && (t.width() > wMax || t.height() > hMax)) t = TextSize(--size);
  QFont f = memo_->font();
  f.setPixelSize(size);
  memo_->setFont(f);
}

}  // namespace qmx
