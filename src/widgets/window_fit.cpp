#include "widgets/window_fit.h"

#include <QApplication>
#include <QBoxLayout>
#include <QDialog>
#include <QEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QScrollArea>
#include <algorithm>
#include <numeric>
#include <vector>

#include "widgets/guarded.h"
#include "widgets/screens.h"

namespace qmx {

namespace {

constexpr const char* kBodyName = "FitScrollArea";
constexpr const char* kCentredName = "qmxCentred";

std::function<QRect()>& AreaSource() {
  static std::function<QRect()> source;
  return source;
}

bool ExplicitlyHidden(const QWidget& w) {
  return w.isHidden() && w.testAttribute(Qt::WA_WState_ExplicitShowHide);
}

// Moves every part of the dialog's top box layout above its last one into a
// scroll area that takes their place. False when the dialog has no such layout.
bool WrapBody(QDialog& dialog) {
  if (dialog.findChild<QScrollArea*>(QLatin1String(kBodyName), Qt::FindDirectChildrenOnly) != nullptr) return true;
  auto* box = qobject_cast<QBoxLayout*>(dialog.layout());
  if (box == nullptr) return false;
  int last = box->count() - 1;
  while (last >= 0 && box->itemAt(last)->spacerItem() != nullptr) --last;
  if (last <= 0) return false;
  std::vector<QPointer<QWidget>> shown;
  for (QWidget* c : dialog.findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
    if (!c->isWindow() && !ExplicitlyHidden(*c)) shown.emplace_back(c);
  auto* body = new QWidget;
  body->setObjectName(QStringLiteral("FitBody"));
  auto* layout = new QVBoxLayout(body);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(box->spacing());
  for (int i = 0; i < last; ++i) {
    const int stretch = box->stretch(0);
    QLayoutItem* item = box->takeAt(0);
    if (QWidget* w = item->widget()) {
      delete item;
      layout->addWidget(w, stretch);
    } else if (QLayout* l = item->layout()) {
      layout->addLayout(l, stretch);
    } else {
      layout->addItem(item);
    }
  }
  auto* scroll = new QScrollArea(&dialog);
  scroll->setObjectName(QLatin1String(kBodyName));
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidget(body);
  box->insertWidget(0, scroll, 1);
  if (dialog.isVisible()) {
    scroll->show();
    for (const QPointer<QWidget>& w : shown)
      if (w && w->parentWidget() != &dialog) w->show();
  }
  return true;
}

class TDialogFitter : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    const QEvent::Type type = event->type();
    if (type != QEvent::Show && type != QEvent::Resize) return false;
    auto* dialog = qobject_cast<QDialog*>(watched);
    if (dialog == nullptr || !dialog->isWindow() || fitting_) return false;
    if (type == QEvent::Resize && !dialog->isVisible()) return false;
    fitting_ = true;
    Guarded("TDialogFitter.eventFilter", [&] {
      // A modal dialog opens first centred on the main bar's screen, never
      // where a window manager puts a window it is not told a place for
      // (the screen's top-left corner, over the bar's menus); later it opens
      // where it was left.
      if (type == QEvent::Show && dialog->isModal() && !dialog->property(kCentredName).toBool()) {
        dialog->setProperty(kCentredName, true);
        CentreInDialogArea(*dialog);
      }
      FitDialog(*dialog);
    });
    fitting_ = false;
    return false;
  }

 private:
  bool fitting_ = false;
};

// Frames of neighbouring windows keep this many pixels apart.
constexpr int kWindowGap = 1;

// Shortens lengths, none below its least, until they and the gaps between
// them take at most limit. False when the least lengths do not fit.
bool ShrinkTo(std::vector<int>& lengths, const std::vector<int>& least, int limit) {
  const int gaps = kWindowGap * (static_cast<int>(lengths.size()) - 1);
  const int sum = std::accumulate(lengths.begin(), lengths.end(), 0) + gaps;
  if (sum <= limit) return true;
  const int excess = sum - limit;
  long long slack = 0;
  for (size_t i = 0; i < lengths.size(); ++i) slack += std::max(0, lengths[i] - least[i]);
  if (slack < excess) return false;
  int left = excess;
  for (size_t i = 0; i < lengths.size(); ++i) {
    const int cut = static_cast<int>(excess * static_cast<long long>(std::max(0, lengths[i] - least[i])) / slack);
    lengths[i] -= cut;
    left -= cut;
  }
  for (size_t i = 0; i < lengths.size() && left > 0; ++i) {
    const int cut = std::min(left, std::max(0, lengths[i] - least[i]));
    lengths[i] -= cut;
    left -= cut;
  }
  return true;
}

}  // namespace

