#pragma once
// Checks that a top-level window lies inside a screen area and that a user
// reaches every button of it: the button lies inside the window, or inside a
// scroll area that lies inside the window and is high enough to scroll.
#include <QAbstractButton>
#include <QRect>
#include <QScrollArea>
#include <QWidget>
#include <string>
#include <vector>

#include "widgets/screens.h"

namespace qmx::test {

inline QRect GlobalRect(const QWidget& w) { return QRect(w.mapToGlobal(QPoint(0, 0)), w.size()); }

inline std::string RectText(const QRect& r) {
  return std::to_string(r.left()) + "," + std::to_string(r.top()) + " " + std::to_string(r.width()) + "x" +
         std::to_string(r.height());
}

// The scroll area a widget sits in, below window; none when it sits in none.
inline QScrollArea* ScrollAreaOf(const QWidget& w, const QWidget& window) {
  for (QWidget* p = w.parentWidget(); p != nullptr && p != &window; p = p->parentWidget())
    if (auto* s = qobject_cast<QScrollArea*>(p)) return s;
  return nullptr;
}

// Every fault found; empty when the window and its buttons are in reach.
inline std::vector<std::string> OutOfReach(const QWidget& window, const QRect& area) {
  std::vector<std::string> faults;
  const std::string name = window.windowTitle().toStdString();
  const QRect outer = OuterBounds(window);
  if (!area.contains(outer)) faults.push_back(name + " at " + RectText(outer) + " leaves " + RectText(area));
  const QRect client = window.geometry();
  for (QAbstractButton* b : window.findChildren<QAbstractButton*>()) {
    if (!b->isVisibleTo(&window)) continue;
    const std::string what = name + ": \"" + b->text().toStdString() + "\"";
    if (QScrollArea* s = ScrollAreaOf(*b, window)) {
      const QRect view = GlobalRect(*s->viewport());
      if (!client.contains(view)) faults.push_back(what + "'s scroll area " + RectText(view) + " is cut off");
      if (view.height() < 40 && s->widget() != nullptr && s->widget()->height() > view.height())
        faults.push_back(what + "'s scroll area is too low to scroll");
      continue;
    }
    const QRect at = GlobalRect(*b);
    if (!client.contains(at)) faults.push_back(what + " at " + RectText(at) + " is outside " + RectText(client));
  }
  return faults;
}

}  // namespace qmx::test
