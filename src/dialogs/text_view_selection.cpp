/*
 * Builds and runs the dialog that picks a source, data kind, type, columns and channels for a
 * table window, and reads the choice back from the controls. A replaceable seam object answers
 * questions about a session, so the dialog itself does not look into the session's data stores.
 * SetSource stores the chosen session and QmbHmvClick then shows the groups and grids that fit it.
 * Column and channel changes meet in UpdateOk, which needs at least one column and one shown
 * channel. Callers first use SetNewWindow, then pick the source, then the type, and last channels
 * and columns, because each step resets or reads what the later ones set.
 */
#include "dialogs/text_view_selection.h"

#include <fmt/format.h>

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QHelpEvent>
#include <QToolTip>
#include <QVBoxLayout>

#include "dialogs/dialog_parts.h"
#include "sessions/hmv_data.h"
#include "sessions/qmb_data.h"
#include "sessions/session_item.h"
#include "sessions/zt_session.h"
#include "widgets/channels.h"
#include "widgets/colors.h"
#include "widgets/guarded.h"
#include "widgets/text.h"

namespace qmx {

// ---- Seam -----------------------------------------------------------------------------------------

namespace {
// Null for a session that is not a counter session, which is how the seam methods below choose
// their branch. The const_cast is needed because the stores are handed out as mutable pointers
// from a const session.
TZTSessionItem* Counter(const TSessionItem& s) { return dynamic_cast<TZTSessionItem*>(const_cast<TSessionItem*>(&s)); }
}  // namespace

// A counter session is asked for its QMB store; for others the session's own data manager is
// tested by type, giving null when it is of another kind. The pointer is borrowed, so the caller
// must not delete it.
TQMB_DataManagement* TTextSelectionSeam::QmbStore(const TSessionItem& s) const {
  if (TZTSessionItem* z = Counter(s)) return z->GetQmbStore().get();
  return dynamic_cast<TQMB_DataManagement*>(s.Datamanager.get());
}
THMV_DataManagement* TTextSelectionSeam::HmvStore(const TSessionItem& s) const {
  if (TZTSessionItem* z = Counter(s)) return z->GetHmvStore().get();
  return dynamic_cast<THMV_DataManagement*>(s.Datamanager.get());
}
// For a counter session this asks for the part itself, not for the store, so the two answers may
// differ; SetSource therefore tests both.
bool TTextSelectionSeam::HasQmbPart(const TSessionItem& s) const {
  if (TZTSessionItem* z = Counter(s)) return z->HasQmbPart();
  return QmbStore(s) != nullptr;
}
bool TTextSelectionSeam::HasHmvPart(const TSessionItem& s) const {
  if (TZTSessionItem* z = Counter(s)) return z->HasHmvPart();
  return HmvStore(s) != nullptr;
}
// Counter sessions are read through a snapshot, held in a local while the record is copied out.
// The default never returns an empty optional here, but an override may, so QmbHmvClick still
// checks.
std::optional<TZT_ChannelData> TTextSelectionSeam::HmvChannelData(const TSessionItem& s, bool isVirtual) const {
  if (Counter(s) != nullptr) {
    const auto snapshot = s.Snapshot();
    return isVirtual ? snapshot->HmvVirtualChannels : snapshot->HmvChannels;
  }
  return isVirtual ? s.VirtualChannels : s.Channels;
}
// Only counter sessions have linear combinations here; others yield an empty optional and the
// control keeps its present flags.
std::optional<TZT_ChannelData> TTextSelectionSeam::LinCombData(const TSessionItem& s) const {
  if (Counter(s) == nullptr) return std::nullopt;
  return s.Snapshot()->LinCombChannels;
}
int32_t TTextSelectionSeam::HmvVirtualChannelCount(const TSessionItem& s) const {
  const THMV_DataManagement* h = HmvStore(s);
  return h != nullptr ? h->GetVirtualChannelCount() : 0;
}

namespace {
TTextSelectionSeam g_defaultSeam;
// Borrowed pointer to a replacement seam; null means the default one answers.
TTextSelectionSeam* g_seam = nullptr;
// Multiples of the measuring interval, one per tau box and in the same order. The size must stay
// equal to kTaus, since the loops over the boxes index this table.
constexpr std::array<int64_t, 19> kTauTags = {1,    2,    5,     10,    20,    50,     100,    200,    500,    1000,
                                              2000, 5000, 10000, 20000, 50000, 100000, 200000, 500000, 1000000};
}  // namespace

TTextSelectionSeam& TextSelectionSeam() { return g_seam != nullptr ? *g_seam : g_defaultSeam; }
// Passing null brings back the default seam. The object is not owned and must live as long as it
// is installed.
void SetTextSelectionSeam(TTextSelectionSeam* seam) { g_seam = seam; }

std::string TauBoxCaption(int32_t intervalMs, int64_t factor) {
  // Widening before the multiplication matters: an interval of 10000 ms with factor 1000000 gives
  // 10000000000, beyond 32 bits. Division by 1000 cuts the rest, so 500 ms with factor 5 is 2500
  // and reads "2 s", while factor 1 reads "500 ms".
  const int64_t v = static_cast<int64_t>(intervalMs) * factor;
  return v < 1000 ? fmt::format("{} ms", v) : fmt::format("{} s", v / 1000);
}

// ---- Construction -----------------------------------------------------------------------------------

TFormTextViewSelection::TFormTextViewSelection(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("New Text Window"));
  auto* top = new QVBoxLayout(this);
  colorPanel_ = new QWidget(this);
  colorPanel_->setFixedHeight(8);
  colorPanel_->setAutoFillBackground(true);
  top->addWidget(colorPanel_);
  labelChildCaption_ = new QLabel(this);
  top->addWidget(labelChildCaption_);