std::vector<QRect> FreeRects(const QRect& area, const std::vector<QRect>& obstacles) {
  if (area.isEmpty()) return {};
  // The area cut into cells along every obstacle edge inside it; a cell is
  // either wholly free or wholly taken.
  std::vector<QRect> taken;
  std::vector<int> xs{area.left(), area.right() + 1}, ys{area.top(), area.bottom() + 1};
  for (const QRect& o : obstacles) {
    const QRect t = o.intersected(area);
    if (t.isEmpty()) continue;
    taken.push_back(t);
    xs.push_back(t.left());
    xs.push_back(t.right() + 1);
    ys.push_back(t.top());
    ys.push_back(t.bottom() + 1);
  }
  for (std::vector<int>* v : {&xs, &ys}) {
    std::sort(v->begin(), v->end());
    v->erase(std::unique(v->begin(), v->end()), v->end());
  }
  const size_t cols = xs.size() - 1, rows = ys.size() - 1;
  auto indexOf = [](const std::vector<int>& v, int x) {
    return static_cast<size_t>(std::lower_bound(v.begin(), v.end(), x) - v.begin());
  };
  std::vector<std::vector<char>> blocked(rows, std::vector<char>(cols, 0));
  for (const QRect& t : taken)
    for (size_t r = indexOf(ys, t.top()); r < indexOf(ys, t.bottom() + 1); ++r)
      for (size_t c = indexOf(xs, t.left()); c < indexOf(xs, t.right() + 1); ++c) blocked[r][c] = 1;
  // Taken cells of each row before each column, to test a row's stretch at once.
  std::vector<std::vector<int>> before(rows, std::vector<int>(cols + 1, 0));
  for (size_t r = 0; r < rows; ++r)
    for (size_t c = 0; c < cols; ++c) before[r][c + 1] = before[r][c] + blocked[r][c];
  auto rowFree = [&](size_t r, size_t a, size_t b) { return before[r][b + 1] == before[r][a]; };
  // Every band of rows top..bottom: each widest stretch of columns free in
  // all its rows is a largest rectangle unless it grows up or down.
  std::vector<QRect> out;
  std::vector<char> free(cols);
  for (size_t top = 0; top < rows; ++top) {
    std::fill(free.begin(), free.end(), 1);
    bool any = true;
    for (size_t bottom = top; bottom < rows && any; ++bottom) {
      any = false;
      for (size_t c = 0; c < cols; ++c) {
        free[c] = free[c] && !blocked[bottom][c];
        any = any || free[c];
      }
      for (size_t a = 0; a < cols;) {
        if (!free[a]) {
          ++a;
          continue;
        }
        size_t b = a;
        while (b + 1 < cols && free[b + 1]) ++b;
        const bool growsUp = top > 0 && rowFree(top - 1, a, b);
        const bool growsDown = bottom + 1 < rows && rowFree(bottom + 1, a, b);
        if (!growsUp && !growsDown) out.emplace_back(QPoint(xs[a], ys[top]), QPoint(xs[b + 1] - 1, ys[bottom + 1] - 1));
        a = b + 1;
      }
    }
  }
  return out;
}

bool PlaceColumnsInto(const std::vector<std::vector<QWidget*>>& columns, const QRect& room, const QPoint& start,
                      bool shrink, const std::function<QSize(const QWidget&)>& least) {
  struct TCell {
    QWidget* Window;
    QMargins Frame;
    QSize Size;   // frame size
    QSize Least;  // least frame size
  };
  std::vector<std::vector<TCell>> cells;
  for (const std::vector<QWidget*>& column : columns) {
    std::vector<TCell> c;
    for (QWidget* w : column) {
      if (w == nullptr) continue;
      const QMargins m = FrameMargins(*w);
      const QSize extra(m.left() + m.right(), m.top() + m.bottom());
      const QSize size = w->size() + extra;
      const QSize smallest = least ? least(*w).expandedTo(w->minimumSize()).boundedTo(w->size()) : w->minimumSize();
      c.push_back({w, m, size, shrink ? smallest + extra : size});
    }
    if (!c.empty()) cells.push_back(std::move(c));
  }
  if (cells.empty()) return true;
  std::vector<int> widths, leastWidths;
  for (const std::vector<TCell>& c : cells) {
    int w = 0, least = 0;
    for (const TCell& cell : c) {
      w = std::max(w, cell.Size.width());
      least = std::max(least, cell.Least.width());
    }
    widths.push_back(w);
    leastWidths.push_back(std::min(w, least));
  }
  if (!ShrinkTo(widths, leastWidths, room.width())) return false;
  std::vector<std::vector<int>> heights;
  int totalHeight = 0;
  for (const std::vector<TCell>& c : cells) {
    std::vector<int> h, least;
    for (const TCell& cell : c) {
      h.push_back(cell.Size.height());
      least.push_back(cell.Least.height());
    }
    if (!ShrinkTo(h, least, room.height())) return false;
    totalHeight = std::max(totalHeight, std::accumulate(h.begin(), h.end(), 0) +
                                            kWindowGap * (static_cast<int>(h.size()) - 1));
    heights.push_back(std::move(h));
  }
  const int totalWidth =
      std::accumulate(widths.begin(), widths.end(), 0) + kWindowGap * (static_cast<int>(widths.size()) - 1);
  int x = std::clamp(start.x(), room.left(), std::max(room.left(), room.right() - totalWidth + 1));
  const int y = std::clamp(start.y(), room.top(), std::max(room.top(), room.bottom() - totalHeight + 1));
  for (size_t c = 0; c < cells.size(); ++c) {
    int top = y;
    for (size_t i = 0; i < cells[c].size(); ++i) {
      const TCell& cell = cells[c][i];
      const QMargins& m = cell.Frame;
      const int w = std::min(cell.Size.width(), widths[c]) - m.left() - m.right();
      const int h = heights[c][i] - m.top() - m.bottom();
      cell.Window->setGeometry(QRect(QPoint(x + m.left(), top + m.top()), QSize(w, h)));
      top += heights[c][i] + kWindowGap;
    }
    x += widths[c] + kWindowGap;
  }
  return true;
}

