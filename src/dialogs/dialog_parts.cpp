#include "dialogs/dialog_parts.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QPalette>
#include <QPushButton>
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

QHBoxLayout* NewOkCancelRow(QDialog* dialog, QPushButton*& ok, QPushButton*& cancel) {
  auto* row = new QHBoxLayout();
  row->addStretch(1);
  ok = new QPushButton(QStringLiteral("Ok"), dialog);
  ok->setDefault(true);
  cancel = new QPushButton(QStringLiteral("Cancel"), dialog);
  row->addWidget(ok);
  row->addWidget(cancel);
  QObject::connect(ok, &QPushButton::clicked, dialog, &QDialog::accept);
  QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
  return row;
}

void SetGridRecord(TZT_Channels& grid, const TZT_ChannelData& record, int32_t count) {
  TZT_ChannelData d = record;
  d.Count = 0;  // SetMaxChannels then counts the visible cells
  grid.SetChannelData(d);
  grid.SetMaxChannels(std::clamp(count, 1, kChannelDataChannels));
}

}  // namespace qmx
