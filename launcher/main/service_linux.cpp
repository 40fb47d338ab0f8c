#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include <fmt/core.h>

#include "base/file.h"
#include "base/log.h"
#include "base/process.h"
#include "base/strings.h"
#include "launcher/main/notify_linux.h"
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

// Why a user other than root could change the file at path (the file itself
// or a folder on the way to it), or "" when only root can. A folder that
// others may write is safe only when it is sticky, as /tmp is: there nobody
// but root can rename or remove root's entries.
std::string OthersCanChange(const std::string& path) {
  std::string p = path;
  for (;;) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) return fmt::format("{} cannot be checked: {}", p, base::ErrnoText(errno));
    bool sticky = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX);
    if (st.st_uid != 0) return fmt::format("{} belongs to user {}", p, st.st_uid);
    if ((st.st_mode & S_IWOTH) && !sticky) return p + " is writable by all users";
    if ((st.st_mode & S_IWGRP) && !sticky) return p + " is writable by its group";
    if (p == "/") return "";
    p = base::DirName(p);
  }
}

// The service runs the executable as root at every start, so it must be one
// that only root can change, and one whose path systemd accepts as a command.
base::Result<std::string> CheckExecutable(const std::string& exePath) {
  char resolved[PATH_MAX];
  if (!::realpath(exePath.c_str(), resolved)) {
    base::Error err = base::PathError("open", exePath, errno);
    return base::Fail(base::Error("cannot find the launcher's own executable: " + err.message(), err));
  }
  std::string exe = resolved;
  // systemd refuses these in a command's path (and takes no escape for them).
  bool plain = base::ToValidUTF8(exe) == exe;
  for (unsigned char c : exe) plain = plain && c >= 0x20 && c != 0x7f && c != '"' && c != '\\' && c != '\'';
  if (!plain)
    return base::Fail(base::Error(fmt::format(
        "refusing to register {}: systemd cannot start a program whose path holds quotes, backslashes or control "
        "characters; copy the launcher to a plain path such as /usr/local/bin and install from there",
        base::Quote(exe))));
  if (std::string why = OthersCanChange(exe); !why.empty())
    return base::Fail(base::Error(fmt::format(
        "refusing to register {}: {}, so someone other than root could change what the service runs as root; copy the "
        "launcher to a folder only root can change, such as /usr/local/bin, and install from there",
        exe, why)));
  return exe;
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
    auto exe = CheckExecutable(pl_.exePath);
    if (!exe) return exe.error();
    if (base::Error err = base::MkdirAll(pl_.unitDir, 0755)) return err;
    if (base::Error err = base::WriteFileAtomic(unitPath(), UnitFile(cfg_, *exe),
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
    // A second launcher on the data folder ends here, with one line.
    if (base::Error err = p.Start()) return err;
    // The pairing window finds the service's process through this file when
    // systemd doesn't manage it; it is held while the service runs.
    auto pidLock = window::pidfile::Acquire();
    if (!pidLock) base::Logf("pid file: {}", pidLock.error().message());
    if (base::Error err = NotifySystemd("READY=1")) base::Logf("{}", err.message());
    int sig = 0;
    while (::sigwait(&set, &sig) != 0) {
    }
    if (base::Error err = NotifySystemd("STOPPING=1")) base::Logf("{}", err.message());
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

base::Result<std::vector<std::string>> RegisteredArgs(const ServiceConfig& cfg, const ServicePlatform& platform) {
  std::string path = base::JoinPath(platform.unitDir, base::ToLower(cfg.name) + ".service");
  auto unit = base::ReadFile(path);
  if (!unit) {
    if (base::IsNotExist(unit.error())) return base::Fail(base::Error("service " + cfg.name + " is not installed"));
    return base::Fail(unit.error());
  }
  for (const std::string& line : base::Split(*unit, '\n')) {
    if (!base::HasPrefix(line, "ExecStart=")) continue;
    std::vector<std::string> words = SplitSystemdCommand(std::string_view(line).substr(10));
    if (words.empty()) break;
    words.erase(words.begin());
    return words;
  }
  return base::Fail(base::Error(path + " has no ExecStart line"));
}

std::vector<std::string> SplitSystemdCommand(std::string_view line) {
  auto unescape = [](char c) {
    switch (c) {
      case 'n': return '\n';
      case 't': return '\t';
      case 'r': return '\r';
      case 's': return ' ';
      default: return c;
    }
  };
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ' || line[i] == '\t') {
      ++i;
      continue;
    }
    std::string w;
    char quote = 0;
    for (; i < line.size(); ++i) {
      char c = line[i];
      if (c == '\\' && i + 1 < line.size()) {
        w += unescape(line[++i]);
      } else if (quote) {
        if (c == quote)
          quote = 0;
        else
          w += c;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == ' ' || c == '\t') {
        break;
      } else {
        w += c;
      }
    }
    // Specifiers everywhere, variables in the arguments only.
    std::string out;
    for (size_t k = 0; k < w.size(); ++k) {
      out += w[k];
      if ((w[k] == '%' || (w[k] == '$' && !words.empty())) && k + 1 < w.size() && w[k + 1] == w[k]) ++k;
    }
    words.push_back(out);
  }
  return words;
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

std::string QuoteSystemdCommand(std::string_view path) {
  // The command's path takes specifiers but no variables: "$$" would stay
  // two dollars there, so a dollar is written as it is.
  std::string out = "\"";
  for (char c : path) {
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  return out;
}

std::string UnitFile(const ServiceConfig& cfg, const std::string& exePath) {
  std::string exec = QuoteSystemdCommand(exePath);
  for (const auto& a : cfg.arguments) exec += " " + QuoteSystemdArg(a);
  return "# " + cfg.displayName + ": " + cfg.description + "\n"
         "[Unit]\n"
         "Description=" + cfg.displayName + "\n"
         "Wants=network-online.target\n"
         "After=network-online.target\n"
         "# No start limit: the restart delay below already paces a crash loop, and\n"
         "# a limit would leave the PC without its agent for good after a bad spell.\n"
         "StartLimitIntervalSec=0\n"
         "\n"
         "[Service]\n"
         "Type=notify\n"
         "ExecStart=" + exec + "\n"
         "# A crash or a failure exit comes back after 10 s; a stop is never restarted.\n"
         "Restart=on-failure\n"
         "RestartSec=10\n"
         "# Standard error reaches the journal; journalctl -t halvora finds it.\n"
         "SyslogIdentifier=halvora\n"
         "# The launcher stops the agent itself; anything left is killed afterwards.\n"
         "KillMode=mixed\n"
         "# Room for many page connections beside the agent's files and downloads.\n"
         "LimitNOFILE=8192\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

}  // namespace launcher
