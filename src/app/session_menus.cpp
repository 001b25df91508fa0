/*
 * Builds and maintains the menu entries of each session from shared main actions.
 * MenuAddNewSession reads what the session can do through Facts, then FillAction and FillSource
 * fetch actions from CloneSessionAction and place them in a menu. Actions outlive the menu
 * entries: clones_ owns the lookup by name, used_ lists what a session has been given, and
 * sessionsItems_ records the submenus, so a menu can be emptied and refilled without losing
 * checked states. actionDirect_ and sourceDirect_ tell whether a session stands directly in a
 * menu, and must change together with the menu contents. MenuDeleteSession undoes all this,
 * dropping the clones last.
 */
#include "app/session_menus.h"

#include <fmt/format.h>

#include <QActionGroup>
#include <QImage>
#include <QMenu>
#include <QPixmap>

#include "app/main_form.h"
#include "app/session_commands.h"
#include "base/debug_conf.h"
#include "base/messages.h"
#include "sessions/report_thread.h"
#include "sessions/zt_session.h"
#include "widgets/text.h"

namespace qmx {

namespace {

// The index is both the device mode and the item part of the action's Tag, so the order matters.
// The menu and ModeChanged use only the first six.
const char* const kModeActions[] = {"ModePhase",     "ModePhaseAvg",     "ModeFrequency", "ModeFrequAvg",
                                    "ModePhaseDiff", "ModePhaseDiffAvg", "ModeRawData",   "ModeRawDataAvg"};
// Indexed by the rate index 0 to 13. The caption also completes the action name, so index 3 gives
// "Rate10ms"; a changed caption needs an action of the matching name.
const char* const kRateCaptions[] = {"1ms",   "2ms", "5ms", "10ms", "20ms", "50ms", "100ms",
                                     "200ms", "500ms", "1s", "2s",  "5s",   "10s",  "20s"};
const char* const kScramblerActions[] = {"ScramblerOff", "ScramblerAuto", "ScramblerTrim"};
// Set on a submenu's menu action to hold the session index, which SubmenuInsertPoint reads to keep
// submenus sorted.
constexpr const char* kSessionMenuProperty = "qmxSessionMenu";
// Holds the entry's own name. It is a property because the object name of an action serves as the
// key in clones_ and BoundAction and must stay unchanged.
constexpr const char* kEntryProperty = "qmxEntry";

void LogMenu(const std::string& text) { DebugLog(dcMenu, text); }

QIcon SessionIcon(int32_t n) {
  std::shared_ptr<TSessionItem> s = SessionRegistry().GetSessionByIndex(n);
  if (!s || !s->Icon) return {};
  QImage img(kSessionIconSize, kSessionIconSize, QImage::Format_RGB32);
  for (int y = 0; y < kSessionIconSize; ++y)
    for (int x = 0; x < kSessionIconSize; ++x) {
      // The colour has red in the lowest byte, then green, then blue: 0xFF8000 becomes red 0,
      // green 128, blue 255. Passing it to setPixel unconverted would swap red and blue.
      const uint32_t c = uint32_t(s->Icon->At(x, y));
      img.setPixel(x, y, qRgb(int(c & 0xFF), int((c >> 8) & 0xFF), int((c >> 16) & 0xFF)));
    }
  return QIcon(QPixmap::fromImage(img));
}

// The base brings its own underscore: "cmdSourceMode_" and 2 give "cmdSourceMode_2".
std::string EntryName(const char* base, int32_t n) { return fmt::format("{}{}", base, n); }

}  // namespace

TSessionMenus::TSessionMenus(TMainForm& form, TSessionCommands& commands) : form_(form), commands_(commands) {}

TSessionMenus::~TSessionMenus() = default;

TSessionMenus::TFacts TSessionMenus::Facts(int32_t n) const {
  TFacts f;
  std::shared_ptr<TSessionItem> s = SessionRegistry().GetSessionByIndex(n);
  if (!s) return f;
  f.Exists = true;
  // Clamped to the 14 entries of kRateCaptions, which FillSource indexes without a check. A device
  // range of 3 to 20 becomes 3 to 13, that is "10ms" to "20s".
  f.RateMin = std::max(0, s->IntervalIndexMin);
  f.RateMax = std::min(13, s->IntervalIndexMax);
  // Other session kinds keep Counter false, and FillSource then treats them as sensors.
  if (dynamic_cast<TZTSessionItem*>(s.get()) != nullptr) {
    const auto snapshot = s->Snapshot();
    f.Counter = s->SessionType == 0;
    f.HMVOnly = snapshot->HmvOnly;
    f.QMBOnly = snapshot->QmbOnly;
  }
  return f;
}

// ---- Clones ---------------------------------------------------------------------------------

TQmxAction* TSessionMenus::CloneSessionAction(const std::string& baseName, int32_t n) {
  // Returns the existing clone when there is one, so a refilled menu gets the same object with its
  // checked state. Each call also enables the action, even one that SetSessionActionsEnabled had
  // turned off.
  TQmxAction* base = form_.Action(baseName);
  if (base == nullptr) return nullptr;
  TQmxAction* a = base;
  if (n != 0) {
    const std::string full = fmt::format("{}_{}", baseName, n);
    auto it = clones_.find(full);
    if (it != clones_.end() && it->second) {
      a = it->second;
    } else {
      a = new TQmxAction(ToQ(full), base->text(), &form_);
      a->Category = base->Category;
      // The Tag carries the session in its upper part: item 3 of session 2 becomes 3 + 2 x 256 =
      // 515. Handlers and FindAction depend on this form.
      a->Tag = base->Tag + n * 256;
      // Shifted like the Tag so that radio entries of different sessions don't uncheck each other:
      // group 1 of session 2 becomes 513. Zero or less means no group and is kept.
      a->GroupIndex = base->GroupIndex > 0 ? base->GroupIndex + n * 256 : base->GroupIndex;
      a->setCheckable(base->isCheckable());
      // The main action's handler (the Tag tells it the session); a main
      // action without one takes the session command's.
      a->SetHandler(base->Handler() ? base->Handler() : commands_.HandlerFor(baseName));
      if (a->GroupIndex > 0) {
        // The group belongs to the form and stays in groups_ when the clones go, so a later
        // session with the same index reuses it.
        QPointer<QActionGroup>& g = groups_[a->GroupIndex];
        if (!g) {
          g = new QActionGroup(&form_);
          g->setExclusive(true);
        }
        g->addAction(a);
      }
      clones_[full] = a;
    }
  }
  a->setEnabled(true);
  // A refill asks for the same action again, hence the check for duplicates.
  // SetSessionActionsEnabled and BoundAction see only actions listed here.
  auto& list = used_[n];
  if (std::find(list.begin(), list.end(), a) == list.end()) list.emplace_back(a);
  return a;
}

TQmxAction* TSessionMenus::FindAction(int32_t n, int32_t item, const std::string& baseName) const {
  TQmxAction* a = nullptr;
  if (n == 0) {
    a = form_.Action(baseName);
  } else {
    auto it = clones_.find(fmt::format("{}_{}", baseName, n));
    if (it != clones_.end()) a = it->second;
  }
  // The name alone isn't enough: the Tag must also match session and item, otherwise the answer is
  // nullptr.
  return a != nullptr && a->Tag == n * 256 + item ? a : nullptr;
}

TQmxAction* TSessionMenus::BoundAction(int32_t n, const std::string& baseName) const {
  const std::string full = n == 0 ? baseName : fmt::format("{}_{}", baseName, n);
  auto it = used_.find(n);
  // Looks only in used_, so a main action of session 0 that was never placed through
  // CloneSessionAction isn't found.
  if (it == used_.end()) return nullptr;
  for (const auto& a : it->second)
    if (a && a->objectName() == ToQ(full)) return a->isEnabled() ? a.data() : nullptr;
  return nullptr;
}

// ---- Building -------------------------------------------------------------------------------

QAction* TSessionMenus::SubmenuInsertPoint(QMenu* root, int32_t n) const {
  // Finds the first submenu with an index of n or more: with submenus 0 and 2, session 1 goes
  // before 2. An entry without the property, such as the separator of the Source menu, also stops
  // the search, which keeps submenus above it. nullptr means append.
  for (QAction* a : root->actions()) {
    const QVariant v = a->property(kSessionMenuProperty);
    if (!v.isValid() || v.toInt() >= n) return a;
  }
  return nullptr;
}

QMenu* TSessionMenus::NewSessionSubmenu(QMenu* root, int32_t n, QAction* before) {
  auto* m = new QMenu(ToQ(GetSourceCaption(n, false)), root);
  m->setObjectName(ToQ(root == form_.ActionMenu() ? EntryName("cmdAction_Source_", n) : EntryName("cmdSource_", n)));
  m->setIcon(SessionIcon(n));
  m->menuAction()->setProperty(kSessionMenuProperty, n);
  root->insertMenu(before, m);
  // This record is how captions, refills and removal find the submenu again. Root tells whether it
  // belongs to the Action or the Source menu.
  sessionsItems_.push_back({m, root, n});
  return m;
}

void TSessionMenus::FillAction(QMenu* target, int32_t n, bool direct) {
  const TFacts f = Facts(n);
  struct TRow {
    const char* Entry;
    const char* Action;
    bool QmbPart;  // not for an HMV-only counter
  };
  const TRow rows[] = {{"cmdActionSyncEnable_", "ActionSyncEnable", true},
                       {"cmdActionReCenter_", "ActionReCenter", true},
                       {"cmdActionClearTransmit_", "ActionClearTransmit", false},
                       {"cmdActionGetVersion_", "ActionGetVersion", false}};
  // In a submenu the submenu itself shows the icon. The empty icon is still assigned below,
  // because a reused action may carry one from when it stood directly in the menu.
  const QIcon icon = direct ? SessionIcon(n) : QIcon();
  for (const TRow& r : rows) {
    if (r.QmbPart && f.HMVOnly) continue;
    TQmxAction* a = CloneSessionAction(r.Action, n);
    if (a == nullptr) continue;
    a->setProperty(kEntryProperty, ToQ(EntryName(r.Entry, n)));
    a->setIcon(icon);
    target->addAction(a);
  }
}

void TSessionMenus::FillSource(QMenu* target, int32_t n, QAction* before, bool withRemove) {
  // Decides by three cases: a counter with phase/frequency data gets the full set, an HMV-only
  // counter mainly the local server and calibration, and a sensor the interval and its alarm. With
  // before as nullptr, entries are appended.
  const TFacts f = Facts(n);
  const bool counterQmb = f.Counter && !f.HMVOnly;
  const bool sensor = f.Exists && !f.Counter;
  auto put = [&](QAction* a, const char* entry) {
    a->setProperty(kEntryProperty, ToQ(EntryName(entry, n)));
    target->insertAction(before, a);
  };
  auto submenu = [&](const char* caption, const char* entry) {
    // The target is made the parent on purpose: ClearEntries deletes only submenus and separators
    // whose parent is the menu being cleared.
    auto* m = new QMenu(ToQ(caption), target);
    m->setObjectName(ToQ(EntryName(entry, n)));
    put(m->menuAction(), entry);
    return m;
  };
  auto separator = [&](QMenu* menu, const char* entry) {
    auto* s = new QAction(menu);
    s->setSeparator(true);
    s->setObjectName(ToQ(EntryName(entry, n)));
    return s;
  };
  auto action = [&](const char* name, const char* entry) {
    if (TQmxAction* a = CloneSessionAction(name, n)) put(a, entry);
  };
  if (counterQmb) {
    QMenu* mode = submenu("&Mode", "cmdSourceMode_");
    for (int i = 0; i < 6; ++i)
      if (TQmxAction* a = CloneSessionAction(kModeActions[i], n)) {
        mode->addAction(a);
      }
  }
  if (sensor || counterQmb) {
    QMenu* rate = submenu("&Interval", "cmdSourceRate_");
    for (int32_t i = f.RateMin; i <= f.RateMax; ++i)
      if (TQmxAction* a = CloneSessionAction(std::string("Rate") + kRateCaptions[i], n)) {
        rate->addAction(a);
      }
  }
  if (counterQmb) {
    QMenu* scr = submenu("&Scrambler", "cmdSourceScrambler_");
    // Checked while the counter reports a scrambler it uses on its own.
    QAction* inUse = scr->addAction(QStringLiteral("in use"));
    // Disabled so the user can't pick it; ScramblerChanged checks it from the device state.
    inUse->setCheckable(true);
    inUse->setEnabled(false);
    inUse_[n] = inUse;
    for (const char* name : kScramblerActions)
      if (TQmxAction* a = CloneSessionAction(name, n)) {
        scr->addAction(a);
        // Joining the exclusive group of the scrambler actions makes "in use" and the three
        // choices uncheck each other. One join is enough, as they share the group.
        if (a->actionGroup() != nullptr && inUse->actionGroup() == nullptr) a->actionGroup()->addAction(inUse);
      }
    scr->addAction(separator(scr, "cmdSourceScramblerN_"));
    if (TQmxAction* a = CloneSessionAction("InfoShowScrambler", n)) {
      scr->addAction(a);
    }
  }
  if (sensor || counterQmb) put(separator(target, "cmdSourceN1_"), "cmdSourceN1_");
  if (f.Counter) {
    if (TQmxAction* a = CloneSessionAction("LocalServer", n)) put(a, "cmdSourceLocalServer_");
    put(separator(target, "cmdSourceN2_"), "cmdSourceN2_");
  }
  action("SourceChannel", "cmdSourceChannel_");
  if (counterQmb) {
    action("SourceClockAlarm", "cmdSourceClockAlarm_");
    action("SourceDigitalInputs", "cmdSourceDigitalInputs_");
    action("SourceLinearComb", "cmdSourceLinearComb_");
    action("SourceNomFreq", "cmdSourceNomFreq_");
    action("SourceQHRSettings", "cmdSourceQHRData_");
  }
  // A counter not restricted to either kind of data gets this entry as well as the phase/frequency
  // ones above.
  if (f.Counter && !f.QMBOnly) action("SourceCalibrate", "cmdSourceCalibrate_");
  if (counterQmb) {
    QMenu* allan = submenu("&Allan Deviation", "cmdSourceAllan_");
    for (const char* name : {"SourceAllanRestart", "SourceAllanClearPersist"})
      if (TQmxAction* a = CloneSessionAction(name, n)) {
        allan->addAction(a);
      }
    if (TQmxAction* a = CloneSessionAction("SourceAllanConfig", n)) allan->addAction(a);
    allan->addAction(separator(allan, "cmdSourceAllanN_"));
    if (TQmxAction* a = CloneSessionAction("InfoShowAllan", n)) {
      allan->addAction(a);
    }
  }
  if (sensor) action("SourceSensorAlarm", "cmdSourceSensorAlarm_");
  put(separator(target, "cmdSourceN3_"), "cmdSourceN3_");
  action("SourceChange", "cmdSourceChange_");
  action("SourceReOpen", "cmdSourceReOpen_");
  // Left out when the session stands directly in the menu; present in submenus.
  if (withRemove) action("SourceRemove", "cmdSourceRemove_");
}

QMenu* TSessionMenus::ShowInfoMenu() {
  // Found or built once, then kept in a guarded pointer, so it is built again if the menu has been
  // destroyed.
  if (showInfo_) return showInfo_;
  QMenu* logging = form_.LoggingMenu();
  if (logging == nullptr) return nullptr;
  // The main bar holds a placeholder entry; the submenu takes its place.
  QAction* placeholder = nullptr;
  for (QAction* a : logging->actions())
    if (a->text() == QStringLiteral("Show in Info Box")) placeholder = a;
  if (placeholder != nullptr && placeholder->menu() != nullptr) {
    showInfo_ = placeholder->menu();
    return showInfo_;
  }
  auto* m = new QMenu(QStringLiteral("Show in Info Box"), logging);
  m->setObjectName(QStringLiteral("cmdLogShowInfo"));
  // Inserted before the placeholder is removed, since the placeholder marks the position. Without
  // a placeholder the submenu goes to the end.
  logging->insertMenu(placeholder, m);
  if (placeholder != nullptr) {
    logging->removeAction(placeholder);
    if (placeholder->parent() == logging) placeholder->deleteLater();
  }
  showInfo_ = m;
  return m;
}

void TSessionMenus::AddLogging(int32_t n) {
  QMenu* menu = ShowInfoMenu();
  TQmxAction* a = CloneSessionAction("InfoShowLogging", n);
  if (menu == nullptr || a == nullptr) return;
  a->setText(ToQ(GetSourceCaption(n, true)));
  a->setCheckable(true);
  a->setChecked(true);
  // Keeps the list sorted by session: the new entry goes before the first one with a higher index,
  // or to the end.
  QAction* before = nullptr;
  for (QAction* e : menu->actions()) {
    auto* q = qobject_cast<TQmxAction*>(e);
    if (q != nullptr && TagSessionIndex(q->Tag) > n) {
      before = e;
      break;
    }
  }
  menu->insertAction(before, a);
}

void TSessionMenus::MenuAddNewSession(int32_t n) {
  const TFacts f = Facts(n);
  if (!f.Exists) return;
  DebugLog(dcSource, fmt::format("TMainForm.MenuAddNewSession: {}: {}", n, GetSourceCaption(n, false)));
  // Action menu: counters only.
  if (QMenu* am = form_.ActionMenu(); am != nullptr && f.Counter) {
    // An empty menu means no other counter is shown, so the entries go in directly.
    if (am->actions().isEmpty()) {
      FillAction(am, n, true);
      actionDirect_ = n;
    } else {
      if (actionDirect_ >= 0) {
        // The session standing directly moves into a submenu first. Its index is copied because
        // actionDirect_ is reset before the refill. Its clones survive ClearEntries, being
        // children of the form.
        const int32_t m = actionDirect_;
        ClearEntries(am, nullptr);
        actionDirect_ = -1;
        FillAction(NewSessionSubmenu(am, m, nullptr), m, false);
      }
      FillAction(NewSessionSubmenu(am, n, SubmenuInsertPoint(am, n)), n, false);
    }
    LogMenu("TMainForm.MenuAddNewSession: MenuActionAddSession ok");
  }
  AddLogging(n);
  LogMenu("TMainForm.MenuAddNewSession: MenuLoggingAddSession ok");
  if (QMenu* sm = form_.SourceMenu(); sm != nullptr) {
    QAction* separator = form_.SourceSeparator();
    // Position 0 means nothing stands above the separator; -1, when the separator isn't in the
    // menu, is handled the same way.
    const bool empty = sm->actions().indexOf(separator) <= 0;
    if (empty) {
      FillSource(sm, n, separator, false);
      sourceDirect_ = n;
    } else {
      if (sourceDirect_ >= 0) {
        const int32_t m = sourceDirect_;
        ClearEntries(sm, separator);
        sourceDirect_ = -1;
        // After clearing, the first remaining action is normally the separator, so the submenu
        // lands above it. The new session is then sorted in relative to this one.
        FillSource(NewSessionSubmenu(sm, m, sm->actions().value(0)), m, nullptr, true);
      }
      FillSource(NewSessionSubmenu(sm, n, SubmenuInsertPoint(sm, n)), n, nullptr, true);
    }
    LogMenu("TMainForm.MenuAddNewSession: MenuSourceAddSession ok");
  }
}

// ---- Removing -------------------------------------------------------------------------------

void TSessionMenus::ClearEntries(QMenu* menu, QAction* until) {
  if (menu == nullptr) return;
  // actions() returns a copy of the list, so removing entries inside the loop is fine. Stops
  // before until, or clears the whole menu when it is nullptr.
  for (QAction* a : menu->actions()) {
    if (a == until) break;
    menu->removeAction(a);
    // Submenus and separators made here go; actions stay with their owner.
    if (QMenu* sub = a->menu(); sub != nullptr && sub->parent() == menu) {
      sub->deleteLater();
    } else if (a->parent() == menu) {
      a->deleteLater();
    }
  }
}

void TSessionMenus::RemoveLogging(int32_t n) {
  QMenu* menu = ShowInfoMenu();
  if (menu == nullptr) return;
  LogMenu(fmt::format("MenuLoggingRemoveSession root={}, sIndex={}", FromQ(menu->objectName()), n));
  for (QAction* e : menu->actions()) {
    auto* q = qobject_cast<TQmxAction*>(e);
    if (q == nullptr || TagSessionIndex(q->Tag) != n) continue;
    menu->removeAction(e);
    // Session 0 uses the main action itself, which is only taken out of the menu. A clone is
    // erased from clones_ too, so the next CloneSessionAction makes a new one.
    if (n != 0) {
      clones_.erase(FromQ(q->objectName()));
      q->setEnabled(false);
      q->deleteLater();
    }
    break;
  }
}

bool TSessionMenus::MenuRemoveSession(int32_t n) {
  bool matched = false;
  // Runs backwards so that erasing a record doesn't shift those still to be visited. A counter can
  // have two records, one for each menu.
  for (size_t i = sessionsItems_.size(); i-- > 0;) {
    TDoubleItem& r = sessionsItems_[i];
    if (r.Tag != n) continue;
    matched = true;
    if (r.Item) {
      if (r.Root) r.Root->removeAction(r.Item->menuAction());
      r.Item->deleteLater();
    }
    sessionsItems_.erase(sessionsItems_.begin() + std::ptrdiff_t(i));
  }
  return matched;
}

void TSessionMenus::DropClones(int32_t n) {
  used_.erase(n);
  inUse_.erase(n);
  // Session 0 has no clones; its main actions stay alive for the next session with index 0.
  if (n == 0) return;
  const std::string suffix = fmt::format("_{}", n);
  for (auto it = clones_.begin(); it != clones_.end();) {
    const std::string& name = it->first;
    // The underscore in the suffix keeps sessions apart: "_1" matches "ModePhase_1" but not
    // "ModePhase_11", which ends in "11".
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      if (it->second) {
        it->second->setEnabled(false);
        // Deletion waits for the event loop, so the old clone leaves the group now; otherwise it
        // would still take part in the exclusive choice if session n returned before then.
        if (QActionGroup* g = it->second->actionGroup()) g->removeAction(it->second);
        it->second->deleteLater();
      }
      it = clones_.erase(it);
    } else {
      ++it;
    }
  }
}

