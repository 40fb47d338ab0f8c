// A build without WebKitGTK has no window: Run opens the browser instead, and
// warnings go to standard error.
#include "launcher/window/internal.h"

namespace window {

std::unique_ptr<Webview> NewWebview(const WebviewOptions&) { return nullptr; }

void warn(const std::string& text) { warnOnStderr(text); }

}  // namespace window
