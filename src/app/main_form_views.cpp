// Main window: the view table, making, placing and numbering the view windows.
#include "app/main_form.h"

#include <fmt/format.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QMenu>
#include <algorithm>
#include <chrono>
#include <set>

#include "app/splash_form.h"
#include "base/debug_conf.h"
#include "base/logger.h"
#include "base/utils.h"
#include "sessions/session_item.h"
#include "views/graphic_child.h"
#include "views/hmv_child.h"
#include "views/info_child.h"
#include "views/message_child.h"
#include "views/text_child.h"
#include "widgets/guarded.h"
#include "widgets/screens.h"
#include "widgets/text.h"
#include "widgets/window_fit.h"
#include "widgets/window_place.h"

namespace qmx {

namespace {

void LogMain(std::string_view text) { DebugLog(dcMain, text); }

// Shows a window restored from the task bar, in front and focused.
void BringToFront(QWidget& window) {
  // A minimised window keeps that state through show(), so it has to be restored with
  // showNormal(); a merely hidden one comes back as it was.
  if (window.isMinimized())
    window.showNormal();
  else
    window.show();
  // Raising and activating come last because a window must be visible before it can take the
  // focus.
  window.raise();
  window.activateWindow();
}

}  // namespace

// ---- Views ------------------------------------------------------------------------------------------------

std::vector<TMDIChild*> TMainForm::Views(bool withMessageView) const {
  std::vector<TMDIChild*> out;
  for (size_t i = 0; i < childArray_.size(); ++i) {
    // Slot 0 belongs to the message view, whether or not that view exists, so skipping the index
    // is enough to leave it out.
    if (i == 0 && !withMessageView) continue;
    // A free slot has a null Form. The result therefore has no null entries and keeps the slot
    // order, which NumberSameCaptions relies on for stable numbers.
    if (TMDIChild* v = childArray_[i].Form.data()) out.push_back(v);
  }
  return out;
}

// Deletes the views that have the session as either of their two base sessions. It starts at slot
// 1, so the message view stays open.
void TMainForm::CloseSessionViews(int32_t sessionIndex) {
  for (size_t i = 1; i < childArray_.size(); ++i) {
    TMDIChild* v = childArray_[i].Form.data();
    if (v == nullptr) continue;
    if (v->BaseSessionIndex(1) == sessionIndex || v->BaseSessionIndex(2) == sessionIndex) {
      LogMain(fmt::format("TMainForm.RemoveSession: Close MDIChild {} index={}", FromQ(v->windowTitle()), i));
      // The slot is emptied before the delete, so that nothing running during the destructor can
      // find the dying view through the table. The menu entry is left alone here; ChildDestroyed
      // removes it.
      childArray_[i].Form = nullptr;
      delete v;
    }
  }
}

// Gives each view that uses the session its new session objects. Both the primary and the copy are
// handed over before either UpdateSession call, so no update runs with one new and one old object.
// The menu text follows last, because the title may depend on the session.
void TMainForm::RebindSessionViews(int32_t sessionIndex, TSessionItem* primary, TSessionItem* copy) {
  for (TMDIChild* v : Views(false)) {
    if (v->BaseSessionIndex(1) != sessionIndex && v->BaseSessionIndex(2) != sessionIndex) continue;
    v->SessionChanged(primary, sessionIndex, false);
    v->SessionChanged(copy, sessionIndex, true);
    v->UpdateSession(1);
    v->UpdateSession(2);
    MenuUpdateWindow(v);
  }
}

// Registering a kind again replaces its factory. Every kind but ckMessage needs one before
// CreateChildView can make it; the message view is built there directly.
void TMainForm::RegisterViewFactory(int32_t kind, TViewFactory factory) {
  factories_[kind] = std::move(factory);
}

// Returns null while the table has not been allocated yet or slot 0 is free, so callers have to
// check the result.
TMessageChild* TMainForm::MessageView() const {
  if (childArray_.empty()) return nullptr;
  return qobject_cast<TMessageChild*>(childArray_[0].Form.data());
}

// Finds a slot, builds the view, enters it in the table and adds its menu entry. The view is
// returned hidden. The result is null for a kind outside 1 to 9, a kind without a factory, a full
// table or a factory that returns null; a second request for the message view gets the existing
// one.
TMDIChild* TMainForm::CreateChildView(int32_t kind, TSessionItem* session, int32_t sessionIndex,
                                      bool isCopy, bool restored) {
  if (kind < 1 || kind > 9) return nullptr;
  if (kind != ckMessage && factories_.find(kind) == factories_.end()) {
    LogMain(fmt::format("TMainForm.CreateChildView kind {} not available", kind));
    return nullptr;
  }
  // The table is allocated at the first view, with slot 0 kept for the message view even if
  // another kind comes first.
  if (childArray_.empty()) childArray_.assign(20, TChildItem{});
  // The message view is unique.
  if (kind == ckMessage && !childArray_[0].Form.isNull()) return childArray_[0].Form.data();
  size_t slot = 0;
  if (kind != ckMessage) {
    // The table size stands for "no free slot" until the search finds one. The lowest free slot
    // wins, so the number of a closed view is used again.
    slot = childArray_.size();
    for (size_t i = 1; i < childArray_.size(); ++i)
      if (childArray_[i].Form.isNull()) {
        slot = i;
        break;
      }
  }
  // The settings are read for so many views; no more are made.
  if (slot >= static_cast<size_t>(kMaxStoredViews)) {
    LogMain(fmt::format("TMainForm.CreateChildView more than {} views refused", kMaxStoredViews));
    return nullptr;
  }
  // Here slot equals the old size, so doubling makes it valid: with 20 full slots, slot 20 is the
  // first of the new half of 40. Resizing moves the items, which is why the reference to the item
  // is taken only further down.
  if (slot >= childArray_.size()) {
    LogMain(fmt::format("TMainForm.CreateChildView FChildArray verdoppeln, alt={}", childArray_.size()));
    childArray_.resize(childArray_.size() * 2);
  }
  // A slot above the highest one used so far keeps its stored settings, so that a restored view
  // can read them. A slot at or below it is being reused: with a maximum of 5, slot 3 loses its
  // "View_4_" keys, and the new view does not inherit the old one's settings.
  if (static_cast<int32_t>(slot) > maxChildIndex_)
    maxChildIndex_ = static_cast<int32_t>(slot);
  else {
    settings_.DeleteKeysWithPrefix(fmt::format("View_{}_", slot + 1));
    settings_.ForgetKept(fmt::format("View_{}_", slot + 1));  // the closed view's
  }

  // Views are known outside the table by number, which is slot + 1; ChildDestroyed, SetActiveChild
  // and MenuUpdateWindow subtract the 1 again.
  const int32_t number = static_cast<int32_t>(slot) + 1;
  // The callback holds a guarded pointer, so a view that outlives the main window notifies nobody
  // instead of calling into a deleted form.
  auto callback = [form = QPointer<TMainForm>(this)](int32_t event, int32_t n) {
    if (form) form->ChildNotify(event, n);
  };
  TMDIChild* view = nullptr;
  if (kind == ckMessage) {
    auto* m = new TMessageChild(number, callback);
    m->OnFormCreate();
    m->setObjectName(ToQ(ChildKindPrefix(kind) + std::to_string(number)));
    m->BindActions(Action("MessageClear"), Action("MessageSave"));
    m->ReadSettings(settings_, "ViewMessage_");
    // Messages may have been posted before this view existed, so it starts from a copy of the
    // whole list.
    m->UpdateMessages(messages_.Snapshot());
    view = m;
  } else {
    view = factories_[kind](number, callback);
    if (view == nullptr) return nullptr;
    // The session is set before OnFormCreate, so the view's set-up already has it.
    view->SetMainSession(session, sessionIndex, isCopy);
    view->OnFormCreate();
    view->setObjectName(ToQ(ChildKindPrefix(kind) + std::to_string(number)));
    // A new view starts in the cascade and shows its whole title; a restored
    // one reads its place and size.
    if (!restored) {
      view->FitTitleOnFirstShow();
      PlaceClient(*view, NextViewPosition(view->size()));
    }
  }
  TChildItem& item = childArray_[slot];
  item.Kind = kind;
  item.Form = view;
  item.Restored = restored;
  // Numbering runs once the view is in the table but before its menu entry exists, so the entry
  // below starts with the title as numbering left it.
  NumberSameCaptions();
  auto* entry = new QAction(view->windowTitle(), this);
  entry->setObjectName(ToQ(fmt::format("ShowView_{}", slot)));
  // The entry remembers the slot, not the view, and looks the view up at each click; an empty slot
  // makes the click do nothing.
  connect(entry, &QAction::triggered, this, [this, slot] {
    Guarded("TMainForm.MenuClick ShowView", [&] {
      if (slot < childArray_.size() && childArray_[slot].Form) {
        TMDIChild* v = childArray_[slot].Form.data();
        v->show();
        v->raise();
        v->activateWindow();
      }
    });
  });
  windowMenu_->addAction(entry);
  item.MenuItem = entry;
  // The caller shows the view once it has read its settings.
  return view;
}

// Target of the callback given to each view in CreateChildView. Other events are ignored.
void TMainForm::ChildNotify(int32_t event, int32_t number) {
  if (event == kChildDestroyed)
    ChildDestroyed(number);
  else if (event == kChildActivated)
    SetActiveChild(number);
}

void TMainForm::ChildDestroyed(int32_t number) {
  LogMain(fmt::format("TMainForm.ChildDestroyed: {}", number));
  // While the main window itself is being torn down, its menu and table are no longer kept up to
  // date.
  if (destroying_) return;
  const size_t slot = static_cast<size_t>(number - 1);
  // A number below 1 would wrap to a huge slot in the conversion above, so both bounds are tested
  // before the slot is used.
  if (number < 1 || slot >= childArray_.size()) return;
  TChildItem& item = childArray_[slot];
  item.Form = nullptr;
  MarkSettingsChanged();
  failingViews_.erase(number);
  if (item.MenuItem) {
    windowMenu_->removeAction(item.MenuItem);
    // The action is deleted later, from the event loop, because it may still be in the middle of
    // handling its own signal.
    item.MenuItem->deleteLater();
    item.MenuItem = nullptr;
  }
  // 0 means that no view is active; SetActiveChild then has no old view to tell.
  if (number == activeChild_) activeChild_ = 0;
  // The remaining views are numbered again: when one of two views with the same caption closes,
  // the other goes back to 0.
  NumberSameCaptions();
}

void TMainForm::SetActiveChild(int32_t number) {
  LogMain(fmt::format("TMainForm.SetActiveChild: {}, old={}", number, activeChild_));
  // The old view is told first, and only if another one takes over. Its slot may have been emptied
  // meanwhile, so the pointer is tested too.
  if (activeChild_ > 0 && activeChild_ != number &&
      static_cast<size_t>(activeChild_ - 1) < childArray_.size()) {
    if (TMDIChild* old = childArray_[static_cast<size_t>(activeChild_ - 1)].Form.data())
      old->SetInactiveChild();
  }
  activeChild_ = number;
  const size_t slot = static_cast<size_t>(number - 1);
  // The number is already stored at this point; the actions are refreshed only if it belongs to a
  // living view.
  if (number < 1 || slot >= childArray_.size() || childArray_[slot].Form.isNull()) return;
  UpdateViewActions();
}

// Gives views with equal captions the numbers 1, 2, 3 in slot order and leaves unique captions at
// 0. Captions A, B, A, A get 1, 0, 2, 3.
void TMainForm::NumberSameCaptions() {
  std::vector<TMDIChild*> views = Views(true);
  // All numbers are cleared first, so that the comparison below does not depend on an earlier
  // numbering.
  for (TMDIChild* v : views) v->SetSameCaptionNumber(0);
  std::vector<int32_t> numbers(views.size(), 0);
  for (size_t i = 0; i < views.size(); ++i) {
    if (numbers[i] != 0) continue;
    // Counting starts at 2 because the first view gets its 1 only after a second one with the same
    // caption has turned up, which shows as next > 2.
    int32_t next = 2;
    for (size_t j = i + 1; j < views.size(); ++j) {
      if (numbers[j] == 0 && views[j]->CaptionText() == views[i]->CaptionText())
        numbers[j] = next++;
    }
    if (next > 2) numbers[i] = 1;
  }
  for (size_t i = 0; i < views.size(); ++i) views[i]->SetSameCaptionNumber(numbers[i]);
  MenuUpdateWindow(nullptr);
}

// Copies window titles into the Window menu, for one view or, with null, for the whole table.
void TMainForm::MenuUpdateWindow(TMDIChild* view) {
  if (view != nullptr) {
    const size_t slot = static_cast<size_t>(view->Tag() - 1);
    // The slot must still hold this very view; otherwise a view already taken out of the table
    // could rename the entry of its successor. A tag of 0 wraps to a huge slot and fails the size
    // test.
    if (slot < childArray_.size() && childArray_[slot].Form == view && childArray_[slot].MenuItem) {
      LogMain("TMainForm.MenuUpdateWindow Child=" + FromQ(view->windowTitle()));
      childArray_[slot].MenuItem->setText(view->windowTitle());
    }
    return;
  }
  LogMain("TMainForm.MenuUpdateWindow alle");
  for (size_t i = 0; i < childArray_.size(); ++i) {
    const TChildItem& item = childArray_[i];
    if (item.Form.isNull() || item.MenuItem.isNull()) continue;
    LogMain(fmt::format("TMainForm.MenuUpdateWindow Child[{}]={}", i, FromQ(item.Form->windowTitle())));
    item.MenuItem->setText(item.Form->windowTitle());
  }
}

void TMainForm::CheckScreenPosition(QWidget& window) {
  const QRect d = screens_->DesktopRect();
  const int32_t L = d.left(), T = d.top(), W = d.width(), H = d.height();
  LogMain(fmt::format("TMainForm.CheckScreenPosition: DesktopRect=l={}, t={}, w={}, h={}", L, T, W, H));
  int32_t left = window.x(), top = window.y(), width = window.width(), height = window.height();
  LogMain(fmt::format("TMainForm.CheckScreenPosition: Self={},{},{},{}", left, top, width, height));
  bool changed = false;
  auto adjust = [&](const char* what, int32_t& v, int32_t nv) {
    LogMain(fmt::format("TMainForm.CheckScreenPosition adjust {}: old={}, new={}", what, v, nv));
    v = nv;
    changed = true;
  };
  // With a 1920 x 1080 desktop at 0,0, a left of 1905 is beyond 1900 and becomes 0, while 1900
  // stays.
  if (left > W - 20) adjust("left", left, L);
  if (top > H - 20) adjust("top", top, T);
  if (width > W) adjust("width", width, W);
  if (height > H) adjust("height", height, H);
  if (!changed) return;
  LogMain(fmt::format("TMainForm.CheckScreenPosition set bounds l={}, t={}, w={}, h={}", left, top,
                      width, height));
  window.move(left, top);
  // A window whose maximum height is below the wanted height keeps its present height.
  window.resize(width, window.maximumHeight() < height ? window.height() : height);
}

void TMainForm::CreateDefaultViews(int32_t sessionIndex, bool firstStart) {
  // The session decides which views it wants; without that wish, or without the session, nothing
  // is made.
  const TDefaultViews kinds = sessions_->DefaultViewsOf(sessionIndex);
  TSessionItem* session = sessions_->SessionByIndex(sessionIndex, false);
  if (session == nullptr || !kinds.Wanted) return;
  LogMain(fmt::format("TMainForm create default windows for session {}{}", sessionIndex,
                      firstStart ? " (first start)" : ""));
  // One view: made, given its mode, read from its (empty) settings and placed.
  auto make = [&](int32_t kind, bool copy, int32_t mode) -> TMDIChild* {
    TSessionItem* s = copy ? sessions_->SessionByIndex(sessionIndex, true) : session;
    if (s == nullptr) return nullptr;
    TMDIChild* v = CreateChildView(kind, s, sessionIndex, copy, false);
    if (v == nullptr) return nullptr;
    // The mode is set before the settings are read, while the default columns are set after them,
    // so the columns win over whatever was read.
    if (auto* g = qobject_cast<TGraphicChild*>(v)) g->SetGraphicMode(mode);
    v->ReadSettings(settings_, fmt::format("View_{}_", v->Tag()));
    if (auto* t = qobject_cast<TTextChild*>(v)) t->SetColumns(TTextChild::GetDefaultColumns());
    if (auto* h = qobject_cast<THmvChild*>(v)) h->SetColumns(THmvChild::GetDefaultColumns());
    if (kind == ckGraphic && kinds.Counter && kinds.IntervalMs > 0) v->SetIntervalMs(kinds.IntervalMs);
    return v;
  };
  std::vector<std::vector<QWidget*>> columns;
  if (!kinds.Counter) {
    TMDIChild* table = nullptr;
    TMDIChild* graph = nullptr;
    // The order of making differs, the layout does not. It decides which view gets the lower slot
    // and the earlier opening order: the graph at the first start, the table otherwise.
    if (firstStart) {
      graph = make(ckGraphic, false, gmSensor);
      table = make(ckTextSensor, false, 0);
    } else {
      table = make(ckTextSensor, false, 0);
      graph = make(ckGraphic, false, gmSensor);
    }
    // The graph, and its table right of it.
    columns = {{graph}, {table}};
  } else {
    // Each pair is made only if wanted, and the second pair uses the copy session. Missing views
    // stay null in the columns and are skipped later.
    const bool qmb = kinds.Values;
    const bool hmv = kinds.Hmv;
    TMDIChild* freq = nullptr;
    TMDIChild* diff = nullptr;
    TMDIChild* values = nullptr;
    TMDIChild* hmvTable = nullptr;
    if (firstStart) {
      freq = qmb ? make(ckGraphic, false, gmFreqAbs) : nullptr;
      diff = hmv ? make(ckGraphic, true, gmHMVdiff) : nullptr;
      values = qmb ? make(ckText, false, 0) : nullptr;
      hmvTable = hmv ? make(ckHMV, true, 0) : nullptr;
    } else {
      values = qmb ? make(ckText, false, 0) : nullptr;
      hmvTable = hmv ? make(ckHMV, true, 0) : nullptr;
      freq = qmb ? make(ckGraphic, false, gmFreqAbs) : nullptr;
      diff = hmv ? make(ckGraphic, true, gmHMVdiff) : nullptr;
    }
    // Graphs in one column, tables in the column right of them.
    columns = {{freq, diff}, {values, hmvTable}};
  }
  std::vector<TMDIChild*> made;
  for (const std::vector<QWidget*>& column : columns)
    for (QWidget* w : column)
      if (w != nullptr) made.push_back(static_cast<TMDIChild*>(w));
  // Shown first: a view widens itself to its title when it is shown.
  for (TMDIChild* v : made) {
    // The menu entry was made before the mode and the settings were applied, so its text is taken
    // from the title again.
    MenuUpdateWindow(v);
    v->show();
  }
  // At the first start the message list stays in front of the first views.
  TMessageChild* list = firstStart ? MessageView() : nullptr;
  FitNewWindows(columns, list != nullptr && list->isVisible() ? list : nullptr);
  // Freezing comes after the fitting, which still has to move and size the views; later
  // corrections go through MoveFrozen.
  for (TMDIChild* v : made) v->FreezeBounds();
  NumberSameCaptions();
}

QRect TMainForm::ScreenArea() const { return screens_->AreaAt(OuterBounds(*this).center()); }

// Sorts the visible top-level windows by how far new views must respect them. The group being
// placed is left out, so it does not stand in its own way.
TViewPlaceRoom TMainForm::ViewPlaceRoom(const std::set<QWidget*>& group) const {
  // The main bar (with its logging indicator) is never covered; the info
  // windows and the message list only where nothing else is left.
  TViewPlaceRoom room;
  room.Area = ScreenArea();
  room.TitleHeight = TitleBarHeight(*this);
  std::vector<TMDIChild*> views;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (!w->isVisible() || group.count(w) != 0) continue;
    // The message view is also a TMDIChild, so it has to be caught before the general test or it
    // would count as an ordinary view.
    if (w == this || w == splash_)
      room.Kept.push_back(OuterBounds(*w));
    else if (qobject_cast<TInfoChild*>(w) != nullptr || qobject_cast<TMessageChild*>(w) != nullptr)
      room.Infos.push_back(OuterBounds(*w));
    else if (auto* v = qobject_cast<TMDIChild*>(w))
      views.push_back(v);
  }
  // Oldest first, in the order they were made: the last is the newest.
  std::sort(views.begin(), views.end(),
            [](TMDIChild* a, TMDIChild* b) { return a->OpenedOrder() < b->OpenedOrder(); });
  for (TMDIChild* v : views) room.Views.push_back(OuterBounds(*v));
  return room;
}