  gbSource_ = new QGroupBox(QStringLiteral(" Source: "), this);
  auto* sl = new QVBoxLayout(gbSource_);
  comboSource_ = new QComboBox(gbSource_);
  sl->addWidget(comboSource_);
  sourcePanel_ = new QWidget(gbSource_);
  auto* spl = new QHBoxLayout(sourcePanel_);
  spl->setContentsMargins(0, 0, 0, 0);
  // Radio buttons exclude each other among those with the same parent. The source pair, the QMB
  // types and the HMV types each have their own parent, so each group keeps its own choice
  // independently.
  rbSourceQMB_ = new QRadioButton(QStringLiteral("Phase+Frequency QMB"), sourcePanel_);
  rbSourceHMV_ = new QRadioButton(QStringLiteral("Interval HMV"), sourcePanel_);
  rbSourceQMB_->setChecked(true);
  spl->addWidget(rbSourceQMB_);
  spl->addWidget(rbSourceHMV_);
  sl->addWidget(sourcePanel_);
  top->addWidget(gbSource_);

  gbQMBType_ = new QGroupBox(QStringLiteral("QMB Type"), this);
  auto* ql = new QHBoxLayout(gbQMBType_);
  const char* qmbTypes[] = {"Standard", "Raw Data", "Allan Deviation", "virtual", "virtual ADEV"};
  for (size_t i = 0; i < 5; ++i) {
    qmbType_[i] = new QRadioButton(QString::fromUtf8(qmbTypes[i]), gbQMBType_);
    ql->addWidget(qmbType_[i]);
    // The clicked signal comes from the user's action and not from setChecked. Code that checks a
    // radio button or box itself must therefore call the matching update method afterwards.
    connect(qmbType_[i], &QRadioButton::clicked, this, [this] { Guarded("TFormTextViewSelection.QMBTypeClick", [&] { QmbTypeClick(); }); });
  }
  qmbType_[0]->setChecked(true);
  // Shares its role with the plain Allan type; SetQMBAdev and SetQMBAdevVirtual show one and hide
  // the other.
  qmbType_[4]->setVisible(false);
  top->addWidget(gbQMBType_);

  gbHMVType_ = new QGroupBox(QStringLiteral("HMV Type"), this);
  auto* hl = new QHBoxLayout(gbHMVType_);
  rbHMVstandard_ = new QRadioButton(QStringLiteral("Standard"), gbHMVType_);
  rbHMVvirtual_ = new QRadioButton(QStringLiteral("Virtual"), gbHMVType_);
  rbHMVstandard_->setChecked(true);
  hl->addWidget(rbHMVstandard_);
  hl->addWidget(rbHMVvirtual_);
  for (auto* rb : {rbHMVstandard_, rbHMVvirtual_})
    connect(rb, &QRadioButton::clicked, this, [this] { Guarded("TFormTextViewSelection.HMVTypeClick", [&] { HmvTypeClick(); }); });
  top->addWidget(gbHMVType_);

  gbColumnsQMB_ = new QGroupBox(QStringLiteral(" Columns: "), this);
  auto* cq = new QVBoxLayout(gbColumnsQMB_);
  auto* lq = new QLabel(QStringLiteral("<b>Phase+Frequency Counter QMB</b>"), gbColumnsQMB_);
  cq->addWidget(lq);
  const char* qmbCols[] = {"Phase", "Phase Difference ( \u0394 Chan. 1)", "Frequency Absolute", "Frequency Relative",
                           "Phase Difference ( \u0394 Chan. n-1)", "Phase Residuum"};
  // The box index is also the value kind passed to HasValueKind and the position in the column
  // list, so the order of the captions must not change alone.
  for (size_t i = 0; i < 6; ++i) {
    qmbBox_[i] = new QCheckBox(QString::fromUtf8(qmbCols[i]), gbColumnsQMB_);
    cq->addWidget(qmbBox_[i]);
    connect(qmbBox_[i], &QCheckBox::clicked, this, [this] {
      if (updating_) return;
      EvaluateAnyColumn();
      UpdateOk();
    });
  }
  top->addWidget(gbColumnsQMB_);

  gbColumnsHMV_ = new QGroupBox(QStringLiteral(" Columns: "), this);
  auto* ch = new QVBoxLayout(gbColumnsHMV_);
  ch->addWidget(new QLabel(QStringLiteral("<b>Interval Counter HMV</b>"), gbColumnsHMV_));
  // Only the kinds the counter delivers: nothing fills the short and long
  // averages of the intervals.
  const char* hmvCols[] = {"Time Interval", "Time Interval Difference"};
  for (size_t i = 0; i < hmvBox_.size(); ++i) {
    hmvBox_[i] = new QCheckBox(QString::fromUtf8(hmvCols[i]), gbColumnsHMV_);
    ch->addWidget(hmvBox_[i]);
    connect(hmvBox_[i], &QCheckBox::clicked, this, [this] {
      if (updating_) return;
      EvaluateAnyColumn();
      UpdateOk();
    });
  }
  top->addWidget(gbColumnsHMV_);

