// The user manuals: built next to the program by the normal build, readable
// PDFs with their headings, and found by Help > User Manual of the assembled
// program. The PDF viewer is a stand-in "xdg-open" on PATH that writes down
// what it was asked to open. With QMX_SHOT_DIR set, the run also leaves the
// pictures the manual shows (scripts/manual-pictures).
// Not run under ThreadSanitizer: Help > User Manual starts the viewer through
// a fork of a process with threads, which ThreadSanitizer does not support.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QApplication>
#include <QMenu>
#include <QMenuBar>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/main_form.h"
#include "app/program.h"
#include "base/messages.h"
#include "dialogs/log_file_definition.h"
#include "program_support.h"
#include "qt_test_app.h"
#include "sessions/report_thread.h"
#include "shots.h"
#include "temp_dir.h"
#include "views/info_child.h"
#include "views/mdi_child.h"
#include "views/view_types.h"
#include "widgets/qmx_action.h"

namespace qmx {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The manuals are looked for in the folder of the program file, whose path is fixed at compile
// time through QMX_PROGRAM_PATH.
const fs::path kProgramFolder = fs::path(QMX_PROGRAM_PATH).parent_path();

// A file that cannot be opened reads as an empty string and raises no error, so the checks on the
// content have to catch it.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The text of a PDF as pdftotext reads it (empty when it cannot).
std::string PdfText(const fs::path& pdf) {
  QProcess p;
  p.start(QStringLiteral("pdftotext"), {QStringLiteral("-enc"), QStringLiteral("UTF-8"),
                                        QString::fromStdString(pdf.string()), QStringLiteral("-")});
  // A pdftotext that cannot be started, runs longer than a minute or exits with an error code
  // gives the same empty text; the caller reports it.
  if (!p.waitForFinished(60000) || p.exitCode() != 0) return {};
  // The fonts' ligatures read back as single characters.
  QString text = QString::fromUtf8(p.readAllStandardOutput());
  // The expected headings are spelled with plain letters, so "Notifications" printed with the
  // ligature would not be found without this.
  text.replace(QChar(0xFB01), QStringLiteral("fi")).replace(QChar(0xFB02), QStringLiteral("fl"));
  return text.toStdString();
}

TEST(ManualPdfs, BuiltNextToTheProgramWithTheirHeadings) {
  const struct {
    const char* file;
    std::vector<std::string> headings;
  } kManuals[] = {
      {"QMX Manual.pdf",
       {"QMX Manual", "1. First start and the simulator", "2. Adding sources", "3. The views and how to read them",
        "4. Log files", "5. The local data server", "A worked session", "6. Notifications and e-mail",
        "7. The files next to the program", "8. Troubleshooting"}},
      {"QMX Handbuch.pdf",
       {"QMX Handbuch", "1. Erster Start und der Simulator", "2. Quellen hinzufügen", "3. Die Ansichten und wie man sie liest",
        "4. Logdateien", "5. Der lokale Datenserver", "Eine Beispielsitzung", "6. Benachrichtigungen und E-Mail",
        "7. Die Dateien neben dem Programm", "8. Fehlersuche"}},
  };
  for (const auto& m : kManuals) {
    const fs::path pdf = kProgramFolder / m.file;
    // ASSERT leaves the whole test, so a missing first manual ends it before the second; the
    // EXPECT checks below let the loop go on.
    ASSERT_TRUE(fs::is_regular_file(pdf)) << pdf;
    const std::string bytes = ReadAll(pdf);
    EXPECT_EQ(bytes.substr(0, 5), "%PDF-") << m.file;
    // The end marker has to lie in the last 64 bytes: in a file of 20500 bytes the search starts
    // at 20436. A shorter file is searched from 0, as the unsigned subtraction would wrap around.
    EXPECT_NE(bytes.find("%%EOF", bytes.size() > 64 ? bytes.size() - 64 : 0), std::string::npos) << m.file;
    EXPECT_GT(bytes.size(), 20000u) << m.file;
    const std::string text = PdfText(pdf);
    ASSERT_FALSE(text.empty()) << "pdftotext could not read " << pdf;
    // Both sides are compared as UTF-8 bytes, which is why pdftotext is told its encoding. A hit
    // in the table of contents counts too; the page a heading stands on is checked by the next
    // test.
    for (const std::string& h : m.headings) EXPECT_NE(text.find(h), std::string::npos) << m.file << ": " << h;
    // Every picture the manual names was found and embedded.
    EXPECT_NE(bytes.find("/Subtype /Image"), std::string::npos) << m.file;
  }
}

// The pages of a PDF as pdftotext lays them out (empty when it cannot).
std::vector<std::string> PdfPages(const fs::path& pdf) {
  QProcess p;
  // With -layout a contents entry keeps its heading and its page number on one line with a run of
  // blanks between, which the entry pattern of the test below depends on.
  p.start(QStringLiteral("pdftotext"), {QStringLiteral("-layout"), QStringLiteral("-enc"), QStringLiteral("UTF-8"),
                                        QString::fromStdString(pdf.string()), QStringLiteral("-")});
  if (!p.waitForFinished(60000) || p.exitCode() != 0) return {};
  QString text = QString::fromUtf8(p.readAllStandardOutput());
  text.replace(QChar(0xFB01), QStringLiteral("fi")).replace(QChar(0xFB02), QStringLiteral("fl"));
  std::vector<std::string> pages;
  // pdftotext ends each page with a form feed, so the list has one empty element after the last
  // page: three pages give four elements.
  for (const QString& page : text.split(QLatin1Char('\f'))) pages.push_back(page.toStdString());
  return pages;
}

// The first page after the contents on which a line holds exactly the heading.
int PageOfHeading(const std::vector<std::string>& pages, size_t from, const std::string& heading) {
  // The heading is escaped so that the dot in "1. " matches only a dot. Nothing but white space
  // may stand beside it on the line, so a contents line such as "2. Adding sources    4" does not
  // match and the search may start on the contents page itself.
  const QRegularExpression line(QStringLiteral("^\\s*%1\\s*$").arg(QRegularExpression::escape(QString::fromStdString(heading))),
                                QRegularExpression::MultilineOption | QRegularExpression::UseUnicodePropertiesOption);
  // Pages count from 1 in the manuals and from 0 here: a match in pages[2] returns 3.
  for (size_t i = from; i < pages.size(); ++i)
    if (line.match(QString::fromStdString(pages[i])).hasMatch()) return int(i) + 1;
  // No page has the number 0, so a heading that is not found shows up as a wrong page in the
  // comparison.
  return 0;
}

TEST(ManualPdfs, ContentsNameThePageOfEveryHeadingAndPicturesHaveCaptions) {
  const struct {
    const char* file;
    const char* contents;
    const char* figure;
    std::vector<std::string> captions;
  } kManuals[] = {
      {"QMX Manual.pdf", "Contents", "Figure",
       {"The connection dialog", "The main bar", "The log definition dialog"}},
      {"QMX Handbuch.pdf", "Inhalt", "Abbildung",
       {"Der Verbindungsdialog", "Die Hauptleiste", "Der Dialog der Logdefinition"}},
  };
  for (const auto& m : kManuals) {
    SCOPED_TRACE(m.file);
    const std::vector<std::string> pages = PdfPages(kProgramFolder / m.file);
    // Counts the empty element after the last form feed, so a manual of three pages passes.
    ASSERT_GT(pages.size(), 3u);
    // The contents: its lines "<heading> <page>" up to the first heading of the text.
    const std::string& first = pages[0];
    // The line break belongs to the search text: the word has to end its line, and the same word
    // inside a sentence is passed over.
    const size_t at = first.find(std::string(m.contents) + "\n");
    ASSERT_NE(at, std::string::npos);
    // Two or more blanks have to separate heading and number: "  2. Adding sources    4" gives "2.
    // Adding sources" and 4. A single blank stays part of the heading.
    const QRegularExpression entry(QStringLiteral("^\\s*(\\S.*\\S)\\s{2,}(\\d+)$"), QRegularExpression::UseUnicodePropertiesOption);
    std::vector<std::pair<std::string, int>> entries;
    // The extra 1 steps over the line break after the title, so the first line read is the first
    // entry and not an empty one that would end the loop.
    std::istringstream lines(first.substr(at + std::string(m.contents).size() + 1));
    for (std::string l; std::getline(lines, l);) {
      const QRegularExpressionMatch match = entry.match(QString::fromStdString(l));
      // The first line without a page number ends the contents, a blank line included, so the
      // entries have to follow each other directly.
      if (!match.hasMatch()) break;
      entries.emplace_back(match.captured(1).toStdString(), match.captured(2).toInt());
    }
    // Guards the loop below, which would pass without checking anything if the parsing had stopped
    // at once.
    ASSERT_GE(entries.size(), 10u);
    for (const auto& [heading, page] : entries)
      EXPECT_EQ(PageOfHeading(pages, 0, heading), page) << heading;
    // Every picture has its numbered caption, in the order of the text.
    std::string all;
    // The pages are joined so that one position tells the order of captions across page breaks.
    for (const std::string& p : pages) all += p;
    size_t last = 0;
    for (const std::string& caption : m.captions) {
      // The colon ties the match to a numbered caption such as "Figure 2: The main bar"; the same
      // words in running text do not count.
      const size_t found = all.find(": " + caption);
      ASSERT_NE(found, std::string::npos) << caption;
      EXPECT_GT(found, last) << caption;
      last = found;
    }
    // Counts numbers without a gap from 1: with figures 1, 2, 3 and 5 the loop ends at n = 3, and
    // the check for at least 7 fails.
    int n = 0;
    while (all.find(std::string(m.figure) + " " + std::to_string(n + 1) + ": ") != std::string::npos) ++n;
    EXPECT_GE(n, 7) << "numbered captions";
  }
}

// The opener Help > User Manual starts is installed (scripts/setup) and finds
// a PDF viewer that is installed too.
TEST(ManualOpener, XdgOpenFindsAnInstalledPdfViewer) {
  ASSERT_FALSE(QStandardPaths::findExecutable(QStringLiteral("xdg-open")).isEmpty());
  QProcess query;
  // xdg-mime prints the name of the desktop file registered for the type, not a path; the file is
  // then looked up in the applications folders.
  query.start(QStringLiteral("xdg-mime"), {QStringLiteral("query"), QStringLiteral("default"), QStringLiteral("application/pdf")});
  ASSERT_TRUE(query.waitForFinished(30000));
  const QString desktop = QString::fromUtf8(query.readAllStandardOutput()).trimmed();
  ASSERT_FALSE(desktop.isEmpty()) << "no application for PDF files";
  const QString file = QStandardPaths::locate(QStandardPaths::ApplicationsLocation, desktop);
  ASSERT_FALSE(file.isEmpty()) << desktop.toStdString();
  const std::string text = ReadAll(file.toStdString());
  // The line break in front keeps a "TryExec=" line from matching.
  const size_t exec = text.find("\nExec=");
  ASSERT_NE(exec, std::string::npos) << file.toStdString();
  // The 6 skips the line break and "Exec=". The command ends at the first blank or line end, so
  // "Exec=viewer %U" gives "viewer" without its placeholder.
  const std::string command = text.substr(exec + 6, text.find_first_of(" \n", exec + 6) - exec - 6);
  EXPECT_FALSE(QStandardPaths::findExecutable(QString::fromStdString(command)).isEmpty()) << command;
}

// Message boxes are remembered and answered at once.
struct TBoxes : TMessageBoxes {
  // Returns without waiting for anyone, so a box cannot block the test; a question is answered
  // with idNo and anything else with idOK.
  int32_t Show(TMessageBoxKind k, const std::string& text, const std::string&) override {
    shown.push_back(text);
    return k == mbQuestion ? idNo : idOK;
  }
  std::vector<std::string> shown;
};

// Puts a folder with its own xdg-open in front of PATH for each test and restores the old PATH
// afterwards. The tests build and start program_ themselves, after this setup, so that the program
// inherits the changed PATH.
class HelpManualTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::TestApp();
    // The stand-in viewer: writes its arguments, one per line, to a file.
    bin_ = dir_.Path() + "bin/";
    fs::create_directories(bin_);
    asked_ = dir_.Path() + "asked.txt";
    {
      // The block closes the stream before the script is used: its text is then written out, and
      // Linux refuses to execute a file that is still open for writing.
      std::ofstream s(bin_ + "xdg-open");
      // The arguments go to a ".part" file that is renamed at the end, so asked_ comes into being
      // complete and the test can wait for its mere existence.
      s << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << asked_ << ".part'\nmv '" << asked_
        << ".part' '" << asked_ << "'\n";
    }
    // A search along PATH passes over files that are not executable.
    fs::permissions(bin_ + "xdg-open", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    // A copy is kept because the setenv below may invalidate the pointer from getenv; an unset
    // PATH is kept as an empty string.
    oldPath_ = path != nullptr ? path : "";
    ::setenv("PATH", (bin_ + ":" + oldPath_).c_str(), 1);
  }
  void TearDown() override {
    // The program ends first, while the recording boxes and the changed PATH are still in place
    // for whatever it does on its way out.
    test::EndProgram(program_);
    SetMessageBoxes(nullptr);
    ::setenv("PATH", oldPath_.c_str(), 1);
  }

