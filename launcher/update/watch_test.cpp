// The watchers poll real files on the fake clock. Each step advances the
// clock by one period and then sees either a message on the channel or the
// watcher going back to sleep (a new timer), whichever it does.
#include "launcher/update/watch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "base/file.h"
#include "base/log.h"
#include "tests/support/temp_dir.h"

namespace update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

template <class T>
class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ + "/request.json";
    base::SetLogSinkForTest([this](std::string_view line) {
      std::lock_guard lock(mu_);
      logs_.emplace_back(line);
    });
  }
  void TearDown() override {
    cancel_();
    task_.join();
    base::SetLogSinkForTest({});
  }

  // Changes the file while the watcher sleeps (Windows replaces or removes
  // no file that is open).
  void write(const std::string& content) {
    idle();
    base::Error err = base::WriteFileAtomic(path_, content);
    ASSERT_FALSE(err) << err.message();
  }
  void remove() {
    idle();
    fs::remove(path_);
  }
  void idle() {
    if (task_.joinable()) EXPECT_TRUE(clock_.BlockUntilFor(1, 10s)) << "the watcher is not waiting on the clock";
  }

  // Runs the watcher in its own task until the test ends.
  template <class F>
  void start(F watch) {
    task_ = std::jthread([this, watch] { watch(ctx_, path_, period_, out_, clock_); });
  }

  // One period later: what the watcher sent, or nullopt when it went back to sleep.
  std::optional<T> step() {
    EXPECT_TRUE(clock_.BlockUntilFor(1, 10s)) << "the watcher is not waiting on the clock";
    clock_.Advance(period_);
    auto [idle, stopIdle] = base::WithCancel(base::Context());
    std::jthread sleeper([&, stop = stopIdle] {
      clock_.BlockUntil(1);
      stop();
    });
    return out_.Recv(idle);
  }

  std::vector<std::string> takeLogs() {
    std::lock_guard lock(mu_);
    return std::exchange(logs_, {});
  }

  base::FakeClock clock_;
  base::Duration period_ = 10s;
  base::Chan<T> out_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  testsupport::TempDir tmp_;
  std::string dir_ = tmp_.path(), path_;
  std::jthread task_;
  std::mutex mu_;
  std::vector<std::string> logs_;

 public:
  WatcherTest() { std::tie(ctx_, cancel_) = base::WithCancel(base::Context()); }
};

std::string Update(const char* channel, const char* at) {
  std::string s = std::string(R"({"channel":")") + channel + '"';
  if (at) s += std::string(R"(,"update_requested_at":")") + at + '"';
  return s + "}";
}

using WatchRequestsTest = WatcherTest<Request>;

TEST_F(WatchRequestsTest, SendsOnlyNewValidRequests) {
  write(Update("beta", "2026-03-01T10:00:00Z"));
  start(WatchRequests);

  struct Step {
    std::string content;  // "" removes the file
    const char* sent;     // nullptr: nothing sent
  };
  const Step steps[] = {
      {Update("beta", "2026-03-01T10:00:00Z"), nullptr},  // there at the start: already seen
      {Update("beta", "2026-03-01T10:05:00Z"), "beta"},   // later time
      {Update("beta", "2026-03-01T10:05:00Z"), nullptr},  // the same file again
      {Update("stable", "2026-03-01T10:05:00Z"), "stable"},  // same time, other channel
      {Update("Beta", "2026-03-01T11:00:00Z"), nullptr},  // invalid channels are skipped
      {Update("nightly", "2026-03-01T11:00:00Z"), nullptr},
      {R"({"channel":"beta","update_req)", nullptr},      // torn write
      {"", nullptr},                                      // removed
      // An earlier time with another channel is new, but keeps the later time
      // as the mark: the same earlier-or-equal times are not new again.
      {Update("beta", "2026-03-01T09:00:00Z"), "beta"},
      {Update("beta", "2026-03-01T10:05:00Z"), nullptr},
      {Update("beta", "2026-03-01T10:05:00.000000001Z"), "beta"},
      // A writer without a time: only a channel change counts.
      {Update("stable", nullptr), "stable"},
      {Update("stable", nullptr), nullptr},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.content);
    if (s.content.empty()) remove();
    else write(s.content);
    auto got = step();
    if (!s.sent) {
      EXPECT_FALSE(got) << got->Channel;
      EXPECT_EQ(takeLogs(), std::vector<std::string>{});
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->Channel, s.sent);
      EXPECT_EQ(takeLogs(), std::vector<std::string>{std::string("update: dashboard asked for an update check (channel ") +
                                                     s.sent + ")"});
    }
  }
}

TEST_F(WatchRequestsTest, AnInvalidRequestAtTheStartIsTheMarkAndASendEndsWithTheContext) {
  write(Update("nightly", "2026-03-01T10:00:00Z"));
  start(WatchRequests);
  // The first read (the mark) happens before the watcher first waits.
  ASSERT_TRUE(clock_.BlockUntilFor(1, 10s));
  write(Update("beta", "2026-03-01T10:00:00Z"));  // valid now, same time: the channel differs
  auto got = step();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Channel, "beta");

  // Nobody takes the next request: the watcher waits in its send, reads no
  // file meanwhile, and ends with the context (TearDown joins it).
  write(Update("stable", "2026-03-01T10:00:00Z"));
  clock_.BlockUntil(1);
  clock_.Advance(period_);
  fs::remove(path_);
}

using WatchRestartTest = WatcherTest<RestartSignal>;

TEST_F(WatchRestartTest, SignalsEachLaterTime) {
  period_ = 5s;
  write(R"({"restart_requested_at":"2026-03-01T10:00:00Z"})");
  start(WatchRestart);
  struct Step {
    std::string content;
    bool sent;
  };
  const Step steps[] = {
      {R"({"restart_requested_at":"2026-03-01T10:00:00Z"})", false},
      {R"({"restart_requested_at":"2026-03-01T10:01:00Z"})", true},
      {R"({"restart_requested_at":"2026-03-01T10:01:00Z"})", false},
      {R"({"restart_requested_at":"2026-03-01T09:00:00Z"})", false},  // backwards
      {R"({"restart_requested_at":"0001-01-01T00:00:00Z"})", false},
      {R"({"reason":"x"})", false},
      {"", false},
      {R"({"RESTART_REQUESTED_AT":"2026-03-01T11:02:00+01:00"})", true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.content);
    if (s.content.empty()) remove();
    else write(s.content);
    EXPECT_EQ(step().has_value(), s.sent);
    EXPECT_EQ(takeLogs(), s.sent ? std::vector<std::string>{"update: agent restart requested"}
                                 : std::vector<std::string>{});
  }
}

TEST_F(WatchRestartTest, NoFileAtTheStartMeansAnyTimeIsNew) {
  start(WatchRestart);
  EXPECT_FALSE(step());
  write(R"({"restart_requested_at":"2020-01-01T00:00:00Z"})");
  EXPECT_TRUE(step());
}

}  // namespace
}  // namespace update
