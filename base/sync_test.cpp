// Channels, contexts and the fake clock carry every task of the service, so
// these tests run real threads against them; none of them sleeps.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenButNotParents) {
  auto [parent, cancelParent] = WithCancel(Context());
  auto [child, cancelChild] = WithCancel(parent);
  auto [grandchild, cancelGrandchild] = WithCancel(child);
  EXPECT_FALSE(grandchild.Done());
  EXPECT_TRUE(grandchild.Err().ok());

  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(Is(grandchild.Err(), ErrCanceled));
  EXPECT_EQ(grandchild.Err().message(), "context canceled");

  // A child of a cancelled parent starts cancelled.
  cancelParent();
  auto [late, cancelLate] = WithCancel(parent);
  EXPECT_TRUE(late.Done());
  cancelLate();
  cancelGrandchild();
}

TEST(Context, DeadlineFollowsTheFakeClockAndReachesChildren) {
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Context(), 30s, clock);
  auto [child, cancelChild] = WithCancel(ctx);
  clock.Advance(29s);
  EXPECT_FALSE(child.Done());
  clock.Advance(1s);
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(child.Err().message(), "context deadline exceeded");
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
  // Cancelling afterwards keeps the first reason.
  cancel();
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
  cancelChild();
}

TEST(Context, CancelStopsTheTimer) {
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Context(), 30s, clock);
  EXPECT_EQ(clock.Pending(), 1u);
  cancel();
  EXPECT_EQ(clock.Pending(), 0u);
  EXPECT_TRUE(Is(ctx.Err(), ErrCanceled));
}

TEST(Context, WaitEndsOnCancelFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context());
  std::jthread t([&] { ctx.WaitDone(); });
  cancel();
  t.join();
  EXPECT_TRUE(ctx.Done());
}

TEST(Chan, UnbufferedSendWaitsForAReceiver) {
  Chan<int> ch;
  std::atomic<bool> sent{false};
  std::jthread t([&] {
    EXPECT_TRUE(ch.Send(Context(), 7));
    sent = true;
  });
  EXPECT_FALSE(ch.TrySend(8));  // nobody takes values without waiting on capacity 0
  auto v = ch.Recv(Context());
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 7);
  t.join();
  EXPECT_TRUE(sent);
}

TEST(Chan, SendAndRecvEndOnCancellation) {
  Chan<int> ch;
  auto [ctx, cancel] = WithCancel(Context());
  std::jthread sender([&] { EXPECT_FALSE(ch.Send(ctx, 1)); });
  std::jthread receiver([&, c = ctx] {
    Chan<int> other;
    EXPECT_FALSE(other.Recv(c).has_value());
  });
  cancel();
  sender.join();
  receiver.join();
  // The withdrawn value is not delivered later.
  EXPECT_FALSE(ch.TryRecv().has_value());
}

TEST(Chan, CapacityOneHoldsOneValue) {
  Chan<int> ch(1);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_FALSE(ch.TrySend(2));
  EXPECT_EQ(*ch.TryRecv(), 1);
  EXPECT_FALSE(ch.TryRecv());
}

TEST(Chan, CloseDrainsThenEnds) {
  Chan<int> ch(1);
  ch.TrySend(5);
  ch.Close();
  EXPECT_EQ(*ch.Recv(Context()), 5);
  EXPECT_FALSE(ch.Recv(Context()).has_value());
  EXPECT_FALSE(ch.Send(Context(), 1));
}

TEST(Select, TakesFromWhicheverIsReadyAndEndsOnCancel) {
  Chan<int> a, b(1);
  int got = 0;
  std::jthread t([&] { a.Send(Context(), 42); });
  int idx = Select(Context(), {b.Case([&](std::optional<int>) { got = -1; }),
                               a.Case([&](std::optional<int> v) { got = *v; })});
  EXPECT_EQ(idx, 1);
  EXPECT_EQ(got, 42);
  t.join();

  auto [ctx, cancel] = WithCancel(Context());
  std::jthread c([&] { cancel(); });
  EXPECT_EQ(Select(ctx, {a.Case([](std::optional<int>) {})}), -1);
}

// Each waiting task sleeps on its own wake-up, listed on the channels it
// waits for: a Select must be woken by a change to any of them, whichever
// it lists first, also when it lists one channel twice.
TEST(Select, WokenByEitherChannel) {
  for (int which : {0, 1, 2}) {
    SCOPED_TRACE(which);
    Chan<int> a, b;
    std::atomic<int> got{-1};
    std::jthread t([&] {
      std::vector<SelectCase> cases{a.Case([&](std::optional<int> v) { got = *v; }),
                                    b.Case([&](std::optional<int> v) { got = *v; })};
      if (which == 2) cases.push_back(a.Case([&](std::optional<int> v) { got = *v; }));
      EXPECT_GE(Select(Context(), std::move(cases)), 0);
    });
    // An unbuffered send returns only once the waiting Select has taken it.
    EXPECT_TRUE((which == 1 ? b : a).Send(Context(), which + 10));
    t.join();
    EXPECT_EQ(got, which + 10);
    // The Select left no trace on the channels: later waits work as before.
    std::jthread u([&] { EXPECT_TRUE(a.Send(Context(), 1)); });
    EXPECT_EQ(a.Recv(Context()), 1);
  }
}

