#include "dialogs/channel_color_name.h"

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>
#include <fmt/format.h>

#include <functional>

#include "base/messages.h"
#include "dialogs/dialog_parts.h"
#include "dialogs/source_dialog_parts.h"
#include "sessions/zt_session.h"
#include "widgets/channels.h"
#include "widgets/colors.h"
#include "widgets/guarded.h"
#include "widgets/text.h"

namespace qmx {

namespace {

constexpr int kRowHeight = 24;
constexpr int kMinWidth = 421;
constexpr int kMaxWidth = 653;
constexpr int32_t kGradientInactiveCaption = 0xF2E4D7;

// The channel grid used as a colour palette: a click picks a cell's colour.
class TColorPalette : public TZT_Channels {
 public:
  explicit TColorPalette(QWidget* parent) : TZT_Channels(parent) {}
  std::function<void(int32_t channel)> OnPick;

 protected:
  void mouseReleaseEvent(QMouseEvent* e) override {
    int32_t col = -1, row = -1;
    if (CellAt(e->position().toPoint(), col, row) && CellOrdinal(col, row) <= VisibleCount() && OnPick)
      OnPick(CellToChannel(col, row));
    TZT_Channels::mouseReleaseEvent(e);
  }
};

QTableWidget* MakeGrid(QWidget* parent, const char* name, int tag) {
  auto* g = new QTableWidget(parent);
  g->setObjectName(QString::fromLatin1(name));
  g->setProperty("Tag", tag);
  g->setColumnCount(2);
  g->setHorizontalHeaderLabels({QStringLiteral("Ch"), QStringLiteral("Name")});
  g->verticalHeader()->setVisible(false);
  g->verticalHeader()->setDefaultSectionSize(kRowHeight);
  g->horizontalHeader()->setFixedHeight(kRowHeight);
  g->horizontalHeader()->setSectionsClickable(false);
  g->setColumnWidth(0, 30);
  g->setColumnWidth(1, 200);
  g->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  g->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  g->setSelectionMode(QAbstractItemView::NoSelection);
  g->setEditTriggers(QAbstractItemView::SelectedClicked | QAbstractItemView::DoubleClicked |
                     QAbstractItemView::AnyKeyPressed | QAbstractItemView::EditKeyPressed);
  g->setFixedWidth(230 + 2 * g->frameWidth());
  return g;
}

}  // namespace

TFormChannelColorName::TFormChannelColorName(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("FormChannelColorName"));
  setWindowTitle(QStringLiteral("Channel Color and Name"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 4);
  layout->setSpacing(0);
  colorPanel_ = AddColorStrip(this, layout);
  secondPanel_ = new QFrame(this);
  secondPanel_->setObjectName(QStringLiteral("SecondPanel"));
  secondPanel_->setFixedHeight(22);
  auto* titles = new QHBoxLayout(secondPanel_);
  titles->setContentsMargins(4, 2, 4, 2);
  auto* label1 = new QLabel(QStringLiteral("Phase-/Frequency Counter QMB"), secondPanel_);
  label1->setObjectName(QStringLiteral("Label1"));
  label1->setFixedWidth(234);
  auto* label2 = new QLabel(QStringLiteral("Interval Counter HMV"), secondPanel_);
  label2->setObjectName(QStringLiteral("Label2"));
  titles->addWidget(label1);
  titles->addWidget(label2);
  titles->addStretch();
  layout->addWidget(secondPanel_);

  auto* body = new QHBoxLayout;
  body->setContentsMargins(4, 2, 4, 0);
  body->setSpacing(4);
  grid_ = MakeGrid(this, "Grid", 1);
  gridSecond_ = MakeGrid(this, "GridSecond", 2);
  body->addWidget(grid_, 0, Qt::AlignTop);
  body->addWidget(gridSecond_, 0, Qt::AlignTop);
  auto* right = new QVBoxLayout;
  labelColor_ = new QLabel(QStringLiteral("Select color for channel  1"), this);
  labelColor_->setObjectName(QStringLiteral("LabelColor"));
  labelColor_->setWordWrap(true);
  right->addWidget(labelColor_);
  auto* palette = new TColorPalette(this);
  colorBox_ = palette;
  colorBox_->setObjectName(QStringLiteral("ColorBox"));
  TZT_ChannelData colours;
  InitChannelData(colours, cdkReal);
  colorBox_->SetMouseClickAction(mcaNone);
  colorBox_->SetChannelData(colours);
  colorBox_->SetColCount(6);
  colorBox_->SetRowCount(4);
  colorBox_->SetCellSize(kRowHeight);
  colorBox_->SetSelectedChannel(1);
  colorBox_->SetNoBoxResize(true);
  colorBox_->setFixedSize(6 * kRowHeight + 2 * TZT_Channels::kFrame, 4 * kRowHeight + 2 * TZT_Channels::kFrame);
  palette->OnPick = [this](int32_t channel) {
    Guarded("TFormChannelColorName.ColorBoxSelectCell", [&] { SelectColor(channel); });
  };
  right->addWidget(colorBox_, 0, Qt::AlignLeft);
  cbLikeQMB_ = new QCheckBox(QStringLiteral("Like QMB"), this);
  cbLikeQMB_->setObjectName(QStringLiteral("cbLikeQMB"));
  right->addWidget(cbLikeQMB_);
  right->addStretch();
  auto* ok = new QPushButton(QStringLiteral("Ok"), this);
  ok->setObjectName(QStringLiteral("OkBtn"));
  right->addWidget(ok, 0, Qt::AlignRight);
  body->addLayout(right, 1);
  layout->addLayout(body, 1);
  connect(ok, &QPushButton::clicked, this, &TFormChannelColorName::accept);
  connect(cbLikeQMB_, &QCheckBox::clicked, this,
          [this] { Guarded("TFormChannelColorName.cbLikeQMBClick", [&] { LikeQMBClick(); }); });
  for (QTableWidget* g : {grid_, gridSecond_}) {
    const int tag = g == grid_ ? 1 : 2;
    connect(g, &QTableWidget::currentCellChanged, this, [this, tag](int row, int, int, int) {
      Guarded("TFormChannelColorName.GridSelectCell", [&] {
        if (row >= 0) SelectCell(tag, row + 1);
      });
    });
    connect(g, &QTableWidget::cellClicked, this, [this, tag](int row, int) {
      Guarded("TFormChannelColorName.GridSelectCell", [&] { SelectCell(tag, row + 1); });
    });
  }
  LoadChannels('A', clBtnFace, TZT_ChannelData{}, 0, false, TZT_ChannelData{}, 0);
}

void TFormChannelColorName::LoadFromSession(TSessionItem& session) {
  TZT_ChannelData first = session.Channels;
  TZT_ChannelData second;
  int32_t firstCount = 0;
  int32_t secondCount = 0;
  bool hmvFirst = false;
  auto* zt = dynamic_cast<TZTSessionItem*>(&session);
  if (!session.Connected.load()) {
    firstCount = kChannelDataChannels;
  } else if (session.SessionType > 0) {
    firstCount = session.Datamanager ? session.Datamanager->GetChannelCount() : 0;
  } else if (zt != nullptr && zt->HasQmbPart()) {
    firstCount = zt->GetQmbStore()->GetChannelCount();
  } else if (zt != nullptr && zt->HasHmvPart()) {
    firstCount = zt->GetHmvStore()->GetChannelCount();
    first = zt->Snapshot()->HmvChannels;
    hmvFirst = true;
  }
  if (zt != nullptr && !hmvFirst && zt->HasQmbPart() && zt->HasHmvPart()) {
    secondCount = std::max(zt->GetHmvStore()->GetChannelCount(), 0);
    second = zt->Snapshot()->HmvChannels;
  }
  LoadChannels(SessionLetter(session.Index), session.Color, first, firstCount, hmvFirst, second, secondCount);
}

void TFormChannelColorName::LoadChannels(char letter, int32_t colour, const TZT_ChannelData& first,
                                         int32_t firstCount, bool firstGridHmv, const TZT_ChannelData& second,
                                         int32_t secondCount) {
  SetStripColor(colorPanel_, colour);
  setWindowTitle(ToQ(fmt::format("[{}] Channel Color and Name", letter)));
  data_ = {first, second};
  count_ = {std::clamp(firstCount, 0, kChannelDataChannels), std::clamp(secondCount, 0, kChannelDataChannels)};
  firstGridHmv_ = firstGridHmv;
  activeGrid_ = 1;
  selectedRow_ = {1, 1};
  namesChanged_ = false;
  setResult(QDialog::Rejected);
  const bool two = count_[1] > 0;
  for (QWidget* w : std::initializer_list<QWidget*>{secondPanel_, gridSecond_, cbLikeQMB_}) w->setVisible(two);
  cbLikeQMB_->setChecked(false);
  ShowGrid(1);
  if (two) ShowGrid(2);
  UpdateColorLabel();
  setFixedWidth(two ? kMaxWidth : kMinWidth);
  AdjustHeight();
}

void TFormChannelColorName::ShowGrid(int grid) {
  QTableWidget* g = Grid(grid);
  const int32_t count = count_[size_t(grid - 1)];
  const TZT_ChannelData& d = data_[size_t(grid - 1)];
  QSignalBlocker block(g);
  g->setRowCount(count);
  for (int32_t n = 1; n <= count; ++n) {
    auto* number = new QTableWidgetItem(QString::number(n));
    number->setFlags(Qt::ItemIsEnabled);
    number->setTextAlignment(Qt::AlignCenter);
    g->setItem(n - 1, 0, number);
    auto* name = new QTableWidgetItem(ToQ(GetChannelDataName(d, n)));
    name->setTextAlignment(Qt::AlignCenter);
    name->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsEditable);
    g->setItem(n - 1, 1, name);
  }
  PaintRows(grid);
}

