// The run loop driven through its states with stand-ins for the phases.
#include "launcher/main/program.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "base/log.h"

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
  n.secondPaired.Wait(base::Context());
  p.Stop();
  EXPECT_EQ(n.logout, 1);
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              "revoked: tailscale logout: context deadline exceeded",
                              "revoked: forgetting the old login: remove /d/device.cred: permission denied",
                              "this PC was revoked from its production: pairing again",
                          }));
}

}  // namespace
}  // namespace launcher
