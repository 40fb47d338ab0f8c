// Real child processes: the fake agent, started from an open descriptor as
// the launcher starts the verified agent.
#include "launcher/proc/proc.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "base/clock.h"
#include "base/file.h"
#include "base/process.h"
#include "base/strings.h"
#include "launcher/datadir/datadir.h"

namespace proc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Waits for the process to end; the limit only keeps a broken build from hanging.
bool WaitDone(update::Process& p) {
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 60s, *base::SystemClock());
  bool done = p.Done().Wait(ctx);
  cancel();
  return done;
}

// A pidfd of a process (not necessarily a child of ours); invalid when the
// process is gone.
base::UniqueFd PidFd(pid_t pid) { return base::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

// Whether the process has ended, waiting up to limitMs for it.
bool Ended(const base::UniqueFd& pidfd, int limitMs = 60'000) {
  if (!pidfd.valid()) return true;
  pollfd p{pidfd.get(), POLLIN, 0};
  return ::poll(&p, 1, limitMs) == 1;
}

// What the fake agent reports once its helper process runs.
struct Report {
  pid_t agent = 0, child = 0;
  int deathSignal = -1;  // the parent-death signal it was started with
};

// The report's line among text: the agent's own output may come with it.
Report ParseReport(const std::string& text) {
  for (const std::string& line : base::Split(text, '\n')) {
    std::vector<std::string> f = base::Split(line, ' ');
    if (f.size() == 3 && std::atoi(f[0].c_str()) > 0)
      return {std::atoi(f[0].c_str()), std::atoi(f[1].c_str()), std::atoi(f[2].c_str())};
  }
  return {};
}

// Reads a FIFO until its writer closes it; the limit only keeps a broken
// build from hanging.
std::string ReadFifo(const std::string& path) {
  std::string out;
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  pollfd p{fd.get(), POLLIN, 0};
  char buf[128];
  while (fd.valid() && ::poll(&p, 1, 60'000) == 1) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EAGAIN)) break;
    if (n > 0) out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

class ProcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/halvora-proc-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    log_ = dir_ + "/agent.log";
    ::setenv("HALVORA_FAKE_AGENT_LOG", log_.c_str(), 1);
    ::unsetenv("HALVORA_FAKE_AGENT_EXIT");
    fifo_ = dir_ + "/report";
    ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
  }
  void TearDown() override {
    for (const char* name : {"HALVORA_FAKE_AGENT_LOG", "HALVORA_FAKE_AGENT_EXIT", "HALVORA_FAKE_AGENT_CHILD",
                             "HALVORA_FAKE_AGENT_ORPHAN"})
      ::unsetenv(name);
    fs::remove_all(dir_);
  }

  // The fields of each line the fake agent logged.
  std::vector<std::vector<std::string>> starts() {
    std::vector<std::vector<std::string>> out;
    auto text = base::ReadFile(log_);
    if (!text) return out;
    for (const std::string& line : base::Split(*text, '\n'))
      if (!line.empty()) out.push_back(base::Split(line, '\t'));
    return out;
  }

  base::UniqueFd open(const std::string& path) {
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd.valid()) << path;
    return fd;
  }

  std::string dir_, log_, fifo_;
};

TEST_F(ProcTest, StartsFromTheDescriptorWithTheAgentsCommandLine) {
  ::setenv("HALVORA_FAKE_AGENT_EXIT", "3", 1);
  base::UniqueFd exe = open(HALVORA_FAKE_AGENT);
  // A descriptor without close-on-exec in the launcher must not reach the agent.
  base::UniqueFd leaky(::open("/dev/null", O_RDONLY));
  std::string data = dir_ + "/data dir";
  fs::create_directory(data);

  // The path names a file that does not exist: only the descriptor can be run.
  std::string path = data + "/agent/current/halvora-agent";
  auto p = AgentStarter(data)(path, exe.get());
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_TRUE(WaitDone(**p));
  EXPECT_FALSE((*p)->Stop());  // ended on its own: nothing to stop

  auto s = starts();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0][1], data);         // working folder
  EXPECT_EQ(s[0][2], "/dev/null");  // standard input
  EXPECT_EQ(s[0][3], "");           // nothing else open
  EXPECT_EQ(std::vector<std::string>(s[0].begin() + 4, s[0].end()),
            (std::vector<std::string>{path, "-creds", data + "/device.cred", "-data", data}));
}

