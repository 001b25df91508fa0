#include "views/mdi_child.h"

#include <gtest/gtest.h>

#include <QScreen>
#include <array>

#include "qt_test_app.h"
#include "stub_session.h"

namespace qmx {
namespace {

class TPlainView : public TMDIChild {
 public:
  TPlainView(int32_t n, TChildNotifyCallback cb) : TMDIChild(n, std::move(cb)) {
    kindText_ = "Plain";
    setWindowTitle(QStringLiteral("Design caption"));
    setGeometry(100, 100, 300, 200);
  }
};

// Real sessions without a device; a view holds them by pointer and index.
using TSessions = std::array<test::TStubSession, 8>;

TEST(MDIChildTest, CaptionFollowsSessionTitleAndNumber) {
  test::TestApp();
  TSessions sessions;
  TPlainView none(1, {});
  none.OnFormCreate();
  none.SetSameCaptionNumber(2);
  EXPECT_EQ(none.windowTitle(), "Design caption");  // no session: the design caption stays

  TPlainView v(2, {});
  v.SetMainSession(&sessions[2], 2, false);
  v.OnFormCreate();
  EXPECT_EQ(v.windowTitle(), "[C] Plain");
  v.SetSameCaptionNumber(1);
  EXPECT_EQ(v.windowTitle(), "[C] Plain   (1)");
  v.SetTitle("Oven");
  EXPECT_EQ(v.windowTitle(), "Oven   (1)");
  v.SetTitle("");
  v.SetSameCaptionNumber(0);
  EXPECT_EQ(v.windowTitle(), "[C] Plain");
  EXPECT_EQ(v.CaptionText(), "[C] Plain");
}

TEST(MDIChildTest, MissingBoundsShiftBySessionAndSavingWritesThem) {
  test::TestApp();
  TSessions sessions;
  TPlainView v(3, {});
  v.SetMainSession(&sessions[2], 2, false);
  v.OnFormCreate();
  TAppSettings s;
  v.ReadSettings(s, "View_3_");
  EXPECT_TRUE(v.DefaultSettings());
  EXPECT_EQ(v.Bounds(), QRect(140, 140, 300, 200));  // session C: 40 pixels right and down
  EXPECT_EQ(s.GetInteger("View_3_Left", 0), 140);   // the read added the key
  v.SetBounds(QRect(10, 20, 330, 220));
  TAppSettings out;
  v.SaveSettings(out, "View_1_");
  EXPECT_EQ(out.GetString("View_1_DefaultSettings", ""), "False");
  EXPECT_EQ(out.GetInteger("View_1_Left", 0), 10);
  EXPECT_EQ(out.GetInteger("View_1_Top", 0), 20);
  EXPECT_EQ(out.GetInteger("View_1_Width", 0), 330);
  EXPECT_EQ(out.GetInteger("View_1_Height", 0), 220);
  EXPECT_EQ(out.IniVersion(), 5);
}

// A placed view keeps the place and the size it was given: the first change
// (a window manager's late answer to an earlier request, moving or sizing)
// is undone, the next is the user's and stays.
TEST(MDIChildTest, FrozenBoundsUndoTheFirstChangeOnly) {
  test::TestApp();
  for (const QRect& change : {QRect(70, 80, 310, 210), QRect(50, 60, 300, 245), QRect(70, 80, 300, 200)}) {
    TPlainView v(1, {});
    v.OnFormCreate();
    v.show();
    v.SetBounds(QRect(50, 60, 300, 200));
    v.FreezeBounds();
    v.SetBounds(change);  // a window manager places it
    EXPECT_EQ(v.Bounds(), QRect(50, 60, 300, 200));
    EXPECT_FALSE(v.BoundsFrozen());
    v.SetBounds(change);  // the user moves it
    EXPECT_EQ(v.Bounds(), change);
  }
}

TEST(MDIChildTest, ShowingARestoredWindowKeepsItsFreeze) {
  test::TestApp();
  TPlainView v(1, {});
  v.OnFormCreate();
  v.SetBounds(QRect(50, 60, 300, 200));
  v.FreezeBounds();
  v.show();
  EXPECT_TRUE(v.BoundsFrozen());
  v.move(90, 90);  // the window manager's placement is undone
  EXPECT_EQ(v.Bounds().topLeft(), QPoint(50, 60));
}

TEST(MDIChildTest, SessionReplacementAndClosing) {
  test::TestApp();
  TSessions sessions;
  std::vector<std::pair<int32_t, int32_t>> events;
  auto* v = new TPlainView(4, [&](int32_t e, int32_t n) { events.emplace_back(e, n); });
  v->SetMainSession(&sessions[0], 0, false);
  v->SetSecondSession(&sessions[1], 1, false);
  v->OnFormCreate();
  v->MarkSessionsChanged("DemoData", "none");
  EXPECT_TRUE(v->Base(1).ChangePending);
  EXPECT_EQ(v->Base(2).LastOpenString, "none");
  v->SessionChanged(&sessions[5], 1, false);
  EXPECT_EQ(v->GetSecondSession(), &sessions[5]);
  EXPECT_EQ(v->GetMainSession(), &sessions[0]);
  EXPECT_TRUE(v->Base(1).SessionReplaced);
  v->ClearBaseChanged(1);
  EXPECT_FALSE(v->Base(1).ChangePending);
  v->show();
  v->close();  // frees the window
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], std::make_pair(kChildDestroyed, 4));
}

// A window not yet framed by the window manager: its estimated outer bounds
// keep the title bar on the screen, so windows placed below it do not cover it.
TEST(MDIChildTest, OuterBoundsOfAnUnframedWindowStayOnTheScreen) {
  test::TestApp();
  QWidget bar;
  const QRect screen = bar.screen()->availableGeometry();
  struct Row {
    int top;
    int outerTop;  // expected
  } rows[] = {
      {screen.top() + 1, screen.top()},    // at the edge: moves down
      {screen.top() + 200, screen.top() + 200 - TitleBarHeight(bar)},  // room above: as estimated
  };
  for (const Row& r : rows) {
    bar.setGeometry(screen.left() + 1, r.top, 400, 18);
    ASSERT_EQ(bar.frameGeometry(), bar.geometry()) << "no frame without a window manager";
    const QRect outer = OuterBounds(bar);
    EXPECT_EQ(outer.top(), r.outerTop) << r.top;
    EXPECT_EQ(outer.height(), 18 + TitleBarHeight(bar) + 1) << r.top;
  }
}

}  // namespace
}  // namespace qmx
