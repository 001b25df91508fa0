#pragma once
// Parser of the counter commands that reach the simulator. It keeps the
// requested settings and raises one request flag per accepted command; the
// simulator device and its thread take the flags one at a time.
#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include "base/result_codes.h"

namespace qmx {

class TZT_CommandInterpreter {
 public:
  // Gate interval in ms by rate index; only indexes 0 to 13 are accepted.
  static constexpr std::array<int32_t, 16> GateTable = {1,   2,    5,    10,   20,    50,    100, 200,
                                                        500, 1000, 2000, 5000, 10000, 20000, 0,   0};
  // Device addresses of the simulated memory that a write may start at.
  static constexpr uint32_t kMemoryBase = 0x7E000;
  static constexpr uint32_t kMemoryLastOffset = 0x200;
  static constexpr size_t kMemoryWriteData = 128;
  static constexpr size_t kMemoryWriteLength = 6 + kMemoryWriteData;

  explicit TZT_CommandInterpreter(int32_t logId);

  // True when the command is accepted; a refusal leaves ErrorCode
  // (ZT_CmdIgnored) and ErrorText. Never throws.
  bool CheckCommand(const std::string& command);

  // Each returns its request flag and lowers it.
  bool TakeChannelCount() { return channelCountReq_.exchange(false); }
  bool Take7901Request() { return req7901_.exchange(false); }
  bool Take7902Request() { return req7902_.exchange(false); }
  bool TakeRate() { return rateReq_.exchange(false); }
  bool TakeMode() { return modeReq_.exchange(false); }
  bool TakeUnsupported() { return unsupportedReq_.exchange(false); }
  bool TakeResync() { return resyncReq_.exchange(false); }
  bool TakeScrambler() { return scramblerReq_.exchange(false); }
  bool TakeVersionRequest() { return versionReq_.exchange(false); }
  bool TakeMemoryWrite() { return memoryWriteReq_.exchange(false); }

  // Block number (1 to 4) of the last $03 command.
  uint8_t GetBlockNumber() const { return BlockNumber.load(); }

  // Written and read on the thread that writes commands.
  ZT_Result ErrorCode = ZT_No_Err;
  std::string ErrorText;
  const int32_t LogId;
  int32_t ChannelCount = 0;
  uint8_t Mode = 0;
  uint8_t RateIndex = 0;
  int32_t GateMs = 0;
  uint8_t Scrambler = 0;
  // Read by the simulator thread together with the 7902 request.
  std::atomic<uint8_t> BlockNumber{0};
  uint16_t MemoryOffset = 0;
  std::string MemoryData;

 private:
  bool Refuse(const std::string& command, const char* text);
  bool CheckSingleByte(const std::string& command);
  bool CheckMultiByte(const std::string& command);

  std::atomic<bool> channelCountReq_{false};
  std::atomic<bool> req7901_{false};
  std::atomic<bool> req7902_{false};
  std::atomic<bool> rateReq_{false};
  std::atomic<bool> modeReq_{false};
  std::atomic<bool> unsupportedReq_{false};
  std::atomic<bool> resyncReq_{false};
  std::atomic<bool> scramblerReq_{false};
  std::atomic<bool> versionReq_{false};
  std::atomic<bool> memoryWriteReq_{false};
};

}  // namespace qmx
