/*
 * Keeps the process's CDC reader threads in one mutex-guarded list, where CheckThread and
 * GetThread search a copy of it for the thread that has a device, GetThread adds a new thread when
 * none does, and RemoveThread takes one out.
 */
#include "transports/usb_thread_list.h"

#include <mutex>
#include <vector>

#include "base/logger.h"
#include "transports/usb_device.h"
#include "transports/usb_thread.h"

namespace qmx::usbthreads {

namespace {

struct TThreadList {
  std::mutex Lock;
  std::vector<std::shared_ptr<TZT_UsbThread>> Threads;
};

TThreadList& Threads() {
  static TThreadList list;
  return list;
}

// The copied references keep a thread alive while a caller asks it about a device, and HasDevice
// then runs without the list lock.
std::vector<std::shared_ptr<TZT_UsbThread>> ThreadSnapshot() {
  std::lock_guard<std::mutex> lock(Threads().Lock);
  return Threads().Threads;
}

}  // namespace

bool CheckThread(TZT_UsbDevice* device) {
  for (const auto& t : ThreadSnapshot()) {
    if (!t->HasDevice(device)) continue;
    LogLine(device->LogId, "TZT_UsbThreadList.CheckThread HasDevice");
    return t->GetUSBOpened();
  }
  return false;
}

std::shared_ptr<TZT_UsbThread> GetThread(TZT_UsbDevice* device, bool contextTool) {
  for (const auto& t : ThreadSnapshot()) {
    if (!t->HasDevice(device)) continue;
    if (device->MultiUSB) {
      t->AddDevice(device);
      return t;
    }
    return nullptr;
  }
  // Built before the list lock is taken, as the constructor opens the counter; a thread whose open
  // failed is listed too.
  auto t = std::make_shared<TZT_UsbThread>(device, contextTool);
  std::lock_guard<std::mutex> lock(Threads().Lock);
  Threads().Threads.push_back(t);
  return t;
}

void RemoveThread(const TZT_UsbThread* thread) {
  // Let go of after the lock: a last reference joins the reader thread.
  std::vector<std::shared_ptr<TZT_UsbThread>> gone;
  std::lock_guard<std::mutex> lock(Threads().Lock);
  auto& list = Threads().Threads;
  for (auto it = list.begin(); it != list.end();) {
    if (it->get() == thread) {
      gone.push_back(std::move(*it));
      it = list.erase(it);
    } else {
      ++it;
    }
  }
}

bool Empty() { return Count() == 0; }

size_t Count() {
  std::lock_guard<std::mutex> lock(Threads().Lock);
  return Threads().Threads.size();
}

}  // namespace qmx::usbthreads
