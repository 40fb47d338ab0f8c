/*
 * Watches the X server's root window for top-level windows being mapped, unmapped or destroyed,
 * and can ask a window to close as a window manager would. The constructor opens the display,
 * installs an error handler that ignores every error, and selects SubstructureNotify on the root
 * so that events for its children arrive. Both waits go through waitFor, which feeds each queued
 * event to a predicate and then sleeps on the connection's descriptor until the deadline. describe
 * reads a mapped window's title, dialog type and size. An event that a wait reads but does not
 * match is dropped, so a later wait never sees it.
 */
#include "tests/e2e/desktop.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <functional>

namespace e2e {

namespace {

using namespace std::chrono_literals;

// Calls match with every event until it gives a window or limit has passed.
std::optional<Shown> waitFor(Display* d, std::chrono::seconds limit,
                             const std::function<std::optional<Shown>(const XEvent&)>& match) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // XPending comes first because Xlib may already hold read events in its own buffer, and poll
    // on the socket would not wake for those.
    while (XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      if (auto s = match(e)) return s;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The check comes after draining, so a limit of zero still looks at every pending event once.
    if (left <= 0ms) return std::nullopt;
    pollfd p = {XConnectionNumber(d), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left.count()));
  }
}

Shown describe(Display* d, Window w) {
  Shown s;
  s.id = w;
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  // Reads up to 1024 32-bit units of _NET_WM_NAME as UTF8_STRING; a window that sets only WM_NAME
  // gets an empty title.
  if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), 0, 1024, False,
                         XInternAtom(d, "UTF8_STRING", False), &type, &format, &n, &after, &data) == Success &&
      data) {
    s.title.assign(reinterpret_cast<char*>(data), n);
    XFree(data);
    data = nullptr;
  }
  if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_WINDOW_TYPE", False), 0, 16, False, XA_ATOM, &type, &format,
                         &n, &after, &data) == Success &&
      data) {
    const Atom dialog = XInternAtom(d, "_NET_WM_WINDOW_TYPE_DIALOG", False);
    // Any one of up to 16 type atoms equal to the dialog atom marks the window as a dialog.
    for (unsigned long i = 0; i < n; ++i) s.dialog |= reinterpret_cast<Atom*>(data)[i] == dialog;
    XFree(data);
  }
  XWindowAttributes a;
  // If the window is already gone this call fails quietly, and width and height stay 0.
  if (XGetWindowAttributes(d, w, &a)) {
    s.width = a.width;
    s.height = a.height;
  }
  return s;
}

}  // namespace

Desktop::Desktop(const std::string& display) : d_(XOpenDisplay(display.c_str())) {
  if (!d_) return;
  // A window may be gone before it is looked at: no reason to end the test.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  XSelectInput(d_, DefaultRootWindow(d_), SubstructureNotifyMask);
  // The round trip puts the event selection into effect before the constructor returns, so windows
  // mapped after that are reported.
  XSync(d_, False);
}

Desktop::~Desktop() {
  if (d_) XCloseDisplay(d_);
}

std::optional<Shown> Desktop::WaitMapped(const std::string& title, std::chrono::seconds limit) {
  return waitFor(d_, limit, [&](const XEvent& e) -> std::optional<Shown> {
    if (e.type != MapNotify) return std::nullopt;
    Shown s = describe(d_, e.xmap.window);
    // Only an exact title match counts; the map events of other windows are consumed and lost.
    if (s.title != title) return std::nullopt;
    return s;
  });
}

bool Desktop::WaitGone(unsigned long id, std::chrono::seconds limit) {
  return waitFor(d_, limit, [&](const XEvent& e) -> std::optional<Shown> {
           // Either event counts as gone; the empty Shown only signals that a match was found.
           if ((e.type == UnmapNotify && e.xunmap.window == id) ||
               (e.type == DestroyNotify && e.xdestroywindow.window == id))
             return Shown{};
           return std::nullopt;
         })
      .has_value();
}

void Desktop::Close(unsigned long id) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = id;
  e.xclient.message_type = XInternAtom(d_, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d_, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  // The event goes to the window's own client with no event mask, and the flush sends it right
  // away because no reply is awaited.
  XSendEvent(d_, id, False, NoEventMask, &e);
  XFlush(d_);
}

}  // namespace e2e