  gbColumnsADEV_ = new QGroupBox(QStringLiteral(" Tau Columns: "), this);
  auto* ca = new QGridLayout(gbColumnsADEV_);
  // Four boxes to a row: the 19 boxes fill rows 0 to 4, the last (index 18) at row 4, column 2,
  // which leaves row 5 for the two buttons. The captions are bare factors until SetSource knows
  // the interval.
  for (size_t i = 0; i < static_cast<size_t>(kTaus); ++i) {
    tauBox_[i] = new QCheckBox(QString::number(kTauTags[i]), gbColumnsADEV_);
    ca->addWidget(tauBox_[i], static_cast<int>(i / 4), static_cast<int>(i % 4));
    connect(tauBox_[i], &QCheckBox::clicked, this, [this] {
      EvaluateAnyColumn();
      UpdateOk();
    });
  }
  auto* colAll = new QPushButton(QStringLiteral("All"), gbColumnsADEV_);
  auto* colNone = new QPushButton(QStringLiteral("None"), gbColumnsADEV_);
  ca->addWidget(colAll, 5, 2);
  ca->addWidget(colNone, 5, 3);
  connect(colAll, &QPushButton::clicked, this, [this] { ClickAllTaus(true); });
  connect(colNone, &QPushButton::clicked, this, [this] { ClickAllTaus(false); });
  top->addWidget(gbColumnsADEV_);

  gbChannel_ = new QGroupBox(QStringLiteral(" Channel: "), this);
  auto* cl = new QHBoxLayout(gbChannel_);
  // The grids keep the size they are given: cells of 36 (6 x 4), 32 (12 x 2) and 36 (L1, L2).
  auto setup = [this](TZT_Channels* g, int32_t cols, int32_t rows, int32_t cell) {
    g->SetHorizontal(true);
    g->SetColCount(cols);
    g->SetRowCount(rows);
    g->SetCellSize(cell);
    g->SetNoBoxResize(true);
    // Freezes the size the grid has at this point, so columns, rows and cell size have to be set
    // before it.
    g->setFixedSize(g->size());
    // Sends the grid's events through eventFilter, which supplies the channel name as the hint.
    g->installEventFilter(this);
  };
  ztChannels_ = new TZT_Channels(gbChannel_);
  setup(ztChannels_, 6, 4, 36);
  ztChannels_->SetChannelFontSize(14);
  hmvChannels_ = new TZT_Channels(gbChannel_);
  setup(hmvChannels_, 12, 2, 32);
  linCombs_ = new TZT_LinCombs(gbChannel_);
  linCombs_->SetOrientation(coVertical);
  linCombs_->SetCellSize(36);
  linCombs_->SetNoBoxResize(true);
  linCombs_->setFixedSize(linCombs_->size());
  linCombs_->installEventFilter(this);
  for (TZT_Channels* g : {ztChannels_, hmvChannels_, static_cast<TZT_Channels*>(linCombs_)}) {
    g->SetMouseClickAction(mcaToggleEnabled);
    // Fires when a channel is switched in a grid. While updating_ is set, the code is loading a
    // grid and calls UpdateOk once itself at the end.
    g->OnChannelEnabled = [this](TZT_Channels&, int32_t, bool) {
      if (!updating_) UpdateOk();
    };
  }
  cl->addWidget(ztChannels_, 0, Qt::AlignTop);
  cl->addWidget(hmvChannels_, 0, Qt::AlignTop);
  cl->addWidget(linCombs_, 0, Qt::AlignTop);
  auto* selCol = new QVBoxLayout();
  auto* btnAll = new QPushButton(QStringLiteral("All"), gbChannel_);
  auto* btnNone = new QPushButton(QStringLiteral("None"), gbChannel_);
  selCol->addWidget(btnAll);
  selCol->addWidget(btnNone);
  cl->addLayout(selCol);
  connect(btnAll, &QPushButton::clicked, this, [this] { ClickAllChannels(true); });
  connect(btnNone, &QPushButton::clicked, this, [this] { ClickAllChannels(false); });
  top->addWidget(gbChannel_);

  top->addWidget(NewWindowTitleGroup(this, cbDefaultTitle_, windowTitleInput_));

  top->addLayout(NewOkCancelRow(this, btnOk_, btnCancel_));
  btnOk_->setEnabled(false);

  // An index of -1 means the list has no current entry and becomes a null source. The item data
  // holds the raw session pointer, so listed sessions must outlive their entries.
  connect(comboSource_, QOverload<int>::of(&QComboBox::currentIndexChanged), this, [this](int i) {
    Guarded("TFormTextViewSelection.ComboSourceChange", [&] {
      SetSource(i >= 0 ? static_cast<TSessionItem*>(comboSource_->itemData(i).value<void*>()) : nullptr);
    });
  });
  for (auto* rb : {rbSourceQMB_, rbSourceHMV_})
    connect(rb, &QRadioButton::clicked, this, [this] { Guarded("TFormTextViewSelection.QMB_HMV_Click", [&] { QmbHmvClick(); }); });
  hmvChannels_->setVisible(false);
  linCombs_->setVisible(false);
  InitChannelData(channelData_, cdkReal);
}

