// The supervisor against the real updater, a fake release host serving the
// fake agent as its release, and real agent processes; time on the fake clock.
//
// The harness sees the loop as one stream of events: every log line, and a
// "start <version>" for every agent process started. Each event is a
// rendezvous, so the loop runs in step with the test.
#include "launcher/update/supervisor.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "base/file.h"
#include "base/log.h"
#include "launcher/datadir/datadir.h"
#include "launcher/proc/proc.h"
#include "tests/fakes/release_host.h"
#include "tests/support/temp_dir.h"

namespace update {
namespace {

using namespace std::chrono_literals;

TEST(RestartDelay, DoublesFromFiveSecondsUpToFiveMinutes) {
  const std::pair<int, int> cases[] = {{0, 5},   {1, 10},  {2, 20},  {3, 40},  {4, 80},
                                       {5, 160}, {6, 300}, {7, 300}, {8, 300}, {1000, 300}};
  for (auto [crashes, seconds] : cases) EXPECT_EQ(Supervisor::restartDelay(crashes), std::chrono::seconds(seconds)) << crashes;
}

// A context that ends after a while in real time: it keeps a broken loop from
// hanging the test, and plays no part in what is tested.
std::pair<base::Context, base::CancelFunc> Guard() { return base::WithTimeout(base::Context(), 60s, *base::SystemClock()); }

// One agent process, as the test sees it.
struct Agent {
  std::shared_ptr<Process> proc;
  std::string version;
  base::Event waitedOn;  // the loop has asked for its Done since it started
};

// Hands the loop the real process and notes when the loop waits on it.
class watched final : public Process {
 public:
  explicit watched(std::shared_ptr<Agent> a) : a_(std::move(a)) {}
  base::Event Done() override {
    a_->waitedOn.Set();
    return a_->proc->Done();
  }
  base::Error Stop() override { return a_->proc->Stop(); }

 private:
  std::shared_ptr<Agent> a_;
};

class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = tmp_ + "/data";
    ASSERT_FALSE(base::MkdirAll(data_));
    host_ = std::make_unique<fakes::ReleaseHost>(tmp_ + "/host");
    auto agent = base::ReadFile(HALVORA_FAKE_AGENT);
    ASSERT_TRUE(agent);
    agentBytes_ = *agent;

    updater_.BaseURL = host_->BaseURL();
    updater_.Channel = "stable";
    updater_.Keys = {signer_.Public()};
    updater_.Dir = datadir::Path(data_, datadir::kAgentDir);
    updater_.GOOS = datadir::GOOS();
    updater_.GOARCH = datadir::GOARCH();

    std::tie(ctx_, cancel_) = base::WithCancel(base::Context());
    base::SetLogSinkForTest([this](std::string_view line) { events_.Send(ctx_, std::string(line)); });

    sup_.Updater = &updater_;
    sup_.Clock = clock_;
    sup_.StartAgent = [this, start = proc::AgentStarter(data_)](const std::string& path, int fd)
        -> base::Result<std::unique_ptr<Process>> {
      if (startError_) return base::Fail(startError_);
      auto p = start(path, fd);
      if (!p) return base::Fail(p.error());
      auto a = std::make_shared<Agent>();
      a->proc = std::move(*p);
      a->version = updater_.unverifiedVersion(updater_.current());
      {
        std::lock_guard lock(mu_);
        // Never two agents at a time: every earlier one has ended.
        for (auto& earlier : agents_) EXPECT_TRUE(earlier->proc->Done().IsSet()) << earlier->version;
        agents_.push_back(a);
      }
      events_.Send(ctx_, "start " + a->version);
      return std::make_unique<watched>(a);
    };
    sup_.OnChannel = [this](const std::string& c) { channels_.push_back(c); };
    sup_.OnReport = [this](const std::string& e, const std::string& d, const base::Error& err) {
      reports_.push_back(e + "|" + d + "|" + err.message());
    };
  }

