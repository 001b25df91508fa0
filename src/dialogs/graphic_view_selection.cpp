/*
 * Lets the user pick one or two sessions, a data kind, the channels and a graphic mode, either for
 * a new graphic window or to change an open one. Both loading paths fill the left source list and
 * end in SetSideSource, which sorts the source into counter, sensor or none and loads the grids.
 * For counters the work goes on in QmbHmvClick and ModeClick, which share the mode between the two
 * sides. A new left source also rebuilds the right list, so these methods call one another, and
 * flags stop the loops. Changes end in a recount of the enabled channels, which decides whether Ok
 * is available. Result then reads the choice back from the controls.
 */
#include "dialogs/graphic_view_selection.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "dialogs/dialog_parts.h"
#include "sessions/zt_session.h"
#include "widgets/channels.h"
#include "widgets/guarded.h"
#include "widgets/text.h"

namespace qmx {

namespace {

// Both channel grids have 24 cells, 6 x 4 for QMB and 12 x 2 for HMV, so the wider HMV grid gets
// the smaller cells.
constexpr int32_t kQmbCell = 24;
constexpr int32_t kHmvCell = 17;
constexpr int32_t kLinCell = 29;

// The item data holds the session as void*, made from a TSessionItem pointer; the cast back is
// valid only for that type, so new code must not store a pointer to a derived class. The index -1
// of an empty list gives null.
TSessionItem* ItemSession(const QComboBox* combo, int index) {
  if (index < 0 || index >= combo->count()) return nullptr;
  return static_cast<TSessionItem*>(combo->itemData(index).value<void*>());
}

// A missing store or one without channels falls back to the full channel number, so a source that
// has no data yet still offers channels to choose.
int32_t StoreCount(const TDataManagement* store) {
  const int32_t n = store != nullptr ? store->GetChannelCount() : 0;
  return n > 0 ? n : kChannelDataChannels;
}

// Counter sessions the dialog can show; a session of type 0 of another class
// is treated as having no data.
TZTSessionItem* CounterOf(TSessionItem* s) {
  // When this gives null for a session that is not null, SetSideSource takes its sensor branch.
  return s != nullptr && s->SessionType == 0 ? dynamic_cast<TZTSessionItem*>(s) : nullptr;
}

// Freezes the size the grid has at the moment of the call, so the columns, rows and cell size must
// be set before.
void FixGridSize(TZT_Channels& g) { g.setFixedSize(g.size()); }

}  // namespace

// ---- Construction -----------------------------------------------------------------------------------

TFormGraphicViewSelection::TFormGraphicViewSelection(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("FormGraphicViewSelection"));
  setWindowTitle(QStringLiteral("New Graphic Window"));
  auto* top = new QVBoxLayout(this);
  // The layout keeps the dialog at its size hint: the user cannot resize it, and it shrinks or
  // grows when groups are hidden or shown.
  top->setSizeConstraint(QLayout::SetFixedSize);
  labelChildCaption_ = new QLabel(this);
  labelChildCaption_->setObjectName(QStringLiteral("LabelChildCaption"));
  top->addWidget(labelChildCaption_);

  gbStandardDouble_ = new QGroupBox(this);
  auto* sd = new QHBoxLayout(gbStandardDouble_);
  rbStandard_ = new QRadioButton(QStringLiteral("Standard Graphic"), gbStandardDouble_);
  rbDouble_ = new QRadioButton(QStringLiteral("Double Graphic"), gbStandardDouble_);
  rbStandard_->setChecked(true);
  rbDouble_->setEnabled(false);
  sd->addWidget(rbStandard_);
  sd->addWidget(rbDouble_);
  sd->addStretch(1);
  top->addWidget(gbStandardDouble_);
  // The signal clicked comes from the user, not from setChecked. Code that checks a radio must
  // therefore run the handler itself, as CheckAndRun does.
  for (auto* rb : {rbStandard_, rbDouble_})
    connect(rb, &QRadioButton::clicked, this, [this] {
      Guarded("TFormGraphicViewSelection.StandardDoubleClick", [&] { StandardDoubleClick(); });
    });

  gbSource_ = new QGroupBox(QStringLiteral(" Select Source: "), this);
  auto* sg = new QGridLayout(gbSource_);
  sg->setVerticalSpacing(0);
  for (int32_t side = 1; side <= 2; ++side) {
    TSide& s = Side(side);
    s.ColorPanel = NewColorStrip(gbSource_, 4);
    s.ComboSource = new QComboBox(gbSource_);
    s.ComboSource->setObjectName(side == 1 ? QStringLiteral("ComboSourceLeft") : QStringLiteral("ComboSourceRight"));
    s.ComboSource->setMinimumWidth(150);
    sg->addWidget(s.ColorPanel, 0, side - 1);
    sg->addWidget(s.ComboSource, 1, side - 1);
    // This signal also comes when code changes the index, so the methods that fill or set a combo
    // block signals and then call ComboSourceChange once.
    connect(s.ComboSource, QOverload<int>::of(&QComboBox::currentIndexChanged), this, [this, side](int) {
      Guarded("TFormGraphicViewSelection.ComboSourceChange", [&] { ComboSourceChange(side); });
    });
    SetStripColor(s.ColorPanel, clBtnFace);
  }
  sourcePanel_ = new QWidget(gbSource_);
  auto* spl = new QGridLayout(sourcePanel_);
  spl->setContentsMargins(0, 6, 0, 0);
  // One exclusive group for all four radios: real or virtual and QMB or HMV together are a single
  // choice.
  kindGroup_ = new QButtonGroup(this);
  rbQMB_ = new QRadioButton(QStringLiteral("Phase+Frequency QMB"), sourcePanel_);
  rbHMV_ = new QRadioButton(QStringLiteral("Interval HMV"), sourcePanel_);
  rbQMBvirtual_ = new QRadioButton(QStringLiteral("virtual"), sourcePanel_);
  rbHMVvirtual_ = new QRadioButton(QStringLiteral("virtual"), sourcePanel_);
  rbQMB_->setChecked(true);
  spl->addWidget(rbQMB_, 0, 0);
  spl->addWidget(rbHMV_, 0, 1);
  spl->addWidget(rbQMBvirtual_, 1, 0);
  spl->addWidget(rbHMVvirtual_, 1, 1);
  for (auto* rb : {rbQMB_, rbHMV_, rbQMBvirtual_, rbHMVvirtual_}) {
    kindGroup_->addButton(rb);
    connect(rb, &QRadioButton::clicked, this, [this] {
      Guarded("TFormGraphicViewSelection.QMB_HMV_Click", [&] { QmbHmvClick(); });
    });
  }
  // The virtual radios stay hidden until SetSideSource meets a counter that has virtual channels.
  rbQMBvirtual_->hide();
  rbHMVvirtual_->hide();
  sourcePanel_->hide();
  sg->addWidget(sourcePanel_, 2, 0, 1, 2);
  top->addWidget(gbSource_);

