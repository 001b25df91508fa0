/*
 * Gives each view window its two session bindings, caption, stored settings and bounds.
 * Construction has two phases: the constructor sets number, log prefix and opening order, and
 * OnFormCreate later takes over the title set by the subclass and builds the caption. Caption
 * changes pass through captionText_ to RebuildWindowTitle, which adds the number suffix. Qt's
 * events lead to the form handlers inside Guarded: moves and resizes serve the one-time undo of a
 * frozen place, and a close drops the bindings before the window is hidden or deleted.
 */
#include "views/mdi_child.h"

#include <fmt/format.h>

#include <QCloseEvent>
#include <QEvent>
#include <QMoveEvent>
#include <QResizeEvent>
#include <QScreen>
#include <QStyle>
#include <algorithm>

#include "base/debug_conf.h"
#include "base/messages.h"
#include "base/utils.h"
#include "widgets/guarded.h"
#include "widgets/screens.h"
#include "widgets/text.h"

namespace qmx {

namespace {

std::string RectText(const QRect& r) {
  return fmt::format("{}, {}, {}, {}", r.left(), r.top(), r.width(), r.height());
}

}  // namespace

TMDIChild::TMDIChild(int32_t index, TChildNotifyCallback callback)
    : QWidget(nullptr, Qt::Window), tag_(index), notify_(std::move(callback)) {
  // The subclass constructor body runs later and may replace this prefix, so the line logged below
  // still carries the TMDIChild name.
  if (logPrefix_.empty()) logPrefix_ = fmt::format("TMDIChild[{}]", index);
  static uint64_t opened = 0;
  // Counted up before use, so the first view of a run gets 1 and a later view a higher number,
  // whatever its tag.
  openedOrder_ = ++opened;
  setAttribute(Qt::WA_DeleteOnClose, true);
  Log(".BaseCreateChild");
}

TMDIChild::~TMDIChild() {
  // An exception that left a destructor would end the program, so both handlers stop it here. The
  // subclass part is already destroyed at this point; the callback therefore gets only the tag and
  // must not use the view.
  try {
    Log(".BaseFormDestroy");
    if (notify_) notify_(kChildDestroyed, tag_);
  } catch (const std::exception& e) {
    DebugLogException(logPrefix_ + ".BaseFormDestroy", e);
  } catch (...) {
  }
  bases_ = {};
}

void TMDIChild::OnFormCreate() {
  // Keeps the title the subclass constructor set. It stays as the caption while no main session is
  // bound, because UpdateSession(1) then returns without building another.
  designCaption_ = FromQ(windowTitle());
  if (captionText_.empty()) captionText_ = designCaption_;
  UpdateSession(1);
}

void TMDIChild::Log(std::string_view text, int32_t category) const {
  DebugLog(category, logPrefix_ + std::string(text));
}

// ---- Bindings ------------------------------------------------------------------------------

void TMDIChild::SetMainSession(TSessionItem* session, int32_t sessionIndex, bool isCopy) {
  TBaseInfo& b = bases_[0];
  b.Session = session;
  // A null session forces index -1 and no copy flag, whatever was passed. The title keeps its old
  // letter until the next UpdateCaption.
  b.SessionIndex = session != nullptr ? sessionIndex : -1;
  b.SessionIsCopy = session != nullptr && isCopy;
}

void TMDIChild::SetSecondSession(TSessionItem* session, int32_t sessionIndex, bool isCopy) {
  TBaseInfo& b = bases_[1];
  // Only the log depends on a change of session. The fields are written in any case, so the same
  // object with a new index is taken over too.
  if (session != b.Session) {
    if (session != nullptr)
      Log(fmt::format(".BaseSetSecondSession {}", sessionIndex));
    else
      Log(".BaseSetSecondSession nil");
  }
  b.Session = session;
  b.SessionIndex = session != nullptr ? sessionIndex : -1;
  b.SessionIsCopy = session != nullptr && isCopy;
}

int32_t TMDIChild::BaseSessionIndex(int32_t base) const {
  if (base != 1 && base != 2) return -1;
  const TBaseInfo& b = bases_[base - 1];
  // Both pointer and index must be there: a binding whose pointer is null counts as unbound even
  // while an index is stored.
  return b.Session != nullptr ? b.SessionIndex : -1;
}

bool TMDIChild::BaseSessionIsCopy(int32_t base) const {
  if (base != 1 && base != 2) return false;
  return bases_[base - 1].SessionIsCopy;
}

void TMDIChild::ClearBaseChanged(int32_t base) {
  if (base != 1 && base != 2) return;
  TBaseInfo& b = bases_[base - 1];
  // Takes back the marks of MarkSessionsChanged and SessionChanged; the binding itself and
  // LinCombsHidden stay.
  b.ChangePending = false;
  b.SessionReplaced = false;
  b.LastOpenString.clear();
}

void TMDIChild::MarkSessionsChanged(const std::string& openString1,
                                    const std::string& openString2) {
  bases_[0].ChangePending = true;
  // Kept so that SessionChanged can log it as the old open string after the session object has
  // been exchanged.
  bases_[0].LastOpenString = bases_[0].Session != nullptr ? openString1 : "nil";
  bases_[1].ChangePending = true;
  bases_[1].LastOpenString = bases_[1].Session != nullptr ? openString2 : "nil";
}

void TMDIChild::SessionChanged(TSessionItem* session, int32_t sessionIndex, bool isCopy) {
  Log(fmt::format(".BaseSessionChanged {}", sessionIndex));
  for (int32_t i = 0; i < 2; ++i) {
    TBaseInfo& b = bases_[i];
    b.SessionReplaced = true;
    // An unbound base stays unbound: without this case a call with index -1 could match it below.
    if (b.SessionIndex == -1) {
      b.Session = nullptr;
      Log(fmt::format(".BaseSessionChanged: nil for base={}", i + 1));
    } else if (b.SessionIndex == sessionIndex && b.SessionIsCopy == isCopy) {
      b.Session = session;
      Log(fmt::format(".BaseSessionChanged for base={} OpenStrings: old={}", i + 1,
                      b.LastOpenString));
    }
  }
}

bool TMDIChild::GetLinCombsHidden(int32_t base) const {
  if (base != 1 && base != 2) return false;
  return bases_[base - 1].LinCombsHidden;
}

void TMDIChild::SetLinCombsHidden(int32_t base, bool hidden) {
  if (base != 1 && base != 2) return;
  bases_[base - 1].LinCombsHidden = hidden;
}

void TMDIChild::UpdateSession(int32_t base) {
  if (BaseSessionIndex(base) < 0) return;
  // Colour strips and channel grids join here with the views that have them.
  UpdateCaption();
}

// ---- Caption ----------------------------------------------------------------------------------

void TMDIChild::UpdateCaption() {
  // Without a main session there is no letter to show, so the design caption or one from
  // SetCaptionText stays.
  if (bases_[0].Session == nullptr) return;
  // An explicit title wins over the friendly name, and that over the bare letter. Letter A, name
  // "Lab" and kind "Graph" give "[A: Lab] Graph"; setting the title to empty returns to this form.
  if (!title_.empty())
    captionText_ = title_;
  else if (!friendlyName_.empty())
    captionText_ = std::string("[") + SessionLetter(bases_[0].SessionIndex) + ": " + friendlyName_ + "] " + kindText_;
  else
    captionText_ = std::string("[") + SessionLetter(bases_[0].SessionIndex) + "] " + kindText_;
  RebuildWindowTitle();
}

void TMDIChild::SetCaptionText(const std::string& text) {
  captionText_ = text;
  RebuildWindowTitle();
}

void TMDIChild::RebuildWindowTitle() {
  std::string caption = captionText_;
  // The suffix goes into a local copy only. Inside captionText_ it would pile up with each rebuild
  // and make equal captions differ for whoever compares them. Number 2 turns "[A] Graph" into "[A]
  // Graph   (2)", and 0 adds nothing.
  if (sameCaptionNumber_ >= 1) caption += fmt::format("   ({})", sameCaptionNumber_);
  setWindowTitle(ToQ(caption));
}

void TMDIChild::SetSameCaptionNumber(int32_t n) {
  if (n == sameCaptionNumber_) return;
  Log(fmt::format(".BaseSameCaptionNumber={}", n));
  sameCaptionNumber_ = n;
  UpdateCaption();
}

void TMDIChild::SetTitle(const std::string& title) {
  if (title == title_) return;
  title_ = title;
  UpdateCaption();
}

void TMDIChild::SetVirtualChannels(bool value) {
  if (value == virtualChannels_) return;
  Log(fmt::format(".BaseSetVirtualChannels={}", BoolText(value)));
  virtualChannels_ = value;
  UpdateCaption();
}

// ---- Settings ------------------------------------------------------------------------------------

void TMDIChild::ReadSettings(TAppSettings& settings, const std::string& prefix) {
  // True as long as nothing was saved under this prefix, since SaveSettings writes false here.
  defaultSettings_ = settings.GetBool(prefix + "DefaultSettings", true);
  settingsPrefix_ = prefix;
  // Staggers windows that have no stored place: session index 3 shifts the defaults by 60 pixels
  // right and down, and an unbound view (-1) by 0. A stored Left or Top is not shifted.
  const int32_t offset = 20 * std::max(0, BaseSessionIndex(1));
  const QRect cur = Bounds();
  const int32_t left = settings.GetIntegerInRange(prefix + "Left", cur.left() + offset);
  const int32_t top = settings.GetIntegerInRange(prefix + "Top", cur.top() + offset);
  const int32_t width = settings.GetIntegerInRange(prefix + "Width", cur.width());
  const int32_t height = settings.GetIntegerInRange(prefix + "Height", cur.height());
  Log(fmt::format(".BaseReadSettings Bounds: {}, {}, {}, {}", left, top, width, height));
  // A width or height below 1 becomes 1, so the window never gets an empty rectangle.
  SetBounds(QRect(left, top, std::max(1, width), std::max(1, height)));
  const std::string title = settings.GetString(prefix + "Title", "");
  // An empty stored title means "none" and leaves the current one alone.
  if (!title.empty()) SetTitle(title);
  SetVirtualChannels(settings.GetBool(prefix + "VirtualChannels", false));
  secondSessionIndex_ = BaseSessionIndex(2);
}

void TMDIChild::SaveSettings(TAppSettings& settings, const std::string& prefix) {
  Log(".BaseSaveSettings " + prefix);
  settings.RequireIniVersion(5);
  settingsPrefix_ = prefix;
  const QRect r = Bounds();
  settings.SetBool(prefix + "DefaultSettings", false);
  settings.SetInteger(prefix + "Left", r.left());
  settings.SetInteger(prefix + "Top", r.top());
  settings.SetInteger(prefix + "Width", r.width());
  settings.SetInteger(prefix + "Height", r.height());
  settings.SetString(prefix + "Title", title_);
  settings.SetBool(prefix + "VirtualChannels", virtualChannels_);
}

// ---- Bounds and form events ----------------------------------------------------------------------

void TMDIChild::FreezeBounds() {
  frozenBounds_ = Bounds();
  boundsFrozen_ = true;
  Log(".BaseFreezeBounds: " + RectText(frozenBounds_));
}

void TMDIChild::MoveFrozen(const QRect& bounds) {
  // The new bounds must be stored before the move: the move event can arrive during SetBounds, and
  // FormChangeBounds would otherwise compare it with the old bounds and send the window back.
  frozenBounds_ = bounds;
  boundsFrozen_ = true;
  Log(".BaseFreezeBounds: " + RectText(frozenBounds_));
  SetBounds(bounds);
}

void TMDIChild::FormChangeBounds() {
  if (!boundsFrozen_) return;
  const QRect r = Bounds();
  // Example: frozen at 100, 100 and moved by the window manager to 120, 130. The first event sets
  // the window back, the next finds the bounds equal and clears the flag, and a later move by the
  // user stays.
  if (r != frozenBounds_) {
    Log(".BaseFormChangeBounds Bounds=" + RectText(r) + " change back to freezed");
    // Back to the place and the size it was given: a window manager's late
    // answer to an earlier request carries both. The change back arrives
    // here again at the frozen bounds and ends the freeze.
    SetBounds(frozenBounds_);
  } else {
    boundsFrozen_ = false;
  }
}

// Qt replays the pending move and resize of a window when it is shown; they
// carry no change (same position, no old size) and leave a freeze alone.
void TMDIChild::moveEvent(QMoveEvent* event) {
  QWidget::moveEvent(event);
  if (event->pos() == event->oldPos()) return;
  Guarded(logPrefix_ + ".moveEvent", [&] { FormChangeBounds(); });
}

void TMDIChild::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (!event->oldSize().isValid() || event->oldSize() == event->size()) return;
  Guarded(logPrefix_ + ".resizeEvent", [&] { FormChangeBounds(); });
}

