// The assembled program as a new user meets it, offscreen on a temporary
// folder: two demo sources told apart by their colours, info windows side by
// side, the sensor table following the window's decimal separator, one report
// for a source that fails to open, and windows wide enough for their titles.
// Dialogs are answered through their buttons; the simulator is read by the
// real report thread (a std::thread).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QCheckBox>
#include <QPushButton>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QMenu>
#include <QMessageBox>
#include <QTimer>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <thread>

#include "app/main_form.h"
#include "app/program.h"
#include "base/messages.h"
#include "program_support.h"
#include "qt_test_app.h"
#include "sessions/report_thread.h"
#include "sessions/session_item.h"
#include "shots.h"
#include "temp_dir.h"
#include "views/info_child.h"
#include "views/mdi_child.h"
#include "views/message_child.h"
#include "views/raw_child.h"
#include "views/text_allan_child.h"
#include "dialogs/log_file_definition.h"
#include "widgets/colors.h"
#include "widgets/qt_message_boxes.h"
#include "widgets/screens.h"
#include "widgets/text_grid.h"
#include "window_checks.h"

namespace qmx {
namespace {

using test::Choose;
using test::ComboWith;

using Clock = std::chrono::steady_clock;

QString Plain(QString text) { return text.remove(QLatin1Char('&')); }

class NewUserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::TestApp();
    InstallQtMessageBoxes();
    // Dialogs are answered from this timer while they run modally.
    timer_ = test::StartAnswerTimer([this] { AnswerModal(); });
  }
  void TearDown() override {
    test::EndProgram(program_);
    delete timer_;
    SetMessageBoxes(nullptr);
  }
  void Start() {
    ASSERT_NO_FATAL_FAILURE(test::StartProgram(program_, dir_.Path()));
    ASSERT_TRUE(Form().Started());
  }
  TMainForm& Form() { return program_->Form(); }

  bool RunUntil(const std::function<bool()>& done, int timeoutMs = 20000) {
    return test::RunEventsUntil(done, timeoutMs);
  }

  // ---- Dialogs --------------------------------------------------------------------------------
  void Answer(std::function<void(QWidget&)> act) { answers_.push_back(std::move(act)); }
  void AnswerModal() {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr || !modal->isVisible() || modal == answering_ || test::WaitsForAnAnswer(*modal)) return;
    if (auto* box = qobject_cast<QMessageBox*>(modal)) boxes_.push_back(box->text().toStdString());
    if (test::AnswerNext(answers_, answering_, *modal)) return;
    unexpected_.push_back(modal->windowTitle().toStdString());
    if (auto* box = qobject_cast<QMessageBox*>(modal)) {
      if (QAbstractButton* b = box->escapeButton()) b->click();
      else if (!box->buttons().isEmpty()) box->buttons().last()->click();
      return;
    }
    if (auto* d = qobject_cast<QDialog*>(modal)) d->reject();
  }
  static void Click(QWidget& w, const QString& caption) { test::ClickButton(w, caption); }
  // The connection dialog: the simulator; the colour it offers is noted.
  void AnswerDemo(const QString& deviceType = QString()) {
    Answer([this, deviceType](QWidget& d) {
      if (!deviceType.isEmpty()) {
        QComboBox* type = ComboWith(d, deviceType);
        ASSERT_NE(type, nullptr);
        Choose(*type, deviceType);
      }
      Click(d, "None / Demo");
      Click(d, "Demo Data");
      QComboBox* colours = ComboWith(d, "Fuchsia");
      ASSERT_NE(colours, nullptr);
      offered_.push_back(colours->currentData().toInt());
      test::SaveLook(d, fmt::format("connection_dialog_{}.png", offered_.size()));
      Click(d, "Ok");
    });
  }
  bool Trigger(QMenu* menu, const QString& entry) {
    for (QAction* a : menu->actions())
      if ((a->objectName() == entry || Plain(a->text()) == entry) && a->isEnabled()) {
        a->trigger();
        return true;
      }
    ADD_FAILURE() << "no entry " << entry.toStdString();
    return false;
  }

  // An entry of the menu or of one of its submenus, by object name.
  bool TriggerIn(QMenu* menu, const QString& name) {
    emit menu->aboutToShow();
    for (QAction* a : menu->actions()) {
      if (a->menu() != nullptr && TriggerIn(a->menu(), name)) return true;
      if (a->objectName() == name && a->isEnabled()) {
        a->trigger();
        return true;
      }
    }
    return false;
  }

  std::vector<TMDIChild*> Views() const { return test::OpenViews(program_->Form()); }
  template <class V>
  V* View() const {
    for (TMDIChild* v : Views())
      if (auto* t = qobject_cast<V*>(v)) return t;
    return nullptr;
  }
  static std::vector<TInfoChild*> InfoWindows() {
    std::vector<TInfoChild*> out;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* i = qobject_cast<TInfoChild*>(w); i != nullptr && i->isVisible()) out.push_back(i);
    return out;
  }
  static QWidget* Popup() {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->objectName() == QStringLiteral("FormBigMessage")) return w;
    return nullptr;
  }

  test::TTempDir dir_;
  std::unique_ptr<TProgram> program_;
  QTimer* timer_ = nullptr;
  std::deque<std::function<void(QWidget&)>> answers_;
  QWidget* answering_ = nullptr;
  std::vector<std::string> boxes_;
  std::vector<std::string> unexpected_;
  std::vector<int32_t> offered_;
};

