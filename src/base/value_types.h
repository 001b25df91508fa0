#pragma once
// Small value types shared by the Allan-deviation engine and its views.
#include <cstdint>
#include <limits>
#include <vector>

namespace qmx {

using TArrayOfByte = std::vector<uint8_t>;

struct TScaleMinMax {
  int32_t LastTaus = -1;  // tau points when the limits were last computed
  int32_t Min = 2147483647;
  int32_t Max = -2147483647 - 1;
};

// Sets the limits so that any first value replaces both.
void InitScaleMinMax(TScaleMinMax& s);

// Running extremes of one tau point, kept across resets; NaN until a value came.
class TAllanPersistEntry {
 public:
  explicit TAllanPersistEntry(int32_t index) : Index(index) {}
  void AddValue(double x);

  double Max = std::numeric_limits<double>::quiet_NaN();
  double Min = std::numeric_limits<double>::quiet_NaN();
  int32_t Index;
};

// Ring of the last values of a series with their mean.
struct TDoubleRingBuffer {
  uint16_t Count = 0;
  std::vector<double> Items;
  uint16_t Size = 0;
  uint16_t Pos = 0;

  // Sets the capacity, sizes Items and clears.
  void SetSize(uint16_t size);
  // Does nothing while Size is 0; sizes Items when they are too short.
  void Push(double x);
  double Average() const;  // 0 when empty
  void Clear();
};

}  // namespace qmx