bool TFormTextViewSelection::eventFilter(QObject* watched, QEvent* event) {
  // The hint of a grid cell is the name of its channel.
  auto* g = qobject_cast<TZT_Channels*>(watched);
  if (g != nullptr && event->type() == QEvent::ToolTip) {
    auto* help = static_cast<QHelpEvent*>(event);
    int32_t col = 0, row = 0;
    std::string name;
    // Cells past the visible count belong to no channel, so they leave the name empty and the hint
    // is hidden.
    if (g->CellAt(help->pos(), col, row) && g->CellOrdinal(col, row) <= g->VisibleCount())
      name = GetChannelDataName(g->ChannelData(), g->CellToChannel(col, row));
    if (name.empty())
      QToolTip::hideText();
    else
      QToolTip::showText(help->globalPos(), ToQ(name), g);
    // Reports the event as handled in both cases, so the grid does not go on to show a hint of its
    // own.
    return true;
  }
  return QDialog::eventFilter(watched, event);
}

// ---- State -----------------------------------------------------------------------------------------

bool TFormTextViewSelection::QmbMode() const { return rbSourceQMB_->isChecked(); }
bool TFormTextViewSelection::HmvMode() const { return rbSourceHMV_->isChecked(); }
// The type radios keep their state while HMV is chosen, so each of these tests needs the mode as
// well. For a sensor source they may still be true from earlier use; code that branches on them
// tests IsSensorSource first.
bool TFormTextViewSelection::IsQMBStandard() const { return QmbMode() && qmbType_[0]->isChecked(); }
bool TFormTextViewSelection::IsQMBRaw() const { return QmbMode() && qmbType_[1]->isChecked(); }
bool TFormTextViewSelection::IsQMBAdev() const { return QmbMode() && qmbType_[2]->isChecked(); }
bool TFormTextViewSelection::IsQMBVirtual() const { return QmbMode() && qmbType_[3]->isChecked(); }
bool TFormTextViewSelection::IsQMBAdevVirtual() const { return QmbMode() && qmbType_[4]->isChecked(); }
bool TFormTextViewSelection::IsHMVStandard() const { return HmvMode() && rbHMVstandard_->isChecked(); }
bool TFormTextViewSelection::IsHMVVirtual() const { return HmvMode() && rbHMVvirtual_->isChecked(); }
bool TFormTextViewSelection::IsSensorSource() const { return session_ != nullptr && session_->SessionType > 0; }

// Resets the reused dialog for a new window or for changing an open table. For an open table the
// source, the data kind and the QMB type are locked. Call it before SetSource, which reads
// newWindow_ and shows the column groups hidden here.
void TFormTextViewSelection::SetNewWindow(bool newWindow) {
  newWindow_ = newWindow;
  labelChildCaption_->setVisible(!newWindow);
  gbSource_->setVisible(newWindow);
  setWindowTitle(newWindow ? QStringLiteral("New Text Window") : QStringLiteral("Select Columns and Channels for Display"));
  gbColumnsQMB_->setVisible(false);
  gbColumnsHMV_->setVisible(false);
  gbColumnsADEV_->setVisible(false);
  gbQMBType_->setVisible(true);
  updating_ = true;
  for (auto* b : qmbBox_) {
    b->setEnabled(true);
    b->setChecked(false);
  }
  for (auto* b : hmvBox_) {
    b->setEnabled(true);
    b->setChecked(false);
  }
  for (auto* b : tauBox_) {
    b->setEnabled(true);
    b->setChecked(false);
  }
  updating_ = false;
  anyColumn_ = false;
  rbSourceQMB_->setEnabled(newWindow);
  rbSourceHMV_->setEnabled(newWindow);
  for (auto* rb : qmbType_) rb->setEnabled(newWindow);
  UpdateOk();
}

void TFormTextViewSelection::FillSourceCombo(const std::vector<TSessionItem*>& sessions) {
  // Clearing and filling the list would change the current index and run SetSource for passing
  // states. Signals are held back and SetSource is called once at the end, with null when the list
  // stays empty.
  const QSignalBlocker block(comboSource_);
  comboSource_->clear();
  for (TSessionItem* s : sessions) {
    if (s == nullptr) continue;
    // Index 0 gives "A", index 2 gives "C"; with the friendly name "Lab" the entry reads "C: Lab".
    std::string text(1, static_cast<char>('A' + s->Index));
    if (!s->FriendlyName.empty()) text += ": " + s->FriendlyName;
    comboSource_->addItem(ToQ(text), QVariant::fromValue(static_cast<void*>(s)));
  }
  if (comboSource_->count() > 0) comboSource_->setCurrentIndex(0);
  SetSource(comboSource_->count() > 0 ? static_cast<TSessionItem*>(comboSource_->itemData(0).value<void*>()) : nullptr);
}

