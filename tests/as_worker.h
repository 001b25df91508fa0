#pragma once
// Test code that stands in for a worker on the window thread (it sets up or
// reads a session's report state under the session's own lock): the window
// thread's worker-lock check is off for the scope.
#include "base/window_thread.h"

namespace qmx::test {

class TAsWorker {
 public:
  TAsWorker() : window_(OnWindowThread()) {
    if (window_) SetWindowThread(false);
  }
  ~TAsWorker() {
    if (window_) SetWindowThread(true);
  }
  TAsWorker(const TAsWorker&) = delete;
  TAsWorker& operator=(const TAsWorker&) = delete;

 private:
  bool window_;
};

}  // namespace qmx::test
