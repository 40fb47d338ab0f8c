#include "launcher/update/supervisor.h"

#include <optional>
#include <vector>

#include "base/log.h"
#include "base/strings.h"

namespace update {

// State of one Run, held by its task alone.
struct Supervisor::loop {
  const base::Context& ctx;
  std::unique_ptr<Process> agent;
  base::Time startedAt;
  bool freshInstall = false;
  int crashes = 0;
  std::optional<base::Chan<base::Time>> restartTimer;
  base::Chan<base::Time> checkTimer;
};

base::Duration Supervisor::restartDelay(int crashes) {
  base::Duration d = kFirstRestartDelay;
  for (int i = 0; i < crashes && d < kMaxRestartDelay; ++i) d *= 2;
  return std::min(d, kMaxRestartDelay);
}

base::Clock& Supervisor::clock() { return Clock ? *Clock : *base::SystemClock(); }

void Supervisor::report(const std::string& event, const std::string& detail, const base::Error& err) {
  if (err) base::Logf("update: {} {}: {}", event, detail, err.message());
  else base::Logf("update: {} {}", event, detail);
  if (OnReport) OnReport(event, detail, err);
}

void Supervisor::startAgent(loop& l) {
  // Once the phase is over nothing new is started: the loop only stops now.
  if (l.ctx.Done()) return;
  auto prepared = Updater->Prepare();
  if (!prepared) {
    report("refused-current", "", prepared.error());
    if (Updater->DiscardCurrent()) return;
    prepared = Updater->Prepare();
    if (!prepared) return;
  }
  // The executable stays open, and so fixed, until the process exists.
  auto started = StartAgent(prepared->Path, prepared->File.get());
  prepared->Release();
  if (!started) {
    report("start-failed", Updater->CurrentVersion(), started.error());
    return;
  }
  l.agent = std::move(*started);
  l.startedAt = clock().Now();
}

void Supervisor::stopAgent(loop& l) {
  if (!l.agent) return;
  l.agent->Stop();
  // No time limit, and not the phase's context: the agent must be gone
  // before the folders change or the phase ends.
  l.agent->Done().Wait(base::Context());
  l.agent.reset();
}

void Supervisor::tryUpdate(loop& l) {
  auto offer = Updater->Check(l.ctx);
  if (!offer) {
    if (!base::Is(offer.error(), ErrUpToDate)) report("check-failed", "", offer.error());
    return;
  }
  const std::string& version = offer->Manifest.Version;
  auto staged = Updater->Download(l.ctx, offer->Manifest, offer->File);
  if (!staged) {
    report("refused", version, staged.error());
    return;
  }
  stopAgent(l);
  if (base::Error err = Updater->Install(*staged)) {
    report("install-failed", version, err);
    startAgent(l);  // whatever "current" now holds
    return;
  }
  report("installed", version, {});
  l.freshInstall = true;
  startAgent(l);
}

base::Error Supervisor::Run(const base::Context& ctx) {
  loop l{.ctx = ctx, .checkTimer = clock().After(base::Duration::zero())};
  bool requestsOpen = true, restartsOpen = true;

  enum class Event { RestartTimer, Exited, Request, Restart, Check };
  while (!ctx.Done()) {
    Event event{};
    std::optional<Request> request;
    std::vector<base::SelectCase> cases;
    if (l.restartTimer)
      cases.push_back(l.restartTimer->Case([&](std::optional<base::Time>) { event = Event::RestartTimer; }));
    if (l.agent) cases.push_back(l.agent->Done().Case([&] { event = Event::Exited; }));
    if (requestsOpen)
      cases.push_back(Requests.Case([&](std::optional<Request> r) {
        event = Event::Request;
        request = std::move(r);
      }));
    if (restartsOpen)
      cases.push_back(Restarts.Case([&](std::optional<RestartSignal> r) {
        event = Event::Restart;
        // A closed channel sends nothing more.
        if (!r) restartsOpen = false;
      }));
    cases.push_back(l.checkTimer.Case([&](std::optional<base::Time>) { event = Event::Check; }));
    if (base::Select(ctx, std::move(cases)) < 0) break;

    switch (event) {
      case Event::RestartTimer:
        l.restartTimer.reset();
        // Something else may have started it in the meantime.
        if (!l.agent) startAgent(l);
        break;

      case Event::Exited: {
        base::Duration ran = clock().Now().Sub(l.startedAt);
        l.agent.reset();
        if (l.freshInstall && ran < kCrashWindow) {
          l.freshInstall = false;
          auto rolledBack = Updater->Rollback();
          if (!rolledBack) {
            report("rollback-failed", "", rolledBack.error());
          } else {
            report("rolled-back", *rolledBack,
                   base::Error("new agent exited within " + base::DurationText(kCrashWindow)));
          }
          startAgent(l);
          break;
        }
        l.freshInstall = false;
        if (ran >= kStableRun) l.crashes = 0;
        l.restartTimer = clock().After(restartDelay(l.crashes));
        ++l.crashes;
        break;
      }

      case Event::Request: {
        if (!request) {
          requestsOpen = false;
          break;
        }
        const std::string& channel = request->Channel;
        if (!channel.empty() && channel != Updater->Channel) {
          if (channel != "stable" && channel != "beta") {
            report("bad-channel", channel, base::Error("ignored: not stable or beta"));
            break;
          }
          Updater->Channel = channel;
          if (OnChannel) OnChannel(channel);
          report("channel", channel, {});
        }
        tryUpdate(l);
        break;
      }

      case Event::Restart:
        if (!restartsOpen) break;
        report("restart", Updater->CurrentVersion(), {});
        stopAgent(l);
        l.freshInstall = false;
        startAgent(l);
        break;

      case Event::Check:
        l.checkTimer = clock().After(kCheckPeriod);
        tryUpdate(l);
        if (!l.agent && !l.restartTimer) startAgent(l);
        break;
    }
  }
  stopAgent(l);
  return ctx.Err();
}

}  // namespace update
