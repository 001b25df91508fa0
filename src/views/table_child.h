#pragma once
// TTableChild: what the owner-drawn table views share (value, raw, sensor,
// HMV and Allan tables): the colour strip, the grid, the view's own channel
// record (enabled flags, ids, names and colours of the rows), the column
// flags, the corner-cell action and the bounded font fitting.
// The sessions are reached through the view session seam.
#include <QPointer>
#include <array>
#include <span>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sessions/channel_data.h"
#include "views/mdi_child.h"
#include "views/session_seam.h"

class QPainter;

namespace qmx {

class TTextGrid;
class TZT_Channels;
class TZT_LinCombs;
class TQMB_DataManagement;
class THMV_DataManagement;

// Column flags of a table view (6 value kinds, 4 HMV kinds, 19 taus, or one).
using TTextColumnEnabled = std::vector<bool>;


class TTableChild : public TMDIChild {
  Q_OBJECT
 public:
  // One smallest font for data and headers of every table.
  static constexpr int32_t kMinFontSize = 8;
  static constexpr int32_t kMinHeaderFontSize = kMinFontSize;
  static constexpr int32_t kMaxFontSize = 72;

  TTableChild(int32_t index, TChildNotifyCallback callback);
  ~TTableChild() override;

  TTextGrid& Grid() const { return *grid_; }
  QWidget& ColorPanel() const { return *colorPanel_; }
  // The channel selector below the table (hidden unless the view shows it):
  // a click switches a channel or linear combination of the view on or off.
  TZT_Channels& ChannelGrid() const { return *ztChannels_; }
  TZT_LinCombs& LinCombGrid() const { return *linCombGrid_; }
  QWidget& BottomPanel() const { return *bottomPanel_; }

  // The main window's "ViewText" handler, run with this view by a click on "+".
  std::function<void(TTableChild*)> ViewTextAction;
  // A click on a fixed cell: the corner runs CornerClick, a column title
  // HeaderClick, a row label switches the channel of that row off.
  void FixedCellClick(int32_t col, int32_t row);

  // "[A: name] " + the kind text when the main session has a friendly name.
  void UpdateCaption() override;
  // Base 1: the kind takes its session (or closes), then the session's looks,
  // "no connection", the caption and the rows follow; base 2 only clears its marks.
  void UpdateSession(int32_t base) override;

  virtual TTextColumnEnabled GetColumns() const = 0;
  virtual void SetColumns(const TTextColumnEnabled& columns) = 0;
  // Channel 1..24; 25 and 26 the linear combinations where the view has them.
  virtual void SetChannelEnabled(int32_t channel, bool value);
  const TZT_ChannelData& ChannelRecord() const { return channels_; }
  const TZT_ChannelData& LinCombRecord() const { return linCombs_; }
  int32_t ChannelCountShown() const { return channelCount_; }
  // Grid row of channel 1..24, 25/26 for the linear combinations; 0: no row.
  int32_t RowOfChannel(int32_t channel) const;

  // Fits the font when the size or the widest value changed: the largest size
  // (up to FontCap) at which every value fits its column and every row the
  // window's height, the titles too where they can; else the smallest font.
  void DoSizeChanged();
  // The width the grid needs to show every column at the smallest font.
  int32_t WidthAtSmallestFont() const;
  // Its width (which fits its title and columns), and the height that shows
  // the titles and four rows at the smallest font.
  QSize UsableSize() const override;

  // Debug lines and refresh failures of the views go here as well (tests read them).
  static std::function<void(const std::string&)> FailureHook;

