/*
 * Keeps one unowned, process-wide pointer to the dialogs, replaced by plain assignment.
 */
#include "views/graph_ports.h"


namespace qmx {

namespace {
TGraphDialogs* g_dialogs = nullptr;
}  // namespace

TGraphDialogs* GraphDialogs() { return g_dialogs; }
void SetGraphDialogs(TGraphDialogs* dialogs) { g_dialogs = dialogs; }

}  // namespace qmx
