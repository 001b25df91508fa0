#pragma once
// SIGTERM as a close request: the handler only writes one byte into a
// non-blocking, close-on-exec self-pipe; a socket notifier on the read end
// runs the request on the GUI thread.
#include <QObject>
#include <functional>
#include <string>

class QSocketNotifier;

namespace qmx {

class TTermSignal : public QObject {
  Q_OBJECT
 public:
  explicit TTermSignal(QObject* parent = nullptr);
  ~TTermSignal() override;

  // Installs the SIGTERM handler; onSignal runs on the GUI thread with the
  // signal number. False (errorText set) when the pipe or the handler failed.
  bool Install(std::function<void(int)> onSignal, std::string& errorText);

 private:
  void ReadPipe();

  std::function<void(int)> onSignal_;
  QSocketNotifier* notifier_ = nullptr;
  bool installed_ = false;
};

}  // namespace qmx
