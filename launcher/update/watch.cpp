#include "launcher/update/watch.h"

#include "base/log.h"
#include "shared/updatereq/updatereq.h"

namespace update {

void WatchRequests(const base::Context& ctx, const std::string& path, base::Duration period, base::Chan<Request> out,
                   base::Clock& clock) {
  // Whatever is in the file now was asked before this phase began.
  updatereq::Request last = updatereq::Read(path).first;
  while (clock.Sleep(ctx, period)) {
    auto [req, err] = updatereq::Read(path);
    if (err) continue;
    bool later = req.RequestedAt > last.RequestedAt;
    if (!later && req.Channel == last.Channel) continue;
    last.Channel = req.Channel;
    // An earlier time with another channel keeps the later time as the mark.
    if (later) last.RequestedAt = req.RequestedAt;
    base::Logf("update: dashboard asked for an update check (channel {})", req.Channel);
    if (!out.Send(ctx, Request{req.Channel})) return;
  }
}

void WatchRestart(const base::Context& ctx, const std::string& path, base::Duration period,
                  base::Chan<RestartSignal> out, base::Clock& clock) {
  base::Time last = updatereq::ReadRestart(path).value_or(base::Time{});
  while (clock.Sleep(ctx, period)) {
    auto at = updatereq::ReadRestart(path);
    if (!at || *at <= last) continue;
    base::Log("update: agent restart requested");
    if (!out.Send(ctx, RestartSignal{})) return;
    last = *at;
  }
}

}  // namespace update
