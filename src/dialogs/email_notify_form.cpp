/*
 * Edits a private list of e-mail rules in which row i of list_ and entry i of rules_ belong
 * together, so adding, changing and removing must touch both. LoadNotifications fills the pair
 * with copies, selecting a row puts its rule into the input widgets, and RuleFromInputs builds a
 * fresh rule from those widgets for AddRule and ChangeRule. While code rather than the user alters
 * the list or the check marks, changing_ is set, and the handlers of both do nothing. The handlers
 * of the other inputs do not look at changing_, so methods that fill those inputs set the button
 * states last.
 */
#include "dialogs/email_notify_form.h"

#include <QComboBox>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "base/messages.h"
#include "base/utils.h"
#include "dialogs/dialog_parts.h"
#include "widgets/guarded.h"
#include "widgets/text.h"

namespace qmx {

namespace {

// Start widths in pixels of the four text columns; entry i belongs to tree column
// kFirstSizedColumn + i, that is columns 3 to 6.
const std::array<int, 4> kColumnWidths = {76, 86, 114, 114};
constexpr int kFirstSizedColumn = 3;  // "Message"
const int kGroupColumns[kNotifyClassCount] = {2, 3, 2, 3};

// The separator goes before each line but the first: {"a", "b"} with "/" gives "a/b", and an empty
// vector gives an empty string.
std::string JoinLines(const std::vector<std::string>& lines, const char* sep) {
  std::string s;
  for (size_t i = 0; i < lines.size(); ++i) s += (i ? sep : "") + lines[i];
  return s;
}

}  // namespace

TFormEmailNotify2::TFormEmailNotify2(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("FormEmailNotify2"));
  setWindowTitle(QStringLiteral("Email Notification"));
  setMinimumSize(864, 502);
  auto* layout = new QVBoxLayout(this);
  auto* top = new QHBoxLayout;

  auto* mailBox = new QGroupBox(QStringLiteral(" Email: "), this);
  auto* ml = new QGridLayout(mailBox);
  ml->addWidget(new QLabel(QStringLiteral("Address"), mailBox), 0, 0);
  email_ = new QLineEdit(mailBox);
  email_->setObjectName(QStringLiteral("EmailInput"));
  ml->addWidget(email_, 0, 1, 1, 3);
  ml->addWidget(new QLabel(QStringLiteral("Subject"), mailBox), 1, 0);
  subject_ = new QLineEdit(ToQ(kDefaultNotificationSubject), mailBox);
  subject_->setObjectName(QStringLiteral("SubjectInput"));
  ml->addWidget(subject_, 1, 1, 1, 3);
  btnAdd_ = new QPushButton(QStringLiteral("Add"), mailBox);
  btnChange_ = new QPushButton(QStringLiteral("Change"), mailBox);
  btnRemove_ = new QPushButton(QStringLiteral("Remove"), mailBox);
  btnAdd_->setObjectName(QStringLiteral("btnAdd"));
  btnChange_->setObjectName(QStringLiteral("btnChange"));
  btnRemove_->setObjectName(QStringLiteral("btnRemove"));
  // Nothing is checked and no row is selected yet, so none of the three could do its work.
  for (QPushButton* b : {btnAdd_, btnChange_, btnRemove_}) b->setEnabled(false);
  ml->addWidget(btnAdd_, 2, 1);
  ml->addWidget(btnChange_, 2, 2);
  ml->addWidget(btnRemove_, 2, 3);
  top->addWidget(mailBox, 1);

  auto* textBox = new QGroupBox(QStringLiteral(" Additional Text: "), this);
  auto* tl = new QVBoxLayout(textBox);
  memo_ = new QPlainTextEdit(textBox);
  memo_->setObjectName(QStringLiteral("Memo1"));
  tl->addWidget(memo_);
  top->addWidget(textBox, 1);
  layout->addLayout(top);

