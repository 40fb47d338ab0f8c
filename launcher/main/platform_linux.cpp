#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/file.h"
#include "base/log.h"
#include "launcher/main/service.h"
#include "launcher/window/window.h"

namespace launcher {

namespace {

pthread_t mainThread;

// Libraries may start threads before main() runs (WebKit's JavaScript engine
// does), and those threads don't have the stop signals blocked. A stop signal
// the kernel hands to one of them would end the process at once, leaving the
// agent running; this handler passes it on to the main thread, which blocks it
// until its sigwait takes it.
void forwardStopSignal(int sig) { ::pthread_kill(mainThread, sig); }

std::string selfExe() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void prepareProcess() {
  // The signals that stop the service are taken by one thread with sigwait;
  // block them before any other thread exists so that all inherit the mask.
  sigset_t set = stopSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  mainThread = ::pthread_self();
  struct sigaction forward = {};
  forward.sa_handler = forwardStopSignal;
  sigemptyset(&forward.sa_mask);
  forward.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &forward, nullptr);
  ::sigaction(SIGTERM, &forward, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  // A long-running service whose few threads are idle most of the time: one
  // extra malloc arena rather than one per thread, and a fixed size above
  // which blocks (the file buffers of a download or a hash) are mapped and
  // handed back whole when freed. glibc would otherwise raise that size after
  // the first such free and keep later buffers in an arena for good.
  ::mallopt(M_ARENA_MAX, 2);
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}

std::vector<std::string> commandArgs(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

base::Error runWindow(const std::string& address) {
  // An interactive program: Ctrl+C and the session's end stop it as usual.
  sigset_t set = stopSignals();
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  // The window with its web view is the program next to this one; without
  // it, the same checks run here and the page opens in the browser.
  std::string windowExe = base::JoinPath(base::DirName(selfExe()), "halvora-window");
  if (::access(windowExe.c_str(), X_OK) == 0) {
    char* windowArgv[] = {windowExe.data(), nullptr};
    ::execv(windowExe.c_str(), windowArgv);
    base::Logf("pairing window: can't run {}: {}", windowExe, base::ErrnoText(errno));
  }
  return window::Run(address);
}

}  // namespace launcher
