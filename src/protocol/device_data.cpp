// Calibration values, QHR settings and the flash block of a counter's
// non-volatile memory, written and read through the device connection.
#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "base/circular_buffer.h"
#include "base/logger.h"
#include "base/qhr_settings.h"
#include "base/utils.h"
#include "protocol/base_device.h"
#include "protocol/report_device.h"

namespace qmx {

namespace {

// Both flash commands are a two-byte prefix followed by a 32-bit address with its high byte first.
// A write appends the data after that, a read the number of bytes wanted.
constexpr uint8_t kFlashWriteCmd[2] = {0x85, 0x23};
constexpr uint8_t kFlashReadCmd[2] = {0x85, 0x40};
constexpr uint8_t kQHRReadCmd = 0x03;
// Four slices of six channels make 24. Channels are numbered 1 to 24 across the slices, so slice 3
// holds channels 13 to 18.
constexpr int32_t kQHRSlices = 4;
constexpr int32_t kQHRChannelsPerSlice = 6;

// Yields the first six bytes of a write command. The explicit length 2 is needed because the
// prefix array has no terminating zero.
std::string FlashWriteHeader(uint32_t address) {
  std::string cmd(reinterpret_cast<const char*>(kFlashWriteCmd), 2);
  AppendBE32(cmd, address);
  return cmd;
}

// Scaled calibration value rounded half to even; false outside signed 32 bits.
bool ScaleCalibValue(double value, int32_t factor, int32_t& result) {
  const double scaled = std::nearbyint(value * double(factor));
  // The test is written as a negated "inside" check so that NaN, for which every comparison is
  // false, is rejected too. The later cast to int32_t would be undefined for NaN or a value out of
  // range.
  if (!(scaled >= double(std::numeric_limits<int32_t>::min()) &&
        scaled <= double(std::numeric_limits<int32_t>::max())))
    return false;
  result = int32_t(scaled);
  return true;
}

// Channel numbers start at 1. A 0 would wrap to a huge index in the unsigned conversion, so
// callers must pass a number from 1 up.
TQHRItem& QHRChannel(TQHRSettings& s, int32_t channel) { return s.Items[size_t(channel - 1)]; }
const TQHRItem& QHRChannel(const TQHRSettings& s, int32_t channel) { return s.Items[size_t(channel - 1)]; }

}  // namespace

// ---- calibration ------------------------------------------------------------------------

bool TZT_BaseDevice::SetCalibFactorFloatToInt(int32_t factor) {
  // A factor of zero or less is refused and the old one stays in force. The factor only affects
  // later conversions; values already written are not rescaled.
  if (factor <= 0) {
    LogError(LogId, fmt::format("TZT_BaseDevice.SetCalibFactorFloatToInt invalid {}", factor));
    return false;
  }
  if (factor != CalibFactorFloatToInt) {
    LogLine(LogId, fmt::format("TZT_BaseDevice.SetCalibFactorFloatToInt old={}, new={}", CalibFactorFloatToInt,
                               factor));
    CalibFactorFloatToInt = factor;
  }
  return true;
}

// The complete command is assembled before anything is sent, so one value out of range means that
// no channel is written.
bool TZT_BaseDevice::SetCalibrationData(const std::array<double, 24>& values) {
  std::string cmd = FlashWriteHeader(kCalibrationAddress);
  for (int32_t ch = 0; ch < kCalibChannels; ++ch) {
    int32_t v = 0;
    if (!ScaleCalibValue(values[size_t(ch)], CalibFactorFloatToInt, v)) {
      LogError(LogId, fmt::format("TZT_BaseDevice.SetCalibrationData out of range: channel {} value {}", ch + 1,
                                  values[size_t(ch)]));
      return false;
    }
    // Negative values travel as two's complement: -1 becomes FF FF FF FF.
    AppendBE32(cmd, uint32_t(v));
  }
  LogLine(LogId, "TZT_BaseDevice.SetCalibrationData {" + CommandLogHex(cmd) + "}");
  if (!DeviceWrite(cmd)) {
    LogError(LogId, "TZT_BaseDevice.SetCalibrationData failed cmd=" + CommandLogHex(cmd));
    return false;
  }
  return true;
}

// The position in the text is the channel: the first part belongs to channel 1. Channels without a
// part keep 0.0 and are written as zero, so a short text overwrites the remaining channels as
// well.
bool TZT_BaseDevice::SetCalibrationDataString(const std::string& text) {
  LogLine(LogId, "TZT_BaseDevice.SetCalibrationDataString: " + text);
  std::array<double, 24> values{};
  bool ok = true;
  const std::vector<std::string> parts = SplitString(text, ";");
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i >= size_t(kCalibChannels)) {
      LogError(LogId, fmt::format("TZT_BaseDevice.SetCalibrationDataString invalid index: {}", i + 1));
      return false;
    }
    const std::string& part = parts[i];
    double value = 0;
    if (!TryStrToFloat(ReplaceDecimalSeparator(part, FormatSettings.DecimalSeparator), value, FormatSettings)) {
      // A bad part does not end the loop, so one call logs all the bad parts among the permitted
      // ones. The flag then keeps anything from being written.
      LogError(LogId, "TZT_BaseDevice.SetCalibrationDataString not a float: " + part);
      ok = false;
      continue;
    }
    int32_t scaled = 0;
    // The scaled number is thrown away; SetCalibrationData scales again. The check is made here so
    // that the log can show the offending text.
    if (!ScaleCalibValue(value, CalibFactorFloatToInt, scaled)) {
      LogError(LogId, "TZT_BaseDevice.SetCalibrationDataString out of range: " + part);
      ok = false;
      continue;
    }
    values[i] = value;
  }
  if (!ok) return false;
  return SetCalibrationData(values);
}