  gbChannel_ = new QGroupBox(QStringLiteral(" Select Channels: "), this);
  auto* cl = new QHBoxLayout(gbChannel_);
  columns_[0] = BuildSideColumn(1, gbChannel_);
  columns_[1] = BuildSideColumn(2, gbChannel_);
  cl->addWidget(columns_[0], 0, Qt::AlignTop);
  cl->addWidget(columns_[1], 0, Qt::AlignTop);
  cl->addStretch(1);
  top->addWidget(gbChannel_);

  gbQMB_ = new QGroupBox(QStringLiteral("Phase+Frequency Counter QMB "), this);
  qmbGrid_ = new QGridLayout(gbQMB_);
  modeGroup_ = new QButtonGroup(this);
  struct ModeRadio {
    int32_t mode;
    const char* caption;
    int row, col;
  };
  const ModeRadio radios[] = {
      {1, "Frequency Absolute", 0, 0},
      {2, "Frequency Relative", 0, 1},
      {0, "Phase Difference ( \u0394 Chan. 1)", 1, 0},
      {7, "Phase Difference ( \u0394 Chan. n-1)", 1, 1},
      {6, "Phase Residuum", 2, 0},
      {4, "Phase Trim", 2, 1},
      {kGraphicModeAllan, "Allan Deviation", 3, 0},
  };
  // modeRadios_ is indexed by the mode number. Numbers without a radio leave a null entry, which
  // is why the loops over the array test for null.
  for (const ModeRadio& m : radios) {
    auto* rb = new QRadioButton(QString::fromUtf8(m.caption), gbQMB_);
    modeRadios_[static_cast<size_t>(m.mode)] = rb;
    // The button id is the mode number, so CheckAndRun can get the mode back from the radio.
    modeGroup_->addButton(rb, m.mode);
    qmbGrid_->addWidget(rb, m.row, m.col);
    // The connection outlives the local array, so the lambda takes its own copy of the number.
    const int32_t mode = m.mode;
    connect(rb, &QRadioButton::clicked, this, [this, mode] {
      Guarded("TFormGraphicViewSelection.gbQMBClick", [&] { ModeClick(mode); });
    });
  }
  modeRadios_[6]->setChecked(true);
  // Checking the radio by code does not run ModeClick, so the matching mode is set by hand.
  selectedMode_ = 6;
  top->addWidget(gbQMB_);

  rgHMV_ = new QGroupBox(QStringLiteral(" Interval Counter HMV"), this);
  auto* hl = new QVBoxLayout(rgHMV_);
  rbHMVdiff_ = new QRadioButton(QStringLiteral("Interval Difference"), rgHMV_);
  rbHMVdiff_->setChecked(true);
  hl->addWidget(rbHMVdiff_);
  rgHMV_->hide();
  top->addWidget(rgHMV_);

  top->addWidget(NewWindowTitleGroup(this, cbDefaultTitle_, windowTitleInput_));

  cbAdjust256_ = new QCheckBox(QStringLiteral("Plot width multiple of 256"), this);
  top->addWidget(cbAdjust256_);

  top->addLayout(NewOkCancelRow(this, btnOk_, btnCancel_));
  btnOk_->setEnabled(false);

  // LoadGrid and LoadLinCombs read these presets when a window is changed, so they need a defined
  // content even if the caller sets none.
  for (int32_t side = 1; side <= 2; ++side) {
    InitChannelData(Side(side).ChannelData, cdkReal);
    InitChannelData(Side(side).LinCombData, cdkLinComb);
  }
  HideRightSide();
  PlaceAllanRadio();
}

void TFormGraphicViewSelection::showEvent(QShowEvent* event) {
  // The dialog and every control in it; installing again changes nothing.
  installEventFilter(this);
  // Done at each showing, so controls added since the last one are covered too.
  for (QWidget* w : findChildren<QWidget*>()) w->installEventFilter(this);
  // A time stamp left from an earlier showing must not swallow the first key press of this one.
  returnReleasedAt_.reset();
  QDialog::showEvent(event);
}

// Swallows the repeated presses of a held Return or Enter, so that one long press does not trigger
// a button again and again. Other events pass on unchanged.
bool TFormGraphicViewSelection::eventFilter(QObject* watched, QEvent* event) {
  const QEvent::Type type = event->type();
  if (type != QEvent::KeyPress && type != QEvent::KeyRelease) return QDialog::eventFilter(watched, event);
  const auto* key = static_cast<QKeyEvent*>(event);
  if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) return QDialog::eventFilter(watched, event);
  if (type == QEvent::KeyRelease) {
    // Kept for comparison with the next press: a release and a press both stamped 5000 are a
    // repeat and the press is dropped, while a press at 5120 is a new one and goes through.
    returnReleasedAt_ = key->timestamp();
    return QDialog::eventFilter(watched, event);
  }
  // A key held down repeats as release and press at one time stamp; the
  // window system does not always flag the press as a repeat.
  if (key->isAutoRepeat() || (returnReleasedAt_ && *returnReleasedAt_ == key->timestamp())) return true;
  return QDialog::eventFilter(watched, event);
}

