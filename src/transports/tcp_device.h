#pragma once
// Another instance's local TCP data server as a source: the live report
// lines (ZT_TCP_Device) or its archive between two times (ZT_TCP_Archive).
// The owned receiver does the network work; the device stores what it
// delivers in the receive buffer, from which the report reader takes
// reports. It takes no commands.
#include <cstdint>
#include <deque>
#include <utility>
#include <memory>
#include <mutex>
#include <string>

#include "base/datetime.h"
#include "protocol/base_device.h"
#include "protocol/device_error_queue.h"
#include "transports/tcp_receiver.h"

namespace qmx {

class TZT_TcpDevice : public TZT_BaseDevice {
 public:
  // Live kind.
  TZT_TcpDevice(int32_t logId, int32_t sourceIndex, TZT_Event* event, bool resetEventOnEmpty,
                const std::string& host, uint16_t port, TTcpReceiverOptions options = {});
  // Archive kind; an end of 0 means no end.
  static std::unique_ptr<TZT_TcpDevice> CreateArchive(int32_t logId, int32_t sourceIndex, TZT_Event* event,
                                                      bool resetEventOnEmpty, TDateTime start, TDateTime end,
                                                      const std::string& host, uint16_t port,
                                                      TTcpReceiverOptions options = {});
  ~TZT_TcpDevice() override;

  std::string ClassName() const override { return "TZT_TcpDevice"; }
  std::string ToString();
  void SetLowLevelLog(bool flag) override;
  bool CheckDeviceClosed() override;
  // Closed at the end with data still unread, the end waits in the queue.
  bool IsInUse() override;
  // The receiver registers anew or closes on its recovery thread: nothing to read.
  bool Busy() const override { return receiver_->Recovering(); }
  bool ClosePort() override;
  std::string PeekAnsi(uint32_t n) override;
  bool OpenPort(std::string& errorText) override;
  // Refused: ZT_CmdIgnored with "Commands not supported".
  bool DeviceWrite(const std::string& command) override;

  // The receiver's callback (runs on its connection threads).
  void ReceiverCallBack(const std::string& data);
  TZT_TcpReceiver& Receiver() { return *receiver_; }

  TDateTime ArchiveStartTime = 0;
  TDateTime ArchiveEndTime = 0;

 private:
  struct ArchiveTag {};
  TZT_TcpDevice(ArchiveTag, int32_t logId, int32_t sourceIndex, TZT_Event* event, bool resetEventOnEmpty,
                TDateTime start, TDateTime end, const std::string& host, uint16_t port, TTcpReceiverOptions options);
  void Init(const std::string& host, uint16_t port, TTcpReceiverOptions options);
  // Errors of the connection threads wait here until the polling thread
  // takes them into ErrorCode and ErrorText.
  void SetPendingError(ZT_Result code, const std::string& text);
  void TakePendingError();
  void TakeReceiverError();

  std::unique_ptr<TZT_TcpReceiver> receiver_;
  // The receiver as its threads see it in callbacks; set once in Init.
  TZT_TcpReceiver* callbackReceiver_ = nullptr;
  TDeviceErrorQueue errors_;
  uint32_t seenReceiverError_ = 0;
};

}  // namespace qmx
