// Internals of the page server, open to its tests and fuzz target. Callers use pairui.h.
#pragma once

#include <string_view>
#include <vector>

#include "launcher/pairui/pairui.h"

namespace pairui {

// What a connection sends back for one request.
struct Answer {
  Response Res;
  bool Head = false;       // headers only
  bool KeepAlive = false;  // the connection carries on afterwards
  unsigned Version = 11;   // HTTP/1.x as 10 or 11
};

// The answers a connection gives when bytes arrive on it and the peer then
// closes: each request parsed and answered exactly as the server does it
// (same limits, same failure answers), in order, without a socket.
std::vector<Answer> serveBytes(const HandlerFunc& handler, std::string_view bytes);

}  // namespace pairui
