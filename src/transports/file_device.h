#pragma once
// A recorded data file replayed as a counter connection: recorded counter
// bytes (ZT_BinFile), raw bytes (ZT_RawFile) or report lines ended by CR LF
// (ZT_TxtFile). The device has no thread: it refills its receive buffer from
// the file whenever a read finds too little, and an armed pause holds the
// replay back by one gate interval.
#include <cstdint>
#include <string>

#include "base/hirestime.h"
#include "protocol/base_device.h"

namespace qmx {

class TZT_FileDeviceItem : public TZT_BaseDevice {
 public:
  static constexpr uint32_t kRefillChunk = 10240;
  static constexpr uint32_t kLinePiece = 700;

  // Opens the file; throws std::runtime_error (after setting ZT_DeviceNotFound
  // and the message) when it cannot be opened.
  TZT_FileDeviceItem(int32_t logId, int32_t ownerIndex, TZT_Event* event, bool resetEventOnEmpty,
                     const std::string& fileName);
  ~TZT_FileDeviceItem() override;

  std::string ClassName() const override { return "TZT_FileDeviceItem"; }
  std::string ToString() const { return "ZT_File: Filename=" + fileName_; }
  const std::string& FileName() const { return fileName_; }
  bool HasFile() const { return fd_ >= 0; }

  bool CheckDeviceClosed() override;
  void ResetDevice() override;
  bool ClosePort() override;
  bool OpenPort(std::string& errorText) override;
  std::string DeviceRead(uint32_t n) override;
  // Takes every write and drops it (the source refuses commands to files).
  bool DeviceWrite(const std::string& command) override;
  bool ConfirmPeekedData(uint32_t n) override;
  bool PeekChar(uint8_t& c) override;
  std::string PeekData(uint32_t n) override;
  std::string PeekAnsi(uint32_t n) override;

  // Arms a pause of ms (0 disarms).
  void SetWaitMs(uint32_t ms);
  uint64_t RemainingWait();

  bool ReadFileIntoBuffer();
  void ReadRawLine();
  std::string ReadLine();
  // True: nothing more is to be delivered.
  bool SetEOF();

  bool LoopForEver = false;

 private:
  // False: the read returns nothing now (pause without blocking mode).
  bool PauseGate(const char* op, bool logWait);
  int64_t FileRemaining();
  void ReleaseFile();

  int fd_ = -1;
  std::string fileName_;
  std::string lineBuffer_;
  int64_t position_ = 0;
  TTicks lastTick_ = 0;
  uint32_t waitMs_ = 0;
};

}  // namespace qmx
