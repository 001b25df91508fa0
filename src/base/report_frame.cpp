/*
 * Converts report frames between wire bytes and TTransmitReport, and turns a frame into log text
 * or into the report bytes for the decoder. ReadFrameFromString comes first; the other routines
 * work on the filled struct and classify it by FrameType, with CodeWord separating the two kinds
 * of header frame. Sizes and value access go through ValueCountOf, so a struct filled by hand with
 * too large a count still stays inside Values. PackedWord holds three fields, which the small
 * accessors take apart by shift and mask.
 */
#include "base/report_frame.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "base/utils.h"

namespace qmx {

namespace {

uint32_t ValueCountOf(const TTransmitReport& frame) {
  // A ValueCount of 200 counts as 24 here, which keeps ValueBytes and the loops over values within
  // the array.
  return std::min<uint32_t>(frame.ValueCount, MaxFrameValues);
}

std::string_view ValueBytes(const TTransmitReport& frame) {
  return {reinterpret_cast<const char*>(frame.Values.data()), FramePayloadSize(frame)};
}

}  // namespace

int32_t IntervalMsOfIndex(int32_t index) {
  // Testing for a negative index first matters, because the cast would turn it into a huge number.
  if (index < 0 || static_cast<size_t>(index) >= IntervalMsTable.size()) return 0;
  return IntervalMsTable[static_cast<size_t>(index)];
}

bool ReadFrameFromString(TTransmitReport& frame, std::string_view bytes, bool headerOnly) {
  if (bytes.size() < FrameHeaderSize) return false;
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  std::memcpy(frame.Magic.data(), p, 4);
  frame.FrameType = p[4];
  frame.ValueCount = p[5];
  frame.CodeWord = GetLE16(p + 6);
  frame.CounterOrFlags = GetLE32(p + 8);
  frame.PackedWord = GetLE32(p + 12);
  // The header fields are already overwritten at this point, so after a false result the frame
  // holds no usable content.
  if (!HasFrameMagic(bytes)) return false;
  // A count above 24 cannot be a frame; never copy past the value area.
  if (frame.ValueCount > MaxFrameValues) return false;
  // Values keeps what it held before, although ValueCount already describes the new frame.
  if (headerOnly) return true;
  const uint32_t payload = 8u * frame.ValueCount;
  if (bytes.size() < FrameHeaderSize + payload) return false;
  std::memcpy(frame.Values.data(), p + FrameHeaderSize, payload);
  return true;
}

std::string FrameToString(const TTransmitReport& frame) {
  std::string s;
  s.reserve(FrameSize(frame));
  s.append(frame.Magic.data(), frame.Magic.size());
  s.push_back(static_cast<char>(frame.FrameType));
  // The count is written as it stands, while at most 24 values follow it.
  s.push_back(static_cast<char>(frame.ValueCount));
  AppendLE16(s, frame.CodeWord);
  AppendLE32(s, frame.CounterOrFlags);
  AppendLE32(s, frame.PackedWord);
  s.append(ValueBytes(frame));
  return s;
}

uint32_t FrameSize(const TTransmitReport& frame) {
  return FrameHeaderSize + FramePayloadSize(frame);
}

uint32_t FramePayloadSize(const TTransmitReport& frame) { return 8u * ValueCountOf(frame); }

uint32_t FrameBufferPtr(const TTransmitReport& frame) { return frame.PackedWord & 0xFFFFFu; }

uint32_t FrameNextBufferPtr(const TTransmitReport& frame) {
  // The pointer counts units of 4 bytes: a value takes 2 and the 16-byte header as much as two
  // values. A full frame of 24 values advances it by 52, which is 208 / 4.
  return FrameBufferPtr(frame) + (ValueCountOf(frame) + 2) * 2;
}

uint8_t FrameCheckSum(const TTransmitReport& frame) {
  return static_cast<uint8_t>(frame.PackedWord >> 24);
}

// The four bits hold the user number less one: 0 gives user 1, 15 gives user 16.
uint32_t FrameUserID(const TTransmitReport& frame) { return ((frame.PackedWord >> 20) & 0x0F) + 1; }

std::string CheckFrameSum(const TTransmitReport& frame) {
  uint8_t sum = 0;
  // The checksum byte is part of the sum, so an intact frame adds up to 0 mod 256. The reported
  // Sum is the remainder with that byte included.
  for (char c : FrameToString(frame)) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
  if (sum == 0) return {};
  return fmt::format("CheckSum: {:02X} Sum: {:02X}", FrameCheckSum(frame), sum);
}

// Fewer than 4 bytes simply compare unequal, since substr stops at the end.
bool HasFrameMagic(std::string_view bytes) { return bytes.substr(0, 4) == EspFrameMagic; }

std::string FrameMagicText(std::string_view bytes) { return std::string(bytes.substr(0, 4)); }

bool IsMeasurementFrame(const TTransmitReport& frame) { return frame.FrameType < kFrameMessage; }
bool IsMessageFrame(const TTransmitReport& frame) { return frame.FrameType == kFrameMessage; }
bool IsToolsTextFrame(const TTransmitReport& frame) { return frame.FrameType == kFrameToolsText; }
bool IsCounterFrame(const TTransmitReport& frame) { return frame.FrameType == kFrameCounter; }
bool IsHeaderFrame(const TTransmitReport& frame) { return frame.FrameType == kFrameHeader; }
bool IsRawValuesFrame(const TTransmitReport& frame) { return frame.FrameType == kFrameRawValues; }
bool IsToolsDataFrame(const TTransmitReport& frame) { return frame.FrameType == kFrameToolsData; }
bool IsDebugFrame(const TTransmitReport& frame) { return frame.FrameType == kFrameDebug; }
bool IsToolsFrame(const TTransmitReport& frame) {
  return IsToolsTextFrame(frame) || IsToolsDataFrame(frame);
}
bool IsBufferClearedFrame(const TTransmitReport& frame) {
  return IsHeaderFrame(frame) && frame.CodeWord == 0x00FF;
}
bool IsPlainHeaderFrame(const TTransmitReport& frame) {
  return IsHeaderFrame(frame) && !IsBufferClearedFrame(frame);
}

int32_t FrameIntervalMs(const TTransmitReport& frame) {
  if (!IsMeasurementFrame(frame)) return -1;
  // Type 0x49 has index 9 and gives 1000 ms; indexes 14 and 15 give 0.
  return IntervalMsOfIndex(frame.FrameType & 0x0F);
}

uint16_t FrameMessageCode(const TTransmitReport& frame) {
  return IsMessageFrame(frame) ? frame.CodeWord : 0;
}

std::string FramePayloadText(const TTransmitReport& frame) {
  if (IsMeasurementFrame(frame)) return {};
  const std::string_view values = ValueBytes(frame);
  if (IsToolsDataFrame(frame)) return std::string(values);
  if (values.empty()) return {};
  // The first byte is the text length, limited to the bytes really present: a length of 200 in a
  // frame with one value gives 7 characters.
  const size_t len = std::min<size_t>(static_cast<uint8_t>(values[0]), values.size() - 1);
  return std::string(values.substr(1, len));
}

std::string FrameHeaderText(const TTransmitReport& frame) {
  std::string s = "Magic: ";
  s.append(frame.Magic.data(), frame.Magic.size());
  s += fmt::format(" Type: 0x{:02X} ValueCount: {}", frame.FrameType, frame.ValueCount);
  if (IsMessageFrame(frame))
    s += fmt::format(" Message: 0x{:04X}", frame.CodeWord);
  else if (IsPlainHeaderFrame(frame))
    s += fmt::format(" Header: 0x{:04X}", frame.CodeWord);
  else
    s += fmt::format(" FPGAtime: {}", frame.CodeWord);
  if (IsCounterFrame(frame) || IsMeasurementFrame(frame))
    s += fmt::format(" 100msCounter: {}", frame.CounterOrFlags);
  else
    s += fmt::format(" Flags: 0x{:08X}", frame.CounterOrFlags);
  // The user bits are printed as stored, one less than FrameUserID returns.
  s += fmt::format(" CheckSum: 0x{:02X} UserID: 0x{:X} BufferPtr: 0x{:05X}", FrameCheckSum(frame),
                   (frame.PackedWord >> 20) & 0x0F, FrameBufferPtr(frame));
  return s;
}

std::string FrameValuesText(const TTransmitReport& frame) {
  std::string s = FrameHeaderText(frame) + " Values: ";
  const bool raw = IsRawValuesFrame(frame) || IsDebugFrame(frame);
  const uint32_t n = ValueCountOf(frame);
  for (uint32_t i = 0; i < n; ++i) {
    s += i == 0 ? "0x" : "; 0x";
    const uint8_t* v = frame.Values.data() + 8 * i;
    // Raw values print as one 64-bit number, highest digit first.
    if (raw)
      s += fmt::format("{:016X}", GetLE64(v));
    else  // the double's bytes in memory order, lowest first
      s += BytesToHex(std::span<const uint8_t>(v, 8));
  }
  return s;
}

std::string FrameToReportString(const TTransmitReport& frame) {
  std::string r;
  // Each branch puts the two-byte report code first and then the content. The type tests exclude
  // one another, so their order does not affect the result.
  if (IsMeasurementFrame(frame)) {
    r.push_back(static_cast<char>(frame.FrameType));
    // Appended as a character, because a zero byte inside a string literal would end the text
    // there.
    r.push_back('\0');
    r.append(ValueBytes(frame));
  } else if (IsCounterFrame(frame)) {
    r = "\x70\x16";
    AppendBE32(r, frame.CounterOrFlags);
  } else if (IsMessageFrame(frame)) {
    // The code goes out high byte first, although the wire held it low byte first: 0x7016 becomes
    // 0x70 0x16.
    r.push_back(static_cast<char>(frame.CodeWord >> 8));
    r.push_back(static_cast<char>(frame.CodeWord & 0xFF));
    r += FramePayloadText(frame);
  } else if (IsBufferClearedFrame(frame)) {
    r = "\x70\x22";
  } else if (IsPlainHeaderFrame(frame)) {
    r = "\x70\x20";
    AppendLE16(r, frame.CodeWord);
  } else if (IsRawValuesFrame(frame)) {
    r.push_back('q');
    r.push_back('\0');
    const uint32_t n = ValueCountOf(frame);
    for (uint32_t i = 0; i < n; ++i)
      r += fmt::format(" {:08X}", GetLE32(frame.Values.data() + 8 * i));
  } else {
    // Takes the types without a branch above, among them the tools and debug frames.
    r = "\x7F ";
    // The 4 magic bytes are left out, so the hex text starts with the frame type.
    r += StringToHex(std::string_view(FrameToString(frame)).substr(4));
  }
  return r;
}

std::string TimestampReportString(int32_t counter) {
  std::string r = "\x70\x16";
  AppendBE32(r, static_cast<uint32_t>(counter));
  return r;
}

}  // namespace qmx
