// The pairing window: `halvora-launcher window`, started by a user on the
// PC's desktop.
//
// It asks the local pairing page whether the PC still needs pairing, checks
// that the process serving the page's port is the Halvora service itself, and
// then shows the page in a small window that closes by itself shortly after
// the PC is paired. Without a window (no display, or a build without
// WebKitGTK) it opens the page in the default browser instead. When the owner
// check fails it warns the user and shows nothing.
#pragma once

#include <string>

#include "base/error.h"

namespace window {

// The port of the local pairing page.
inline constexpr int kPagePort = 47821;

// Runs the pairing window for the page at address (the plain-HTTP address of
// 127.0.0.1, ending in "/"). No error when nothing needed showing, when the
// window was shown and has closed, or when the browser was asked to open the
// page; otherwise the owner check's error (after the warning was dismissed)
// or the browser opener's error (after a warning that gives the address to
// open by hand).
base::Error Run(const std::string& address);

// The window's owner check on its own: no error when every listener on port
// belongs to the running Halvora service; otherwise the check's error.
base::Error VerifyPageOwner(int port);

}  // namespace window