// ---- QHR data ----------------------------------------------------------------------------

bool TZT_BaseDevice::SetQHRData(const TQHRSettings& settings) {
  // Each slice is a write of its own at its own address. When one fails, the earlier slices have
  // already been sent and the later ones are not tried.
  for (int32_t k = 1; k <= kQHRSlices; ++k) {
    std::string cmd = FlashWriteHeader(kQHRAddress + uint32_t(kQHRSliceSize) * uint32_t(k - 1));
    // The slice begins with its own number, 1 to 4, the same byte by which Check7902Report
    // recognises a slice when it is read back.
    std::string slice(1, char(k));
    for (int32_t i = 1; i <= kQHRChannelsPerSlice; ++i) {
      const TQHRItem& item = QHRChannel(settings, kQHRChannelsPerSlice * (k - 1) + i);
      // A channel takes 17 bytes: two doubles of 8 bytes and one flag byte. With the number byte a
      // slice has 1 + 6 * 17 = 103 bytes before it is brought to its fixed size.
      AppendDoubleLE(slice, item.NominalFrequency);
      AppendDoubleLE(slice, item.LOFrequency);
      slice += char(item.Enabled ? 1 : 0);
    }
    slice.resize(size_t(kQHRSliceSize), '\0');
    cmd += slice;
    LogLine(LogId, "TZT_BaseDevice.SetQHRData {" + CommandLogHex(cmd) + "}");
    if (!DeviceWrite(cmd)) {
      LogError(LogId, "TZT_BaseDevice.SetQHRData failed cmd=" + CommandLogHex(cmd));
      return false;
    }
  }
  return true;
}

bool TZT_BaseDevice::SetQHRDataString(const std::string& text) {
  LogLine(LogId, "TZT_BaseDevice.SetQHRDataString " + text);
  TQHRSettings settings;
  settings.FormatSettings = FormatSettings;
  // Parsing comes first and uses the device's own number format, so a text that is not accepted
  // writes nothing.
  if (!ParseQHRSettings(settings, text)) {
    LogError(LogId, "TZT_BaseDevice.SetQHRDataString failed " + settings.ErrorText);
    return false;
  }
  return SetQHRData(settings);
}