  auto* msgBox = new QGroupBox(QStringLiteral(" Message: "), this);
  auto* gl = new QGridLayout(msgBox);
  comboClass_ = new QComboBox(msgBox);
  comboClass_->setObjectName(QStringLiteral("ComboPreSelect"));
  // The position in this combo is the NotifyClass number 0..3 of a rule and also the page number
  // of stack_; a new order here would change the meaning of stored rules.
  comboClass_->addItems({QStringLiteral("Error, Warning"), QStringLiteral("Info"),
                         QStringLiteral("Internal Hardware Error"),
                         QStringLiteral("Internal Software Error")});
  gl->addWidget(comboClass_, 0, 0);
  gl->addWidget(new QLabel(QStringLiteral("Source"), msgBox), 0, 1);
  comboSource_ = new QComboBox(msgBox);
  comboSource_->setObjectName(QStringLiteral("ComboSource"));
  // The item data, not the text, is what RuleFromInputs stores as Source and SelectRule looks up.
  comboSource_->addItem(QStringLiteral("- All -"), -1);
  gl->addWidget(comboSource_, 0, 2);
  gl->addWidget(new QLabel(QStringLiteral("Notify"), msgBox), 0, 3);
  comboNotify_ = new QComboBox(msgBox);
  comboNotify_->setObjectName(QStringLiteral("ComboNotify"));
  // Position 1 is read as nkAlways and anything else as nkOnce.
  comboNotify_->addItems({QStringLiteral("Once"), QStringLiteral("Always")});
  gl->addWidget(comboNotify_, 0, 4);
  gl->addWidget(new QLabel(QStringLiteral("Class"), msgBox), 1, 0, Qt::AlignTop);
  stack_ = new QStackedWidget(msgBox);
  const char* const kNames[] = {"MsgClassErrorWarning", "MsgClassInfos", "MsgClassHW",
                                "MsgClassSW"};
  for (int c = 0; c < kNotifyClassCount; ++c) {
    auto* g = new QListWidget(stack_);
    g->setObjectName(QString::fromLatin1(kNames[c]));
    g->setFlow(QListView::TopToBottom);
    g->setWrapping(true);
    g->setResizeMode(QListView::Adjust);
    g->setSelectionMode(QAbstractItemView::NoSelection);
    for (const TMessageRecord& r : NotifyClassGroup(c)) {
      auto* item = new QListWidgetItem(ToQ(r.Text), g);
      // The message code travels with the item, so CheckedCodes and SelectRule do not depend on
      // the text or the row.
      item->setData(Qt::UserRole, r.Code);
      item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
      item->setCheckState(Qt::Unchecked);
    }
    g->setSpacing(1);
    g->setProperty("columns", kGroupColumns[c]);
    // Connected after the group is filled, so the check states set above do not reach
    // GroupItemChanged.
    connect(g, &QListWidget::itemChanged, this, [this, g](QListWidgetItem* item) {
      Guarded("TFormEmailNotify2.MsgClassItemClick", [&] { GroupItemChanged(g, item); });
    });
    groups_[static_cast<size_t>(c)] = g;
    stack_->addWidget(g);
  }
  stack_->setMinimumHeight(140);
  gl->addWidget(stack_, 1, 1, 1, 4);
  layout->addWidget(msgBox, 1);

  list_ = new QTreeWidget(this);
  list_->setObjectName(QStringLiteral("ListViewNotifications"));
  list_->setRootIsDecorated(false);
  list_->setColumnCount(7);
  list_->setHeaderLabels({QString(), QStringLiteral("Notify"), QStringLiteral("Source"),
                          QStringLiteral("Message"), QStringLiteral("Additional"),
                          QStringLiteral("Email Address"), QStringLiteral("Email Subject")});
  list_->setColumnWidth(0, 24);
  list_->setColumnWidth(1, 56);
  list_->setColumnWidth(2, 56);
  list_->setSelectionBehavior(QAbstractItemView::SelectRows);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  ResetColumnWidths();
  layout->addWidget(list_, 1);

  QPushButton* ok = nullptr;
  QPushButton* cancel = nullptr;
  layout->addLayout(NewOkCancelRow(this, ok, cancel, false));

