#include "launcher/main/program.h"

#include <algorithm>

#include "base/log.h"
#include "base/strings.h"
#include "launcher/main/support.h"
#include "launcher/pairui/pairui.h"
#include "launcher/secure/secure.h"

namespace launcher {

using namespace std::chrono_literals;

// The time a revoked PC gives Tailscale to leave the tailnet.
constexpr base::Duration kLogoutLimit = 30s;
// While the old login can't be forgotten, the next phase would see the same
// revocation at once: the loop waits before pairing again, longer each time.
constexpr base::Duration kFirstForgetRetry = 5s;
constexpr base::Duration kMaxForgetRetry = 300s;

program::program() = default;

program::~program() {
  // A loop still running would use this object: end it first.
  if (cancel) Stop();
  if (ui) ui->Shutdown();
}

base::Error program::Start() {
  auto [ctx, cancelFn] = base::WithCancel(base::Context());
  cancel = cancelFn;
  done = std::make_shared<base::Event>();
  // The folder is locked and claimed before anything runs, so that a second
  // launcher on it ends at once: two would fight over one agent.
  auto lock = hooks.lockDir ? hooks.lockDir : [](const std::string& d) { return secure::LockDir(d); };
  base::Error lockErr = lock(dataDir);
  if (lockErr) {
    base::Logf("refusing to run: {}", lockErr.message());
    done->Set();
    return {};
  }
  auto claim = hooks.claimDir ? hooks.claimDir(dataDir) : proc::ClaimDataDir(dataDir);
  if (!claim) {
    done->Set();
    return base::Error("refusing to run: " + claim.error().message(), claim.error());
  }
  claim_ = std::move(*claim);
  task_ = std::jthread([this, ctx = ctx, d = done] {
    run(ctx);
    d->Set();
  });
  return {};
}

base::Error program::Stop() {
  if (cancel) cancel();
  if (done) done->Wait(base::Context());
  if (task_.joinable()) task_.join();
  claim_ = proc::Claim();
  return {};
}

void program::run(const base::Context& ctx) {
  if (base::Error err = clearLeftovers(dataDir)) base::Logf("clearing leftovers: {}", err.message());
  base::Duration retry = kFirstForgetRetry;
  for (;;) {
    bool paired = hooks.ensurePaired ? hooks.ensurePaired(ctx) : ensurePaired(ctx);
    if (!paired) return;
    bool revoked = hooks.runPaired ? hooks.runPaired(ctx) : runPaired(ctx);
    if (!revoked) return;

    bool installed = hooks.tailscaleInstalled ? hooks.tailscaleInstalled() : tailscaleInstalled();
    if (installed) {
      auto [lctx, lcancel] = base::WithTimeout(ctx, kLogoutLimit, *clock);
      base::Error err = hooks.tailscaleLogout ? hooks.tailscaleLogout(lctx) : tailscaleLogout(lctx);
      lcancel();
      // A stop cut the logout short: end here. The notice stays on disk, so
      // the next start handles the revocation again.
      if (ctx.Done()) return;
      if (err) base::Logf("revoked: tailscale logout: {}", err.message());
    }
    base::Error err = hooks.forget ? hooks.forget(dataDir) : forgetPaired(dataDir);
    if (err) base::Logf("revoked: forgetting the old login: {}", err.message());
    base::Log("this PC was revoked from its production: pairing again");
    if (!err) {
      retry = kFirstForgetRetry;
    } else {
      if (!clock->Sleep(ctx, retry)) return;
      retry = std::min(retry * 2, kMaxForgetRetry);
    }
    if (ctx.Done()) return;
  }
}

}  // namespace launcher