void TFormTextViewSelection::SetGridCount(TZT_Channels& grid, int32_t n) {
  // A count below 1 leaves the grid as it is; larger counts are capped, so 30 becomes 24.
  if (n >= 1) grid.SetMaxChannels(std::min(n, 24));
}

// Puts a cleaned copy of a channel record into a grid: count within 0 to 24, no persist flags, no
// selection. It clears updating_ at the end, so it must not be called from inside another section
// that relies on that flag.
void TFormTextViewSelection::LoadGrid(TZT_Channels& grid, const TZT_ChannelData& data) {
  updating_ = true;
  TZT_ChannelData d = data;
  d.Count = std::clamp(data.Count, 0, 24);
  d.Persist.fill(false);
  d.Selected = 0;
  // The count first: it recounts the cells shown, taking the record does not.
  grid.SetMaxChannels(d.Count);
  grid.SetChannelData(d);
  updating_ = false;
  UpdateOk();
}

// Makes a session the current source and rebuilds the dialog for it; the pointer is borrowed. Only
// a session of type 0 also becomes counterSession_, which the kind and type handling depends on.
// With null, OK stays disabled because anyColumn_ is false.
void TFormTextViewSelection::SetSource(TSessionItem* session) {
  session_ = session;
  counterSession_ = nullptr;
  anyColumn_ = false;
  QPalette pal = colorPanel_->palette();
  ztChannels_->setVisible(true);
  hmvChannels_->setVisible(false);
  linCombs_->setVisible(false);
  if (session == nullptr) {
    pal.setColor(QPalette::Window, ToQColor(clBtnFace));
    colorPanel_->setPalette(pal);
    UpdateOk();
    return;
  }
  pal.setColor(QPalette::Window, ToQColor(session->Color));
  colorPanel_->setPalette(pal);
  sourcePanel_->setVisible(false);
  gbQMBType_->setVisible(false);
  gbHMVType_->setVisible(false);
  gbColumnsQMB_->setVisible(false);
  gbColumnsHMV_->setVisible(false);
  gbColumnsADEV_->setVisible(false);
  if (session->SessionType == 0) counterSession_ = session;
  if (counterSession_ != nullptr) {
    TTextSelectionSeam& seam = TextSelectionSeam();
    TQMB_DataManagement* qmb = seam.QmbStore(*session);
    THMV_DataManagement* hmv = seam.HmvStore(*session);
    // The same box stands for another time per source: factor 5 reads "5 s" at an interval of 1000
    // ms and "500 ms" at 100 ms.
    for (size_t i = 0; i < static_cast<size_t>(kTaus); ++i)
      tauBox_[i]->setText(ToQ(TauBoxCaption(session->GetInterval(), kTauTags[i])));
    sourcePanel_->setVisible(true);
    const bool hasQmb = qmb != nullptr && seam.HasQmbPart(*session);
    const bool hasHmv = hmv != nullptr && seam.HasHmvPart(*session);
    // A kind can be chosen only if the source delivers it and the window is new; an open table
    // cannot change its kind.
    rbSourceQMB_->setEnabled(hasQmb && newWindow_);
    rbSourceHMV_->setEnabled(hasHmv && newWindow_);
    qmbType_[3]->setVisible(session->GetVirtualChannelCount() > 0);
    qmbType_[1]->setEnabled(qmb != nullptr && qmb->IsRawDataMode() && newWindow_);
    rbHMVvirtual_->setEnabled(seam.HmvVirtualChannelCount(*session) > 0);
    // QMB wins when both parts exist. Since this overrides the kind checked before, SetHMVStandard
    // and SetHMVVirtual have to follow SetSource.
    if (hasQmb)
      rbSourceQMB_->setChecked(true);
    else if (hasHmv)
      rbSourceHMV_->setChecked(true);
    QmbHmvClick();
  } else {
    // A sensor source: no data kinds, no types, no columns.
    anyColumn_ = true;
    // A new window starts from the session's channels, an open table from the record last given to
    // SetChannels. The data manager's count is applied afterwards, because loading the record sets
    // the count too.
    LoadGrid(*ztChannels_, newWindow_ ? session->Channels : channelData_);
    if (session->Datamanager != nullptr) SetGridCount(*ztChannels_, session->Datamanager->GetChannelCount());
  }
  UpdateOk();
  adjustSize();
}

// Enables the column boxes the stores can fill; without a store they stay enabled. A disabled box
// keeps its check mark, so the choice returns with the type, and the readers of the boxes ignore
// it meanwhile.
void TFormTextViewSelection::UpdatePhaseBoxes() {
  TQMB_DataManagement* qmb = counterSession_ != nullptr ? TextSelectionSeam().QmbStore(*counterSession_) : nullptr;
  const bool virt = qmbType_[3]->isChecked();
  for (size_t i = 0; i < 6; ++i) {
    bool on = qmb == nullptr || qmb->HasValueKind(static_cast<int32_t>(i));
    // Virtual channels offer no phase and no phase differences; indexes 2, 3 and 5 remain, the two
    // frequencies and the residuum.
    if (virt && (i == 0 || i == 1 || i == 4)) on = false;
    qmbBox_[i]->setEnabled(on);
  }
  THMV_DataManagement* hmv = counterSession_ != nullptr ? TextSelectionSeam().HmvStore(*counterSession_) : nullptr;
  for (size_t i = 0; i < hmvBox_.size(); ++i)
    hmvBox_[i]->setEnabled(hmv == nullptr || hmv->HasDataKind(static_cast<int32_t>(i)));
}