  connect(btnAdd_, &QPushButton::clicked, this,
          [this] { Guarded("TFormEmailNotify2.btnAddClick", [&] { AddRule(); }); });
  connect(btnChange_, &QPushButton::clicked, this,
          [this] { Guarded("TFormEmailNotify2.btnChangeClick", [&] { ChangeRule(); }); });
  connect(btnRemove_, &QPushButton::clicked, this,
          [this] { Guarded("TFormEmailNotify2.btnRemoveClick", [&] { RemoveRule(); }); });
  // Rows are also selected and taken out by code; changing_ keeps that from loading a rule over
  // the inputs. An empty selection is passed on as -1.
  connect(list_, &QTreeWidget::itemSelectionChanged, this, [this] {
    Guarded("TFormEmailNotify2.ListViewNotificationsSelectItem", [&] {
      if (changing_) return;
      const auto sel = list_->selectedItems();
      SelectRule(sel.isEmpty() ? -1 : list_->indexOfTopLevelItem(sel.first()));
    });
  });
  // Column 0 holds the check box. Ticking it writes Enabled into the dialog's rule at once,
  // without Change; texts set in other columns are ignored.
  connect(list_, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem* item, int column) {
    if (changing_ || column != 0) return;
    const int i = list_->indexOfTopLevelItem(item);
    if (i >= 0 && static_cast<size_t>(i) < rules_.size())
      rules_[static_cast<size_t>(i)]->Enabled = item->checkState(0) == Qt::Checked;
  });
  // UpdateButtons comes first because it enables Change whenever a row is selected; after a switch
  // of class both Change and Remove have to be off, as the check marks now shown belong to another
  // group.
  connect(comboClass_, &QComboBox::currentIndexChanged, this, [this](int index) {
    // The combo reports -1 when it has no current entry; page 0 is shown then.
    stack_->setCurrentIndex(std::max(0, index));
    UpdateButtons();
    btnChange_->setEnabled(false);
    btnRemove_->setEnabled(false);
  });
  // Runs for changes made by code too, since it does not test changing_.
  auto inputChange = [this] { UpdateButtons(); };
  connect(email_, &QLineEdit::textChanged, this, inputChange);
  connect(subject_, &QLineEdit::textChanged, this, inputChange);
  connect(memo_, &QPlainTextEdit::textChanged, this, inputChange);
  connect(comboSource_, &QComboBox::currentIndexChanged, this, inputChange);
  connect(comboNotify_, &QComboBox::currentIndexChanged, this, inputChange);
  resize(864, 560);
}

// Sets the remembered widths and the real columns together. LoadNotifications calls it so that
// columns widened for earlier rules start again from their base width.
void TFormEmailNotify2::ResetColumnWidths() {
  columnWidths_ = kColumnWidths;
  for (int i = 0; i < 4; ++i) list_->setColumnWidth(kFirstSizedColumn + i, columnWidths_[static_cast<size_t>(i)]);
}

// With no current entry (-1) this is group 0, matching the page the class handler shows.
QListWidget* TFormEmailNotify2::CurrentGroup() const {
  return groups_[static_cast<size_t>(std::clamp(comboClass_->currentIndex(), 0, 3))];
}

// Unchecks silently: the items' handler is held off, so the caller has to set the buttons itself.
// The old flag is put back instead of false because LoadNotifications calls this with changing_
// already set and still needs it.
void TFormEmailNotify2::ClearGroup(QListWidget* group) {
  const bool old = changing_;
  changing_ = true;
  for (int i = 0; i < group->count(); ++i) group->item(i)->setCheckState(Qt::Unchecked);
  changing_ = old;
}

