/*
 * Edits the signal names of four WIO boards with 32 bits each, one board at a time, in four tables
 * of eight rows. names_ holds all the boards, while the cells hold just the one numbered board_;
 * TakeCells copies cells to names_ and ShowBoard copies the other way. Every switch of board has
 * to take the cells before showing the next ones, or edits are lost. The usual order is load,
 * edit, Ok with Validate, then StoreToSession.
 */
#include "dialogs/digital_input_name.h"

#include <QButtonGroup>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QRadioButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include <mutex>

#include "base/messages.h"
#include "dialogs/dialog_parts.h"
#include "dialogs/source_dialog_parts.h"
#include "sessions/channel_data.h"
#include "sessions/zt_session.h"
#include "widgets/guarded.h"
#include "widgets/text.h"

namespace qmx {

namespace {

constexpr int kRowHeight = 24;
constexpr int kBits = 8;

}  // namespace

// The radio buttons get the board numbers 1..4 as their ids, so an id can be passed to SelectBoard
// unchanged.
TFormDigitalInputName::TFormDigitalInputName(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("FormDigitalInputName"));
  setWindowTitle(QStringLiteral("Digital Input Names"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 6);
  colorPanel_ = AddColorStrip(this, layout);
  auto* select = new QGroupBox(QStringLiteral(" Select WIO: "), this);
  select->setObjectName(QStringLiteral("RgSelectBoard"));
  auto* row = new QHBoxLayout(select);
  boards_ = new QButtonGroup(this);
  for (int b = 1; b <= 4; ++b) {
    auto* rb = new QRadioButton(QString::number(b), select);
    boards_->addButton(rb, b);
    row->addWidget(rb);
  }
  boards_->button(1)->setChecked(true);
  // idClicked comes from user clicks, not from setChecked, so LoadNames and SelectBoard can check
  // a button without triggering another switch.
  connect(boards_, &QButtonGroup::idClicked, this,
          [this](int id) { Guarded("TFormDigitalInputName.RgSelectBoardClick", [&] { SelectBoard(id); }); });
  auto* boardRow = new QHBoxLayout;
  boardRow->setContentsMargins(6, 0, 6, 0);
  boardRow->addWidget(select);
  layout->addLayout(boardRow);

  gbWIO_ = new QGroupBox(QStringLiteral(" WIO 1: "), this);
  gbWIO_->setObjectName(QStringLiteral("GbWIO"));
  auto* grids = new QHBoxLayout(gbWIO_);
  const char* names[] = {"Grid_0_7", "Grid_8_15", "Grid_16_23", "Grid_24_31"};
  for (int g = 0; g < 4; ++g) {
    auto* t = new QTableWidget(kBits, 2, gbWIO_);
    t->setObjectName(QString::fromLatin1(names[g]));
    t->setHorizontalHeaderLabels({QStringLiteral("Bit"), QStringLiteral("Name")});
    t->verticalHeader()->setVisible(false);
    t->verticalHeader()->setDefaultSectionSize(kRowHeight);
    t->horizontalHeader()->setFixedHeight(kRowHeight);
    t->horizontalHeader()->setSectionsClickable(false);
    t->setColumnWidth(0, 30);
    t->setColumnWidth(1, 110);
    t->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    t->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    t->setSelectionMode(QAbstractItemView::SingleSelection);
    for (int r = 0; r < kBits; ++r) {
      // Bits are numbered across the tables: row 3 of the third table (g = 2) is bit 2 * 8 + 3 =
      // 19. The flags leave this column neither editable nor selectable.
      auto* bit = new QTableWidgetItem(QString::number(g * kBits + r));
      bit->setFlags(Qt::ItemIsEnabled);
      bit->setTextAlignment(Qt::AlignCenter);
      bit->setBackground(t->palette().button());
      t->setItem(r, 0, bit);
      // Each name cell gets its item here, because TakeCells and ShowBoard use the result of
      // NameCell without a null check.
      t->setItem(r, 1, new QTableWidgetItem);
    }
    // With both scroll bars off the table must fit exactly: 30 + 110 = 140 wide, and eight rows
    // plus the header, 9 * 24 = 216 high, each plus the frame.
    t->setFixedSize(140 + 2 * t->frameWidth(), (kBits + 1) * kRowHeight + 2 * t->frameWidth());
    grids_[size_t(g)] = t;
    grids->addWidget(t);
  }
  auto* gbRow = new QHBoxLayout;
  gbRow->setContentsMargins(6, 0, 6, 0);
  gbRow->addWidget(gbWIO_);
  layout->addLayout(gbRow);
  AddOkCancelRow(this, layout);
  setFixedSize(sizeHint());
}

void TFormDigitalInputName::SetColour(int32_t colour) { SetStripColor(colorPanel_, colour); }

void TFormDigitalInputName::LoadFromSession(TZTSessionItem& session) {
  LoadNames(session.Snapshot()->WioSignalNames);
}

// Writes names_ as it stands and does not read the cells. Edits in the shown board are included
// once Validate or Names has taken them, so call this after the dialog was accepted.
void TFormDigitalInputName::StoreToSession(TZTSessionItem& session) const {
  session.SetWioSignalNames(names_);
}

// Sets board_ directly instead of calling SelectBoard, which would first copy the old cell texts
// over the names just loaded.
void TFormDigitalInputName::LoadNames(const TWIONames& names) {
  names_ = names;
  board_ = 1;
  boards_->button(1)->setChecked(true);
  ShowBoard();
}

// Maps a bit to its table and row: bit 19 is row 3 of grids_[2]. Outside 0..31 the result is null.
QTableWidgetItem* TFormDigitalInputName::NameCell(int32_t bit) const {
  if (bit < 0 || bit >= 32) return nullptr;
  return grids_[size_t(bit / kBits)]->item(bit % kBits, 1);
}

void TFormDigitalInputName::TakeCells() {
  // An edit still open in a cell is ended before the texts are read.
  for (QTableWidget* g : grids_) EndPendingEdit(g);
  // Kept as typed; Ok refuses what the stored list cannot hold.
  for (int32_t bit = 0; bit < 32; ++bit) names_[size_t(board_ - 1)][size_t(bit)] = FromQ(NameCell(bit)->text());
}

// Checks all four boards, including those not shown, and stops at the first refused name in board
// and bit order.
bool TFormDigitalInputName::Validate() {
  TakeCells();
  // The names are stored as a ", "-separated list.
  for (int32_t board = 1; board <= 4; ++board) {
    for (int32_t bit = 0; bit < 32; ++bit) {
      const std::string& name = names_[size_t(board - 1)][size_t(bit)];
      const std::string refusal =
          NameListRefusal("WIO " + std::to_string(board) + ", Bit " + std::to_string(bit) + ", Name", name);
      if (refusal.empty()) continue;
      // The board is shown first, so that the cell that gets the focus is the one holding the
      // refused name.
      SelectBoard(board);
      RefuseCell(this, grids_[size_t(bit / kBits)], bit % kBits, 1, refusal);
      return false;
    }
  }
  return true;
}

// Overwrites all 32 cells; edits not yet taken into names_ would be gone.
void TFormDigitalInputName::ShowBoard() {
  for (int32_t bit = 0; bit < 32; ++bit) NameCell(bit)->setText(ToQ(names_[size_t(board_ - 1)][size_t(bit)]));
}

void TFormDigitalInputName::SelectBoard(int32_t board) {
  if (board < 1 || board > 4) return;
  // Must come before board_ changes: when switching from 1 to 2, the cells still hold the names of
  // board 1 and would otherwise be stored under board 2.
  TakeCells();
  board_ = board;
  if (QAbstractButton* b = boards_->button(board)) b->setChecked(true);
  ShowBoard();
}

// Not const because it takes the cells first. The reference is to the member itself, so later
// edits and loads change what the caller sees.
const TWIONames& TFormDigitalInputName::Names() {
  TakeCells();
  return names_;
}

// The dialog closes just when Validate has returned true; ok starts as false, so a check that does
// not finish leaves it open.
void TFormDigitalInputName::accept() {
  bool ok = false;
  Guarded("TFormDigitalInputName.BtnOkClick", [&] { ok = Validate(); });
  if (ok) QDialog::accept();
}

}  // namespace qmx
