/*
 * Checks integer colours against QColor, message boxes shown from a worker thread, and actions
 * whose handlers throw, each after test::TestApp() has been called.
 */
#include <gtest/gtest.h>

#include <thread>

#include "qt_test_app.h"
#include "widgets/colors.h"
#include "widgets/guarded.h"
#include "widgets/qmx_action.h"
#include "widgets/qt_message_boxes.h"

namespace qmx {
namespace {

TEST(ColoursTest, StoredFormIsBlueGreenRed) {
  test::TestApp();
  EXPECT_EQ(ToQColor(0x0000FF), QColor(255, 0, 0));
  EXPECT_EQ(ToQColor(0xFF0000), QColor(0, 0, 255));
  // 0x56 is the low byte and becomes red, 0x12 is the high byte and becomes blue.
  EXPECT_EQ(ToQColor(0x123456), QColor(0x56, 0x34, 0x12));
  EXPECT_EQ(FromQColor(QColor(0x56, 0x34, 0x12)), 0x123456);
  QPalette p;
  p.setColor(QPalette::Active, QPalette::Highlight, QColor(1, 2, 3));
  EXPECT_EQ(ToQColor(clHighlight, p), QColor(1, 2, 3));
}

TEST(MessageBoxesTest, WorkerThreadsGetTheDefaultAnswerWithoutAWindow) {
  test::TestApp();
  TQtMessageBoxes boxes;
  int32_t question = 0, error = 0;
  std::thread worker([&] {
    question = boxes.Show(mbQuestion, "Connect server again?", "qmx");
    error = boxes.Show(mbError, "E", "qmx");
  });
  // The worker writes both answers through references, so they are read only after the join.
  worker.join();
  EXPECT_EQ(question, idNo);
  EXPECT_EQ(error, idOK);
  EXPECT_EQ(QApplication::topLevelWidgets().size(), 0);
}

TEST(ActionTest, HandlerRunsOnTriggerAndFailuresStayInside) {
  test::TestApp();
  TQmxAction a(QStringLiteral("ViewText"), QStringLiteral("New Text Window..."), nullptr);
  int runs = 0;
  a.SetHandler([&](TQmxAction& self) {
    ++runs;
    EXPECT_EQ(&self, &a);
    throw std::runtime_error("handler failed");
  });
  a.trigger();
  a.trigger();
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(a.objectName(), "ViewText");
  // An int is no std::exception, so a catch of that type alone would miss it.
  EXPECT_FALSE(Guarded("test", [] { throw 5; }));
  EXPECT_TRUE(Guarded("test", [] {}));
}

}  // namespace
}  // namespace qmx
