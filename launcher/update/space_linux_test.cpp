// Updates on a nearly full disk: the data folder lies on a small tmpfs,
// mounted in a mount namespace of the test's own so that nothing else on the
// machine sees it.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/log.h"
#include "launcher/datadir/datadir.h"
#include "launcher/update/supervisor.h"
#include "launcher/update/updater.h"
#include "tests/fakes/release_host.h"
#include "tests/support/temp_dir.h"

namespace update {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kRefusedStart = "not enough free space for halvora-agent (40.0 MiB and 32.0 MiB to spare; ";

// The agent as the supervisor sees it; it runs until stopped.
class Running final : public Process {
 public:
  explicit Running(std::shared_ptr<int> stops) : stops_(std::move(stops)) {}
  base::Event Done() override { return done_; }
  base::Error Stop() override {
    ++*stops_;
    done_.Set();
    return {};
  }

 private:
  std::shared_ptr<int> stops_;
  base::Event done_;
};

class SmallDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mount("tmpfs", disk_.path().c_str(), "tmpfs", 0, "size=64m,mode=0700"), 0) << std::strerror(errno);
    mounted_ = true;
    host_ = std::make_unique<fakes::ReleaseHost>(tmp_.Join("host"), "/releases");
    u_.BaseURL = host_->BaseURL();
    u_.Channel = "stable";
    u_.Keys = {signer_.Public()};
    u_.Dir = disk_.Join("data/agent");
    u_.GOOS = std::string(datadir::GOOS());
    u_.GOARCH = std::string(datadir::GOARCH());
  }
  void TearDown() override {
    host_.reset();
    if (mounted_) ::umount2(disk_.path().c_str(), MNT_DETACH);
  }

  void Publish(const std::string& version, size_t size) {
    host_->Publish(signer_, "stable", "stable", version,
                   {{"halvora-agent", u_.GOOS, u_.GOARCH, std::string(size, static_cast<char>('a' + version[0] % 26))}});
  }
  // Publishes version and installs it as the running one.
  void Installed(const std::string& version, size_t size) {
    Publish(version, size);
    auto offer = u_.Check({});
    ASSERT_TRUE(offer) << offer.error().message();
    auto staged = u_.Download({}, offer->Manifest, offer->File);
    ASSERT_TRUE(staged) << staged.error().message();
    ASSERT_FALSE(u_.Install(*staged));
    ASSERT_FALSE(u_.ConfirmCurrent());
  }
  bool Fetched(const std::string& version) {
    for (const std::string& p : host_->Paths())
      if (p == "stable/" + version + "/halvora-agent") return true;
    return false;
  }

  testsupport::TempDir tmp_, disk_;
  bool mounted_ = false;
  fakes::ReleaseSigner signer_;
  std::unique_ptr<fakes::ReleaseHost> host_;
  Updater u_;
};

TEST_F(SmallDisk, AFileThatWouldFillTheDiskIsNeverFetched) {
  Installed("1.0.0", 1 << 20);
  Publish("2.0.0", 40 << 20);  // 40 MiB and 32 to spare don't fit in 63 free
  auto offer = u_.Check({});
  ASSERT_TRUE(offer) << offer.error().message();
  auto staged = u_.Download({}, offer->Manifest, offer->File);
  ASSERT_FALSE(staged);
  EXPECT_TRUE(staged.error().message().starts_with(kRefusedStart)) << staged.error().message();
  EXPECT_TRUE(staged.error().message().ends_with(" MiB free on the data folder's volume)"))
      << staged.error().message();
  EXPECT_FALSE(Fetched("2.0.0"));
  EXPECT_FALSE(fs::exists(disk_.Join("data/agent/staging/2.0.0")));
  EXPECT_EQ(u_.CurrentVersion(), "1.0.0");
  // Not held against the release: once there is room, it is taken.
  Publish("2.0.0", 8 << 20);
  offer = u_.Check({});
  ASSERT_TRUE(offer) << offer.error().message();
  staged = u_.Download({}, offer->Manifest, offer->File);
  ASSERT_TRUE(staged) << staged.error().message();
  EXPECT_TRUE(Fetched("2.0.0"));
}

TEST_F(SmallDisk, TheAgentRunsOnWhenAnUpdateDoesNotFit) {
  Installed("1.0.0", 1 << 20);

  base::Chan<std::string> lines(16);
  base::SetLogSinkForTest([&](std::string_view l) { lines.TrySend(std::string(l)); });
  auto stops = std::make_shared<int>(0);
  base::Event started;
  auto clock = std::make_shared<base::FakeClock>();
  Supervisor sup;
  sup.Updater = &u_;
  sup.Clock = clock;
  sup.StartAgent = [&](const std::string&, int) -> base::Result<std::unique_ptr<Process>> {
    EXPECT_FALSE(started.IsSet()) << "started twice";
    started.Set();
    return std::make_unique<Running>(stops);
  };
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::jthread loop([&, ctx = ctx] { sup.Run(ctx); });
  auto [guard, stopGuard] = base::WithTimeout(base::Context(), 60s, *base::SystemClock());
  ASSERT_TRUE(started.Wait(guard));

  // The next check finds a release that doesn't fit.
  Publish("2.0.0", 40 << 20);
  ASSERT_TRUE(clock->BlockUntilFor(1, 60s));
  clock->Advance(kCheckPeriod);
  auto line = lines.Recv(guard);
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->starts_with("update: refused 2.0.0: " + kRefusedStart)) << *line;
  // Back to waiting for the next check, with the agent never stopped.
  EXPECT_TRUE(clock->BlockUntilFor(1, 60s));
  EXPECT_EQ(*stops, 0) << "the running agent was stopped for an update that never came";
  EXPECT_FALSE(Fetched("2.0.0"));
  cancel();
  loop.join();
  base::SetLogSinkForTest({});
  EXPECT_EQ(*stops, 1);  // by the end of the loop
  EXPECT_EQ(u_.CurrentVersion(), "1.0.0");
}

}  // namespace
}  // namespace update

// The test moves into a mount namespace of its own, where its mounts stay.
int main(int argc, char** argv) {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::fprintf(stderr, "a mount namespace of its own: %s\n", std::strerror(errno));
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
