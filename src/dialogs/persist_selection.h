#pragma once
// TFormPersistSelection: the modal dialog of the graph view that switches its
// channels on and off, switches their persistence (the kept min/max envelope)
// and clears envelopes. It changes nothing itself: every click is passed on at
// once through the three callbacks, which the graph view points at its own
// channel grids. Created once and reused.
//
// Channel numbers in the callbacks: 1..24 the channels, 25 and 26 the two
// linear combinations.
#include <QDialog>
#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "sessions/channel_data.h"

class QLabel;
class QPushButton;
class QTabWidget;
class QWidget;

namespace qmx {

class TZT_Channels;
class TZT_LinCombs;

// What the graph view hands the dialog before showing it.
struct TPersistSelectionSetup {
  bool HmvLayout = false;        // 12 x 2 small cells (interval differences) instead of 6 x 4
  int32_t MaxChannels = 24;      // channels of the side's store
  TZT_ChannelData Channels;      // the view's channel grid: enabled, persist, colours, names
  bool LinCombsShown = false;    // the view shows its linear-combination grid
  TZT_ChannelData LinCombs;      // that grid's record
  TColor Color = clBtnFace;      // colour strip: the session's colour
  std::string Caption;           // the view's caption
};

// (channel 1..26, on)
using TPersistChannelEvent = std::function<void(int32_t channel, bool on)>;

class TFormPersistSelection : public QDialog {
  Q_OBJECT
 public:
  enum TPage : int32_t { tsChannel = 0, tsPersist = 1, tsClear = 2 };
  static constexpr int32_t kMargin = 8;

  explicit TFormPersistSelection(QWidget* parent = nullptr);

  // The calling order of the graph view, the active page "Persist On/Off".
  void Load(const TPersistSelectionSetup& setup);

  void SetGridLayout(bool hmv);
  void SetMaxChannels(int32_t n);
  void SetChannels(const TZT_ChannelData& data);
  void SetLinCombs(const TZT_ChannelData& data);
  void AdjustHeight();
  void SetColor(TColor color);
  void SetChildCaption(const std::string& caption);
  void SetActivePage(int32_t page);

  TPersistChannelEvent OnEnableChannel;
  TPersistChannelEvent OnClearPersist;  // the flag is always false
  TPersistChannelEvent OnEnablePersist;
  // The refusal sound when the dialog may not close; QApplication::beep by default.
  std::function<void()> Beep;

  // "All" (true) or "None" on the active page.
  void BtnSelectClick(bool all);
  int32_t EnabledCount() const { return enabledCount_; }
  bool LinCombsShown() const { return linCombsShown_; }

  // Controls for tests.
  TZT_Channels* ChannelGrid(int32_t page) const { return chan_[static_cast<size_t>(page)]; }
  TZT_LinCombs* LinCombGrid(int32_t page) const { return lin_[static_cast<size_t>(page)]; }
  QTabWidget* PageControl() const { return pages_; }
  QPushButton* OkButton() const { return btnOk_; }
  QLabel* LabelChildCaption() const { return labelChildCaption_; }
  // The channel name a grid shows as hint at a point of the grid.
  std::string HintAt(const TZT_Channels& grid, QPoint pos) const;

 public slots:
  void reject() override;

 protected:
  void closeEvent(QCloseEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  static int32_t Number(int32_t entry, bool linComb);
  TZT_Channels& GridFor(int32_t page, bool linComb) const;
  void EnableChannel(TZT_Channels& grid, int32_t entry, bool on);
  void EnablePersistChannel(TZT_Channels& grid, int32_t entry, bool on);
  void ClearPersistChannel(TZT_Channels& grid, int32_t entry, bool on);
  void UpdateOk();
  void PlaceLinCombs();

  bool updating_ = false;
  int32_t enabledCount_ = 0;
  bool hmvLayout_ = false;
  bool linCombsShown_ = false;
  int32_t maxChannels_ = 24;

  QWidget* colorPanel_ = nullptr;
  QLabel* labelChildCaption_ = nullptr;
  QTabWidget* pages_ = nullptr;
  std::array<QWidget*, 3> page_{};
  std::array<TZT_Channels*, 3> chan_{};
  std::array<TZT_LinCombs*, 3> lin_{};
  QPushButton* btnAll_ = nullptr;
  QPushButton* btnNone_ = nullptr;
  QPushButton* btnOk_ = nullptr;
};

}  // namespace qmx
