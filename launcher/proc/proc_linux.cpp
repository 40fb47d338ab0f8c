#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/file.h"
#include "launcher/proc/proc.h"

extern char** environ;

namespace proc {
namespace {

// The agent process. It is watched and signalled through a pidfd, so a
// recycled process id can never be hit.
class process final : public update::Process {
 public:
  explicit process(base::UniqueFd pidfd) : pidfd_(std::move(pidfd)) {
    waiter_ = std::jthread([this] { wait(); });
  }

  // An agent is never left running behind its handle.
  ~process() override {
    Stop();
    waiter_.join();
  }

  base::Event Done() override { return done_; }

  base::Error Stop() override {
    std::lock_guard lock(mu_);
    if (stopped_) return {};
    stopped_ = true;
    // Until the waiter has reaped it, the process is at worst a zombie: the
    // signal can only reach this process.
    if (reaped_) return {};
    if (::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0) != 0) return base::SysError("kill", errno);
    return {};
  }

 private:
  void wait() {
    siginfo_t info;
    // Wait for the end without reaping, so that Stop never races a reaped id.
    while (::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    {
      std::lock_guard lock(mu_);
      while (::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED) != 0 && errno == EINTR) {
      }
      reaped_ = true;
    }
    done_.Set();
  }

  base::UniqueFd pidfd_;
  base::Event done_;
  std::mutex mu_;
  bool stopped_ = false;  // under mu_: Stop acts once
  bool reaped_ = false;   // under mu_
  std::jthread waiter_;
};

// What the child reports through its pipe when it could not start.
struct childFailure {
  int step;  // 0: chdir, 1: exec
  int err;
};

// true when the open file begins with "#!".
bool isScript(int fd) {
  char head[2];
  return ::pread(fd, head, 2, 0) == 2 && head[0] == '#' && head[1] == '!';
}

base::Result<std::unique_ptr<update::Process>> start(const std::vector<std::string>& args, const std::string& dir,
                                                      const std::string& path, int fd) {
  std::vector<std::string> argv;
  argv.push_back(path);
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  // A script is run by its interpreter through /dev/fd/N, so its descriptor has
  // to survive the exec; a binary's must not leak into the agent.
  const bool keepFd = fd >= 0 && isScript(fd);

  base::UniqueFd devnull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!devnull.valid()) return base::Fail(base::PathError("open", "/dev/null", errno));
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return base::Fail(base::SysError("pipe", errno));
  base::UniqueFd reportRead(report[0]), reportWrite(report[1]);

  pid_t pid = ::fork();
  if (pid < 0) return base::Fail(base::PathError("fork/exec", path, errno));
  if (pid == 0) {
    // Child: only async-signal-safe calls from here on.
    auto fail = [&](int step) {
      childFailure f{step, errno};
      [[maybe_unused]] ssize_t n = ::write(report[1], &f, sizeof f);
      ::_exit(127);
    };
    ::dup2(devnull.get(), 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // The launcher ignores SIGPIPE; the agent gets the default back.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) fail(0);
    // Nothing else the launcher holds open (sockets, secret files) goes to the agent.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    if (keepFd) ::fcntl(fd, F_SETFD, 0);
    if (fd >= 0) ::fexecve(fd, cargv.data(), environ);
    else ::execve(path.c_str(), cargv.data(), environ);
    fail(1);
    ::_exit(127);
  }
  reportWrite.reset();
  childFailure f{};
  ssize_t n;
  while ((n = ::read(reportRead.get(), &f, sizeof f)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof f)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (f.step == 0) return base::Fail(base::PathError("chdir", dir, f.err));
    return base::Fail(base::PathError("fork/exec", path, f.err));
  }
  // Nothing reported: the exec went through.
  base::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd.valid()) {
    int err = errno;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return base::Fail(base::SysError("pidfd_open", err));
  }
  return std::make_unique<process>(std::move(pidfd));
}

}  // namespace

update::StartFunc Starter(std::vector<std::string> args, std::string dir) {
  return [args = std::move(args), dir = std::move(dir)](const std::string& path, int fd) {
    return start(args, dir, path, fd);
  };
}

}  // namespace proc
