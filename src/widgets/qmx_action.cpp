#include "widgets/qmx_action.h"

#include "widgets/guarded.h"
#include "widgets/text.h"

namespace qmx {

TQmxAction::TQmxAction(const QString& name, const QString& caption, QObject* parent)
    : QAction(caption, parent) {
  setObjectName(name);
  // The lambda captures this action; the handler never relies on sender().
  connect(this, &QAction::triggered, this, [this](bool) { Execute(); });
}

void TQmxAction::SetHandler(THandler handler) { handler_ = std::move(handler); }

void TQmxAction::Execute() {
  if (!handler_) return;
  Guarded("TQmxAction.Execute " + FromQ(objectName()), [&] { handler_(*this); });
}

}  // namespace qmx