// Builds the controls of one side. Both channel grids exist from the start, and the data kind
// decides later which of them is visible; the side number is captured for the button handlers.
QWidget* TFormGraphicViewSelection::BuildSideColumn(int32_t side, QWidget* parent) {
  TSide& s = Side(side);
  auto* column = new QWidget(parent);
  auto* row = new QHBoxLayout(column);
  row->setContentsMargins(0, 0, 0, 0);
  auto* grids = new QVBoxLayout();
  s.Channels = new TZT_Channels(column);
  s.HMVChannels = new TZT_Channels(column);
  s.LinCombs = new TZT_LinCombs(column);
  for (TZT_Channels* g : {s.Channels, s.HMVChannels, static_cast<TZT_Channels*>(s.LinCombs)}) {
    g->SetNoBoxResize(true);
    g->SetMouseClickAction(mcaToggleEnabled);
    // One callback serves all three grids; ChannelEnabled finds the side by comparing grid
    // addresses.
    g->OnChannelEnabled = [this](TZT_Channels& grid, int32_t, bool) {
      Guarded("TFormGraphicViewSelection.EnableChannel", [&] { ChannelEnabled(grid); });
    };
  }
  s.Channels->SetColCount(6);
  s.Channels->SetRowCount(4);
  s.Channels->SetCellSize(kQmbCell);
  s.HMVChannels->SetColCount(12);
  s.HMVChannels->SetRowCount(2);
  s.HMVChannels->SetCellSize(kHmvCell);
  s.HMVChannels->SetChannelFontSize(6);  // two digits in the small cells
  s.LinCombs->SetOrientation(coVertical);
  s.LinCombs->SetCellSize(kLinCell);
  for (TZT_Channels* g : {s.Channels, s.HMVChannels, static_cast<TZT_Channels*>(s.LinCombs)}) FixGridSize(*g);
  s.HMVChannels->hide();
  s.LinCombs->hide();
  grids->addWidget(s.Channels);
  grids->addWidget(s.HMVChannels);
  grids->addStretch(1);
  row->addLayout(grids);
  row->addWidget(s.LinCombs, 0, Qt::AlignTop);
  auto* buttons = new QVBoxLayout();
  s.BtnAll = new QPushButton(QStringLiteral("All"), column);
  s.BtnNone = new QPushButton(QStringLiteral("None"), column);
  for (QPushButton* b : {s.BtnAll, s.BtnNone}) b->setFixedWidth(48);
  buttons->addWidget(s.BtnAll);
  buttons->addWidget(s.BtnNone);
  buttons->addStretch(1);
  row->addLayout(buttons);
  connect(s.BtnAll, &QPushButton::clicked, this, [this, side] {
    Guarded("TFormGraphicViewSelection.btnSelectClick", [&] { BtnSelectClick(side, true); });
  });
  connect(s.BtnNone, &QPushButton::clicked, this, [this, side] {
    Guarded("TFormGraphicViewSelection.btnSelectClick", [&] { BtnSelectClick(side, false); });
  });
  // The right side has no source at first; SetSideSource shows its buttons once it gets one.
  if (side == 2) {
    s.BtnAll->hide();
    s.BtnNone->hide();
  }
  return column;
}

// ---- Loading -------------------------------------------------------------------------------------------

void TFormGraphicViewSelection::LoadNewWindow(const std::vector<TSessionItem*>& sessions) {
  // Must come before the combos are filled, because filling loads the first session and LoadGrid
  // then asks newWindow_ whether to switch all channels on.
  SetNewWindow(true);
  FillSourceCombos(sessions);
}

void TFormGraphicViewSelection::LoadChangeWindow(const std::vector<TSessionItem*>& sessions,
                                                 const TGraphicWindowSelection& current) {
  SetNewWindow(false);
  // This loads the first session of the list for the moment; SetSources below replaces it by the
  // real source.
  FillSourceCombos(sessions);
  SetChildCaption(current.ChildCaption);
  const TGraphicSideSetting& l = current.Sides[0];
  // The presets have to be stored before SetSources, which loads the grids from them.
  SetSideSelection(1, l.Mode, l.Channels, l.LinCombs);
  // An Allan view has a single source, so the right side keeps the mode -1 set by SetNewWindow.
  if (l.Mode != kGraphicModeAllan) {
    const TGraphicSideSetting& r = current.Sides[1];
    SetSideSelection(2, r.Mode, r.Channels, r.LinCombs);
  }
  SetSources(current.Left, current.Right);
  // Possible only after SetSources, which has by then checked QMB or HMV from the preset mode and
  // shown the virtual radios the source offers.
  if (current.Virtual) {
    // An open view keeps its data kind, virtual channels included.
    QRadioButton* rb = rbHMV_->isChecked() ? rbHMVvirtual_ : rbQMBvirtual_;
    // isHidden is used because isVisible would be false for every control as long as the dialog
    // itself is not on screen.
    if (!rb->isHidden()) {
      rb->setChecked(true);
      QmbHmvClick();
    }
  }
  for (QRadioButton* rb : {rbQMB_, rbHMV_, rbQMBvirtual_, rbHMVvirtual_}) rb->setEnabled(false);
  SetWindowTitle(current.Title);
  // Comes after SetSources because SetSideSource and ModeClick show or hide this box themselves.
  cbAdjust256_->setVisible(current.ShowAdjustWidth256);
  cbAdjust256_->setChecked(current.AdjustWidth256);
}

TGraphicWindowSelection TFormGraphicViewSelection::Result() const {
  TGraphicWindowSelection r;
  r.Left = GetLeftSource();
  r.Right = GetRightSource();
  // Both sides are filled in any case; a side without a source is marked by mode -1.
  for (int32_t side = 1; side <= 2; ++side) {
    TGraphicSideSetting& s = r.Sides[static_cast<size_t>(side - 1)];
    GetSideSelection(side, s.Channels, s.LinCombs, s.Mode);
  }
  r.Virtual = IsVirtual();
  r.Title = GetWindowTitle();
  r.AdjustWidth256 = cbAdjust256_->isChecked();
  r.ShowAdjustWidth256 = !cbAdjust256_->isHidden();
  r.ChildCaption = FromQ(labelChildCaption_->text());
  return r;
}

