#pragma once
// The places of new info windows and new views among the windows in sight.
#include <QPoint>
#include <QRect>
#include <QSize>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

class QWidget;

namespace qmx {

struct TInfoPlaceRoom {
  QRect Area;         // the screen's available area
  int ColumnRight;    // right frame edge of the first column
  int Top;            // top frame edge of every column
  int TitleHeight;    // height of a title bar
  std::vector<QRect> Infos;  // frames of the info windows in sight
  std::vector<QRect> Kept;   // frames never to cover where the screen has room: the main bar
  std::vector<QRect> Avoid;  // frames covered only to keep the info windows in sight: the message list
  std::vector<QPoint> Corners;  // top left frame corners of the other windows (views), never shared
};

// The frame's top left corner for a new info window of the given frame size.
// Columns of the window's width stand side by side leftward from ColumnRight,
// each filled from Top down. Taken first is a place that covers nothing;
// when none is left, the place that covers least while every info window
// keeps its title bar in sight and at least half of it uncovered (the new
// window covering at most the lower half of one); then the place that keeps
// the titles in sight, covering as little as it can (a cascade, one title
// bar below another, that goes on in the next column). Never the corner of
// another window, never over a kept window where the screen has room;
// over an avoided one only where nothing else keeps the info windows so,
// and over its title bar only where nothing else is left.
QPoint InfoWindowPlace(const TInfoPlaceRoom& room, const QSize& frame);

// The least size of a window placed into a room.
using TLeastSize = std::function<QSize(const QWidget&)>;

// Places windows given as columns into the free rectangle among obstacles
// nearest to start: first as they are, in any room, then (with least given)
// smaller down to their least size. False, and nothing changed, when no
// room holds them.
bool PlaceNearFreeRoom(const std::vector<std::vector<QWidget*>>& columns, const QRect& area,
                       const std::vector<QRect>& obstacles, const QPoint& start, const TLeastSize& least = {});

// The frames of the windows a new view is placed among.
struct TViewPlaceRoom {
  QRect Area;                 // the screen's available area
  int TitleHeight = 1;        // height of a title bar
  std::vector<QRect> Kept;    // never covered: the main bar and its logging indicator
  std::vector<QRect> Infos;   // info windows and the message list: covered only where nothing else is
                              // left, their title bars only where no place is clear of them
  std::vector<QRect> Views;   // the other views, oldest first
  std::vector<QRect> Front;   // windows brought in front of the new views: never over a new view's title bar
};

// How a column of new views was placed.
enum class TViewPlaceStep {
  FreeRoom,    // clear of every window
  OverViews,   // over other views, clear of the info windows, over the oldest views' title bars only
               // where no place is clear of them
  OverInfos,   // at its least size over the info windows and the message list, below their title bars
  Squeezed,    // into the room the main bar leaves
};
const char* ViewPlaceStepText(TViewPlaceStep step);

// Places a new group of views (one view, or a source's graphs and tables)
// column by column, each right of the one before, never over the title bars
// of the group's views before it nor on another window's top left corner;
// the steps taken, one a column.
std::vector<TViewPlaceStep> PlaceNewViews(const std::vector<std::vector<QWidget*>>& columns, TViewPlaceRoom& room,
                                          QPoint start, const TLeastSize& least);

}  // namespace qmx
