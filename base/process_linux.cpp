/*
 * Runs commands on Linux. LookPath resolves the executable, then RunCommand forks and execs it
 * with pipes for stdin, stdout and stderr. One poll loop feeds stdin, drains both outputs into
 * capped buffers, and watches a wake pipe that the context's stop callback writes to. When the
 * pipes have closed, the child is reaped and its status is turned into an exit code, a signal or
 * the context's error.
 */
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/file.h"
#include "base/strings.h"

extern char** environ;

namespace base {

std::string LookPath(const std::string& name) {
  // A name with a slash is checked as given and never searched in PATH.
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : "";
  const char* path = ::getenv("PATH");
  // A fixed list is used when PATH is unset; an empty entry means the current folder.
  for (const std::string& dir : Split(path ? path : "/usr/local/bin:/usr/bin:/bin", ':')) {
    std::string full = JoinPath(dir.empty() ? "." : dir, name);
    struct stat st;
    if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(full.c_str(), X_OK) == 0) return full;
  }
  return "";
}

Error RunCommand(const Context& ctx, const std::vector<std::string>& argv, const CommandOptions& opts,
                 CommandResult* result) {
  if (argv.empty()) return Error("exec: no command");
  // A command that exits before reading its input must not end the launcher.
  static const bool sigpipeIgnored = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)sigpipeIgnored;
  if (ctx.Done()) return ctx.Err();
  std::string exe = LookPath(argv[0]);
  if (exe.empty()) return Error("exec: " + Quote(argv[0]) + ": executable file not found in $PATH");

  int outp[2], errp[2], inp[2], wake[2];
  // The wake pipe is non-blocking, so the stop callback never blocks and the drain loop stops when
  // it is empty.
  if (::pipe2(outp, O_CLOEXEC) || ::pipe2(errp, O_CLOEXEC) || ::pipe2(inp, O_CLOEXEC) ||
      ::pipe2(wake, O_CLOEXEC | O_NONBLOCK))
    return SysError("pipe", errno);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : opts.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // An empty opts.env passes the launcher's own environment.
  char** env = opts.env.empty() ? environ : envp.data();

  pid_t pid = ::fork();
  if (pid < 0) return SysError("fork", errno);
  // A failed chdir or execve exits with 127, which looks the same as a command that exits with 127
  // itself.
  if (pid == 0) {
    // Child: only async-signal-safe calls from here on.
    ::dup2(inp[0], 0);
    ::dup2(outp[1], 1);
    ::dup2(errp[1], 2);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (!opts.dir.empty() && ::chdir(opts.dir.c_str()) != 0) ::_exit(127);
    ::execve(exe.c_str(), args.data(), env);
    ::_exit(127);
  }
  ::close(inp[0]);
  ::close(outp[1]);
  ::close(errp[1]);
  // Gives -1 where pidfd_open is unsupported; the kill path then signals the pid directly.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));

  // Cancellation wakes the poll loop through a pipe.
  std::stop_callback onStop(ctx.Token(), [w = wake[1]] {
    char c = 1;
    [[maybe_unused]] ssize_t n = ::write(w, &c, 1);
  });

  CommandResult res;
  std::string_view pendingIn = opts.stdinData;
  int inFd = inp[1];
  // With no input the write end is closed at once, so the child sees end of file.
  if (pendingIn.empty()) {
    ::close(inFd);
    inFd = -1;
  } else {
    ::fcntl(inFd, F_SETFL, O_NONBLOCK);
  }
  int fds[2] = {outp[0], errp[0]};
  std::string* bufs[2] = {&res.out, &res.err};
  bool killed = false;
  // The loop runs until both outputs reach end of file and input is done; a process left holding a
  // pipe open keeps it running.
  while (fds[0] >= 0 || fds[1] >= 0 || inFd >= 0) {
    pollfd p[4];
    int n = 0;
    int idx[4];
    for (int k = 0; k < 2; ++k)
      if (fds[k] >= 0) {
        p[n] = {fds[k], POLLIN, 0};
        idx[n++] = k;
      }
    if (inFd >= 0) {
      p[n] = {inFd, POLLOUT, 0};
      idx[n++] = 2;
    }
    p[n] = {wake[0], POLLIN, 0};
    idx[n++] = 3;
    if (::poll(p, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < n; ++k) {
      if (!p[k].revents) continue;
      if (idx[k] == 3) {
        // Kills only once; the wake pipe is drained so poll stops reporting it.
        if (!killed) {
          if (pidfd >= 0) ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
          else ::kill(pid, SIGKILL);
          killed = true;
        }
        char drain[16];
        while (::read(wake[0], drain, sizeof drain) > 0) {
        }
        continue;
      }
      if (idx[k] == 2) {
        ssize_t w = ::write(inFd, pendingIn.data(), pendingIn.size());
        if (w > 0) pendingIn.remove_prefix(static_cast<size_t>(w));
        // Any write error other than EAGAIN drops the rest of the input.
        if (w < 0 && errno != EAGAIN) pendingIn = {};
        if (pendingIn.empty()) {
          ::close(inFd);
          inFd = -1;
        }
        continue;
      }
      int which = idx[k];
      char buf[8192];
      ssize_t r = ::read(fds[which], buf, sizeof buf);
      if (r <= 0) {
        if (r < 0 && errno == EINTR) continue;
        ::close(fds[which]);
        fds[which] = -1;
        continue;
      }
      std::string& b = *bufs[which];
      // Bytes past maxOutput are read and discarded, so the child is never stalled on a full pipe;
      // with maxOutput 10, 8 kept and 5 read, 2 are appended.
      size_t room = opts.maxOutput > b.size() ? opts.maxOutput - b.size() : 0;
      b.append(buf, std::min(room, static_cast<size_t>(r)));
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (pidfd >= 0) ::close(pidfd);
  ::close(wake[0]);
  ::close(wake[1]);

  if (WIFEXITED(status)) {
    res.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    res.signal = WTERMSIG(status);
  }
  if (result) *result = res;
  // After cancellation, a killed or failing command reports the context's error instead of its
  // status.
  if (ctx.Done() && (killed || res.exitCode != 0)) return ctx.Err();
  if (res.signal) return Error(std::string("signal: ") + (res.signal == SIGKILL ? "killed" : ::strsignal(res.signal)));
  if (res.exitCode != 0) return Error("exit status " + std::to_string(res.exitCode));
  return {};
}

}  // namespace base