// Brings groups, grids, counts and boxes in line with the checked radio buttons. It does nothing
// without a counter session, so a type set before the source shows its effect only when SetSource
// calls this again.
void TFormTextViewSelection::QmbHmvClick() {
  if (counterSession_ == nullptr) return;
  TTextSelectionSeam& seam = TextSelectionSeam();
  TQMB_DataManagement* qmb = seam.QmbStore(*counterSession_);
  THMV_DataManagement* hmv = seam.HmvStore(*counterSession_);
  if (QmbMode()) {
    const bool virt = qmbType_[3]->isChecked() || qmbType_[4]->isChecked();
    const TZT_ChannelData& rec = virt ? counterSession_->VirtualChannels : counterSession_->Channels;
    ztChannels_->setVisible(true);
    hmvChannels_->setVisible(false);
    const bool linActive = qmb != nullptr && (qmb->IsLinCombActive(1) || qmb->IsLinCombActive(2));
    // Linear combinations belong to the standard type only, need at least one active in the store,
    // and obey SetHideLinCombs.
    linCombs_->setVisible(qmbType_[0]->isChecked() && linActive && !linCombsHidden_);
    gbColumnsQMB_->setVisible(qmbType_[0]->isChecked() || qmbType_[3]->isChecked());
    gbColumnsHMV_->setVisible(false);
    gbColumnsADEV_->setVisible(qmbType_[2]->isChecked() || qmbType_[4]->isChecked());
    gbQMBType_->setVisible(true);
    gbHMVType_->setVisible(false);
    // An open table keeps the channels its caller or the user has set; reloading here would
    // overwrite them at each change of type.
    if (newWindow_) LoadGrid(*ztChannels_, rec);
    // The count follows the record so that it overrides the record's own. For virtual channels the
    // larger number counts: a record of 2 and a session count of 4 give 4 cells.
    if (virt)
      SetGridCount(*ztChannels_, std::max(rec.Count, counterSession_->GetVirtualChannelCount()));
    else if (qmb != nullptr)
      SetGridCount(*ztChannels_, qmb->GetChannelCount());
    // isVisibleTo asks whether the control would show once the dialog does. isVisible would be
    // false while the dialog is still being prepared.
    if (newWindow_ && linCombs_->isVisibleTo(this)) {
      if (const auto lc = seam.LinCombData(*counterSession_)) SetLinCombs(*lc);
    }
  } else {
    const bool virt = rbHMVvirtual_->isChecked();
    const auto rec = seam.HmvChannelData(*counterSession_, virt);
    ztChannels_->setVisible(false);
    hmvChannels_->setVisible(true);
    linCombs_->setVisible(false);
    gbColumnsHMV_->setVisible(true);
    gbColumnsQMB_->setVisible(false);
    gbColumnsADEV_->setVisible(false);
    gbQMBType_->setVisible(false);
    gbHMVType_->setVisible(seam.HmvVirtualChannelCount(*counterSession_) > 0);
    if (newWindow_ && rec.has_value()) LoadGrid(*hmvChannels_, *rec);
    // Only the standard type takes its count from the store; virtual channels keep the count of
    // their record.
    if (!virt && hmv != nullptr) SetGridCount(*hmvChannels_, hmv->GetChannelCount());
  }
  // The order matters: the enabled state of the boxes decides anyColumn_, and that decides OK.
  UpdatePhaseBoxes();
  EvaluateAnyColumn();
  UpdateOk();
  adjustSize();
}

void TFormTextViewSelection::QmbTypeClick() { QmbHmvClick(); }
void TFormTextViewSelection::HmvTypeClick() {
  if (!newWindow_ && counterSession_ != nullptr && HmvMode()) {
    // An open table: the channels of the type chosen; its own type gives back its own channels.
    const bool virt = rbHMVvirtual_->isChecked();
    // QmbHmvClick does not load channels for an open table, so it is done here first. Going back
    // to the table's own type loads the preset again, and channel clicks made since then are lost.
    if (virt == presetHmvVirtual_)
      LoadGrid(*hmvChannels_, channelData_);
    else if (const auto rec = TextSelectionSeam().HmvChannelData(*counterSession_, virt))
      LoadGrid(*hmvChannels_, *rec);
  }
  QmbHmvClick();
}

// Recomputes the cached anyColumn_ from the boxes of the current type. Sensor sources and raw data
// have no boxes and always count as having a column; they are tested first because the type radios
// can hold an older choice.
void TFormTextViewSelection::EvaluateAnyColumn() {
  if (session_ == nullptr) {
    anyColumn_ = false;
  } else if (IsSensorSource() || IsQMBRaw()) {
    anyColumn_ = true;
  } else if (QmbMode() && (IsQMBStandard() || IsQMBVirtual())) {
    anyColumn_ = false;
    for (auto* b : qmbBox_) anyColumn_ = anyColumn_ || (b->isEnabled() && b->isChecked());
  } else if (QmbMode()) {
    anyColumn_ = false;
    for (auto* b : tauBox_) anyColumn_ = anyColumn_ || (b->isEnabled() && b->isChecked());
  } else {
    anyColumn_ = false;
    for (auto* b : hmvBox_) anyColumn_ = anyColumn_ || (b->isEnabled() && b->isChecked());
  }
}

