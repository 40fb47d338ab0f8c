/*
 * Runs Wait on a second thread against a fake clock, writing the notice file and advancing time
 * only once Wait has a timer pending.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "base/file.h"
#include "launcher/revoke/revoke.h"
#include "tests/support/temp_dir.h"

namespace revocation {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class WaitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = base::JoinPath(dir_.path(), "revoked.json");
  }

  std::future<bool> start() {
    return std::async(std::launch::async, [this] { return Wait(ctx_, path_, 5s, clock_); });
  }

  base::FakeClock clock_;
  base::Context ctx_;
  testsupport::TempDir dir_;
  std::string path_;
};

TEST_F(WaitTest, ANoticeAlreadyThereEndsItAtOnce) {
  ASSERT_FALSE(base::WriteFileAtomic(path_, R"({"revoked_at":"2026-03-01T10:00:00Z","reason":"moved"})"));
  EXPECT_TRUE(start().get());
  // Pending is zero: the first check found the notice, so no sleep began.
  EXPECT_EQ(clock_.Pending(), 0u);  // it never waited
}

TEST_F(WaitTest, ChecksEachPeriodUntilANoticeWithATime) {
  auto result = start();
  // A missing file, no time, cut-off JSON and the zero time all leave Wait polling.
  for (const char* content : {"", R"({"reason":"no time yet"})", R"({"revoked_at":"2026-03-01T10)",
                              R"({"revoked_at":"0001-01-01T00:00:00Z"})"}) {
    SCOPED_TRACE(content);
    if (*content) {
      ASSERT_FALSE(base::WriteFileAtomic(path_, content));
    }
    // Waiting for Wait's timer first keeps Advance from firing before Wait sleeps.
    ASSERT_TRUE(clock_.BlockUntilFor(1, 10s));
    EXPECT_EQ(clock_.NextIn(), 5s);
    clock_.Advance(5s);
    // Still waiting: a new timer for the next check.
    ASSERT_TRUE(clock_.BlockUntilFor(1, 10s));
  }
  // A key in other letter case still counts as a revocation time.
  ASSERT_FALSE(base::WriteFileAtomic(path_, R"({"Revoked_At":"2026-03-01T10:00:00Z"})"));
  clock_.Advance(5s);
  EXPECT_TRUE(result.get());
}

TEST_F(WaitTest, EndsFalseWithTheContext) {
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // Set before start(), since the lambda reads ctx_ when it runs.
  ctx_ = ctx;
  auto result = start();
  ASSERT_TRUE(clock_.BlockUntilFor(1, 10s));
  cancel();
  EXPECT_FALSE(result.get());
}

}  // namespace
}  // namespace revocation
