// Time sources. Code that waits takes a Clock so that tests can drive time
// by hand with FakeClock instead of sleeping.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "base/chan.h"
#include "base/context.h"
#include "base/time.h"

namespace base {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() = 0;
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
  std::function<void()> AfterFunc(Duration d, std::function<void()> f) override;
};

// The process's shared real clock.
std::shared_ptr<Clock> SystemClock();

// A clock that moves only when a test advances it.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(Time start = Time::Unix(1767225600, 0));  // 2026-01-01T00:00:00Z

  Time Now() override;
  std::function<void()> AfterFunc(Duration d, std::function<void()> f) override;

  // Moves the time forward by d, firing every timer that falls due, in order.
  void Advance(Duration d);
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
  uint64_t next_id_ = 0;
  // (deadline, id) -> callback
  std::map<std::pair<Time, uint64_t>, std::function<void()>> timers_;
};

}  // namespace base
