#pragma once
// An X server of the test's own with a real window manager: Xvfb on the first
// free display of QMX_TEST_DISPLAYS ("first-last", default 90-189), openbox
// on it, both started by the test, waited for within bounds and killed at the
// end (also when the test process dies). The windows on it are read from the
// X server as the window manager keeps them: stacking, titles, frames and
// states; the mouse is moved and clicked with xdotool, the screen saved with
// ImageMagick's import.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct xcb_connection_t;

namespace qmx::test {

struct TXRect {
  int X = 0, Y = 0, W = 0, H = 0;
  bool Intersects(const TXRect& o) const { return X < o.X + o.W && o.X < X + W && Y < o.Y + o.H && o.Y < Y + H; }
  bool Contains(int x, int y) const { return x >= X && x < X + W && y >= Y && y < Y + H; }
};

// One managed window, as the X server and the window manager tell it.
struct TXWindow {
  uint32_t Id = 0;
  std::string Title;    // _NET_WM_NAME, else WM_NAME
  int32_t Pid = 0;      // _NET_WM_PID, 0 when not set
  TXRect Client;        // in root coordinates
  TXRect Frame;         // the client with the frame the window manager drew (_NET_FRAME_EXTENTS)
  bool Viewable = false;
  bool Above = false;   // _NET_WM_STATE_ABOVE
  bool Hidden = false;  // _NET_WM_STATE_HIDDEN (minimised)
  uint32_t TransientFor = 0;
};

class TWmDisplay {
 public:
  TWmDisplay() = default;
  ~TWmDisplay();
  TWmDisplay(const TWmDisplay&) = delete;
  TWmDisplay& operator=(const TWmDisplay&) = delete;

  // Starts Xvfb with one screen of width x height and openbox on it. False
  // (Error() tells why) when no display is free or either does not come up
  // within its bound.
  bool Start(int width, int height);
  // Ends the window manager and the X server (the destructor does too).
  void Stop();
  bool Running() const { return conn_ != nullptr; }
  // ":<n>", for DISPLAY.
  const std::string& Name() const { return name_; }
  const std::string& Error() const { return error_; }
  int Width() const { return width_; }
  int Height() const { return height_; }

  // The managed windows from the bottom of the stacking to its top
  // (_NET_CLIENT_LIST_STACKING), each read at once.
  std::vector<TXWindow> Stacking() const;
  // The window focused (_NET_ACTIVE_WINDOW), 0 for none.
  uint32_t ActiveWindow() const;
  // Waits (bounded) until cond holds on the stacking; true when it did.
  bool WaitForWindows(const std::function<bool(const std::vector<TXWindow>&)>& cond,
                      std::chrono::milliseconds cap = std::chrono::seconds(60)) const;

  // A left click at root coordinates, as a user clicks (xdotool).
  bool Click(int x, int y) const;
  // Keys as xdotool names them ("Escape", "Return"), to the focused window.
  bool Key(const std::string& keys) const;
  // The screen as a PNG file (import).
  bool Screenshot(const std::string& path) const;
  // Runs a program of the X tools with DISPLAY set to this display; its exit
  // status, -1 when it could not run or did not end within cap.
  int RunTool(const std::vector<std::string>& argv, std::chrono::milliseconds cap = std::chrono::seconds(20)) const;

 private:
  bool StartServer(int number);
  bool StartWindowManager();
  uint32_t Atom(const char* name) const;

  std::string name_;
  std::string error_;
  std::string home_;  // the window manager's, empty: its system configuration
  int width_ = 0;
  int height_ = 0;
  pid_t server_ = -1;
  pid_t wm_ = -1;
  xcb_connection_t* conn_ = nullptr;
  uint32_t root_ = 0;
};

// The windows of title, in stacking order (bottom first); a title that ends
// in "*" matches every title beginning with the text before it.
std::vector<TXWindow> WindowsTitled(const std::vector<TXWindow>& stacking, const std::string& title);
// The part of window's title bar (the frame's top, titleHeight high) that no
// window above it in stacking covers, 0..1. Windows that are not viewable
// cover nothing.
double TitleInSight(const std::vector<TXWindow>& stacking, uint32_t window, int titleHeight);

}  // namespace qmx::test