TEST_F(NewUserTest, TwoDemoSourcesInfoWindowsAndTheSensorTable) {
  // First start: the simulator, red.
  AnswerDemo();
  Start();
  ASSERT_EQ(offered_.size(), 1u) << "the connection dialog was not shown";
  EXPECT_EQ(offered_[0], clRed);

  // A second demo counter from "New Source...": the second default colour.
  AnswerDemo();
  EXPECT_TRUE(Trigger(Form().SourceMenu(), "New Source..."));
  ASSERT_EQ(offered_.size(), 2u);
  EXPECT_EQ(offered_[1], 0xFF00FF);
  ASSERT_TRUE(RunUntil([] { return InfoWindows().size() == 2; }));
  for (TInfoChild* info : InfoWindows()) {
    const int32_t expected = info->SessionIndex() == 0 ? clRed : 0xFF00FF;
    EXPECT_EQ(info->palette().color(QPalette::Window), ToQColor(expected)) << info->windowTitle().toStdString();
  }

  // A demo sensor: its table follows the window separator at once.
  AnswerDemo("TCW122B-CM");
  EXPECT_TRUE(Trigger(Form().SourceMenu(), "New Source..."));
  // The source opens on a worker; its views follow the open's thread event.
  ASSERT_TRUE(RunUntil([&] { return View<TTextSensorChild>() != nullptr; }));
  auto* sensor = View<TTextSensorChild>();
  ASSERT_TRUE(RunUntil([&] { return sensor->Grid().Cell(1, 1).find('.') != std::string::npos; }))
      << sensor->Grid().Cell(1, 1);
  EXPECT_TRUE(TriggerIn(Form().OptionsMenu(), "OptionDecSepWinComma"));
  ASSERT_TRUE(RunUntil([&] {
    const std::string& t = sensor->Grid().Cell(1, 1);
    return t.find(',') != std::string::npos && t.find('.') == std::string::npos;
  })) << "the sensor table keeps " << sensor->Grid().Cell(1, 1);
  test::SaveLook(*sensor, "sensor_table_comma.png");

  // Three info windows: none covers another.
  const std::vector<TInfoChild*> infos = InfoWindows();
  ASSERT_EQ(infos.size(), 3u);
  for (size_t i = 0; i < infos.size(); ++i)
    for (size_t j = i + 1; j < infos.size(); ++j)
      EXPECT_FALSE(OuterBounds(*infos[i]).intersects(OuterBounds(*infos[j])))
          << infos[i]->windowTitle().toStdString() << " and " << infos[j]->windowTitle().toStdString();
  for (TInfoChild* info : infos) test::SaveLook(*info, "info_" + info->objectName().toStdString() + ".png");

  // Every new view shows its whole title; the Allan table its default columns.
  Answer([](QWidget& d) {
    QComboBox* source = ComboWith(d, "A: ");
    ASSERT_NE(source, nullptr);
    Choose(*source, "A: ");
    // The QMB/HMV choice is offered only where the source has both parts.
    for (QAbstractButton* b : d.findChildren<QAbstractButton*>())
      if (b->text() == QStringLiteral("Phase+Frequency QMB") && b->isVisible() && b->isEnabled()) b->click();
    Click(d, "Allan Deviation");
    // The view's default taus: every third one.
    for (const char* tau : {"1 s", "10 s", "100 s", "1000 s", "10000 s", "100000 s", "1000000 s"}) Click(d, tau);
    Click(d, "Ok");
  });
  EXPECT_TRUE(Trigger(Form().WindowMenu(), "New Text Window..."));
  auto* allan = View<TTextAllanChild>();
  ASSERT_NE(allan, nullptr);
  for (TMDIChild* v : Views())
    EXPECT_GE(v->width(), TitleFitWidth(v->windowTitle())) << v->windowTitle().toStdString();
  ASSERT_TRUE(RunUntil([&] { return allan->Grid().Cell(1, 1).find_first_of("0123456789") != std::string::npos; }));
  QApplication::processEvents();
  const TTextGrid& g = allan->Grid();
  ASSERT_GE(g.ColCount(), 2);
  EXPECT_LE(g.CellRect(g.ColCount() - 1, 0).right(), g.ClientWidth())
      << "the last column (" << g.Cell(g.ColCount() - 1, 0) << ") is cut";
  EXPECT_FALSE(g.ScrollBarShown());
  // A resized table fits its columns at once, not only at the next display
  // tick: wider, then back to its width.
  const int client = g.ClientWidth();
  allan->resize(allan->width() + 60, allan->height());
  ASSERT_TRUE(RunUntil([&] { return g.CellRect(g.ColCount() - 1, 0).right() >= client; })) << "not widened";
  allan->resize(allan->width() - 60, allan->height());
  EXPECT_LE(g.CellRect(g.ColCount() - 1, 0).right(), g.ClientWidth()) << "the last column is cut after a resize";
  test::SaveLook(*allan, "allan_table.png");
  for (TMDIChild* v : Views()) test::SaveLook(*v, "view_" + v->objectName().toStdString() + ".png");
  EXPECT_TRUE(unexpected_.empty()) << unexpected_.front();
}

