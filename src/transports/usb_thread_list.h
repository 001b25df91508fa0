#pragma once
// The process-wide list of CDC reader threads: one thread per counter, shared
// by the sources of a multi-user counter. Used from the sources' threads,
// which the source API serialises; its own lock only guards the list (lock
// order: the list's lock, then a thread's Lock).
#include <cstddef>
#include <memory>

namespace qmx {

class TZT_UsbDevice;
class TZT_UsbThread;

namespace usbthreads {
// The result of the thread's GetUSBOpened; false when no thread has the device.
bool CheckThread(TZT_UsbDevice* device);
// The thread of the device's counter (joined when multi-USB), a new one, or
// nullptr when the counter is in use.
std::shared_ptr<TZT_UsbThread> GetThread(TZT_UsbDevice* device, bool contextTool);
void RemoveThread(const TZT_UsbThread* thread);
bool Empty();
size_t Count();
}  // namespace usbthreads

}  // namespace qmx
