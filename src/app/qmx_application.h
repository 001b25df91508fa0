#pragma once
// The application object: no exception ever crosses Qt's event code.
#include <QApplication>

namespace qmx {

// The fixed application name: it captions the "still running" box and names
// the settings file.
inline constexpr const char* kAppName = "qmx";

class TQmxApplication : public QApplication {
  Q_OBJECT
 public:
  TQmxApplication(int& argc, char** argv);
  // Delivers the event; an exception is logged and shown in an error box.
  bool notify(QObject* receiver, QEvent* event) override;
};

}  // namespace qmx