// Requests one slice per call. QHRReadCount is the number of slices already received, 0 to 3, and
// slice QHRReadCount + 1 is asked for. Check7902Report calls this again after each of the slices 1
// to 3 until the record is complete.
bool TZT_BaseDevice::ReadQHRData(TZT_ReportDevice* reader) {
  if (reader == nullptr) {
    LogError(LogId, "TZT_BaseDevice.ReadQHRData failed: no report reader");
    return false;
  }
  // The mutex must be recursive, because Check7902Report calls this method while holding it.
  std::lock_guard<std::recursive_mutex> lock(qhrLock_);
  QHRPendingReader = reader;
  LogLine(LogId, fmt::format("TZT_BaseDevice.ReadQHRData: QHRReadCount={}", QHRReadCount));
  if (QHRReadCount < 0 || QHRReadCount > kQHRSlices - 1) {
    LogError(LogId, fmt::format("TZT_BaseDevice.ReadQHRData failed: invalid QHRReadCount={}", QHRReadCount));
    // Back to the start state, so that the next call begins with slice 1. The -1 matches no valid
    // count, so that call is not taken for a repeat.
    QHRReadCount = 0;
    QHRLastReadCount = -1;
    return false;
  }
  std::string cmd;
  cmd += char(kQHRReadCmd);
  cmd += char(QHRReadCount + 1);
  // An unchanged count means that the slice asked for last time has not moved the read on, so the
  // same request goes out again.
  if (QHRLastReadCount == QHRReadCount) {
    LogError(LogId, fmt::format("TZT_BaseDevice.ReadQHRData repeat QHRReadCount={}", QHRReadCount));
    EndCommandDelayIfMissing();
  }
  const ZT_Result r = reader->SendCommand(cmd);
  QHRLastReadCount = QHRReadCount;
  return r == ZT_No_Err;
}

