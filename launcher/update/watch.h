// The watchers of the dashboard's request files: they poll "update-request.json"
// and "restart-request.json" and hand each new request to the agent
// supervisor over an unbuffered channel, so at most one request of each kind
// is in flight and a watcher waits while the supervisor is busy.
#pragma once

#include <string>
#include <variant>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/strings.h"

namespace update {

// What the update watcher sends: check for an update on Channel.
struct Request {
  std::string Channel;
};

// The restart watcher's message carries nothing.
using RestartSignal = std::monostate;

// Polls the update request file at path every period (timed on clock, from
// the end of the previous check) until ctx ends. A request already in the
// file at the start counts as seen. A later time or another channel makes a
// request new: it is logged and sent on out, waiting until the receiver takes
// it or ctx ends. Missing, torn or invalid files are skipped silently.
void WatchRequests(const base::Context& ctx, const std::string& path, base::Duration period, base::Chan<Request> out,
                   base::Clock& clock = *base::SystemClock());

// Polls the restart request file at path every period until ctx ends, and
// sends one signal on out for each later time it finds.
void WatchRestart(const base::Context& ctx, const std::string& path, base::Duration period,
                  base::Chan<RestartSignal> out, base::Clock& clock = *base::SystemClock());

}  // namespace update
