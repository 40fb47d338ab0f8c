#include "launcher/main/support.h"

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "base/file.h"
#include "base/log.h"
#include "base/strings.h"
#include "halvora/settings.h"
#include "launcher/datadir/datadir.h"
#include "launcher/main/check.h"
#include "launcher/main/flags.h"
#include "launcher/main/program.h"
#include "launcher/main/service.h"
#include "launcher/revoke/revoke.h"
#include "launcher/tunnel/tunnel.h"
#include "launcher/window/window.h"
#include "shared/secretstore/secretstore.h"

namespace launcher {

std::string defaultDataDir() {
  const char* pd = ::getenv("ProgramData");
  if (pd && *pd) return base::JoinPath(pd, "Halvora");
  return "/var/lib/halvora";
}

std::vector<std::string> serviceArgs(const program& p) {
  std::vector<std::string> args = {"-data", p.dataDir, "-channel", p.channel, "-releases", p.baseURL};
  if (p.supabaseURL != halvora::settings::kSupabaseURL || p.anonKey != halvora::settings::kAnonKey) {
    args.insert(args.end(), {"-supabase", p.supabaseURL, "-anon-key", p.anonKey});
  }
  if (p.noTunnels) args.push_back("-no-tunnels");
  args.push_back("run");
  return args;
}

base::Error forgetPaired(const std::string& dataDir) { return revocation::Forget(dataDir); }

base::Error clearLeftovers(const std::string& dataDir) {
  base::Error first;
  auto note = [&first](base::Error err) {
    if (err && !first) first = std::move(err);
  };
  // A download cut short: its version may never be offered again, and the
  // folder would stay for good. No download runs before the paired phase.
  note(base::RemoveAll(datadir::Path(datadir::Path(dataDir, datadir::kAgentDir), datadir::kStaging)));

  // Temporaries of atomic writes cut short; the ones of the tunnel key
  // hand-off are the tunnel task's own to clear. The folder is locked and
  // claimed by now, so nobody swaps entries under this walk; files only (a
  // link is removed itself, never followed), a folder of that name is
  // nobody's temporary.
  std::error_code ec;
  std::filesystem::directory_iterator it(dataDir, ec), end;
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory) note(base::Error("open " + dataDir + ": " + ec.message()));
    return first;
  }
  for (; it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!base::HasPrefix(name, datadir::kSecretTempPrefix) && !base::HasPrefix(name, datadir::kTunnelStateTempPrefix))
      continue;
    std::error_code sec;
    if (it->symlink_status(sec).type() == std::filesystem::file_type::directory) continue;
    std::filesystem::remove(it->path(), sec);
    if (sec && sec != std::errc::no_such_file_or_directory)
      note(base::Error("remove " + datadir::Path(dataDir, name) + ": " + sec.message()));
  }
  if (ec) note(base::Error("read " + dataDir + ": " + ec.message()));
  return first;
}

bool tailscaleInstalled() { return tunnel::CLI().Installed(); }

base::Error tailscaleLogout(const base::Context& ctx) { return tunnel::CLI().Logout(ctx); }

namespace {

// The six options, onto p.
void defineFlags(FlagSet& flags, program& p) {
  flags.String("data", &p.dataDir, defaultDataDir(), "data directory (agent, config, credentials)");
  flags.String("channel", &p.channel, "stable", "release channel: stable or beta");
  flags.String("releases", &p.baseURL, std::string(halvora::settings::kReleasesURL), "release host");
  flags.String("supabase", &p.supabaseURL, std::string(halvora::settings::kSupabaseURL),
               "Supabase project URL, for pairing");
  flags.String("anon-key", &p.anonKey, std::string(halvora::settings::kAnonKey),
               "Supabase anon (public) key, for pairing");
  flags.Bool("no-tunnels", &p.noTunnels, false,
             "never install Tailscale or join a tunnel on this PC, even if the production enables tunnels");
}

}  // namespace

