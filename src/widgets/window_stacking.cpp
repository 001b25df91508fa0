/*
 * Puts windows in back-to-front order from two sources: a count that an application-wide event
 * filter stores on a window at each show or z-order change, and the stacking order asked of the X
 * server through xcb. BackToFront sorts by the count first and then stably by server position, so
 * the count decides wherever the server gives no answer. Only events after TrackWindowFronts are
 * counted, so it has to run before the windows are shown. KeepOnTop shares the connection but only
 * sends a request to the window manager.
 */
#include "widgets/window_stacking.h"

#include <xcb/xcb.h>

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QVariant>
#include <QWidget>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

namespace qmx {

namespace {

constexpr const char* kFrontProperty = "qmxFrontCount";

class TFrontTracker : public QObject {
 public:
  using QObject::QObject;

 protected:
  // Installed on the application, the filter sees the events of other objects too; returning false
  // lets each go on to its receiver. Storing the count raises a property-change event that passes
  // through here again and fails the type test, so it does not recurse.
  bool eventFilter(QObject* watched, QEvent* event) override {
    const QEvent::Type t = event->type();
    // Activation alone restacks nothing (an X11 window manager's raise on a
    // click is read from the server).
    if (t == QEvent::Show || t == QEvent::ZOrderChange) {
      // The increment comes before the store, so the first window gets 1 and 0 stays free for
      // windows never seen in front.
      if (watched->isWidgetType() && static_cast<QWidget*>(watched)->isWindow())
        watched->setProperty(kFrontProperty, QVariant::fromValue<qulonglong>(++fronts_));
    }
    return false;
  }

 private:
  qulonglong fronts_ = 0;
};

uint64_t FrontCount(const QWidget& w) { return w.property(kFrontProperty).toULongLong(); }

// xcb hands out replies from malloc that the caller must free; a null reply is held without
// calling free.
template <typename T>
std::unique_ptr<T, decltype(&std::free)> Take(T* reply) {
  return std::unique_ptr<T, decltype(&std::free)>(reply, &std::free);
}

// The X server's windows from the bottom to the top: the window manager's
// stacking list of its clients, else the root window's children; empty
// when this is no X11 session.
xcb_connection_t* XConnection();

std::vector<uint32_t> XStacking(uint32_t anyWindow) {
  xcb_connection_t* c = XConnection();
  if (c == nullptr || anyWindow == 0) return {};
  // A tree query on any window also names its root, so no screen number is needed.
  auto tree = Take(xcb_query_tree_reply(c, xcb_query_tree(c, anyWindow), nullptr));
  if (!tree) return {};
  const xcb_window_t root = tree->root;
  static const char kList[] = "_NET_CLIENT_LIST_STACKING";
  // The 1 asks only for an existing atom: if no client has made it, the result is none and the
  // root's children are used.
  auto atom = Take(xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, sizeof(kList) - 1, kList), nullptr));
  if (atom && atom->atom != XCB_ATOM_NONE) {
    auto list = Take(xcb_get_property_reply(c, xcb_get_property(c, 0, root, atom->atom, XCB_ATOM_WINDOW, 0, 8192), nullptr));
    if (list && list->type == XCB_ATOM_WINDOW && list->format == 32) {
      const auto* ids = static_cast<const uint32_t*>(xcb_get_property_value(list.get()));
      // The length is in bytes: 12 bytes give 3 ids. They are copied out before the reply is
      // freed.
      return std::vector<uint32_t>(ids, ids + xcb_get_property_value_length(list.get()) / 4);
    }
  }
  auto rootTree = Take(xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr));
  if (!rootTree) return {};
  const xcb_window_t* children = xcb_query_tree_children(rootTree.get());
  return std::vector<uint32_t>(children, children + xcb_query_tree_children_length(rootTree.get()));
}

xcb_connection_t* XConnection() {
  auto* x11 = qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  return x11 != nullptr ? x11->connection() : nullptr;
}

xcb_atom_t XAtom(xcb_connection_t* c, const char* name) {
  auto atom = Take(xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr));
  return atom ? atom->atom : xcb_atom_t{XCB_ATOM_NONE};
}

}  // namespace

void KeepOnTop(QWidget& window) {
  xcb_connection_t* c = XConnection();
  // internalWinId reads the id without creating a native window, which winId would do.
  const auto id = static_cast<xcb_window_t>(window.internalWinId());
  if (c == nullptr || id == 0 || !window.isVisible()) return;
  auto tree = Take(xcb_query_tree_reply(c, xcb_query_tree(c, id), nullptr));
  if (!tree) return;
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = id;
  event.type = XAtom(c, "_NET_WM_STATE");
  event.data.data32[0] = 1;  // add
  event.data.data32[1] = XAtom(c, "_NET_WM_STATE_ABOVE");
  event.data.data32[2] = 0;
  event.data.data32[3] = 1;  // from an application
  // The message goes to the root, where the window manager listens with these masks; event.window
  // names the window meant.
  xcb_send_event(c, 0, tree->root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&event));
  xcb_flush(c);
}

void TrackWindowFronts() {
  static QPointer<QObject> tracker;
  QCoreApplication* app = QCoreApplication::instance();
  // The tracker is the application's child and dies with it, which clears the QPointer, so a later
  // application object gets a new one.
  if (app == nullptr || (tracker && tracker->parent() == app)) return;
  tracker = new TFrontTracker(app);
  app->installEventFilter(tracker);
}

std::vector<QWidget*> BackToFront(const std::vector<QWidget*>& windows) {
  std::vector<QWidget*> out = windows;
  std::stable_sort(out.begin(), out.end(), [](QWidget* a, QWidget* b) { return FrontCount(*a) < FrontCount(*b); });
  uint32_t any = 0;
  for (QWidget* w : out)
    if (w->internalWinId() != 0) any = static_cast<uint32_t>(w->internalWinId());
  const std::vector<uint32_t> stacking = XStacking(any);
  if (stacking.empty()) return out;
  std::map<uint32_t, size_t> place;
  // Places start at 1, leaving 0 for windows that are hidden or not in the list.
  for (size_t i = 0; i < stacking.size(); ++i) place[stacking[i]] = i + 1;
  auto placeOf = [&place](QWidget* w) -> size_t {
    const auto it = w->isVisible() ? place.find(static_cast<uint32_t>(w->internalWinId())) : place.end();
    return it == place.end() ? 0 : it->second;
  };
  // Stability keeps the count order among equal places: A, B, C, D at 3, 0, 5, 0 become B, D, A,
  // C.
  std::stable_sort(out.begin(), out.end(), [&](QWidget* a, QWidget* b) { return placeOf(a) < placeOf(b); });
  return out;
}

}  // namespace qmx
