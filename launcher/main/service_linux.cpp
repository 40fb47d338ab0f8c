#include <signal.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "base/file.h"
#include "base/log.h"
#include "base/process.h"
#include "launcher/main/program.h"
#include "launcher/main/service.h"
#include "launcher/window/pidfile.h"
#include "halvora/settings.h"

namespace launcher {
namespace {

std::string SelfExe() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

class SystemdService final : public Service {
 public:
  SystemdService(ServiceConfig cfg, ServicePlatform pl) : cfg_(std::move(cfg)), pl_(std::move(pl)) {}

  std::string unitName() const { return base::ToLower(cfg_.name) + ".service"; }
  std::string unitPath() const { return base::JoinPath(pl_.unitDir, unitName()); }

  bool installed() const { return ::access(unitPath().c_str(), F_OK) == 0; }

  base::Error systemctl(std::vector<std::string> args) {
    args.insert(args.begin(), pl_.systemctl);
    base::CommandResult r;
    base::Error err = base::RunCommand(base::Context(), args, {}, &r);
    if (!err) return {};
    std::string msg = "systemctl";
    for (size_t i = 1; i < args.size(); ++i) msg += " " + args[i];
    msg += ": " + err.message();
    std::string_view detail = base::TrimSpace(r.err);
    if (!detail.empty()) msg += ": " + std::string(detail);
    return base::Error(msg, err);
  }

  base::Error Install() override {
    if (installed()) return base::Error("service " + cfg_.name + " already exists");
    if (pl_.exePath.empty()) return base::Error("cannot find the launcher's own executable");
    if (base::Error err = base::MkdirAll(pl_.unitDir, 0755)) return err;
    if (base::Error err = base::WriteFileAtomic(unitPath(), UnitFile(cfg_, pl_.exePath),
                                                {.prefix = ".halvora-unit-", .mode = 0644}))
      return err;
    if (base::Error err = systemctl({"daemon-reload"})) return err;
    return systemctl({"enable", unitName()});
  }

  base::Error Uninstall() override {
    if (!installed()) return base::Error("service " + cfg_.name + " is not installed");
    // A running service is not stopped: systemd keeps it until it ends.
    if (base::Error err = systemctl({"disable", unitName()})) return err;
    if (base::Error err = base::RemoveIfExists(unitPath())) return err;
    return systemctl({"daemon-reload"});
  }

  base::Error Start() override {
    if (!installed()) return base::Error("service " + cfg_.name + " is not installed");
    return systemctl({"start", unitName()});
  }

  base::Error Stop() override {
    if (!installed()) return base::Error("service " + cfg_.name + " is not installed");
    return systemctl({"stop", unitName()});  // waits until the unit has stopped
  }

  base::Error Run(program& p) override {
    // SIGINT and SIGTERM were blocked in every thread at start-up; take them here.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    bool underSystemd = ::getenv("NOTIFY_SOCKET") != nullptr;
    // A second launcher on the data folder ends here, with one line.
    if (base::Error err = p.Start()) return err;
    // The pairing window finds the service's process through this file when
    // systemd doesn't manage it; it is held while the service runs.
    auto pidLock = window::pidfile::Acquire();
    if (!pidLock) base::Logf("pid file: {}", pidLock.error().message());
    if (underSystemd) ::sd_notify(0, "READY=1");
    int sig = 0;
    while (::sigwait(&set, &sig) != 0) {
    }
    if (underSystemd) ::sd_notify(0, "STOPPING=1");
    p.Stop();
    return {};
  }

 private:
  ServiceConfig cfg_;
  ServicePlatform pl_;
};

}  // namespace

ServicePlatform DefaultServicePlatform() {
  ServicePlatform pl;
  pl.exePath = SelfExe();
  const char* unitDir = ::getenv("HALVORA_UNIT_DIR");
  pl.unitDir = unitDir && *unitDir ? unitDir : std::string(halvora::settings::kUnitDir);
  const char* sc = ::getenv("HALVORA_SYSTEMCTL");
  pl.systemctl = sc && *sc ? sc : "systemctl";
  return pl;
}

std::unique_ptr<Service> NewService(const ServiceConfig& cfg, const ServicePlatform& platform) {
  return std::make_unique<SystemdService>(cfg, platform);
}

std::string QuoteSystemdArg(std::string_view arg) {
  std::string out = "\"";
  for (char c : arg) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '%': out += "%%"; break;
      case '$': out += "$$"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

std::string UnitFile(const ServiceConfig& cfg, const std::string& exePath) {
  std::string exec = QuoteSystemdArg(exePath);
  for (const auto& a : cfg.arguments) exec += " " + QuoteSystemdArg(a);
  return "# " + cfg.displayName + ": " + cfg.description + "\n"
         "[Unit]\n"
         "Description=" + cfg.displayName + "\n"
         "Wants=network-online.target\n"
         "After=network-online.target\n"
         "\n"
         "[Service]\n"
         "Type=notify\n"
         "ExecStart=" + exec + "\n"
         "# The launcher stops the agent itself; anything left is killed afterwards.\n"
         "KillMode=mixed\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

}  // namespace launcher
