#pragma once
// Small helpers the graph view's source files share.
#include <fmt/format.h>

#include <QPalette>
#include <QRect>
#include <QWidget>
#include <algorithm>
#include <string>

#include "views/graph_logic.h"
#include "widgets/colors.h"

namespace qmx::graphic {

inline void PaintPanel(QWidget* w, TColor color) {
  if (w == nullptr) return;
  QPalette pal = w->palette();
  pal.setColor(QPalette::Window, ToQColor(color));
  w->setPalette(pal);
  w->setAutoFillBackground(true);
  w->update();
}

inline std::string RectText(const QRect& r) {
  return fmt::format("{}, {}, {}, {}", r.left(), r.top(), r.width(), r.height());
}

// Ring-safe window of count entries; never more than a ring holds.
inline int32_t RingCount(int32_t count) { return std::clamp(count, 0, kGraphRing); }

}  // namespace qmx::graphic