TEST_F(ProcTest, StartsAScriptFromItsDescriptor) {
  std::string script = dir_ + "/agent.sh";
  ASSERT_FALSE(base::WriteFileAtomic(
      script, "#!/bin/sh\nHALVORA_FAKE_AGENT_EXIT=0 exec '" + std::string(HALVORA_FAKE_AGENT) + "' \"$@\"\n", {.mode = 0700}));
  base::UniqueFd exe = open(script);

  auto p = Starter({"-data", "x y"}, dir_)(script, exe.get());
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_TRUE(WaitDone(**p));
  auto s = starts();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(std::vector<std::string>(s[0].begin() + 5, s[0].end()), (std::vector<std::string>{"-data", "x y"}));
  // Only the child's copy of the descriptor was kept open across the exec.
  EXPECT_EQ(::fcntl(exe.get(), F_GETFD), FD_CLOEXEC);
}

TEST_F(ProcTest, StopKillsARunningAgentOnce) {
  base::UniqueFd exe = open(HALVORA_FAKE_AGENT);
  auto p = Starter({}, "")(HALVORA_FAKE_AGENT, exe.get());
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_FALSE((*p)->Done().IsSet());
  EXPECT_FALSE((*p)->Stop());
  ASSERT_TRUE(WaitDone(**p));  // the fake agent never ends by itself
  EXPECT_FALSE((*p)->Stop());
}

TEST_F(ProcTest, DroppingTheHandleEndsTheAgent) {
  auto p = Starter({}, "")(HALVORA_FAKE_AGENT, -1);  // by path
  ASSERT_TRUE(p) << p.error().message();
  base::Event done = (*p)->Done();
  p->reset();
  EXPECT_TRUE(done.IsSet());
}

// The agent leads a process group of its own, dies with the launcher, and
// whatever it started ends with it: when it is stopped and when it ends by
// itself. Its record is there while it runs and gone once it has ended.
TEST_F(ProcTest, TheAgentsHelpersEndWithIt) {
  ::setenv("HALVORA_FAKE_AGENT_CHILD", fifo_.c_str(), 1);
  const std::string record = dir_ + "/agent.pid";
  for (bool stop : {true, false}) {
    SCOPED_TRACE(stop ? "stopped" : "ended by itself");
    if (stop) ::unsetenv("HALVORA_FAKE_AGENT_EXIT");
    else ::setenv("HALVORA_FAKE_AGENT_EXIT", "0", 1);
    auto p = Starter({}, "", record)(HALVORA_FAKE_AGENT, -1);
    ASSERT_TRUE(p) << p.error().message();
    Report r = ParseReport(ReadFifo(fifo_));
    ASSERT_GT(r.child, 0);
    base::UniqueFd child = PidFd(r.child);
    ASSERT_TRUE(child.valid());
    EXPECT_EQ(r.deathSignal, SIGKILL);
    if (stop) {
      EXPECT_EQ(::getpgid(r.agent), r.agent);
      EXPECT_EQ(::getpgid(r.child), r.agent);
      auto noted = base::ReadFile(record);
      ASSERT_TRUE(noted);
      EXPECT_TRUE(noted->starts_with(std::to_string(r.agent) + " ")) << *noted;
      EXPECT_FALSE((*p)->Stop());
    }
    ASSERT_TRUE(WaitDone(**p));
    EXPECT_TRUE(Ended(child));
    EXPECT_FALSE(fs::exists(record));
  }
}