void TSessionMenus::MenuDeleteSession(int32_t n) {
  DebugLog(dcSource, fmt::format("TMainForm.MenuDeleteSession: {}", n));
  RemoveLogging(n);
  LogMenu("TMainForm.MenuDeleteSession: Menu Logging ok");
  MenuRemoveSession(n);
  // Applies only when the session has no submenu. When one of two sessions goes, the other keeps
  // its submenu and isn't moved back into the menu.
  if (actionDirect_ == n) {
    ClearEntries(form_.ActionMenu(), nullptr);
    actionDirect_ = -1;
    LogMenu("TMainForm.MenuDeleteSession: Menu Action ok");
  }
  if (sourceDirect_ == n) {
    ClearEntries(form_.SourceMenu(), form_.SourceSeparator());
    sourceDirect_ = -1;
    LogMenu("TMainForm.MenuDeleteSession: Menu Source ok");
  }
  DropClones(n);
}

// ---- Updating -------------------------------------------------------------------------------

void TSessionMenus::MenuUpdateSessionCaption(int32_t n) {
  const QString caption = ToQ(GetSourceCaption(n, false));
  const QIcon icon = SessionIcon(n);
  for (const TDoubleItem& r : sessionsItems_) {
    if (r.Tag != n || !r.Item) continue;
    r.Item->setTitle(caption);
    r.Item->setIcon(icon);
  }
  // Directly placed entries carry the session icon themselves, so each one is updated.
  if (actionDirect_ == n && form_.ActionMenu() != nullptr)
    for (QAction* a : form_.ActionMenu()->actions()) a->setIcon(icon);
  if (TQmxAction* a = FindAction(n, form_.Action("InfoShowLogging")->Tag, "InfoShowLogging"))
    a->setText(ToQ(GetSourceCaption(n, true)));
}