// The first byte of the payload selects the case: 1 to 4 is a slice, FF a special answer, anything
// else is judged by its content. The result is the text line, or empty while slices are still
// outstanding.
std::string TZT_BaseDevice::Check7902Report(const std::string& payload) {
  LogLine(LogId, "TZT_BaseDevice.Check7902Report " + StringToHex(payload));
  std::lock_guard<std::recursive_mutex> lock(qhrLock_);
  TQHRSettings& qhr = *qhrSettings_;
  qhr.FormatSettings = FormatSettings;
  const auto resetReadState = [&] {
    QHRReadCount = 0;
    QHRLastReadCount = -1;
    QHRPendingReader = nullptr;
  };
  const auto clearRecord = [&] {
    InitQHRSettings(qhr);
    UpdateQHRFactors(qhr);
  };
  if (payload.empty()) {
    LogError(LogId, "TZT_BaseDevice.Check7902Report empty report");
    SetDelayNextCmdTicks(0);
    return {};
  }
  const uint8_t first = uint8_t(payload[0]);
  std::string line;
  if (first >= 1 && first <= kQHRSlices) {
    const int32_t k = first;
    LogLine(LogId, fmt::format("TZT_BaseDevice.Check7902Report slice={}", k));
    SetDelayNextCmdTicks(0);
    // Slice 1 starts a fresh record and the later slices fill in the same one, so no channel of an
    // earlier read survives.
    if (k == 1) InitQHRSettings(qhr);
    // Only whole channel records are taken.
    for (int32_t i = 0; i < kQHRChannelsPerSlice; ++i) {
      // Byte 0 is the slice number, so records start at offset 1. With the 17-byte records that
      // SetQHRData writes, the third one (i = 2) starts at 1 + 2 * 17 = 35.
      const size_t p = 1 + size_t(i) * size_t(kQHRRecordSize);
      if (p + size_t(kQHRRecordSize) > payload.size()) break;
      TQHRItem& item = QHRChannel(qhr, kQHRChannelsPerSlice * (k - 1) + i + 1);
      item.NominalFrequency = GetDoubleLE(payload.data() + p);
      item.LOFrequency = GetDoubleLE(payload.data() + p + 8);
      item.Enabled = payload[p + 16] != 0;
    }
    if (k == kQHRSlices) {
      UpdateQHRFactors(qhr);
      line = "7902; " + QHRSettingsToText(qhr);
      resetReadState();
      LogLine(LogId, "TZT_BaseDevice.Check7902Report Result=" + line);
    } else if (QHRPendingReader != nullptr) {
      // The count must be set before the call, since ReadQHRData derives the slice number from it:
      // after slice 2 it is 2 and slice 3 is requested. Without a pending reader the slice is only
      // stored.
      QHRReadCount = k;
      LogLine(LogId, fmt::format("TZT_BaseDevice.Check7902Report next read {}", k));
      ReadQHRData(QHRPendingReader);
    }
    return line;
  }
  if (first == 0xFF) {
    SetDelayNextCmdTicks(0);
    // With this feature bit set, FF leads to the same slice being requested again, as the count is
    // unchanged. Without it, FF counts as an empty memory and ends the read with a cleared record.
    if ((HardFeature & 0x4000) != 0) {
      if (QHRPendingReader != nullptr) {
        LogLine(LogId, fmt::format("TZT_BaseDevice.Check7902Report repeat read {}", QHRReadCount));
        ReadQHRData(QHRPendingReader);
      }
      return {};
    }
    clearRecord();
    line = "7902; " + QHRSettingsToText(qhr);
    resetReadState();
    LogLine(LogId, "TZT_BaseDevice.Check7902Report empty Flash Result=" + line);
    return line;
  }
  bool allZero = true;
  for (char c : payload) allZero = allZero && c == 0;
  if (allZero) {
    clearRecord();
    line = "7902; " + QHRSettingsToText(qhr);
    LogLine(LogId, "TZT_BaseDevice.Check7902Report empty FRAM Result=" + line);
  } else {
    line = "7902;";
    // Other content is shown as 32-bit words, high byte first. One to three bytes left over at the
    // end are not shown: 10 bytes give two words.
    for (size_t p = 0; p + 4 <= payload.size(); p += 4) line += fmt::format(" {:08X}", GetBE32(payload.data() + p));
    LogLine(LogId, "TZT_BaseDevice.Check7902Report Result=" + line);
  }
  SetDelayNextCmdTicks(0);
  return line;
}

void TZT_BaseDevice::ForgetQHRReader(const TZT_ReportDevice* reader) {
  std::lock_guard<std::recursive_mutex> lock(qhrLock_);
  // Only a matching pointer is cleared, so a read that another reader has started goes on.
  if (QHRPendingReader == reader) QHRPendingReader = nullptr;
}

// ---- flash block ----------------------------------------------------------------------------