  void TearDown() override {
    if (runner_.joinable()) Finish();
    base::SetLogSinkForTest({});
  }

  void Publish(const std::string& version, const std::string& channel = "stable") {
    PublishBytes(version, agentBytes_, channel);
  }
  void PublishBytes(const std::string& version, const std::string& bytes, const std::string& channel = "stable") {
    host_->Publish(signer_, channel, channel, version, {{"halvora-agent", updater_.GOOS, updater_.GOARCH, bytes}});
  }

  // Publishes version and installs it before the loop runs, as one that has
  // long proved itself; unconfirmed, as one swapped in by a launcher that
  // then went away before starting it.
  void Install(const std::string& version, bool confirmed = true) {
    Publish(version, updater_.Channel);
    auto offer = updater_.Check({});
    ASSERT_TRUE(offer) << offer.error().message();
    auto staged = updater_.Download({}, offer->Manifest, offer->File);
    ASSERT_TRUE(staged) << staged.error().message();
    ASSERT_FALSE(updater_.Install(*staged));
    if (confirmed) {
      ASSERT_FALSE(updater_.ConfirmCurrent());
    }
  }

  void Run() {
    runner_ = std::jthread([this] { runErr_ = sup_.Run(ctx_); });
  }

  // The launcher stops (its agent with it) and a new one runs on the same folders.
  void Relaunch() {
    if (runner_.joinable()) Finish();
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context());
    Run();
  }

  // The next event of the loop.
  std::string Next() {
    auto [guard, stop] = Guard();
    auto e = events_.Recv(guard);
    stop();
    return e.value_or("<no event>");
  }

  std::shared_ptr<Agent> Newest() {
    std::lock_guard lock(mu_);
    return agents_.empty() ? nullptr : agents_.back();
  }

  // Waits until the loop is back waiting, with the newest agent running.
  void Idle() {
    auto [guard, stop] = Guard();
    ASSERT_TRUE(Newest()->waitedOn.Wait(guard));
    stop();
  }

  // The newest agent dies (killed from outside, as a crash looks).
  void Crash() {
    Idle();
    EXPECT_FALSE(Newest()->proc->Stop());
  }

  // The delay of the restart timer the loop has armed next to its check timer.
  base::Duration RestartTimer() {
    EXPECT_TRUE(clock_->BlockUntilFor(2, 60s));
    return clock_->NextIn();
  }

  template <class T>
  std::future<bool> Send(base::Chan<T>& ch, T v) {
    return std::async(std::launch::async, [&ch, v] {
      auto [guard, stop] = Guard();
      bool ok = ch.Send(guard, v);
      stop();
      return ok;
    });
  }

  // Shows that nothing else is under way: a request for an unknown channel
  // only reports, and any event already due comes out before it.
  void ExpectQuiet() {
    auto sent = Send(sup_.Requests, Request{"probe"});
    EXPECT_EQ(Next(), "update: bad-channel probe: ignored: not stable or beta");
    EXPECT_TRUE(sent.get());
  }

  // Ends the loop: Run returns the context's error with no agent left.
  void Finish() {
    cancel_();
    runner_.join();
    EXPECT_EQ(runErr_.message(), "context canceled");
    std::lock_guard lock(mu_);
    for (auto& a : agents_) EXPECT_TRUE(a->proc->Done().IsSet()) << a->version;
  }

  testsupport::TempDir tmpDir_;
  std::string tmp_ = tmpDir_.path(), data_, agentBytes_;
  fakes::ReleaseSigner signer_;
  std::unique_ptr<fakes::ReleaseHost> host_;
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>();
  Updater updater_;
  Supervisor sup_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::Chan<std::string> events_;
  base::Error startError_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Agent>> agents_;
  std::vector<std::string> channels_, reports_;  // the loop's task only, read after Finish
  base::Error runErr_;
  std::jthread runner_;
};

