// The program's windows under a real window manager (Xvfb and openbox of the
// test's own), read from the X server as a user sees them: the order in which
// the views, the info windows and the message list lie at the close comes
// back at the next start, and at the start after that with nothing done in
// between.
// Not run under ThreadSanitizer: the test's own process starts no thread;
// the program it starts runs here through Qt's X11 platform, whose event
// reader thread is Qt's own and not built with the sanitizer.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "program_process.h"
#include "temp_dir.h"
#include "wm_display.h"

namespace qmx {
namespace {

namespace fs = std::filesystem;
using test::TXWindow;

// openbox's title bar, as its default theme draws it.
constexpr int kTitleHeight = 20;

class WmStackingTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(display_.Start(1024, 768)) << display_.Error(); }
  void TearDown() override {
    if (program_) program_->Signal(SIGKILL);
    program_.reset();
    display_.Stop();
  }
  void WriteSources(int count) {
    std::ofstream ini(dir_ / "qmx.ini");
    // The main debug log tells when the start-up is complete.
    ini << "Debug_LogMain=True\nSessionCount=" << count << "\n";
    for (int i = 0; i < count; ++i)
      ini << "Session_" << i << "_SessionType=0\nSession_" << i << "_OpenString=DemoData\nSession_" << i
          << "_ConnectionType=8\n";
  }
  void Start() {
    program_ = std::make_unique<test::TProgramProcess>(dir_, dir_ / "stdout.txt");
    ASSERT_TRUE(program_->Start({{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", display_.Name()}}));
    ASSERT_TRUE(program_->WaitStarted()) << test::ReadWhole(dir_ / "stdout.txt");
  }
  // Ends the program as the session's end does (SIGTERM): it saves its settings.
  void End() {
    ASSERT_TRUE(program_->Signal(SIGTERM));
    EXPECT_EQ(program_->WaitExit(), 0) << test::ReadWhole(dir_ / "stdout.txt");
    program_.reset();
  }
  // The program's lasting windows (views, info windows, message list), from the back.
  static std::vector<TXWindow> Lasting(const std::vector<TXWindow>& stacking) {
    std::vector<TXWindow> out;
    for (const TXWindow& w : stacking)
      if (w.Viewable && (w.Title.rfind("Info[", 0) == 0 || w.Title.rfind("[", 0) == 0 ||
                         w.Title.find(": Messages") != std::string::npos))
        out.push_back(w);
    return out;
  }
  static std::vector<std::string> Titles(const std::vector<TXWindow>& windows) {
    std::vector<std::string> out;
    for (const TXWindow& w : windows) out.push_back(w.Title);
    return out;
  }
  static std::string Text(const std::vector<std::string>& titles) {
    std::string out;
    for (const std::string& t : titles) out += "\n  " + t;
    return out;
  }
  // Clicks window's title bar where no window covers it (off the icon and the buttons).
  bool ClickTitle(const std::string& title) {
    const std::vector<TXWindow> stacking = display_.Stacking();
    auto it = std::find_if(stacking.begin(), stacking.end(), [&](const TXWindow& w) { return w.Title == title; });
    if (it == stacking.end()) return false;
    const int y = it->Frame.Y + kTitleHeight / 2;
    for (int x = it->Frame.X + 30; x < it->Frame.X + it->Frame.W - 64; x += 4) {
      bool covered = false;
      for (auto o = it + 1; o != stacking.end() && !covered; ++o) covered = o->Viewable && o->Frame.Contains(x, y);
      if (!covered) return display_.Click(x, y);
    }
    return false;
  }

  test::TWmDisplay display_;
  test::TTempDir tmp_;
  fs::path dir_ = tmp_.Dir();
  std::unique_ptr<test::TProgramProcess> program_;
};

// Three sources at 1024x768: A's default views at the first start; the user
// brings a view and then an info window in front by their title bars and
// ends the program. The
// next start shows the windows in that order, with the same parts of their
// titles in sight; so does the start after it, with nothing done between.
TEST_F(WmStackingTest, TwoRestartsInARowKeepTheOrderOfTheClose) {
  WriteSources(3);
  ASSERT_NO_FATAL_FAILURE(Start());
  // Three info windows, the message list and A's four views.
  ASSERT_TRUE(display_.WaitForWindows([](const auto& s) { return Lasting(s).size() == 8; }))
      << Text(Titles(display_.Stacking()));
  for (const std::string title : {"[A] Graph: Interval Difference", "Info[B]"}) {
    SCOPED_TRACE(title);
    ASSERT_TRUE(ClickTitle(title)) << Text(Titles(display_.Stacking()));
    EXPECT_TRUE(display_.WaitForWindows([&](const auto& s) { return Titles(Lasting(s)).back() == title; }))
        << Text(Titles(Lasting(display_.Stacking())));
  }
  const std::vector<TXWindow> closed = Lasting(display_.Stacking());
  const std::vector<std::string> order = Titles(closed);
  std::vector<double> sight;
  for (const TXWindow& w : closed) sight.push_back(test::TitleInSight(closed, w.Id, kTitleHeight));
  ASSERT_NO_FATAL_FAILURE(End());

  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE(start);
    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_TRUE(display_.WaitForWindows([&](const auto& s) { return Titles(Lasting(s)) == order; }))
        << "at the close:" << Text(order) << "\nnow:" << Text(Titles(Lasting(display_.Stacking())));
    const std::vector<TXWindow> now = Lasting(display_.Stacking());
    for (size_t i = 0; i < now.size() && i < closed.size(); ++i)
      EXPECT_NEAR(test::TitleInSight(now, now[i].Id, kTitleHeight), sight[i], 0.01) << now[i].Title;
    ASSERT_NO_FATAL_FAILURE(End());
  }
}

}  // namespace
}  // namespace qmx
