/*
 * Shows messages in a table of session letter, time and text, with an extra row wherever the date
 * changes. Each UpdateMessages call rebuilds the rows from a snapshot: one pass from the newest
 * message down finds how many fit the limit, a second pass from the oldest of these up fills them,
 * and SetRows hands them to the model. The buttons do no work themselves but trigger the actions
 * given to BindActions. The view registers itself in MessageChild, and closing it hides it, so it
 * goes on taking messages.
 */
#include "views/message_child.h"

#include <fmt/format.h>

#include <QAction>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QTableView>
#include <QVBoxLayout>

#include "base/debug_conf.h"
#include "base/utils.h"
#include "widgets/colors.h"
#include "widgets/guarded.h"
#include "widgets/text.h"

namespace qmx {

// The view constructed last, or null before the first and after that view's destruction; test it
// before use.
TMessageChild* MessageChild = nullptr;

namespace {

constexpr int kDesignWidth = 685;
constexpr int kDesignHeight = 122;
constexpr int kBottomHeight = 34;
constexpr int kButtonWidth = 98;

}  // namespace

// ---- Model ------------------------------------------------------------------------------------

int TMessageRowModel::rowCount(const QModelIndex& parent) const {
  // Qt asks with a valid parent for the children of a cell. A table has none, so the answer there
  // must be 0.
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int TMessageRowModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : 3;
}

QVariant TMessageRowModel::data(const QModelIndex& index, int role) const {
  QVariant result;
  Guarded("TMessageRowModel.data", [&] {
    // This return leaves only the lambda; result then stays an invalid QVariant, which Qt takes as
    // "use the default".
    if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return;
    const TRow& row = rows_[static_cast<size_t>(index.row())];
    const int col = index.column();
    switch (role) {
      case Qt::DisplayRole:
        result = col == 0 ? row.Letter : col == 1 ? row.Time : row.Text;
        break;
      case Qt::BackgroundRole:
        // A date row has no Item, so it gets no session colour, no message colour and no tooltip.
        if (row.Item && col == 0) result = ToQColor(row.Item->Colour);
        break;
      case Qt::ForegroundRole:
        if (!row.Item) break;
        if (col == 0) {
          // The letter stands on the session's colour, so its font colour is derived from that
          // background and not from the message kind.
          result = ToQColor(GetFontColor(row.Item->Colour));
        } else {
          switch (row.Item->Kind) {
            case mkError: result = ToQColor(clRed); break;
            case mkWarning: result = ToQColor(clBlue); break;
            default: result = ToQColor(clBlack); break;
          }
        }
        break;
      // The paragraph tag makes Qt treat the tip as rich text, which it wraps. The message must be
      // escaped for that, or a "<" in it would be read as markup.
      case Qt::ToolTipRole:
        // The whole text, wrapped, where the column cuts it.
        if (row.Item && col == 2) result = QStringLiteral("<p>") + row.Text.toHtmlEscaped() + QStringLiteral("</p>");
        break;
      case Qt::TextAlignmentRole:
        if (col == 0) result = int(Qt::AlignCenter);
        else result = int(Qt::AlignLeft | Qt::AlignVCenter);
        break;
      default:
        break;
    }
  });
  return result;
}

QVariant TMessageRowModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  if (section == 1) return QStringLiteral("Time");
  if (section == 2) return QStringLiteral("Text");
  return QString();
}

void TMessageRowModel::SetRows(std::vector<TRow> rows) {
  // The exchange must lie between the two reset calls: they tell the table that its old indexes
  // are void. A reset also drops the user's selection.
  beginResetModel();
  rows_ = std::move(rows);
  endResetModel();
}

// ---- View -------------------------------------------------------------------------------------