// New sources' info windows keep clear of the message list (its buttons
// included), of the main bar and of each other: the second one goes below
// the first, or starts a new column left of it instead of going onto the
// message list.
TEST_F(NewUserTest, NewInfoWindowsKeepClearOfTheMessageListAndTheBar) {
  AnswerDemo();
  // A desktop tall enough for a second info window below the first.
  program_ = std::make_unique<TProgram>(dir_.Path(), std::make_shared<TFixedScreen>(QRect(0, 0, 1920, 1080)));
  ASSERT_TRUE(program_->Build());
  ASSERT_TRUE(program_->Start());
  TMessageChild* messages = Form().MessageView();
  ASSERT_NE(messages, nullptr);
  for (int n = 2; n <= 3; ++n) {
    AnswerDemo();
    EXPECT_TRUE(Trigger(Form().SourceMenu(), "New Source..."));
    ASSERT_TRUE(RunUntil([&] { return InfoWindows().size() == static_cast<size_t>(n); }));
  }
  QApplication::processEvents();
  std::map<int32_t, QRect> info;
  for (TInfoChild* i : InfoWindows()) info[i->SessionIndex()] = OuterBounds(*i);
  ASSERT_EQ(info.size(), 3u);
  const QRect list = OuterBounds(*messages);
  const QRect bar = OuterBounds(Form());
  for (const auto& [index, r] : info) {
    const std::string name(1, static_cast<char>('A' + index));
    EXPECT_FALSE(r.intersects(list)) << name << " covers the message list";
    EXPECT_FALSE(r.intersects(bar)) << name << " covers the main bar";
    for (const auto& [other, o] : info) {
      if (other > index) {
        EXPECT_FALSE(r.intersects(o)) << name << " and " << char('A' + other);
      }
    }
  }
  // The message list's "Save Messages" button can be clicked.
  for (QAbstractButton* b : messages->findChildren<QAbstractButton*>()) {
    const QRect at(b->mapToGlobal(QPoint(0, 0)), b->size());
    for (const auto& [index, r] : info)
      EXPECT_FALSE(r.intersects(at)) << char('A' + index) << " covers " << Plain(b->text()).toStdString();
  }
  // B goes below A in A's column, or where the message list leaves no room
  // there, to a new column beside A, at A's height.
  const bool below = info[1].left() == info[0].left() && info[1].top() > info[0].bottom();
  const bool beside = info[1].right() < info[0].left() && info[1].top() == info[0].top();
  EXPECT_TRUE(below || beside) << test::RectText(info[0]) << " and " << test::RectText(info[1]);
  test::SaveLook(*messages, "message_list_beside_info_windows.png");
  EXPECT_TRUE(unexpected_.empty()) << unexpected_.front();
}

