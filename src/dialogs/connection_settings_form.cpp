// The connection dialog's widgets: the form, and its colour, name, channel and option fields.
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QStyle>
#include <QVBoxLayout>
#include <algorithm>
#include <utility>

#include "dialogs/connection_settings.h"
#include "dialogs/dialog_parts.h"
#include "sessions/session_item.h"
#include "base/colour_names.h"
#include "widgets/colors.h"
#include "widgets/guarded.h"
#include "widgets/text.h"

namespace qmx {

namespace {

// The rectangle is drawn with width and height 13 because a one-pixel pen covers one pixel more
// than the size given: the outline then runs over pixels 0 to 13, exactly the edge of the 14 by 14
// pixmap. With 14 the right and bottom sides would fall outside it.
QIcon ColourIcon(int32_t colour) {
  QPixmap pm(14, 14);
  pm.fill(ToQColor(colour));
  QPainter p(&pm);
  p.setPen(Qt::black);
  p.drawRect(0, 0, 13, 13);
  return QIcon(pm);
}

}  // namespace

// Creates the widgets, stores the ones used later in members and connects their signals. The
// getters and setters below use those members without a null check, so this has to run before
// them. Widgets belong to their Qt parent and are not deleted by hand. The handlers hang on
// clicked, activated and textEdited, which Qt emits for user actions and not for setChecked,
// setCurrentIndex or setText, so filling the fields from code does not set them off.
void TFormConnectionSettings::BuildForm() {
  auto* layout = new QVBoxLayout(this);

  // Device type, user id and transmitted channels.
  auto* top = new QHBoxLayout();
  auto* deviceGroup = new QGroupBox(QStringLiteral(" Device Type: "), this);
  auto* deviceLayout = new QHBoxLayout(deviceGroup);
  comboSession_ = new QComboBox(deviceGroup);
  comboSession_->setMinimumContentsLength(18);
  refreshBtn_ = new QPushButton(QStringLiteral("Refresh"), deviceGroup);
  // Hidden from the start; its click handler runs the LabJack enumeration and not RefreshDevices.
  refreshBtn_->hide();
  deviceLayout->addWidget(comboSession_, 1);
  deviceLayout->addWidget(refreshBtn_);
  top->addWidget(deviceGroup, 2);
  userIdGroup_ = new QGroupBox(QStringLiteral("User ID"), this);
  auto* userLayout = new QHBoxLayout(userIdGroup_);
  comboUserID_ = new QComboBox(userIdGroup_);
  // Entry 0 means no user id: GetOpenString adds USERID= only for an index above 0. The other
  // captions are written into the open string and looked up by text when it is read back, so
  // changing one changes the string format.
  comboUserID_->addItems({"Default", "1", "2", "3", "4"});
  userLayout->addWidget(comboUserID_);
  top->addWidget(userIdGroup_, 1);
  auto* channelsGroup = new QGroupBox(QStringLiteral("Transmit Channels"), this);
  auto* channelsLayout = new QHBoxLayout(channelsGroup);
  comboChannels_ = new QComboBox(channelsGroup);
  // The index carries the meaning here: 0 is all channels and n stands for channels 1 to n, so
  // "#1..#5" sits at index 5 and the last entry at 23. SetTransmitChannels and GetTransmitChannels
  // pass this index on as it is, so an entry put in between would shift the meaning of the ones
  // after it.
  comboChannels_->addItem(QStringLiteral("all"));
  comboChannels_->addItem(QStringLiteral("#1"));
  for (int n = 2; n <= 23; ++n) comboChannels_->addItem(QStringLiteral("#1..#%1").arg(n));
  channelsLayout->addWidget(comboChannels_);
  top->addWidget(channelsGroup, 1);
  layout->addLayout(top);

  // Connection type radios and the page of each type.
  auto* middle = new QHBoxLayout();
  auto* typeGroup = new QGroupBox(QStringLiteral(" Connection Type: "), this);
  auto* typeLayout = new QVBoxLayout(typeGroup);
  // The order here is just the order on screen. It is not the page order: server and archive share
  // a page, so eight radios face seven pages. Archive, for one, is radio 6 but uses page 3, and
  // None / Demo is radio 7 but page 6.
  const std::pair<int32_t, const char*> kRadios[] = {
      {ctUSB, "USB"},      {ctSerial, "Serial"}, {ctNetwork, "Network"},
      {ctTCPServer, "Server"}, {ctFile, "Test data"}, {ctCAN, "CAN"},
      {ctArchive, "Archive"},  {ctDemoNone, "None / Demo"}};
  for (const auto& [type, caption] : kRadios) {
    auto* rb = new QRadioButton(QString::fromLatin1(caption), typeGroup);
    // Kept by connection type, so that a radio can be found from the type and not from its
    // position.
    radios_[type] = rb;
    typeLayout->addWidget(rb);
    // The type is copied with an initialiser because a structured binding cannot be captured by
    // plain name before C++20. The copy also gives each button its own value once the loop is
    // over.
    connect(rb, &QRadioButton::clicked, this, [this, type = type] {
      Guarded("TFormConnectionSettings.ConnectionTypeClick", [&] { ConnectionTypeClick(type); });
    });
  }
  typeLayout->addStretch(1);
  middle->addWidget(typeGroup);

  // The stack numbers its pages from 0 in the order of the addWidget calls below. A page inserted
  // in the middle changes the index of those behind it.
  pages_ = new QStackedWidget(this);
  // USB
  {
    auto* page = new QWidget(pages_);
    auto* l = new QVBoxLayout(page);
    l->addWidget(new QLabel(QStringLiteral("Connect to device via USB"), page));
    comboUSB_ = new TRefillCombo(page);
    // Reserves room for 24 characters, so the list has a usable width even while it is empty.
    comboUSB_->setMinimumContentsLength(24);
    l->addWidget(comboUSB_);
    // The stretch takes the spare height and keeps the fields at the top. The grid pages do the
    // same with an empty last row that has a stretch factor.
    l->addStretch(1);
    pages_->addWidget(page);
  }
  // Serial
  {
    auto* page = new QWidget(pages_);
    auto* l = new QVBoxLayout(page);
    l->addWidget(new QLabel(QStringLiteral("Connect to Z+T device via serial port"), page));
    comboSerial_ = new TRefillCombo(page);
    comboSerial_->setMinimumContentsLength(24);
    l->addWidget(comboSerial_);
    auto* f = new QFormLayout();
    // SetOpenParams falls back to the same 115200 when an open string names no baud rate; change
    // both together. The field takes free text, and AddressPart leaves out a value that is not a
    // number.
    baudRate_ = new QLineEdit(QStringLiteral("115200"), page);
    f->addRow(QStringLiteral("Baud rate"), baudRate_);
    l->addLayout(f);
    l->addStretch(1);
    pages_->addWidget(page);
  }
  // Network
  {
    auto* page = new QWidget(pages_);
    auto* g = new QGridLayout(page);
    remoteIPLabel_ = new QLabel(QStringLiteral("Device IP:"), page);
    remoteIP_ = new QLineEdit(page);
    comboIP_ = new QComboBox(page);
    // The address field and this list share grid cell 0, 1, so only one of them may be visible at
    // a time. AddressPart reads the list for a LabJack T4; other session types go by the checked
    // host name or address.
    comboIP_->hide();
    g->addWidget(remoteIPLabel_, 0, 0);
    g->addWidget(remoteIP_, 0, 1);
    g->addWidget(comboIP_, 0, 1);
    remoteError_ = new QLabel(page);
    // A copy of the label's palette with red text, used again for the data port note further down.
    QPalette pal = remoteError_->palette();
    pal.setColor(QPalette::WindowText, Qt::red);
    remoteError_->setPalette(pal);
    remoteError_->setWordWrap(true);  // a long note wraps, the dialog keeps its width
    g->addWidget(remoteError_, 1, 1);
    localDataPortLabel_ = new QLabel(QStringLiteral("Receive Data TCP Port:"), page);
    localDataPort_ = new QLineEdit(page);
    localDataPort_->setToolTip(QStringLiteral(
        "TCP port number used for receiving data from network device: 0 -> system selects "
        "port number"));
    g->addWidget(localDataPortLabel_, 2, 0);
    g->addWidget(localDataPort_, 2, 1);
    dataPortNote_ = new QLabel(page);
    dataPortNote_->setObjectName(QStringLiteral("LabelDataPortNote"));
    dataPortNote_->setPalette(pal);
    dataPortNote_->setWordWrap(true);
    g->addWidget(dataPortNote_, 3, 1);
    g->setRowStretch(4, 1);
    pages_->addWidget(page);
  }
  // Server and archive
  {
    auto* page = new QWidget(pages_);
    auto* g = new QGridLayout(page);
    // This page serves two connection types, which is why the heading is kept in a member.
    // AddressPart reads the one address field for both the TCP: and the ARCHIVE: string; the
    // period counts only for the archive.
    serverHeading_ = new QLabel(QStringLiteral("Connect to TCP server"), page);
    g->addWidget(serverHeading_, 0, 0, 1, 2);
    g->addWidget(new QLabel(QStringLiteral("Server IP and Port:"), page), 1, 0);
    remoteServer_ = new QLineEdit(page);
    g->addWidget(remoteServer_, 1, 1);
    serverNote_ = new QLabel(page);
    serverNote_->setObjectName(QStringLiteral("LabelServerNote"));
    QPalette red = serverNote_->palette();
    red.setColor(QPalette::WindowText, Qt::red);
    serverNote_->setPalette(red);
    serverNote_->setWordWrap(true);
    g->addWidget(serverNote_, 2, 1);
    archivePeriodLabel_ = new QLabel(QStringLiteral(" Archive period:"), page);
    archivePeriod_ = new QLineEdit(page);
    g->addWidget(archivePeriodLabel_, 3, 0);
    g->addWidget(archivePeriod_, 3, 1);
    g->setRowStretch(4, 1);
    pages_->addWidget(page);
  }
  // Test data
  {
    auto* page = new QWidget(pages_);
    auto* g = new QGridLayout(page);
    g->addWidget(new QLabel(QStringLiteral("Filename:"), page), 0, 0);
    localFilename_ = new QLineEdit(page);
    g->addWidget(localFilename_, 0, 1);
    browseBtn_ = new QPushButton(QStringLiteral("Browse"), page);
    g->addWidget(browseBtn_, 0, 2);
    // The two options have no field of their own in the open string: they are appended to the
    // filename as LOOP_FOR_EVER and WAIT_INTERVAL.
    cbLoop_ = new QCheckBox(QStringLiteral("Loop for Ever"), page);
    cbWait_ = new QCheckBox(QStringLiteral("Simulate report interval"), page);
    g->addWidget(cbLoop_, 1, 1);
    g->addWidget(cbWait_, 2, 1);
    g->setRowStretch(3, 1);
    pages_->addWidget(page);
    connect(browseBtn_, &QPushButton::clicked, this, [this] {
      Guarded("TFormConnectionSettings.BrowseBtnClick", [&] {
        QFileDialog dlg(this, QStringLiteral("Open"), QString(),
                        QStringLiteral("binary data (*.bin);;report data (*.txt);;ZT data (*.bin "
                                       "*.txt);;all files (*)"));
        // The text has to equal one of the filters in the list above, here the third, for it to be
        // preselected.
        dlg.selectNameFilter(QStringLiteral("ZT data (*.bin *.txt)"));
        dlg.setFileMode(QFileDialog::ExistingFile);
        // Cancelling leaves the filename as it was. The check for an empty list protects first(),
        // which must not be called on one.
        if (dlg.exec() == QDialog::Accepted && !dlg.selectedFiles().isEmpty())
          localFilename_->setText(dlg.selectedFiles().first());
      });
    });
  }
  // CAN
  {
    auto* page = new QWidget(pages_);
    auto* g = new QGridLayout(page);
    canHeading_ = new QLabel(page);
    g->addWidget(canHeading_, 0, 0, 1, 2);
    g->addWidget(new QLabel(QStringLiteral("Node:"), page), 1, 0);
    cbNode_ = new QComboBox(page);
    // Each caption is a single hex digit because SetOpenParams reads exactly one character as the
    // node. The index equals the digit's value, so the preset index 15 below is node F.
    for (const char* n : {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "A", "B", "C", "D",
                          "E", "F"})
      cbNode_->addItem(QString::fromLatin1(n));
    cbNode_->setCurrentIndex(15);
    g->addWidget(cbNode_, 1, 1);
    g->addWidget(new QLabel(QStringLiteral("Channel: "), page), 2, 0);
    cbChannel_ = new QComboBox(page);
    cbChannel_->addItems({"0", "1", "2", "3"});
    g->addWidget(cbChannel_, 2, 1);
    g->setRowStretch(3, 1);
    pages_->addWidget(page);
  }
  // None / Demo
  {
    auto* page = new QWidget(pages_);
    auto* l = new QVBoxLayout(page);
    // Radio buttons exclude each other within one parent. These two have the page as parent, so
    // they form a pair of their own and do not disturb the connection type radios, which live in
    // another group box.
    rbNoConnection_ = new QRadioButton(QStringLiteral("No Connection"), page);
    rbDemo_ = new QRadioButton(QStringLiteral("Demo Data"), page);
    rbNoConnection_->setChecked(true);
    l->addWidget(rbNoConnection_);
    l->addWidget(rbDemo_);
    l->addStretch(1);
    pages_->addWidget(page);
    // Presets are applied on a user's click only. SetOpenParams selects this button with
    // setChecked, which emits no clicked signal.
    connect(rbDemo_, &QRadioButton::clicked, this, [this] {
      Guarded("TFormConnectionSettings.rbDemoClick", [&] { ApplyDemoPresets(); });
    });
  }
  // What the device listing on its worker is doing.
  auto* right = new QVBoxLayout();
  right->addWidget(pages_, 1);
  // Placed below the stack and not on a page, so it stays in place whichever page is shown.
  listStatus_ = new QLabel(this);
  listStatus_->setIndent(style()->pixelMetric(QStyle::PM_LayoutLeftMargin));  // under the page's fields
  right->addWidget(listStatus_);
  middle->addLayout(right, 1);
  layout->addLayout(middle);

  // Colour, name and the session options.
  auto* bottom = new QGridLayout();
  bottom->addWidget(new QLabel(QStringLiteral("Select a color to identify the device:"), this), 0,
                    0);
  colorBox_ = new QComboBox(this);
  // The colour value travels as item data, and GetColour and SetColour work with that alone. The
  // name is for display.
  for (const auto& c : kNamedColours)
    colorBox_->addItem(ColourIcon(c.Colour), QString::fromLatin1(c.Name), c.Colour);
  bottom->addWidget(colorBox_, 0, 1);
  bottom->addWidget(new QLabel(QStringLiteral("Name to identify this connection:"), this), 1, 0);
  friendlyName_ = new QLineEdit(this);
  // The limit also holds for setText, so a longer name passed to SetOpenParams is cut to this
  // length.
  friendlyName_->setMaxLength(int(kMaxFriendlyNameLength));
  bottom->addWidget(friendlyName_, 1, 1);
  cbClearTransmitBuffer_ = new QCheckBox(QStringLiteral("Clear Device Buffer"), this);
  cbUseDefaultCalib_ = new QCheckBox(QStringLiteral("Calibrate HMV Data"), this);
  bottom->addWidget(cbClearTransmitBuffer_, 2, 0);
  bottom->addWidget(cbUseDefaultCalib_, 2, 1);
  layout->addLayout(bottom);

  layout->addLayout(NewOkCancelRow(this, okBtn_, cancelBtn_, true, [this] {
    Guarded("TFormConnectionSettings.OkBtnClick", [&] { OkClick(); });
  }));

  // The session type comes from the item data, not from the position in the list. Since activated
  // reports user choices only, selecting an entry from code does not lead back into SetSessionType
  // through here.
  connect(comboSession_, QOverload<int>::of(&QComboBox::activated), this, [this](int index) {
    Guarded("TFormConnectionSettings.ComboSessionChange", [&] {
      SetSessionType(comboSession_->itemData(index).toInt());
    });
  });
  // Dropping a list down lists the devices again; the list shown is refilled
  // when that listing is through.
  comboUSB_->OnDropDown = [this] {
    // A LabJack T4 has its own enumeration, and the early return keeps its entry out of
    // usbChoice_.
    if (GetSessionType() == stLabJackT4) {
      EnumerateLabJack();
      return;
    }
    // The current text is stored before the listing starts, so it is on record when the list is
    // refilled. The flag is false for a choice made in the dialog and true where SetOpenParams
    // takes it from an open string.
    usbChoice_ = {FromQ(comboUSB_->currentText()), false};
    RefreshDevices();
  };
  connect(refreshBtn_, &QPushButton::clicked, this, [this] {
    Guarded("TFormConnectionSettings.RefreshBtnClick", [&] { EnumerateLabJack(); });
  });
  comboSerial_->OnDropDown = [this] {
    serialChoice_ = {FromQ(comboSerial_->currentText()), false};
    RefreshDevices();
  };
  // The entry chosen stays chosen when a listing refills the list.
  connect(comboUSB_, QOverload<int>::of(&QComboBox::activated), this, [this](int) {
    // With a LabJack T4 selected the list entry is a LabJack name, which must not replace the
    // remembered choice for the other devices.
    if (GetSessionType() != stLabJackT4) usbChoice_ = {FromQ(comboUSB_->currentText()), false};
  });
  connect(comboSerial_, QOverload<int>::of(&QComboBox::activated), this,
          [this](int) { serialChoice_ = {FromQ(comboSerial_->currentText()), false}; });
  // The event filter sends the events of these three fields to the form first. The handler
  // captures the pointer by value, as the loop variable is gone when the signal arrives.
  for (QLineEdit* e : {remoteIP_, localDataPort_, remoteServer_}) {
    e->installEventFilter(this);
    connect(e, &QLineEdit::textEdited, this, [this, e] {
      SetEditState(e, true);
      if (e == remoteIP_) okWaiting_ = false;  // Ok is pressed again for the new address
    });
  }
}

// ---- Colour, name, channels, options ------------------------------------------------------------

int32_t TFormConnectionSettings::GetColour() const {
  // With nothing selected the result is 0, which a caller cannot tell from an entry whose colour
  // is 0.
  if (colorBox_->currentIndex() < 0) return 0;
  return colorBox_->currentData().toInt();
}

// A colour missing from the list is appended as "Custom" and stays there. Setting it again finds
// that entry through its data, so no duplicate appears, while two different unknown colours leave
// two entries with the same caption.
void TFormConnectionSettings::SetColour(int32_t colour) {
  int i = colorBox_->findData(colour);
  if (i < 0) {
    colorBox_->addItem(ColourIcon(colour), QStringLiteral("Custom"), colour);
    i = colorBox_->count() - 1;
  }
  colorBox_->setCurrentIndex(i);
}

std::string TFormConnectionSettings::GetFriendlyName() const { return FromQ(friendlyName_->text()); }

// An index outside the list becomes 0, all channels: 23 is accepted, 24 and -1 are not.
void TFormConnectionSettings::SetTransmitChannels(int32_t index) {
  if (index < 0 || index >= comboChannels_->count()) index = 0;
  comboChannels_->setCurrentIndex(index);
}

// Qt reports -1 when nothing is selected; that is raised to 0, so the result also reads as all
// channels.
int32_t TFormConnectionSettings::GetTransmitChannels() const {
  return std::max(0, comboChannels_->currentIndex());
}

bool TFormConnectionSettings::ClearTransmitBuffer() const { return cbClearTransmitBuffer_->isChecked(); }
void TFormConnectionSettings::SetClearTransmitBuffer(bool on) { cbClearTransmitBuffer_->setChecked(on); }
bool TFormConnectionSettings::UseDefaultCalib() const { return cbUseDefaultCalib_->isChecked(); }
void TFormConnectionSettings::SetUseDefaultCalib(bool on) { cbUseDefaultCalib_->setChecked(on); }

}  // namespace qmx
