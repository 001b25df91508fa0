#pragma once
// TWIOData: the display settings of one digital-input card of 32 inputs,
// kept by the counter session and by the digital-input views.
#include <array>
#include <cstdint>
#include <string>

namespace qmx {

inline constexpr int32_t kWIOInputs = 32;
inline constexpr int32_t kWIOCardsMax = 4;

struct TWIOData {
  uint32_t Hidden = 0;  // bit i - 1 set: input i is not used
  std::array<std::string, kWIOInputs> Names;  // input i at [i - 1]
};

// What a counter session with digital-input cards offers the views: the card
// count it reports and one record per card. The digital-input view hands in
// the hidden masks; the names are the session's own (GUI thread).
class TWIOSessionData {
 public:
  virtual ~TWIOSessionData() = default;
  virtual int32_t WIOCards() const = 0;  // 0..4
  // Card k (1..4): its input names and the hidden mask handed in last;
  // an empty record outside 1..4.
  virtual TWIOData WIOCard(int32_t k) const = 0;
  virtual void SetWIOHidden(int32_t k, uint32_t mask) = 0;
};

}  // namespace qmx
