#pragma once
// PostQueued: a call queued to the thread of a QObject (the window thread),
// from any thread. Every call the program hands over through Qt's event
// queue goes through here.
//
// Qt is not built with ThreadSanitizer: the lock under which its event queue
// hands the call over is not seen, so what the poster did before the call
// would look unordered against the call. In such builds the call object
// marks the hand-over itself: its poster releases on the object's address
// once it is built where Qt keeps it, and the thread that runs (or drops)
// it acquires there first. Races of the program around a hand-over are
// still reported; only the hand-over itself is ordered.
#include <QMetaObject>
#include <QObject>
#include <utility>

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace qmx {

namespace queued_call {

template <typename F>
class THandOver {
 public:
  explicit THandOver(F fn) : fn_(std::move(fn)) { Release(); }
  // Qt moves the call to where it keeps it: the last move is the one that counts.
  THandOver(THandOver&& other) noexcept : fn_(std::move(other.fn_)) { Release(); }
  THandOver(const THandOver& other) : fn_(other.fn_) { Release(); }
  THandOver& operator=(const THandOver&) = delete;
  THandOver& operator=(THandOver&&) = delete;
  // A call that is dropped (its receiver gone) is freed after the acquire too.
  ~THandOver() { Acquire(); }

  // Released again after the call: Qt may free the call object on the
  // poster's thread once both let go of it.
  void operator()() {
    Acquire();
    fn_();
    Release();
  }

 private:
  void Release() {
#if defined(__SANITIZE_THREAD__)
    __tsan_release(this);
#endif
  }
  void Acquire() {
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(this);
#endif
  }

  F fn_;
};

}  // namespace queued_call

// Runs fn on context's thread from its event loop; returns at once.
template <typename F>
void PostQueued(QObject* context, F fn) {
  QMetaObject::invokeMethod(context, queued_call::THandOver<F>(std::move(fn)), Qt::QueuedConnection);
}

}  // namespace qmx
