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
  // Steady, so that a wall-clock step (time sync at boot) can't make a
  // fresh agent look old or a healthy one look fresh.
  base::SteadyTime startedAt;
  // The running agent is a fresh install (its record says so, see
  // installEntry); set at each start, so it outlives a launcher restart.
  bool freshInstall = false;
  int crashes = 0;
  std::optional<base::Chan<base::Time>> restartTimer;
  // Ends the crash window of a running fresh install; withdrawn with it.
  std::optional<base::Chan<base::Time>> windowTimer;
  std::function<void()> stopWindow;

  void armWindow(base::Clock& clock) {
    base::Chan<base::Time> ch(1);
    stopWindow = clock.AfterFunc(kCrashWindow, [ch]() mutable { ch.TrySend(base::Time()); });
    windowTimer = ch;
  }
  void endWindow() {
    if (stopWindow) stopWindow();
    stopWindow = nullptr;
    windowTimer.reset();
  }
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

bool Supervisor::rollBack(const std::string& why) {
  auto rolledBack = Updater->Rollback();
  if (!rolledBack) {
    report("rollback-failed", "", rolledBack.error());
    return false;
  }
  report("rolled-back", *rolledBack, base::Error(why));
  return true;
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
  const bool fresh = prepared->Fresh;
  // The executable stays open, and so fixed, until the process exists.
  auto started = StartAgent(prepared->Path, prepared->File.get());
  prepared->Release();
  if (!started) {
    report("start-failed", Updater->CurrentVersion(), started.error());
    // A new version this system can't run at all (another processor, no
    // interpreter) has failed as surely as one that dies at once. The
    // version brought back is no longer fresh, so this ends; a failed
    // rollback leaves the agent stopped.
    if (fresh && rollBack("new agent could not be started")) startAgent(l);
    return;
  }
  l.agent = std::move(*started);
  l.startedAt = clock().Steady();
  l.freshInstall = fresh;
  if (fresh) l.armWindow(clock());
}

void Supervisor::confirm(loop& l) {
  if (!l.freshInstall) return;
  l.freshInstall = false;
  l.endWindow();
  // Should the mark stay on disk, the worst is one more guarded window after
  // the next launcher start.
  Updater->ConfirmCurrent();
}

void Supervisor::stopAgent(loop& l) {
  if (!l.agent) return;
  l.agent->Stop();
  // No time limit, and not the phase's context: the agent must be gone
  // before the folders change or the phase ends.
  l.agent->Done().Wait(base::Context());
  l.agent.reset();
  // A fresh install stopped inside its window keeps its mark on disk: its
  // next start is guarded again.
  l.freshInstall = false;
  l.endWindow();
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
  startAgent(l);  // fresh: the downloaded record carries the mark
}

base::Error Supervisor::Run(const base::Context& ctx) {
  loop l{.ctx = ctx, .checkTimer = clock().After(base::Duration::zero())};
  bool requestsOpen = true, restartsOpen = true;

  enum class Event { RestartTimer, Exited, Request, Restart, Check, WindowOver };
  while (!ctx.Done()) {
    Event event{};
    std::optional<Request> request;
    std::vector<base::SelectCase> cases;
    // First: a crash window that is over counts before anything else is done.
    if (l.windowTimer)
      cases.push_back(l.windowTimer->Case([&](std::optional<base::Time>) { event = Event::WindowOver; }));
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
        base::Duration ran = clock().Steady() - l.startedAt;
        l.agent.reset();
        if (l.freshInstall && ran < kCrashWindow) {
          l.freshInstall = false;
          l.endWindow();
          rollBack("new agent exited within " + base::DurationText(kCrashWindow));
          startAgent(l);
          break;
        }
        confirm(l);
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
        // Asked for by a person: a file refused before is given another try.
        Updater->ForgetRefused();
        tryUpdate(l);
        break;
      }

      case Event::Restart:
        if (!restartsOpen) break;
        report("restart", Updater->CurrentVersion(), {});
        stopAgent(l);
        // A restart asked for from the dashboard ends the guard of a fresh install.
        Updater->ConfirmCurrent();
        startAgent(l);
        break;

      case Event::Check:
        l.checkTimer = clock().After(kCheckPeriod);
        tryUpdate(l);
        if (!l.agent && !l.restartTimer) startAgent(l);
        break;

      case Event::WindowOver:
        // The fresh install has run through its window: it stays.
        if (l.agent) confirm(l);
        l.endWindow();
        break;
    }
  }
  stopAgent(l);
  return ctx.Err();
}

}  // namespace update
