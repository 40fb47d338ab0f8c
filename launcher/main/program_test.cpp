// The run loop driven through its states with stand-ins for the phases.
#include "launcher/main/program.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <vector>

#include "base/file.h"
#include "base/log.h"
#include "base/strings.h"
#include "tests/support/temp_dir.h"

namespace launcher {
namespace {

using namespace std::chrono_literals;

class LogCapture {
 public:
  LogCapture() {
    base::SetLogSinkForTest([this](std::string_view l) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(l);
    });
  }
  ~LogCapture() { base::SetLogSinkForTest(nullptr); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

struct Counts {
  std::atomic<int> ensure{0}, paired{0}, forget{0}, logout{0};
  base::Event firstPaired, secondPaired;  // set as the paired phases begin
};

// A loop whose phases block until the context ends, except the first
// `revocations` paired phases, which report a revocation at once.
void Wire(program& p, Counts& n, int revocations) {
  p.dataDir = "/nonexistent/data";
  p.hooks.lockDir = [](const std::string&) { return base::Error(); };
  p.hooks.claimDir = [](const std::string&) -> base::Result<proc::Claim> { return proc::Claim(); };
  p.hooks.ensurePaired = [&n](const base::Context& ctx) {
    ++n.ensure;
    return !ctx.Done();
  };
  p.hooks.runPaired = [&n, revocations](const base::Context& ctx) {
    int phase = ++n.paired;
    (phase == 1 ? n.firstPaired : n.secondPaired).Set();
    if (phase <= revocations) return true;
    ctx.WaitDone();
    return false;
  };
  p.hooks.forget = [&n](const std::string&) {
    ++n.forget;
    return base::Error();
  };
  p.hooks.tailscaleInstalled = [] { return false; };
  p.hooks.tailscaleLogout = [&n](const base::Context&) {
    ++n.logout;
    return base::Error();
  };
}

TEST(Program, LockFailureLeavesTheServiceIdleUntilStopped) {
  LogCapture logs;
  Counts n;
  program p;
  Wire(p, n, 0);
  p.hooks.lockDir = [](const std::string& d) {
    return base::Error("secure: " + d + " is a link, refusing to use it");
  };
  bool claimed = false;
  p.hooks.claimDir = [&](const std::string&) -> base::Result<proc::Claim> {
    claimed = true;
    return proc::Claim();
  };
  EXPECT_FALSE(p.Start());
  p.done->Wait(base::Context());  // run returned on its own; the service is idle
  p.Stop();
  EXPECT_EQ(n.ensure, 0);
  EXPECT_FALSE(claimed);
  EXPECT_EQ(logs.lines(),
            std::vector<std::string>{"refusing to run: secure: /nonexistent/data is a link, refusing to use it"});
}

// A launcher killed mid-way leaves a half-downloaded version and the
// temporaries of atomic writes; the next one clears them once it holds the
// folder, before anything else runs, and keeps everything else.
TEST(Program, LeftoversOfAKilledLauncherAreClearedAtStart) {
  testsupport::TempDir tmp;
  const std::string data = tmp.path();
  auto path = [&](std::string_view rel) { return base::JoinPath(data, rel); };
  auto exists = [&](std::string_view rel) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(path(rel), ec));
  };
  for (const char* rel : {"agent/staging/1.2.0", "agent/staging/files", "agent/current", ".secret-stays"})
    ASSERT_FALSE(base::MkdirAll(path(rel)));
  const std::vector<std::string> gone = {"agent/staging", ".secret-4711", ".tunnel-state-0815"};
  const std::vector<std::string> kept = {"agent/current/halvora-agent", "device.cred", "tunnel-state.json",
                                         ".secret-stays", ".tskey-1", "secret-not-a-temporary"};
  for (const char* rel : {"agent/staging/1.2.0/halvora-agent", "agent/staging/files/tailscale.deb", ".secret-4711",
                          ".tunnel-state-0815", "agent/current/halvora-agent", "device.cred", "tunnel-state.json",
                          ".tskey-1", "secret-not-a-temporary"})
    ASSERT_FALSE(base::WriteFileAtomic(path(rel), "x"));

