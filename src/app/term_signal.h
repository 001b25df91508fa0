#pragma once
// SIGTERM and SIGINT as an end request: the handler only writes the signal's
// number into a non-blocking, close-on-exec self-pipe. A thread of its own
// reads the pipe, so that a window thread busy with the end does not hold
// a request up: the first request begins the program's end (its deadline)
// and runs the close on the GUI thread; a second one hurries the end, which
// then ends the process within a second (the program's watchdog).
#include <QObject>
#include <functional>
#include <string>
#include <thread>

namespace qmx {

class TTermSignal : public QObject {
  Q_OBJECT
 public:
  explicit TTermSignal(QObject* parent = nullptr);
  ~TTermSignal() override;

  // Installs the handlers; onSignal runs on the GUI thread with the signal
  // number of the first request. False (errorText set) when the pipe or a
  // handler failed.
  bool Install(std::function<void(int)> onSignal, std::string& errorText);

 private:
  void ReadPipe();

  std::function<void(int)> onSignal_;
  std::thread reader_;
  bool installed_ = false;
};

}  // namespace qmx
