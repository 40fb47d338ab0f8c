// halvora-fake-agent: a stand-in for the monitoring agent.
//
// It takes the agent's command line and, steered by its environment:
//   HALVORA_FAKE_AGENT_LOG=<file>  appends one line per start:
//       pid <TAB> working folder <TAB> standard input <TAB> open descriptors
//       above 2 (comma-separated) <TAB> the arguments, tab-separated
//   HALVORA_FAKE_AGENT_CHILD=<file>  starts a child process of its own that
//       outlives it (as a helper an agent starts might), then writes one line
//       to the file (which may be a FIFO): agent pid <SP> child pid <SP> the
//       parent-death signal the agent was started with (0: none)
//   HALVORA_FAKE_AGENT_ORPHAN=1    keeps running when its parent goes away,
//       as the agent of an older launcher would
//   HALVORA_FAKE_AGENT_EXIT=<n>    exits at once with status n (after the above)
// Otherwise it prints one heartbeat line and runs until it is killed (or its
// parent goes away, so that a crashed test leaves nothing behind). Whatever
// it leaves running ends by itself after ten minutes at the latest.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string link(const char* path) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(path, buf, sizeof buf - 1);
  return n < 0 ? std::string("?") : std::string(buf, static_cast<size_t>(n));
}

std::string openFds() {
  std::string out;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return "?";
  int self = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd <= 2 || fd == self) continue;
    if (!out.empty()) out += ',';
    out += e->d_name;
  }
  ::closedir(d);
  return out;
}

// Waits for signals, for at most ten minutes.
[[noreturn]] void linger() {
  ::alarm(600);
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  // Its output is the launcher's, often a pipe that a test stops reading once
  // the launcher is gone: a heartbeat into it must not kill an agent that
  // outlives its launcher on purpose.
  ::signal(SIGPIPE, SIG_IGN);
  int startedWith = 0;
  ::prctl(PR_GET_PDEATHSIG, &startedWith);
  const bool orphan = ::getenv("HALVORA_FAKE_AGENT_ORPHAN") != nullptr;
  if (orphan) {
    ::prctl(PR_SET_PDEATHSIG, 0);
  } else {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() == 1) return 1;  // the parent is already gone
  }

  if (const char* log = ::getenv("HALVORA_FAKE_AGENT_LOG")) {
    char cwd[PATH_MAX];
    std::string line = std::to_string(::getpid()) + '\t' + (::getcwd(cwd, sizeof cwd) ? cwd : "?") + '\t' +
                       link("/proc/self/fd/0") + '\t' + openFds();
    for (int i = 0; i < argc; ++i) line += std::string("\t") + argv[i];
    line += '\n';
    int fd = ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 125;
    ::close(fd);
  }
  if (const char* report = ::getenv("HALVORA_FAKE_AGENT_CHILD")) {
    pid_t child = ::fork();
    if (child < 0) return 124;
    if (child == 0) linger();
    std::string line = std::to_string(::getpid()) + ' ' + std::to_string(child) + ' ' + std::to_string(startedWith) + '\n';
    int fd = ::open(report, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 125;
    ::close(fd);
  }
  if (const char* code = ::getenv("HALVORA_FAKE_AGENT_EXIT")) return std::atoi(code);

  std::printf("halvora-fake-agent: running\n");
  std::fflush(stdout);
  if (orphan) linger();
  for (;;) ::pause();
}
