/*
 * Runs a function on a pthread whose stack size the caller sets, and ties that thread to an owning
 * object. The constructor moves the function to the heap and hands it to Run, which frees it after
 * the call. started_ tells whether handle_ is valid: a move takes it away from the source and join
 * clears it, so no thread is joined twice.
 */
#include "transports/stack_thread.h"

#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>

#include "base/logger.h"

namespace qmx {

namespace {

void* Run(void* arg) {
  UseCrashStack();  // a stack overflow here still writes the crash lines
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}

}  // namespace

TStackThread::TStackThread(size_t stackSize, std::function<void()> body) {
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "pthread_attr_init");
  rc = pthread_attr_setstacksize(&attr, stackSize);
  auto* arg = new std::function<void()>(std::move(body));
  if (rc == 0) rc = pthread_create(&handle_, &attr, &Run, arg);
  pthread_attr_destroy(&attr);
  // Run never got the function, so it is still owned here.
  if (rc != 0) {
    delete arg;
    throw std::system_error(rc, std::generic_category(), "pthread_create");
  }
  started_ = true;
}

TStackThread::~TStackThread() {
  if (started_ && !IsCurrent()) join();
}

TStackThread::TStackThread(TStackThread&& other) noexcept
    : handle_(other.handle_), started_(std::exchange(other.started_, false)) {}

TStackThread& TStackThread::operator=(TStackThread&& other) noexcept {
  if (this != &other) {
    // The thread held so far is joined before its handle is overwritten; a thread cannot join
    // itself.
    if (started_ && !IsCurrent()) join();
    handle_ = other.handle_;
    started_ = std::exchange(other.started_, false);
  }
  return *this;
}

void TStackThread::join() {
  if (!started_) return;
  pthread_join(handle_, nullptr);
  started_ = false;
}

bool TStackThread::IsCurrent() const { return started_ && pthread_equal(handle_, pthread_self()) != 0; }

size_t TStackThread::StackSize() const {
  if (!started_) return 0;
  pthread_attr_t attr;
  if (pthread_getattr_np(handle_, &attr) != 0) return 0;
  size_t size = 0;
  pthread_attr_getstacksize(&attr, &size);
  pthread_attr_destroy(&attr);
  return size;
}

}  // namespace qmx
