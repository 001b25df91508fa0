#pragma once
// TWIOChild: the view of the digital inputs of one counter session, up to
// four cards of 32 inputs as rows or columns of lamps. The input words come
// from the newest report in the session's counter store; the input names
// from the session. Inputs the user takes out of use are kept in the view's
// settings and handed to the session.
#include <array>
#include <cstdint>
#include <memory>

#include "sessions/wio_data.h"
#include "views/mdi_child.h"

class QPushButton;

namespace qmx {

class TQMB_DataManagement;
class TWIOPanel;

class TWIOChild : public TMDIChild {
  Q_OBJECT
 public:
  static constexpr int32_t kColorStrip = 8;
  static constexpr int32_t kBottomHeight = 34;

  // The session is bound (SetMainSession) between construction and OnFormCreate.
  TWIOChild(int32_t index, TChildNotifyCallback callback);
  ~TWIOChild() override;

  void OnFormCreate() override;
  void WIOCount() override;
  void UpdateDisplay() override;
  void UpdateSession(int32_t base) override;
  void SetInactiveChild() override;
  void ReadSettings(TAppSettings& settings, const std::string& prefix) override;
  void SaveSettings(TAppSettings& settings, const std::string& prefix) override;

  bool Horizontal() const { return horizontal_; }
  void SetHorizontal(bool value);
  int32_t CardCount() const { return cardCount_; }
  bool ShowAll() const { return showAll_; }
  TWIOPanel* Panel(int32_t k) const;           // 1..4
  const TWIOData& CardData(int32_t k) const;   // 1..4
  QWidget* BottomPanel() const { return bottomPanel_; }
  QWidget* ColorPanel() const { return colorPanel_; }
  QPushButton* ShowAllButton() const { return btnShowAll_; }

  // The buttons.
  void BtnChangeOrientationClick();
  void BtnClearAllClick();
  void SelectSignalsClick();
  // Shows or hides the legend and buttons, growing or shrinking the window.
  void ShowBottomPanel(bool show);

 protected:
  void FormActivate() override;
  void FormDeactivate() override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  TQMB_DataManagement* Store() const;
  TWIOSessionData* SessionCards() const;
  void Arrange();
  void MeasureArea();

  std::array<TWIOPanel*, kWIOCardsMax> panels_{};
  std::array<TWIOData, kWIOCardsMax> data_{};
  int32_t cardCount_ = 0;
  bool horizontal_ = true;
  bool showAll_ = false;
  int32_t areaWidth_ = 0;
  int32_t areaHeight_ = 0;
  bool layoutLock_ = false;
  QWidget* colorPanel_ = nullptr;
  QWidget* bottomPanel_ = nullptr;
  QPushButton* btnClearAll_ = nullptr;
  QPushButton* btnShowAll_ = nullptr;
  QPushButton* btnOrientation_ = nullptr;
};

}  // namespace qmx
