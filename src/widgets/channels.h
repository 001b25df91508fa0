#pragma once
// TZT_Channels: a small grid of square coloured cells, one per visible channel
// of an embedded channel record; a click switches a channel on or off, marks
// it persistent or selects it, by MouseClickAction. TZT_LinCombs: the same
// grid for the two linear combinations, drawn as round cells "L1" and "L2".
// GUI thread only. Every flag change is reported through the On... callbacks.
#include <QWidget>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "sessions/channel_data.h"

class QPainter;

namespace qmx {

class TAppSettings;

enum TZT_ChannelOrientation : int32_t { coFixed = 0, coHorizontal = 1, coVertical = 2 };

enum TZT_ChannelMouseClickAction : int32_t {
  mcaToggleEnabled = 0,
  mcaTogglePersist = 1,
  mcaNone = 2,
  mcaSelectedToggleEnabled = 3,
  mcaToggleEnabledPersist = 4,
};

class TZT_Channels;
// (sender, channel, enabled)
using TZT_OnChannelEnabled = std::function<void(TZT_Channels&, int32_t, bool)>;

class TZT_Channels : public QWidget {
  Q_OBJECT

 public:
  static constexpr int32_t kMinCellSize = 15;
  // Width of the frame around the cells on each side.
  static constexpr int32_t kFrame = 1;

  explicit TZT_Channels(QWidget* parent = nullptr);
  ~TZT_Channels() override;

  // Properties.
  int32_t CellSize() const { return cellSize_; }
  void SetCellSize(int32_t v);
  int32_t ChannelFontSize() const { return fontSize_; }
  void SetChannelFontSize(int32_t size);
  bool ForceOneEnabled() const { return forceOneEnabled_; }
  void SetForceOneEnabled(bool v) { forceOneEnabled_ = v; }
  bool Horizontal() const { return horizontal_; }
  void SetHorizontal(bool v);
  TZT_ChannelMouseClickAction MouseClickAction() const { return clickAction_; }
  void SetMouseClickAction(TZT_ChannelMouseClickAction a);
  int32_t MaxChannels() const { return GetMaxChannels(); }
  virtual int32_t GetMaxChannels() const { return data_.Count; }
  virtual void SetMaxChannels(int32_t n);
  TZT_ChannelOrientation Orientation() const { return orientation_; }
  virtual void SetOrientation(TZT_ChannelOrientation o);
  int32_t SelectedChannel() const { return data_.Selected; }
  void SetSelectedChannel(int32_t n);
  TColor SelectedColor1() const { return selectedColor1_; }
  void SetSelectedColor1(TColor c);
  TColor SelectedColor2() const { return selectedColor2_; }
  void SetSelectedColor2(TColor c);
  uint32_t VisibleMask() const { return visibleMask_; }
  void SetVisibleMask(uint32_t mask);

  TZT_OnChannelEnabled OnChannelEnabled;
  TZT_OnChannelEnabled OnChannelSelected;
  TZT_OnChannelEnabled OnPersistEnabled;
  std::function<void(TZT_Channels&)> OnDimChanged;
  // The refusal sound of ForceOneEnabled; QApplication::beep by default.
  std::function<void()> Beep;

  // Grid shape.
  int32_t ColCount() const { return static_cast<int32_t>(colWidths_.size()); }
  int32_t RowCount() const { return static_cast<int32_t>(rowHeights_.size()); }
  void SetColCount(int32_t n);
  void SetRowCount(int32_t n);
  int32_t ColWidth(int32_t col) const;
  int32_t RowHeight(int32_t row) const;
  int32_t ClientWidth() const { return width() - 2 * kFrame; }
  int32_t ClientHeight() const { return height() - 2 * kFrame; }
  // Number of visible channels among 1..MaxChannels.
  int32_t VisibleCount() const { return visibleCount_; }
  // Cell rectangle in widget coordinates; cellAt gives false outside cells.
  QRect CellRect(int32_t col, int32_t row) const;
  bool CellAt(QPoint pos, int32_t& col, int32_t& row) const;