TEST_F(SupervisorTest, RestartsACrashedAgentAfterAGrowingDelay) {
  Install("1.0.0");
  Run();
  EXPECT_EQ(Next(), "start 1.0.0");  // up to date: the check reports nothing

  Crash();
  EXPECT_EQ(RestartTimer(), 5s);
  clock_->Advance(5s);
  EXPECT_EQ(Next(), "start 1.0.0");
  Crash();
  EXPECT_EQ(RestartTimer(), 10s);
  clock_->Advance(10s);
  EXPECT_EQ(Next(), "start 1.0.0");

  // Ten minutes of running forgive the earlier crashes.
  Idle();
  clock_->Advance(600s);
  Crash();
  EXPECT_EQ(RestartTimer(), 5s);

  // A restart request during the delay starts it; the end of the delay then
  // starts no second agent.
  auto sent = Send(sup_.Restarts, RestartSignal{});
  EXPECT_EQ(Next(), "update: restart 1.0.0");
  EXPECT_EQ(Next(), "start 1.0.0");
  EXPECT_TRUE(sent.get());
  clock_->Advance(5s);
  ExpectQuiet();
}

TEST_F(SupervisorTest, RollsBackAFreshInstallThatDiesWithinAMinute) {
  Install("1.0.0");
  Publish("2.0.0");
  Run();
  EXPECT_EQ(Next(), "update: installed 2.0.0");
  EXPECT_EQ(Next(), "start 2.0.0");
  Idle();
  clock_->Advance(59s);
  Crash();
  EXPECT_EQ(Next(), "update: rolled-back 2.0.0: new agent exited within 1m0s");
  EXPECT_EQ(Next(), "start 1.0.0");  // at once
  Idle();
  EXPECT_EQ(updater_.FailedVersion(), "2.0.0");

  // A request installs the next version over the running agent, which is
  // stopped first; that one outlives the window and is only restarted.
  Publish("3.0.0");
  auto sent = Send(sup_.Requests, Request{"stable"});
  EXPECT_EQ(Next(), "update: installed 3.0.0");
  EXPECT_EQ(Next(), "start 3.0.0");
  EXPECT_TRUE(sent.get());
  Idle();
  clock_->Advance(61s);
  Crash();
  EXPECT_EQ(RestartTimer(), 5s);
  clock_->Advance(5s);
  EXPECT_EQ(Next(), "start 3.0.0");
  Finish();
  EXPECT_EQ(updater_.CurrentVersion(), "3.0.0");
  EXPECT_EQ(updater_.FailedVersion(), "2.0.0");
}

TEST_F(SupervisorTest, RequestsSwitchTheChannelOrAreRefused) {
  Install("1.0.0");
  Publish("1.1.0-beta.1", "beta");
  Run();
  EXPECT_EQ(Next(), "start 1.0.0");

  auto sent = Send(sup_.Requests, Request{"beta"});
  EXPECT_EQ(Next(), "update: channel beta");
  EXPECT_EQ(Next(), "update: installed 1.1.0-beta.1");
  EXPECT_EQ(Next(), "start 1.1.0-beta.1");
  EXPECT_TRUE(sent.get());
  EXPECT_EQ(updater_.Channel, "beta");

  // Another channel name is refused without a check; no name, or the same
  // one, checks the current channel without a channel report.
  size_t asked = host_->Paths().size();
  sent = Send(sup_.Requests, Request{"nightly"});
  EXPECT_EQ(Next(), "update: bad-channel nightly: ignored: not stable or beta");
  EXPECT_TRUE(sent.get());
  EXPECT_EQ(host_->Paths().size(), asked);
  for (const char* channel : {"", "beta"}) {
    EXPECT_TRUE(Send(sup_.Requests, Request{channel}).get());
    ExpectQuiet();
    EXPECT_EQ(host_->Paths().at(asked), "beta/manifest.json");
    asked = host_->Paths().size();
  }

  // Back to stable, whose release is older: nothing is installed.
  sent = Send(sup_.Requests, Request{"stable"});
  EXPECT_EQ(Next(), "update: channel stable");
  EXPECT_TRUE(sent.get());
  ExpectQuiet();

  sent = Send(sup_.Restarts, RestartSignal{});
  EXPECT_EQ(Next(), "update: restart 1.1.0-beta.1");
  EXPECT_EQ(Next(), "start 1.1.0-beta.1");
  EXPECT_TRUE(sent.get());
  Finish();

  EXPECT_EQ(channels_, (std::vector<std::string>{"beta", "stable"}));
  EXPECT_EQ(reports_.at(0), "channel|beta|");
  EXPECT_EQ(reports_.at(2), "bad-channel|nightly|ignored: not stable or beta");
}