// Resets the state that an earlier use may have left behind. It loads no source, so the combos
// must be filled afterwards.
void TFormGraphicViewSelection::SetNewWindow(bool newWindow) {
  newWindow_ = newWindow;
  labelChildCaption_->setVisible(!newWindow);
  // An open window keeps its left source; only a new one may choose it.
  Side(1).ComboSource->setEnabled(newWindow);
  setWindowTitle(newWindow ? QStringLiteral("New Graphic Window") : QStringLiteral("Select Channels and Mode for Display"));
  UncheckModes();
  for (QRadioButton* rb : modeRadios_)
    if (rb != nullptr) rb->setEnabled(true);
  // Mode -1 means that the side has no preset, and QmbHmvClick then leaves the selected mode as it
  // is.
  Side(1).Mode = Side(2).Mode = -1;
  selectedMode_ = -1;
  // A new window starts with mode 6. For an open one no mode is set here, since it comes from the
  // preset of its sides.
  if (newWindow) {
    currentSide_ = 1;
    modeRadios_[6]->setChecked(true);
    selectedMode_ = 6;
  }
  rbStandard_->setChecked(true);
  // LoadChangeWindow disables these four at its end, so they must be enabled again for the next
  // use.
  for (QRadioButton* rb : {rbQMB_, rbHMV_, rbQMBvirtual_, rbHMVvirtual_}) rb->setEnabled(true);
}

void TFormGraphicViewSelection::HideRightSide() {
  TSide& r = Side(2);
  // The element type is spelled out because the pointers are of different classes and no common
  // type could be deduced.
  for (QWidget* w : std::initializer_list<QWidget*>{r.ComboSource, r.ColorPanel, r.Channels, r.HMVChannels, r.LinCombs,
                                                    r.BtnAll, r.BtnNone})
    w->hide();
}

// Forgets the source and empties its list, but keeps the presets Mode, ChannelData and
// LinCombData, which are needed when the side is loaded again.
void TFormGraphicViewSelection::ClearSide(int32_t side) {
  TSide& s = Side(side);
  s.Kind = 0;
  s.Source = nullptr;
  s.CounterSource = nullptr;
  s.EnabledCount = 0;
  // Without the block, clearing the list would report index -1 and re-enter SetSideSource.
  const QSignalBlocker block(s.ComboSource);
  s.ComboSource->clear();
}

// Puts the sessions that are not null in the left list and loads the first. The combos keep plain
// pointers, so the sessions must live as long as the dialog uses them.
void TFormGraphicViewSelection::FillSourceCombos(const std::vector<TSessionItem*>& sessions) {
  ClearSide(1);
  ClearSide(2);
  QComboBox* left = Side(1).ComboSource;
  {
    // The first item added to an empty combo becomes current and would start a load in the middle
    // of filling.
    const QSignalBlocker block(left);
    for (TSessionItem* s : sessions)
      if (s != nullptr) left->addItem(ToQ(SourceItemText(*s)), QVariant::fromValue(static_cast<void*>(s)));
    if (left->count() > 0) left->setCurrentIndex(0);
  }
  // Two graphs need two sessions. This is a first answer; FillRightCombo sets it again from the
  // sources that really fit.
  rbDouble_->setEnabled(left->count() >= 2);
  rbStandard_->setChecked(true);
  HideRightSide();
  // With an empty list the index is -1, the source becomes null and the left side shows an empty
  // grid.
  ComboSourceChange(1);
}

void TFormGraphicViewSelection::SetChildCaption(const std::string& caption) { labelChildCaption_->setText(ToQ(caption)); }

// Only stores the preset; it becomes visible when the source of the side is next set, and in a new
// window the stored on and off states are ignored.
void TFormGraphicViewSelection::SetSideSelection(int32_t side, int32_t mode, const TZT_ChannelData& channels,
                                                 const TZT_ChannelData& linCombs) {
  if (side != 1 && side != 2) return;
  TSide& s = Side(side);
  s.Mode = mode;
  s.ChannelData = channels;
  s.LinCombData = linCombs;
}

void TFormGraphicViewSelection::SetSources(TSessionItem* left, TSessionItem* right) {
  // The left source goes first because it rebuilds the right list, in which the right source is
  // then looked up.
  SetSideSource(left, 1);
  if (right == nullptr) {
    rbStandard_->setChecked(true);
    HideRightSide();
    SetSideSource(nullptr, 2);
    // The call above made side 2 current, but ModeClick must work on the left side when only that
    // one is shown.
    currentSide_ = 1;
    return;
  }
  // Checked after the left source is loaded; otherwise FillRightCombo would already load an entry
  // of its own choice on the right.
  rbDouble_->setChecked(true);
  TSide& r = Side(2);
  r.ComboSource->show();
  r.ColorPanel->show();
  modeRadios_[kGraphicModeAllan]->setEnabled(false);
  SetSideSource(right, 2);
}

// ---- Sources ---------------------------------------------------------------------------------------------

void TFormGraphicViewSelection::ComboSourceChange(int32_t side) {
  TSide& s = Side(side);
  SetSideSource(ItemSession(s.ComboSource, s.ComboSource->currentIndex()), side);
}

void TFormGraphicViewSelection::LoadGrid(TSide& s, TZT_Channels& grid, const TZT_ChannelData& record, int32_t count) {
  // Colours, ids and names of the session; on and off from the preset.
  TZT_ChannelData d = record;
  // In a new window each channel starts enabled with its persist mark cleared; for an open one
  // both come from the preset, whatever the session record says.
  for (int32_t n = 1; n <= kChannelDataChannels; ++n) {
    SetChannelDataEnabled(d, n, newWindow_ || GetChannelDataEnabled(s.ChannelData, n));
    SetChannelDataPersist(d, n, !newWindow_ && GetChannelDataPersist(s.ChannelData, n));
  }
  // While this is set ChannelEnabled returns at once, so a half-filled grid is not counted.
  updating_ = true;
  SetGridRecord(grid, d, count);
  updating_ = false;
}