  LogCapture logs;
  Counts n;
  program p;
  Wire(p, n, 0);
  p.dataDir = data;
  std::vector<std::string> seenAtPairing;
  p.hooks.ensurePaired = [&](const base::Context&) {
    ++n.ensure;
    for (const std::string& rel : gone)
      if (exists(rel)) seenAtPairing.push_back(rel);
    for (const std::string& rel : kept)
      if (!exists(rel)) seenAtPairing.push_back("missing " + rel);
    return false;
  };
  p.Start();
  p.done->Wait(base::Context());
  p.Stop();
  EXPECT_EQ(n.ensure, 1);
  EXPECT_EQ(seenAtPairing, std::vector<std::string>{});
  EXPECT_EQ(logs.lines(), std::vector<std::string>{});
}

// A folder another launcher has claimed: Start fails and nothing runs (the
// service framework ends the process with the error); the folder is claimed
// only once it is locked.
TEST(Program, AClaimedFolderRefusesToRunAndStartsNothing) {
  LogCapture logs;
  Counts n;
  program p;
  Wire(p, n, 0);
  std::vector<std::string> order;
  p.hooks.lockDir = [&](const std::string&) {
    order.push_back("lock");
    return base::Error();
  };
  p.hooks.claimDir = [&](const std::string& d) -> base::Result<proc::Claim> {
    order.push_back("claim");
    return base::Fail(base::Error("another launcher runs on data folder " + d + " (pid 42)"));
  };
  base::Error err = p.Start();
  EXPECT_EQ(err.message(), "refusing to run: another launcher runs on data folder /nonexistent/data (pid 42)");
  EXPECT_TRUE(p.done->IsSet());
  p.Stop();
  EXPECT_EQ(order, (std::vector<std::string>{"lock", "claim"}));
  EXPECT_EQ(n.ensure, 0);
  EXPECT_TRUE(logs.lines().empty());
}

TEST(Program, StopDuringPairingEndsQuietly) {
  LogCapture logs;
  Counts n;
  program p;
  Wire(p, n, 0);
  base::Event inPairing;
  p.hooks.ensurePaired = [&](const base::Context& ctx) {
    inPairing.Set();
    ctx.WaitDone();
    return false;
  };
  p.Start();
  inPairing.Wait(base::Context());
  p.Stop();
  EXPECT_TRUE(p.done->IsSet());
  EXPECT_TRUE(logs.lines().empty());
}

TEST(Program, StopDuringThePairedPhaseRunsNoRevocation) {
  LogCapture logs;
  Counts n;
  program p;
  Wire(p, n, 0);
  p.Start();
  n.firstPaired.Wait(base::Context());
  p.Stop();
  EXPECT_EQ(n.forget, 0);
  EXPECT_EQ(n.logout, 0);
  EXPECT_TRUE(logs.lines().empty());
}

TEST(Program, RevocationWithoutTailscaleForgetsAndPairsAgain) {
  LogCapture logs;
  Counts n;
  program p;
  Wire(p, n, 1);
  p.Start();
  n.secondPaired.Wait(base::Context());
  p.Stop();
  EXPECT_EQ(n.ensure, 2);
  EXPECT_EQ(n.forget, 1);
  EXPECT_EQ(n.logout, 0);
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"this PC was revoked from its production: pairing again"});
}

TEST(Program, HangingLogoutIsAbandonedAfterThirtySeconds) {
  LogCapture logs;
  Counts n;
  program p;
  Wire(p, n, 1);
  auto clock = std::make_shared<base::FakeClock>();
  p.clock = clock;
  p.hooks.tailscaleInstalled = [] { return true; };
  p.hooks.tailscaleLogout = [&](const base::Context& ctx) {
    ++n.logout;
    ctx.WaitDone();  // hangs until the time limit
    return ctx.Err();
  };
  p.hooks.forget = [&](const std::string&) {
    ++n.forget;
    return base::Error("remove /d/device.cred: permission denied");
  };
  p.Start();
  clock->BlockUntil(1);
  clock->Advance(29s);
  EXPECT_FALSE(n.secondPaired.IsSet());
  clock->Advance(1s);
  ASSERT_TRUE(clock->BlockUntilFor(1, 10s));  // forgetting failed: the pause before pairing again
  clock->Advance(5s);
  n.secondPaired.Wait(base::Context());
  p.Stop();
  EXPECT_EQ(n.logout, 1);
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              "revoked: tailscale logout: context deadline exceeded",
                              "revoked: forgetting the old login: remove /d/device.cred: permission denied",
                              "this PC was revoked from its production: pairing again",
                          }));
}

// Forgetting that fails leaves the revocation notice in place, so each new
// phase is revoked at once: the loop waits 5, 10, 20 ... seconds in between
// instead of spinning, and a stop during the wait ends it.
TEST(Program, ForgettingThatKeepsFailingPausesLongerEachTime) {
  LogCapture logs;
  Counts n;
  program p;
  Wire(p, n, 100);
  auto clock = std::make_shared<base::FakeClock>();
  p.clock = clock;
  base::Chan<int> phases(1);
  p.hooks.runPaired = [&](const base::Context& ctx) {
    phases.Send(ctx, ++n.paired);
    return true;
  };
  p.hooks.forget = [&](const std::string&) {
    ++n.forget;
    return base::Error("remove /d/revoked.json: permission denied");
  };
  p.Start();
  EXPECT_EQ(phases.Recv(base::Context()), 1);
  for (base::Duration pause : {5s, 10s, 20s, 40s}) {
    ASSERT_TRUE(clock->BlockUntilFor(1, 10s)) << "no pause before phase " << n.paired + 1;
    clock->Advance(pause - 1ms);
    EXPECT_EQ(clock->Pending(), 1u) << "still waiting after " << base::DurationText(pause - 1ms);
    EXPECT_EQ(n.ensure, n.paired.load());
    clock->Advance(1ms);
    phases.Recv(base::Context());
  }
  ASSERT_TRUE(clock->BlockUntilFor(1, 10s));
  p.Stop();
  EXPECT_EQ(n.paired, 5);
  EXPECT_EQ(n.forget, 5);
}

// A stop while Tailscale is leaving the tailnet ends the loop there: no
// logout line, nothing forgotten (the notice stays for the next start), and no
// pairing again.
TEST(Program, StopDuringTheLogoutEndsTheLoop) {
  LogCapture logs;
  Counts n;
  program p;
  Wire(p, n, 1);
  base::Event inLogout;
  p.hooks.tailscaleInstalled = [] { return true; };
  p.hooks.tailscaleLogout = [&](const base::Context& ctx) {
    ++n.logout;
    inLogout.Set();
    ctx.WaitDone();
    return ctx.Err();
  };
  p.Start();
  inLogout.Wait(base::Context());
  p.Stop();
  EXPECT_EQ(n.ensure, 1);
  EXPECT_EQ(n.forget, 0);
  EXPECT_EQ(logs.lines(), std::vector<std::string>{});
}

}  // namespace
}  // namespace launcher
