#include "widgets/qt_message_boxes.h"

#include <QAbstractItemView>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QGridLayout>
#include <QMessageBox>
#include <QSpacerItem>
#include <QThread>

#include "base/debug_conf.h"
#include "base/utils.h"
#include "widgets/guarded.h"
#include "widgets/screens.h"
#include "widgets/text.h"
#include "widgets/window_fit.h"

namespace qmx {

namespace {

// A field a box may name: one that takes text or a choice (not a button).
bool IsField(const QWidget& w) {
  return qobject_cast<const QLineEdit*>(&w) != nullptr || qobject_cast<const QAbstractSpinBox*>(&w) != nullptr ||
         qobject_cast<const QComboBox*>(&w) != nullptr || qobject_cast<const QAbstractItemView*>(&w) != nullptr ||
         qobject_cast<const QTextEdit*>(&w) != nullptr || qobject_cast<const QPlainTextEdit*>(&w) != nullptr;
}

// A box that opens centred on the main bar's screen, off the field its
// window has in focus (the field it names), never over the bar's menus.
class TPlacedBox : public QMessageBox {
 public:
  TPlacedBox(Icon icon, const QString& caption, const QString& text, StandardButtons buttons, QWidget* parent)
      : QMessageBox(icon, caption, text, buttons, parent) {
    if (parent != nullptr)
      if (QWidget* field = parent->window()->focusWidget(); field != nullptr && field->isVisible() && IsField(*field))
        field_ = QRect(field->mapToGlobal(QPoint(0, 0)), field->size());
  }

 protected:
  void showEvent(QShowEvent* event) override {
    // The box has its size here, before the window system shows it.
    QMessageBox::showEvent(event);
    Guarded("TQtMessageBoxes.Place", [&] {
      const QMargins m = FrameMargins(*this);
      const QRect outer = PlaceOffField(size().grownBy(m), DialogArea(), field_);
      PlaceClient(*this, outer.topLeft() + QPoint(m.left(), m.top()));
    });
  }

 private:
  QRect field_;
};

}  // namespace

int32_t TQtMessageBoxes::Show(TMessageBoxKind kind, const std::string& text,
                              const std::string& caption) {
  static const char* const kNames[] = {"InfoBox", "ErrorBox", "QuestionBox"};
  if (kind > mbQuestion) kind = mbInfo;
  const std::string line =
      std::string("MessageBox.") + kNames[kind] + " " + caption + ": " + ReplaceLineBreaks(text, ' ');
  const bool onGuiThread =
      QCoreApplication::instance() != nullptr &&
      QThread::currentThread() == QCoreApplication::instance()->thread();
  if (!onGuiThread) {
    DebugLogError(dcAlways, line + " (not on the GUI thread, not shown)");
    return kind == mbQuestion ? idNo : idOK;
  }
  if (kind == mbError)
    DebugLogError(dcAlways, line);
  else
    DebugLog(dcAlways, line);
  QWidget* parent = QApplication::activeWindow();
  const QString qText = ToQ(text);
  const QString qCaption = ToQ(caption);
  const QMessageBox::Icon icon = kind == mbError      ? QMessageBox::Critical
                                 : kind == mbQuestion ? QMessageBox::Question
                                                      : QMessageBox::NoIcon;
  const QMessageBox::StandardButtons buttons =
      kind == mbQuestion ? QMessageBox::Yes | QMessageBox::No : QMessageBox::Ok;
  TPlacedBox box(icon, qCaption, qText, buttons, parent);
  // A short text makes a narrow box: keep it wide enough for its whole title.
  if (auto* grid = qobject_cast<QGridLayout*>(box.layout()))
    grid->addItem(new QSpacerItem(TitleFitWidth(qCaption), 0, QSizePolicy::Minimum, QSizePolicy::Minimum),
                  grid->rowCount(), 0, 1, grid->columnCount());
  const int answer = box.exec();
  if (kind == mbQuestion) return answer == QMessageBox::Yes ? idYes : idNo;
  return idOK;
}

void InstallQtMessageBoxes() { SetMessageBoxes(std::make_shared<TQtMessageBoxes>()); }

}  // namespace qmx
