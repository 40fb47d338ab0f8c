#include <algorithm>
#include <queue>
#include <thread>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"

namespace base {

// ---- channels -------------------------------------------------------------------

namespace chan_detail {
namespace {

std::mutex& Mutex() {
  static std::mutex* mu = new std::mutex;  // never destroyed: tasks may outlive statics at exit
  return *mu;
}

// Wake-ups made under the lock, delivered once it is released; under Mutex().
std::vector<std::shared_ptr<Waiter>>& Pending() {
  static auto* pending = new std::vector<std::shared_ptr<Waiter>>;
  return *pending;
}

}  // namespace

// One waiting task's own wake-up: a flag under a mutex of its own, so that
// waking it never needs the channels' lock.
class Waiter {
 public:
  void Wake() {
    {
      std::lock_guard lock(mu_);
      woken_ = true;
    }
    cv_.notify_one();
  }
  // Sleeps until woken, then takes the wake-up.
  void Sleep() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return woken_; });
    woken_ = false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;
};

Lock::Lock() { lock(); }

Lock::~Lock() {
  if (held_) unlock();
}

void Lock::lock() {
  Mutex().lock();
  held_ = true;
}

void Lock::unlock() {
  std::vector<std::shared_ptr<Waiter>> wake;
  wake.swap(Pending());
  held_ = false;
  Mutex().unlock();
  for (auto& w : wake) w->Wake();
}

void Waiters::NotifyLocked() {
  auto& pending = Pending();
  pending.insert(pending.end(), list_.begin(), list_.end());
}

bool Wait(const Context& ctx, Lock& lock, std::span<Waiters* const> on, const std::function<bool()>& pred) {
  if (pred()) return true;
  auto me = std::make_shared<Waiter>();
  for (Waiters* w : on) w->list_.push_back(me);
  {
    // Runs at once, in this task, when ctx is already done; it never takes
    // the channels' lock, so it can't deadlock with this task or a waker.
    std::stop_callback onStop(ctx.Token(), [me] { me->Wake(); });
    // A change after the look at pred() is made under the lock, after this
    // task let go of it, and its wake-up stays with me until Sleep takes
    // it: none is lost between looking and sleeping.
    while (!pred() && !ctx.Done()) {
      lock.unlock();
      me->Sleep();
      lock.lock();
    }
  }
  for (Waiters* w : on) {
    auto& l = w->list_;
    l.erase(std::find(l.begin(), l.end(), me));  // once per listing: a channel may be named twice
  }
  return pred();
}

uint64_t NextOfferID() {
  static uint64_t next = 0;  // under the lock
  return ++next;
}
}  // namespace chan_detail

int Select(const Context& ctx, std::vector<SelectCase> cases) {
  std::vector<chan_detail::Waiters*> on;
  on.reserve(cases.size());
  for (const auto& c : cases) on.push_back(c.waiters);
  chan_detail::Lock lock;
  auto ready = [&]() -> int {
    for (size_t i = 0; i < cases.size(); ++i)
      if (cases[i].ready()) return static_cast<int>(i);
    return -1;
  };
  int idx = -1;
  chan_detail::Wait(ctx, lock, on, [&] { return (idx = ready()) >= 0; });
  if (idx < 0) return -1;
  cases[static_cast<size_t>(idx)].take();
  lock.unlock();
  cases[static_cast<size_t>(idx)].fire();
  return idx;
}

// ---- contexts -------------------------------------------------------------------

const Error ErrCanceled = Sentinel("context canceled");
const Error ErrDeadlineExceeded = Sentinel("context deadline exceeded");

struct Context::State {
  std::stop_source source;
  std::mutex mu;
  Error err;
  std::shared_ptr<State> parent;  // keeps the parent's callbacks alive
  std::unique_ptr<std::stop_callback<std::function<void()>>> on_parent;
  std::function<void()> stop_timer;

