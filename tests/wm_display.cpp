/*
 * Runs an X server and a window manager of its own for tests, drives them with command line tools
 * and reads the state of the windows over one xcb connection. Start looks for an unused display
 * number, brings up Xvfb, connects to it and then starts openbox; Stop takes all of this down
 * again. The connection and root window come from StartServer, and the later property requests
 * depend on them. Stacking turns the server's answers into a plain list, which WindowsTitled and
 * TitleInSight search without asking the server again.
 */
#include "wm_display.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

namespace qmx::test {

namespace {

using Clock = std::chrono::steady_clock;

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Starts argv with extra environment, its output thrown away; it dies with
// the test process. -1 when it could not be started.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env) {
  // The pointers refer to the strings in argv, which outlive the call; execvp needs the null at
  // the end.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  // The parent leaves here with the child's pid, or -1 when fork failed; the rest runs in the
  // child. A program that cannot be executed still yields a pid, and its child ends with 127.
  if (pid != 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The death signal covers only a parent that ends after prctl. If it ended before, the child
  // already has another parent and quits by itself.
  if (::getppid() != parent) ::_exit(127);
  const int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
  }
  // Set in the child only, so the environment of the test process stays as it is.
  for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
  ::execvp(args[0], args.data());
  ::_exit(127);
}

// The process named by the lock file of display number, 0 when none.
pid_t LockPid(int number) {
  // The file holds the pid as decimal text, and >> skips the padding before it. A missing or empty
  // file gives 0.
  std::ifstream in("/tmp/.X" + std::to_string(number) + "-lock");
  long pid = 0;
  if (!(in >> pid)) return 0;
  return static_cast<pid_t>(pid);
}

// True when pid has ended (it is reaped then).
bool Ended(pid_t pid) {
  int status = 0;
  // waitpid gives 0 while the child runs and -1 when pid is no child to wait for; both count as
  // not ended. After true the pid is used up, so callers forget it.
  return ::waitpid(pid, &status, WNOHANG) == pid;
}

// Ends pid: SIGTERM, then SIGKILL when it is still there after cap.
void EndProcess(pid_t pid, std::chrono::milliseconds cap = std::chrono::seconds(5)) {
  // kill would take 0 for the whole process group and -1 for every process it may signal.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  const auto end = Clock::now() + cap;
  while (Clock::now() < end) {
    if (Ended(pid)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// xcb hands out replies allocated with malloc, which the caller has to free.
template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

// Deduces the reply type, which the alias alone cannot do. A null reply gives an empty pointer,
// which callers test.
template <typename T>
Reply<T> Take(T* reply) {
  return Reply<T>(reply, &std::free);
}

// The displays to try: QMX_TEST_DISPLAYS "first-last", default 90-189.
std::pair<int, int> DisplayRange() {
  int first = 90, last = 189;
  // "95-99" gives 95 to 99 and "120" just 120. "99-95" fails the first test and is then read as
  // the single number 99; text without a number keeps the default.
  if (const char* v = std::getenv("QMX_TEST_DISPLAYS"); v != nullptr && *v != '\0') {
    int a = 0, b = 0;
    if (std::sscanf(v, "%d-%d", &a, &b) == 2 && a >= 0 && b >= a) {
      first = a;
      last = b;
    } else if (std::sscanf(v, "%d", &a) == 1 && a >= 0) {
      first = last = a;
    }
  }
  return {first, last};
}

}  // namespace

TWmDisplay::~TWmDisplay() { Stop(); }

bool TWmDisplay::Start(int width, int height) {
  // Lets Start be called again: the earlier server and window manager end first.
  Stop();
  width_ = width;
  height_ = height;
  error_.clear();
  const auto [first, last] = DisplayRange();
  for (int n = first; n <= last; ++n) {
    // Either file marks the number as taken, even when it was left behind by a server that is
    // gone.
    if (Exists("/tmp/.X" + std::to_string(n) + "-lock") || Exists("/tmp/.X11-unix/X" + std::to_string(n))) continue;
    if (!StartServer(n)) {
      // StartServer sets server_ to -1 when the server ended by itself, so only one that may still
      // run is ended here.
      if (server_ > 0) EndProcess(server_);
      server_ = -1;
      continue;  // taken meanwhile, or the server did not come up: the next one
    }
    // Without a window manager the search ends; another display number is not tried.
    if (!StartWindowManager()) {
      const std::string why = error_;
      Stop();
      error_ = why;
      return false;
    }
    return true;
  }
  // Still empty only when every number was skipped as taken; otherwise the last server's failure
  // is reported.
  if (error_.empty()) error_ = "no free X display in " + std::to_string(first) + "-" + std::to_string(last);
  return false;
}

bool TWmDisplay::StartServer(int number) {
  name_ = ":" + std::to_string(number);
  // The screen is given as width, height and depth, such as 1024x768x24. With -noreset the server
  // keeps its state when the last client leaves.
  server_ = Spawn({"Xvfb", name_, "-screen", "0", std::to_string(width_) + "x" + std::to_string(height_) + "x24",
                   "-nolisten", "tcp", "-noreset"},
                  {});
  if (server_ < 0) {
    error_ = "Xvfb could not be started";
    return false;
  }
  const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
  const auto end = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < end) {
    if (Ended(server_)) {
      server_ = -1;
      error_ = "Xvfb " + name_ + " ended at its start";
      return false;
    }
    // The display is ours once the lock file names our server; a server
    // that another test started there first leaves ours to end.
    if (LockPid(number) > 0 && LockPid(number) != server_) {
      error_ = "display " + name_ + " taken by another server";
      return false;
    }
    if (Exists(socket) && LockPid(number) == server_) {
      int screen = 0;
      xcb_connection_t* c = xcb_connect(name_.c_str(), &screen);
      // xcb_connect returns an object even when it fails, so the error has to be asked for, and a
      // failed connection still has to be released.
      if (c != nullptr && xcb_connection_has_error(c) == 0) {
        conn_ = c;
        xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
        // Steps to the screen that xcb_connect named as the default; its root window is used from
        // here on.
        for (int i = 0; i < screen && it.rem > 0; ++i) xcb_screen_next(&it);
        root_ = it.data->root;
        return true;
      }
      if (c != nullptr) xcb_disconnect(c);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  error_ = "Xvfb " + name_ + " did not accept connections within 20 s";
  return false;
}

bool TWmDisplay::StartWindowManager() {
  // The system's configuration, whatever the user running the test keeps.
  home_ = "/tmp/qmx-wm-home-" + std::to_string(::getpid()) + "-" + name_.substr(1);
  // The process id and display number in the name, such as 90 from ":90", keep tests that run side
  // by side apart.
  std::filesystem::create_directories(home_);
  wm_ = Spawn({"openbox", "--sm-disable"}, {{"DISPLAY", name_}, {"HOME", home_}, {"XDG_CONFIG_HOME", home_}});
  if (wm_ < 0) {
    error_ = "openbox could not be started";
    return false;
  }
  // The window manager is up once it names its check window on the root.
  const uint32_t check = Atom("_NET_SUPPORTING_WM_CHECK");
  const uint32_t stacking = Atom("_NET_CLIENT_LIST_STACKING");
  const auto end = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < end) {
    if (Ended(wm_)) {
      wm_ = -1;
      error_ = "openbox ended at its start on " + name_;
      return false;
    }
    auto r = Take(xcb_get_property_reply(conn_, xcb_get_property(conn_, 0, root_, check, XCB_ATOM_WINDOW, 0, 1), nullptr));
    auto s = Take(xcb_get_property_reply(conn_, xcb_get_property(conn_, 0, root_, stacking, XCB_ATOM_WINDOW, 0, 0), nullptr));
    // The check property must hold one window id of 4 bytes. Of the stacking list no data is
    // requested, only its type: an empty list counts as present, while a property not yet set has
    // no type.
    if (r && xcb_get_property_value_length(r.get()) == 4 && s && s->type == XCB_ATOM_WINDOW) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  error_ = "openbox did not manage " + name_ + " within 20 s";
  return false;
}

// Goes backwards through the start: the connection closes while the server still runs, the window
// manager ends before its server, and its home directory goes once it no longer uses it. Each
// member is reset, so a second call does nothing.
void TWmDisplay::Stop() {
  if (conn_ != nullptr) {
    xcb_disconnect(conn_);
    conn_ = nullptr;
  }
  if (wm_ > 0) EndProcess(wm_);
  wm_ = -1;
  if (server_ > 0) EndProcess(server_);
  server_ = -1;
  if (!home_.empty()) {
    // With an error code remove_all reports a failure there instead of throwing, which matters as
    // the destructor comes through here.
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
    home_.clear();
  }
}

// Needs an open connection. The 0 passed for only_if_exists creates a missing atom, so a result of
// 0 means that the request failed.
uint32_t TWmDisplay::Atom(const char* name) const {
  auto r = Take(xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 0, static_cast<uint16_t>(std::strlen(name)), name),
                                      nullptr));
  return r ? r->atom : 0;
}

// Lists the managed windows from bottom to top. Every property is a request of its own, so a
// window may close in between; its replies are then null and the fields keep their defaults.
std::vector<TXWindow> TWmDisplay::Stacking() const {
  std::vector<TXWindow> out;
  if (conn_ == nullptr) return out;
  const uint32_t list = Atom("_NET_CLIENT_LIST_STACKING");
  const uint32_t netName = Atom("_NET_WM_NAME");
  const uint32_t utf8 = Atom("UTF8_STRING");
  const uint32_t netState = Atom("_NET_WM_STATE");
  const uint32_t above = Atom("_NET_WM_STATE_ABOVE");
  const uint32_t hidden = Atom("_NET_WM_STATE_HIDDEN");
  const uint32_t extents = Atom("_NET_FRAME_EXTENTS");
  const uint32_t pidAtom = Atom("_NET_WM_PID");
  auto l = Take(xcb_get_property_reply(conn_, xcb_get_property(conn_, 0, root_, list, XCB_ATOM_WINDOW, 0, 4096), nullptr));
  if (!l) return out;
  const auto* ids = static_cast<const uint32_t*>(xcb_get_property_value(l.get()));
  // The length is in bytes and an id takes 4 of them; the limit of 4096 in the request counts ids.
  const int count = xcb_get_property_value_length(l.get()) / 4;
  for (int i = 0; i < count; ++i) {
    TXWindow w;
    w.Id = ids[i];
    // The length counts units of 4 bytes, so 1024 allows titles of up to 4096 bytes.
    auto property = [&](uint32_t atom, uint32_t type, uint32_t length) {
      return Take(xcb_get_property_reply(conn_, xcb_get_property(conn_, 0, w.Id, atom, type, 0, length), nullptr));
    };
    // The UTF-8 title comes first; the older WM_NAME is asked for only when that one is missing or
    // empty.
    if (auto n = property(netName, utf8, 1024); n && xcb_get_property_value_length(n.get()) > 0)
      w.Title.assign(static_cast<const char*>(xcb_get_property_value(n.get())), xcb_get_property_value_length(n.get()));
    else if (auto o = property(XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 1024); o)
      w.Title.assign(static_cast<const char*>(xcb_get_property_value(o.get())), xcb_get_property_value_length(o.get()));
    // A missing property still gives a reply, with length 0, so the length is checked before the
    // value is read.
    if (auto p = property(pidAtom, XCB_ATOM_CARDINAL, 1); p && xcb_get_property_value_length(p.get()) == 4)
      w.Pid = *static_cast<const int32_t*>(xcb_get_property_value(p.get()));
    if (auto s = property(netState, XCB_ATOM_ATOM, 64); s) {
      const auto* atoms = static_cast<const uint32_t*>(xcb_get_property_value(s.get()));
      for (int k = 0; k < xcb_get_property_value_length(s.get()) / 4; ++k) {
        w.Above = w.Above || atoms[k] == above;
        w.Hidden = w.Hidden || atoms[k] == hidden;
      }
    }
    if (auto t = property(XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 1); t && xcb_get_property_value_length(t.get()) == 4)
      w.TransientFor = *static_cast<const uint32_t*>(xcb_get_property_value(t.get()));
    auto g = Take(xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, w.Id), nullptr));
    // The geometry's own position is relative to the parent, which is the frame once the window
    // manager has put the window into one. Root coordinates therefore come from this translation,
    // and only the size from the geometry.
    auto at = Take(xcb_translate_coordinates_reply(conn_, xcb_translate_coordinates(conn_, w.Id, root_, 0, 0), nullptr));
    if (g && at) w.Client = TXRect{at->dst_x, at->dst_y, g->width, g->height};
    w.Frame = w.Client;
    // The extents come as left, right, top, bottom. A client at 100,100 of 400x300 with extents 1,
    // 1, 24, 1 has its frame at 99,76 of 402x325. Without them the frame equals the client.
    if (auto e = property(extents, XCB_ATOM_CARDINAL, 4); e && xcb_get_property_value_length(e.get()) == 16) {
      const auto* v = static_cast<const uint32_t*>(xcb_get_property_value(e.get()));
      w.Frame = TXRect{w.Client.X - int(v[0]), w.Client.Y - int(v[2]), w.Client.W + int(v[0] + v[1]),
                       w.Client.H + int(v[2] + v[3])};
    }
    if (auto a = Take(xcb_get_window_attributes_reply(conn_, xcb_get_window_attributes(conn_, w.Id), nullptr)); a)
      w.Viewable = a->map_state == XCB_MAP_STATE_VIEWABLE;
    out.push_back(std::move(w));
  }
  return out;
}

