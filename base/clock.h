// Time sources. Code that waits takes a Clock so that tests can drive time
// by hand with FakeClock instead of sleeping.
//
// A clock has two readings. Now is the wall clock: for dates that are shown,
// stored or compared with a server's date; it may step (time sync at boot, a
// changed time zone does not matter). Steady never steps: every question of
// how long something took or has run is answered from two Steady readings.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "base/chan.h"
#include "base/context.h"
#include "base/time.h"

namespace base {

// A reading of the steady clock; only the difference of two readings means anything.
using SteadyTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  // The wall-clock time.
  virtual Time Now() = 0;
  // The steady reading; timers run on it.
  virtual SteadyTime Steady() = 0;
  // Calls f once, on the clock's own thread, after d. The returned function
  // cancels the call if it has not happened yet.
  virtual std::function<void()> AfterFunc(Duration d, std::function<void()> f) = 0;

  // A channel (capacity 1) that delivers the time once, after d.
  Chan<Time> After(Duration d);
  // Waits for d; false when ctx ended first.
  bool Sleep(const Context& ctx, Duration d);
};

// The system's clock.
class RealClock final : public Clock {
 public:
  Time Now() override;
  SteadyTime Steady() override;
  std::function<void()> AfterFunc(Duration d, std::function<void()> f) override;
};

// The process's shared real clock.
std::shared_ptr<Clock> SystemClock();

// A clock that moves only when a test advances it.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(Time start = Time::Unix(1767225600, 0));  // 2026-01-01T00:00:00Z

  Time Now() override;
  SteadyTime Steady() override;
  std::function<void()> AfterFunc(Duration d, std::function<void()> f) override;

  // Moves both readings forward by d, firing every timer that falls due, in order.
  void Advance(Duration d);
  // Steps the wall clock alone by d (either way), as a time sync does; the
  // steady reading and the timers stay where they are.
  void StepWall(Duration d);
  // Blocks until at least n timers are pending (tasks are waiting on the clock).
  void BlockUntil(size_t n);
  // Like BlockUntil, but gives up after a real-time limit; false on time-out.
  bool BlockUntilFor(size_t n, std::chrono::milliseconds limit);
  size_t Pending();
  // Duration until the earliest pending timer (zero when none).
  Duration NextIn();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Time now_;
  SteadyTime steady_{std::chrono::hours(1)};
  uint64_t next_id_ = 0;
  // (steady deadline, id) -> callback
  std::map<std::pair<SteadyTime, uint64_t>, std::function<void()>> timers_;
};

}  // namespace base