bool TFormGraphicViewSelection::LinCombsAllowed(const TSide& s) const {
  // The combinations belong to the real QMB channels: a virtual kind, an Allan deviation or a side
  // set to hide them rules them out. The null test must stay first, as the next one uses the
  // source.
  return s.CounterSource != nullptr && s.CounterSource->Snapshot()->HasLinearCombinations() && !s.LinCombsHidden &&
         rbQMB_->isChecked() && selectedMode_ != kGraphicModeAllan;
}

void TFormGraphicViewSelection::LoadLinCombs(TSide& s) {
  // Needs a counter source; the callers make sure of it by asking LinCombsAllowed first. The
  // record is a copy, so the session's own settings stay untouched.
  TZT_ChannelData d = s.CounterSource->Snapshot()->LinCombChannels;
  for (int32_t k = 1; k <= 2; ++k) {
    SetChannelDataEnabled(d, k, newWindow_ || GetChannelDataEnabled(s.LinCombData, k));
    SetChannelDataPersist(d, k, !newWindow_ && GetChannelDataPersist(s.LinCombData, k));
  }
  updating_ = true;
  SetGridRecord(*s.LinCombs, d, 2);
  updating_ = false;
}

// Makes a session, or null for none, the source of a side and reloads all that depends on it. It
// can be entered again while it runs: a left source refills the right list, which may load a
// source for side 2.
void TFormGraphicViewSelection::SetSideSource(TSessionItem* source, int32_t side) {
  if (side != 1 && side != 2) return;
  TSide& s = Side(side);
  // ModeClick works on the side loaded last.
  currentSide_ = side;
  cbAdjust256_->show();
  // Kind is 0 for nothing to show, 1 for QMB, 2 for HMV and 3 for a sensor. QmbHmvClick sets 1 or
  // 2 for counters further down.
  s.Kind = 0;
  s.Source = source;
  s.CounterSource = CounterOf(source);
  s.EnabledCount = 0;
  if (s.CounterSource != nullptr) {
    TZTSessionItem& c = *s.CounterSource;
    // Both sides share these radios, so they show the virtual channels of the counter that was set
    // last.
    rbQMBvirtual_->setVisible(c.GetVirtualChannelCount() > 0);
    rbQMBvirtual_->setText(c.VirtualDescription.empty() ? QStringLiteral("virtual") : ToQ(c.VirtualDescription));
    rbHMVvirtual_->setVisible(c.GetHmvVirtualChannelCount() > 0);
    const std::string hmvVirtual = c.Snapshot()->HmvVirtualDescription;
    rbHMVvirtual_->setText(hmvVirtual.empty() ? QStringLiteral("virtual") : ToQ(hmvVirtual));
  }
  // The kind choice stays as long as either side is a counter. With no counter there is no mode
  // either, and both counter groups disappear.
  const bool anyCounter = Side(1).CounterSource != nullptr || Side(2).CounterSource != nullptr;
  sourcePanel_->setVisible(anyCounter);
  if (!anyCounter) {
    selectedMode_ = -1;
    gbQMB_->hide();
    rgHMV_->hide();
  }
  if (source != nullptr) {
    // The source may come from SetSources rather than from the combo, so the combo is brought in
    // line without starting another load. A session that is not in the list leaves the index
    // alone.
    const QSignalBlocker block(s.ComboSource);
    const int i = s.ComboSource->findData(QVariant::fromValue(static_cast<void*>(source)));
    if (i >= 0) s.ComboSource->setCurrentIndex(i);
  }
  if (source == nullptr) {
    SetStripColor(s.ColorPanel, clBtnFace);
    // Without a source the left side still shows an empty grid, while the right side disappears.
    s.Channels->setVisible(side == 1);
    s.HMVChannels->hide();
    s.LinCombs->hide();
    if (side == 1) {
      TZT_ChannelData d;
      InitChannelData(d, cdkReal);
      LoadGrid(s, *s.Channels, d, kChannelDataChannels);
    }
    s.BtnAll->setVisible(side == 1);
    s.BtnNone->setVisible(side == 1);
  } else if (s.CounterSource != nullptr) {
    TZTSessionItem& c = *s.CounterSource;
    SetStripColor(s.ColorPanel, c.Color);
    s.BtnAll->show();
    s.BtnNone->show();
    rbQMB_->setEnabled(c.HasQmbPart());
    rbHMV_->setEnabled(c.HasHmvPart());
    // For an open window the preset mode decides between HMV and QMB, and the two radios are then
    // locked.
    if (!newWindow_) {
      QRadioButton* preset = s.Mode == kGraphicModeHMV ? rbHMV_ : rbQMB_;
      preset->setChecked(true);
      QmbHmvClick();
      rbQMB_->setEnabled(false);
      rbHMV_->setEnabled(false);
    } else if (rbQMB_->isChecked()) {
      // A counter that has not reported yet has neither part: it stays QMB.
      if (c.HasQmbPart() || !c.HasHmvPart())
        QmbHmvClick();
      else
        CheckAndRun(rbHMV_);
    } else if (rbHMV_->isChecked()) {
      // The same rule the other way round: with HMV checked, a counter that has only a QMB part
      // switches to QMB, and one with neither part stays HMV.
      if (c.HasHmvPart() || !c.HasQmbPart())
        QmbHmvClick();
      else
        CheckAndRun(rbQMB_);
    } else {
      // A virtual choice is not carried over to a newly set source; it goes back to real channels,
      // with QMB preferred.
      CheckAndRun(c.HasQmbPart() || !c.HasHmvPart() ? rbQMB_ : rbHMV_);
    }
  } else {
    // A sensor session.
    s.Kind = 3;
    SetStripColor(s.ColorPanel, source->Color);
    s.BtnAll->show();
    s.BtnNone->show();
    s.Channels->show();
    s.HMVChannels->hide();
    s.LinCombs->hide();
    // Sensors skip QmbHmvClick, so their grid is loaded and counted here.
    LoadGrid(s, *s.Channels, source->Channels, StoreCount(source->Datamanager.get()));
    Recount(s);
  }
  s.Channels->update();
  s.HMVChannels->update();
  // Needed here because an empty or sensor left source does not pass through QmbHmvClick, which
  // refills the right list for counters.
  if (side == 1) FillRightCombo(source);
  UpdateOk();
  AdjustLayout();
}

