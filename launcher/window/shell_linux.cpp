// The desktop around the window on Linux: the browser opener and the web
// view's data folder.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "base/file.h"
#include "base/process.h"
#include "launcher/window/internal.h"

extern char** environ;

namespace window {

namespace {

// How long xdg-open may take to hand the page over. Where no desktop service
// takes it, xdg-open runs the browser itself and stays until the browser is
// closed; it is left to run then.
constexpr int kOpenWaitMs = 5000;

}  // namespace

std::string userDataFolder(const char* xdgDataHome, const char* home) {
  std::string base;
  if (xdgDataHome && xdgDataHome[0] == '/') {
    base = xdgDataHome;
  } else {
    base = base::JoinPath(home ? home : "", ".local/share");
  }
  return base::JoinPath(base::JoinPath(base, "halvora"), "webview");
}

std::string userDataFolder() {
  const char* home = ::getenv("HOME");
  if (!home || !*home) {
    if (const passwd* pw = ::getpwuid(::getuid())) home = pw->pw_dir;
  }
  return userDataFolder(::getenv("XDG_DATA_HOME"), home);
}

void warnOnStderr(const std::string& text) { std::cerr << kTitle << ": " << text << std::endl; }

// Not base::RunCommand: that one reads the command's output to its end, and a
// browser started by xdg-open would inherit the pipes and hold us until it is
// closed. xdg-open gets no input, our own standard output and error, and its
// own session, so that it outlives us when it keeps the browser.
base::Error openBrowser(const std::string& address) {
  std::string exe = base::LookPath("xdg-open");
  if (exe.empty()) return base::Error("exec: \"xdg-open\": executable file not found in $PATH");

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // The launcher blocks SIGINT and SIGTERM and ignores SIGPIPE; the child must not.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);

  std::string arg0 = "xdg-open";
  char* argv[] = {arg0.data(), const_cast<char*>(address.c_str()), nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, exe.c_str(), &fa, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return base::Error("exec: \"xdg-open\": " + base::ErrnoText(rc), base::SysError("exec", rc));

  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd p = {pidfd, POLLIN, 0};
    int n;
    while ((n = ::poll(&p, 1, kOpenWaitMs)) < 0 && errno == EINTR) {
    }
    ::close(pidfd);
    if (n == 0) return {};  // still running: it is the browser now
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
    return base::Error("xdg-open: exit status " + std::to_string(WEXITSTATUS(status)));
  if (WIFSIGNALED(status)) return base::Error("xdg-open: signal: " + std::string(::strsignal(WTERMSIG(status))));
  return {};
}

}  // namespace window