void TMDIChild::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() != QEvent::ActivationChange) return;
  Guarded(logPrefix_ + ".changeEvent", [&] {
    // Qt sends the same event type for gaining and losing activation, so the direction has to be
    // asked.
    if (isActiveWindow())
      FormActivate();
    else
      FormDeactivate();
  });
}

void TMDIChild::FormActivate() {
  Log(".BaseFormActivate Bounds=" + RectText(Bounds()));
  // A view with tag 0 is not reported as activated, though its destruction is.
  if (tag_ != 0 && notify_) notify_(kChildActivated, tag_);
}

void TMDIChild::FormDeactivate() { Log(".BaseFormDeactivate Bounds=" + RectText(Bounds())); }

void TMDIChild::FormClose(bool& hideOnly) {
  if (bases_[0].Session != nullptr)
    Log(fmt::format(".BaseFormClose, sIndex{}, aCopy={}", bases_[0].SessionIndex,
                    BoolText(bases_[0].SessionIsCopy)));
  else
    Log(".BaseFormClose");
  // The base always answers false, so a subclass that only wants to hide must set hideOnly after
  // calling this. The bindings go in both cases; a hidden view needs new ones before it can show
  // session data.
  hideOnly = false;
  // Nothing reaches a session any more while the window goes away.
  bases_ = {};
}