  // Channel access.
  const TZT_ChannelData& ChannelData() const { return data_; }
  void SetChannelData(const TZT_ChannelData& d);
  void SetChannelDataAndStates(const TZT_ChannelData& d, const TZT_ChannelData& flags);
  bool GetChannelEnabled(int32_t n) const;
  void SetChannelEnabled(int32_t n, bool value);
  bool GetChannelPersist(int32_t n) const;
  void SetChannelPersist(int32_t n, bool value);
  TColor GetChannelColor(int32_t n) const;
  TColor GetChannelDarkColor(int32_t n) const;
  TColor GetChannelLightColor(int32_t n) const;
  void SetChannelColor(int32_t n, TColor color);
  TColor GetCellColor(int32_t col, int32_t row) const;
  bool IsChannelVisible(int32_t n) const;
  // Channel shown by a cell (greater than VisibleCount for an empty cell).
  virtual int32_t CellToChannel(int32_t col, int32_t row) const;
  // Position of a cell in channel order, from 1; beyond VisibleCount the
  // cell is empty.
  int32_t CellOrdinal(int32_t col, int32_t row) const;
  // Paints channel n like a cell into rect with the painter's own font (the
  // legend of graph snapshots): the number as text, no persistent mark.
  void PaintChannelCell(int32_t n, const QRect& rect, QPainter& painter) const;

  void ReadSettings(TAppSettings& settings, std::string_view prefix);
  void SaveSettings(TAppSettings& settings, std::string_view prefix) const;
  void SetNoBoxResize(bool value) { noBoxResize_ = value; }

  // Layout steps (public so that owners and tests can run them).
  virtual void AdjustFontSize();
  void GridCalculateColsRows();
  int32_t GridCalculateCellSize(int32_t cols, int32_t rows) const;
  virtual void BoxResize();

 protected:
  virtual void DrawCell(QPainter& p, int32_t col, int32_t row, const QRect& rect);
  void DrawPersistMark(QPainter& p, const QRect& rect) const;
  void RecountVisible();
  void SetAllColWidths(int32_t v);
  void SetAllRowHeights(int32_t v);
  void SetClientSize(int32_t w, int32_t h);
  void ApplyFont();

  void paintEvent(QPaintEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;

  TZT_ChannelData data_;
  std::vector<int32_t> colWidths_;
  std::vector<int32_t> rowHeights_;
  int32_t cellSize_ = kMinCellSize;
  int32_t fontSize_ = 7;
  bool forceOneEnabled_ = false;
  bool horizontal_ = true;
  TZT_ChannelMouseClickAction clickAction_ = mcaToggleEnabled;
  TZT_ChannelOrientation orientation_ = coFixed;
  TColor selectedColor1_ = 0x0000FF;
  TColor selectedColor2_ = 0x00FFFF;
  uint32_t visibleMask_ = 0xFFFFFFFF;
  int32_t visibleCount_ = 0;
  bool allSelected_ = false;
  int32_t pressCol_ = -1;
  int32_t pressRow_ = -1;
  int32_t resizeDepth_ = 0;
  bool noBoxResize_ = false;
};

class TZT_LinCombs : public TZT_Channels {
  Q_OBJECT

 public:
  explicit TZT_LinCombs(QWidget* parent = nullptr);

  void SetMaxChannels(int32_t n) override;
  void SetOrientation(TZT_ChannelOrientation o) override;
  void AdjustFontSize() override;
  void BoxResize() override;
  int32_t CellToChannel(int32_t col, int32_t row) const override;

 protected:
  void DrawCell(QPainter& p, int32_t col, int32_t row, const QRect& rect) override;

 private:
  void CollapseHiddenCells();
  bool hiddenByMask_ = false;
};

}  // namespace qmx
