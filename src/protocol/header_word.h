#pragma once
// The 16-bit header word that begins every measurement report: measuring
// mode, gate interval, scrambler state and the lost-data bit.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace qmx {

inline constexpr std::array<std::string_view, 20> HeaderIntervalNames = {
    "1ms", "2ms", "5ms", "10ms", "20ms", "50ms", "100ms", "200ms", "500ms", "1s",
    "2s",  "5s",  "10s", "20s",  "50s",  "100s", "200s",  "500s",  "1000s", "2000s"};

inline constexpr std::array<std::string_view, 8> HeaderModeNames = {
    "Phase",           "Phase Average", "Frequency", "Frequency Avg.", "Phase Difference",
    "Phase Avg Diff.", "Raw Data",      ""};

inline constexpr std::array<std::string_view, 4> HeaderScramblerNames = {"off", "Auto", "Trim",
                                                                         "used"};

class TZTHeader {
 public:
  // -1 (0xFFFF) gives a header that is invalid in mode and interval.
  explicit TZTHeader(int32_t word = -1);
  virtual ~TZTHeader() = default;

  // Takes the low 16 bits of word and decodes them.
  void SetHeader(int32_t word);
  virtual void Decode();

  std::string GetModeName() const;
  std::string GetIntervalName() const;
  std::string GetScramblerName() const;
  // False for status report codes (0x7000..0x7FFF, with or without bit 15).
  bool IsDataHeader() const;

  uint16_t Header = 0xFFFF;  // bits 0-14 after decoding
  bool LostData = false;
  uint8_t Mode = 7;
  bool ModeValid = false;
  int32_t IntervalIndex = 0;
  bool IntervalValid = false;
  int32_t IntervalMs = 0;
  uint8_t Scrambler = 0;
};

}  // namespace qmx