QSize ClientRoom(const QWidget& window, const QRect& area) {
  const QMargins m = FrameMargins(window);
  return QSize(std::max(1, area.width() - m.left() - m.right()), std::max(1, area.height() - m.top() - m.bottom()));
}

void FitWindowInto(QWidget& window, const QRect& area) {
  const QMargins m = FrameMargins(window);
  const QSize room = ClientRoom(window, area);
  if (window.width() > room.width() || window.height() > room.height())
    window.resize(std::min(window.width(), room.width()), std::min(window.height(), room.height()));
  const QRect r = window.geometry();
  const int minX = area.left() + m.left();
  const int minY = area.top() + m.top();
  const int x = std::clamp(r.left(), minX, std::max(minX, area.right() - m.right() - r.width() + 1));
  const int y = std::clamp(r.top(), minY, std::max(minY, area.bottom() - m.bottom() - r.height() + 1));
  if (x != r.left() || y != r.top()) PlaceClient(window, QPoint(x, y));
}

void SetDialogArea(std::function<QRect()> area) { AreaSource() = std::move(area); }

QRect DialogArea() {
  if (AreaSource()) {
    const QRect area = AreaSource()();
    if (area.isValid()) return area;
  }
  if (const QScreen* screen = QGuiApplication::primaryScreen()) return screen->availableGeometry();
  return QRect(0, 0, 1024, 768);
}

QRect PlaceOffField(const QSize& outer, const QRect& area, const QRect& keepVisible) {
  const auto inside = [&](QRect r) {
    r.moveLeft(std::clamp(r.left(), area.left(), std::max(area.left(), area.right() - r.width() + 1)));
    r.moveTop(std::clamp(r.top(), area.top(), std::max(area.top(), area.bottom() - r.height() + 1)));
    return r;
  };
  QRect centred(QPoint(0, 0), outer);
  centred.moveCenter(area.center());
  centred = inside(centred);
  if (keepVisible.isEmpty() || !centred.intersects(keepVisible)) return centred;
  constexpr int kGap = 8;
  QRect below = centred;
  below.moveTop(keepVisible.bottom() + 1 + kGap);
  QRect above = centred;
  above.moveBottom(keepVisible.top() - 1 - kGap);
  QRect right = centred;
  right.moveLeft(keepVisible.right() + 1 + kGap);
  QRect left = centred;
  left.moveRight(keepVisible.left() - 1 - kGap);
  for (const QRect& r : {below, above, right, left}) {
    const QRect kept = inside(r);
    if (!kept.intersects(keepVisible)) return kept;
  }
  return centred;
}

void CentreInDialogArea(QWidget& window) {
  const QRect area = DialogArea();
  const QMargins m = FrameMargins(window);
  const QRect outer = PlaceOffField(window.size().grownBy(m), area, QRect());
  PlaceClient(window, outer.topLeft() + QPoint(m.left(), m.top()));
}

void FitDialog(QDialog& dialog) {
  const QRect area = DialogArea();
  const QSize room = ClientRoom(dialog, area);
  const bool tall = dialog.height() > room.height() || dialog.minimumHeight() > room.height();
  const bool wide = dialog.width() > room.width() || dialog.minimumWidth() > room.width();
  if (tall || wide) {
    WrapBody(dialog);
    if (tall) {
      dialog.setMinimumHeight(std::min(dialog.minimumHeight(), room.height()));
      dialog.setMaximumHeight(room.height());
    }
    if (wide) {
      dialog.setMinimumWidth(std::min(dialog.minimumWidth(), room.width()));
      dialog.setMaximumWidth(room.width());
    }
    dialog.resize(std::min(dialog.width(), room.width()), std::min(dialog.height(), room.height()));
  }
  FitWindowInto(dialog, area);
}

void InstallDialogFitter() {
  static QPointer<TDialogFitter> fitter;
  if (fitter || QCoreApplication::instance() == nullptr) return;
  fitter = new TDialogFitter(QCoreApplication::instance());
  QCoreApplication::instance()->installEventFilter(fitter);
}

}  // namespace qmx
