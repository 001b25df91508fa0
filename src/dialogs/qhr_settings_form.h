#pragma once
// TFormQHR: "QHR Settings": per channel of a counter source the nominal and
// LO frequency of a high-resolution channel, the derived factor and whether
// the channel is one. Ok checks every channel on a copy; the working
// settings change only when all pass.
#include <QDialog>
#include <string>

#include "base/qhr_settings.h"

class QFrame;
class QTableWidget;

namespace qmx {

class TNumberKeyFilter;
class TZTSessionItem;

class TFormQHR : public QDialog {
  Q_OBJECT
 public:
  explicit TFormQHR(QWidget* parent = nullptr);

  // Display number format of the cells (default: the application's).
  void SetFormat(const TFormatSettings& fs) { fs_ = fs; }
  void LoadFromSession(TZTSessionItem& session);
  // The settings, the channel colours and the row count of a session, as
  // LoadFromSession takes them.
  void LoadSettings(const TQHRSettings& settings, const std::array<int32_t, kQHRChannelCount>& colours,
                    int32_t channelCount);
  // A copy of the settings after Ok, else an empty record.
  TQHRSettings GetQHRSettings() const;

  // The Ok button's check (false after a message box).
  bool Validate();
  // A click on a channel's number cell switches it on or off.
  void ToggleChannel(int32_t channel);
  std::string CellText(int row, int column) const;
  // Takes the text typed into a frequency cell (column 1 or 2).
  void EditCell(int row, int column, const std::string& text);

  QTableWidget* Grid() const { return grid_; }
  QWidget* ColorPanel() const { return colorPanel_; }
  TNumberKeyFilter* KeyFilter() const { return filter_; }

  void accept() override;
  void done(int result) override;

 private:
  void ShowItems();
  void ShowRow(int32_t channel);
  void CellChanged(int row, int column);
  void AdjustHeight();

  QWidget* colorPanel_;
  QTableWidget* grid_;
  TNumberKeyFilter* filter_;
  TQHRSettings settings_;
  std::array<int32_t, kQHRChannelCount> colours_{};
  TFormatSettings fs_;
  bool loading_ = false;
  bool accepted_ = false;
};

}  // namespace qmx