int32_t TFormTextViewSelection::ShownChannelCount() const {
  // Counts the channels the user really sees switched on, so "All" never
  // counts channels beyond the grid.
  int32_t n = 0;
  // With 8 channels in the grid, "All" sets every enabled flag but only 8 are counted, or 10 when
  // both linear combinations are shown and on.
  const TZT_Channels& g = hmvChannels_->isVisibleTo(this) ? *hmvChannels_ : *ztChannels_;
  for (int32_t i = 1; i <= g.MaxChannels(); ++i) n += g.GetChannelEnabled(i) ? 1 : 0;
  if (linCombs_->isVisibleTo(this))
    for (int32_t i = 1; i <= 2; ++i) n += linCombs_->GetChannelEnabled(i) ? 1 : 0;
  return n;
}

int32_t TFormTextViewSelection::GridChannelCount() const {
  return (hmvChannels_->isVisibleTo(this) ? *hmvChannels_ : *ztChannels_).MaxChannels();
}

// Uses the cached column state, so after a change to boxes or type EvaluateAnyColumn has to run
// before UpdateOk.
bool TFormTextViewSelection::OkEnabled() const { return anyColumn_ && ShownChannelCount() > 0; }
void TFormTextViewSelection::UpdateOk() { btnOk_->setEnabled(OkEnabled()); }

// Sets the flags of both grids and the linear combinations, hidden ones included, and beyond the
// count of the grid. The callback is muted so that OK is worked out once, after the last record is
// in.
void TFormTextViewSelection::ClickAllChannels(bool on) {
  updating_ = true;
  for (TZT_Channels* g : {ztChannels_, hmvChannels_}) {
    TZT_ChannelData d = g->ChannelData();
    d.Enabled.fill(on);
    g->SetChannelData(d);
  }
  TZT_ChannelData d = linCombs_->ChannelData();
  d.Enabled.fill(on);
  linCombs_->SetChannelData(d);
  updating_ = false;
  UpdateOk();
}

QPoint TFormTextViewSelection::ChannelCellCentre(const TZT_Channels& grid, int32_t channel) {
  for (int32_t r = 0; r < grid.RowCount(); ++r)
    for (int32_t c = 0; c < grid.ColCount(); ++c)
      if (grid.CellOrdinal(c, r) <= grid.VisibleCount() && grid.CellToChannel(c, r) == channel)
        return grid.CellRect(c, r).center();
  return {-1, -1};
}

void TFormTextViewSelection::ClickAllTaus(bool on) {
  // setChecked sends no clicked signal, so the column state and OK are updated by hand below.
  for (auto* b : tauBox_)
    if (b->isVisibleTo(gbColumnsADEV_)) b->setChecked(on);
  EvaluateAnyColumn();
  UpdateOk();
}

// ---- Presets and results -----------------------------------------------------------------------------

void TFormTextViewSelection::SetChannels(const TZT_ChannelData& data) {
  // Kept besides the grid, because SetSource and HmvTypeClick load it again for an open table. The
  // kind must be chosen before this call, as it decides which grid gets the record.
  channelData_ = data;
  // The grid in use takes the preset, the HMV grid included.
  if (HmvMode() && counterSession_ != nullptr)
    LoadGrid(*hmvChannels_, data);
  else
    LoadGrid(*ztChannels_, data);
}

void TFormTextViewSelection::SetLinCombs(const TZT_ChannelData& data) {
  updating_ = true;
  // Starts from the control's own record and takes over only the two enabled flags, so its other
  // fields stay as they are.
  TZT_ChannelData d = linCombs_->ChannelData();
  for (int32_t i = 1; i <= 2; ++i) {
    SetChannelDataEnabled(d, i, GetChannelDataEnabled(data, i));
    SetChannelDataPersist(d, i, false);
  }
  linCombs_->SetChannelData(d);
  updating_ = false;
  UpdateOk();
}

void TFormTextViewSelection::SetMaxChannels(int32_t n) {
  SetGridCount(*ztChannels_, n);
  SetGridCount(*hmvChannels_, n);
  UpdateOk();
}

void TFormTextViewSelection::SetColumns(const TTextColumnEnabled& columns) {
  // Missing entries count as off: {true, false, true} for the standard type checks boxes 0 and 2
  // and clears the other four.
  auto at = [&](size_t i) { return i < columns.size() && columns[i]; };
  // The current type decides which boxes the list is meant for, so set the type first. An empty
  // list clears all three groups of boxes.
  if (IsQMBRaw() || IsSensorSource()) {
    anyColumn_ = true;
  } else {
    updating_ = true;
    if (columns.empty()) {
      for (auto* b : qmbBox_) b->setChecked(false);
      for (auto* b : hmvBox_) b->setChecked(false);
      for (auto* b : tauBox_) b->setChecked(false);
    } else if (IsQMBStandard() || IsQMBVirtual()) {
      for (size_t i = 0; i < 6; ++i) qmbBox_[i]->setChecked(at(i));
    } else if (IsQMBAdev() || IsQMBAdevVirtual()) {
      for (size_t i = 0; i < static_cast<size_t>(kTaus); ++i) tauBox_[i]->setChecked(at(i));
    } else if (HmvMode()) {
      for (size_t i = 0; i < hmvBox_.size(); ++i) hmvBox_[i]->setChecked(at(i));
    }
    updating_ = false;
    EvaluateAnyColumn();
  }
  UpdateOk();
  adjustSize();
}

