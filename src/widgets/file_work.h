#pragma once
// The window thread takes the answer of file work (RunFileWork) when it is
// there: a timer of owner looks every 20 ms, and done runs on the window
// thread, guarded. The window never waits; with owner gone, nothing runs.
#include <QObject>
#include <QTimer>
#include <functional>
#include <future>
#include <string>

#include "base/file_system.h"
#include "widgets/guarded.h"

namespace qmx {

template <typename T>
void WhenAnswered(QObject* owner, std::shared_future<T> answer, std::function<void(const T&)> done,
                  std::string where) {
  auto* timer = new QTimer(owner);
  timer->setInterval(20);
  QObject::connect(timer, &QTimer::timeout, timer, [timer, answer, done = std::move(done), where = std::move(where)] {
    if (answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
    timer->stop();
    timer->deleteLater();
    Guarded(where, [&] { done(answer.get()); });
  });
  timer->start();
}

}  // namespace qmx