TMessageChild::TMessageChild(int32_t index, TChildNotifyCallback callback)
    : TMDIChild(index, std::move(callback)) {
  logPrefix_ = fmt::format("TMessageChild[{}]", index);
  // OnFormCreate in the base reads this title as the design caption, so it has to be set in the
  // constructor.
  setWindowTitle(QStringLiteral("Z+T  QMX : Messages"));
  QFont f = font();
  f.setFamily(QStringLiteral("Tahoma"));
  f.setPixelSize(11);
  setFont(f);
  resize(kDesignWidth, kDesignHeight);
  setMinimumWidth(350);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  model_ = new TMessageRowModel(this);
  listView_ = new QTableView(this);
  listView_->setModel(model_);
  listView_->setShowGrid(true);
  listView_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  listView_->setSelectionBehavior(QAbstractItemView::SelectRows);
  listView_->setSelectionMode(QAbstractItemView::SingleSelection);
  listView_->setSortingEnabled(false);
  listView_->verticalHeader()->hide();
  // Must come after setFont, because the row height is derived from the height of the font chosen
  // above.
  listView_->verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 4);
  listView_->horizontalHeader()->setSectionsClickable(false);
  // The text column takes whatever width is left, which is why only columns 0 and 1 have widths to
  // set and store.
  listView_->horizontalHeader()->setStretchLastSection(true);
  listView_->horizontalHeader()->setHighlightSections(false);
  listView_->horizontalHeader()->setMinimumSectionSize(16);
  listView_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  listView_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  QPalette p = listView_->palette();
  // The message colours are fixed, so the background is fixed as well: black text on a dark
  // theme's base could not be read.
  p.setColor(QPalette::Base, Qt::white);
  listView_->setPalette(p);
  listView_->setColumnWidth(0, 20);
  listView_->setColumnWidth(1, 64);
  layout->addWidget(listView_, 1);

  bottomPanel_ = new QWidget(this);
  bottomPanel_->setFixedHeight(kBottomHeight);
  auto* bottom = new QHBoxLayout(bottomPanel_);
  bottom->setContentsMargins(4, 4, 4, 4);
  bottom->setSpacing(4);
  bottom->addStretch(1);
  btnClear_ = new QPushButton(QStringLiteral("Clear Messages"), bottomPanel_);
  btnSave_ = new QPushButton(QStringLiteral("Save Messages"), bottomPanel_);
  for (QPushButton* b : {btnClear_, btnSave_}) {
    b->setMinimumWidth(kButtonWidth);
    b->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
    bottom->addWidget(b);
  }
  layout->addWidget(bottomPanel_);

  // The action is looked up at the click and not now, so BindActions may come later. Until then a
  // click does nothing.
  connect(btnClear_, &QPushButton::clicked, this, [this] {
    Guarded(logPrefix_ + ".BtnClear", [&] {
      if (clearAction_) clearAction_->trigger();
    });
  });
  connect(btnSave_, &QPushButton::clicked, this, [this] {
    Guarded(logPrefix_ + ".BtnSave", [&] {
      if (saveAction_) saveAction_->trigger();
    });
  });
  MessageChild = this;
}

TMessageChild::~TMessageChild() {
  Log(".FormDestroy");
  // A newer view may have taken the pointer over; it must not be cleared by the end of an older
  // one.
  if (MessageChild == this) MessageChild = nullptr;
}

void TMessageChild::OnFormCreate() {
  // The limit counts table rows, date rows included, and not messages.
  limit_ = 100;
  // Binary 111: bit n admits messages of kind n, so kinds 0, 1 and 2 are shown.
  kindMask_ = 7;
  TMDIChild::OnFormCreate();
}

void TMessageChild::BindActions(QAction* clearAction, QAction* saveAction) {
  clearAction_ = clearAction;
  saveAction_ = saveAction;
  // A menu text marks its shortcut letter with "&", which is removed for the button: "&Clear
  // Messages" becomes "Clear Messages". A null action leaves the text from the constructor.
  if (clearAction != nullptr) btnClear_->setText(clearAction->text().remove('&'));
  if (saveAction != nullptr) btnSave_->setText(saveAction->text().remove('&'));
}

void TMessageChild::UpdateMessages(const TMessageSnapshot& list) {
  const auto c = static_cast<int32_t>(list.size());
  // Growth since the last call: 5 messages before and 8 now give 3 fresh ones. After the list was
  // cleared the value is negative and the window is not brought up.
  const int32_t fresh = c - lastCount_;
  lastCount_ = c;

  // Counting pass from the newest message down.
  int32_t rows = 0;
  int32_t newest = -1;
  int32_t oldest = -1;
  std::string lastDate;
  bool haveDate = false;
  for (int32_t i = c - 1; i >= 0; --i) {
    const TMessageItem& m = *list[static_cast<size_t>(i)];
    // Messages of a hidden kind use up none of the limit. The filling pass must apply the same
    // test, or its rows would not agree with this count.
    if ((kindMask_ & (1u << m.Kind)) == 0) continue;
    if (newest < 0) newest = i;
    oldest = i;
    ++rows;
    const std::string date = MessageDateText(m.Time);
    // Counts the date row the filling pass will add. With limit 4 and messages dated, from the
    // newest, D2, D2, D1, the count runs 2, 3, 5 and stops. Filling gives D1, message, D2,
    // message, message; the trim then removes the first row, here the D1 date.
    if (!haveDate || date != lastDate) ++rows;
    lastDate = date;
    haveDate = true;
    if (limit_ > 0 && rows >= limit_) break;
  }

  // Filling pass from the oldest counted message up.
  std::vector<TMessageRowModel::TRow> out;
  out.reserve(static_cast<size_t>(rows));
  if (oldest >= 0) {
    std::string prevDate;
    std::string prevTime;
    bool first = true;
    for (int32_t i = oldest; i <= newest; ++i) {
      const auto& item = list[static_cast<size_t>(i)];
      if ((kindMask_ & (1u << item->Kind)) == 0) continue;
      const std::string date = MessageDateText(item->Time);
      if (first || date != prevDate) {
        TMessageRowModel::TRow dateRow;
        dateRow.Text = ToQ(date);
        out.push_back(std::move(dateRow));
      }
      TMessageRowModel::TRow row;
      row.Item = item;
      row.Letter = item->Session == kNoSession ? QStringLiteral(" ")
                                                : QString(QChar(SessionLetter(item->Session)));
      const std::string time = MessageTimeText(item->Time);
      // Successive messages with the same time text show it only once, on the first of them.
      if (first || time != prevTime) row.Time = ToQ(time);
      std::string text = item->Text;
      // A message with Count 3 and text "Timeout" reads "Timeout (3)"; a count of 1 is not shown.
      if (item->Count > 1) text += fmt::format(" ({})", item->Count);
      row.Text = ToQ(text);
      out.push_back(std::move(row));
      prevDate = date;
      prevTime = time;
      first = false;
    }
  }
  // The counting pass may stop on a date row; the limit counts both kinds.
  if (limit_ > 0 && static_cast<int32_t>(out.size()) > limit_)
    out.erase(out.begin(), out.begin() + (static_cast<int32_t>(out.size()) - limit_));
  model_->SetRows(std::move(out));

  if (fresh > 0) {
    for (int32_t i = c - 1; i >= c - fresh && i >= 0; --i) {
      const TMessageItem& m = *list[static_cast<size_t>(i)];
      if ((kindMask_ & (1u << m.Kind)) == 0) continue;
      // Information alone does not bring up a hidden window. One fresh message of another admitted
      // kind is enough, so the loop ends there. The scroll needs the new rows and therefore
      // follows SetRows.
      if (m.Kind == mkInfo) continue;
      show();
      listView_->scrollToBottom();
      break;
    }
  }
}

