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
  std::vector<QPoint> Corners;  // top left frame corners of the other windows (views), kept a title bar apart
};

// The frame's top left corner for a new info window of the given frame size.
// Columns of the window's width stand side by side leftward from ColumnRight,
// each filled from Top down. Taken first is a place that covers nothing;
// when none is left, the place that covers least while every info window
// keeps its title bar in sight and at least half of it uncovered (the new
// window covering at most the lower half of one); then the place that keeps
// the titles in sight, covering as little as it can (a cascade, one title
// bar below another, that goes on in the next column). Never within a title
// bar's height of another window's corner on both axes, never over a kept window where the screen has room;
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
  std::vector<QRect> Views;   // the other views, oldest first (in the order they were opened)
  std::vector<QRect> Front;   // windows brought in front of the new views: never over a new view's title bar
  std::vector<QRect> Spared;  // never covered: the title bars of a group's views placed before
  bool InfoTitlesHard = false;  // never over the title bar of an info window or of the message list
  bool OldCornersFree = false;  // the corners of views older than the recent ones may be near
};

// How a column of new views was placed.
enum class TViewPlaceStep {
  FreeRoom,   // clear of every window
  OverViews,  // over other views, clear of the info windows and the message list
  OverInfos,  // at its least size over the info windows or the message list
  Squeezed,   // into the room the main bar leaves
};
const char* ViewPlaceStepText(TViewPlaceStep step);

// The top of a window of the given frame size whose left edge stands at
// left: the lowest place inside area, clear of the kept windows, that covers
// no title bar of the given windows where one does, and of those the one
// that covers fewest of them.
int TopBesideTitles(const QRect& area, int left, const QSize& frame, const std::vector<QRect>& kept,
                    const std::vector<QRect>& windows, int titleHeight);

// Two top left frame corners nearer than a title bar's height on both axes:
// the title of the lower window would hide below the other.
bool CornersTooNear(const QPoint& a, const QPoint& b, int titleHeight);

// Places new views, the last of room.Views being the newest view. A single
// view goes by the cascade: a title bar's height right of and below the
// newest view. Where that leaves the screen or covers more than another
// place, the cascade starts again at the highest, then leftmost place that
// covers least, in this order: any title bar of the info windows and of the
// message list; the title bars of the five views opened just before it (those
// of older views first); the number of info and message-list title bars; the
// title bars of older views; the info windows and the message list; then it
// keeps to the cascade. Never over a kept window, never with its title bar below a
// window in front, never with its top left corner within a title bar's
// height of another window's on both axes. A view that would lie over the
// info windows, or that covers less at its least size, is made as small as it
// serves. A source's views (several columns) stand together, graphs beside
// tables, where free room holds them, else go one after another in the
// cascade. The views' frames join room.Views, newest last; the steps taken,
// one a column.
std::vector<TViewPlaceStep> PlaceNewViews(const std::vector<std::vector<QWidget*>>& columns, TViewPlaceRoom& room,
                                          QPoint start, const TLeastSize& least);

}  // namespace qmx