// Three demo sources at a small and a large screen: every new window and the
// log definition dialog with its three sources lie inside the available area
// with their buttons in reach; on the large screen the new windows keep clear
// of the message list and the info windows.
TEST_F(NewUserTest, NewWindowsAndTheLogDialogFitTheScreen) {
  struct TScreen {
    const char* Name;
    QRect Area;
  };
  for (const TScreen& screen : {TScreen{"1024x768", QRect(0, 0, 1024, 768)}, TScreen{"1600x1000", QRect(0, 0, 1600, 1000)}}) {
    SCOPED_TRACE(screen.Name);
    test::TTempDir dir;
    AnswerDemo();
    program_ = std::make_unique<TProgram>(dir.Path(), std::make_shared<TFixedScreen>(screen.Area));
    ASSERT_TRUE(program_->Build());
    ASSERT_TRUE(program_->Start());
    // The views of one source, just made: inside the area; on the large
    // screen clear of the message list and the info windows.
    auto checkGroup = [&](int32_t session) {
      SCOPED_TRACE(session);
      QApplication::processEvents();
      std::vector<QWidget*> kept{Form().MessageView()};
      for (TInfoChild* i : InfoWindows()) kept.push_back(i);
      size_t made = 0;
      for (TMDIChild* v : Views()) {
        if (v == Form().MessageView() || v->BaseSessionIndex(1) != session) continue;
        ++made;
        for (const std::string& f : test::OutOfReach(*v, screen.Area)) ADD_FAILURE() << f;
        for (QWidget* w : kept)
          if (screen.Area.width() >= 1600 && OuterBounds(*v).intersects(OuterBounds(*w)))
            ADD_FAILURE() << v->windowTitle().toStdString() << " covers " << w->windowTitle().toStdString();
      }
      EXPECT_GT(made, 0u);
    };
    ASSERT_TRUE(RunUntil([&] { return Views().size() > 1; }));
    checkGroup(0);
    for (size_t n = 2; n <= 3; ++n) {
      const size_t before = Views().size();
      AnswerDemo();
      EXPECT_TRUE(Trigger(Form().SourceMenu(), "New Source..."));
      ASSERT_TRUE(RunUntil([&] { return InfoWindows().size() == n && Views().size() > before; }));
      checkGroup(static_cast<int32_t>(n - 1));
    }
    // Every window, old and new.
    std::vector<QWidget*> all;
    for (TInfoChild* i : InfoWindows()) all.push_back(i);
    for (TMDIChild* v : Views()) all.push_back(v);
    for (QWidget* w : all)
      for (const std::string& f : test::OutOfReach(*w, screen.Area)) ADD_FAILURE() << f;
    if (screen.Area.width() >= 1600) test::SaveLook(Form(), std::string("bar_") + screen.Name + ".png");

    // The log definition dialog with all three sources added.
    Answer([&](QWidget& d) {
      auto* dlg = qobject_cast<TFormLogFileDefinition*>(&d);
      ASSERT_NE(dlg, nullptr);
      for (int i = 0; i < dlg->SourceCombo()->count(); ++i) {
        dlg->SourceCombo()->setCurrentIndex(i);
        if (!dlg->AddButton()->isEnabled())
          for (int k = 0; k < 4; ++k)
            if (dlg->KindBox(k)->isVisible() && dlg->KindBox(k)->isEnabled() && !dlg->KindBox(k)->isChecked()) {
              dlg->KindBox(k)->click();
              break;
            }
        std::string boxes;
        for (int k = 0; k < 4; ++k)
          boxes += fmt::format(" {}:{}{}{}", k, dlg->KindBox(k)->isVisible(), dlg->KindBox(k)->isEnabled(), dlg->KindBox(k)->isChecked());
        EXPECT_TRUE(dlg->AddButton()->isEnabled()) << dlg->SourceCombo()->currentText().toStdString() << boxes;
        dlg->AddButton()->click();
      }
      QApplication::processEvents();
      EXPECT_GE(dlg->PanelCount(), 3) << dlg->SourceCombo()->count() << " sources";
      for (const std::string& f : test::OutOfReach(d, screen.Area)) ADD_FAILURE() << f;
      for (QAbstractButton* b : {static_cast<QAbstractButton*>(dlg->OkButton()), static_cast<QAbstractButton*>(dlg->CancelButton()),
                                 static_cast<QAbstractButton*>(dlg->AddHeaderBox()), static_cast<QAbstractButton*>(dlg->EnabledBox())})
        EXPECT_EQ(test::ScrollAreaOf(*b, d), nullptr) << b->text().toStdString();
      test::SaveLook(d, std::string("log_definition_3_sources_") + screen.Name + ".png");
      Click(d, "Cancel");
    });
    // The sources know their parts once their data arrive.
    ASSERT_TRUE(RunUntil([&] {
      int known = 0;
      for (TInfoChild* i : InfoWindows())
        for (QLabel* l : i->findChildren<QLabel*>())
          if (l->text().startsWith(QStringLiteral("QMB: ")) && !l->text().startsWith(QStringLiteral("QMB: -"))) ++known;
      return known == 3;
    }));
    EXPECT_TRUE(Trigger(Form().LoggingMenu(), "New Log Configuration..."));
    ASSERT_TRUE(RunUntil([&] { return answers_.empty(); }));

    // A value table with all six columns: placed and sized inside the area.
    Answer([&](QWidget& d) {
      QComboBox* source = ComboWith(d, "A: ");
      ASSERT_NE(source, nullptr);
      Choose(*source, "A: ");
      for (QAbstractButton* b : d.findChildren<QAbstractButton*>())
        if (b->text() == QStringLiteral("Phase+Frequency QMB") && b->isVisible() && b->isEnabled()) b->click();
      for (QCheckBox* b : d.findChildren<QCheckBox*>())
        for (const char* column : {"Phase", "Phase Difference ( \u0394 Chan. 1)", "Frequency Absolute", "Frequency Relative",
                                   "Phase Difference ( \u0394 Chan. n-1)", "Phase Residuum"})
          if (b->text() == QString::fromUtf8(column) && b->isVisible() && b->isEnabled() && !b->isChecked()) b->click();
      Click(d, "Ok");
    });
    const std::vector<TMDIChild*> before = Views();
    EXPECT_TRUE(Trigger(Form().WindowMenu(), "New Text Window..."));
    ASSERT_TRUE(RunUntil([&] { return answers_.empty(); }));
    QApplication::processEvents();
    for (TMDIChild* v : Views())
      if (std::find(before.begin(), before.end(), v) == before.end()) {
        for (const std::string& f : test::OutOfReach(*v, screen.Area)) ADD_FAILURE() << f;
        test::SaveLook(*v, std::string("six_columns_") + screen.Name + ".png");
      }
    EXPECT_EQ(Views().size(), before.size() + 1);

    // The other dialogs of the menus: inside the area, their buttons in reach.
    const std::vector<std::pair<QMenu*, QString>> entries{
        {Form().SourceMenu(), "New Source..."},
        {Form().WindowMenu(), "New Graphic Window..."},
        {Form().WindowMenu(), "New Text Window..."},
        {Form().LoggingMenu(), "Debug Files..."},
        {Form().OptionsMenu(), "Email Notifications..."},
        {Form().OptionsMenu(), "Config Email Server..."},
        {Form().OptionsMenu(), "Popup Message Notifications..."},
    };
    for (const auto& [menu, entry] : entries) {
      SCOPED_TRACE(entry.toStdString());
      Answer([&](QWidget& d) {
        for (const std::string& f : test::OutOfReach(d, screen.Area)) ADD_FAILURE() << f;
        if (auto* box = qobject_cast<QMessageBox*>(&d); box != nullptr && !box->buttons().isEmpty())
          box->buttons().last()->click();
        else if (auto* dialog = qobject_cast<QDialog*>(&d))
          dialog->reject();
      });
      EXPECT_TRUE(Trigger(menu, entry));
      ASSERT_TRUE(RunUntil([&] { return answers_.empty(); }));
    }
    test::EndProgram(program_);
  }
  EXPECT_TRUE(unexpected_.empty()) << unexpected_.front();
}

