#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "base/file.h"
#include "base/log.h"
#include "base/strings.h"
#include "launcher/datadir/datadir.h"
#include "launcher/proc/proc.h"
#include "launcher/proc/internal.h"

extern char** environ;

namespace proc {
namespace {

// ---- what the system tells about a process ------------------------------------------

// The fields of /proc/<pid>/stat that identify a process and its group.
struct procStat {
  char state = 0;
  pid_t group = 0;
  pid_t session = 0;
  uint64_t startTime = 0;  // clock ticks after boot
};

std::optional<procStat> readStat(pid_t pid) {
  base::UniqueFd fd(::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  char buf[1024];
  ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  std::string_view text(buf, static_cast<size_t>(n));
  // The command name in parentheses may hold anything, blanks and ")" too.
  size_t paren = text.rfind(')');
  if (paren == std::string_view::npos) return std::nullopt;
  std::vector<std::string> f = base::Split(std::string(base::TrimSpace(text.substr(paren + 1))), ' ');
  // f[0] is field 3 (state), f[2] field 5 (group), f[3] field 6 (session), f[19] field 22 (start time).
  if (f.size() < 20 || f[0].size() != 1) return std::nullopt;
  procStat st;
  st.state = f[0][0];
  auto num = [](const std::string& t, auto& out) {
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    return ec == std::errc() && end == t.data() + t.size();
  };
  if (!num(f[2], st.group) || !num(f[3], st.session) || !num(f[19], st.startTime)) return std::nullopt;
  return st;
}

std::string bootID() {
  auto id = base::ReadFile("/proc/sys/kernel/random/boot_id", 128);
  return id ? std::string(base::TrimSpace(*id)) : std::string();
}

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfdKill(int pidfd) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0)); }

// ---- the agent record --------------------------------------------------------------------

// The running agent as noted in the data folder: enough to find it, and the
// processes of its group, again after the launcher was killed, and to never
// take another process for it (a process id alone can be reused).
struct agentRecord {
  pid_t pid = 0;
  uint64_t startTime = 0;
  pid_t session = 0;
  std::string boot;

  std::string text() const {
    return std::to_string(pid) + " " + std::to_string(startTime) + " " + std::to_string(session) + " " + boot + "\n";
  }
  static std::optional<agentRecord> parse(std::string_view text) {
    std::vector<std::string> f = base::Split(std::string(base::TrimSpace(text)), ' ');
    if (f.size() != 4 || f[3].empty()) return std::nullopt;
    agentRecord r;
    auto num = [](const std::string& t, auto& out) {
      auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
      return ec == std::errc() && end == t.data() + t.size();
    };
    if (!num(f[0], r.pid) || !num(f[1], r.startTime) || !num(f[2], r.session) || r.pid <= 1) return std::nullopt;
    r.boot = f[3];
    return r;
  }
};

