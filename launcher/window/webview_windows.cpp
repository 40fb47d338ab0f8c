// The window on Windows. The WebView2 SDK is not part of this build yet, so
// there is no web view: Run takes the fallback and opens the page in the
// default browser. A WebView2 view plugs in here, behind the same Webview
// interface, when the SDK is added.
#include "launcher/window/internal.h"

namespace window {

std::unique_ptr<Webview> NewWebview(const WebviewOptions&) { return nullptr; }

}  // namespace window