void TFormChannelColorName::PaintRows(int grid) {
  QTableWidget* g = Grid(grid);
  const TZT_ChannelData& d = data_[size_t(grid - 1)];
  for (int row = 0; row < g->rowCount(); ++row) {
    const int32_t n = row + 1;
    const bool selected = grid == activeGrid_ && n == selectedRow_[size_t(grid - 1)];
    const TColor c = GetChannelDataColor(d, n);
    if (QTableWidgetItem* number = g->item(row, 0)) {
      number->setBackground(ToQColor(c));
      number->setForeground(ToQColor(GetFontColor(ResolveColor(c))));
    }
    if (QTableWidgetItem* name = g->item(row, 1))
      name->setBackground(ToQColor(selected ? kGradientInactiveCaption : clWhite));
  }
}

void TFormChannelColorName::AdjustHeight() {
  const int32_t larger = std::max(count_[0], count_[1]);
  const int rows = larger < 6 ? 7 : larger + 1;
  for (QTableWidget* g : {grid_, gridSecond_}) g->setFixedHeight(rows * kRowHeight + 2 * g->frameWidth());
  adjustSize();
  setFixedHeight(sizeHint().height());
}

void TFormChannelColorName::UpdateColorLabel() {
  labelColor_->setText(ToQ(fmt::format("Select color for {} channel {}", activeGrid_ == 2 ? "HMV" : "QMB",
                                       selectedRow_[size_t(activeGrid_ - 1)])));
}

