#pragma once
// Pieces shared by the tests that drive the assembled program as a user:
// running the window's events, answering modal dialogs from a timer, and
// choosing in combo boxes.
#include <gtest/gtest.h>

#include <QApplication>
#include <QAbstractButton>
#include <QAction>
#include <QComboBox>
#include <QDialog>
#include <QMenu>
#include <QMessageBox>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/main_form.h"
#include "app/program.h"
#include "base/messages.h"
#include "qt_test_app.h"
#include "temp_dir.h"
#include "transports/network_device.h"
#include "views/mdi_child.h"
#include "widgets/qt_message_boxes.h"

namespace qmx::test {

// The entry of a menu or of one of its submenus, by its entry name or object name.
inline QAction* MenuEntry(QMenu* menu, const QString& name) {
  for (QAction* a : menu->actions()) {
    if (a->property("qmxEntry").toString() == name || a->objectName() == name) return a;
    if (a->menu() != nullptr)
      if (QAction* x = MenuEntry(a->menu(), name)) return x;
  }
  return nullptr;
}

// The entry of a menu or its submenus by its caption ('&' left out) or object name.
inline QAction* MenuEntryNamed(QMenu* menu, const QString& name) {
  for (QAction* a : menu->actions()) {
    if (a->objectName() == name || QString(a->text()).remove(QLatin1Char('&')) == name) return a;
    if (a->menu() != nullptr)
      if (QAction* x = MenuEntryNamed(a->menu(), name)) return x;
  }
  return nullptr;
}

// A dialog that waits for a worker's answer after its Ok (a folder check):
// it is answered already and goes on by itself.
inline bool WaitsForAnAnswer(const QWidget& modal) { return modal.property("qmxWaiting").toBool(); }

// Runs the window's events until done() or about timeoutMs.
inline bool RunEventsUntil(const std::function<bool()>& done, int timeoutMs = 30000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Builds and starts the program on the settings of folder.
inline void StartProgram(std::unique_ptr<TProgram>& program, const std::string& folder) {
  program = std::make_unique<TProgram>(folder);
  ASSERT_TRUE(program->Build());
  ASSERT_TRUE(program->Start());
}

// Closes the main window and ends the program, if one runs.
inline void EndProgram(std::unique_ptr<TProgram>& program) {
  if (!program) return;
  program->Form().close();
  program->Finish();
  program.reset();
}

// A timer that runs answer every 20 ms, also while a dialog runs modally.
inline QTimer* StartAnswerTimer(std::function<void()> answer) {
  auto* timer = new QTimer();
  timer->setInterval(20);
  QObject::connect(timer, &QTimer::timeout, std::move(answer));
  timer->start();
  return timer;
}

// The answers for the next modal dialogs, in order.
using TAnswers = std::deque<std::function<void(QWidget&)>>;

// Answers modal with the first of answers; answering holds it meanwhile.
// False when no answer is left.
inline bool AnswerNext(TAnswers& answers, QWidget*& answering, QWidget& modal) {
  if (answers.empty()) return false;
  std::function<void(QWidget&)> act = std::move(answers.front());
  answers.pop_front();
  answering = &modal;
  act(modal);
  answering = nullptr;
  return true;
}

// Clicks the shown, enabled button of w with caption (its '&' left out), as a user does.
inline void ClickButton(QWidget& w, const QString& caption) {
  for (QAbstractButton* b : w.findChildren<QAbstractButton*>())
    if (QString(b->text()).remove(QLatin1Char('&')) == caption && b->isVisible() && b->isEnabled()) {
      b->click();
      return;
    }
  ADD_FAILURE() << "no button " << caption.toStdString() << " in " << w.windowTitle().toStdString();
}

// The views of the main window, the message list left out.
inline std::vector<TMDIChild*> OpenViews(const TMainForm& form) {
  std::vector<TMDIChild*> out;
  for (const TChildItem& c : form.Children())
    if (c.Form && c.Kind != ckMessage) out.push_back(c.Form.data());
  return out;
}

// The shown combo box that holds an item beginning with item.
inline QComboBox* ComboWith(QWidget& w, const QString& item) {
  for (QComboBox* c : w.findChildren<QComboBox*>())
    if (c->isVisible() && c->findText(item, Qt::MatchStartsWith) >= 0) return c;
  return nullptr;
}

// Chooses the item of a combo box whose text begins with text, as a user does.
inline void Choose(QComboBox& combo, const QString& text) {
  for (int i = 0; i < combo.count(); ++i)
    if (combo.itemText(i).startsWith(text)) {
      combo.setCurrentIndex(i);
      emit combo.activated(i);
      return;
    }
  ADD_FAILURE() << "no item " << text.toStdString();
}

// A user of the assembled program: the program on the settings of dir_,
// modal dialogs answered from a timer by the queued answers, and any other
// message box or dialog noted in boxes_ and dismissed.
class TProgramUserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestApp();
    InstallQtMessageBoxes();
    ClearMissingDisconnects();
    answerer_ = StartAnswerTimer([this] { AnswerModal(); });
  }
  void TearDown() override {
    EndProgram(program_);
    delete answerer_;
    answerer_ = nullptr;
    SetMessageBoxes(nullptr);
    SetNetworkDeviceHooks({});
    ClearMissingDisconnects();
  }

  // The next modal dialog is answered by act.
  void Answer(std::function<void(QWidget&)> act) { answers_.push_back(std::move(act)); }
  static void Click(QWidget& w, const QString& caption) { ClickButton(w, caption); }

  // The shown modal dialog goes to the next answer; without one, a message
  // box is noted and closed with its escape (or last) button, another
  // dialog noted as "dialog <title>" and rejected.
  void AnswerModal() {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr || !modal->isVisible() || modal == answering_ || test::WaitsForAnAnswer(*modal)) return;
    if (AnswerNext(answers_, answering_, *modal)) return;
    if (auto* box = qobject_cast<QMessageBox*>(modal)) {
      boxes_.push_back(box->text().toStdString());
      if (QAbstractButton* b = box->escapeButton())
        b->click();
      else if (!box->buttons().isEmpty())
        box->buttons().last()->click();
      return;
    }
    boxes_.push_back("dialog " + modal->windowTitle().toStdString());
    if (auto* d = qobject_cast<QDialog*>(modal)) d->reject();
  }

  TTempDir dir_;
  std::unique_ptr<TProgram> program_;
  QTimer* answerer_ = nullptr;
  TAnswers answers_;
  QWidget* answering_ = nullptr;
  std::vector<std::string> boxes_;  // unanswered boxes and dialogs
};

}  // namespace qmx::test
