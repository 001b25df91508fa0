/*
 * Keeps running extremes and a fixed-capacity ring whose mean is summed on demand.
 */
#include "base/value_types.h"

#include <cmath>

namespace qmx {

void InitScaleMinMax(TScaleMinMax& s) { s = TScaleMinMax{}; }

void TAllanPersistEntry::AddValue(double x) {
  // NaN compares false with everything, so the first value must be set here; a later NaN changes
  // neither limit.
  if (std::isnan(Min)) {
    Min = x;
    Max = x;
  } else if (x < Min) {
    Min = x;
  } else if (x > Max) {
    Max = x;
  }
}

void TDoubleRingBuffer::SetSize(uint16_t size) {
  Size = size;
  Items.assign(size, 0.0);
  Clear();
}

void TDoubleRingBuffer::Push(double x) {
  if (Size == 0) return;
  if (Items.size() < Size) Items.resize(Size, 0.0);
  if (Pos >= Size) Pos = 0;
  Items[Pos] = x;
  if (Count < Size) ++Count;
  Pos = static_cast<uint16_t>(Pos + 1 == Size ? 0 : Pos + 1);
}

double TDoubleRingBuffer::Average() const {
  if (Count == 0 || Size == 0) return 0.0;
  double sum = 0.0;
  const size_t n = Items.size();
  auto add = [&](size_t from, size_t to) {
    for (size_t i = from; i < to && i < n; ++i) sum += Items[i];
  };
  // When full, Pos is the oldest slot: Size 4 after 5 pushes has Pos 1, summed as slots 1, 2, 3,
  // 0.
  if (Count >= Size) {
    add(Pos, Size);
    add(0, Pos);
  } else {
    add(0, Pos);
  }
  return sum / Count;
}

void TDoubleRingBuffer::Clear() {
  Count = 0;
  Pos = 0;
}

}  // namespace qmx