// A source that cannot be opened is reported once: the box, not also the popup.
TEST_F(NewUserTest, AFailedOpenIsReportedOnce) {
  AnswerDemo();
  Start();
  const std::string missing = dir_.Path() + "no such file.bin";
  Answer([&](QWidget& d) {
    Click(d, "Test data");
    for (QLineEdit* e : d.findChildren<QLineEdit*>())
      if (e->isVisible() && e->isEnabled()) e->setText(QString::fromStdString(missing));
    Click(d, "Ok");
  });
  Answer([&](QWidget& box) {
    test::SaveLook(box, "open_failed_box.png");
    Click(box, "OK");
  });
  EXPECT_TRUE(Trigger(Form().SourceMenu(), "New Source..."));
  ASSERT_TRUE(RunUntil([&] { return answers_.empty(); }));
  QApplication::processEvents();
  ASSERT_EQ(boxes_.size(), 1u);
  QWidget* popup = Popup();
  ASSERT_NE(popup, nullptr);
  // The demo source's own notices (its version) may pop up meanwhile.
  bool popped = false;
  if (popup->isVisible())
    for (QPlainTextEdit* memo : popup->findChildren<QPlainTextEdit*>())
      popped = popped || memo->toPlainText().toStdString().find(boxes_[0]) != std::string::npos;
  EXPECT_FALSE(popped) << "the failure popped up as well";
  // The message list still holds it.
  bool listed = false;
  for (const auto& m : Form().Messages().Snapshot()) listed = listed || m->Text == boxes_[0];
  EXPECT_TRUE(listed);
  EXPECT_TRUE(unexpected_.empty()) << unexpected_.front();
}

