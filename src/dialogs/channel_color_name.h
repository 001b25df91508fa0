#pragma once
// TFormChannelColorName: "Channel Color and Name": the names and colours of
// a source's channels; a counter that delivers both QMB and HMV data gets a
// second grid for its HMV channels. The dialog edits two working copies of
// the channel records; Ok takes every name cell at once.
#include <QDialog>
#include <array>
#include <string>

#include "sessions/channel_data.h"

class QCheckBox;
class QFrame;
class QLabel;
class QTableWidget;

namespace qmx {

class TSessionItem;
class TZT_Channels;

class TFormChannelColorName : public QDialog {
  Q_OBJECT
 public:
  explicit TFormChannelColorName(QWidget* parent = nullptr);

  void LoadFromSession(TSessionItem& session);
  // What LoadFromSession takes from a session: the first grid's record and
  // count, and the HMV record and count of the second grid (count 0: none).
  void LoadChannels(char letter, int32_t colour, const TZT_ChannelData& first, int32_t firstCount,
                    bool firstGridHmv, const TZT_ChannelData& second, int32_t secondCount);

  TZT_ChannelData GetChannelData() const { return data_[0]; }
  TZT_ChannelData GetSecondChannelData() const { return data_[1]; }
  bool FirstGridHmv() const { return firstGridHmv_; }
  bool NamesChanged() const { return namesChanged_; }
  int32_t ChannelCount(int grid) const { return count_[size_t(grid - 1)]; }

  // Grid 1 or 2, row = channel 1..count.
  void SelectCell(int grid, int32_t row);
  // The palette's colour of a channel cell (1..24) goes to the selected row.
  void SelectColor(int32_t paletteChannel);
  void LikeQMBClick();
  // The Ok button: takes every name cell; false after refusing a name
  // (nothing taken).
  bool TakeNames();

  QTableWidget* Grid(int grid) const { return grid == 2 ? gridSecond_ : grid_; }
  QLabel* LabelColor() const { return labelColor_; }
  QCheckBox* LikeQMB() const { return cbLikeQMB_; }
  TZT_Channels* ColorBox() const { return colorBox_; }

  void accept() override;

 private:
  void UpdateColorLabel();
  void ShowGrid(int grid);
  void PaintRows(int grid);
  void AdjustHeight();

  QWidget* colorPanel_;
  QFrame* secondPanel_;
  QTableWidget* grid_;
  QTableWidget* gridSecond_;
  QLabel* labelColor_;
  TZT_Channels* colorBox_;
  QCheckBox* cbLikeQMB_;
  std::array<TZT_ChannelData, 2> data_{};
  std::array<int32_t, 2> count_{};
  std::array<int32_t, 2> selectedRow_{1, 1};
  int activeGrid_ = 1;
  bool firstGridHmv_ = false;
  bool namesChanged_ = false;
};

}  // namespace qmx