TEST_F(SupervisorTest, WithNothingInstalledAndNoHostNothingRuns) {
  host_.reset();  // the port is closed now
  Run();
  for (int round = 0; round < 2; ++round) {
    std::string e = Next();
    EXPECT_TRUE(base::HasPrefix(e, "update: check-failed : ")) << e;
    e = Next();
    // Then the system's own words for a missing file.
    EXPECT_TRUE(e.starts_with("update: refused-current : update: " + updater_.current() +
                              " has no signed release entry: open " +
                              base::JoinPath(updater_.current(), "release.json") + ": "))
        << e;
    // Only the next check, a quarter of an hour later, tries again.
    EXPECT_TRUE(clock_->BlockUntilFor(1, 60s));
    EXPECT_EQ(clock_->NextIn(), 15min);
    clock_->Advance(15min);
  }
  Finish();
  EXPECT_EQ(Newest(), nullptr);
}

TEST_F(SupervisorTest, AFailedStartWaitsForTheNextCheck) {
  Install("1.0.0");
  startError_ = base::Error("fork/exec halvora-agent: exec format error");
  Run();
  EXPECT_EQ(Next(), "update: start-failed 1.0.0: fork/exec halvora-agent: exec format error");
  EXPECT_TRUE(clock_->BlockUntilFor(1, 60s));
  EXPECT_EQ(clock_->NextIn(), 15min);  // no restart timer after a failed start
  clock_->Advance(15min);
  EXPECT_EQ(Next(), "update: start-failed 1.0.0: fork/exec halvora-agent: exec format error");
}

// Only the steady clock measures runs: a wall-clock step (time sync at
// boot) neither makes a fresh install look old nor a short run look long,
// and a step back makes no long run short.
TEST_F(SupervisorTest, AWallClockStepChangesNoDecision) {
  Install("1.0.0");
  Publish("2.0.0");
  Run();
  EXPECT_EQ(Next(), "update: installed 2.0.0");
  EXPECT_EQ(Next(), "start 2.0.0");
  Idle();
  clock_->StepWall(1h);
  clock_->Advance(30s);
  Crash();
  EXPECT_EQ(Next(), "update: rolled-back 2.0.0: new agent exited within 1m0s");
  EXPECT_EQ(Next(), "start 1.0.0");

  Crash();
  EXPECT_EQ(RestartTimer(), 5s);
  clock_->Advance(5s);
  EXPECT_EQ(Next(), "start 1.0.0");
  Idle();
  clock_->StepWall(1h);
  Crash();
  EXPECT_EQ(RestartTimer(), 10s);  // a quick crash again, however late the clock says it is
  clock_->Advance(10s);
  EXPECT_EQ(Next(), "start 1.0.0");

  Idle();
  clock_->StepWall(-1h);
  clock_->Advance(600s);
  Crash();
  EXPECT_EQ(RestartTimer(), 5s);  // ten minutes of running, though the clock went back
  clock_->Advance(5s);
  EXPECT_EQ(Next(), "start 1.0.0");

  Publish("3.0.0");
  auto sent = Send(sup_.Requests, Request{"stable"});
  EXPECT_EQ(Next(), "update: installed 3.0.0");
  EXPECT_EQ(Next(), "start 3.0.0");
  EXPECT_TRUE(sent.get());
  Idle();
  clock_->StepWall(-1h);
  clock_->Advance(61s);
  Crash();
  EXPECT_EQ(RestartTimer(), 10s);  // restarted, not rolled back
  ExpectQuiet();
  Finish();
  EXPECT_EQ(updater_.CurrentVersion(), "3.0.0");
}