void TFormEmailNotify2::GroupItemChanged(QListWidget* group, QListWidgetItem* item) {
  if (changing_) return;
  // Each setCheckState below fires itemChanged again; without the flag this method would call
  // itself and undo its own work.
  changing_ = true;
  const int row = group->row(item);
  const bool checked = item->checkState() == Qt::Checked;
  if (row == 0) {
    for (int i = 1; i < group->count(); ++i) group->item(i)->setCheckState(item->checkState());
  } else if (!checked) {
    group->item(0)->setCheckState(Qt::Unchecked);
  } else {
    bool all = true;
    for (int i = 1; i < group->count(); ++i) all = all && group->item(i)->checkState() == Qt::Checked;
    if (all) group->item(0)->setCheckState(Qt::Checked);
  }
  changing_ = false;
  UpdateButtons();
}

// Looks at the shown group only; ticks left in the other three pages do not enable Add.
bool TFormEmailNotify2::AnyChecked() const {
  const QListWidget* g = CurrentGroup();
  for (int i = 0; i < g->count(); ++i)
    if (g->item(i)->checkState() == Qt::Checked) return true;
  return false;
}

// The codes of the shown group in list order. When item 0 is checked, its code alone stands for
// the group and the single codes are left out; SelectRule does the reverse.
std::vector<int32_t> TFormEmailNotify2::CheckedCodes() const {
  const QListWidget* g = CurrentGroup();
  std::vector<int32_t> codes;
  if (g->count() == 0) return codes;
  if (g->item(0)->checkState() == Qt::Checked) return {g->item(0)->data(Qt::UserRole).toInt()};
  for (int i = 1; i < g->count(); ++i)
    if (g->item(i)->checkState() == Qt::Checked) codes.push_back(g->item(i)->data(Qt::UserRole).toInt());
  return codes;
}

// Leaves Remove alone, which only SelectRule switches on. Change asks for a selected row here;
// whether a message is checked is found out in RuleFromInputs.
void TFormEmailNotify2::UpdateButtons() {
  btnAdd_->setEnabled(AnyChecked());
  btnChange_->setEnabled(!list_->selectedItems().isEmpty());
}

// Works on copies, so the caller's rules stay as they were whatever is edited here.
void TFormEmailNotify2::LoadNotifications(const std::vector<TNotificationPtr>& rules) {
  changing_ = true;
  rules_.clear();
  list_->clear();
  ResetColumnWidths();
  for (const TNotificationPtr& r : rules) {
    // Skipped entries take no index: from {mail, popup, mail} the dialog holds rules 0 and 1, so
    // an index here is not one into the caller's list.
    if (!r || r->IsPopup()) continue;
    rules_.push_back(TNotification::CreateCopy(*r));
    AddListEntry(*rules_.back());
  }
  // The first rule's recipients are offered as the address for a new rule. This fires textChanged,
  // which is one reason the buttons are switched off at the end.
  email_->setText(rules_.empty() ? QString() : ToQ(rules_.front()->Recipients));
  for (QListWidget* g : groups_) ClearGroup(g);
  changing_ = false;
  btnAdd_->setEnabled(false);
  btnRemove_->setEnabled(false);
  btnChange_->setEnabled(false);
}

// An index out of range gives nullptr. The pointer leads to the dialog's own rule, not to another
// copy.
TNotificationPtr TFormEmailNotify2::GetNotification(int32_t index) const {
  if (index < 0 || static_cast<size_t>(index) >= rules_.size()) return nullptr;
  return rules_[static_cast<size_t>(index)];
}

// clear() takes the "- All -" entry out too, so it is added again before the sessions, and the
// choice goes back to it.
void TFormEmailNotify2::FillSourceCombo(const std::vector<int32_t>& sessions) {
  comboSource_->clear();
  comboSource_->addItem(QStringLiteral("- All -"), -1);
  for (const int32_t s : sessions) comboSource_->addItem(QString(QLatin1Char(SessionLetter(s))), s);
  comboSource_->setCurrentIndex(0);
}

