// The systemd registration: what install accepts and the unit it writes.
#include "launcher/main/service.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <fmt/core.h>

#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"
#include "launcher/main/notify_linux.h"
#include "tests/support/env.h"
#include "tests/support/temp_dir.h"

namespace launcher {
namespace {

using testsupport::TempDir;

// An executable at dir/name inside a tree of root's own folders (0755).
std::string MakeExe(const std::string& dir, const std::string& name = "halvora-launcher") {
  EXPECT_FALSE(base::MkdirAll(dir, 0755));
  std::string exe = base::JoinPath(dir, name);
  EXPECT_FALSE(base::WriteFileAtomic(exe, "#!/bin/sh\n", {.prefix = ".exe-", .mode = 0755}));
  return exe;
}

// install refuses an executable that anyone but root could change, for the
// service runs it as root at every start.
TEST(Install, RefusesAnExecutableOthersCouldChange) {
  TempDir tmp;
  struct Case {
    std::string name;
    // Makes the executable under root (a folder of its own) and returns the
    // path install is given and, for a refusal, the reason it should name.
    std::function<std::pair<std::string, std::string>(const std::string& root)> setup;
  };
  auto chmodded = [](const std::string& sub, mode_t mode, const std::string& why) {
    return [=](const std::string& root) {
      std::string exe = MakeExe(root + "/opt/bin");
      std::string p = sub.empty() ? exe : base::JoinPath(root, sub);
      ::chmod(p.c_str(), mode);
      return std::pair{exe, why.empty() ? "" : p + why};
    };
  };
  const Case cases[] = {
      {"only root can change it", chmodded("", 0755, "")},
      {"executable writable by its group", chmodded("", 0775, " is writable by its group")},
      {"folder writable by all", chmodded("opt/bin", 0777, " is writable by all users")},
      {"folder higher up writable by its group", chmodded("opt", 0775, " is writable by its group")},
      {"sticky folder writable by all, as /tmp", chmodded("opt/bin", 01777, "")},
      {"executable of another user",
       [](const std::string& root) {
         std::string exe = MakeExe(root + "/opt/bin");
         EXPECT_EQ(::chown(exe.c_str(), 1234, 1234), 0);
         return std::pair{exe, exe + " belongs to user 1234"};
       }},
      {"folder of another user",
       [](const std::string& root) {
         std::string exe = MakeExe(root + "/home/u/bin");
         EXPECT_EQ(::chown((root + "/home/u").c_str(), 1234, 1234), 0);
         return std::pair{exe, root + "/home/u belongs to user 1234"};
       }},
      {"link from a safe folder into an open one",
       [](const std::string& root) {
         std::string exe = MakeExe(root + "/open");
         ::chmod((root + "/open").c_str(), 0777);
         EXPECT_FALSE(base::MkdirAll(root + "/usr/bin", 0755));
         EXPECT_EQ(::symlink(exe.c_str(), (root + "/usr/bin/halvora-launcher").c_str()), 0);
         return std::pair{root + "/usr/bin/halvora-launcher", root + "/open is writable by all users"};
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string root = tmp.Join(std::to_string(++n));
    auto [exe, why] = c.setup(root);
    ServicePlatform pl{.exePath = exe, .unitDir = root + "/units", .systemctl = "/bin/true"};
    base::Error err = NewService(ServiceConfig{}, pl)->Install();
    if (why.empty()) {
      EXPECT_FALSE(err) << err.message();
      continue;
    }
    char real[PATH_MAX];
    ASSERT_NE(::realpath(exe.c_str(), real), nullptr);
    EXPECT_EQ(err.message(),
              fmt::format("refusing to register {}: {}, so someone other than root could change what the service "
                          "runs as root; copy the launcher to a folder only root can change, such as /usr/local/bin, "
                          "and install from there",
                          real, why));
    struct stat st;
    EXPECT_NE(::stat((root + "/units/halvora.service").c_str(), &st), 0) << "no unit is written";
  }
}

// systemd takes the command's path without variable substitution: a dollar
// stays single there, a percent sign is doubled; quotes and backslashes it
// refuses outright, so install does too.
TEST(Install, WritesAPathSystemdStartsAsItIs) {
  TempDir tmp;
  std::string exe = MakeExe(tmp.Join("opt/a$b%c"));
  ServicePlatform pl{.exePath = exe, .unitDir = tmp.Join("units"), .systemctl = "/bin/true"};
  ServiceConfig cfg;
  cfg.arguments = {"-data", "/srv/100%$x", "run"};
  ASSERT_FALSE(NewService(cfg, pl)->Install());
  std::string unit = *base::ReadFile(tmp.Join("units/halvora.service"));
  std::string want =
      "ExecStart=\"" + tmp.Join("opt/a$b%%c/halvora-launcher") + "\" \"-data\" \"/srv/100%%$$x\" \"run\"\n";
  EXPECT_NE(unit.find(want), std::string::npos) << unit;

  // systemd's own check, where it is installed.
  std::string analyze = base::LookPath("systemd-analyze");
  if (!analyze.empty()) {
    base::CommandResult r;
    base::RunCommand(base::Context(), {analyze, "verify", tmp.Join("units/halvora.service")}, {}, &r);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.err.find("not executable"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Unknown"), std::string::npos) << r.err;  // every setting is one systemd knows
  }

  for (std::string odd : {"q\"uote", "back\\slash", "tab\there", "apo'strophe"}) {
    std::string bad = MakeExe(tmp.Join(odd));
    pl = {.exePath = bad, .unitDir = tmp.Join("units-" + odd), .systemctl = "/bin/true"};
    EXPECT_EQ(NewService(cfg, pl)->Install().message(),
              "refusing to register " + base::Quote(bad) +
                  ": systemd cannot start a program whose path holds quotes, backslashes or control characters; copy "
                  "the launcher to a plain path such as /usr/local/bin and install from there");
  }
}

// What the unit asks of systemd besides the command: room for open files,
// the journal's name for its lines, and a service that comes back after a
// crash but never after a stop, with no start limit to leave it dead.
// What install registered reads back word for word, whatever the folder's
// name holds.
TEST(Install, RegisteredArgsReadBackWhatInstallWrote) {
  TempDir tmp;
  ServicePlatform pl{.exePath = MakeExe(tmp.Join("opt/100%$bin")), .unitDir = tmp.Join("units"),
                     .systemctl = "/bin/true"};
  ServiceConfig cfg;
  EXPECT_EQ(RegisteredArgs(cfg, pl).error().message(), "service Halvora is not installed");
  cfg.arguments = {"-data", "/srv/my data/100%$x \"q\" back\\slash\ttab 'a'", "-channel", "beta", "", "run"};
  ASSERT_FALSE(NewService(cfg, pl)->Install());
  auto args = RegisteredArgs(cfg, pl);
  ASSERT_TRUE(args) << args.error().message();
  EXPECT_EQ(*args, cfg.arguments);
  EXPECT_EQ(SplitSystemdCommand("/a/b%%c x\\ y 'q r' \"s\\\"t\" $$u"),
            (std::vector<std::string>{"/a/b%c", "x y", "q r", "s\"t", "$u"}));
}

TEST(UnitFile, CommandPathLimitsLogNameAndRecovery) {
  EXPECT_EQ(QuoteSystemdCommand("/opt/a$b/100%/halvora-launcher"), "\"/opt/a$b/100%%/halvora-launcher\"");
  std::string unit = UnitFile(ServiceConfig{}, "/usr/local/bin/halvora-launcher");
  // Each setting in its section: [Unit] settings before [Service].
  size_t service = unit.find("\n[Service]\n");
  ASSERT_NE(service, std::string::npos) << unit;
  const struct {
    std::string line;
    bool inService;
  } want[] = {
      {"StartLimitIntervalSec=0", false}, {"Restart=on-failure", true},  {"RestartSec=10", true},
      {"SyslogIdentifier=halvora", true}, {"LimitNOFILE=8192", true},
  };
  for (const auto& w : want) {
    size_t at = unit.find("\n" + w.line + "\n");
    ASSERT_NE(at, std::string::npos) << w.line << "\n" << unit;
    EXPECT_EQ(at > service, w.inService) << w.line;
  }
}

// The notices reach systemd's socket whether it names a path or an abstract
// socket; a value that names neither is an error, and without the variable
// there is nothing to send.
TEST(Notify, SendsTheStateToTheSocketSystemdNamed) {
  TempDir tmp;
  const std::string abstractName = fmt::format("@halvora-notify-test-{}", ::getpid());
  for (const std::string& name : {tmp.Join("notify"), abstractName}) {
    SCOPED_TRACE(name);
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    name.copy(addr.sun_path, name.size());
    if (name[0] == '@') addr.sun_path[0] = '\0';
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr),
                     static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())),
              0);
    {
      testsupport::ScopedEnv env("NOTIFY_SOCKET", name);
      EXPECT_TRUE(UnderSystemd());
      EXPECT_FALSE(NotifySystemd("READY=1"));
    }
    char buf[64];
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    ::close(fd);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "READY=1");
  }

  {
    testsupport::ScopedEnv env("NOTIFY_SOCKET", "relative/notify");
    EXPECT_EQ(NotifySystemd("READY=1").message(), "notify systemd: NOTIFY_SOCKET is not a socket path: relative/notify");
  }
  {
    testsupport::ScopedEnv env("NOTIFY_SOCKET", tmp.Join("nobody-listens"));
    EXPECT_NE(NotifySystemd("READY=1").message().find("notify systemd: send to " + tmp.Join("nobody-listens") + ": "),
              std::string::npos);
  }
  testsupport::ScopedEnv env("NOTIFY_SOCKET", "");
  EXPECT_FALSE(UnderSystemd());
  EXPECT_FALSE(NotifySystemd("READY=1"));
}

}  // namespace
}  // namespace launcher
