#include "dialogs/dialog_parts.h"

#include <QPalette>
#include <algorithm>
#include <QWidget>

#include "sessions/session_item.h"
#include "widgets/channels.h"
#include "widgets/colors.h"

namespace qmx {

QWidget* NewColorStrip(QWidget* parent, int height) {
  auto* strip = new QWidget(parent);
  strip->setObjectName(QStringLiteral("ColorPanel"));
  strip->setFixedHeight(height);
  strip->setAutoFillBackground(true);
  return strip;
}

void SetStripColor(QWidget* strip, TColor color) {
  QPalette p = strip->palette();
  p.setColor(QPalette::Window, ToQColor(color));
  strip->setPalette(p);
}

std::string SourceItemText(const TSessionItem& session) {
  std::string text(1, SourceLetter(session.Index));
  if (!session.FriendlyName.empty()) text += ": " + session.FriendlyName;
  return text;
}

void SetGridRecord(TZT_Channels& grid, const TZT_ChannelData& record, int32_t count) {
  TZT_ChannelData d = record;
  d.Count = 0;  // SetMaxChannels then counts the visible cells
  grid.SetChannelData(d);
  grid.SetMaxChannels(std::clamp(count, 1, kChannelDataChannels));
}

}  // namespace qmx
