#include "widgets/qt_message_boxes.h"

#include <QApplication>
#include <QMessageBox>
#include <QThread>

#include "base/debug_conf.h"
#include "base/utils.h"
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
  switch (kind) {
    case mbError:
      QMessageBox::critical(parent, qCaption, qText);
      return idOK;
    case mbQuestion:
      return QMessageBox::question(parent, qCaption, qText,
                                   QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes
                 ? idYes
                 : idNo;
    case mbInfo:
    default: {
      QMessageBox box(QMessageBox::NoIcon, qCaption, qText, QMessageBox::Ok, parent);
      box.exec();
      return idOK;
    }
  }
}

void InstallQtMessageBoxes() { SetMessageBoxes(std::make_shared<TQtMessageBoxes>()); }

}  // namespace qmx