// Entry i of the result belongs to box i: 6 entries for standard and virtual, 19 for the Allan
// types, 2 for HMV, a single true for raw data and sensors, none without a source. Disabled boxes
// read false even when checked.
TTextColumnEnabled TFormTextViewSelection::GetColumns() const {
  if (session_ == nullptr) return {};
  if (IsSensorSource() || IsQMBRaw()) return {true};
  TTextColumnEnabled r;
  if (IsQMBStandard() || IsQMBVirtual()) {
    for (auto* b : qmbBox_) r.push_back(b->isChecked() && b->isEnabled());
  } else if (IsQMBAdev() || IsQMBAdevVirtual()) {
    for (auto* b : tauBox_) r.push_back(b->isChecked() && b->isEnabled());
  } else if (HmvMode()) {
    for (auto* b : hmvBox_) r.push_back(b->isChecked() && b->isEnabled());
  }
  return r;
}

std::string TFormTextViewSelection::GetWindowTitle() const {
  // An empty string stands for the default title; text left in the input is ignored while the box
  // is checked. SetWindowTitle uses the same convention in reverse.
  return cbDefaultTitle_->isChecked() ? std::string() : FromQ(windowTitleInput_->text());
}

void TFormTextViewSelection::SetWindowTitle(const std::string& title) {
  windowTitleInput_->setText(ToQ(title));
  cbDefaultTitle_->setChecked(title.empty());
}

void TFormTextViewSelection::SetHideLinCombs(bool hidden) {
  linCombsHidden_ = hidden;
  // Hiding acts at once and takes the combinations out of the channel count. Allowing them again
  // shows nothing until the next QmbHmvClick, so call this before the type is set.
  if (hidden) linCombs_->setVisible(false);
  UpdateOk();
}

void TFormTextViewSelection::SetChildCaption(const std::string& caption) { labelChildCaption_->setText(ToQ(caption)); }

bool TFormTextViewSelection::ChannelEnabled(int32_t c) const {
  // The range test comes first, as channel c is stored at index c - 1. After "All" a channel above
  // the grid's count also reads true, so callers should stop at GridChannelCount.
  return c >= 1 && c <= 24 && ztChannels_->ChannelData().Enabled[static_cast<size_t>(c - 1)];
}
bool TFormTextViewSelection::HmvChannelEnabled(int32_t c) const {
  return c >= 1 && c <= 24 && hmvChannels_->ChannelData().Enabled[static_cast<size_t>(c - 1)];
}
bool TFormTextViewSelection::LinCombEnabled(int32_t i) const { return i >= 1 && i <= 2 && linCombs_->GetChannelEnabled(i); }

// The presets check the radio buttons, which sends no clicked signal, and then call QmbHmvClick
// themselves to apply the choice.
void TFormTextViewSelection::SetQMBStandard() {
  rbSourceQMB_->setChecked(true);
  qmbType_[0]->setChecked(true);
  QmbHmvClick();
}
void TFormTextViewSelection::SetQMBVirtual() {
  rbSourceQMB_->setChecked(true);
  qmbType_[3]->setChecked(true);
  QmbHmvClick();
}
void TFormTextViewSelection::SetQMBRaw() {
  rbSourceQMB_->setChecked(true);
  qmbType_[1]->setChecked(true);
  QmbHmvClick();
}
void TFormTextViewSelection::SetQMBAdev() {
  rbSourceQMB_->setChecked(true);
  qmbType_[2]->setVisible(true);
  qmbType_[2]->setChecked(true);
  qmbType_[4]->setVisible(false);
  QmbHmvClick();
}
void TFormTextViewSelection::SetQMBAdevVirtual() {
  rbSourceQMB_->setChecked(true);
  qmbType_[4]->setVisible(true);
  qmbType_[4]->setChecked(true);
  qmbType_[2]->setVisible(false);
  QmbHmvClick();
}
void TFormTextViewSelection::SetHMVStandard() {
  // Remembers the table's own type, so that HmvTypeClick can tell when the user comes back to it
  // and restore the preset channels.
  presetHmvVirtual_ = false;
  rbSourceHMV_->setChecked(true);
  rbHMVstandard_->setChecked(true);
  QmbHmvClick();
}
void TFormTextViewSelection::SetHMVVirtual() {
  presetHmvVirtual_ = true;
  rbSourceHMV_->setChecked(true);
  rbHMVvirtual_->setChecked(true);
  QmbHmvClick();
}
// Call this after the type is set: QmbHmvClick shows the group again whenever QMB is the chosen
// kind.
void TFormTextViewSelection::HideQMBType() { gbQMBType_->setVisible(false); }

}  // namespace qmx