  void cancel(const Error& why) {
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = why;
    }
    source.request_stop();
  }
};

Error Context::Err() const {
  if (!state_ || !token_.stop_requested()) return Error();
  std::lock_guard lock(state_->mu);
  return state_->err;
}

void Context::WaitDone() const {
  // For the background context the token never stops, so this waits for ever.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, token_, [] { return false; });
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto st = std::make_shared<Context::State>();
  st->parent = parent.state_;
  Context child;
  child.state_ = st;
  child.token_ = st->source.get_token();
  if (parent.token_.stop_possible()) {
    Context::State* raw = st.get();
    Context par = parent;
    // Runs at once when the parent has already stopped.
    st->on_parent = std::make_unique<std::stop_callback<std::function<void()>>>(
        parent.token_, std::function<void()>([raw, par] {
          Error why = par.Err();
          raw->cancel(why ? why : ErrCanceled);
        }));
  }
  std::weak_ptr<Context::State> weak = st;
  CancelFunc cancel = [weak] {
    if (auto s = weak.lock()) {
      s->cancel(ErrCanceled);
      std::function<void()> stop;
      {
        std::lock_guard lock(s->mu);
        stop = std::move(s->stop_timer);
      }
      if (stop) stop();
    }
  };
  return {child, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d, Clock& clock) {
  auto [ctx, cancel] = WithCancel(parent);
  std::weak_ptr<Context::State> weak = ctx.state_;
  if (d <= Duration::zero()) {
    ctx.state_->cancel(ErrDeadlineExceeded);
    return {ctx, cancel};
  }
  auto stop = clock.AfterFunc(d, [weak] {
    if (auto s = weak.lock()) s->cancel(ErrDeadlineExceeded);
  });
  {
    std::lock_guard lock(ctx.state_->mu);
    ctx.state_->stop_timer = std::move(stop);
  }
  return {ctx, cancel};
}

// ---- clocks ---------------------------------------------------------------------

Chan<Time> Clock::After(Duration d) {
  Chan<Time> ch(1);
  AfterFunc(d, [this, ch]() mutable { ch.TrySend(Now()); });
  return ch;
}

bool Clock::Sleep(const Context& ctx, Duration d) {
  if (ctx.Done()) return false;
  Event fired;
  // The timer is withdrawn when the wait ends early, so none piles up.
  auto stop = AfterFunc(d, [fired]() mutable { fired.Set(); });
  bool ok = fired.Wait(ctx);
  if (!ok) stop();
  return ok;
}

namespace {

// One thread serves every real timer of the process.
//
// A timer never fires early, but may fire up to 1 % of its duration late
// (1 s at most): the thread sleeps until the earliest latest time and then
// fires every timer due, so that timers falling due close together cost one
// wake-up. Tasks polling every 5 and 10 s, started together, then keep being
// woken together: the 5-s ones, late by up to 50 ms at their own turn, still
// fall within the 100 ms the 10-s one may wait at theirs.
class TimerService {
 public:
  std::function<void()> Add(Duration d, std::function<void()> f) {
    auto when = std::chrono::steady_clock::now() + d;
    Duration slack = std::min<Duration>(d / 100, std::chrono::seconds(1));
    std::unique_lock lock(mu_);
    if (!started_) {
      std::thread([this] { loop(); }).detach();
      started_ = true;
    }
    uint64_t id = ++next_;
    queue_.emplace(std::make_pair(when, id), timer{std::move(f), slack});
    // Only a timer due before the time the thread sleeps until needs it
    // awake, and it is woken once the lock is free for it.
    const bool sooner = when + slack < target_;
    lock.unlock();
    if (sooner) cv_.notify_one();
    return [this, key = std::make_pair(when, id)] {
      std::lock_guard lock(mu_);
      queue_.erase(key);
    };
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    // Set once the earliest timer has reached its latest time, until every
    // timer due by then has fired.
    bool firing = false;
    for (;;) {
      if (queue_.empty()) {
        firing = false;
        target_ = Instant::max();
        cv_.wait(lock);
        target_ = Instant::min();
        continue;
      }
      auto it = queue_.begin();
      const auto now = std::chrono::steady_clock::now();
      if (!firing) {
        // The earliest of the latest times: a short timer may have to go
        // before the earliest due. A copy, as the wait lets go of the lock
        // and a withdrawn timer takes its entry out of the queue meanwhile.
        Instant latest = Instant::max();
        for (const auto& [key, t] : queue_) latest = std::min(latest, key.first + t.slack);
        if (now < latest) {
          target_ = latest;
          cv_.wait_until(lock, latest);
          target_ = Instant::min();
          continue;
        }
        firing = true;
      }
      if (now < it->first.first) {
        firing = false;
        continue;
      }
      auto f = std::move(it->second.f);
      queue_.erase(it);
      lock.unlock();
      f();
      lock.lock();
    }
  }

  using Instant = std::chrono::steady_clock::time_point;
  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  Instant target_ = Instant::max();  // when the sleeping thread wakes; min while it is awake
  uint64_t next_ = 0;
  struct timer {
    std::function<void()> f;
    Duration slack;
  };
  std::map<std::pair<std::chrono::steady_clock::time_point, uint64_t>, timer> queue_;
};

TimerService& Timers() {
  static auto* t = new TimerService;  // never destroyed: its thread runs until exit
  return *t;
}

}  // namespace

Time RealClock::Now() { return Time::Now(); }

SteadyTime RealClock::Steady() { return std::chrono::steady_clock::now(); }

std::function<void()> RealClock::AfterFunc(Duration d, std::function<void()> f) {
  return Timers().Add(d, std::move(f));
}

std::shared_ptr<Clock> SystemClock() {
  static auto clock = std::make_shared<RealClock>();
  return clock;
}

FakeClock::FakeClock(Time start) : now_(start) {}

Time FakeClock::Now() {
  std::lock_guard lock(mu_);
  return now_;
}

SteadyTime FakeClock::Steady() {
  std::lock_guard lock(mu_);
  return steady_;
}

void FakeClock::StepWall(Duration d) {
  std::lock_guard lock(mu_);
  now_ = now_.Add(d);
}

std::function<void()> FakeClock::AfterFunc(Duration d, std::function<void()> f) {
  std::unique_lock lock(mu_);
  if (d <= Duration::zero()) {
    lock.unlock();
    f();
    return [] {};
  }
  auto key = std::make_pair(steady_ + d, ++next_id_);
  timers_.emplace(key, std::move(f));
  cv_.notify_all();
  return [this, key] {
    std::lock_guard lock(mu_);
    if (timers_.erase(key) > 0) cv_.notify_all();
  };
}

void FakeClock::Advance(Duration d) {
  std::unique_lock lock(mu_);
  const SteadyTime target = steady_ + d;
  // The wall clock moves with the steady one; a step in between is kept.
  auto moveTo = [&](SteadyTime t) {
    if (t <= steady_) return;
    now_ = now_.Add(t - steady_);
    steady_ = t;
  };
  for (;;) {
    auto it = timers_.begin();
    if (it == timers_.end() || it->first.first > target) break;
    moveTo(it->first.first);
    auto f = std::move(it->second);
    timers_.erase(it);
    cv_.notify_all();
    lock.unlock();
    f();
    lock.lock();
  }
  moveTo(target);
}

void FakeClock::BlockUntil(size_t n) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return timers_.size() >= n; });
}

bool FakeClock::BlockUntilFor(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return timers_.size() >= n; });
}

size_t FakeClock::Pending() {
  std::lock_guard lock(mu_);
  return timers_.size();
}

Duration FakeClock::NextIn() {
  std::lock_guard lock(mu_);
  if (timers_.empty()) return Duration::zero();
  return timers_.begin()->first.first - steady_;
}

}  // namespace base
