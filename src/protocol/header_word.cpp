/*
 * Splits a 16-bit report header into mode, gate interval, scrambler state and lost-data bit, and
 * names these fields. The constructor and SetHeader both store the word and run Decode, whose
 * results the getters read.
 */
#include "protocol/header_word.h"

namespace qmx {

TZTHeader::TZTHeader(int32_t word) : Header(static_cast<uint16_t>(word)) { Decode(); }

void TZTHeader::SetHeader(int32_t word) {
  Header = static_cast<uint16_t>(word);
  Decode();
}

void TZTHeader::Decode() {
  ModeValid = true;
  IntervalValid = true;
  if (Header == 0xFFFF) {
    ModeValid = false;
    IntervalValid = false;
  }
  LostData = (Header & 0x8000) != 0;
  // Bit 15 lives on in LostData, so decoding the stored Header a second time would lose it.
  Header &= 0x7FFF;

  Mode = static_cast<uint8_t>((Header >> 12) & 0x07);
  ModeValid = Mode < 7;

  // Bit 1 shifts the index by 13: 0x0602 has index 6, becomes 19 and gives 2 * 10^6 ms, the
  // "2000s" entry.
  const bool longInterval = (Header & 0x0002) != 0;
  IntervalIndex = (Header >> 8) & 0x0F;
  if ((IntervalIndex == 0 && longInterval) || IntervalIndex > 13) IntervalValid = false;
  if (longInterval) IntervalIndex += 13;
  if (IntervalIndex > 19) IntervalValid = false;

  // 1-2-5 steps; the largest index (28) gives 2e9, still inside Int32.
  static constexpr int32_t kSteps[3] = {1, 2, 5};
  int32_t ms = kSteps[IntervalIndex % 3];
  for (int32_t i = 0; i < IntervalIndex / 3; ++i) ms *= 10;
  IntervalMs = ms;

  Scrambler = static_cast<uint8_t>((Header >> 4) & 0x03);
}

std::string TZTHeader::GetModeName() const {
  return Mode < HeaderModeNames.size() ? std::string(HeaderModeNames[Mode]) : std::string();
}

std::string TZTHeader::GetIntervalName() const {
  // An invalid interval still has an index and IntervalMs, but yields an empty name.
  if (!IntervalValid || IntervalIndex < 0 ||
      static_cast<size_t>(IntervalIndex) >= HeaderIntervalNames.size())
    return {};
  return std::string(HeaderIntervalNames[static_cast<size_t>(IntervalIndex)]);
}

std::string TZTHeader::GetScramblerName() const {
  return Scrambler < HeaderScramblerNames.size() ? std::string(HeaderScramblerNames[Scrambler])
                                                 : std::string();
}

bool TZTHeader::IsDataHeader() const { return (Header & 0x7FFF) < 0x7000; }

}  // namespace qmx