void TZT_BaseDevice::ReadFlash() {
  if (DeviceType != ZT_CDC && DeviceType != ZT_Remote) {
    LogError(LogId, "TZT_BaseDevice.ReadFlash not supported for device type " + DeviceTypeName(DeviceType));
    return;
  }
  if (PeerType != ZT_PeerColdfire) {
    LogError(LogId, "TZT_BaseDevice.ReadFlash not supported for peer type " + PeerTypeName(PeerType));
    return;
  }
  if (FirmwareVersion <= 18) {
    LogError(LogId, fmt::format("TZT_BaseDevice.ReadFlash not supported FirmwareVersion={}", FirmwareVersion));
    return;
  }
  // Each call advances a state machine: 0 sends the request, 1 takes the block, 2 waits for it, 3
  // is finished. The caller has to call repeatedly; in state 3 a call only writes log lines.
  LogLine(LogId, fmt::format("TZT_BaseDevice.ReadFlash status={}", flashStatus_));
  bool again = true;
  while (again) {
    again = false;
    switch (flashStatus_) {
      case 0: {
        // Old bytes must go before the request, because state 1 recognises the answer by the
        // amount in the buffer alone.
        ToolsBuffer->Clear();
        ToolsBuffer->TakeBufferCleared();
        SerialNumberValid = false;
        FlashData.clear();
        flashRequested_ = kFlashBlockLength;
        flashStatus_ = 1;
        std::string cmd(reinterpret_cast<const char*>(kFlashReadCmd), 2);
        AppendBE32(cmd, kFlashBlockAddress);
        cmd += char(kFlashBlockLength);
        LogLine(LogId, "TZT_BaseDevice.ReadFlash {" + CommandLogHex(cmd) + "}");
        if (DeviceWrite(cmd)) {
          flashStartTick_ = GetTickCountMs();
        } else {
          flashStatus_ = 0;
          LogError(LogId, "TZT_BaseDevice.ReadFlash Block1 failed: ErrorCode=" + ResultCodeName(ErrorCode));
        }
        break;
      }
      case 1: {
        const uint32_t amount = ToolsBuffer->Count();
        if (amount < flashRequested_) {
          // An empty buffer leads to waiting, but a partial block seen here counts as a failure
          // and returns to state 0. In state 2 a partial block may still grow until the time
          // limit.
          if (amount == 0) {
            flashStatus_ = 2;
            LogLine(LogId, "TZT_BaseDevice.ReadFlash start wait Amount=0");
          } else {
            LogError(LogId, fmt::format("TZT_BaseDevice.ReadFlash failed Amount={}, requested={}", amount,
                                        flashRequested_));
            flashStatus_ = 0;
          }
          break;
        }
        std::string block;
        // When several blocks have piled up, the last complete one wins; a remainder shorter than
        // a block stays in the buffer.
        while (ToolsBuffer->Count() >= flashRequested_) {
          std::string chunk = ToolsRead(flashRequested_);
          if (chunk.size() != flashRequested_) break;
          block = std::move(chunk);
        }
        if (block.size() != flashRequested_) {
          LogError(LogId, "TZT_BaseDevice.ReadFlash failed: tools buffer not readable");
          flashStatus_ = 0;
          break;
        }
        flashStatus_ = 3;
        FlashData = block;
        LogLine(LogId, "TZT_BaseDevice.ReadFlash ToolsBuffer=" + StringToHex(block));
        // The serial number stands in bytes 48 to 51, high byte first, so a block must have at
        // least 52 bytes.
        SerialNumberValue = GetBE32(block.data() + 48);
        SerialNumberValid = true;
        LogLine(LogId, fmt::format("TZT_BaseDevice.ReadFlash SerialNumberValue={:08X}", SerialNumberValue));
        break;
      }
      case 2: {
        LogLine(LogId, fmt::format("TZT_BaseDevice.ReadFlash wait for Amount={}", flashRequested_));
        const uint32_t amount = ToolsBuffer->Count();
        if (amount < flashRequested_) {
          // The limit runs from the successful write of the request, not from the moment state 2
          // was entered.
          if (TicksSince(flashStartTick_) >= kFlashWaitMs) {
            LogError(LogId, fmt::format("TZT_BaseDevice.ReadFlash wait Failed Amount={}, requested={}", amount,
                                        flashRequested_));
            flashStatus_ = 0;
          } else {
            LogError(LogId, fmt::format("TZT_BaseDevice.ReadFlash wait again, Amount={}", amount));
          }
        } else {
          // State 1 holds the code that takes the block, so the loop runs once more in the same
          // call instead of leaving that to the next one.
          flashStatus_ = 1;
          again = true;
        }
        break;
      }
      default:
        break;
    }
  }
  LogLine(LogId, fmt::format("TZT_BaseDevice.ReadFlash END status={}", flashStatus_));
}

}  // namespace qmx
