// The top-level windows of an X display as a user sees them, for tests of
// the pairing window. Xlib's own header stays out of the tests: its macros
// (None, Bool, Status...) clash with ordinary C++ names.
#pragma once

#include <chrono>
#include <optional>
#include <string>

struct _XDisplay;

namespace e2e {

// A top-level window as the X server shows it.
struct Shown {
  unsigned long id = 0;
  std::string title;
  int width = 0, height = 0;
  bool dialog = false;  // a dialog box (a warning), not a main window
};

// Watches the windows that clients map on display, from the events the
// server sends. No window manager runs there, so every client's top-level
// window is a child of the root window.
class Desktop {
 public:
  explicit Desktop(const std::string& display);
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  bool ok() const { return d_ != nullptr; }

  // The next window titled title that is mapped after this object was
  // made; nothing when none is by the end of limit.
  std::optional<Shown> WaitMapped(const std::string& title, std::chrono::seconds limit = std::chrono::seconds(60));
  // Waits until window id is unmapped or destroyed; false at the end of limit.
  bool WaitGone(unsigned long id, std::chrono::seconds limit = std::chrono::seconds(60));
  // What the user's click on the window's close button sends.
  void Close(unsigned long id);

 private:
  _XDisplay* d_;
};

}  // namespace e2e