// A small regular file of the data folder, read without following a link or
// blocking on anything that is not a file.
std::optional<std::string> readSmallFile(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat st;
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  char buf[256];
  ssize_t n = ::pread(fd.get(), buf, sizeof buf, 0);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

base::Error writeRecord(const std::string& path, pid_t pid) {
  auto st = readStat(pid);
  if (!st) return base::Error("no process " + std::to_string(pid));
  agentRecord r{pid, st->startTime, ::getsid(0), bootID()};
  return base::WriteFileAtomic(path, r.text(), {.prefix = ".agent-pid-", .mode = 0600});
}

// Removes the record if it still names pid.
void removeRecord(const std::string& path, pid_t pid) {
  auto text = readSmallFile(path);
  if (!text) return;
  auto r = agentRecord::parse(*text);
  if (!r || r->pid == pid) ::unlink(path.c_str());
}

// ---- the agent process -------------------------------------------------------------------

// The agent process, leader of a process group of its own. It is watched and
// signalled through a pidfd, and its group is signalled only while it is not
// yet reaped, so a recycled process id can never be hit.
class process final : public update::Process {
 public:
  process(pid_t pid, base::UniqueFd pidfd, std::string record)
      : pid_(pid), pidfd_(std::move(pidfd)), record_(std::move(record)) {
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
    // The group first: the agent's helpers go with it. Then the agent itself,
    // in case it left its group.
    ::kill(-pid_, SIGKILL);
    if (pidfdKill(pidfd_.get()) != 0) return base::SysError("kill", errno);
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
      // Whatever the agent started goes with it, however it ended. Its
      // unreaped process still holds the group's id.
      ::kill(-pid_, SIGKILL);
      while (::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED) != 0 && errno == EINTR) {
      }
      reaped_ = true;
    }
    if (!record_.empty()) removeRecord(record_, pid_);
    done_.Set();
  }

  const pid_t pid_;
  base::UniqueFd pidfd_;
  const std::string record_;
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
                                                      const std::string& record, const std::string& path, int fd) {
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

  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return base::Fail(base::PathError("fork/exec", path, errno));
  if (pid == 0) {
    // Child: only async-signal-safe calls from here on.
    auto fail = [&](int step) {
      childFailure f{step, errno};
      [[maybe_unused]] ssize_t n = ::write(report[1], &f, sizeof f);
      ::_exit(127);
    };
    // A process group of its own, ended as a whole; and ended when the
    // launcher ends, however it ends. A launcher gone before the signal was
    // set can't send it any more: then the agent doesn't start.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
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
  // Also here, so the group exists before anything signals it.
  ::setpgid(pid, pid);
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
  if (!record.empty()) {
    // Not fatal: the agent still ends with this launcher; only a leftover
    // of a crash would go unnoticed by the next one.
    if (base::Error err = writeRecord(record, pid)) base::Logf("agent: can't note the running agent: {}", err.message());
  }
  return std::make_unique<process>(pid, std::move(pidfd), record);
}

// ---- ending what an earlier launcher left ------------------------------------------------

// Kills the processes an earlier launcher's agent left: the agent itself
// (its id and start time match) and the members of its group that belong to
// that launcher's session and started no earlier than the agent. Returns
// their ids.
std::vector<pid_t> endLeftovers(const agentRecord& rec) {
  std::vector<pid_t> ended;
  auto leader = readStat(rec.pid);
  const bool leaderIsOurs = leader && leader->startTime == rec.startTime;
  // The id now belongs to another process: so does any group of that id.
  if (leader && !leaderIsOurs) return ended;

  std::set<std::pair<pid_t, uint64_t>> signalled;
  std::vector<base::UniqueFd> waits;
  const pid_t self = ::getpid();
  auto matches = [&](pid_t pid, const procStat& st) {
    if (pid == self || st.state == 'Z' || st.state == 'X') return false;
    if (pid == rec.pid) return st.startTime == rec.startTime;
    return st.group == rec.pid && st.session == rec.session && st.startTime >= rec.startTime;
  };
  // Members may fork while they are found: look again until none is new.
  for (int round = 0; round < 10; ++round) {
    std::vector<std::pair<pid_t, base::UniqueFd>> found;
    DIR* d = ::opendir("/proc");
    if (!d) break;
    while (dirent* e = ::readdir(d)) {
      pid_t pid = 0;
      std::string_view name(e->d_name);
      auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
      if (ec != std::errc() || end != name.data() + name.size()) continue;
      auto st = readStat(pid);
      if (!st || !matches(pid, *st) || signalled.contains({pid, st->startTime})) continue;
      // Checked again through the pidfd: it names this very process.
      base::UniqueFd fd(pidfdOpen(pid));
      if (!fd.valid()) continue;
      auto again = readStat(pid);
      if (!again || again->startTime != st->startTime || !matches(pid, *again)) continue;
      signalled.insert({pid, st->startTime});
      found.emplace_back(pid, std::move(fd));
    }
    ::closedir(d);
    // While the verified agent lives, its id can't name another group: end
    // the whole group at once, so that nothing it forks meanwhile escapes.
    if (round == 0 && leaderIsOurs && leader->group == rec.pid) ::kill(-rec.pid, SIGKILL);
    if (found.empty()) break;
    for (auto& [pid, fd] : found) {
      pidfdKill(fd.get());
      ended.push_back(pid);
      waits.push_back(std::move(fd));
    }
  }
  // They are gone before a new agent starts; SIGKILL takes a moment at most.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (const base::UniqueFd& fd : waits) {
    pollfd p{fd.get(), POLLIN, 0};
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) >= 0 || errno != EINTR) break;
    }
  }
  return ended;
}

}  // namespace

update::StartFunc Starter(std::vector<std::string> args, std::string dir, std::string record) {
  return [args = std::move(args), dir = std::move(dir), record = std::move(record)](const std::string& path, int fd) {
    return start(args, dir, record, path, fd);
  };
}

// ---- the data folder's claim ------------------------------------------------------------

// An open-file-description lock on the lock file: it belongs to this open
// file, is let go when the process ends however it ends, and is not lost
// when some other part of the launcher opens and closes the same file.
struct Claim::held {
  base::UniqueFd fd;
};

Claim::Claim() = default;
Claim::Claim(Claim&&) noexcept = default;
Claim& Claim::operator=(Claim&&) noexcept = default;
Claim::~Claim() = default;

base::Result<Claim> ClaimDataDir(const std::string& dataDir) {
  const std::string path = datadir::Path(dataDir, datadir::kLauncherLock);
  base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!fd.valid()) return base::Fail(base::PathError("open", path, errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return base::Fail(base::Error(path + " is not a regular file"));
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (::fcntl(fd.get(), F_OFD_SETLK, &fl) != 0) {
    int e = errno;
    if (e != EAGAIN && e != EACCES) return base::Fail(base::PathError("lock", path, e));
    // The file is never removed, so the holder's id is the one in it.
    char buf[32];
    ssize_t n = ::pread(fd.get(), buf, sizeof buf, 0);
    return base::Fail(claimedError(dataDir, std::string_view(buf, n > 0 ? static_cast<size_t>(n) : 0)));
  }
  std::string own = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd.get(), 0) != 0 ||
      ::pwrite(fd.get(), own.data(), own.size(), 0) != static_cast<ssize_t>(own.size()))
    return base::Fail(base::PathError("write", path, errno));

  // Only the holder of the claim may end what the record names: a second
  // launcher must never end the first one's agent.
  const std::string recordPath = datadir::Path(dataDir, datadir::kAgentRecord);
  if (auto noted = readSmallFile(recordPath)) {
    auto rec = agentRecord::parse(*noted);
    if (rec && rec->boot == bootID()) {
      std::vector<pid_t> ended = endLeftovers(*rec);
      if (!ended.empty()) {
        std::string ids;
        for (pid_t p : ended) ids += (ids.empty() ? "" : ", ") + std::to_string(p);
        base::Logf("ended what an earlier launcher left running on this data folder: pid {}", ids);
      }
    }
    ::unlink(recordPath.c_str());
  }
  Claim c;
  c.held_ = std::make_unique<Claim::held>();
  c.held_->fd = std::move(fd);
  return c;
}

}  // namespace proc