// Does what a click of the user would do: checks the radio and runs its handler.
void TFormGraphicViewSelection::CheckAndRun(QRadioButton* rb) {
  rb->setChecked(true);
  if (rb == rbQMB_ || rb == rbHMV_ || rb == rbQMBvirtual_ || rb == rbHMVvirtual_)
    QmbHmvClick();
  else if (rb == rbStandard_ || rb == rbDouble_)
    StandardDoubleClick();
  else
    ModeClick(modeGroup_->id(rb));
}

// Rebuilds the right list from the left one, without the left source itself. Two counters must
// agree on having the part now chosen: with QMB checked, a left counter with a QMB part drops
// counters without one. A sensor may be paired with a counter.
void TFormGraphicViewSelection::FillRightCombo(TSessionItem* left) {
  // Loading the right source below leads through QmbHmvClick, which would call this method again;
  // the flag stops that loop.
  fillingRight_ = true;
  TSide& r = Side(2);
  // Must be read before ClearSide empties the combo.
  const int remembered = r.ComboSource->currentIndex();
  ClearSide(2);
  const TZTSessionItem* lc = CounterOf(left);
  QComboBox* leftCombo = Side(1).ComboSource;
  {
    const QSignalBlocker block(r.ComboSource);
    for (int i = 0; i < leftCombo->count(); ++i) {
      TSessionItem* s = ItemSession(leftCombo, i);
      if (s == nullptr || s == left) continue;
      const TZTSessionItem* sc = CounterOf(s);
      if (lc != nullptr && sc != nullptr) {
        // Both sides draw the same data kind.
        const bool qmb = rbQMB_->isChecked() || rbQMBvirtual_->isChecked();
        const bool hmv = rbHMV_->isChecked() || rbHMVvirtual_->isChecked();
        if (qmb && sc->HasQmbPart() != lc->HasQmbPart()) continue;
        if (hmv && sc->HasHmvPart() != lc->HasHmvPart()) continue;
      }
      r.ComboSource->addItem(leftCombo->itemText(i), leftCombo->itemData(i));
    }
  }
  SetStripColor(r.ColorPanel, clBtnFace);
  // The Allan deviation is drawn for one source only.
  rbDouble_->setEnabled(r.ComboSource->count() > 0 && selectedMode_ != kGraphicModeAllan);
  // With no partner left, a double graphic falls back to a standard one.
  if (r.ComboSource->count() == 0) {
    if (!rbStandard_->isChecked()) {
      rbStandard_->setChecked(true);
      r.ComboSource->hide();
      r.ColorPanel->hide();
      SetSideSource(nullptr, 2);
      currentSide_ = 1;
    }
  } else if (rbDouble_->isChecked()) {
    {
      const QSignalBlocker block(r.ComboSource);
      // The position is kept if the new list is long enough: position 3 with two entries left
      // becomes 0.
      r.ComboSource->setCurrentIndex(remembered >= 0 && remembered < r.ComboSource->count() ? remembered : 0);
    }
    // Called directly because the index may already be the wanted one, and then no signal would
    // come.
    ComboSourceChange(2);
  }
  fillingRight_ = false;
}

void TFormGraphicViewSelection::StandardDoubleClick() {
  TSide& r = Side(2);
  const bool dbl = rbDouble_->isChecked();
  r.ComboSource->setVisible(dbl);
  r.ColorPanel->setVisible(dbl);
  if (!dbl) {
    // Empties the right side first, then loads the left one again below, so that the kind and mode
    // controls follow the remaining source.
    SetSideSource(nullptr, 2);
    currentSide_ = 1;
    // An open window cannot be turned into an Allan view, so the radio is offered for new windows
    // only.
    modeRadios_[kGraphicModeAllan]->setEnabled(newWindow_);
    ComboSourceChange(1);
  } else {
    modeRadios_[kGraphicModeAllan]->setEnabled(false);
    {
      const QSignalBlocker block(r.ComboSource);
      // Switching to a double graphic starts with the first fitting source.
      if (r.ComboSource->count() > 0) r.ComboSource->setCurrentIndex(0);
    }
    ComboSourceChange(2);
  }
  for (const TSide& s : sides_) {
    s.Channels->update();
    s.HMVChannels->update();
  }
  AdjustLayout();
}

void TFormGraphicViewSelection::AdjustLayout() {
  // Inner layouts first, so that every group takes the size of what it now
  // shows before the dialog fits itself around them.
  for (QLayout* l : {columns_[0]->layout(), columns_[1]->layout(), gbChannel_->layout(), gbSource_->layout(),
                     gbQMB_->layout(), layout()}) {
    // Drops the cached size hints and lays out at once, instead of when the event loop next runs.
    l->invalidate();
    l->activate();
  }
  adjustSize();
}

// ---- Data kind and mode --------------------------------------------------------------------------------

void TFormGraphicViewSelection::UncheckModes() {
  // An exclusive group does not let its checked button be unchecked, so exclusivity is lifted for
  // the moment.
  modeGroup_->setExclusive(false);
  for (QRadioButton* rb : modeRadios_)
    if (rb != nullptr) rb->setChecked(false);
  modeGroup_->setExclusive(true);
}

// Moves the radio into the cell of mode 4 when that one is hidden, so no gap stays; otherwise it
// gets a row of its own. Call it after the visibility of mode 4 has been set.
void TFormGraphicViewSelection::PlaceAllanRadio() {
  QRadioButton* adev = modeRadios_[kGraphicModeAllan];
  qmbGrid_->removeWidget(adev);
  if (modeRadios_[4]->isHidden())
    qmbGrid_->addWidget(adev, 2, 1);
  else
    qmbGrid_->addWidget(adev, 3, 0);
}