void TMainForm::FitNewWindows(const std::vector<std::vector<QWidget*>>& columns, QWidget* inFront) {
  QElapsedTimer took;
  took.start();
  // Windows not framed yet are guessed with the frame the window manager drew around the bar.
  if (Framed(*this)) SetFrameGuess(FrameMargins(*this));
  std::set<QWidget*> group;
  // Starts at the far corner of the screen and shrinks to the top left corner of the group:
  // windows at (100, 80) and (60, 120) give (60, 80).
  QPoint start(ScreenArea().right(), ScreenArea().bottom());
  for (const std::vector<QWidget*>& column : columns)
    for (QWidget* w : column)
      if (w != nullptr) {
        group.insert(w);
        const QRect outer = OuterBounds(*w);
        start = QPoint(std::min(start.x(), outer.left()), std::min(start.y(), outer.top()));
      }
  if (group.empty()) return;
  // The window to stay in front is taken out of the general search and entered as Front instead,
  // so it is not counted twice.
  std::set<QWidget*> leftOut = group;
  if (inFront != nullptr) leftOut.insert(inFront);
  TViewPlaceRoom room = ViewPlaceRoom(leftOut);
  if (inFront != nullptr) room.Front.push_back(OuterBounds(*inFront));
  // A view is made no smaller than it serves.
  const auto usable = [](const QWidget& w) {
    const auto* v = qobject_cast<const TMDIChild*>(&w);
    return v != nullptr ? v->UsableSize() : w.minimumSize();
  };
  const std::vector<TViewPlaceStep> steps = PlaceNewViews(columns, room, start, usable);
  size_t k = 0;
  for (const std::vector<QWidget*>& column : columns) {
    QRect bounds;
    for (QWidget* w : column)
      if (w != nullptr) bounds |= OuterBounds(*w);
    // The step index moves on only for columns that have a window, so an empty column uses up no
    // step.
    if (bounds.isNull() || k >= steps.size()) continue;
    LogMain(fmt::format("TMainForm.FitNewWindows column l={}, t={}, w={}, h={}{}", bounds.left(), bounds.top(),
                        bounds.width(), bounds.height(), ViewPlaceStepText(steps[k++])));
  }
  if (inFront != nullptr) inFront->raise();
  for (QWidget* w : group) KeepInsideOnceFramed(*w);
  LogMain(fmt::format("TMainForm.FitNewWindows took {} ms", took.elapsed()));
}

