// The graph view's snapshots and settings.
#include "views/graphic_child.h"

#include <fmt/format.h>

#include <QBuffer>
#include <QDateTime>
#include <QFileDialog>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QPainter>
#include <QRadioButton>
#include <QScreen>
#include <algorithm>
#include <cmath>

#include "base/debug_conf.h"
#include "base/file_system.h"
#include "base/messages.h"
#include "base/qmx_settings.h"
#include "base/settings_store.h"
#include "base/utils.h"
#include "sessions/hmv_data.h"
#include "sessions/qmb_data.h"
#include "sessions/sensor_data.h"
#include "sessions/session_item.h"
#include "transports/sensor_device.h"
#include "widgets/channels.h"
#include "widgets/colors.h"
#include "widgets/file_work.h"
#include "widgets/guarded.h"
#include "widgets/plot.h"
#include "widgets/screens.h"
#include "widgets/text.h"
#include "views/graphic_child_helpers.h"

namespace qmx {

using graphic::RectText;

// ---- Snapshot -------------------------------------------------------------------------------------

int32_t TGraphicChild::EnabledVisibleChannels(int32_t side) const {
  // Counts channels that are both switched on and visible, from 1 up to at most 24. SnapshotImage
  // skips legend entries by the same two tests and takes its height from this count, so a change
  // to one condition has to be made in both places.
  const TZT_Channels& grid = ChannelGrid(side);
  int32_t n = 0;
  const int32_t count = std::min(SideChannelCount(side), 24);
  for (int32_t i = 1; i <= count; ++i) n += grid.GetChannelEnabled(i) && grid.IsChannelVisible(i) ? 1 : 0;
  return n;
}

// Stacks a 15 pixel title strip, the plot and a two-column legend in one white image. The legend
// height follows the longer column plus one row for the session tag. With a plot 300 high, h = 15,
// a = 4 and b = 2 the image is 300 + 5 * 17 + 25 = 410 high. The legend then starts at 315 and its
// last row ends at 383 + 15 = 398.
QImage TGraphicChild::SnapshotImage() const {
  const int32_t a = EnabledVisibleChannels(1);
  const int32_t b = GetSecondSession() != nullptr ? EnabledVisibleChannels(2) : 0;
  QFont font8 = font();
  font8.setPointSize(8);
  const int32_t h = QFontMetrics(font8).height() + 3;
  // A QImage of width 0 is a null image, which could be neither painted nor encoded.
  const int32_t w = std::max(1, plot_->width());
  const int32_t height = plot_->height() + (std::max(a, b) + 1) * (h + 2) + 25;
  QImage image(w, height, QImage::Format_RGB32);
  image.fill(Qt::white);
  {
    // The painter lives in its own block so that it has ended before the plot draws into the same
    // image; an image takes one active painter at a time.
    QPainter p(&image);
    QFont font10 = font();
    font10.setPointSize(10);
    p.setFont(font10);
    p.setPen(Qt::black);
    p.drawText(QRect(0, 0, w, 15), Qt::AlignHCenter | Qt::AlignTop, ToQ(GetModeTitle(1)));
  }
  plot_->DrawToImage(image, 15);
  QPainter p(&image);
  p.setFont(font8);
  const int32_t legendTop = 15 + plot_->height();
  for (int32_t side = 1; side <= 2; ++side) {
    TSessionItem* session = side == 2 ? GetSecondSession() : GetMainSession();
    if (session == nullptr) continue;
    // The main session's legend starts at the left edge, the second one's at half the width, for
    // example at 300 of 600.
    const int32_t x0 = side == 1 ? 10 : w / 2;
    int32_t y = legendTop;
    std::string tag = SessionTag(SessionLetter(BaseSessionIndex(side)), session->FriendlyName);
    // The tag's last character is dropped for the legend, so the tag must not be empty here.
    tag.pop_back();
    p.setPen(Qt::black);
    p.drawText(QRect(x0, y, w - x0, h), Qt::AlignLeft | Qt::AlignVCenter, ToQ(tag));
    const TZT_Channels& grid = ChannelGrid(side);
    const int32_t count = std::min(SideChannelCount(side), 24);
    for (int32_t n = 1; n <= count; ++n) {
      if (!grid.GetChannelEnabled(n) || !grid.IsChannelVisible(n)) continue;
      // The row advances only for a channel that is drawn, so skipped channels leave no gap and
      // the first one lands below the tag.
      y += h + 2;
      grid.PaintChannelCell(n, QRect(x0, y, h, h), p);
      p.setPen(Qt::black);
      p.drawText(QRect(x0 + h + 3, y, w - x0 - h - 3, h), Qt::AlignLeft | Qt::AlignVCenter,
                 ToQ(GetChannelDataName(grid.ChannelData(), n)));
    }
  }
  return image;
}

namespace {

// The image as the file's name asks: ".jpg" (any case) a JPEG, else a bitmap.
std::string EncodeImage(const QImage& image, const std::string& fileName) {
  std::string ext;
  const size_t dot = fileName.find_last_of('.');
  const size_t slash = fileName.find_last_of('/');
  // A dot counts only behind the last slash: "run.1/plot" has no extension and becomes a bitmap.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) ext = fileName.substr(dot);
  // Going through unsigned char keeps a non-ASCII byte from reaching tolower as a negative value,
  // for which its behaviour is undefined.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  const bool ok = ext == ".jpg" ? image.save(&buffer, "JPEG", 95) : image.save(&buffer, "BMP");
  // An empty string is the sign of a failed encoding; both callers test for it before they write.
  return ok ? bytes.toStdString() : std::string();
}

}  // namespace

// Encodes and writes in the calling thread and returns the final result, unlike SaveImage, which
// hands the write to a worker. The error text is dropped, so the caller learns only that it
// failed.
bool TGraphicChild::SaveImageTo(const std::string& fileName) const {
  const std::string bytes = EncodeImage(SnapshotImage(), fileName);
  std::string error;
  return !bytes.empty() && WriteWholeFile(fileName, bytes, error);
}

TFileWorkKind& TGraphicChild::ImageSaves() {
  // One static object serves all graph views, so a save still under way in one window also counts
  // for the others.
  static TFileWorkKind kind;
  return kind;
}

// True means that the write was started, not that the file is there; a later failure reaches the
// user through the message box below. False means that no file was chosen or that the write was
// refused.
bool TGraphicChild::SaveImage() {
  const QDateTime now = QDateTime::currentDateTime();
  const QDate d = now.date();
  const QTime t = now.time();
  const std::string name = SnapshotFileName(imageFilePrefix_.empty() ? "Graph" : SafeFilePrefix(imageFilePrefix_),
                                            d.year(), d.month(), d.day(), t.hour(), t.minute(), t.second());
  const std::string folder = Settings ? Settings->GetLogRootFolder() : std::string();
  std::string file;
  // When ChooseImageFile is set it replaces the dialog. It gets name and folder separately, while
  // the dialog gets both joined just as they are.
  if (ChooseImageFile) {
    file = ChooseImageFile(name, folder);
  } else {
    file = FromQ(QFileDialog::getSaveFileName(this, QStringLiteral("Save image"), ToQ(folder + name),
                                              QStringLiteral("JPEG (*.jpg);;Bitmap (*.bmp)")));
  }
  if (file.empty()) return false;
  // Encoded here, written on a worker; a failure is shown when it is known.
  // One image at a time: while one hangs in its folder, the next is refused.
  TFileWorkKind& imageSaves = ImageSaves();
  // The snapshot reads widgets, which belong to the GUI thread. The worker gets its own copy of
  // the file name and the finished bytes, so it needs nothing of this window.
  std::string bytes = EncodeImage(SnapshotImage(), file);
  auto written = RunFileWork<bool>(imageSaves, FolderOfFile(file), [file, bytes = std::move(bytes)] {
    std::string error;
    return !bytes.empty() && WriteWholeFile(file, bytes, error);
  });
  // A result that is not valid means the work was not taken on, so there is nothing to wait for
  // and the message names the folder that gives no answer.
  if (!written.valid()) {
    const std::string text = FolderNoAnswerText(imageSaves.Folder());
    DbgError(".SaveImage: " + text);
    ErrorBox(text, "Save image");
    return false;
  }
  WhenAnswered<bool>(
      this, written,
      [file](const bool& ok) {
        if (!ok) ErrorBox("Could not save the image to " + file, "Save image");
      },
      "TGraphicChild.SaveImage");
  return true;
}

void TGraphicChild::SaveImageClick() { SaveImage(); }

// ---- Settings -------------------------------------------------------------------------------------

void TGraphicChild::ReadSettings(TAppSettings& settings, const std::string& prefix) {
  // The base class goes first, because the bounds checked below are those in force after its read.
  TMDIChild::ReadSettings(settings, prefix);
  // Restored bounds stay on the screen.
  if (screens_ || QGuiApplication::primaryScreen() != nullptr) {
    const QRect desk = screens_ ? screens_->DesktopRect() : QGuiApplication::primaryScreen()->availableGeometry();
    QRect r = Bounds();
    // The size is cut before the position is clamped. Otherwise a window wider than the desk would
    // give std::clamp an upper limit below the lower one, which is undefined. With a desk from 0
    // to 1919 and a width of 800 the left edge may be at most 1919 - 800 + 1 = 1120.
    r.setWidth(std::min(r.width(), desk.width()));
    r.setHeight(std::min(r.height(), desk.height()));
    r.moveLeft(std::clamp(r.left(), desk.left(), desk.right() - r.width() + 1));
    r.moveTop(std::clamp(r.top(), desk.top(), desk.bottom() - r.height() + 1));
    if (r != Bounds()) {
      Dbg(".ReadSettings bounds kept on the screen: " + RectText(r), dcChildWin);
      SetBounds(r);
    }
  }
  const bool bottomVis = settings.GetBool(prefix + "BottomVis", true);
  if (QWidget* bottom = findChild<QWidget*>(QStringLiteral("BottomPanel"))) bottom->setVisible(bottomVis);
  for (int32_t i = 1; i <= 2; ++i) {
    TGraphSide& s = S(i);
    // The channel limit is set before the grid reads its own settings, and only for real channels
    // whose number is already known.
    if (!VirtualChannels() && s.DataManagement != nullptr && s.DataManagement->GetChannelCount() > 0)
      ChannelGrid(i).SetMaxChannels(s.DataManagement->GetChannelCount());
    ChannelGrid(i).ReadSettings(settings, fmt::format("{}Channel{}_", prefix, i));
    LinCombGrid(i).ReadSettings(settings, fmt::format("{}LC{}_", prefix, i));
    if (GetLinCombsHidden(i)) LinCombGrid(i).hide();
    if (s.IsCounter && !ViewSessionSeam().HasLinearCombinations(*s.Session)) LinCombGrid(i).hide();
  }
  // Noted before the scales are read: side 2 counts its scales as coming from the settings only if
  // it already has a base session.
  const bool fromSettings2 = BaseSessionIndex(2) != -1;
  secondSessionIndex_ = BaseSessionIndex(2);
  const int32_t version = settings.IniVersion();
  const TFormatSettings fs = settings.FormatSettings();
  for (int32_t side = 1; side <= 2; ++side) {
    TGraphSide& s = S(side);
    const int32_t mode = settings.GetIntegerInRange(fmt::format("{}GraphicMode{}", prefix, side), s.Mode);
    if (side == 1)
      SetGraphicMode(mode);
    else
      SetGraphicModeRight(mode);
    // ScaleSource 2 marks scales taken from the settings. Device defaults are read only while the
    // source is still 0, and ahead of the scale keys, whose fallbacks are the values held at that
    // moment.
    if ((side == 1 && !DefaultSettings()) || (side == 2 && fromSettings2))
      s.ScaleSource = 2;
    else if (s.ScaleSource == 0 && SideDevice(side) != nullptr)
      ReadDeviceDefaults(side);
    const bool adjust = settings.GetBool(prefix + "Adjust256", false);
    if (adjust != AdjustWidth256()) SetAdjustWidth256(adjust);
    // The limit of 24 keeps the loop off entries 25 and 26, which are filled from channel 1
    // further down. Without the key the count is 0 and the scales stay as they are.
    const int32_t rc = std::clamp(settings.GetIntegerInRange(fmt::format("{}RangeChannels{}", prefix, side), 0), 0, 24);
    for (int32_t n = 1; n <= rc; ++n) {
      TGraphScale& sc = s.Scales[static_cast<size_t>(n)];
      const std::string scaleKey = fmt::format("{}Scale_{}_{}", prefix, side, n);
      const std::string scaleText = settings.GetString(scaleKey, "");
      const std::vector<std::string> items = SplitScaleText(scaleText);
      int32_t m = sc.RangeDiff, e = sc.RangeFaktor;
      // The text holds RangeDiff, RangeFaktor, AvgValue and OffsetDiv in this order. The first two
      // are taken only as a pair; the other two are each judged on their own, so a bad average
      // does not discard a good offset.
      if (items.size() >= 4) {
        double avg = sc.AvgValue;
        int32_t od = 0;
        bool good = ParseWhole(items[0], m) && ParseWhole(items[1], e) && (m == 1 || m == 2 || m == 5) &&
                    e >= -20 && e <= 20;
        if (good) sc.SetScaleValue(m, e);
        // The number is tried in the settings' own format first and then in the default one, so
        // either spelling of the decimals can be read.
        if (TryStrToFloat(items[2], avg, fs) || TryStrToFloat(items[2], avg))
          sc.AvgValue = avg;
        else
          good = false;
        if (ParseWhole(items[3], od))
          sc.OffsetDiv = od;
        else
          good = false;
        // What could not be read keeps its text while the scale stays as read.
        if (!good) {
          const std::string used = ScaleSettingText(sc);
          settings.ReportBadValue(scaleKey, scaleText, "is not a valid scale, read as " + used, used);
        }
      } else if (version > 2) {
        if (!scaleText.empty()) {
          const std::string used = ScaleSettingText(sc);
          settings.ReportBadValue(scaleKey, scaleText, "is not a valid scale, read as " + used, used);
        }
        sc.SetScaleValue(m, e);
        sc.OffsetDiv = 0;
      } else {
        // Up to version 2 each part has a key of its own. If a read throws, the parts already read
        // are kept and the loop goes on with the next channel.
        try {
          m = settings.GetIntegerInRange(fmt::format("{}RangeDiff{}_{}", prefix, side, n), m);
          e = settings.GetIntegerInRange(fmt::format("{}RangeFaktor{}_{}", prefix, side, n), e);
          sc.AvgValue = settings.GetFloatInRange(fmt::format("{}AvgValue{}_{}", prefix, side, n), sc.AvgValue);
          sc.OffsetDiv = settings.GetIntegerInRange(fmt::format("{}OffsetDiv{}_{}", prefix, side, n), 0);
        } catch (const std::exception& ex) {
          DbgError(std::string(".ReadSettings ") + ex.what());
        }
        // The same limits as for the single text; values outside them leave the earlier step in
        // place.
        if ((m == 1 || m == 2 || m == 5) && e >= -20 && e <= 20) sc.SetScaleValue(m, e);
      }
      // Offset is derived, not stored, and has to follow the branches above because it uses the
      // final UnitsPerDiv. An average of 10 with 2 divisions of 0.5 gives 10 - 2 * 0.5 = 9.
      sc.Offset = sc.AvgValue - sc.OffsetDiv * sc.UnitsPerDiv;
    }
    // Entries 25 and 26 have no keys of their own; they repeat channel 1, so this has to come
    // after the loop that reads it.
    for (int32_t j = 25; j <= 26; ++j) {
      TGraphScale& lc = s.Scales[static_cast<size_t>(j)];
      const TGraphScale& c1 = s.Scales[1];
      lc.SetScaleValue(c1.RangeDiff, c1.RangeFaktor);
      lc.AvgValue = c1.AvgValue;
      lc.OffsetDiv = c1.OffsetDiv;
      lc.Offset = c1.Offset;
    }
    // Selected is used as an index into Scales just below, so a value out of range is pulled into
    // 1 to 24.
    s.Selected = std::clamp(settings.GetIntegerInRange(fmt::format("{}Selected{}", prefix, side), s.Selected), 1, 24);
    if (s.Session != nullptr) {
      CheckPersistBuffer(side);
      const double u = s.Scales[static_cast<size_t>(s.Selected)].UnitsPerDiv;
      Dbg(fmt::format(".ReadSettings({}): Selected={}, UnitsPerDiv={}", side, s.Selected, u));
      SetUnitsPerDiv(side, u);
    }
  }
  // Values other than 1 and 2 end at 0, which checks radio1_.
  hscale_ = std::clamp(settings.GetIntegerInRange(prefix + "HScale", 0), 0, 2);
  (hscale_ == 1 ? radioShort_ : hscale_ == 2 ? radioLong_ : radio1_)->setChecked(true);
  if (GetMainSession() != nullptr) {
    // With a second session the right grid supplies the label colours, otherwise the left one
    // does.
    if (TSessionItem* s2 = GetSecondSession()) {
      MarkGrid(*rightChannels_, S(2).IsSensor ? S(2).Selected : -1);
      SetLabelColors(rightChannels_->GetChannelColor(std::clamp(S(2).Selected, 1, 24)), s2->Color);
    } else {
      MarkGrid(*leftChannels_, S(1).IsSensor ? S(1).Selected : 0);
      UpdateLabels(1, *leftChannels_);
    }
  }
  // Comes last, when scales, selection and time scale all have their final values.
  UpdateAxes();
}

void TGraphicChild::SaveSettings(TAppSettings& settings, const std::string& prefix) {
  TMDIChild::SaveSettings(settings, prefix);
  // isHidden() tells whether the panel itself was hidden; isVisible() would also be false while
  // the window around it is not shown.
  if (QWidget* bottom = findChild<QWidget*>(QStringLiteral("BottomPanel")))
    settings.SetBool(prefix + "BottomVis", !bottom->isHidden());
  for (int32_t i = 1; i <= 2; ++i) {
    ChannelGrid(i).SaveSettings(settings, fmt::format("{}Channel{}_", prefix, i));
    LinCombGrid(i).SaveSettings(settings, fmt::format("{}LC{}_", prefix, i));
  }
  // The scales are written as one text each, and ReadSettings looks at the older separate keys
  // only up to version 2.
  settings.RequireIniVersion(3);
  settings.SetBool(prefix + "Adjust256", AdjustWidth256());
  for (int32_t side = 1; side <= 2; ++side) {
    const TGraphSide& s = S(side);
    settings.SetInteger(fmt::format("{}GraphicMode{}", prefix, side), s.Mode);
    // The count is stored because ReadSettings looks for just that many scale keys. The limit also
    // leaves out the copies in 25 and 26.
    const int32_t rc = std::clamp(s.RangeChannels, 0, 24);
    settings.SetInteger(fmt::format("{}RangeChannels{}", prefix, side), rc);
    for (int32_t n = 1; n <= rc; ++n)
      settings.SetString(fmt::format("{}Scale_{}_{}", prefix, side, n), ScaleSettingText(s.Scales[static_cast<size_t>(n)]));
    settings.SetInteger(fmt::format("{}Selected{}", prefix, side), s.Selected);
  }
  settings.SetInteger(prefix + "HScale", hscale_);
}

}  // namespace qmx
