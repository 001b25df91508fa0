#pragma once
// TMDIChild: the base of every view window. A view is a parentless top-level
// window on the GUI thread. It shows the data of one session (base 1) and,
// where the kind allows, of a second session (base 2); it reports activation
// and destruction through the notify callback and nothing else.
#include <QRect>
#include <QWidget>
#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "base/settings_store.h"
#include "views/view_types.h"
#include "widgets/screens.h"

namespace qmx {

// One binding of a view to a session.
struct TBaseInfo {
  bool ChangePending = false;
  std::string LastOpenString;
  bool SessionReplaced = false;
  int32_t SessionIndex = -1;  // -1: no session
  bool SessionIsCopy = false;
  TSessionItem* Session = nullptr;  // not owned
  bool LinCombsHidden = false;
};

class TMDIChild : public QWidget {
  Q_OBJECT
 public:
  // index: the view's number (its slot + 1), kept as Tag.
  TMDIChild(int32_t index, TChildNotifyCallback callback);
  ~TMDIChild() override;

  // Second construction phase: the form-creation step that subclasses extend.
  // The factory calls it right after the constructor.
  virtual void OnFormCreate();

  int32_t Tag() const { return tag_; }
  const std::string& LogPrefix() const { return logPrefix_; }

  // ---- Session bindings ------------------------------------------------------------
  // Binds base 1. sessionIndex and isCopy describe the session (sessions are
  // opaque to the view base).
  void SetMainSession(TSessionItem* session, int32_t sessionIndex, bool isCopy);
  virtual void SetSecondSession(TSessionItem* session, int32_t sessionIndex, bool isCopy);
  TSessionItem* GetMainSession() const { return bases_[0].Session; }
  TSessionItem* GetSecondSession() const { return bases_[1].Session; }
  // Session index of base 1 or 2; -1 without session or for other numbers.
  int32_t BaseSessionIndex(int32_t base) const;
  bool BaseSessionIsCopy(int32_t base) const;
  const TBaseInfo& Base(int32_t base) const { return bases_[base == 2 ? 1 : 0]; }
  void ClearBaseChanged(int32_t base);
  // openStrings: the open string of each base's session ("nil" without).
  void MarkSessionsChanged(const std::string& openString1, const std::string& openString2);
  // After the main window replaced a session object by one of the same index.
  virtual void SessionChanged(TSessionItem* session, int32_t sessionIndex, bool isCopy);

  virtual bool GetLinCombsHidden(int32_t base) const;
  virtual void SetLinCombsHidden(int32_t base, bool hidden);

  // ---- Operations the main window drives (empty in the base) --------------------------
  virtual void ChannelCount() {}
  virtual void ChannelCount2nd() {}
  virtual void DataReset() {}
  virtual void WIOCount() {}
  virtual bool ShowsHmvData(int32_t /*base*/) const { return false; }
  virtual void SetInactiveChild() {}
  virtual void UpdateDisplay() {}
  virtual void SettingsChanged(int32_t /*changes*/) {}
  virtual void UpdateSession(int32_t base);
  // Graph and Allan views take a new measuring interval.
  virtual void SetIntervalMs(int32_t /*ms*/) {}
  // Graph views: phase differences were reset; the graph is cleared.
  virtual void PhaseDiffResetted() {}
  virtual void ClearGraph() {}
  // A graph view returns the graphic mode of side 1 or 2; other views -1.
  virtual int32_t GraphicMode(int32_t /*base*/) const { return -1; }

  // ---- Caption -------------------------------------------------------------------------
  virtual void UpdateCaption();
  void SetSameCaptionNumber(int32_t n);
  int32_t SameCaptionNumber() const { return sameCaptionNumber_; }
  void SetTitle(const std::string& title);
  const std::string& Title() const { return title_; }
  // The caption without the number suffix; the main window compares these.
  const std::string& CaptionText() const { return captionText_; }

  // ---- Settings --------------------------------------------------------------------------
  virtual void ReadSettings(TAppSettings& settings, const std::string& prefix);
  virtual void SaveSettings(TAppSettings& settings, const std::string& prefix);
  // The key prefix the view's settings were last read from or saved under.
  const std::string& SettingsPrefix() const { return settingsPrefix_; }
  bool DefaultSettings() const { return defaultSettings_; }
  bool VirtualChannels() const { return virtualChannels_; }
  virtual void SetVirtualChannels(bool value);

  // ---- Bounds -----------------------------------------------------------------------------
  // Left, top, width and height of the client area.
  QRect Bounds() const { return geometry(); }
  void SetBounds(const QRect& r) { setGeometry(r); }
  // The next change away from the current place or size is undone once.
  void FreezeBounds();
  bool BoundsFrozen() const { return boundsFrozen_; }
  // A frozen window moved by the program: frozen at its new bounds.
  void MoveFrozen(const QRect& bounds);
  // A new view: its first showing widens it (within the screen) until the
  // whole title fits.
  void FitTitleOnFirstShow() { fitTitle_ = true; }
  // The smallest client size at which the view still serves (a table shows
  // a few rows): a new view is made no smaller to fit beside other windows.
  virtual QSize UsableSize() const { return minimumSize(); }
  // The order views were made in this run: a higher number is a newer view.
  uint64_t OpenedOrder() const { return openedOrder_; }

 protected:
  void changeEvent(QEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;

  // Form handlers; subclasses extend them and call the base.
  virtual void FormActivate();
  virtual void FormDeactivate();
  virtual void FormClose(bool& hideOnly);
  void FormChangeBounds();
  void Log(std::string_view text, int32_t category = 2) const;
  // A caption built by the view itself (the window title adds the number).
  void SetCaptionText(const std::string& text);

  // Set by subclasses before OnFormCreate (the base sets "TMDIChild[n]" when empty).
  std::string logPrefix_;
  // The part of the built caption after the session part.
  std::string kindText_;
  // The main session's friendly name, set by views that know their session
  // ("[A: name] ..." instead of "[A] ..." when not empty).
  std::string friendlyName_;

 private:
  void RebuildWindowTitle();

  bool fitTitle_ = false;
  uint64_t openedOrder_ = 0;
  int32_t tag_ = 0;
  TChildNotifyCallback notify_;
  std::array<TBaseInfo, 2> bases_{};
  int32_t sameCaptionNumber_ = 0;
  bool defaultSettings_ = true;
  std::string title_;
  std::string captionText_;
  std::string designCaption_;
  bool virtualChannels_ = false;
  int32_t secondSessionIndex_ = -1;
  std::string settingsPrefix_;
  QRect frozenBounds_;
  bool boundsFrozen_ = false;
};

// A maker of views of class V for the main window's view table: the view is
// freed when it closes.
template <class V>
std::function<TMDIChild*(int32_t, TChildNotifyCallback)> ViewFactoryOf() {
  return [](int32_t number, TChildNotifyCallback callback) -> TMDIChild* {
    auto* v = new V(number, std::move(callback));
    v->setAttribute(Qt::WA_DeleteOnClose);
    return v;
  };
}

}  // namespace qmx