// Appends the row at the end of the list, so the rule has to be the last one in rules_ for the two
// to keep the same index.
void TFormEmailNotify2::AddListEntry(const TNotification& rule) {
  const bool old = changing_;
  changing_ = true;
  auto* item = new QTreeWidgetItem(list_);
  item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
  item->setCheckState(0, rule.Enabled ? Qt::Checked : Qt::Unchecked);
  item->setText(1, ToQ(rule.GetKindText()));
  item->setText(2, rule.Source == kAllSources ? QStringLiteral("All")
                                              : QString(QLatin1Char(SessionLetter(rule.Source))));
  // The "/" between the extra lines is for display only; the rule keeps them apart.
  const std::string texts[4] = {rule.Description, JoinLines(rule.Lines, "/"), rule.Recipients,
                                rule.Subject};
  const QFontMetrics fm(list_->font());
  for (int i = 0; i < 4; ++i) {
    const int col = kFirstSizedColumn + i;
    item->setText(col, ToQ(texts[i]));
    // Columns only grow, and only for a text with more characters than its header. A "Message"
    // text 130 pixels wide gives max(76, 130 + 12) = 142, and a later one of 50 pixels leaves the
    // 142.
    if (item->text(col).size() > list_->headerItem()->text(col).size()) {
      int& w = columnWidths_[static_cast<size_t>(i)];
      w = std::max(w, fm.horizontalAdvance(item->text(col)) + 12);
      list_->setColumnWidth(col, w);
    }
  }
  changing_ = old;
}

// Checks the address, then each recipient, the subject and the check marks, and stops at the first
// that fails. It changes neither rules_ nor the list, so a refusal leaves the dialog's rules
// whole.
TNotificationPtr TFormEmailNotify2::RuleFromInputs() {
  const std::string caption = FromQ(windowTitle());
  const std::string address = FromQ(email_->text().trimmed());
  if (NormalizeRecipients(address).empty()) {
    ErrorBox("Email Address missing", caption);
    email_->setFocus(Qt::OtherFocusReason);
    return nullptr;
  }
  // One bad recipient refuses the whole field, and the box quotes the full typed text, not just
  // that recipient.
  for (const std::string& one : SplitString(NormalizeRecipients(address), ",")) {
    if (IsMailAddress(one)) continue;
    RefuseField(this, email_, "Email Address", address, kMailAddressAccepts);
    return nullptr;
  }
  const std::string subject = FromQ(subject_->text().trimmed());
  if (subject.empty()) {
    ErrorBox("Email Subject missing", caption);
    return nullptr;
  }
  const std::vector<int32_t> codes = CheckedCodes();
  if (codes.empty()) return nullptr;  // "Add" and "Change" need a checked message
  auto rule = std::make_shared<TNotification>();
  rule->Enabled = true;
  rule->Kind = comboNotify_->currentIndex() == 1 ? nkAlways : nkOnce;
  // A combo without a current entry has no data to read, so it counts as all sources.
  rule->Source = comboSource_->currentIndex() < 0 ? kAllSources : comboSource_->currentData().toInt();
  rule->NotifyClass = static_cast<uint8_t>(std::clamp(comboClass_->currentIndex(), 0, 3));
  const QString memo = memo_->toPlainText();
  // Blank lines are dropped, the others keep their own spaces: "a", "" and " b" become {"a", "
  // b"}.
  for (const QString& l : memo.split(QLatin1Char('\n')))
    if (!l.trimmed().isEmpty()) rule->Lines.push_back(FromQ(l));
  rule->SetRecipients(address);
  rule->SetSubject(subject);
  rule->Codes = codes;
  rule->MakeDescription();
  return rule;
}

// After a refusal nothing has changed. After success address, subject and text stay for the next
// rule, while the check marks go.
bool TFormEmailNotify2::AddRule() {
  TNotificationPtr rule = RuleFromInputs();
  if (!rule) return false;
  rules_.push_back(rule);
  AddListEntry(*rule);
  // ClearGroup does not update the buttons, so Add is switched off here; otherwise a second click
  // would still be possible with nothing checked.
  btnAdd_->setEnabled(false);
  ClearGroup(CurrentGroup());
  return true;
}

