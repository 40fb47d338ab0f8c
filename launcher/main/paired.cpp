/*
 * Runs the paired phase: a revocation watcher, a tunnel task, an update-request watcher and a
 * restart watcher run on their own threads. The update supervisor runs on the calling thread, and
 * all of them share one cancelable phase context. The phase ends when the supervisor returns,
 * which a revocation brings about by cancelling the context. Every task is then cancelled and
 * joined before runPaired reports whether a revocation ended the phase. The tunnel task builds its
 * own updater from copied settings and reconciles the tunnels once a minute.
 */
#include <thread>

#include "base/log.h"
#include "launcher/datadir/datadir.h"
#include "launcher/keys/buildinfo.h"
#include "launcher/keys/keys.h"
#include "launcher/main/program.h"
#include "launcher/main/support.h"
#include "launcher/proc/proc.h"
#include "launcher/revoke/revoke.h"
#include "launcher/tunnel/tunnel.h"
#include "launcher/update/supervisor.h"
#include "launcher/update/updater.h"
#include "launcher/update/watch.h"
#include "shared/creds/creds.h"
#include "shared/updatereq/updatereq.h"

namespace launcher {

using namespace std::chrono_literals;

namespace {

// Periods handed to the revocation, update-request and restart watchers; kTunnelPause is the wait
// between tunnel reconciliations.
constexpr base::Duration kRevocationPeriod = 5s;
constexpr base::Duration kUpdateRequestPeriod = 10s;
constexpr base::Duration kRestartRequestPeriod = 5s;
constexpr base::Duration kTunnelPause = 60s;

}  // namespace

// The seven settings the tunnel task copies from the phase's updater.
struct UpdaterSettings {
  std::string BaseURL, Channel;
  std::vector<release::PublicKey> Keys;
  std::string Dir, GOOS, GOARCH;
  std::shared_ptr<base::http::Client> HTTP;
};

void program::runTunnels(const base::Context& p, const UpdaterSettings& s) {
  // The settings were captured by value, so this updater shares no Updater object with the
  // supervisor thread.
  update::Updater up;
  up.BaseURL = s.BaseURL;
  up.Channel = s.Channel;
  up.Keys = s.Keys;
  up.Dir = s.Dir;
  up.GOOS = s.GOOS;
  up.GOARCH = s.GOARCH;
  up.HTTP = s.HTTP;

  // Without a stored device login only this task ends; the rest of the phase runs on.
  auto device = creds::Load(datadir::Path(dataDir, datadir::kDeviceCred));
  if (!device) {
    base::Logf("tunnel: no device login: {}", device.error().message());
    return;
  }
  auto keys = std::make_shared<tunnel::KeyClient>(*device);
  tunnel::Manager m;
  m.DataDir = dataDir;
  m.Hostname = hostName();
  m.Driver = tunnelDriver ? tunnelDriver : std::make_shared<tunnel::CLI>();
  // The lambda holds up by reference; up is declared before m, so it outlives every use m makes of
  // it.
  m.FetchInstaller = [&up](const base::Context& ctx, std::string_view prefix) {
    return up.FetchFile(ctx, "tailscale", prefix);
  };
  m.FetchKey = [keys](const base::Context& ctx) { return keys->Fetch(ctx); };
  m.KeyFile = secretstore::File{datadir::Path(dataDir, datadir::kTunnelKey)};
  m.NoTunnels = noTunnels;
  base::Clock& clk = *phaseClock();
  for (;;) {
    base::Error err = m.Reconcile(p);
    // Errors that come from the phase's own cancellation are not logged.
    if (err && !p.Done()) base::Log(err.message());
    // The pause runs from the end of one reconciliation to the start of the next.
    if (!clk.Sleep(p, kTunnelPause)) return;
  }
}

// A test clock when one is set, else the system clock; the supervisor, watchers and tunnel loop
// all use this one.
std::shared_ptr<base::Clock> program::phaseClock() const { return pairedClock ? pairedClock : base::SystemClock(); }

bool program::runPaired(const base::Context& ctx) {
  auto [p, cancelP] = base::WithCancel(ctx);
  base::Clock& clk = *phaseClock();

  // Every task of the phase is joined before the phase returns: none of
  // them may outlive the data it uses.
  base::Chan<bool> revoked(1);
  // The channel holds one value, so TrySend never blocks; a true result cancels the phase, which
  // makes the supervisor return.
  std::jthread revocationTask([&, p = p] {
    bool r = revocation::Wait(p, datadir::Path(dataDir, datadir::kRevoked), kRevocationPeriod, clk);
    revoked.TrySend(r);
    if (r) cancelP();
  });

  std::string phaseChannel = channel;
  // A readable update-request file sets this phase's channel; any read error keeps the configured
  // one.
  if (auto [req, err] = updatereq::Read(datadir::Path(dataDir, datadir::kUpdateRequest)); !err) {
    phaseChannel = req.Channel;
  }

  update::Updater up;
  up.BaseURL = baseURL;
  up.Channel = phaseChannel;
  up.Keys = keys::Trusted();
  up.Dir = datadir::Path(dataDir, datadir::kAgentDir);
  up.GOOS = std::string(datadir::GOOS());
  up.GOARCH = std::string(datadir::GOARCH());

  base::Logf("halvora launcher {}: data {}, channel {}, agent {}", buildinfo::Version(), dataDir, up.Channel,
             up.CurrentVersion());
  // The phase still runs: tunnels and watchers work, only the agent is held back.
  if (up.Keys.empty()) base::Log("no release key compiled in: nothing can be verified, so the agent won't start");

  // Copied before tunnelTask starts and captured by value into it.
  UpdaterSettings settings{up.BaseURL, up.Channel, up.Keys, up.Dir, up.GOOS, up.GOARCH, up.HTTP};
  std::jthread tunnelTask([this, p = p, settings] { runTunnels(p, settings); });

  // Capacity 0: each request is handed straight from the watcher to the supervisor.
  base::Chan<update::Request> requests(0);
  std::jthread requestTask([&, p = p] {
    update::WatchRequests(p, datadir::Path(dataDir, datadir::kUpdateRequest), kUpdateRequestPeriod, requests, clk);
  });
  base::Chan<update::RestartSignal> restarts(0);
  std::jthread restartTask([&, p = p] {
    update::WatchRestart(p, datadir::Path(dataDir, datadir::kRestartRequest), kRestartRequestPeriod, restarts, clk);
  });

  update::Supervisor sup;
  sup.Updater = &up;
  sup.StartAgent = agentStarter ? agentStarter : proc::AgentStarter(dataDir);
  sup.Clock = phaseClock();
  sup.Requests = requests;
  sup.Restarts = restarts;
  // Blocks until the supervisor ends or the phase context is cancelled.
  base::Error err = sup.Run(p);
  if (err && !p.Done()) base::Log(err.message());

  // Cancel before joining: the tunnel loop leaves only when its sleep sees the phase end, so
  // joining first would wait forever.
  cancelP();
  revocationTask.join();
  tunnelTask.join();
  requestTask.join();
  restartTask.join();
  // An empty channel means the watcher gave no result, which counts as no revocation.
  bool wasRevoked = revoked.TryRecv().value_or(false);
  // A revocation seen while the outer context is ending returns false, so run stops instead of
  // pairing again.
  return wasRevoked && !ctx.Done();
}

}  // namespace launcher
