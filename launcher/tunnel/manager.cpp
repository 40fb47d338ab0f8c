/*
 * Brings the tunnel tool in line with the tunnel config, one pass per Reconcile. Reconcile first
 * removes leftover key hand-off files, then reconcile decides: log out when tunnels are off or the
 * login server is not on the build's allow-list, install the tool when missing, leave a different
 * tailnet, and join with a key that is stored or fetched, written to a short-lived file. Whatever
 * reconcile learnt from the tool without changing it is kept in seen, which Reconcile uses to
 * write the state file without querying again.
 */
#include <dirent.h>
#include <fmt/core.h>
#include <sys/stat.h>

#include <filesystem>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/url.h"
#include "halvora/settings.h"
#include "launcher/datadir/datadir.h"
#include "launcher/tunnel/tunnel.h"
#include "shared/tunnelcfg/tunnelcfg.h"

namespace tunnel {

namespace {

constexpr std::string_view kInstallerPrefix = "tailscale-setup-";

// Runs a clean-up when the scope ends, whichever way it ends.
template <class F>
class Defer {
 public:
  // Copying is deleted so the clean-up runs only once.
  explicit Defer(F f) : f_(std::move(f)) {}
  ~Defer() { f_(); }
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;

 private:
  F f_;
};

const std::vector<std::string>& AllowList() {
  // Built once on first use; entries are trimmed and empty ones dropped, so "a; b;;" gives "a" and
  // "b".
  static const std::vector<std::string> list = [] {
    std::vector<std::string> out;
    for (const auto& s : base::Split(halvora::settings::kTunnelLoginServers, ';')) {
      std::string_view e = base::TrimSpace(s);
      if (!e.empty()) out.emplace_back(e);
    }
    return out;
  }();
  return list;
}

// A hand-off file outlives its pass only when the launcher died during a
// join; the key in it must not stay on disk.
void RemoveStaleKeyFiles(const std::string& dataDir) {
  DIR* d = ::opendir(dataDir.c_str());
  if (!d) return;
  // Names are collected and removed only after the directory is closed, not while it is being
  // read.
  std::vector<std::string> stale;
  while (dirent* e = ::readdir(d)) {
    if (base::HasPrefix(e->d_name, datadir::kTunnelKeyTempPrefix)) stale.emplace_back(e->d_name);
  }
  ::closedir(d);
  for (const auto& name : stale) base::RemoveIfExists(base::JoinPath(dataDir, name));
}

}  // namespace

bool Allowed(std::string_view loginServer) {
  for (const auto& e : AllowList())
    if (e == loginServer) return true;
  return false;
}

base::Result<std::string> writeKeyFile(const std::string& dataDir, std::string_view key) {
  // The file is written under a temporary name and renamed to a name of the
  // same kind, so the tool never sees a half-written key.
  std::string path;
  std::error_code ec;
  // A new random name is drawn while anything, a dangling link included, exists at the path.
  do {
    path = base::JoinPath(dataDir, std::string(datadir::kTunnelKeyTempPrefix) + base::RandomDigits());
  } while (std::filesystem::exists(std::filesystem::symlink_status(path, ec)));
  base::AtomicWriteOptions opts;
  // The atomic write's own temporary uses the same prefix, so a leftover of it is also removed by
  // RemoveStaleKeyFiles.
  opts.prefix = std::string(datadir::kTunnelKeyTempPrefix);
  opts.mode = 0600;
  if (base::Error err = base::WriteFileAtomic(path, key, opts)) return base::Fail(err);
  return path;
}

void Manager::logf(std::string_view line) const {
  if (Logf) Logf(line);
  else base::Log(line);
}

base::Result<std::string> Manager::key(const base::Context& ctx) {
  auto stored = KeyFile.Load();
  // An empty stored key counts as none; ErrNoSecret is the plain absent case, while any other load
  // error is logged and a new key is fetched.
  if (stored && !stored->empty()) return *stored;
  if (!stored && !base::Is(stored.error(), secretstore::ErrNoSecret))
    base::Logf("tunnel: stored key unreadable ({}): asking for a new one", stored.error().message());
  if (FetchKey) {
    auto fetched = FetchKey(ctx);
    // A fetch error comes back as it is; an empty fetched key becomes ErrNoPreAuthKey.
    if (!fetched || !fetched->empty()) return fetched;
  }
  return base::Fail(ErrNoPreAuthKey);
}

base::Error Manager::reconcile(const base::Context& ctx) {
  // Cleared first so a pass that ends early leaves no status from an earlier pass.
  seen.reset();
  tunnelcfg::Config cfg = tunnelcfg::Load(datadir::Path(DataDir, datadir::kTunnelConfig));
  bool on = cfg.Enabled;
  if (on && !Allowed(cfg.LoginServer)) {
    // Each refused server is logged once; a change to another refused server logs again.
    if (cfg.LoginServer != refused) {
      logf(fmt::format("tunnel: login server {} isn't one this launcher may join: tunnels stay off",
                       base::Quote(base::RedactURL(cfg.LoginServer))));
      refused = cfg.LoginServer;
    }
    on = false;
  }

  if (!on || NoTunnels) {
    // No tool or no status means nothing to log out of, which is not an error.
    if (!Driver->Installed()) return {};
    auto st = Driver->Status(ctx);
    if (!st) return {};
    if (!st->Joined) {
      seen = *st;
      return {};
    }
    logf("tunnel: tunnels are off for this PC: logging out of the tailnet");
    // seen stays unset, so the state report queries the tool after the logout.
    return Driver->Logout(ctx);
  }

  if (!Driver->Installed()) {
    base::Result<std::string> installer =
        FetchInstaller ? FetchInstaller(ctx, kInstallerPrefix) : base::Fail(base::Error("no installer source"));
    if (!installer) return base::Wrap(installer.error(), "tunnel: Tailscale installer not verified, not installing");
    base::Logf("tunnel: installing Tailscale from {} (signature verified)", base::BaseName(*installer));
    if (base::Error err = Driver->Install(ctx, *installer)) return base::Wrap(err, "tunnel: install");
  }

  auto st = Driver->Status(ctx);
  if (!st) return base::Wrap(st.error(), "tunnel: status");
  seen = *st;
  // Already joined where configured: the pairing key is no longer needed.
  if (st->Joined && st->LoginServer == cfg.LoginServer) {
    KeyFile.Delete();
    return {};
  }
  if (st->Joined) {
    // The logout changes the tool, so the status above no longer holds.
    seen.reset();
    base::Logf("tunnel: joined to {}, not {}: logging out first", base::RedactURL(st->LoginServer),
               base::RedactURL(cfg.LoginServer));
    if (base::Error err = Driver->Logout(ctx)) return err;
  }

  auto k = key(ctx);
  if (!k) {
    // Having no key yet is not an error; a later pass asks again.
    if (base::Is(k.error(), ErrNoPreAuthKey)) return {};
    return k.error();
  }
  // A key is offered to the tool once, whatever happens next.
  Defer dropKey([this] { KeyFile.Delete(); });
  // Up changes the tool, so the report must query again.
  seen.reset();
  auto handoff = writeKeyFile(DataDir, *k);
  if (!handoff) return handoff.error();
  Defer removeHandoff([&] { base::RemoveIfExists(*handoff); });
  if (base::Error err = Driver->Up(ctx, cfg.LoginServer, *handoff, Hostname))
    return base::Wrap(err, "tunnel: join failed (key dropped; a new one will be requested)");
  base::Logf("tunnel: joined {} as {}", base::RedactURL(cfg.LoginServer), Hostname);
  return {};
}

base::Error Manager::Reconcile(const base::Context& ctx) {
  // Leftovers are removed before the pass can write a new hand-off file.
  RemoveStaleKeyFiles(DataDir);
  base::Error err = reconcile(ctx);
  // A pass cut short by the end of the phase learnt nothing reliable about
  // the tool; leave the last report standing rather than claim "not joined".
  if (ctx.Done()) return err;

  bool joined = false;
  std::string ip;
  if (Driver->Installed()) {
    // Reuses what reconcile learnt when it left the tool unchanged.
    auto st = seen ? base::Result<Status>(*seen) : Driver->Status(ctx);
    if (st && st->Joined) {
      tunnelcfg::Config cfg = tunnelcfg::Load(datadir::Path(DataDir, datadir::kTunnelConfig));
      // Counts as joined only when the config still allows this exact server; joined elsewhere
      // reports false.
      if (cfg.Enabled && !NoTunnels && Allowed(cfg.LoginServer) && st->LoginServer == cfg.LoginServer) {
        joined = true;
        ip = st->IP;
      }
    }
  }
  auto written = tunnelcfg::WriteState(datadir::Path(DataDir, datadir::kTunnelState), joined, ip);
  // A state write error is only logged; the pass's own error is returned.
  if (!written) logf(fmt::format("tunnel: state: {}", written.error().message()));
  return err;
}

}  // namespace tunnel