int Main(int argc, char** argv) {
  prepareProcess();

  // The host key that protects secrets; the local demo and the tests keep
  // theirs apart from the machine's.
  if (const char* hk = ::getenv("HALVORA_HOST_KEY"); hk && *hk) secretstore::SetHostKeyPath(hk);

  std::string self = argc > 0 ? base::BaseName(argv[0]) : "halvora-launcher";
  program p;
  FlagSet flags(self);
  defineFlags(flags, p);

  std::vector<std::string> args = commandArgs(argc, argv);
  std::string commands =
      "\nCommands:\n"
      "  run        run the service (the default; Ctrl+C stops it when run from a console)\n"
      "  install    register the service with the options given\n"
      "  uninstall  remove the service registration\n"
      "  start      start the registered service\n"
      "  stop       stop the registered service and wait until it has stopped\n"
      "  window     show the pairing page in a window\n"
      "  check      check this PC as the service sees it and print one line per check\n"
      "             (check -json: one JSON object); exit status 1 when a check failed\n";
  switch (flags.Parse(args)) {
    case FlagSet::Outcome::Help:
      std::cerr << flags.Usage() << commands;
      return 0;
    case FlagSet::Outcome::Error:
      std::cerr << flags.error() << "\n" << flags.Usage() << commands;
      return 2;
    case FlagSet::Outcome::Ok:
      break;
  }
  if (p.channel != "stable" && p.channel != "beta") {
    base::Fatalf("-channel must be stable or beta, not {}", base::Quote(p.channel));
  }
  // The folder lock judges the path by its cleaned text ("/srv/d/x/.." is
  // "/srv/d"); every later use must name that same folder, which the raw text
  // may not when a link stands before "..".
  p.dataDir = base::CleanPath(p.dataDir);
  std::string cmd = flags.rest().empty() ? "" : flags.rest().front();
  if (cmd == "window") {
    if (base::Error err = runWindow(fmt::format("http://127.0.0.1:{}/", window::kPagePort))) base::Fatal(err.message());
    return 0;
  }

  ServiceConfig cfg;
  cfg.arguments = serviceArgs(p);
  std::unique_ptr<Service> svc = NewService(cfg, DefaultServicePlatform());

  if (cmd == "install" || cmd == "uninstall" || cmd == "start" || cmd == "stop") {
    base::Error err;
    if (cmd == "install") err = svc->Install();
    if (cmd == "uninstall") err = svc->Uninstall();
    if (cmd == "start") err = svc->Start();
    if (cmd == "stop") err = svc->Stop();
    if (err) base::Fatalf("Failed to {} {}: {}", cmd, cfg.displayName, err.message());
    base::Logf("service {}: ok", cmd);
    return 0;
  }
  if (cmd == "check") {
    ServicePlatform pl = DefaultServicePlatform();
    // As the service sees it: the options it is registered with, and over
    // them those given here.
    if (auto reg = RegisteredArgs(cfg, pl); reg && !reg->empty() && reg->back() == "run") {
      std::vector<std::string> merged(reg->begin(), reg->end() - 1);
      merged.insert(merged.end(), args.begin(), args.end() - static_cast<ptrdiff_t>(flags.rest().size()));
      merged.push_back(cmd);
      FlagSet again(self);
      defineFlags(again, p);
      if (again.Parse(merged) != FlagSet::Outcome::Ok) {
        std::cerr << "the service's registered options are unreadable (" << again.error()
                  << "); checking with the options given here\n";
        FlagSet given(self);
        defineFlags(given, p);
        given.Parse(args);
      }
      p.dataDir = base::CleanPath(p.dataDir);
    }
    return runCheck(p, cfg, pl, std::vector<std::string>(flags.rest().begin() + 1, flags.rest().end()));
  }
  if (cmd.empty() || cmd == "run") {
    if (base::Error err = svc->Run(p)) base::Fatal(err.message());
    return 0;
  }
  base::Fatalf("unknown command {} (install, uninstall, start, stop, run, window)", base::Quote(cmd));
}

}  // namespace launcher
