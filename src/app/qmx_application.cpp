/*
 * Sets up the Qt application object and wraps event delivery, so an exception thrown by an event
 * handler ends in the log and, if it is a std::exception, in an error box.
 */
#include "app/qmx_application.h"

#include <string>

#include "base/debug_conf.h"
#include "base/logger.h"
#include "base/messages.h"
#include "widgets/text.h"

namespace qmx {

TQmxApplication::TQmxApplication(int& argc, char** argv) : QApplication(argc, argv) {
  setApplicationName(QString::fromLatin1(kAppName));
  // Closing the last window does not end the event loop; the end must be asked for explicitly.
  setQuitOnLastWindowClosed(false);
}

bool TQmxApplication::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (const std::exception& e) {
    // The application's exception handler: log with the sender, then show it.
    std::string text = "TMainForm.DoException";
    if (receiver != nullptr) {
      text += std::string(" Sender ") + receiver->metaObject()->className();
      if (!receiver->objectName().isEmpty()) text += " " + FromQ(receiver->objectName());
    }
    DebugLogException(text, e);
    ErrorBox(e.what(), kAppName);
  } catch (...) {
    DebugLogError(dcAlways, "TMainForm.DoException unknown exception");
  }
  return false;
}

}  // namespace qmx