void TMDIChild::showEvent(QShowEvent* event) {
  if (fitTitle_) {
    // Cleared first, so the widening happens at the first showing only and a size the user chooses
    // later is kept.
    fitTitle_ = false;
    Guarded("TMDIChild.FitTitle", [&] {
      int room = TitleFitWidth(windowTitle());
      // Leaves 20 pixels of the screen's usable width free: on 1920 pixels a title needing 2500
      // gets 1900. The window is only ever widened here, not narrowed.
      if (const QScreen* sc = screen()) room = std::min(room, sc->availableGeometry().width() - 20);
      if (width() < room) resize(room, height());
    });
  }
  QWidget::showEvent(event);
}

void TMDIChild::closeEvent(QCloseEvent* event) {
  bool hideOnly = false;
  Guarded(logPrefix_ + ".closeEvent", [&] { FormClose(hideOnly); });
  if (hideOnly) {
    // The window stays; it is only hidden.
    setAttribute(Qt::WA_DeleteOnClose, false);
    hide();
    event->ignore();
    return;
  }
  // An earlier close that only hid the window cleared this attribute, so it is set again. Qt then
  // deletes the window once the event is accepted, and the destructor notifies the owner.
  setAttribute(Qt::WA_DeleteOnClose, true);
  event->accept();
}

}  // namespace qmx