void TSessionMenus::RefillSession(int32_t n) {
  // Empties and refills the session's menus in place, with facts read afresh, so entries appear or
  // vanish with what the counter now delivers. Submenus keep their position and record.
  if (QMenu* am = form_.ActionMenu()) {
    if (actionDirect_ == n) {
      ClearEntries(am, nullptr);
      FillAction(am, n, true);
    }
  }
  if (QMenu* sm = form_.SourceMenu(); sm != nullptr && sourceDirect_ == n) {
    ClearEntries(sm, form_.SourceSeparator());
    FillSource(sm, n, form_.SourceSeparator(), false);
  }
  // FillAction and FillSource must not add to sessionsItems_, as that would invalidate this loop.
  for (const TDoubleItem& r : sessionsItems_) {
    if (r.Tag != n || !r.Item) continue;
    ClearEntries(r.Item, nullptr);
    if (r.Root == form_.ActionMenu())
      FillAction(r.Item, n, false);
    else
      FillSource(r.Item, n, nullptr, true);
  }
}

void TSessionMenus::MenuUpdateQMBSession(int32_t n) {
  LogMenu(fmt::format("MenuUpdateQMBSession {}", n));
  RefillSession(n);
  LogMenu("MenuUpdateQMBSession Menu Source ok");
}

