#pragma once
// Signal lamps of digital inputs. TSignalShape is one lamp, TSignalPanel a
// row or column of up to 32 lamps with separators after every eight, and
// TWIOPanel a signal panel with a strip of input numbers (and, in vertical
// layout, input names). A lamp shows the current level of its input and,
// until acknowledged, the level it had when last acknowledged, so a change
// between two looks stays visible. GUI thread only.
#include <QFrame>
#include <QImage>
#include <QWidget>
#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "sessions/wio_data.h"

namespace qmx {

enum TSignalState : int32_t {
  ssInactive = 0,
  ssHigh = 1,
  ssLow = 2,
  ssHighHigh = 3,
  ssHighLow = 4,
  ssLowLow = 5,
  ssLowHigh = 6,
};

enum TShapeType : int32_t { stRectangle, stSquare, stRoundRect, stRoundSquare, stEllipse, stCircle };

inline constexpr int32_t kLampHighColour = 0x0080FF;
inline constexpr int32_t kLampLowColour = 0xA09E5F;
inline constexpr int32_t kSignalLamps = 32;

// Colours of a lamp's parts ($00BBGGRR or a system colour).
struct TLampColours {
  int32_t Front;
  int32_t Back;
  bool BackShown;
};
TLampColours LampColours(TSignalState state);

// Label of lamp i (inputs numbered from 0, two characters), with ": " and
// the name appended when withName and the name is not empty.
std::string WIOLabelText(int32_t i, const std::string& name, bool withName);

// State of one lamp from its input's masks.
TSignalState LampState(bool hidden, bool highNow, bool changed, bool ackHigh);

class TSignalShape : public QWidget {
  Q_OBJECT
 public:
  explicit TSignalShape(QWidget* parent = nullptr, int32_t tag = 0);

  int32_t Tag() const { return tag_; }
  TShapeType ShapeType() const { return shapeType_; }
  void SetShapeType(TShapeType type);
  int32_t SignalSize() const { return signalSize_; }
  // Kept within 11..50; the lamp is SignalSize x SignalSize.
  void SetSignalSize(int32_t size);
  TSignalState SignalState() const { return state_; }
  void SetSignalState(TSignalState state);
  // Edge of each part and the offset of the front part.
  int32_t PartOffset() const;
  int32_t PartEdge() const { return signalSize_ - PartOffset(); }

  // A press on the front part.
  std::function<void(int32_t tag)> OnClick;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  void PaintPart(QPainter& p, const QRect& r, int32_t colour);

  int32_t tag_;
  TShapeType shapeType_ = stRoundSquare;
  int32_t signalSize_ = 11;
  TSignalState state_ = ssInactive;
};

class TSignalPanel : public QWidget {
  Q_OBJECT
 public:
  explicit TSignalPanel(QWidget* parent = nullptr);

  int32_t Count() const { return count_; }
  void SetCount(int32_t n);  // 1..32; lamps are recreated
  bool Horizontal() const { return horizontal_; }
  // Also the layout routine: called with the current value it lays out again.
  void SetHorizontal(bool value);
  TShapeType ShapeType() const { return shapeType_; }
  void SetShapeType(TShapeType type);

  uint32_t CurrentMask() const { return currentMask_; }
  uint32_t AckMask() const { return ackMask_; }
  uint32_t ChangedMask() const { return changedMask_; }
  uint32_t HiddenMask() const { return hiddenMask_; }
  bool ShowAll() const { return showAll_; }
  int32_t LampPitch() const { return lampPitch_; }

  void SetHiddenMask(uint32_t mask);
  void SetShowAll(bool flag);
  TSignalShape* GetLamp(int32_t i) const;  // 1..32, else nullptr
  QFrame* Separator(int32_t k) const;      // 0..2
  void SetLampHint(int32_t i, const std::string& text);
  void SetStates(uint32_t word);
  void AcknowledgeChanges();
  // What a press on lamp i does (acknowledge it, or take it in or out of use).
  void LampClick(int32_t i);
  TSignalState StateOf(int32_t i) const;

  std::function<void()> OnResizeNeeded;
  // The hidden mask changed (by a click or a call).
  std::function<void(uint32_t mask)> OnHiddenChanged;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void RecomputeStates();
  // A changed lamp goes to its steady state and counts as seen; false when it showed no change.
  bool Acknowledge(TSignalShape& lamp, uint32_t bit);

  int32_t count_ = 0;
  bool horizontal_ = true;
  TShapeType shapeType_ = stRoundSquare;
  std::array<TSignalShape*, kSignalLamps> lamps_{};
  std::array<QFrame*, 3> separators_{};
  uint32_t currentMask_ = 0;
  uint32_t ackMask_ = 0;
  uint32_t changedMask_ = 0;
  uint32_t hiddenMask_ = 0xFFFFFFFFu;
  bool hiddenMaskSet_ = false;
  bool showAll_ = true;
  bool initialised_ = false;
  int32_t lampPitch_ = 13;
  int32_t gap_ = 1;
  bool resizeNeeded_ = false;
  bool layoutRunning_ = false;
};

class TWIOPanel : public QWidget {
  Q_OBJECT
 public:
  explicit TWIOPanel(QWidget* parent = nullptr, const QString& name = QStringLiteral("WIOPanel"));

  int32_t Count() const { return signalPanel_->Count(); }
  void SetCount(int32_t n) { signalPanel_->SetCount(n); }
  bool Horizontal() const { return horizontal_; }
  void SetHorizontal(bool value);
  // Keeps a reference to data; the panel writes the hidden mask back into it.
  void SetData(TWIOData* data);
  void SetShowAll(bool flag);
  void AcknowledgeChanges();
  uint32_t GetStates() const { return signalPanel_->CurrentMask(); }
  void SetStates(uint32_t word);
  void ShowLabels();
  TSignalPanel* SignalPanel() const { return signalPanel_; }
  QWidget* PaintBox() const { return paintBox_; }
  const QImage& LabelBitmap() const { return labels_; }
  int32_t WidestLabel() const { return widestLabel_; }

  // The panel changed its own size; the owner arranges its panels again.
  std::function<void()> OnRealign;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void HandleResize();
  void PlaceChildren();
  void PaintLabels();

  QWidget* paintBox_ = nullptr;
  TSignalPanel* signalPanel_ = nullptr;
  QImage labels_;
  int32_t widestLabel_ = 0;
  TWIOData* data_ = nullptr;
  bool horizontal_ = true;
  bool guard_ = false;
};

}  // namespace qmx
