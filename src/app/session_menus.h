#pragma once
// TSessionMenus: the per-session entries of the main bar. The "&Action"
// menu, the "&Source" menu (above its separator) and the "Show in Info Box"
// submenu of "&Logging" grow and shrink with the sessions. With one session
// its entries stand directly in the Action and Source menus; from the second
// on every session has a submenu "Source <name>" in each. Session n uses
// clones of the main window's actions named "<action>_<n>" whose Tag is
// n x 256 + item (session 0 uses the main actions themselves).
//
// Window thread only. Clones, submenus and records are held through guarded
// pointers; the entries of a removed session leave the menus at once and are
// freed when control returns to the event loop.
#include <QPointer>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "widgets/qmx_action.h"

class QActionGroup;
class QMenu;

namespace qmx {

class TMainForm;
class TSessionCommands;

class TSessionMenus {
 public:
  TSessionMenus(TMainForm& form, TSessionCommands& commands);
  ~TSessionMenus();

  // The action of session n for a main action's name; nullptr when there is none.
  TQmxAction* CloneSessionAction(const std::string& baseName, int32_t n);

  void MenuAddNewSession(int32_t n);
  void MenuDeleteSession(int32_t n);
  // Captions and images of session n's submenus (after a new name, colour or mode).
  void MenuUpdateSessionCaption(int32_t n);
  // The counter delivers only phase/frequency data, or only time-interval data.
  void MenuUpdateQMBSession(int32_t n);
  void MenuUpdateHMVSession(int32_t n);
  // Off while the session is being replaced.
  void SetSessionActionsEnabled(int32_t n, bool enabled);

  // The radio entries follow the device.
  void ModeChanged(int32_t n, int32_t mode);
  void RateChanged(int32_t n, int32_t rateIndex);
  void ScramblerChanged(int32_t n, int32_t state);
  // Unchecks "Sync Enable" of session n; false when it has none.
  bool ReSync(int32_t n);

  // The action of session n with the item and the main action's handler.
  TQmxAction* FindAction(int32_t n, int32_t item, const std::string& baseName) const;
  QMenu* ShowInfoMenu();
  // The action of session n for a main action's name when session n's menus
  // hold it and it is enabled; nullptr otherwise (never made here).
  TQmxAction* BoundAction(int32_t n, const std::string& baseName) const;

 private:
  struct TDoubleItem {
    QPointer<QMenu> Item;
    QPointer<QMenu> Root;
    int32_t Tag = 0;
  };
  struct TFacts {
    bool Exists = false;
    bool Counter = false;
    bool HMVOnly = false;
    bool QMBOnly = false;
    int32_t RateMin = 0;
    int32_t RateMax = 13;
  };

  TFacts Facts(int32_t n) const;
  QMenu* NewSessionSubmenu(QMenu* root, int32_t n, QAction* before);
  QAction* SubmenuInsertPoint(QMenu* root, int32_t n) const;
  void FillAction(QMenu* target, int32_t n, bool direct);
  void FillSource(QMenu* target, int32_t n, QAction* before, bool withRemove);
  void AddLogging(int32_t n);
  void RemoveLogging(int32_t n);
  void ClearEntries(QMenu* menu, QAction* until);
  bool MenuRemoveSession(int32_t n);
  void DropClones(int32_t n);
  void RefillSession(int32_t n);

  TMainForm& form_;
  TSessionCommands& commands_;
  std::map<std::string, QPointer<TQmxAction>> clones_;
  std::map<int32_t, QPointer<QActionGroup>> groups_;
  std::map<int32_t, std::vector<QPointer<TQmxAction>>> used_;
  std::vector<TDoubleItem> sessionsItems_;
  std::map<int32_t, QPointer<QAction>> inUse_;  // "in use" entry of each scrambler submenu
  int32_t actionDirect_ = -1;  // session whose entries stand directly in the Action menu
  int32_t sourceDirect_ = -1;  // the same for the Source menu
  QPointer<QMenu> showInfo_;
};

}  // namespace qmx