// A value that arrives between a waiter's look at the channels and its
// sleep must still wake it. Two tasks hand a token back and forth many
// times, each waking only the other; a single lost wake-up hangs the test.
TEST(Select, NoLostWakeUpsUnderHandOver) {
  constexpr int kRounds = 20000;
  Chan<int> ping(1), pong(1), spare(1);
  std::jthread other([&] {
    for (int i = 0; i < kRounds; ++i) {
      std::optional<int> v;
      // Alternately a plain receive and a Select that also lists an idle channel.
      if (i % 2) {
        v = ping.Recv(Context());
      } else {
        Select(Context(), {spare.Case([](std::optional<int>) {}), ping.Case([&](std::optional<int> x) { v = x; })});
      }
      ASSERT_EQ(v, i);
      ASSERT_TRUE(pong.TrySend(i));
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_TRUE(ping.TrySend(i));
    ASSERT_EQ(pong.Recv(Context()), i);
  }
}

// Many tasks each waiting on its own channel: a value for one reaches that
// one, and a cancellation reaches them all.
TEST(Select, ManyWaitersEachWokenByItsOwnChannel) {
  constexpr int kTasks = 8;
  std::vector<Chan<int>> chans(kTasks, Chan<int>(1));
  auto [ctx, cancel] = WithCancel(Context());
  std::atomic<int> sum{0}, ended{0};
  std::vector<std::jthread> tasks;
  for (int i = 0; i < kTasks; ++i) {
    tasks.emplace_back([&, i, c = ctx] {
      while (auto v = chans[static_cast<size_t>(i)].Recv(c)) sum += *v;
      ++ended;
    });
  }
  for (int round = 0; round < 100; ++round)
    for (auto& ch : chans) ch.Send(Context(), 1);
  // Each channel holds at most one value, so all but the last are taken.
  cancel();
  for (auto& t : tasks) t.join();
  EXPECT_EQ(ended, kTasks);
  int left = 0;
  for (auto& ch : chans) left += ch.TryRecv().has_value();
  EXPECT_EQ(sum + left, 100 * kTasks);
}

TEST(Event, SetReleasesEveryWaiter) {
  Event e;
  std::jthread w1([&] { EXPECT_TRUE(e.Wait(Context())); });
  std::jthread w2([&] { EXPECT_TRUE(e.Wait(Context())); });
  e.Set();
  w1.join();
  w2.join();
  EXPECT_TRUE(e.IsSet());
}

TEST(FakeClock, TimersFireInOrderAsTimeAdvances) {
  FakeClock clock;
  Time start = clock.Now();
  std::vector<int> fired;
  clock.AfterFunc(10s, [&] { fired.push_back(10); });
  clock.AfterFunc(5s, [&] { fired.push_back(5); });
  auto stop = clock.AfterFunc(7s, [&] { fired.push_back(7); });
  stop();
  clock.Advance(6s);
  EXPECT_EQ(fired, std::vector<int>{5});
  EXPECT_EQ(clock.NextIn(), 4s);
  clock.Advance(4s);
  EXPECT_EQ(fired, (std::vector<int>{5, 10}));
  EXPECT_EQ(clock.Now().Sub(start), 10s);
}

// A wall-clock step moves Now alone: timers and the steady reading keep
// their course, and Advance carries the step along.
TEST(FakeClock, AWallStepLeavesTheSteadyReadingAndTimersAlone) {
  FakeClock clock;
  const Time wall = clock.Now();
  const SteadyTime steady = clock.Steady();
  std::vector<int> fired;
  clock.AfterFunc(10s, [&] { fired.push_back(10); });
  clock.StepWall(std::chrono::hours(-2));
  EXPECT_EQ(wall.Sub(clock.Now()), std::chrono::hours(2));
  EXPECT_EQ(clock.Steady(), steady);
  EXPECT_EQ(clock.NextIn(), 10s);
  clock.StepWall(std::chrono::hours(3));
  EXPECT_TRUE(fired.empty());
  clock.Advance(10s);
  EXPECT_EQ(fired, std::vector<int>{10});
  EXPECT_EQ(clock.Steady() - steady, 10s);
  EXPECT_EQ(clock.Now().Sub(wall), std::chrono::hours(1) + 10s);
}

TEST(FakeClock, SleepingTaskWakesOnAdvance) {
  FakeClock clock;
  std::atomic<bool> woke{false};
  std::jthread t([&] {
    EXPECT_TRUE(clock.Sleep(Context(), 60s));
    woke = true;
  });
  clock.BlockUntil(1);
  clock.Advance(59s);
  EXPECT_FALSE(woke);
  clock.Advance(1s);
  t.join();
  EXPECT_TRUE(woke);
}

TEST(FakeClock, SleepEndsOnCancel) {
  FakeClock clock;
  auto [ctx, cancel] = WithCancel(Context());
  std::jthread t([&, c = ctx] { EXPECT_FALSE(clock.Sleep(c, 60s)); });
  clock.BlockUntil(1);
  cancel();
  t.join();
}

TEST(RealClock, AfterDelivers) {
  auto clock = SystemClock();
  Time before = clock->Now();
  auto ch = clock->After(1ms);
  auto t = ch.Recv(Context());
  ASSERT_TRUE(t);
  EXPECT_GE(t->Sub(before), 1ms);
}

// The timer thread waits for the earliest timer; withdrawing that one while
// it waits must leave the thread nothing of it to read (AddressSanitizer saw
// the thread read the withdrawn entry's deadline).
TEST(RealClock, TimerWithdrawnWhileAwaited) {
  auto clock = SystemClock();
  for (int i = 0; i < 20; ++i) {
    auto stop = clock->AfterFunc(std::chrono::hours(1), [] {});
    // This one fires first; then the thread waits for the hour.
    ASSERT_TRUE(clock->After(1ms).Recv(Context()));
    stop();
    // Wakes the thread.
    ASSERT_TRUE(clock->After(1ms).Recv(Context()));
  }
}

}  // namespace
}  // namespace base