void TMainForm::FitNewWindow(QWidget& window) { FitNewWindows({{&window}}); }

namespace {

// A steady clock, so a change of the system time cannot alter the waiting times measured with it.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void TMainForm::KeepInsideOnceFramed(QWidget& window) {
  // The frame may not be drawn yet, so the final check is left to CheckFramedWindows. The time of
  // placing limits how long it waits.
  unframed_.emplace_back(&window, NowMs());
  if (!framedTimer_.isActive()) framedTimer_.start();
}

// Moves new windows back inside the screen once their real frame is known, and keeps those without
// a frame for the next timer run.
void TMainForm::CheckFramedWindows() {
  // A window manager frames a window within moments of its showing.
  constexpr int64_t kFramedWithinMs = 5000;
  const int64_t now = NowMs();
  const QRect area = ScreenArea();
  std::vector<std::pair<QPointer<QWidget>, int64_t>> waiting;
  for (const auto& [window, placed] : unframed_) {
    // A window that was closed, hidden or placed more than 5000 ms ago drops out of the list for
    // good.
    if (window.isNull() || !window->isVisible() || now - placed > kFramedWithinMs) continue;
    // Equal frame and inner geometry means that no frame has been added yet.
    if (window->frameGeometry() == window->geometry()) {
      waiting.emplace_back(window, placed);
      continue;
    }
    const QRect outer = OuterBounds(*window);
    // Windows too large for the area are left alone. This also keeps the limits below in order,
    // since std::clamp needs the lower one not to exceed the upper.
    if (area.contains(outer) || outer.width() > area.width() || outer.height() > area.height()) continue;
    const QMargins m = FrameMargins(*window);
    const QRect r = window->geometry();
    // For an area from 0 to 1919, a right margin of 8 and a width of 800, the largest x is 1919 -
    // 8 - 800 + 1 = 1112, which puts the frame's last pixel at 1919.
    const int x = std::clamp(r.left(), area.left() + m.left(), area.right() - m.right() - r.width() + 1);
    const int y = std::clamp(r.top(), area.top() + m.top(), area.bottom() - m.bottom() - r.height() + 1);
    const QRect inside(QPoint(x, y), r.size());
    LogMain(fmt::format("TMainForm.CheckFramedWindows {} moved inside: l={}, t={}", FromQ(window->windowTitle()), x, y));
    // A view with frozen bounds is moved through its own method, so that the frozen bounds move
    // along.
    if (auto* view = qobject_cast<TMDIChild*>(window.data()); view != nullptr && view->BoundsFrozen())
      view->MoveFrozen(inside);
    else
      window->setGeometry(inside);
  }
  unframed_ = std::move(waiting);
  if (unframed_.empty()) framedTimer_.stop();
}

