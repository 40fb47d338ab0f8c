/*
 * Decides whether the pairing page needs showing and shows it. needed polls /state until any
 * answer or a time limit, verifyServer checks that the port's listeners belong to the service's
 * process, and run then makes a web view or falls back to the browser opener. With a view, a
 * closer thread runs waitPaired on the same clock and has the window's thread call Terminate once
 * paired; run cancels and joins it after Run returns. Every outside effect goes through the
 * platform struct, so tests can swap each one.
 */
#include <chrono>
#include <thread>
#include <utility>

#include "base/http.h"
#include "base/json.h"
#include "launcher/window/internal.h"

namespace window {

using namespace std::chrono_literals;

namespace {

base::http::Request stateRequest(const std::string& address) {
  base::http::Request req;
  req.method = "GET";
  req.url = address + "state";
  return req;
}

}  // namespace

// Returns an empty string for anything but an object with a string status, such as "<html>",
// {"status":1} or ["paired"]; the value is compared case-sensitively by the callers.
std::string statusOf(std::string_view body) {
  base::json::Document doc;
  if (doc.Parse(body)) return "";
  base::json::Node root = doc.root();
  if (root.kind() != base::json::Node::Kind::Object) return "";
  std::optional<base::json::Node> status = root.member("status");
  if (!status || status->kind() != base::json::Node::Kind::String) return "";
  return status->string();
}

// Any HTTP answer ends the polling, whatever its status code, and only a "paired" body means
// nothing is needed. With no answer it retries every 250 ms until a failed try comes after the
// deadline: with 15 s that is 61 pauses, ending at 15.25 s.
bool needed(base::Clock& clock, const std::string& address, base::Duration limit) {
  base::http::Client client({.timeout = 2s});
  const base::SteadyTime deadline = clock.Steady() + limit;
  const base::Context background;
  for (;;) {
    base::Result<base::http::Response> resp = client.Do(background, stateRequest(address));
    if (resp) return statusOf(resp->body) != "paired";
    if (clock.Steady() > deadline) return false;
    clock.Sleep(background, 250ms);
  }
}

void waitPaired(const base::Context& ctx, base::Clock& clock, const std::string& address) {
  base::http::Client client({.timeout = 3s});
  for (;;) {
    // The first request comes only after the first 2 s wait; a false Sleep means ctx was
    // cancelled. Failed requests are simply tried again.
    if (!clock.Sleep(ctx, 2s)) return;
    base::Result<base::http::Response> resp = client.Do(ctx, stateRequest(address));
    if (!resp) continue;
    if (statusOf(resp->body) == "paired") {
      // Leave the page's "paired" message in view for a moment. The pause
      // ends early with ctx: the window is gone then and Run waits for us.
      clock.Sleep(ctx, 3s);
      return;
    }
  }
}

base::Error verifyServer(const platform& pl, int port) {
  base::Result<uint32_t> pid = pl.servicePID();
  if (!pid) return pid.error();
  base::Result<std::vector<listener>> listeners = pl.tcpListeners();
  if (!listeners) return listeners.error();
  // A pid of 0 stands for a stopped service here, so creditHidden is called only for a nonzero pid
  // and only when processUID is provided.
  if (*pid != 0 && pl.processUID) creditHidden(*listeners, *pid, pl.processUID(*pid));
  return verifyOwner(*listeners, port, *pid);
}

platform defaultPlatform() {
  platform pl;
  pl.clock = base::SystemClock();
  pl.servicePID = [] { return servicePID(); };
  pl.tcpListeners = [] { return tcpListeners(); };
  pl.processUID = [](uint32_t pid) { return processUID(pid); };
  pl.warn = [](const std::string& text) { warn(text); };
  pl.openBrowser = [](const std::string& address) { return openBrowser(address); };
  pl.newWebview = [](const WebviewOptions& options) { return NewWebview(options); };
  pl.userDataFolder = [] { return userDataFolder(); };
  return pl;
}

base::Error run(const std::string& address, int port, const platform& pl) {
  // Nothing needed, or no answer within 15 s, both end without an error and without a window.
  if (!needed(*pl.clock, address, 15s)) return {};

  if (base::Error err = verifyServer(pl, port)) {
    pl.warn("This pairing page isn't coming from the Halvora service, so it isn't shown.\n\n" + err.message() +
            "\n\nAsk an administrator to check this PC before pairing it.");
    return err;
  }

  WebviewOptions options;
  options.title = std::string(kTitle);
  options.width = kWidth;
  options.height = kHeight;
  options.devtools = false;
  options.dataDir = pl.userDataFolder();
  options.focusWebView = true;
  options.centred = true;
  std::unique_ptr<Webview> view = pl.newWebview(options);
  if (!view) {
    base::Error err = pl.openBrowser(address);
    // Without a desktop (a console, a remote session) nothing may open at
    // all; the user can still open the page by hand.
    if (err) {
      pl.warn("The pairing page can't be opened in a browser here.\n\n" + err.message() + "\n\nOpen " + address +
              " in a browser on this PC to pair it.");
    }
    return err;
  }

  view->SetSize(kWidth, kHeight, sizeHint::fixed);
  view->Navigate(address);

  // The same context is shared with the closer; cancel wakes it from any Sleep.
  auto [ctx, cancel] = base::WithCancel(base::Context());
  Webview* w = view.get();
  // The closer never touches the window itself: it asks the window's thread.
  std::jthread closer([ctx = ctx, w, &pl, &address] {
    waitPaired(ctx, *pl.clock, address);
    // Done is checked so no Terminate is queued once Run has ended; Terminate itself runs on the
    // window's thread through Dispatch.
    if (!ctx.Done()) w->Dispatch([w] { w->Terminate(); });
  });
  view->Run();
  // Run may have ended because the user closed the window, so the closer must be woken here or
  // join would wait for its polls.
  cancel();
  // A dispatch the closer made meanwhile is dropped with the window.
  closer.join();
  view.reset();
  return {};
}

base::Error Run(const std::string& address) { return run(address, kPagePort, defaultPlatform()); }

base::Error VerifyPageOwner(int port) { return verifyServer(defaultPlatform(), port); }

}  // namespace window