// The user switches the windows' decimal separator while the report thread
// publishes the source's settings after each of his interval commands: the
// published nominal frequencies follow the separator, and the report thread
// reads it under the settings' lock as the window writes it (ThreadSanitizer
// reported the race where it did not).
TEST_F(NewUserTest, TheSettingsPublishedAfterEachCommandFollowTheWindowSeparator) {
  AnswerDemo();
  Start();
  std::shared_ptr<TSessionItem> source = SessionRegistry().GetSessionByIndex(0);
  ASSERT_NE(source, nullptr);
  const auto nomFreq = [&] {
    const std::shared_ptr<const TSessionSnapshot> published = source->Snapshot();
    for (const std::string& line : published->SettingsLines)
      if (line.find("NomFreq1_4=") != std::string::npos) return line;
    return std::string();
  };
  ASSERT_TRUE(RunUntil([&] { return !nomFreq().empty(); })) << "the settings were not published";
  for (int i = 0; i < 24; ++i) {
    const bool comma = i % 2 == 0;
    ASSERT_TRUE(TriggerIn(Form().OptionsMenu(), comma ? "OptionDecSepWinComma" : "OptionDecSepWinPoint"));
    ASSERT_TRUE(TriggerIn(Form().SourceMenu(), i % 4 < 2 ? "Rate100ms" : "Rate1s"));
    ASSERT_TRUE(RunUntil([&] {
      const std::string line = nomFreq();
      return line.find(comma ? ',' : '.') != std::string::npos && line.find(comma ? '.' : ',') == std::string::npos;
    })) << "with the " << (comma ? "comma" : "point") << " the published line is " << nomFreq();
  }
  EXPECT_TRUE(unexpected_.empty()) << unexpected_.front();
}

}  // namespace
}  // namespace qmx