 protected:
  // Every cell of the grid: the header row, the label column and the values,
  // each drawn by the kind's own part; a failure is logged, never raised.
  void DrawCell(QPainter& p, int col, int row, const QRect& r);
  virtual void DrawHeader(QPainter& p, int col, const QRect& r);
  virtual void DrawLabel(QPainter& p, int row, const QRect& r);
  // White, the text right-aligned.
  virtual void DrawValue(QPainter& p, int col, int row, const QRect& r);
  virtual int32_t ValueBackground(int32_t /*row*/) const;
  // Label cell: white fill, a coloured box reduced by margin and moved by shift,
  // its text at round(factor x size) in the contrasting colour.
  void DrawLabelCell(QPainter& p, const QRect& r, int32_t color, const std::string& text, double marginFactor,
                     int32_t shift, double fontFactor, bool ellipse = false);
  void DrawHeaderCell(QPainter& p, const QRect& r, const std::string& text, int32_t fontSize);
  // Right-aligned with a 3-pixel margin, vertically centred.
  void DrawDataText(QPainter& p, const QRect& r, const std::string& text, bool rightAligned);
  // Takes ids, names and colours of the session's record into the view's record
  // (enabled flags stay the view's).
  void TakeChannelLooks(const TZT_ChannelData& from);
  // The selector grids take the view's records (channel count n, 24 when 0);
  // nothing happens while they already agree.
  void SyncChannelGrids(int32_t n);
  void Failure(const std::string& where, const std::exception* e);
  // Logs why (error line) and closes the view: its session is of a kind it cannot show.
  void CloseForSession(int32_t category, const std::string& why);
  // The hint over a label cell: the name of the channel or combination of that row.
  virtual std::string RowName(int32_t row) const;
  // The corner cell: the "ViewText" handler by default.
  virtual void CornerClick();
  virtual void HeaderClick(int32_t /*col*/) {}
  // Switches the channel (1..26) of a row off.
  virtual void LabelClick(int32_t channel) { SetChannelEnabled(channel, false); }
  // Switches off the kind k whose grid column index[k] is col among the kinds
  // enabled[k]; the last kind shown stays and only beeps. True: switched off.
  static bool SwitchColumnOff(std::span<bool> enabled, std::span<const int32_t> index, int32_t col);
  // The shown columns as the settings store them: '1' or '0' a column, each followed by separator.
  static std::string ColumnFlags(std::span<const bool> shown, std::string_view separator = {});
  // The kind's part of UpdateSession: binds its stores; the session whose
  // looks the view shows, nullptr when it shows none (it may have closed).
  virtual TSessionItem* TakeSession(TSessionItem* session, bool replaced) = 0;
  // Ids, names and colours of the shown session's channels.
  virtual void TakeSessionLooks(const TSessionItem& shown);
  // Channels of the session's store the rows are built for (0: the refresh builds them).
  virtual int32_t SessionChannelCount() const { return 0; }
  virtual void SetChannelCount(int32_t n) { BuildRows(n); }
  virtual std::string NoConnectionText() const { return "no connection"; }
  // Rows for the enabled channels among 1..n, then the linear combinations
  // asked for; nothing happens while the rows already stand. True: rebuilt.
  bool BuildRows(int32_t n, bool comb1 = false, bool comb2 = false);
  // Text of a channel's label cell (its id by default).
  virtual std::string RowLabel(int32_t channel) const;
  virtual void RowBuilt(int32_t /*channel*/, int32_t /*row*/) {}
  // Channel (1..24) shown in a row; 0: none.
  int32_t ChannelOfRow(int32_t row) const;
  // Row colours from the view's records: every entry, or only the rows built.
  void InitRowColors();
  void RefreshRowColors();
  void ShowRowHint(int32_t col, int32_t row);
  void Debug(const std::string& text) const;
  // The colour strip shows base 1's colour.
  void UpdateColorPanel(int32_t color);
  void resizeEvent(QResizeEvent* event) override;
  virtual void FormResize() {}
  // After a resize: the columns of a shown table are fitted at once, not at
  // the next display tick, so that it never shows a column cut meanwhile.
  void RefitAfterResize() {
    sizeChanged_ = true;
    if (isVisible()) DoSizeChanged();
  }

  // A column the fitting sizes: its widest value (a template such as "000.00";
  // the texts in its cells count as well) and its title in row 0.
  struct TFitColumn {
    int32_t Col = 0;
    std::string Widest;
    std::string Title;
  };
  virtual std::vector<TFitColumn> FitColumns() const = 0;
  // The fit columns of the enabled kinds k: grid column index[k], widest
  // value width[k] characters (zeros), title the column's header cell.
  std::vector<TFitColumn> KindFitColumns(std::span<const bool> enabled, std::span<const int32_t> index,
                                         std::span<const int32_t> width) const;
  // The header row is drawn at the data font (else at 70 % of it).
  virtual bool HeaderAtDataSize() const { return false; }
  virtual int32_t FontCap() const { return kMaxFontSize; }

  TTextGrid* grid_ = nullptr;
  bool sizeChanged_ = true;
  bool rowsInitialised_ = false;
  int32_t firstLinCombRow_ = 0;
  std::array<int32_t, 27> rowColor_{};      // [row]
  std::array<int32_t, 27> rowOfChannel_{};  // [channel 1..26]
  int32_t headerFontSize_ = kMinFontSize;
  QWidget* colorPanel_ = nullptr;
  QWidget* bottomPanel_ = nullptr;
  TZT_Channels* ztChannels_ = nullptr;
  TZT_LinCombs* linCombGrid_ = nullptr;
  TZT_ChannelData channels_;
  TZT_ChannelData linCombs_;
  int32_t channelCount_ = 0;
};

// round(x), halves to the even neighbour.
int32_t RoundEven(double x);
// Blanks as wide as n zeros in the grid font (the nearest count); 0 for n <= 0.
int32_t PaddingBlanks(const TTextGrid& grid, int32_t zeros);
// Text and its decimal places: the characters after the last '.' or ','.
int32_t DecimalPlaces(const std::string& text);

}  // namespace qmx
