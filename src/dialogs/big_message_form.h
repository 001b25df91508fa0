#pragma once
// TFormBigMessage: the large popup message window. It stays on top, never
// blocks, and shows one popup entry at a time in a big bold font coloured by
// the message kind; the font grows and shrinks with the window. A new entry
// replaces the text in place: the window stays shown (and above) from one
// message to the next. While a modal dialog runs the window belongs to it
// (its Ok still works) and stands beside it, off the dialog's buttons and
// fields and off the main bar; boxes opening and closing over the dialog take
// it and give it back, and a dialog that closes lets it go back to its own place.
#include <QPointer>
#include <QRect>
#include <QWidget>
#include <memory>
#include <string>
#include <vector>

#include "base/notification.h"

class QCheckBox;
class QKeyEvent;
class QFrame;
class QPlainTextEdit;
class QPushButton;

namespace qmx {

// The popup text of an entry: letter + ": " + the first line, with the
// device code cut in front of device report texts.
std::string BigMessageText(const TNotification& entry);

class TFormBigMessage : public QWidget {
  Q_OBJECT
 public:
  explicit TFormBigMessage(QWidget* parent = nullptr);

  // GUI thread only. A new entry replaces the shown one.
  void ShowNotification(const TNotificationPtr& entry);
  TNotificationPtr Notification() const { return notification_; }

  QPlainTextEdit* Memo() const { return memo_; }
  QCheckBox* CbDisable() const { return cbDisable_; }
  QPushButton* BtnOk() const { return btnOk_; }
  int FontPixelSize() const;

 protected:
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  // Return, Enter and Escape answer "Ok", as the default button of a dialog.
  void keyPressEvent(QKeyEvent* event) override;

 private:
  // Belongs to the newest modal window shown, if any, and (place) stands off
  // it and the modal windows under it; true when there is one.
  bool StepAsideFromModal(bool place);
  // Back at its own place (home_), clear of the main bar; SettleHome puts
  // the frame there once the window manager has framed it.
  void GoHome();
  void SettleHome();
  // Puts the frame's top-left corner at topLeft, placing the client area.
  void MoveFrameTo(const QPoint& topLeft);
  // StepAsideFromModal on the next turn of the event loop, once.
  void StepAsideLater();
  // The window belongs to modal (none: to no window); watches it close.
  void TieTo(QWidget* modal);
  // other is this window or one opened over it (by parent or owner).
  bool OwnsWindow(QWidget& other) const;
  void FormResize();
  void AdjustFont();
  // Width and height of lines in the font of pixelSize.
  QSize TextSize(int pixelSize) const;

  QPlainTextEdit* memo_;
  QWidget* bottom_;
  QCheckBox* cbDisable_;
  QPushButton* btnOk_;
  TNotificationPtr notification_;
  QStringList lines_;
  bool internalCall_ = false;
  bool placed_ = false;  // moved to the screen centre once
  QPoint asideAt_;       // the frame's place beside a modal dialog
  QPoint home_;          // the frame's own place, where it stood before a modal dialog moved it
  QPoint homeAt_{-1, -1};  // where GoHome put it, until the frame settles
  bool aside_ = false;   // moved off a modal dialog, not yet back home
  QPointer<QWidget> tiedTo_;  // the modal window it belongs to
  bool stepPending_ = false;
};

}  // namespace qmx