// Applies the chosen data kind to both sides: grids first, then the modes on offer, then the
// linear combinations and the right list. Sides without a counter keep their kind.
void TFormGraphicViewSelection::QmbHmvClick() {
  const bool virt = rbQMBvirtual_->isChecked() || rbHMVvirtual_->isChecked();
  const bool qmbKind = rbQMB_->isChecked() || rbQMBvirtual_->isChecked();
  bool anyQmb = false;
  for (int32_t side = 1; side <= 2; ++side) {
    TSide& s = Side(side);
    if (s.CounterSource == nullptr) continue;
    TZTSessionItem& c = *s.CounterSource;
    if (qmbKind) {
      anyQmb = true;
      s.Kind = 1;
      s.Channels->show();
      s.HMVChannels->hide();
      const int32_t count = virt ? c.GetVirtualChannelCount() : StoreCount(c.GetQmbStore().get());
      LoadGrid(s, *s.Channels, virt ? c.VirtualChannels : c.Channels, count);
      // A preset mode wins over the selected one. Side 2 is handled last, so its preset counts if
      // both sides have one.
      if (s.Mode != -1) selectedMode_ = s.Mode;
    } else {
      s.Kind = 2;
      s.HMVChannels->show();
      s.Channels->hide();
      const int32_t count = virt ? c.GetHmvVirtualChannelCount() : StoreCount(c.GetHmvStore().get());
      const auto snapshot = c.Snapshot();
      LoadGrid(s, *s.HMVChannels, virt ? snapshot->HmvVirtualChannels : snapshot->HmvChannels, count);
    }
  }
  if (anyQmb) {
    gbQMB_->show();
    rgHMV_->hide();
    const bool real = rbQMB_->isChecked();
    // Mode 4 is offered if the counter of at least one side reports scrambler 2 or 3.
    bool trim = false;
    for (const TSide& s : sides_)
      if (s.CounterSource != nullptr) {
        const uint8_t scrambler = s.CounterSource->Snapshot()->Scrambler;
        trim = trim || scrambler == 2 || scrambler == 3;
      }
    // Virtual channels offer neither the phase differences nor the trim. If mode 4 was selected
    // and virtual is clicked, its radio is hidden here and the mode becomes 6 below.
    modeRadios_[0]->setVisible(real);
    modeRadios_[7]->setVisible(real);
    modeRadios_[4]->setVisible(real && trim);
    // A mode that is no longer offered falls back to the phase residuum.
    if (selectedMode_ >= 0 && selectedMode_ != kGraphicModeSensor && selectedMode_ != kGraphicModeHMV &&
        modeRadios_[static_cast<size_t>(selectedMode_)]->isHidden()) {
      if (modeRadios_[static_cast<size_t>(selectedMode_)]->isChecked()) UncheckModes();
      selectedMode_ = 6;
    }
    PlaceAllanRadio();
    // These modes have no radio to check, for instance after a change from a sensor to a counter.
    // No mode is selected then, and Ok stays off until the user picks one.
    if (selectedMode_ < 0 || selectedMode_ == kGraphicModeSensor || selectedMode_ == kGraphicModeHMV) {
      selectedMode_ = -1;
      UncheckModes();
      for (QRadioButton* rb : modeRadios_)
        if (rb != nullptr) rb->setEnabled(!rb->isHidden());
      if (rbDouble_->isChecked()) modeRadios_[kGraphicModeAllan]->setEnabled(false);
    } else {
      modeRadios_[static_cast<size_t>(selectedMode_)]->setChecked(true);
      ModeClick(selectedMode_);
      if (selectedMode_ != kGraphicModeAllan) {
        modeRadios_[kGraphicModeAllan]->setEnabled(newWindow_ && rbStandard_->isChecked());
      } else {
        for (QRadioButton* rb : modeRadios_)
          if (rb != nullptr) rb->setEnabled(false);
      }
    }
  } else if (Side(1).Kind == 2 || Side(2).Kind == 2) {
    // Reached only if no side shows QMB channels; HMV has a single mode, so there is nothing to
    // choose.
    gbQMB_->hide();
    rgHMV_->show();
  }
  // Linear combinations: the real QMB channels with active combinations only.
  for (int32_t side = 1; side <= 2; ++side) {
    TSide& s = Side(side);
    const bool shown = s.Kind == 1 && LinCombsAllowed(s);
    // Comes after the mode is settled, because LinCombsAllowed depends on it.
    if (shown) LoadLinCombs(s);
    s.LinCombs->setVisible(shown);
    Recount(s);
  }
  UpdateOk();
  // The kind decides which counters fit on the right, so the list is rebuilt unless it is being
  // rebuilt already.
  if (!fillingRight_) FillRightCombo(Side(1).Source);
  AdjustLayout();
}

void TFormGraphicViewSelection::ModeClick(int32_t mode) {
  selectedMode_ = mode;
  if (mode == kGraphicModeAllan) {
    rbDouble_->setEnabled(false);
    // This loads the left source again and comes back here through QmbHmvClick, but by then the
    // standard radio is checked, so it ends there.
    if (!rbStandard_->isChecked()) CheckAndRun(rbStandard_);
  } else {
    // The right list is filled even while a standard graphic is chosen, so its length tells
    // whether a second source exists.
    rbDouble_->setEnabled(Side(2).ComboSource->count() > 0);
  }
  TSide& s = Side(currentSide_);
  if (s.Kind == 1 || s.Kind == 0) {
    const bool shown = s.Kind == 1 && LinCombsAllowed(s);
    // Loaded only when they appear. Changing from mode 6 to mode 1 with the combinations visible
    // keeps what the user switched on or off.
    if (shown && s.LinCombs->isHidden()) LoadLinCombs(s);
    s.LinCombs->setVisible(shown);
    Recount(s);
  }
  cbAdjust256_->setVisible(mode != kGraphicModeAllan);
  UpdateOk();
  AdjustLayout();
}

// Sensor and HMV sides have fixed modes of their own; QMB sides share selectedMode_, and a side
// without a source gives -1.
int32_t TFormGraphicViewSelection::GetSideMode(int32_t side) const {
  const TSide& s = Side(side);
  if (s.Source == nullptr) return -1;
  if (s.Kind == 3) return kGraphicModeSensor;
  if (s.Kind == 2) return kGraphicModeHMV;
  return selectedMode_;
}

