#include "widgets/qt_message_boxes.h"

#include <QApplication>
#include <QGridLayout>
#include <QMessageBox>
#include <QSpacerItem>
#include <QThread>

#include "base/debug_conf.h"
#include "base/utils.h"
#include "widgets/screens.h"
#include "widgets/text.h"

namespace qmx {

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
  QMessageBox box(icon, qCaption, qText, buttons, parent);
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