// A launcher killed while its agent runs: the agent dies with it, unless it
// escaped the parent-death signal (as the agent of an older launcher has),
// and what the agent started is left. The next claim of the data folder
// ends all of it, found through the record; a record whose process id now
// names another process ends nothing.
TEST_F(ProcTest, ClaimEndsWhatAKilledLauncherLeft) {
  ::setenv("HALVORA_FAKE_AGENT_CHILD", fifo_.c_str(), 1);
  const std::string record = datadir::Path(dir_, datadir::kAgentRecord);
  struct Case {
    const char* name;
    bool orphan;       // the agent outlives its launcher
    bool otherRecord;  // the record's start time names another process
  } cases[] = {
      {"agent died with its launcher", false, false},
      {"agent outlived its launcher", true, false},
      {"the record names another process", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.orphan) ::setenv("HALVORA_FAKE_AGENT_ORPHAN", "1", 1);
    else ::unsetenv("HALVORA_FAKE_AGENT_ORPHAN");
    auto [ctx, cancel] = base::WithTimeout(base::Context(), 60s, *base::SystemClock());
    base::CommandResult run;
    base::Error err = base::RunCommand(ctx, {HALVORA_DYING_LAUNCHER, dir_, HALVORA_FAKE_AGENT}, {}, &run);
    cancel();
    ASSERT_EQ(err.message(), "signal: killed") << run.err;
    Report r = ParseReport(run.out);
    ASSERT_GT(r.child, 0) << run.out;
    base::UniqueFd agent = PidFd(r.agent), child = PidFd(r.child);
    // Nothing outlives a failed check.
    std::shared_ptr<void> cleanup(nullptr, [&](void*) {
      for (const base::UniqueFd* fd : {&agent, &child})
        if (fd->valid()) ::syscall(SYS_pidfd_send_signal, fd->get(), SIGKILL, nullptr, 0);
    });
    EXPECT_EQ(Ended(agent, c.orphan ? 0 : 60'000), !c.orphan);
    EXPECT_FALSE(Ended(child, 0));
    ASSERT_TRUE(fs::exists(record));
    if (c.otherRecord) {
      std::vector<std::string> f = base::Split(*base::ReadFile(record), ' ');
      ASSERT_EQ(f.size(), 4u);
      f[1] = std::to_string(std::stoull(f[1]) + 1);
      ASSERT_FALSE(base::WriteFileAtomic(record, f[0] + " " + f[1] + " " + f[2] + " " + f[3]));
    }

    auto claim = ClaimDataDir(dir_);
    ASSERT_TRUE(claim) << claim.error().message();
    EXPECT_FALSE(fs::exists(record));
    if (c.otherRecord) {
      EXPECT_FALSE(Ended(agent, 0));
      EXPECT_FALSE(Ended(child, 0));
      cleanup.reset();
    }
    EXPECT_TRUE(Ended(agent));
    EXPECT_TRUE(Ended(child));
  }
}

TEST_F(ProcTest, AClaimedFolderCantBeClaimedAgain) {
  auto first = ClaimDataDir(dir_);
  ASSERT_TRUE(first) << first.error().message();
  auto second = ClaimDataDir(dir_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(),
            "another launcher runs on data folder " + dir_ + " (pid " + std::to_string(::getpid()) + ")");
  *first = Claim();  // let go
  EXPECT_TRUE(ClaimDataDir(dir_));
}

TEST_F(ProcTest, StartFailuresComeBackAsTheSystemGivesThem) {
  std::string plain = dir_ + "/not-executable";
  ASSERT_FALSE(base::WriteFileAtomic(plain, "data", {.mode = 0600}));
  base::UniqueFd plainFd = open(plain);
  struct Case {
    std::string dir, path;
    int fd;
    std::string err;
  };
  const Case cases[] = {
      {dir_ + "/missing", HALVORA_FAKE_AGENT, -1, "chdir " + dir_ + "/missing: no such file or directory"},
      {dir_, plain, plainFd.get(), "fork/exec " + plain + ": permission denied"},
      {dir_, dir_ + "/none", -1, "fork/exec " + dir_ + "/none: no such file or directory"},
  };
  for (const Case& c : cases) {
    auto p = Starter({}, c.dir)(c.path, c.fd);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), c.err);
  }
  EXPECT_TRUE(starts().empty());
}

}  // namespace
}  // namespace proc
