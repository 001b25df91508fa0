/*
 * Maintains one submenu in the Logging menu for each log definition, with entries to open or
 * close, change and remove it. Each submenu is tied to its definition by a number stored as a
 * property on its action, and every lookup goes through that property instead of the menu
 * position. Names and states are read from the sampler whenever a submenu is built or refreshed,
 * so nothing is cached here. The sampler comes from a callback and may be absent, in which case
 * the menu is left as it is.
 */
#include "app/log_menus.h"

#include <fmt/format.h>

#include <QMenu>
#include <filesystem>

#include "app/main_form.h"
#include "base/debug_conf.h"
#include "base/utils.h"
#include "logging/multi_sampler.h"
#include "widgets/guarded.h"
#include "widgets/text.h"

namespace qmx {

namespace {

constexpr const char* kLogDefProperty = "qmxLogDef";

// Returns -1 for an action without the property, which separates ordinary Logging entries from
// definition 0.
int32_t LogDefOf(const QAction* a) {
  const QVariant v = a->property(kLogDefProperty);
  return v.isValid() ? v.toInt() : -1;
}

}  // namespace

// Shortens a path for display. With folder /opt/qmx, the file /opt/qmx/logs/a.txt becomes
// logs/a.txt, and /data/b.txt becomes ../../data/b.txt. If no relative path exists, as with
// another drive or a relative name against an absolute folder, only the file name is shown. The
// work is purely textual, so the file need not exist.
std::string LogDisplayName(const std::string& fileName, const std::string& folder) {
  namespace fs = std::filesystem;
  if (folder.empty()) return fileName;
  const fs::path file = fs::path(fileName).lexically_normal();
  const std::string rel = file.lexically_relative(fs::path(folder).lexically_normal()).generic_string();
  if (rel.empty() || rel == fileName) return file.filename().string();
  return rel;
}

TLogMenus::TLogMenus(TMainForm& form) : form_(form) { ProgramFolder = GetExeDirectory(); }

// Definitions count from 0 but are shown from 1, so definition 0 reads "Log" after the number 1.
// The ampersand makes the first digit the menu's shortcut key.
std::string TLogMenus::Caption(int32_t n, const std::string& fileName) const {
  return fmt::format("&{} Log {}", n + 1, LogDisplayName(fileName, ProgramFolder));
}

// The number must be 0 or more, because -1 would match a submenu that carries no definition
// number.
QMenu* TLogMenus::Entry(int32_t n) const {
  QMenu* logging = form_.LoggingMenu();
  if (logging == nullptr) return nullptr;
  for (QAction* a : logging->actions())
    if (a->menu() != nullptr && LogDefOf(a) == n) return a->menu();
  return nullptr;
}

void TLogMenus::MenuLogAddDefinition(int32_t n) {
  QMenu* logging = form_.LoggingMenu();
  TMultiSampler* sampler = Sampler ? Sampler() : nullptr;
  // An existing entry ends the call, so adding the same definition twice does not produce a second
  // submenu.
  if (logging == nullptr || sampler == nullptr || Entry(n) != nullptr) return;
  const std::optional<TLogDefinition> def = sampler->GetLogDefinition(n);
  if (!def) return;
  auto* m = new QMenu(ToQ(Caption(n, def->FileName)), logging);
  m->setObjectName(ToQ(fmt::format("cmdLogDef_{}", n)));
  // The number goes on the submenu's own action, since that is what the Logging menu lists and
  // what Entry searches.
  m->menuAction()->setProperty(kLogDefProperty, n);
  auto sub = [&](const QString& caption, const char* where, std::function<void()> body) {
    QAction* a = m->addAction(caption);
    a->setProperty(kLogDefProperty, n);
    // Using m as the context object drops the connection when the submenu is destroyed.
    QObject::connect(a, &QAction::triggered, m, [where, body] { Guarded(where, body); });
  };
  // Must stay the first entry: MenuLogUpdateCaptions rewrites the text of whichever action comes
  // first.
  sub(def->Enabled ? QStringLiteral("Close Log File") : QStringLiteral("Open Log File"),
      "TMainForm.LogOpenCloseClick", [this, n] {
        if (ToggleDefinition) ToggleDefinition(n);
      });
  sub(QStringLiteral("Change Log Configuration..."), "TMainForm.LogChangeDefClick", [this, n] { MenuLogChangeDef(n); });
  sub(QStringLiteral("Remove Log Configuration"), "TMainForm.LogRemoveDefClick", [this, n] { LogRemoveDefClick(n); });
  logging->addMenu(m);
}

void TLogMenus::MenuLogUpdateCaptions() {
  // Runs before the checks, so the boxes are rebuilt even when there is no Logging menu or
  // sampler.
  if (RebuildInfoLogBoxes) RebuildInfoLogBoxes();
  QMenu* logging = form_.LoggingMenu();
  TMultiSampler* sampler = Sampler ? Sampler() : nullptr;
  if (logging == nullptr || sampler == nullptr) return;
  for (QAction* a : logging->actions()) {
    const int32_t n = LogDefOf(a);
    if (n < 0 || a->menu() == nullptr) continue;
    const std::optional<TLogDefinition> def = sampler->GetLogDefinition(n);
    if (!def) continue;
    a->menu()->setTitle(ToQ(Caption(n, def->FileName)));
    if (!a->menu()->actions().isEmpty())
      a->menu()->actions().first()->setText(def->Enabled ? QStringLiteral("Close Log File")
                                                         : QStringLiteral("Open Log File"));
  }
}

void TLogMenus::MenuLogChangeDef(int32_t n) {
  TMultiSampler* sampler = Sampler ? Sampler() : nullptr;
  if (sampler == nullptr || !sampler->GetLogDefinition(n)) {
    DebugLogError(dcUserInput, fmt::format("TMainForm.MenuLogChangeDef failed: Def {} not found", n));
    return;
  }
  // Captions are refreshed only if the callback reports a change; a missing callback counts as
  // none.
  if (ChangeDefinition && ChangeDefinition(n)) MenuLogUpdateCaptions();
}

void TLogMenus::LogRemoveDefClick(int32_t n) {
  TMultiSampler* sampler = Sampler ? Sampler() : nullptr;
  if (sampler == nullptr) return;
  DebugLog(dcUserInput, fmt::format("TMainForm.LogRemoveDefClick {}", n));
  sampler->BaseRemoveDefinition(n);
  if (QMenu* m = Entry(n)) {
    // The entry goes once the click has been handled.
    form_.LoggingMenu()->removeAction(m->menuAction());
    // Deletion waits for the event loop because the click being handled comes from an action
    // inside this menu. The entry has already left the Logging menu, so the caption update below
    // no longer meets it.
    m->deleteLater();
  }
  MenuLogUpdateCaptions();
  if (UpdateLoggingIndicator) UpdateLoggingIndicator();
}

void TLogMenus::MenuLogCheckRemovedDefinitions() {
  QMenu* logging = form_.LoggingMenu();
  TMultiSampler* sampler = Sampler ? Sampler() : nullptr;
  if (logging == nullptr || sampler == nullptr) return;
  const QList<QAction*> entries = logging->actions();
  // Walks a copy of the list, so removals do not disturb the loop. Going backwards also keeps the
  // logged index equal to the entry's current position, as only later entries can have gone. Three
  // entries are visited as 2, 1, 0, and an empty list ends at once.
  for (qsizetype i = entries.size(); i-- > 0;) {
    QAction* a = entries[i];
    const int32_t n = LogDefOf(a);
    if (n < 0 || a->menu() == nullptr || sampler->GetLogDefinition(n)) continue;
    DebugLog(dcMenu, fmt::format("TMainForm.MenuLogCheckRemovedDefinitions removed definition {} -> remove Logging "
                                 "item {}",
                                 n, i));
    // Taking the action out of the menu does not delete it; it belongs to the submenu and goes
    // with it.
    logging->removeAction(a);
    a->menu()->deleteLater();
  }
  // Called even when no entry was removed.
  if (UpdateLoggingIndicator) UpdateLoggingIndicator();
}

}  // namespace qmx
