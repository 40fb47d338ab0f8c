// One launcher per data folder, and nothing left behind: the binary run
// twice on one folder, and killed while its agent (the fake agent, with a
// helper process of its own) runs. In the test's own network namespace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <set>
#include <thread>

#include "base/file.h"
#include "base/strings.h"
#include "launcher/datadir/datadir.h"
#include "shared/creds/creds.h"
#include "shared/secretstore/secretstore.h"
#include "tests/e2e/child.h"
#include "tests/fakes/release_host.h"

namespace {

const std::string kExe = HALVORA_LAUNCHER_DEV_EXE;

base::UniqueFd PidFd(pid_t pid) { return base::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

// Whether the process has ended, waiting up to limitMs for it.
bool Ended(const base::UniqueFd& pidfd, int limitMs = 60'000) {
  if (!pidfd.valid()) return true;
  pollfd p{pidfd.get(), POLLIN, 0};
  return ::poll(&p, 1, limitMs) == 1;
}

// Reads a FIFO until its writer closes it; the limit only keeps a broken
// build from hanging.
std::string ReadFifo(const std::string& path) {
  std::string out;
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  pollfd p{fd.get(), POLLIN, 0};
  char buf[128];
  while (fd.valid() && ::poll(&p, 1, 120'000) == 1) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EAGAIN)) break;
    if (n > 0) out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// The fake agent's report of a start: its pid, its helper's, and the
// parent-death signal it was started with.
struct Report {
  pid_t agent = 0, child = 0;
  int deathSignal = -1;
};

Report AwaitAgent(const std::string& fifo) {
  std::vector<std::string> f = base::Split(std::string(base::TrimSpace(ReadFifo(fifo))), ' ');
  if (f.size() != 3) return {};
  return {std::atoi(f[0].c_str()), std::atoi(f[1].c_str()), std::atoi(f[2].c_str())};
}

// Whether the launcher's record of its agent names pid, asked again every
// 10 ms for up to a minute.
bool AwaitRecord(const std::string& path, pid_t pid) {
  for (int i = 0; i < 6000; ++i) {
    auto text = base::ReadFile(path);
    if (text && text->starts_with(std::to_string(pid) + " ")) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(Processes, ASecondLauncherOnTheFolderRefusesToRun) {
  e2e::TempDir tmp;
  const std::string data = tmp.Join("data");
  // Unpaired without backend settings: the first one idles, holding the folder.
  const std::vector<std::string> argv = {kExe, "-data", data, "-supabase", "", "run"};
  const std::vector<std::string> env = {"HALVORA_HOST_KEY=" + tmp.Join("host.key"),
                                        "HALVORA_PID_FILE=" + tmp.Join("launcher.pid")};
  e2e::Child first(argv, env);
  ASSERT_TRUE(first.WaitForLine("can't pair")) << first.Output();

  std::string out;
  EXPECT_EQ(e2e::RunToEnd(argv, &out, env), 1);
  EXPECT_EQ(e2e::LogLines(out), std::vector<std::string>{"refusing to run: another launcher runs on data folder " +
                                                          data + " (pid " + std::to_string(first.pid()) + ")"})
      << out;

  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(), 0) << first.Output();
  // Once the first has ended the folder is free again.
  e2e::Child next(argv, env);
  ASSERT_TRUE(next.WaitForLine("can't pair")) << next.Output();
  next.Signal(SIGTERM);
  EXPECT_EQ(next.Wait(), 0) << next.Output();
}

// A paired launcher that has installed the fake agent (signed with the dev
// key) from a release host of the test's own.
class KilledLauncher : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = tmp_.Join("data");
    ASSERT_EQ(::mkfifo(tmp_.Join("agent-report").c_str(), 0600), 0);
    secretstore::SetHostKeyPath(tmp_.Join("host.key"));
    ASSERT_FALSE(base::MkdirAll(data_, 0700));
    creds::Device login{.ProductionID = "prod-1", .EdgePCID = "edge-7", .SupabaseURL = "http://127.0.0.1:9",
                        .AnonKey = "sb_publishable_test-anon-key-0000000000000000000",
                        .Email = "edge-7@devices.example", .Password = "pw", .StageID = "", .Name = "Gate 3"};
    ASSERT_FALSE(creds::Save(datadir::Path(data_, datadir::kDeviceCred), login));
    auto agent = base::ReadFile(HALVORA_FAKE_AGENT);
    ASSERT_TRUE(agent);
    fakes::ReleaseSigner signer(HALVORA_DEV_RELEASE_KEY);
    releases_->Publish(signer, "stable", "stable", "1.0.0",
                       {{std::string(datadir::AgentFileName()), std::string(datadir::GOOS()),
                         std::string(datadir::GOARCH()), *agent}});
  }

  std::unique_ptr<e2e::Child> Launch(std::vector<std::string> env) {
    env.insert(env.end(), {"HALVORA_HOST_KEY=" + tmp_.Join("host.key"), "ProgramFiles=" + tmp_.Join("pf"),
                           "HALVORA_PID_FILE=" + tmp_.Join("launcher.pid"),
                           "HALVORA_FAKE_AGENT_CHILD=" + tmp_.Join("agent-report")});
    return std::make_unique<e2e::Child>(
        std::vector<std::string>{kExe, "-data", data_, "-releases", releases_->BaseURL(), "run"}, env);
  }

  e2e::TempDir tmp_;
  std::string data_;
  std::unique_ptr<fakes::ReleaseHost> releases_ = std::make_unique<fakes::ReleaseHost>(tmp_.Join("releases"));
};

// Killed with SIGKILL, the launcher takes its agent with it (unless the agent
// escaped the parent-death signal, as one of an older launcher has), but the
// agent's helper is left. The next launcher on the folder ends all of it
// before it starts its own agent, and its own stop leaves nothing behind.
TEST_F(KilledLauncher, TheNextOneEndsWhatItLeft) {
  for (bool orphan : {false, true}) {
    SCOPED_TRACE(orphan ? "the agent outlived its launcher" : "the agent died with its launcher");
    std::vector<std::string> env;
    if (orphan) env.push_back("HALVORA_FAKE_AGENT_ORPHAN=1");
    std::unique_ptr<e2e::Child> killed = Launch(env);
    Report old = AwaitAgent(tmp_.Join("agent-report"));
    ASSERT_GT(old.child, 0) << killed->Output();
    // The agent reports as soon as it runs, the launcher notes it a moment
    // later: the crash comes once the note is there.
    ASSERT_TRUE(AwaitRecord(datadir::Path(data_, datadir::kAgentRecord), old.agent)) << killed->Output();
    EXPECT_EQ(old.deathSignal, SIGKILL);
    base::UniqueFd oldAgent = PidFd(old.agent), oldChild = PidFd(old.child);
    // Nothing outlives a failed check.
    std::shared_ptr<void> cleanup(nullptr, [&](void*) {
      for (const base::UniqueFd* fd : {&oldAgent, &oldChild})
        if (fd->valid()) ::syscall(SYS_pidfd_send_signal, fd->get(), SIGKILL, nullptr, 0);
    });
    killed->Signal(SIGKILL);
    // Gone (its files and lock with it) before the next one starts, as after
    // a real crash; the signal itself only starts the end. Not reaped yet:
    // the agent's helper still holds its output open.
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(killed->pid()), &info, WEXITED | WNOWAIT), 0);
    EXPECT_EQ(Ended(oldAgent, orphan ? 0 : 60'000), !orphan);
    EXPECT_FALSE(Ended(oldChild, 0));

    std::unique_ptr<e2e::Child> next = Launch({});
    ASSERT_TRUE(next->WaitForLine("ended what an earlier launcher left running")) << next->Output();
    EXPECT_TRUE(Ended(oldAgent));
    EXPECT_TRUE(Ended(oldChild));
    std::string line = e2e::LogLines(next->Output()).at(0);
    std::string prefix = "ended what an earlier launcher left running on this data folder: pid ";
    ASSERT_TRUE(line.starts_with(prefix)) << line;
    std::set<std::string> ended;
    for (const std::string& p : base::Split(line.substr(prefix.size()), ',')) ended.insert(std::string(base::TrimSpace(p)));
    std::set<std::string> want = {std::to_string(old.child)};
    if (orphan) want.insert(std::to_string(old.agent));
    EXPECT_EQ(ended, want);
    EXPECT_EQ(killed->Wait(), 128 + SIGKILL);

    // Its own agent runs, and goes with everything it started when it stops.
    Report now = AwaitAgent(tmp_.Join("agent-report"));
    ASSERT_GT(now.child, 0) << next->Output();
    base::UniqueFd agent = PidFd(now.agent), child = PidFd(now.child);
    next->Signal(SIGTERM);
    EXPECT_EQ(next->Wait(), 0) << next->Output();
    EXPECT_TRUE(Ended(agent));
    EXPECT_TRUE(Ended(child));
  }
}

}  // namespace