void TFormChannelColorName::SelectCell(int grid, int32_t row) {
  if (grid != 1 && grid != 2) return;
  activeGrid_ = grid;
  selectedRow_[size_t(grid - 1)] = row >= 1 && row <= count_[size_t(grid - 1)] ? row : -1;
  UpdateColorLabel();
  PaintRows(1);
  PaintRows(2);
}

void TFormChannelColorName::SelectColor(int32_t paletteChannel) {
  const int32_t row = selectedRow_[size_t(activeGrid_ - 1)];
  if (row < 1 || row > count_[size_t(activeGrid_ - 1)]) return;
  SetChannelDataColor(data_[size_t(activeGrid_ - 1)], row, colorBox_->GetChannelColor(paletteChannel));
  PaintRows(activeGrid_);
}

void TFormChannelColorName::LikeQMBClick() {
  QSignalBlocker block(gridSecond_);
  for (int32_t n = 1; n <= count_[1]; ++n)
    if (QTableWidgetItem* name = gridSecond_->item(n - 1, 1)) name->setText(ToQ(GetChannelDataName(data_[0], n)));
}

bool TFormChannelColorName::TakeNames() {
  EndPendingEdit(grid_);
  EndPendingEdit(gridSecond_);
  // Every cell is read before any name changes.
  std::array<TZT_ChannelData, 2> next = data_;
  bool changed = false;
  for (int grid = 1; grid <= 2; ++grid) {
    for (int32_t n = 1; n <= count_[size_t(grid - 1)]; ++n) {
      const QTableWidgetItem* cell = Grid(grid)->item(n - 1, 1);
      const std::string typed = cell != nullptr ? FromQ(cell->text()) : std::string();
      // The names are stored as a ", "-separated list: refused, not changed.
      const std::string refusal = NameListRefusal((grid == 2 ? "HMV " : "") + ChannelField(n, "Name"), typed);
      if (!refusal.empty()) {
        RefuseCell(this, Grid(grid), n - 1, 1, refusal);
        return false;
      }
      if (typed != GetChannelDataName(next[size_t(grid - 1)], n)) changed = true;
      SetChannelDataName(next[size_t(grid - 1)], n, typed);
    }
  }
  data_ = next;
  namesChanged_ = changed;
  return true;
}

void TFormChannelColorName::accept() {
  bool ok = false;
  Guarded("TFormChannelColorName.OkBtnClick", [&] { ok = TakeNames(); });
  if (ok) QDialog::accept();
}

}  // namespace qmx