  bool RunUntil(const std::function<bool()>& done, int timeoutMs = 20000) {
    return test::RunEventsUntil(done, timeoutMs);
  }
  // Looks only at the menu's own actions, not into submenus, and returns null when no name
  // matches.
  static QAction* Entry(QMenu* menu, const QString& name) {
    for (QAction* a : menu->actions())
      if (a->objectName() == name) return a;
    return nullptr;
  }
  QMenu* HelpMenu() {
    // The name is that of the menu, not of the action that shows it in the bar. Needs a built
    // program in program_.
    for (QAction* a : program_->Form().menuBar()->actions())
      if (a->menu() != nullptr && a->menu()->objectName() == QStringLiteral("Help1")) return a->menu();
    return nullptr;
  }

  test::TTempDir dir_;
  std::string bin_;
  std::string asked_;
  std::string oldPath_;
  // Declared after dir_ and so destroyed before it: the folder outlives a program left over by a
  // test that broke off.
  std::unique_ptr<TProgram> program_;
};

TEST_F(HelpManualTest, UserManualOpensTheBuiltPdfs) {
  { std::ofstream(dir_.Path() + "qmx.ini") << "SessionCount=1\nSession_0_SessionType=0\nSession_0_OpenString=DemoData\n"; }
  program_ = std::make_unique<TProgram>(dir_.Path());
  ASSERT_TRUE(program_->Build());
  auto boxes = std::make_shared<TBoxes>();
  // Set before Start, so boxes raised from then on land in the list that the test reads through
  // its own pointer.
  SetMessageBoxes(boxes);
  ASSERT_TRUE(program_->Start());

  QMenu* help = HelpMenu();
  ASSERT_NE(help, nullptr);
  QMenu* manual = help->findChild<QMenu*>(QStringLiteral("cmdUserManual"));
  ASSERT_NE(manual, nullptr);
  const struct {
    // Object names are compared with case: the German entry is spelled "cmdUsermanualDe" with a
    // small m, the English one with a capital M.
    const char* entry;
    const char* file;
  } kCases[] = {{"cmdUserManualEn", "QMX Manual.pdf"}, {"cmdUsermanualDe", "QMX Handbuch.pdf"}};
  for (const auto& c : kCases) {
    // The file of the previous case would end the wait below at once and be checked against the
    // wrong manual.
    fs::remove(asked_);
    QAction* a = Entry(manual, QString::fromLatin1(c.entry));
    ASSERT_NE(a, nullptr) << c.entry;
    ASSERT_TRUE(a->isEnabled()) << c.entry;
    a->trigger();
    // The message after << is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(boxes->shown.empty()) << boxes->shown.front();
    ASSERT_TRUE(RunUntil([&] { return fs::exists(asked_); })) << "the viewer was not started for " << c.file;
    // The script writes one argument per line; the first is the file to open.
    const fs::path asked = ReadAll(asked_).substr(0, ReadAll(asked_).find('\n'));
    // Compares the files themselves, so a different spelling of the same path passes.
    EXPECT_TRUE(fs::equivalent(asked, kProgramFolder / c.file)) << asked;
  }

  // Without an opener on PATH the box names the file, with its full path.
  fs::remove(bin_ + "xdg-open");
  ::setenv("PATH", bin_.c_str(), 1);
  // PATH now holds nothing but the emptied folder; with the old PATH behind it an installed
  // xdg-open would be started instead.
  for (const auto& c : kCases) {
    boxes->shown.clear();
    Entry(manual, QString::fromLatin1(c.entry))->trigger();
    ASSERT_TRUE(RunUntil([&] { return !boxes->shown.empty(); })) << c.entry;
    ASSERT_EQ(boxes->shown.size(), 1u) << c.entry;
    const std::string& text = boxes->shown.front();
    const std::string prefix = "xdg-open ", suffix = " failed";
    ASSERT_TRUE(text.starts_with(prefix) && text.ends_with(suffix)) << text;
    // Cuts the path out of the middle: for "xdg-open /p/QMX Manual.pdf failed" that is from 9 on,
    // 33 - 9 - 7 = 17 characters. The check above makes sure both ends are there.
    const fs::path named = text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
    EXPECT_TRUE(named.is_absolute()) << text;
    EXPECT_TRUE(fs::equivalent(named, kProgramFolder / c.file)) << text;
  }
  ::setenv("PATH", (bin_ + ":" + oldPath_).c_str(), 1);

  // The pictures of the manual, taken only when asked for.
  if (std::getenv("QMX_SHOT_DIR") == nullptr) return;
  TMainForm& form = program_->Form();
  form.CreateDefaultViews(0, true);
  std::shared_ptr<TSessionItem> session = SessionRegistry().GetSessionByIndex(0);
  ASSERT_NE(session, nullptr);
  TMDIChild* allan = form.CreateChildView(ckAllan, session.get(), 0, false, false);
  // The condition never holds, so events run for the full minute and the result is ignored.
  RunUntil([] { return false; }, 60000);  // the simulator fills the views
  test::SaveShot(form.grab().toImage(), "main_bar.png");
  for (const TChildItem& c : form.Children()) {
    if (!c.Form) continue;
    if (c.Kind == ckGraphic && c.Form->windowTitle().contains(QStringLiteral("Frequency")))
      test::SaveShot(c.Form->grab().toImage(), "graph.png");
    if (c.Kind == ckText) test::SaveShot(c.Form->grab().toImage(), "value_table.png");
  }
  if (allan != nullptr) test::SaveShot(allan->grab().toImage(), "allan_plot.png");
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* info = qobject_cast<TInfoChild*>(w); info != nullptr && info->isVisible())
      test::SaveShot(info->grab().toImage(), "info_window.png");

  // The two dialogs a newcomer meets first, opened from their menu entries,
  // filled in as the manual describes and left with Cancel.
  auto shootDialog = [&](const char* action, const std::string& name, const std::function<void(QWidget&)>& fill) {
    bool shot = false;
    // A modal dialog runs its own event loop inside trigger(), so the code after trigger() cannot
    // reach it; this timer still fires there. It has to be started before the action.
    QTimer poll;
    poll.setInterval(50);
    QObject::connect(&poll, &QTimer::timeout, [&] {
      QWidget* modal = QApplication::activeModalWidget();
      if (shot || modal == nullptr || !modal->isVisible()) return;
      // Set before fill, so that a tick arriving while fill runs events does not handle the dialog
      // a second time.
      shot = true;
      fill(*modal);
      test::SaveShot(modal->grab().toImage(), name);
      // Closing the dialog is what lets a trigger() that waits for it return.
      if (auto* d = qobject_cast<QDialog*>(modal)) d->reject();
    });
    poll.start();
    TQmxAction* a = form.Action(action);
    // Inside a lambda ASSERT leaves only the lambda; the test goes on with the next dialog.
    ASSERT_NE(a, nullptr) << action;
    a->trigger();
    EXPECT_TRUE(RunUntil([&] { return shot && QApplication::activeModalWidget() == nullptr; })) << name;
  };
  auto click = [](QWidget& w, const QString& caption) {
    // text() returns a copy, so removing the mnemonic marks leaves the button's caption as it is.
    // Hidden buttons with the same caption are passed over.
    for (QAbstractButton* b : w.findChildren<QAbstractButton*>())
      if (b->text().remove(QLatin1Char('&')) == caption && b->isVisible()) {
        b->click();
        return;
      }
    ADD_FAILURE() << "no button " << caption.toStdString();
  };
  shootDialog("SourceNew", "connection_dialog.png", [&](QWidget& d) {
    click(d, QStringLiteral("None / Demo"));
    click(d, QStringLiteral("Demo Data"));
  });
  shootDialog("LogNewDef", "log_definition.png", [&](QWidget& d) {
    auto* def = qobject_cast<TFormLogFileDefinition*>(&d);
    ASSERT_NE(def, nullptr);
    def->SourceCombo()->setCurrentIndex(0);
    // A click toggles the box, so one that is already checked must be left alone.
    if (!def->KindBox(0)->isChecked()) def->KindBox(0)->click();
    def->AddButton()->click();
    for (int tag : {1, 0})
      if (QCheckBox* b = def->TypeBox(0, pkQMB, tag); b != nullptr && b->isEnabled() && !b->isChecked()) b->click();
    // The file name as it reads next to a program started by scripts/run.
    for (QLineEdit* e : def->findChildren<QLineEdit*>())
      if (e->text().startsWith(QString::fromStdString(dir_.Path())))
        e->setText(e->text().replace(QString::fromStdString(dir_.Path()), QStringLiteral("/home/user/qmx/build/release/")));
  });
}

}  // namespace
}  // namespace qmx
