// Readiness and stop notices to systemd (a unit of Type=notify): one datagram
// of "KEY=value" lines to the socket named in $NOTIFY_SOCKET. The protocol is
// small and stable, so the service speaks it itself rather than loading
// libsystemd (and its compression and crypto libraries) for two messages.
#pragma once

#include <string_view>

#include "base/error.h"

namespace launcher {

// Whether systemd asked for notices ($NOTIFY_SOCKET set).
bool UnderSystemd();

// Sends state (e.g. "READY=1") to $NOTIFY_SOCKET: a socket path, or an
// abstract socket when it starts with '@'. Nothing to do when it is unset.
base::Error NotifySystemd(std::string_view state);

}  // namespace launcher