// Each new view goes one title bar further right and down, so the titles below stay readable. With
// a start of (1, 150) and a step of 30, cascade_ 2 gives (61, 210).
QPoint TMainForm::NextViewPosition(const QSize& size) {
  const QRect d = ScreenArea();
  const QRect bar = OuterBounds(*this);
  const int step = TitleBarHeight(*this);
  const QPoint start(d.left() + 1, bar.bottom() + 1 + step);
  auto at = [&](int32_t k) { return start + QPoint(k * step, k * step); };
  QPoint p = at(cascade_);
  // A view that would leave the screen starts the cascade again. At position 0 there is nothing
  // better, so even a view too large for the screen is placed there.
  if (cascade_ > 0 && (p.x() + size.width() > d.right() || p.y() + size.height() > d.bottom())) {
    cascade_ = 0;
    p = start;
  }
  ++cascade_;
  return p;
}

QPoint TMainForm::InfoOrigin() const {
  const QRect bar = OuterBounds(*this);
  const int indicatorHeight = splash_ != nullptr ? splash_->height() : 22;
  // The logging indicator stands 30 pixels below the bar (FormChangeBounds).
  // A bar wider than the screen leaves the info windows on it.
  const int right = std::min(bar.right() - 1, ScreenArea().right() - 1);
  // The y value adds up bar, gap, indicator and one title bar: with a bar bottom of 59, an
  // indicator of 22 and a title of 30 it is 59 + 1 + 30 + 22 + 1 + 30 = 143.
  return QPoint(right, bar.bottom() + 1 + 30 + indicatorHeight + 1 + TitleBarHeight(*this));
}

QAction* TMainForm::AddInfoMenuEntry(int32_t sessionIndex, QWidget* info) {
  auto* entry = new QAction(info->windowTitle(), this);
  entry->setObjectName(ToQ(fmt::format("ShowInfoView_{}", sessionIndex)));
  // The guarded pointer turns the entry into a no-op once the info window is gone. The entry is
  // returned because it is not in the view table, so MenuUpdateWindow does not reach it.
  connect(entry, &QAction::triggered, this, [this, window = QPointer<QWidget>(info)] {
    Guarded("TMainForm.MenuClick ShowInfoView", [&] {
      if (!window.isNull()) BringToFront(*window);
    });
  });
  windowMenu_->addAction(entry);
  return entry;
}

void TMainForm::ViewMessagesExecute() {
  DebugLog(dcUserInput, "TMainForm.ViewMessagesExecute");
  TMessageChild* m = MessageView();
  // The message view needs no session, hence null and -1. The cast holds because this kind yields
  // nothing but a TMessageChild or null.
  if (m == nullptr) m = static_cast<TMessageChild*>(CreateChildView(ckMessage, nullptr, -1, false, false));
  if (m == nullptr) return;
  BringToFront(*m);
  SetActiveChild(m->Tag());
}

}  // namespace qmx