// The changed rule is put at the end, not back in its old place: changing rule 0 of 3 makes it
// rule 2.
bool TFormEmailNotify2::ChangeRule() {
  const auto sel = list_->selectedItems();
  if (sel.isEmpty()) return false;
  const int index = list_->indexOfTopLevelItem(sel.first());
  // The new rule is checked before the old one goes.
  TNotificationPtr rule = RuleFromInputs();
  if (!rule || index < 0 || static_cast<size_t>(index) >= rules_.size()) return false;
  // Taking the row out can move the selection; without the flag SelectRule would then load a
  // neighbouring rule into the inputs.
  changing_ = true;
  rules_.erase(rules_.begin() + index);
  // takeTopLevelItem hands the item over to the caller, so it has to be deleted here.
  delete list_->takeTopLevelItem(index);
  changing_ = false;
  rules_.push_back(rule);
  AddListEntry(*rule);
  btnAdd_->setEnabled(false);
  ClearGroup(CurrentGroup());
  return true;
}

void TFormEmailNotify2::RemoveRule() {
  const auto sel = list_->selectedItems();
  if (sel.isEmpty()) return;
  const int index = list_->indexOfTopLevelItem(sel.first());
  if (index < 0 || static_cast<size_t>(index) >= rules_.size()) return;
  changing_ = true;
  rules_.erase(rules_.begin() + index);
  delete list_->takeTopLevelItem(index);
  changing_ = false;
  // The inputs still hold what was shown for the removed rule, so Add can bring it back.
  btnAdd_->setEnabled(true);
  btnChange_->setEnabled(false);
  btnRemove_->setEnabled(false);
}

// Puts a rule into the inputs; an index out of range, such as -1, only switches the three buttons
// off and leaves the inputs as they are.
void TFormEmailNotify2::SelectRule(int index) {
  if (index < 0 || static_cast<size_t>(index) >= rules_.size()) {
    btnAdd_->setEnabled(false);
    btnChange_->setEnabled(false);
    btnRemove_->setEnabled(false);
    return;
  }
  const TNotification& r = *rules_[static_cast<size_t>(index)];
  changing_ = true;
  // Needed when the call does not come from a click. The selection signal it fires is stopped by
  // changing_.
  if (list_->currentItem() != list_->topLevelItem(index)) list_->setCurrentItem(list_->topLevelItem(index));
  comboNotify_->setCurrentIndex(r.Kind == nkAlways ? 1 : 0);
  const int s = comboSource_->findData(r.Source);
  // A source the combo does not list is shown as entry 0.
  comboSource_->setCurrentIndex(s < 0 ? 0 : s);
  QStringList lines;
  for (const std::string& l : r.Lines) lines << ToQ(l);
  memo_->setPlainText(lines.join(QLatin1Char('\n')));
  email_->setText(ToQ(r.Recipients));
  subject_->setText(ToQ(r.Subject));
  // Must come before CurrentGroup, which takes the group from this combo.
  comboClass_->setCurrentIndex(std::clamp<int>(r.NotifyClass, 0, 3));
  stack_->setCurrentIndex(comboClass_->currentIndex());
  QListWidget* g = CurrentGroup();
  for (int i = 0; i < g->count(); ++i) {
    const int32_t code = g->item(i)->data(Qt::UserRole).toInt();
    const bool on = std::find(r.Codes.begin(), r.Codes.end(), code) != r.Codes.end();
    g->item(i)->setCheckState(on ? Qt::Checked : Qt::Unchecked);
  }
  // A rule for a whole group stores just the code of item 0, so the loop above ticks only that
  // one; the rest are ticked here to show what the rule covers.
  if (g->count() > 0 && g->item(0)->checkState() == Qt::Checked)
    for (int i = 1; i < g->count(); ++i) g->item(i)->setCheckState(Qt::Checked);
  changing_ = false;
  // Set last, because filling the inputs above has run UpdateButtons, which enables Add and
  // Change. Change comes on again with the first edit of an input.
  btnRemove_->setEnabled(true);
  btnAdd_->setEnabled(false);
  btnChange_->setEnabled(false);
}

}  // namespace qmx
