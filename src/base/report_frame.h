#pragma once
// Binary report frame of ESP counters: a 16-byte header and at most 24
// values of 8 bytes. Header fields are little-endian on the wire.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace qmx {

inline constexpr std::string_view EspFrameMagic = "QMB2";

// Gate interval in ms by the 4-bit interval index of a measurement frame.
inline constexpr std::array<int32_t, 16> IntervalMsTable = {
    1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000, 0, 0};

// Interval of a 4-bit index; any index outside the table gives 0.
int32_t IntervalMsOfIndex(int32_t index);

inline constexpr uint32_t FrameHeaderSize = 16;
inline constexpr uint32_t MaxFrameValues = 24;
inline constexpr uint32_t MaxFrameSize = FrameHeaderSize + 8 * MaxFrameValues;  // 208

inline constexpr uint8_t kFrameMessage = 'p';
inline constexpr uint8_t kFrameToolsText = 'q';
inline constexpr uint8_t kFrameCounter = 'r';
inline constexpr uint8_t kFrameHeader = 's';
inline constexpr uint8_t kFrameRawValues = 't';
inline constexpr uint8_t kFrameToolsData = 'v';
inline constexpr uint8_t kFrameDebug = '~';

struct TTransmitReport {
  std::array<char, 4> Magic{};
  uint8_t FrameType = 0;
  uint8_t ValueCount = 0;  // a frame read from bytes has at most 24
  uint16_t CodeWord = 0;
  uint32_t CounterOrFlags = 0;
  uint32_t PackedWord = 0;  // bits 0-19 BufferPtr, 20-23 user id - 1, 24-31 CheckSum
  std::array<uint8_t, 8 * MaxFrameValues> Values{};
};

// Copies the header from the start of bytes and tests its magic and value
// count (above 24 is refused); unless headerOnly, also copies the values.
// False when bytes are too short, the magic is wrong or the count too large.
bool ReadFrameFromString(TTransmitReport& frame, std::string_view bytes, bool headerOnly);
// The FrameSize bytes of the frame.
std::string FrameToString(const TTransmitReport& frame);

// Every size routine counts at most 24 values, whatever ValueCount says.
uint32_t FrameSize(const TTransmitReport& frame);
uint32_t FramePayloadSize(const TTransmitReport& frame);
uint32_t FrameBufferPtr(const TTransmitReport& frame);
uint32_t FrameNextBufferPtr(const TTransmitReport& frame);
uint8_t FrameCheckSum(const TTransmitReport& frame);
uint32_t FrameUserID(const TTransmitReport& frame);  // 1..16
// Empty when the byte sum of the frame is 0 mod 256, else
// "CheckSum: XX Sum: YY".
std::string CheckFrameSum(const TTransmitReport& frame);

bool HasFrameMagic(std::string_view bytes);
std::string FrameMagicText(std::string_view bytes);

bool IsMeasurementFrame(const TTransmitReport& frame);
bool IsMessageFrame(const TTransmitReport& frame);
bool IsToolsTextFrame(const TTransmitReport& frame);
bool IsCounterFrame(const TTransmitReport& frame);
bool IsHeaderFrame(const TTransmitReport& frame);
bool IsRawValuesFrame(const TTransmitReport& frame);
bool IsToolsDataFrame(const TTransmitReport& frame);
bool IsDebugFrame(const TTransmitReport& frame);
bool IsToolsFrame(const TTransmitReport& frame);
bool IsBufferClearedFrame(const TTransmitReport& frame);
bool IsPlainHeaderFrame(const TTransmitReport& frame);

// Measurement frame: IntervalMsTable[type & 0x0F]; other types: -1.
int32_t FrameIntervalMs(const TTransmitReport& frame);
// CodeWord of a message frame, 0 for other types.
uint16_t FrameMessageCode(const TTransmitReport& frame);

// Counted text of the values ('v': the whole value area; measurement: empty).
std::string FramePayloadText(const TTransmitReport& frame);
std::string FrameHeaderText(const TTransmitReport& frame);
std::string FrameValuesText(const TTransmitReport& frame);
// The report bytes that the decoder takes; the first two are the report code.
std::string FrameToReportString(const TTransmitReport& frame);
// 0x70 0x16 and the counter big-endian.
std::string TimestampReportString(int32_t counter);

}  // namespace qmx
