/*
 * Lets the user edit two linear combinations, each on a tab of its own with a name and one factor
 * per channel. SetLinearArray writes the stored record into the name fields and factor cells as
 * text. From then on the text is what counts: accept runs Validate, which parses the fields back
 * into a copy and replaces linear_ only when the whole copy is good. The number format in fs_ is
 * shared by the display, the parsing and the key filter, so it has to be set before the values are
 * loaded.
 */
#include "dialogs/linear_combinations.h"

#include <QApplication>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>
#include <fmt/format.h>

#include <cmath>

#include "base/messages.h"
#include "dialogs/dialog_parts.h"
#include "dialogs/source_dialog_parts.h"
#include "sessions/channel_data.h"
#include "widgets/guarded.h"
#include "widgets/text.h"

namespace qmx {

namespace {

// Channels per factor grid. A combination has two grids, so kLinearFactorCount may be at most 24:
// channel 25 would land on the cell of channel 13.
constexpr int kColumns = 12;
constexpr int kColumnWidth = 52;
constexpr int kRowHeight = 20;

// Row 0 holds the channel titles, which can be neither selected nor edited, and row 1 the factors.
// The table owns its items.
QTableWidget* MakeFactorGrid(QWidget* parent, const QString& name, int firstChannel) {
  auto* g = new QTableWidget(2, kColumns, parent);
  g->setObjectName(name);
  g->horizontalHeader()->setVisible(false);
  g->verticalHeader()->setVisible(false);
  g->verticalHeader()->setDefaultSectionSize(kRowHeight);
  g->horizontalHeader()->setDefaultSectionSize(kColumnWidth);
  g->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  g->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  g->setSelectionMode(QAbstractItemView::SingleSelection);
  for (int c = 0; c < kColumns; ++c) {
    auto* title = new QTableWidgetItem(QStringLiteral(" Ch %1").arg(firstChannel + c));
    title->setFlags(Qt::ItemIsEnabled);
    title->setTextAlignment(Qt::AlignCenter);
    title->setBackground(g->palette().button());
    g->setItem(0, c, title);
    auto* factor = new QTableWidgetItem(QStringLiteral("0"));
    factor->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
    g->setItem(1, c, factor);
  }
  // With the scroll bars off, a cell outside this size could not be scrolled to by mouse, so the
  // size follows from the constants: 12 * 52 = 624 by 2 * 20 = 40 pixels, plus the frame.
  g->setFixedSize(kColumns * kColumnWidth + 2 * g->frameWidth(), 2 * kRowHeight + 2 * g->frameWidth());
  return g;
}

}  // namespace

TFormLinearCombs::TFormLinearCombs(QWidget* parent)
    : QDialog(parent), Beep([] { QApplication::beep(); }), fs_(WindowNumberFormat()) {
  setObjectName(QStringLiteral("FormLinearCombs"));
  setWindowTitle(QStringLiteral("Linear Combinations"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 6);
  colorPanel_ = AddColorStrip(this, layout);
  // Every key reaches the cell as typed ("1e3" is a number); "." and ","
  // show as the decimal separator. Ok refuses what does not parse.
  filter_ = new TNumberKeyFilter(
      [](QChar c) { return c == QChar(',') || c == QChar('.') ? TKeyVerdict::Separator : TKeyVerdict::Pass; },
      fs_.DecimalSeparator, this);
  // Beep is looked up at each call, so a replaced callback takes effect and an empty one means
  // silence.
  filter_->Beep = [this] {
    if (Beep) Beep();
  };
  pages_ = new QTabWidget(this);
  pages_->setObjectName(QStringLiteral("PageControl"));
  for (int lc = 1; lc <= 2; ++lc) {
    auto* page = new QWidget(pages_);
    auto* grid = new QGridLayout(page);
    grid->addWidget(new QLabel(QStringLiteral("Name: "), page), 0, 0);
    auto* edit = new QLineEdit(QStringLiteral("LC_%1").arg(lc), page);
    edit->setObjectName(QStringLiteral("Edit%1").arg(lc));
    edit->setMaximumWidth(200);
    names_[size_t(lc - 1)] = edit;
    grid->addWidget(edit, 0, 1, Qt::AlignLeft);
    grid->addWidget(new QLabel(QStringLiteral("Factors:"), page), 1, 0, 1, 2);
    for (int part = 0; part < 2; ++part) {
      auto* g = MakeFactorGrid(page, QStringLiteral("Grid_LC%1_%2").arg(lc).arg(part == 0 ? 'A' : 'B'),
                               part * kColumns + 1);
      g->setItemDelegate(new TFilteredDelegate(filter_, g));
      // Order of grids_: LC 1 channels 1-12, LC 1 channels 13-24, then the same for LC 2.
      // FactorCell and Validate compute the same index.
      grids_[size_t((lc - 1) * 2 + part)] = g;
      grid->addWidget(g, 2 + part, 0, 1, 2);
    }
    grid->setColumnStretch(1, 1);
    pages_->addTab(page, QStringLiteral("LC %1").arg(lc));
  }
  layout->addWidget(pages_);
  AddOkCancelRow(this, layout);
  // Comes last because the size hint has to include the tabs and the button row.
  setFixedSize(sizeHint());
}

// Cells already filled keep their old text, which Validate would then parse with the new
// separator; call this before SetLinearArray.
void TFormLinearCombs::SetFormat(const TFormatSettings& fs) {
  fs_ = fs;
  filter_->SetSeparator(fs.DecimalSeparator);
}

void TFormLinearCombs::SetSourceLetter(char letter) {
  setWindowTitle(ToQ(fmt::format("[{}] Linear Combinations", letter)));
}

void TFormLinearCombs::SetColour(int32_t colour) { SetStripColor(colorPanel_, colour); }

// Both arguments count from 1; outside the range the result is nullptr. Combination 2, channel 15
// gives grid (2 - 1) * 2 + 1 = 3, column 14 % 12 = 2.
QTableWidgetItem* TFormLinearCombs::FactorCell(int32_t comb, int32_t channel) const {
  if (comb < 1 || comb > 2 || channel < 1 || channel > kLinearFactorCount) return nullptr;
  const int part = channel > kColumns ? 1 : 0;
  return grids_[size_t((comb - 1) * 2 + part)]->item(1, (channel - 1) % kColumns);
}

// Validate reads the factors back from these texts, so they return only as precisely as FloatToStr
// writes them.
void TFormLinearCombs::SetLinearArray(const TLinearArray& value) {
  linear_ = value;
  for (int32_t lc = 1; lc <= 2; ++lc) {
    const TLinearData& d = linear_[size_t(lc - 1)];
    names_[size_t(lc - 1)]->setText(ToQ(d.Name));
    for (int32_t ch = 1; ch <= kLinearFactorCount; ++ch)
      FactorCell(lc, ch)->setText(ToQ(FloatToStr(d.Factors[size_t(ch - 1)], fs_)));
  }
}

bool TFormLinearCombs::Validate() {
  // Text in a cell editor that is still open is not yet in its item, and the loop below reads the
  // items.
  for (QTableWidget* g : grids_) EndPendingEdit(g);
  const std::string caption = FromQ(windowTitle());
  // Work on a copy: a refusal halfway through leaves linear_ as it was.
  TLinearArray next = linear_;
  for (int32_t lc = 1; lc <= 2; ++lc) {
    TLinearData& d = next[size_t(lc - 1)];
    const std::string lcName = "LC " + std::to_string(lc);
    const std::string typedName = FromQ(names_[size_t(lc - 1)]->text());
    if (const std::string refusal = NameListRefusal(lcName + ", Name", typedName); !refusal.empty()) {
      // The tab is switched first, since the refused field may be on the hidden one.
      pages_->setCurrentIndex(lc - 1);
      ErrorBox(refusal, caption);
      names_[size_t(lc - 1)]->setFocus(Qt::OtherFocusReason);
      return false;
    }
    d.Name = typedName;
    for (int32_t ch = 1; ch <= kLinearFactorCount; ++ch) {
      const std::string typed = FromQ(FactorCell(lc, ch)->text());
      // The trimmed text is parsed; the message quotes the input as typed.
      const std::string text(TrimText(typed));
      double v = 0;
      // An emptied cell is refused as any other that does not parse: 0 is typed.
      if (text.empty() || !TryStrToFloat(text, v, fs_) || !std::isfinite(v)) {
        pages_->setCurrentIndex(lc - 1);
        RefuseCell(this, grids_[size_t((lc - 1) * 2 + (ch > kColumns ? 1 : 0))], 1, (ch - 1) % kColumns,
                   FieldMessage(lcName + ", " + ChannelField(ch, "Factor"),
                                text.empty() ? std::string("Factor missing (0: the channel takes no part)")
                                             : "Invalid floating point input " + typed));
        return false;
      }
      d.Factors[size_t(ch - 1)] = v;
    }
  }
  linear_ = next;
  return true;
}

// Closes the dialog only if Validate returned true; ok starts as false, so a check that does not
// complete leaves it open.
void TFormLinearCombs::accept() {
  bool ok = false;
  Guarded("TFormLinearCombs.BtnOkClick", [&] { ok = Validate(); });
  if (ok) QDialog::accept();
}

}  // namespace qmx