void TMessageChild::SetLimit(int32_t value) {
  // A negative limit is ignored, and 0 means no limit.
  if (value < 0) return;
  limit_ = value;
  // This is a copy, so the model's own rows stay untouched until SetRows exchanges them inside a
  // reset.
  auto rows = model_->Rows();
  if (limit_ > 0 && static_cast<int32_t>(rows.size()) > limit_) {
    // The oldest rows stand first and go first: 120 rows with limit 100 lose the first 20. Raising
    // the limit brings nothing back until the next UpdateMessages.
    rows.erase(rows.begin(), rows.begin() + (static_cast<int32_t>(rows.size()) - limit_));
    model_->SetRows(std::move(rows));
  }
}

void TMessageChild::ResetHeaders() {
  // Ends with the header visible; hiding it in between makes the table lay it out anew.
  listView_->horizontalHeader()->hide();
  listView_->horizontalHeader()->show();
}

void TMessageChild::ReadSettings(TAppSettings& settings, const std::string& prefix) {
  TMDIChild::ReadSettings(settings, prefix);
  const bool visible = settings.GetBool(prefix + "Visible", true);
  saveFileName_ = settings.GetString(prefix + "SaveFileName", "");
  autoSave_ = settings.GetBool(prefix + "AutoSave", false);
  const std::string columns = settings.GetString(prefix + "Columns", "");
  if (!columns.empty()) {
    std::vector<std::string> parts;
    // SaveSettings writes a space after the second width as well, so "20 64 " may yield an empty
    // part, which is dropped here.
    for (const std::string& p : SplitString(columns, " "))
      if (!p.empty()) parts.push_back(p);
    bool good = parts.size() >= 2;
    if (good) {
      // Each width counts by itself: "20 x" sets column 0 to 20, leaves column 1 as it was and
      // reports the text. With fewer than two parts neither width is set.
      for (int col = 0; col < 2; ++col) {
        int32_t w = 0;
        if (TryStrToInt(parts[static_cast<size_t>(col)], w) && w >= 0)
          listView_->setColumnWidth(col, w);
        else
          good = false;
      }
    }
    // What could not be read keeps its text while the widths stay as read.
    if (!good) {
      // Read back from the table, so a column whose text was refused is reported with the width it
      // really has.
      const std::string used = fmt::format("{} {}", listView_->columnWidth(0), listView_->columnWidth(1));
      settings.ReportBadValue(prefix + "Columns", columns, "has a width that is not a whole number, read as " + used,
                              used + " ");
    }
  }
  ResetHeaders();
  // Comes last, so the window appears with its stored bounds and column widths already in place.
  setVisible(visible);
}

void TMessageChild::SaveSettings(TAppSettings& settings, const std::string& prefix) {
  TMDIChild::SaveSettings(settings, prefix);
  settings.SetBool(prefix + "Visible", isVisible());
  settings.SetString(prefix + "SaveFileName", saveFileName_);
  settings.SetBool(prefix + "AutoSave", autoSave_);
  // Column 2 is left out because it stretches with the window.
  settings.SetString(prefix + "Columns", fmt::format("{} {} ", listView_->columnWidth(0),
                                                     listView_->columnWidth(1)));
}

void TMessageChild::SetInactiveChild() { Log(".SetInactiveChild"); }

void TMessageChild::FormActivate() {
  Log(".FormActivate");
  TMDIChild::FormActivate();
}

void TMessageChild::FormDeactivate() {
  Log(".FormDeactivate");
  TMDIChild::FormDeactivate();
}

void TMessageChild::FormClose(bool& hideOnly) {
  // The base must run first, as it sets hideOnly to false. In the other order the close would
  // delete the view and MessageChild would become null.
  TMDIChild::FormClose(hideOnly);
  hideOnly = true;
}

}  // namespace qmx
