// The pieces of the pairing window, in the order Run uses them. Callers
// outside this package include window.h; the tests reach these directly.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/strings.h"
#include "launcher/window/window.h"

namespace window {

// The service's name in messages, and (lower case) its systemd unit.
inline constexpr std::string_view kServiceName = "Halvora";
// Title of the window and of the warning box.
inline constexpr std::string_view kTitle = "Halvora Edge";
inline constexpr int kWidth = 560;
inline constexpr int kHeight = 420;

// ---- the page -------------------------------------------------------------------

// Whether the page at address still wants pairing: asks address + "state"
// (2 s per request) until it answers or limit has passed on clock. No answer
// within limit: false. An answer: true unless its status is exactly "paired".
bool needed(base::Clock& clock, const std::string& address, base::Duration limit);

// Polls address + "state" every 2 s (3 s per request) until the status is
// "paired", then pauses 3 s. Returns at once when ctx ends, pause included.
void waitPaired(const base::Context& ctx, base::Clock& clock, const std::string& address);

// The "status" text of a state answer's body; "" when it can't be read.
std::string statusOf(std::string_view body);

// ---- the owner of the page's port -----------------------------------------------

inline constexpr uint32_t kNoUID = UINT32_MAX;

// One IPv4 TCP listening socket.
struct listener {
  int Port = 0;       // host byte order
  uint32_t PID = 0;   // the owning process; 0 when the system doesn't tell this user
  uint32_t UID = kNoUID;  // the account owning the socket, where the system reports it
};

// Listeners from a TCP_TABLE_OWNER_PID_LISTENER buffer: a little-endian row
// count, then 24-byte rows with the port big-endian at offset 8 and the
// process id little-endian at offset 20. Rows beyond the buffer are ignored.
std::vector<listener> parseTCPTableOwnerPID(std::string_view b);

// Succeeds when every listener on port belongs to the service process
// servicePID and there is at least one. Errors: "the Halvora service isn't
// running" (servicePID 0), "port %d is held by process %d, not the Halvora
// service (%d)", "nothing is serving the pairing page on port %d".
base::Error verifyOwner(const std::vector<listener>& listeners, int port, uint32_t servicePID);

// Listeners whose process this user may not see (PID 0) but whose socket
// belongs to the account the service runs under (serviceUID) are the
// service's: only that account (or root) can hold such a socket.
void creditHidden(std::vector<listener>& listeners, uint32_t servicePID, std::optional<uint32_t> serviceUID);

// The platform's answers (owner_linux.cpp).

// The running service's process id; 0 when it is installed but not running.
// Errors: "the Halvora service isn't installed: …", "service manager: …".
base::Result<uint32_t> servicePID();
// The IPv4 listening sockets with their owning processes.
base::Result<std::vector<listener>> tcpListeners();
// The account a process runs under (its file-system user id), if it can be read.
std::optional<uint32_t> processUID(uint32_t pid);

// ---- the window -----------------------------------------------------------------

enum class sizeHint { none, fixed };

struct WebviewOptions {
  std::string title;
  int width = 0;
  int height = 0;
  bool devtools = false;
  std::string dataDir;        // the web view's own storage
  bool focusWebView = true;   // keyboard focus in the page, not the frame
  bool centred = true;
};

// A native window with a web view. All calls but Dispatch come from the
// thread that created it; destroying it releases the window.
class Webview {
 public:
  virtual ~Webview() = default;
  virtual void SetSize(int width, int height, sizeHint hint) = 0;
  virtual void Navigate(const std::string& address) = 0;
  // Shows the window until it is closed or Terminate is called.
  virtual void Run() = 0;
  // Runs f on the window's thread. Safe from any thread while the window exists.
  virtual void Dispatch(std::function<void()> f) = 0;
  // Ends Run.
  virtual void Terminate() = 0;
};

// The platform's window (webview_linux.cpp), or nullptr when none can be
// shown here (no display, or no WebKitGTK in this build).
std::unique_ptr<Webview> NewWebview(const WebviewOptions& options);

// Where the web view keeps its data: $XDG_DATA_HOME/halvora/webview, or
// ~/.local/share/halvora/webview when XDG_DATA_HOME is unset, empty or relative.
std::string userDataFolder(const char* xdgDataHome, const char* home);
std::string userDataFolder();

// Shows text in a warning box titled "Halvora Edge" and returns when the user
// dismisses it; without a display, writes it to standard error.
void warn(const std::string& text);
// The same text on standard error, for when there is no display.
void warnOnStderr(const std::string& text);

// Asks the desktop to open address in the default browser.
base::Error openBrowser(const std::string& address);

// ---- putting it together ---------------------------------------------------------

// What Run uses from the system; the tests replace parts of it.
struct platform {
  std::shared_ptr<base::Clock> clock;
  std::function<base::Result<uint32_t>()> servicePID;
  std::function<base::Result<std::vector<listener>>()> tcpListeners;
  std::function<std::optional<uint32_t>(uint32_t)> processUID;
  std::function<void(const std::string&)> warn;
  std::function<base::Error(const std::string&)> openBrowser;
  std::function<std::unique_ptr<Webview>(const WebviewOptions&)> newWebview;
  std::function<std::string()> userDataFolder;
};

platform defaultPlatform();

// servicePID, tcpListeners, then verifyOwner.
base::Error verifyServer(const platform& pl, int port);

// Run with the page's port and the platform given.
base::Error run(const std::string& address, int port, const platform& pl);

}  // namespace window