// ---- Channels and Ok ----------------------------------------------------------------------------------

bool TFormGraphicViewSelection::IsSideGridShown(const TZT_Channels* grid) const { return !grid->isHidden(); }

void TFormGraphicViewSelection::Recount(TSide& s) {
  // Only what the side shows counts: the visible grid up to its channel
  // count and a shown linear-combination grid.
  int32_t n = 0;
  const TZT_Channels* grid = s.Kind == 2 ? s.HMVChannels : s.Channels;
  // Tests the hidden flag and not real visibility, so the count is right before the dialog is on
  // screen. Three enabled channels and one enabled combination in a shown grid give 4.
  if (IsSideGridShown(grid))
    for (int32_t c = 1; c <= grid->MaxChannels(); ++c) n += grid->GetChannelEnabled(c) ? 1 : 0;
  if (IsSideGridShown(s.LinCombs))
    for (int32_t k = 1; k <= 2; ++k) n += s.LinCombs->GetChannelEnabled(k) ? 1 : 0;
  s.EnabledCount = n;
}

void TFormGraphicViewSelection::ChannelEnabled(TZT_Channels& grid) {
  // The loading methods and the All and None buttons change many cells in a row and count once at
  // the end.
  if (updating_) return;
  for (TSide& s : sides_)
    if (&grid == s.Channels || &grid == s.HMVChannels || &grid == s.LinCombs) Recount(s);
  UpdateOk();
}

void TFormGraphicViewSelection::BtnSelectClick(int32_t side, bool all) {
  TSide& s = Side(side);
  // Takes whichever channel grid is shown; if the side shows neither, there is nothing to switch.
  TZT_Channels* grid = IsSideGridShown(s.Channels) ? s.Channels : IsSideGridShown(s.HMVChannels) ? s.HMVChannels : nullptr;
  if (grid == nullptr) return;
  updating_ = true;
  for (int32_t n = 1; n <= grid->MaxChannels(); ++n) grid->SetChannelEnabled(n, all);
  if (IsSideGridShown(s.LinCombs))
    for (int32_t k = 1; k <= 2; ++k) s.LinCombs->SetChannelEnabled(k, all);
  updating_ = false;
  Recount(s);
  UpdateOk();
}

bool TFormGraphicViewSelection::OkEnabled() const {
  const TSide& l = Side(1);
  const TSide& r = Side(2);
  // A QMB side on either half needs a selected mode; otherwise it is enough that the left side has
  // a kind.
  const bool modeValid = (l.Kind == 1 || r.Kind == 1) ? selectedMode_ >= 0 : l.Kind != 0;
  // Each source in use needs an enabled channel or combination: a left side with 3 and a right
  // source with 0 keeps Ok off, while an absent right source does not matter.
  const bool countsValid = l.Source != nullptr && l.EnabledCount > 0 && (r.Source == nullptr || r.EnabledCount > 0);
  return modeValid && countsValid;
}

void TFormGraphicViewSelection::UpdateOk() { btnOk_->setEnabled(OkEnabled()); }

// ---- Results -----------------------------------------------------------------------------------------

TSessionItem* TFormGraphicViewSelection::GetLeftSource() const {
  const QComboBox* c = Side(1).ComboSource;
  return ItemSession(c, c->currentIndex());
}

TSessionItem* TFormGraphicViewSelection::GetRightSource() const {
  // The right combo may hold entries and a current index even for a standard graphic, so the radio
  // decides and not the combo.
  if (rbStandard_->isChecked()) return nullptr;
  const QComboBox* c = Side(2).ComboSource;
  return ItemSession(c, c->currentIndex());
}

void TFormGraphicViewSelection::GetSideSelection(int32_t side, TZT_ChannelData& channels, TZT_ChannelData& linCombs,
                                                 int32_t& mode) const {
  const TSide& s = Side(side);
  // The HMV grid counts for kind 2 and the other grid for everything else, the same choice as in
  // Recount.
  channels = (s.Kind == 2 ? s.HMVChannels : s.Channels)->ChannelData();
  linCombs = s.LinCombs->ChannelData();
  // Hidden combinations may still hold old enabled marks; a count of 0 tells the caller that there
  // are none.
  if (s.LinCombs->isHidden()) linCombs.Count = 0;
  mode = GetSideMode(side);
}

bool TFormGraphicViewSelection::IsVirtual() const { return rbQMBvirtual_->isChecked() || rbHMVvirtual_->isChecked(); }

std::string TFormGraphicViewSelection::GetWindowTitle() const {
  // An empty string stands for the default title, whatever text is left in the input.
  // SetWindowTitle reads it the same way.
  return cbDefaultTitle_->isChecked() ? std::string() : FromQ(windowTitleInput_->text());
}

void TFormGraphicViewSelection::SetWindowTitle(const std::string& title) {
  windowTitleInput_->setText(ToQ(title));
  cbDefaultTitle_->setChecked(title.empty());
}

// Takes effect at once and also for later loads of the side, since LinCombsAllowed tests the flag.
// Showing the combinations again loads them anew from the session and the preset.
void TFormGraphicViewSelection::SetHideLinCombs(int32_t side, bool hidden) {
  if (side != 1 && side != 2) return;
  TSide& s = Side(side);
  s.LinCombsHidden = hidden;
  const bool shown = !hidden && s.Kind == 1 && LinCombsAllowed(s);
  if (shown && s.LinCombs->isHidden()) LoadLinCombs(s);
  s.LinCombs->setVisible(shown);
  Recount(s);
  UpdateOk();
  AdjustLayout();
}

QRadioButton* TFormGraphicViewSelection::ModeRadio(int32_t mode) const {
  // Also null for a number in the range that has no radio, so the caller must test the result.
  return mode >= 0 && mode <= kGraphicModeAllan ? modeRadios_[static_cast<size_t>(mode)] : nullptr;
}

}  // namespace qmx
