#pragma once
// The place of a new info window among those already in sight.
#include <QPoint>
#include <QRect>
#include <QSize>
#include <vector>

namespace qmx {

struct TInfoPlaceRoom {
  QRect Area;         // the screen's available area
  int ColumnRight;    // right frame edge of the first column
  int Top;            // top frame edge of every column
  int TitleHeight;    // height of a title bar
  std::vector<QRect> Infos;  // frames of the info windows in sight
  std::vector<QRect> Kept;   // frames never to cover where the screen has room: the main bar
  std::vector<QRect> Avoid;  // frames covered only to keep the info windows in sight: the message list
};

// The frame's top left corner for a new info window of the given frame size.
// Columns of the window's width stand side by side leftward from ColumnRight,
// each filled from Top down. Taken first is a place that covers nothing;
// when none is left, the place that covers least while every info window
// keeps its title bar in sight and at least half of it uncovered (the new
// window covering at most the lower half of one); then the place that keeps
// the titles in sight, covering as little as it can (a cascade, one title
// bar below another, that goes on in the next column). Never the corner of
// another info window, never over a kept window where the screen has room;
// over an avoided one only where nothing else keeps the info windows so.
QPoint InfoWindowPlace(const TInfoPlaceRoom& room, const QSize& frame);

}  // namespace qmx