void TSessionMenus::MenuUpdateHMVSession(int32_t n) {
  DebugLog(dcSource, fmt::format("MenuUpdateHMVSession {}/False", n));
  // RefillSession doesn't touch the "Show in Info Box" submenu, so the session's entry there is
  // removed separately.
  RemoveLogging(n);
  RefillSession(n);
  LogMenu("MenuUpdateHMVSession Menu Source ok");
}

void TSessionMenus::SetSessionActionsEnabled(int32_t n, bool enabled) {
  auto it = used_.find(n);
  if (it == used_.end()) return;
  for (const auto& a : it->second)
    if (a) a->setEnabled(enabled);
}

// ---- Following the device ---------------------------------------------------------------------

void TSessionMenus::ModeChanged(int32_t n, int32_t mode) {
  // Modes outside 0 to 5 have no menu entry and leave the checked one as it is.
  if (mode >= 0 && mode < 6) {
    if (TQmxAction* a = FindAction(n, mode, kModeActions[mode])) a->setChecked(true);
  }
  if (n != 0) MenuUpdateSessionCaption(n);
}

void TSessionMenus::RateChanged(int32_t n, int32_t rateIndex) {
  if (rateIndex < 0 || rateIndex > 13) return;
  if (TQmxAction* a = FindAction(n, rateIndex, std::string("Rate") + kRateCaptions[rateIndex])) a->setChecked(true);
}

void TSessionMenus::ScramblerChanged(int32_t n, int32_t state) {
  // State 3 has no action of its own and is shown by the "in use" entry.
  if (state == 3) {
    if (auto it = inUse_.find(n); it != inUse_.end() && it->second) it->second->setChecked(true);
    return;
  }
  if (state < 0 || state > 2) return;
  // Item part of the Tag for states 0 to 2, in the order of kScramblerActions. State 1 of session
  // 2 looks for "ScramblerAuto_2" with Tag 2 x 256 + 14 = 526.
  const int32_t items[] = {0, 14, 15};
  if (TQmxAction* a = FindAction(n, items[state], kScramblerActions[state])) a->setChecked(true);
}

bool TSessionMenus::ReSync(int32_t n) {
  TQmxAction* a = FindAction(n, kSyncEnableItem, "ActionSyncEnable");
  if (a == nullptr) {
    DebugLogError(dcSync, fmt::format("TMainForm.SetReSync[{}]: ActionSyncEnable not found", n));
    return false;
  }
  // In Qt, setChecked raises toggled but not triggered, unlike a click by the user.
  a->setChecked(false);
  DebugLog(dcSync, fmt::format("TMainForm.SetReSync[{}]", n));
  return true;
}

}  // namespace qmx