uint32_t TWmDisplay::ActiveWindow() const {
  if (conn_ == nullptr) return 0;
  auto r = Take(xcb_get_property_reply(
      conn_, xcb_get_property(conn_, 0, root_, Atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 0, 1), nullptr));
  // Also 0 when the property is not set, as its length is then 0.
  if (!r || xcb_get_property_value_length(r.get()) != 4) return 0;
  return *static_cast<const uint32_t*>(xcb_get_property_value(r.get()));
}

bool TWmDisplay::WaitForWindows(const std::function<bool(const std::vector<TXWindow>&)>& cond,
                                std::chrono::milliseconds cap) const {
  const auto end = Clock::now() + cap;
  while (Clock::now() < end) {
    if (cond(Stacking())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look after the time is up catches a change during the final sleep and makes a cap of
  // zero check once.
  return cond(Stacking());
}

int TWmDisplay::RunTool(const std::vector<std::string>& argv, std::chrono::milliseconds cap) const {
  const pid_t pid = Spawn(argv, {{"DISPLAY", name_}});
  if (pid < 0) return -1;
  const auto end = Clock::now() + cap;
  while (Clock::now() < end) {
    int status = 0;
    // Gives the tool's exit code; a tool ended by a signal gives -1, as does one that is killed
    // below for running past cap.
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

bool TWmDisplay::Click(int x, int y) const {
  // --sync makes xdotool wait until the pointer has moved, so the click lands at the new place.
  return RunTool({"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1"}) == 0;
}

bool TWmDisplay::Key(const std::string& keys) const { return RunTool({"xdotool", "key", keys}) == 0; }

bool TWmDisplay::Screenshot(const std::string& path) const {
  return RunTool({"import", "-window", "root", path}, std::chrono::seconds(60)) == 0;
}

std::vector<TXWindow> WindowsTitled(const std::vector<TXWindow>& stacking, const std::string& title) {
  std::vector<TXWindow> out;
  // A star at the end asks for a prefix: "Text*" finds "Text 1", and "*" alone finds every window.
  // The result keeps the stacking order.
  const bool prefix = !title.empty() && title.back() == '*';
  const std::string text = prefix ? title.substr(0, title.size() - 1) : title;
  for (const TXWindow& w : stacking)
    if (prefix ? w.Title.rfind(text, 0) == 0 : w.Title == text) out.push_back(w);
  return out;
}

double TitleInSight(const std::vector<TXWindow>& stacking, uint32_t window, int titleHeight) {
  auto it = std::find_if(stacking.begin(), stacking.end(), [&](const TXWindow& w) { return w.Id == window; });
  // An unknown window counts as out of sight, and an empty frame would make the divisor 0;
  // titleHeight has to be above 0 for the same reason.
  if (it == stacking.end() || it->Frame.W <= 0) return 0;
  const TXRect title{it->Frame.X, it->Frame.Y, it->Frame.W, titleHeight};
  // Pixel columns and rows of the title left uncovered, counted on a grid.
  int64_t seen = 0;
  // For a title of 200x24, or 4800 pixels, with its right 50 columns covered, 3600 are seen and
  // the result is 0.75.
  for (int y = title.Y; y < title.Y + title.H; ++y)
    for (int x = title.X; x < title.X + title.W; ++x) {
      // Only windows after this one in the list lie above it; those not shown cover nothing. The
      // loop stops at the first that covers the pixel, so overlapping windows count once.
      bool covered = false;
      for (auto o = it + 1; o != stacking.end() && !covered; ++o)
        covered = o->Viewable && !o->Hidden && o->Frame.Contains(x, y);
      if (!covered) ++seen;
    }
  return static_cast<double>(seen) / (static_cast<double>(title.W) * title.H);
}

}  // namespace qmx::test