// A validly signed new version that this system can't execute is rolled back
// at once, like one that dies at once, and not offered again.
TEST_F(SupervisorTest, AFreshInstallThatCannotStartIsRolledBack) {
  Install("1.0.0");
  PublishBytes("2.0.0", "no program, only text\n");
  Run();
  EXPECT_EQ(Next(), "update: installed 2.0.0");
  // The reason is the system's own ("exec format error" on Linux).
  std::string failed = Next();
  EXPECT_TRUE(failed.starts_with("update: start-failed 2.0.0: ")) << failed;
  EXPECT_NE(failed.find(updater_.AgentPath()), std::string::npos) << failed;
  EXPECT_EQ(Next(), "update: rolled-back 2.0.0: new agent could not be started");
  EXPECT_EQ(Next(), "start 1.0.0");
  Idle();
  EXPECT_EQ(updater_.FailedVersion(), "2.0.0");
  clock_->Advance(15min);  // the next check finds nothing to install
  ExpectQuiet();
  Finish();
  EXPECT_EQ(updater_.CurrentVersion(), "1.0.0");
}

// The mark of a fresh install lives with it on disk: a launcher that stops
// inside the window, or goes away between the swap and the first start,
// leaves the guard to the next one, whose window runs from its own start.
// Once a version has run through its window it is no longer fresh.
TEST_F(SupervisorTest, TheRollbackGuardOutlivesARestartOfTheLauncher) {
  Install("1.0.0");
  Publish("2.0.0");
  Run();
  EXPECT_EQ(Next(), "update: installed 2.0.0");
  EXPECT_EQ(Next(), "start 2.0.0");
  Idle();
  clock_->Advance(30s);
  Relaunch();
  EXPECT_EQ(Next(), "start 2.0.0");
  Idle();
  clock_->Advance(59s);
  Crash();
  EXPECT_EQ(Next(), "update: rolled-back 2.0.0: new agent exited within 1m0s");
  EXPECT_EQ(Next(), "start 1.0.0");

  Finish();
  Install("3.0.0", /*confirmed=*/false);
  Relaunch();
  EXPECT_EQ(Next(), "start 3.0.0");
  Idle();
  clock_->Advance(30s);
  Crash();
  EXPECT_EQ(Next(), "update: rolled-back 3.0.0: new agent exited within 1m0s");
  EXPECT_EQ(Next(), "start 1.0.0");

  Publish("4.0.0");
  auto sent = Send(sup_.Requests, Request{"stable"});
  EXPECT_EQ(Next(), "update: installed 4.0.0");
  EXPECT_EQ(Next(), "start 4.0.0");
  EXPECT_TRUE(sent.get());
  Idle();
  clock_->Advance(60s);
  ExpectQuiet();  // the window is over: the version is confirmed
  Relaunch();
  EXPECT_EQ(Next(), "start 4.0.0");
  // Timers of the earlier loops are still pending on the clock: wait for one more.
  Idle();
  size_t pending = clock_->Pending();
  Crash();
  EXPECT_TRUE(clock_->BlockUntilFor(pending + 1, 60s));
  clock_->Advance(5s);
  EXPECT_EQ(Next(), "start 4.0.0");  // restarted after the first delay, not rolled back
}

}  // namespace
}  // namespace update
